/*
 * Builds a report of an instrument from a KivoCache and prints it as aligned text or as one line
 * of JSON. ReadInstrument fills status, processor, module table, electrodes, operators and
 * messages; DescribedStreams reads the offered streams, and MergeStreams joins them with the
 * counts a StreamMeter measured during a watch. WatchVerdict reduces a watched report to one OK,
 * PROBLEM or LOST line, which both printers put first. Lookups of module data and of the error
 * buffer go through the lock the cache hands out. Every text that comes from the instrument passes
 * through PrintableText before it is written.
 */
#include "InstrumentReport.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>

#include "cache/KivoCache.h"
#include "protocol/ByteView.h"
#include "protocol/KivoEnums.h"
#include "protocol/KivoModuleDescriptors.h"
#include "protocol/KivoScalars.h"
#include "protocol/KivoStreamDescriptors.h"

namespace {

// Instrument ticks per second: periods are counted in ticks, so a period of 30 gives a nominal
// 30000 / 30 = 1000 samples per second, and tick counts print as seconds by dividing by this.
constexpr double kClockHz = 30000.0;

// Only these types get a nominal rate and an enable check in ModuleStreams; segment and digital
// streams keep no nominal rate, so MergeStreams never expects them and WatchVerdict does not rate
// them.
bool IsContinuousType(unsigned type) {
  return type == kivo::KIVO_STREAM_TYPE_CONTINUOUS || type == kivo::KIVO_STREAM_TYPE_DIGEST ||
         type == kivo::KIVO_STREAM_TYPE_FLOAT;
}

// Whether channel 0 of stream s is enabled (its KivoSignalDesc names the enable KivoBool).
bool FirstSignalEnabled(const ModuleData& md, unsigned s) {
  const kivo::KivoBool enable(md.GetSignalEnableProp(static_cast<int>(s), nullptr));
  // A missing property, one of another type, or a value that cannot be read all count as disabled.
  return enable.HasType(kivo::KivoTypeId::KivoBool) && enable.IsTrue().value_or(false);
}

// The offered streams of one module, in stream order.
void ModuleStreams(const ModuleData& md, unsigned module, std::vector<StreamEntry>& streams) {
  const kivo::KivoPropertyBlockDesc block(md.GetOutputStreamBlockDesc());
  // A module without a readable stream block adds no streams at all.
  if (!block.HasType(kivo::KivoTypeId::KivoPropertyBlockDesc)) return;
  const unsigned count = block.count().value_or(0);
  // Stream ids start at 1; the s < 256 bound stops the loop at 255 whatever count the block
  // claims.
  for (unsigned s = 1; s <= count && s < 256; ++s) {
    const kivo::KivoOutputStreamDesc desc(md.GetOutputStreamDesc(s));
    // Skipped streams leave holes in the stream numbers of the list, which later code keys by
    // (module, stream) and does not renumber.
    if (!desc.HasType(kivo::KivoTypeId::KivoOutputStreamDesc) || desc.NotOffered()) continue;
    StreamEntry entry;
    entry.module = module;
    entry.stream = s;
    entry.described = true;
    entry.type = desc.streamType().value_or(0);
    entry.period = desc.samplePeriod().value_or(0);
    entry.channels = desc.channelCount().value_or(0);
    entry.name = desc.shortName();
    // The long label stands in when the short name is empty.
    if (entry.name.empty()) entry.name = desc.label();
    // The period test keeps the division from being by zero; other streams keep the nominal rate
    // and enabled flag StreamEntry starts with.
    if (IsContinuousType(entry.type) && entry.period != 0) {
      entry.nominal = kClockHz / entry.period;
      entry.enabled = FirstSignalEnabled(md, s);
    }
    streams.push_back(std::move(entry));
  }
}

// The module table, read under the cache lock; module 0's executive version into `version`.
std::vector<ModuleEntry> ModuleEntries(KivoCache& cache, std::string& version) {
  std::vector<ModuleEntry> entries;
  // The id list is taken before the lock, so a module can be gone by the time it is looked up; it
  // still gets an entry, read from an empty description with kind and property count 0.
  const std::vector<int> modules = cache.GetModuleList();
  const auto lock = cache.GetLock();
  for (const int id : modules) {
    const ModuleData* md = cache.GetModuleDataLocked(lock, static_cast<unsigned>(id));
    const kivo::KivoModuleDesc desc(md ? md->GetModuleDesc() : kivo::ByteView());
    ModuleEntry entry;
    entry.id = static_cast<unsigned>(id);
    entry.kind = desc.kind().value_or(0);
    entry.label = desc.label();
    entry.properties = desc.propertyCount().value_or(0);
    // Only module 0 sets the version; without a module 0 the caller's string is left as it was.
    if (id == 0) version = desc.version();
    entries.push_back(std::move(entry));
  }
  return entries;
}

void JsonString(std::FILE* out, const std::string& text) {
  std::fprintf(out, "\"%s\"", PrintableText(text, true).c_str());
}

// A handshake stage's time, or that it was never reached.
std::string StageText(double ms) {
  // Negative times mark a stage the handshake never reached, so the text says so instead of
  // printing a time such as -1.0 ms.
  if (ms < 0) return "not reached";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

template <typename T, typename Each>
void JsonList(std::FILE* out, const std::vector<T>& items, Each each) {
  std::fputc('[', out);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) std::fputc(',', out);
    each(items[i]);
  }
  std::fputc(']', out);
}

// "1-32, 65-96, 10241-10256": runs of consecutive ids in listing order, shown as the
// 1-based electrode numbers MATLAB users count with.
std::string Ranges(const std::vector<unsigned>& ids) {
  std::string text;
  // Worked example: ids {0, 1, 2, 3, 10240} give "1-4, 10241". Runs are found in listing order
  // only, so unsorted ids give more, shorter pieces; no ids give "none".
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    // Widening to 64 bits keeps the +1 from wrapping the largest unsigned id to 0.
    text += std::to_string(uint64_t{ids[i]} + 1);
    if (j > i) text += "-" + std::to_string(uint64_t{ids[j]} + 1);
    i = j + 1;
  }
  return text.empty() ? "none" : text;
}

// The protocol's text of the stream types the instrument streams; "-" for the others.
const char* StreamTypeText(unsigned type) {
  // Types outside this list print "-" rather than whatever KivoStreamTypeText would return for
  // them.
  switch (type) {
    case kivo::KIVO_STREAM_TYPE_CONTINUOUS:
    case kivo::KIVO_STREAM_TYPE_SEGMENT:
    case kivo::KIVO_STREAM_TYPE_DIGITAL:
    case kivo::KIVO_STREAM_TYPE_DIGEST:
    case kivo::KIVO_STREAM_TYPE_NEV_LEGACY_DIGEVENT:
    case kivo::KIVO_STREAM_TYPE_FLOAT:
      return kivo::KivoStreamTypeText(type);
    default:
      return "-";
  }
}

}  // namespace

std::string PrintableText(const std::string& text, bool quoted) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || (quoted && c == '"')) {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Texts for the cache's status codes 0 to 4; any other code gets the last text.
const char* StatusText(int status) {
  switch (status) {
    case 0: return "ready";
    case 1: return "could not find TAVU";
    case 2: return "did not receive all TAVU modules";
    case 3: return "did not recieve all TAVU properties";
    case 4: return "TAVU configuration changed.  Please restart kivomex.";
    default: return "unknown error occured";
  }
}

// Ends with ReadMessages, which empties the cache's message queue, so a second reader of the same
// cache does not see these messages again.
void ReadInstrument(KivoCache& cache, InstrumentReport& report) {
  report.status = cache.GetStatus();
  report.initialised = cache.IsInit();
  report.time = cache.GetTAVUTime();

  const CachedProperty procDesc = cache.GetProcDesc();
  const kivo::KivoProcessorDesc proc(procDesc);
  report.model = proc.modelName();
  report.serial = proc.serialNumber();
  report.modules = ModuleEntries(cache, report.version);

  // A buffer of 65536 ids is offered, and the vector is then cut down to the count GetElecList
  // returns.
  std::vector<unsigned> electrodes(65536);
  electrodes.resize(cache.GetElecList(electrodes.data(), static_cast<unsigned>(electrodes.size()), ""));
  report.electrodes = std::move(electrodes);

  std::vector<unsigned> operators(256);
  operators.resize(cache.GetOperators(operators.data(), static_cast<unsigned>(operators.size())));
  report.operators.clear();
  // Only ids are known here: every operator starts with no recording and not connected, which the
  // printers show as a bare id and as a null recording.
  for (const unsigned id : operators) report.operators.push_back(OperatorEntry{id, "", false});
  ReadMessages(cache, report);
}

void ReadMessages(KivoCache& cache, InstrumentReport& report) {
  const auto lock = cache.GetLock();
  // The queue is read under the cache's lock.
  ErrorBuffer<1024>& queue = cache.GetErrorBuffer(lock);
  // Pops as many messages as the queue held at the start, oldest first, so they are reported in
  // arrival order; they are appended, so messages from earlier calls stay in the report.
  for (int waiting = queue.Size(); waiting > 0; --waiting) {
    const ErrorMessage m = queue.PopOldest();
    report.messages.push_back(InstrumentMessage{m.level, m.number, m.RequiresError(), m.text});
  }
}

// Refreshes only the module table, the executive version and the electrodes, leaving the other
// fields of the report as they were.
void ReadModules(KivoCache& cache, InstrumentReport& report) {
  report.modules = ModuleEntries(cache, report.version);
  std::vector<unsigned> electrodes(65536);
  electrodes.resize(cache.GetElecList(electrodes.data(), static_cast<unsigned>(electrodes.size()), ""));
  report.electrodes = std::move(electrodes);
}

std::vector<ModuleEntry> ModuleTable(KivoCache& cache) {
  std::string version;
  return ModuleEntries(cache, version);
}

// A configuration counts as changed when a change was recorded or any stream saw its sample period
// change.
bool ConfigChanged(const InstrumentReport& report) {
  if (!report.changes.empty()) return true;
  return std::any_of(report.streams.begin(), report.streams.end(),
                     [](const StreamEntry& s) { return s.periodChanges != 0; });
}

// Pairs each module with the first property id of its output stream block; modules without data,
// or whose first id is missing or 0, are left out.
std::vector<std::pair<unsigned, unsigned>> StreamBlocks(KivoCache& cache) {
  std::vector<std::pair<unsigned, unsigned>> blocks;
  const std::vector<int> modules = cache.GetModuleList();
  const auto lock = cache.GetLock();
  for (const int id : modules) {
    const ModuleData* md = cache.GetModuleDataLocked(lock, static_cast<unsigned>(id));
    if (!md) continue;
    const kivo::KivoPropertyBlockDesc block(md->GetOutputStreamBlockDesc());
    if (const auto first = block.firstId(); first && *first != 0) blocks.emplace_back(static_cast<unsigned>(id), *first);
  }
  return blocks;
}

// Every module is read under one lock, so the list describes a single state of the cache.
std::vector<StreamEntry> DescribedStreams(KivoCache& cache) {
  std::vector<StreamEntry> streams;
  const std::vector<int> modules = cache.GetModuleList();
  const auto lock = cache.GetLock();
  for (const int id : modules) {
    const auto module = static_cast<unsigned>(id);
    if (const ModuleData* md = cache.GetModuleDataLocked(lock, module)) ModuleStreams(*md, module, streams);
  }
  return streams;
}

std::vector<StreamEntry> MergeStreams(std::vector<StreamEntry> described,
                                      const std::vector<StreamMeter::StreamCounts>& counts,
                                      double seconds, uint64_t clockTicks) {
  // A std::map keyed by (module, stream), so the merged list comes out sorted by module, then
  // stream.
  std::map<std::pair<unsigned, unsigned>, StreamEntry> byKey;
  for (StreamEntry& entry : described) byKey[{entry.module, entry.stream}] = std::move(entry);
  std::map<std::pair<unsigned, unsigned>, bool> received;
  for (const auto& c : counts) {
    // A counted stream that was not described gets an entry of its own, holding only what the
    // meter counted.
    StreamEntry& entry = byKey[{c.module, c.stream}];
    entry.module = c.module;
    entry.stream = c.stream;
    // Packets over the watch: 3000 packets in 1.5 s give a rate of 2000 per second; a watch of no
    // length gives 0.
    entry.rate = seconds > 0 ? static_cast<double>(c.counts.packets) / seconds : 0;
    entry.gaps = c.counts.gaps;
    entry.missing = c.counts.missing;
    entry.repeats = c.counts.repeats;
    entry.dropped = c.counts.dropped;
    entry.restarts = c.counts.restarts;
    entry.periodChanges = c.counts.periodChanges;
    entry.silentTicks = c.counts.silentTicks;
    // Records whether packets arrived, not merely whether the stream was counted, so a stream
    // counted with 0 packets is treated as silent.
    received[{c.module, c.stream}] = c.counts.packets != 0;
  }
  std::vector<StreamEntry> out;
  for (auto& [key, entry] : byKey) {
    const bool expected = entry.enabled && entry.nominal > 0;
    const auto got = received.find(key);
    // Streams that were neither counted nor expected to send are left out of the report.
    if (got == received.end() && !expected) continue;
    // An enabled stream that sent nothing missed the whole watch, as the clock tells it.
    if (expected && (got == received.end() || !got->second) && entry.period != 0 &&
        clockTicks > StreamMeter::kStopTicks) {
      // Worked example: a watch of 45000 ticks (1.5 s) and a period of 30 give one gap and 1500
      // missing samples, and the whole watch is marked silent; watches of at most kStopTicks are
      // not judged this way.
      entry.gaps += 1;
      entry.missing += clockTicks / entry.period;
      entry.silentTicks = static_cast<uint32_t>(std::min<uint64_t>(clockTicks, UINT32_MAX));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string WatchVerdict(const InstrumentReport& r) {
  // A lost link decides the verdict before anything else, and a cache that is not initialised or a
  // watch with no time comes next; only then are the problems listed.
  if (r.linkRead && !r.link.lost.empty()) return "LOST: " + r.link.lost;
  if (!r.initialised || r.seconds <= 0) return std::string("PROBLEM: nothing measured: ") + StatusText(r.status);
  std::vector<std::string> wrong;
  const auto add = [&wrong](uint64_t n, const char* what) {
    if (n != 0) wrong.push_back(std::to_string(n) + " " + what);
  };
  size_t rated = 0, below = 0, stopped = 0;
  for (const StreamEntry& s : r.streams) {
    if (s.nominal <= 0 || s.period == 0) continue;
    // Only streams with a nominal rate and a period are rated, and that count is what the verdict
    // lines divide by.
    ++rated;
    // Expected packets by the instrument clock (a slowed simulator runs its clock slower),
    // else by the nominal rate.
    const double expected = r.clock.ticks > 0 ? static_cast<double>(r.clock.ticks) / s.period : s.nominal * r.seconds;
    if (s.silentTicks != 0) ++stopped;
    else if (expected > 0 && s.rate * r.seconds < 0.9 * expected) ++below;
  }
  if (below != 0) wrong.push_back(std::to_string(below) + " of " + std::to_string(rated) + " streams below rate");
  if (stopped != 0) wrong.push_back(std::to_string(stopped) + " of " + std::to_string(rated) + " streams stopped");
  if (r.linkRead) {
    // Counters are compared with their values when the watch began; a counter lower than before is
    // taken to have restarted, so its whole value counts.
    const auto delta = [](uint64_t after, uint64_t before) { return after >= before ? after - before : after; };
    add(delta(r.link.missing, r.linkAtWatch.missing), "samples missing");
    add(delta(r.link.gaps, r.linkAtWatch.gaps), "sequence gaps");
    add(delta(r.link.clockResets, r.linkAtWatch.clockResets), "clock resets");
    // Kernel drops are compared only when both readings have them.
    if (r.link.kernelDrops && r.linkAtWatch.kernelDrops)
      add(delta(*r.link.kernelDrops, *r.linkAtWatch.kernelDrops), "datagrams dropped by the kernel");
    add(delta(r.link.failedSends.count, r.linkAtWatch.failedSends.count), "failed sends");
    add(delta(r.link.failedReceives.count, r.linkAtWatch.failedReceives.count), "failed receives");
    // The newest packet older than a second is a problem even if every counter is unchanged.
    if (r.link.lastPacketMs > 1000) wrong.push_back("no packet for " + std::to_string(static_cast<long long>(r.link.lastPacketMs)) + " ms");
    if (r.link.configChanged) wrong.push_back("configuration changed");
  }
  // Changes recorded by the meter add the same text only when the link's own flag did not already
  // add it.
  if (!r.changes.empty() && (!r.linkRead || !r.link.configChanged)) wrong.push_back("configuration changed");
  // With nothing wrong the verdict reads, for example, "OK: 9 streams at rate, nothing lost";
  // otherwise the problems are joined with "; ".
  if (wrong.empty()) return "OK: " + std::to_string(rated) + " streams at rate, nothing lost";
  std::string text = "PROBLEM: ";
  for (size_t i = 0; i < wrong.size(); ++i) text += (i == 0 ? "" : "; ") + wrong[i];
  return text;
}

double CpuMsPerMillionSamples(const InstrumentReport& r) {
  // -1 means unknown. Example: 0.5 s of process CPU over 20 million channel-samples gives 500 / 20
  // = 25 ms per million.
  if (r.processCpuSeconds < 0 || r.channelSamples <= 0) return -1;
  return r.processCpuSeconds * 1e3 / (r.channelSamples / 1e6);
}

namespace {
void JsonNumberOrNull(std::FILE* out, double value) {
  // Negative values mean unknown and print as null; 0 still prints as a number.
  if (value >= 0)
    std::fprintf(out, "%.4f", value);
  else
    std::fputs("null", out);
}
}  // namespace

namespace {
// ", 3 failed sends (newest 120 ms ago: No route to host)"
void PrintFailures(std::FILE* out, const kivo::LinkFailures& f, const char* what) {
  std::fprintf(out, ", %llu %s", static_cast<unsigned long long>(f.count), what);
  // The age and text of the newest failure are shown only when there was at least one failure.
  if (f.count > 0) std::fprintf(out, " (newest %.0f ms ago: %s)", f.lastMsAgo, f.lastText.c_str());
}

void JsonFailures(std::FILE* out, const kivo::LinkFailures& f, const char* count, const char* last) {
  std::fprintf(out, ",\"%s\":%llu,\"%s\":", count, static_cast<unsigned long long>(f.count), last);
  // The last error is null whenever its text is empty, whatever the count says.
  if (f.lastText.empty())
    std::fputs("null", out);
  else
    JsonString(out, f.lastText);
}
}  // namespace

void PrintText(const InstrumentReport& r, std::FILE* out) {
  // The verdict goes on the first line so that a reader of only that line learns the outcome of a
  // watch.
  if (r.watched) std::fprintf(out, "%s\n", WatchVerdict(r).c_str());
  std::fprintf(out, "status      %d (%s)%s\n", r.status, StatusText(r.status),
               r.initialised ? ", initialised" : ", not initialised");
  std::fprintf(out, "handshake   link %s, modules %s, properties %s (%d request rounds)\n",
               StageText(r.linkMs).c_str(), StageText(r.modulesMs).c_str(), StageText(r.handshakeMs).c_str(),
               r.propertyRounds);
  std::fprintf(out, "time        %u (%.3f s)\n", r.time, r.time / kClockHz);
  if (r.linkRead) {
    const kivo::LinkHealth& l = r.link;
    std::fprintf(out, "link        %s, ", l.tcp ? "tcp" : "udp");
    if (!l.lost.empty())
      std::fprintf(out, "LOST: %s", l.lost.c_str());
    else
      std::fprintf(out, "%s", l.connected ? "connected" : "not connected");
    // A negative age means no packet has arrived yet.
    if (l.lastPacketMs >= 0)
      std::fprintf(out, ", newest packet %.0f ms ago", l.lastPacketMs);
    else
      std::fprintf(out, ", no packet yet");
    std::fprintf(out, "; %llu gaps, %llu missing samples, %llu clock resets", static_cast<unsigned long long>(l.gaps),
                 static_cast<unsigned long long>(l.missing), static_cast<unsigned long long>(l.clockResets));
    if (l.kernelDrops) std::fprintf(out, ", %llu kernel drops", static_cast<unsigned long long>(*l.kernelDrops));
    PrintFailures(out, l.failedSends, "failed sends");
    PrintFailures(out, l.failedReceives, "failed receives");
    // Ends the link line, adding the configuration flag only when it is set.
    std::fprintf(out, "%s\n", l.configChanged ? ", configuration changed" : "");
  }
  std::fprintf(out, "processor   model \"%s\", serial \"%s\", executive version \"%s\"\n",
               PrintableText(r.model, true).c_str(), PrintableText(r.serial, true).c_str(),
               PrintableText(r.version, true).c_str());
  std::fprintf(out, "modules     %zu\n", r.modules.size());
  std::fprintf(out, "  %4s  %-22s %6s  %s\n", "id", "kind", "props", "label");
  for (const ModuleEntry& m : r.modules)
    std::fprintf(out, "  %4u  %u %-20s %6u  %s\n", m.id, m.kind, kivo::KivoModuleKindText(m.kind), m.properties,
                 PrintableText(m.label).c_str());
  std::fprintf(out, "electrodes  %zu: %s\n", r.electrodes.size(), Ranges(r.electrodes).c_str());
  std::string ops;
  for (const OperatorEntry& o : r.operators) {
    ops += (ops.empty() ? "" : ", ") + std::to_string(o.id);
    if (!o.recording.empty()) ops += " (" + o.recording + ")";
    if (o.connected) ops += " connected";
  }
  std::fprintf(out, "operators   %s\n", ops.empty() ? "none" : ops.c_str());
  if (r.messages.empty()) std::fprintf(out, "messages    none\n");
  for (const InstrumentMessage& m : r.messages)
    std::fprintf(out, "message     %s, level %u, number %u: \"%s\"\n", m.error ? "error" : "warning", m.level, m.number,
                 PrintableText(m.text, true).c_str());
  // A report that was not watched ends after the messages.
  if (!r.watched) return;
  // Without a measured time the stream table is replaced by one line.
  if (r.seconds <= 0) {
    std::fprintf(out, "streams     not measured: the configuration is not complete\n");
    return;
  }

  std::fprintf(out, "streams     measured over %.1f s", r.seconds);
  if (r.networkCpuSeconds >= 0)
    std::fprintf(out, ", network thread CPU %.2f s (%.0f%%)", r.networkCpuSeconds,
                 r.seconds > 0 ? 100.0 * r.networkCpuSeconds / r.seconds : 0.0);
  if (CpuMsPerMillionSamples(r) >= 0)
    std::fprintf(out, ", process CPU %.2f s (%.2f ms per million channel-samples)", r.processCpuSeconds,
                 CpuMsPerMillionSamples(r));
  std::fprintf(out, "\nclock       %llu resets, %llu packets dropped for implausible time stamps, %.3f s of instrument time\n",
               static_cast<unsigned long long>(r.clock.resets), static_cast<unsigned long long>(r.clock.dropped),
               static_cast<double>(r.clock.ticks) / kClockHz);
  for (const ConfigChange& c : r.changes) std::fprintf(out, "changed     at %.2f s: %s\n", c.at, PrintableText(c.what).c_str());
  std::fprintf(out, "  %6s %6s  %-12s %-11s %6s %4s %11s %9s %7s %8s %8s %7s  %s\n", "module", "stream", "name",
               "type", "period", "ch", "rate/s", "nominal", "ratio", "gaps", "missing", "dropped", "notes");
  // Per-channel segment streams of one module are summed into one line per name.
  for (size_t i = 0; i < r.streams.size();) {
    const StreamEntry& s = r.streams[i];
    size_t j = i + 1;
    double rate = s.rate;
    uint64_t gaps = s.gaps, missing = s.missing, dropped = s.dropped, restarts = s.restarts;
    // Consecutive segment entries of one module with the same name and type are summed into one
    // row, which shows its stream as "first+others", e.g. streams 5 to 8 as "5+3". Period,
    // channels, nominal rate and the stopped and period notes come from the first entry only.
    if (s.type == kivo::KIVO_STREAM_TYPE_SEGMENT) {
      while (j < r.streams.size() && r.streams[j].module == s.module && r.streams[j].name == s.name &&
             r.streams[j].type == s.type) {
        rate += r.streams[j].rate;
        gaps += r.streams[j].gaps;
        missing += r.streams[j].missing;
        dropped += r.streams[j].dropped;
        restarts += r.streams[j].restarts;
        ++j;
      }
    }
    std::string notes;
    if (s.silentTicks != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "stopped %.3f s before the end; ", s.silentTicks / kClockHz);
      notes += text;
    }
    if (s.periodChanges != 0) notes += "period changed " + std::to_string(s.periodChanges) + "x; ";
    if (restarts != 0) notes += "counter restarted " + std::to_string(restarts) + "x; ";
    // Drops the "; " left after the last note.
    if (!notes.empty()) notes.resize(notes.size() - 2);
    const std::string stream =
        j - i > 1 ? std::to_string(s.stream) + "+" + std::to_string(j - i - 1) : std::to_string(s.stream);
    // An unnamed stream shows as "(time)" in module 0 and as "?" elsewhere.
    std::fprintf(out, "  %6u %6s  %-12s %-11s %6u %4u %11.1f ", s.module, stream.c_str(),
                 !s.name.empty() ? PrintableText(s.name).c_str() : s.module == 0 ? "(time)" : "?", StreamTypeText(s.type), s.period, s.channels, rate);
    // The ratio divides the summed rate by the first entry's nominal rate.
    if (s.nominal > 0)
      std::fprintf(out, "%9.1f %7.4f", s.nominal, rate / s.nominal);
    else
      std::fprintf(out, "%9s %7s", "-", "-");
    std::fprintf(out, " %8llu %8llu %7llu  %s\n", static_cast<unsigned long long>(gaps),
                 static_cast<unsigned long long>(missing), static_cast<unsigned long long>(dropped), notes.c_str());
    i = j;
  }
  if (r.kernelDrops)
    std::fprintf(out, "kernel drops %llu datagrams\n", static_cast<unsigned long long>(*r.kernelDrops));
  else
    std::fprintf(out, "kernel drops not reported on this platform\n");
}

// The keys are written in a fixed order; link, verdict, streams and the measurements after them
// appear only when the link was read or the report was watched. Electrodes stay the 0-based ids
// here, where the text shows 1-based numbers.
void PrintJson(const InstrumentReport& r, std::FILE* out) {
  std::fprintf(out, "{\"status\":%d,\"initialised\":%s,\"time\":%u,\"processor\":{\"model\":", r.status,
               r.initialised ? "true" : "false", r.time);
  JsonString(out, r.model);
  std::fputs(",\"serial\":", out);
  JsonString(out, r.serial);
  std::fputs(",\"version\":", out);
  JsonString(out, r.version);
  std::fputs("},\"modules\":", out);
  JsonList(out, r.modules, [out](const ModuleEntry& m) {
    std::fprintf(out, "{\"id\":%u,\"kind\":%u,\"label\":", m.id, m.kind);
    JsonString(out, m.label);
    std::fprintf(out, ",\"properties\":%u}", m.properties);
  });
  std::fputs(",\"electrodes\":", out);
  JsonList(out, r.electrodes, [out](unsigned id) { std::fprintf(out, "%u", id); });
  std::fputs(",\"messages\":", out);
  JsonList(out, r.messages, [out](const InstrumentMessage& m) {
    std::fprintf(out, "{\"level\":%u,\"number\":%u,\"error\":%s,\"text\":", m.level, m.number,
                 m.error ? "true" : "false");
    JsonString(out, m.text);
    std::fputs("}", out);
  });
  if (r.linkRead) {
    const kivo::LinkHealth& l = r.link;
    std::fprintf(out, ",\"link\":{\"link\":\"%s\",\"connected\":%s,\"last_packet_ms\":", l.tcp ? "tcp" : "udp",
                 l.connected ? "true" : "false");
    JsonNumberOrNull(out, l.lastPacketMs);
    std::fputs(",\"kernel_drops\":", out);
    if (l.kernelDrops)
      std::fprintf(out, "%llu", static_cast<unsigned long long>(*l.kernelDrops));
    else
      std::fputs("null", out);
    std::fprintf(out, ",\"gaps\":%llu,\"missing\":%llu,\"clock_resets\":%llu,\"config_changed\":%s,\"lost\":",
                 static_cast<unsigned long long>(l.gaps), static_cast<unsigned long long>(l.missing),
                 static_cast<unsigned long long>(l.clockResets), l.configChanged ? "true" : "false");
    if (l.lost.empty())
      std::fputs("null", out);
    else
      JsonString(out, l.lost);
    JsonFailures(out, l.failedSends, "failed_sends", "last_send_error");
    JsonFailures(out, l.failedReceives, "failed_receives", "last_receive_error");
    std::fputc('}', out);
  }
  if (r.watched) {
    std::fputs(",\"verdict\":", out);
    JsonString(out, WatchVerdict(r));
  }
  std::fputs(",\"operators\":", out);
  JsonList(out, r.operators, [out](const OperatorEntry& o) {
    std::fprintf(out, "{\"id\":%u,\"recording\":", o.id);
    if (o.recording.empty())
      std::fputs("null", out);
    else
      JsonString(out, o.recording);
    std::fprintf(out, ",\"connected\":%s}", o.connected ? "true" : "false");
  });
  if (r.watched) {
    std::fputs(",\"streams\":", out);
    JsonList(out, r.streams, [out](const StreamEntry& s) {
      std::fprintf(out, "{\"module\":%u,\"stream\":%u,\"name\":", s.module, s.stream);
      JsonString(out, s.name);
      std::fprintf(out, ",\"type\":%u,\"period\":%u,\"channels\":%u,\"rate\":%.3f,\"nominal\":", s.type, s.period,
                   s.channels, s.rate);
      if (s.nominal > 0)
        std::fprintf(out, "%.3f", s.nominal);
      else
        std::fputs("null", out);
      std::fprintf(out, ",\"gaps\":%llu,\"missing\":%llu,\"dropped\":%llu,\"restarts\":%llu,\"period_changes\":%llu,\"stopped_seconds\":",
                   static_cast<unsigned long long>(s.gaps), static_cast<unsigned long long>(s.missing),
                   static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.restarts),
                   static_cast<unsigned long long>(s.periodChanges));
      // Null for a stream that never went silent; otherwise the silent ticks as seconds.
      JsonNumberOrNull(out, s.silentTicks != 0 ? s.silentTicks / kClockHz : -1);
      std::fputc('}', out);
    });
    std::fprintf(out, ",\"clock_resets\":%llu,\"dropped_packets\":%llu,\"clock_seconds\":%.4f,\"config_changes\":",
                 static_cast<unsigned long long>(r.clock.resets), static_cast<unsigned long long>(r.clock.dropped),
                 static_cast<double>(r.clock.ticks) / kClockHz);
    JsonList(out, r.changes, [out](const ConfigChange& c) {
      std::fprintf(out, "{\"at\":%.3f,\"what\":", c.at);
      JsonString(out, c.what);
      std::fputc('}', out);
    });
    std::fputs(",\"network_cpu_seconds\":", out);
    JsonNumberOrNull(out, r.networkCpuSeconds);
    std::fputs(",\"process_cpu_seconds\":", out);
    JsonNumberOrNull(out, r.processCpuSeconds);
    std::fputs(",\"cpu_ms_per_million_channel_samples\":", out);
    JsonNumberOrNull(out, CpuMsPerMillionSamples(r));
    std::fputs(",\"kernel_drops\":", out);
    if (r.kernelDrops)
      std::fprintf(out, "%llu", static_cast<unsigned long long>(*r.kernelDrops));
    else
      std::fputs("null", out);
  }
  std::fputs("}\n", out);
}
