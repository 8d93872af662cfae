#include "sim/Instrument.h"

#include <algorithm>
#include <cstring>

#include "protocol/KivoPayloads.h"
#include "protocol/KivoStreamNames.h"
#include "sim/DataFormula.h"

namespace kivo::sim {
namespace {

constexpr size_t kMaxRecords = 100000;               // records kept for inspection, oldest dropped first,
constexpr size_t kMaxRecordBytes = size_t{8} << 20;  // and at most this much memory per record

size_t RecordBytes(const StimWrite& w) { return sizeof w + w.words.capacity() * sizeof(uint32_t); }
size_t RecordBytes(const PropertyWrite& w) { return sizeof w + w.payload.capacity(); }
size_t RecordBytes(uint32_t) { return sizeof(uint32_t); }

template <typename T>
void Record(std::vector<T>& log, size_t& bytes, T entry) {
  bytes += RecordBytes(entry);
  log.push_back(std::move(entry));
  while (log.size() > kMaxRecords || bytes > kMaxRecordBytes) {  // the oldest tenth goes
    const size_t drop = std::max<size_t>(1, log.size() / 10);
    for (size_t k = 0; k < drop; ++k) bytes -= RecordBytes(log[k]);
    log.erase(log.begin(), log.begin() + static_cast<long>(drop));
  }
}

// Types whose properties describe the instrument's structure: writes to them are refused.
bool IsDescriptorType(uint8_t type) {
  switch (static_cast<KivoTypeId>(type)) {
    case KivoTypeId::KivoPropertyBlockDesc:
    case KivoTypeId::KivoModuleScopePropertyDesc:
    case KivoTypeId::KivoModuleDesc:
    case KivoTypeId::KivoProcessorDesc:
    case KivoTypeId::KivoPhysicalChannelDesc:
    case KivoTypeId::KivoSignalDesc:
    case KivoTypeId::KivoOutputStreamDesc:
    case KivoTypeId::KivoComboBoxItem:
      return true;
    default:
      return false;
  }
}

ByteView View(const uint8_t* data, size_t len) { return ByteView(data, len); }
ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

}  // namespace

Instrument::Instrument(const Options& options)
    : options_(options), model_(options.model), generator_(model_, options.data) {
  for (uint8_t id : options.operators) operators_.push_back(std::make_unique<OperatorModel>(id));
  // The reports requests are answered from, built here rather than on the data thread.
  for (const uint8_t m : model_.ModuleIds()) model_.Reports(m);
  stimEnable_ = model_.GlobalStimEnable();
}

OperatorModel* Instrument::Operator(uint8_t id) {
  for (auto& o : operators_)
    if (o->Id() == id) return o.get();
  return nullptr;
}

void Instrument::Report(uint8_t module, uint16_t id) {
  Bytes p = model_.ConfigPacket(module, id, Now32());
  if (!p.empty()) Send(std::move(p), faults_.Echo(module, id));
}

// A report leaves now, or as the network's faults have it: late, and once more. Either way
// it keeps the time stamp it was made with.
void Instrument::Send(Bytes report, WriteFaults::EchoFault fault) {
  const Clock::time_point first = wall_ + fault.delay;
  if (fault.repeatAfter.count() > 0) Hold(report, first + fault.repeatAfter);
  if (fault.delay.count() > 0) {
    Hold(report, first);
  } else {
    Push(std::move(report));
  }
}

void Instrument::Hold(const Bytes& packet, Clock::time_point due) {
  if (!faults_.Hold(packet, due)) ++outboxDropped_;
}

void Instrument::Later(std::chrono::milliseconds delay, std::function<void()> run) {
  if (delay.count() <= 0) {
    run();
    return;
  }
  tasks_.push_back({wall_ + delay, std::move(run)});
}

void Instrument::ReportLater(uint8_t module, uint16_t id, std::chrono::milliseconds delay) {
  Later(delay, [this, module, id] { Report(module, id); });
}

void Instrument::RunDue() {
  Bytes held;  // echoes a fault held back, before what the tasks report now
  while (faults_.PopDue(wall_, held)) Push(std::move(held));
  // Tasks may add tasks: take the due ones out first.
  std::vector<Task> due;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->due <= wall_) {
      due.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const Task& a, const Task& b) { return a.due < b.due; });
  for (auto& t : due) t.run();
}

void Instrument::Push(Bytes packet) {
  packet.shrink_to_fit();  // built in a packet-sized buffer: keep only what is sent
  Outgoing entry;
  entry.cost = sizeof(Outgoing) + packet.capacity();
  entry.own = std::move(packet);
  Queue(std::move(entry), 1);
}

bool Instrument::Queue(Outgoing entry, size_t packets) {
  if (entry.cost > kMaxOutboxBytes - outboxBytes_) {
    ++outboxDropped_;
    return false;
  }
  outboxBytes_ += entry.cost;
  outboxPackets_ += packets;
  outbox_.push_back(std::move(entry));
  return true;
}

bool Instrument::PopOutbox(Bytes& out) {
  if (outbox_.empty()) return false;
  Outgoing& front = outbox_.front();
  if (front.key != kNoRequest) {  // its answer begins: a new request queues a new one
    const auto waiting = waiting_.find(front.key);
    if (waiting != waiting_.end() && waiting->second == front.version) waiting_.erase(waiting);
    begun_[front.key] = Begun{front.version, wall_};
    front.key = kNoRequest;
  }
  --outboxPackets_;
  if (front.reports) {
    const uint8_t* report = front.reports->Report(front.next);
    out.assign(report, report + front.reports->ReportBytes(front.next));
    StoreLE32(out.data() + 4, front.time);
    if (++front.next < front.end) return true;
  } else {
    out.swap(front.own);
  }
  outboxBytes_ -= front.cost;
  outbox_.pop_front();
  return true;
}

void Instrument::ClearOutbox() {
  std::deque<Outgoing>().swap(outbox_);
  waiting_.clear();
  begun_.clear();
  outboxBytes_ = 0;
  outboxPackets_ = 0;
  faults_.ClearHeld();
}

void Instrument::HandleConfig(const uint8_t* data, size_t len) {
  const KivoPacket packet(data, len);
  if (!packet.Valid() || packet.ByteLength() != static_cast<size_t>(packet.size()) * 4) return;
  const uint8_t target = packet.propertyProcessor();
  const uint8_t module = packet.propertyModule();
  const uint16_t id = packet.propertyId();
  const ByteView payload = packet.Payload();

  if (target == kTrialDescriptorProcessor && id == kTrialDescriptorProperty) {
    HandleOperator(target, payload.data(), payload.size());
    return;
  }
  if (target == kAllProcessors && payload.empty() && module == 0 && id == 0)
    HandleOperator(target, nullptr, 0);  // operators answer a request for everything too
  if (target != kInstrumentProcessor && target != kAllProcessors) return;
  if (payload.empty()) {
    HandleRequest(module, id);
    return;
  }
  if (target == kInstrumentProcessor) HandleWrite(module, id, payload.data(), payload.size());
}

void Instrument::HandleRequest(uint8_t module, uint16_t id) {
  if (outboxBytes_ + kMaxPacketBytes > kMaxOutboxBytes) {  // no room: not even looked at
    ++outboxDropped_;
    return;
  }
  ++requestsAnswered_;
  const uint32_t key = uint32_t{module} << 16 | id;
  const uint64_t version = model_.Version(module);
  const auto waiting = waiting_.find(key);
  if (waiting != waiting_.end() && waiting->second == version) {
    ++requestsCoalesced_;
    return;
  }
  const auto begun = begun_.find(key);
  if (begun != begun_.end() && begun->second.version == version && wall_ - begun->second.at < kRepeatPace) {
    // The same answer began a moment ago: this one follows when the pace allows, and
    // requests until then join it.
    waiting_[key] = version;
    Later(std::chrono::duration_cast<std::chrono::milliseconds>(begun->second.at + kRepeatPace - wall_) +
              std::chrono::milliseconds(1),
          [this, module, id, key, version] {
            const auto w = waiting_.find(key);
            if (w == waiting_.end() || w->second != version) return;  // cleared or answered meanwhile
            waiting_.erase(w);
            AnswerRequest(module, id, key, model_.Version(module));
          });
    return;
  }
  AnswerRequest(module, id, key, version);
}

void Instrument::AnswerRequest(uint8_t module, uint16_t id, uint32_t key, uint64_t version) {
  bool queued = false;
  if (module == kAllModules) {
    // The first module's answer carries the request: once it begins, the request is new again.
    for (const uint8_t m : model_.ModuleIds()) queued = Answer(m, id, queued ? kNoRequest : key, version) || queued;
  } else {
    queued = Answer(module, id, key, version);
  }
  if (queued) waiting_[key] = version;
}

bool Instrument::Answer(uint8_t module, uint16_t id, uint32_t key, uint64_t version) {
  const size_t count = model_.PropertyCount(module);
  if (count == 0 || (id != kAllProperties && id >= count)) return false;
  const std::shared_ptr<const ModuleReports> reports = model_.Reports(module);
  if (!reports || reports->Count() != count) return false;
  Outgoing entry;
  entry.time = Now32();
  entry.key = key;
  entry.version = version;
  size_t packets = 1;
  if (id == kAllProperties) {
    entry.cost = sizeof(Outgoing) + reports->bytes.size();  // as if it held them alone
    entry.end = static_cast<uint32_t>(count);
    entry.reports = reports;
    packets = count;
  } else {
    entry.own.assign(reports->Report(id), reports->Report(id) + reports->ReportBytes(id));
    StoreLE32(entry.own.data() + 4, entry.time);
    entry.cost = sizeof(Outgoing) + entry.own.capacity();
  }
  return Queue(std::move(entry), packets);
}

bool Instrument::HasOwnAddress(uint8_t id) const {
  return std::find(ownAddress_.begin(), ownAddress_.end(), id) != ownAddress_.end();
}

void Instrument::HandleOperator(uint8_t target, const uint8_t* payload, size_t len) {
  // Operators with an address of their own answer there (the transport), not here.
  OperatorModel* shared = nullptr;
  for (auto& o : operators_)
    if (!HasOwnAddress(o->Id())) {
      shared = o.get();
      break;
    }
  if (shared == nullptr) return;
  if (target == kAllProcessors) {
    for (auto& o : operators_)
      if (!HasOwnAddress(o->Id())) Push(o->AnnouncePacket(Now32()));
    Push(shared->TrialDescriptorPacket(Now32()));
    return;
  }
  // On a shared configuration port one operator (the first) answers for the trial address.
  OperatorModel* op = shared;
  if (len > 0 && op->ApplyWrite(payload, len)) {
    const uint8_t opId = op->Id();
    Later(options_.operatorDelay, [this, opId] {
      OperatorModel* o = Operator(opId);
      if (o && o->Advance()) Push(o->TrialDescriptorPacket(Now32()));
    });
  }
  const std::chrono::milliseconds late = options_.AnswerDelay(op->Id());
  if (late.count() <= 0) {
    Push(op->TrialDescriptorPacket(Now32()));
    return;
  }
  Later(late, [this, answer = op->TrialDescriptorPacket(Now32())] { Push(answer); });
}

void Instrument::HandleWrite(uint8_t module, uint16_t id, const uint8_t* payload, size_t len) {
  const ModuleInfo* m = model_.Module(module);
  if (!m || id >= m->props.size()) return;
  const bool dropped = faults_.TakeDrop(module, id, wall_);
  CountWrite(module, id, payload, len, dropped);
  Record(writes_, writesBytes_, PropertyWrite{module, id, Bytes(payload, payload + len), dropped});
  if (dropped) return;  // lost on the way: the instrument never saw it
  // Stimulation words are executed, never answered: they go on while writes are not.
  const bool stimControl = m->stimControlCount && id >= m->stimControlFirst &&
                           id < m->stimControlFirst + m->stimControlCount;
  if (answerWrites_ && !stimControl && writesLeft_ != kEveryWrite && writesLeft_-- == 0) answerWrites_ = false;
  if (!answerWrites_ && !stimControl) return;
  if (HandleSpecialWrite(*m, id, payload, len)) return;

  const Bytes& stored = m->props[id];
  const uint8_t type = KivoProperty(View(payload, len)).type().value_or(0);
  if (stored.size() < kPropertyHeaderBytes || !KivoProperty(View(stored)).HasType(type) || IsDescriptorType(type))
    return;  // refused
  // The written bytes replace the stored ones; a shorter write leaves the rest as stored.
  Bytes updated = stored;
  std::memcpy(updated.data(), payload, std::min(len, updated.size()));
  if (len > updated.size()) updated.assign(payload, payload + len);
  const bool changed = updated != stored;
  model_.SetProperty(module, id, updated);
  // Signal enables start and stop streams; writing the value already held changes nothing.
  if (type == KivoBool::kTypeId && changed) generator_.Refresh();
  ReportLater(module, id, options_.writeDelay);
}

void Instrument::CountWrite(uint8_t module, uint16_t id, const uint8_t* payload, size_t len, bool dropped) {
  const auto count = [dropped](WriteCounts::Count& c) {
    ++c.received;
    if (dropped) ++c.dropped;
  };
  count(writeCounts_.all);
  ++writesPerProperty_[uint32_t{module} << 16 | id];
  if (module != kProcessorModule || static_cast<int>(id) != stimEnable_) return;
  count(writeCounts_.stimEnable);
  const KivoBool written(View(payload, len));
  const auto on = written.IsTrue();
  if (written.HasType(KivoBool::kTypeId) && on && !*on) count(writeCounts_.stimOff);
}

bool Instrument::KnownProperty(uint8_t module, uint16_t id) const { return id < model_.PropertyCount(module); }

bool Instrument::DropWrites(uint8_t module, uint16_t id, unsigned count) {
  if (!KnownProperty(module, id)) return false;
  faults_.DropNext(module, id, count);
  return true;
}

bool Instrument::DropWritesUntil(uint8_t module, uint16_t id, Clock::time_point until) {
  if (!KnownProperty(module, id)) return false;
  faults_.DropUntil(module, id, until);
  return true;
}

bool Instrument::DelayEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds delay) {
  if (!KnownProperty(module, id)) return false;
  faults_.DelayEchoes(module, id, delay);
  return true;
}

bool Instrument::JitterEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds jitter) {
  if (!KnownProperty(module, id)) return false;
  faults_.JitterEchoes(module, id, jitter);
  return true;
}

uint64_t Instrument::WritesTo(uint8_t module, uint16_t id) const {
  const auto it = writesPerProperty_.find(uint32_t{module} << 16 | id);
  return it == writesPerProperty_.end() ? 0 : it->second;
}

bool Instrument::RepeatEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds after) {
  if (!KnownProperty(module, id)) return false;
  faults_.RepeatEchoes(module, id, after);
  return true;
}

// Writes with an effect beyond storing the value. Answers true when handled.
bool Instrument::HandleSpecialWrite(const ModuleInfo& m, uint16_t id, const uint8_t* payload, size_t len) {
  const uint8_t module = m.id;
  const ByteView written = View(payload, len);
  // Stimulation control words: executed, not reported back.
  if (m.stimControlCount && id >= m.stimControlFirst && id < m.stimControlFirst + m.stimControlCount) {
    const KivoWordArray words(written);
    StimWrite w{module, id, {}};
    for (size_t k = 0;; ++k) {
      const auto word = words.word32(k);
      if (!word) break;
      w.words.push_back(*word);
    }
    const bool command = w.words.size() > 1;  // a clear command is one word
    Record(stimWrites_, stimWritesBytes_, std::move(w));
    const StreamInfo* stim = model_.FindStream(module, streams::kStim);
    const unsigned channel = id - m.stimControlFirst;
    if (command && stim && model_.StreamEnabled(module, stim->number + channel))
      generator_.ScheduleStimSegment(module, static_cast<uint8_t>(stim->number + channel),
                                     now_ + kStimSegmentDelayTicks);
    return true;
  }
  // Calibration: the command goes to the first calibration property, pages to the next five.
  const auto calib = m.named.find("Stim Calibration");
  if (calib != m.named.end() && id >= calib->second && id <= calib->second + 5) {
    Record(calibrationWrites_, calibrationWritesBytes_, PropertyWrite{module, id, Bytes(payload, payload + len)});
    constexpr size_t kPageWords = 130;  // the timestamp (2 words) and 128 calibration words
    if (id > calib->second && written.Has(0, KivoWordArray::kHeadBytes + 2 * kPageWords)) {
      // The page as written, with the header and counts of a 130-word array.
      PayloadCopy page(written.Sub(0, KivoWordArray::kHeadBytes + 2 * kPageWords));
      page.PutU8(0, kPropertyFormat);
      page.PutU8(1, KivoWordArray::kTypeId);
      page.PutU16(4, kPageWords);
      page.PutU16(6, kPageWords);
      model_.SetProperty(module, id, page.bytes());
      if (id == calib->second + 5) {  // the last page: the new calibration's timestamp
        const Bytes& first = *model_.Property(module, calib->second);
        PayloadCopy stamped(View(first));
        if (stamped.PutU32(KivoWordArray::kHeadBytes, KivoWordArray(View(page.bytes())).word32(0).value_or(0)))
          model_.SetProperty(module, calib->second, stamped.bytes());
        ReportLater(module, calib->second, options_.writeDelay);
      }
      ReportLater(module, id, options_.writeDelay);
    }
    return true;
  }
  // Digital output word.
  if (module == kDigitalModule && id == kDigitalOutputProperty && written.Has(0, 8)) {
    const uint32_t value = KivoInt(written).value().value_or(0);
    Record(digitalOutputs_, digitalOutputsBytes_, value);
    if (auto updated = KivoInt::WithValue(View(m.props[id]), value)) model_.SetProperty(module, id, *updated);
    ReportLater(module, id, options_.writeDelay);
    return true;
  }
  const auto named = [&m](const char* name) {
    const auto it = m.named.find(name);
    return it == m.named.end() ? -1 : static_cast<int>(it->second);
  };
  // Impedance: the control set-up is stored and reported back; a cycle start reports the
  // measurements of the set-up's channels later.
  if (id == named("Impedance Control") && written.Has(0, KivoWordArray::kHeadBytes)) {
    PayloadCopy updated(written);
    updated.PutU8(0, kPropertyFormat);
    updated.PutU8(1, KivoWordArray::kTypeId);
    model_.SetProperty(module, id, updated.bytes());
    ReportLater(module, id, options_.writeDelay);
    return true;
  }
  if (id == named("Impedance Cycle") && written.Has(0, KivoBool::kLength)) {
    const bool start = KivoBool(written).IsTrue().value_or(false);
    model_.SetProperty(module, id, KivoBool::Build(start));
    ReportLater(module, id, options_.writeDelay);
    if (!start) return true;
    const uint16_t controlId = static_cast<uint16_t>(named("Impedance Control"));
    const uint16_t measId = static_cast<uint16_t>(named("Impedance Measurements"));
    Later(options_.impedanceDelay, [this, module, id, controlId, measId] {
      // The control set-up names a channel in the first of every four words; two values per
      // channel, as many channels as one configuration packet carries.
      const KivoWordArray control(View(*model_.Property(module, controlId)));
      const size_t channels = std::min(control.count().value_or(0) / size_t{4}, KivoFloatArray::kMaxValues / 2);
      std::vector<float> values;
      for (size_t i = 0; i < channels; ++i) {
        const auto channel = control.word(4 * i);
        if (!channel) break;
        values.push_back(ImpedanceOhms(module, *channel));
        values.push_back(-30.0f);
      }
      model_.SetProperty(module, measId, KivoFloatArray::Build(values));
      model_.SetProperty(module, id, KivoBool::Build(false));
      Report(module, measId);
      Report(module, id);
    });
    return true;
  }
  // Transceiver: status requests and commands are answered with 32 words.
  if (id == named("Implant Status")) {
    Later(options_.transceiverDelay, [this, module, id] {
      const int trigger = model_.NamedProperty(module, "Implant Search Trigger");
      const Bytes* t = trigger > 0 ? model_.Property(module, static_cast<unsigned>(trigger)) : nullptr;
      const bool searching = t && KivoBool(View(*t)).IsTrue().value_or(false);
      std::vector<uint16_t> words(32);
      for (uint16_t k = 0; k < 32; ++k) words[k] = static_cast<uint16_t>(0x0100 + k);
      words[0] = searching ? 1 : 0;  // implant found while searching
      model_.SetProperty(module, id, KivoWordArray::Build(words));
      Report(module, id);
    });
    return true;
  }
  if (id == named("Transceiver Command") && written.Has(0, TransceiverCommandProperty::kDataOffset)) {
    // The command word and the data words as written (whatever count the writer gave).
    uint16_t data[TransceiverCommandProperty::kDataWords] = {};
    size_t n = 0;
    for (; n < TransceiverCommandProperty::kDataWords; ++n) {
      const auto word = written.U16(TransceiverCommandProperty::kDataOffset + 2 * n);
      if (!word) break;
      data[n] = *word;
    }
    const Bytes updated =
        TransceiverCommandProperty::Build(TransceiverCommandProperty(written).commandWord().value_or(0), data, n);
    Later(options_.transceiverDelay, [this, module, id, updated] {
      model_.SetProperty(module, id, updated);
      Report(module, id);
    });
    return true;
  }
  return false;
}

void Instrument::QueueError(uint32_t level, uint32_t number, uint8_t o1, uint8_t o2, uint8_t o3,
                            const std::string& text) {
  const Bytes payload = ErrorMessagePayload(level, number, o1, o2, o3, text);
  Push(BuildPropertyReport(0, kErrorMessageProperty, Now32(), View(payload)));
}

void Instrument::SendMalformed(Malformed kind) {
  const uint32_t t = Now32();
  switch (kind) {
    case Malformed::Size0:
    case Malformed::Size1:
    case Malformed::Size2: {
      Bytes p(kHeaderBytes);
      WritePacket(p.data(), p.size(), kInstrumentProcessor, 0, 0, t, 0, 0, 0, ByteView());
      p[0] = static_cast<uint8_t>(static_cast<int>(kind) - static_cast<int>(Malformed::Size0));
      Push(std::move(p));
      return;
    }
    case Malformed::TruncatedContinuous: {
      const uint8_t fe = InstrumentModel::FrontEndModule(0);
      const StreamInfo* raw = model_.FindStream(fe, streams::kRaw);
      const int16_t samples[2] = {};
      Bytes p(kMaxPacketBytes);
      p.resize(WriteContinuousInt16Packet(p.data(), p.size(), fe, raw ? raw->number : 1, t, samples, 2));
      Push(std::move(p));
      return;
    }
    case Malformed::FutureTime: {
      // What a corrupt or misframed packet can look like: nothing wrong but its time.
      constexpr uint32_t kThreeHours = 3u * 3600u * 30000u;
      const uint8_t fe = InstrumentModel::FrontEndModule(0);
      const StreamInfo* raw = model_.FindStream(fe, "raw");
      const std::vector<int16_t> samples(raw ? raw->channels : 32, 0);
      Bytes p(kMaxPacketBytes);
      p.resize(WriteContinuousInt16Packet(p.data(), p.size(), fe, raw ? raw->number : 1, t + kThreeHours,
                                          samples.data(), samples.size()));
      Push(std::move(p));
      return;
    }
    case Malformed::TruncatedSegment: {
      constexpr size_t kTruncatedBytes = 40;
      const uint8_t pm = InstrumentModel::ProcessingModule(0);
      const StreamInfo* spk = model_.FindStream(pm, streams::kSpike);
      const auto segment = KivoSegmentDataPacketFixed::Build(pm, spk ? spk->number : 1, t, 0, 0, nullptr);
      Bytes p(segment.bytes, segment.bytes + kTruncatedBytes);
      p[0] = kTruncatedBytes / 4;
      Push(std::move(p));
      return;
    }
    case Malformed::AbsurdDescriptor: {
      const uint8_t fe = model_.Module(1) ? 1 : 0;
      // A stream descriptor past the module's property count, claiming 65535 channels.
      const Bytes absurd = OutputStreamDescPayload(kStreamContinuous, 0, 0xFFFF, 0xFFFF, 1.0f, "absurd", "absurd");
      Push(BuildPropertyReport(fe, static_cast<uint16_t>(model_.PropertyCount(fe) + 1000), t, View(absurd)));
      // An error message whose text length runs past its packet.
      PayloadCopy err(View(ErrorMessagePayload(6, 99, 1, 2, 3, "short")));
      err.PutU16(18, 60000);
      Push(BuildPropertyReport(0, kErrorMessageProperty, t, View(err.bytes())));
      // A header-only stream descriptor repeated for an existing stream.
      if (const StreamInfo* s = model_.Stream(fe, 1)) {
        const Bytes head = NewPayload(kPropertyHeaderBytes, KivoOutputStreamDesc::kTypeId);
        Push(BuildPropertyReport(fe, s->descId, t, View(head)));
      }
      // A module descriptor of an unknown module announcing 65535 properties and blocks is
      // left out: it is a configuration change, available on its own (AddModule).
      return;
    }
  }
}

uint8_t Instrument::AddModule() {
  const uint8_t id = model_.AddSpareModule();
  model_.Reports(id);  // built by the caller, ready for the requests that follow
  const size_t n = model_.PropertyCount(id);
  for (size_t k = 0; k < n; ++k) Report(id, static_cast<uint16_t>(k));
  Report(0, kProcessorDescProperty);
  generator_.Refresh();
  return id;
}

bool Instrument::ChangeStreamPeriod(uint8_t module, uint8_t stream, uint8_t period) {
  if (!model_.ChangeStreamPeriod(module, stream, period)) return false;
  Report(module, model_.Stream(module, stream)->descId);
  generator_.Refresh();
  return true;
}

bool Instrument::ChangeStreamChannels(uint8_t module, uint8_t stream, uint16_t channels) {
  if (!model_.ChangeStreamChannels(module, stream, channels)) return false;
  Report(module, model_.Stream(module, stream)->descId);
  generator_.Refresh();
  return true;
}

}  // namespace kivo::sim
