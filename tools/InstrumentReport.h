#pragma once
// What kivostat shows: the instrument as the cache holds it after the handshake (processor,
// modules, electrodes, operators) and, after a watch, how well each data stream arrived.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/LinkHealth.h"
#include "connection/StreamMeter.h"

class KivoCache;

struct ModuleEntry {
  unsigned id = 0;
  unsigned kind = 0;
  std::string label;
  unsigned properties = 0;  // the descriptor's property count
};

struct OperatorEntry {
  unsigned id = 0;
  std::string recording;   // the recording status of its trial descriptor; empty when unknown
  bool connected = false;  // has a connection of its own on the TCP link
};

struct StreamEntry {
  unsigned module = 0;
  unsigned stream = 0;
  std::string name;
  unsigned type = 0;  // the descriptor's stream type
  unsigned period = 0;
  unsigned channels = 0;
  bool described = false;  // a descriptor for it is known
  bool enabled = false;    // continuous: its first signal is enabled, so it should stream
  double rate = 0;         // packets per second received during the watch
  double nominal = 0;      // continuous: 30000 / period; 0 when the stream has no fixed rate
  uint64_t gaps = 0;
  uint64_t missing = 0;
  uint64_t repeats = 0;
  uint64_t dropped = 0;        // packets with an implausible time stamp
  uint64_t restarts = 0;       // sequence counter steps back (restart or reorder)
  uint64_t periodChanges = 0;  // new sample periods reported during the watch
  uint32_t silentTicks = 0;    // continuous: stopped this long before the end of the watch
};

// A message the instrument reported (an error at levels 6 and 7, a warning at any other).
struct InstrumentMessage {
  unsigned level = 0;
  unsigned number = 0;
  bool error = false;
  std::string text;
};

// A change of the configuration seen during the watch.
struct ConfigChange {
  double at = 0;  // seconds into the watch
  std::string what;
};

struct InstrumentReport {
  int status = 1;
  bool initialised = false;
  uint32_t time = 0;
  std::string model, serial, version;
  std::vector<ModuleEntry> modules;
  std::vector<unsigned> electrodes;      // 0-based ids, in listing order
  std::vector<OperatorEntry> operators;  // ascending id
  std::vector<InstrumentMessage> messages;  // oldest first
  double handshakeMs = -1;  // from the start to a complete configuration
  double linkMs = -1, modulesMs = -1;
  int propertyRounds = 0;

  bool watched = false;
  double seconds = 0;
  std::vector<StreamEntry> streams;
  std::optional<uint64_t> kernelDrops;
  double networkCpuSeconds = -1;  // CPU time of the network thread during the watch
  double processCpuSeconds = -1;  // CPU time of the whole process during the watch
  double channelSamples = 0;      // continuous samples received during the watch, every channel counted
  StreamMeter::ClockCounts clock;  // the instrument clock during the watch
  std::vector<ConfigChange> changes;
  // The longest stretch of the watch (seconds) during which the global stimulation enable
  // read on; and whether stimulation segments ("stim" streams) arrived during the watch.
  double stimEnabledSeconds = 0;
  bool stimSegments = false;

  // The link's own counters (those of kv_link_status and the plug-in's 'link'): at the end,
  // and at the start of the watch (the verdict counts what was lost in between).
  bool linkRead = false;
  kivo::LinkHealth link;
  kivo::LinkHealth linkAtWatch;
};

// The watch in one line: "OK: 24 streams at rate, nothing lost", "LOST: <why the link
// ended>", or "PROBLEM: " with what is wrong ("2 of 24 streams below rate; 1200 samples
// missing; ..."). Continuous streams are at rate when they delivered at least 90% of the
// packets the instrument clock asked for.
std::string WatchVerdict(const InstrumentReport& report);

// The text with backslashes, control characters and bytes outside printable ASCII (taken as
// 8-bit code points) escaped as JSON escapes them, and double quotes too where `quoted`: an
// instrument's labels can neither break a table nor reach the terminal as controls.
std::string PrintableText(const std::string& text, bool quoted = false);

// The status text of a cache status code, as the system words it.
const char* StatusText(int status);

// Fills everything but the watch from the cache (operators: their ids only).
void ReadInstrument(KivoCache& cache, InstrumentReport& report);
// Takes every message the instrument queued (errors and warnings of every level) into the
// report, oldest first.
void ReadMessages(KivoCache& cache, InstrumentReport& report);
// The data streams the cache knows from their descriptors (offered streams only).
std::vector<StreamEntry> DescribedStreams(KivoCache& cache);
// The module table as the cache holds it now (after a configuration change).
void ReadModules(KivoCache& cache, InstrumentReport& report);
std::vector<ModuleEntry> ModuleTable(KivoCache& cache);
// Whether the configuration changed during the watch (recorded changes, new sample periods).
bool ConfigChanged(const InstrumentReport& report);
// (module, property id of its first output stream descriptor) of every module that has them.
std::vector<std::pair<unsigned, unsigned>> StreamBlocks(KivoCache& cache);
// Merges meter counts into the described streams: a stream is listed when it received
// packets, or when it is a continuous stream that is enabled and so should have (it then
// missed every sample of the `clockTicks` the instrument clock ran).
std::vector<StreamEntry> MergeStreams(std::vector<StreamEntry> described,
                                      const std::vector<StreamMeter::StreamCounts>& counts,
                                      double seconds, uint64_t clockTicks = 0);

// CPU milliseconds of the whole process per million channel-samples received; -1 when unknown.
double CpuMsPerMillionSamples(const InstrumentReport& report);

void PrintText(const InstrumentReport& report, std::FILE* out);
void PrintJson(const InstrumentReport& report, std::FILE* out);
