#pragma once
// The simulated instrument without its sockets: answers property requests (wildcards
// included), applies writes and reports them back, carries out stimulation, impedance and
// transceiver exchanges, lets simulated operators answer on the configuration port, keeps
// what tests inspect (stimulation words, digital outputs, calibration writes) and injects
// faults. Configuration output collects in an outbox that the transport drains (and paces);
// data is generated straight into a sink. Not thread-safe: the Simulator serialises calls.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/DataGenerator.h"
#include "sim/InstrumentModel.h"
#include "sim/OperatorModel.h"
#include "sim/WriteFaults.h"

namespace kivo::sim {

struct StimWrite {
  uint8_t module;
  uint16_t property;
  std::vector<uint32_t> words;
};

struct PropertyWrite {
  uint8_t module;
  uint16_t property;
  Bytes payload;         // as received
  bool dropped = false;  // lost on the way by a fault: neither applied nor answered
};

// Writes that reached the configuration port, and how many of them a fault dropped.
struct WriteCounts {
  struct Count {
    uint64_t received = 0, dropped = 0;  // dropped ones are counted as received too
  };
  Count all;         // writes to a property of the instrument
  Count stimEnable;  // writes of the global stimulation enable
  Count stimOff;     // of those, the ones writing 0: the switch-offs
};

enum class Malformed {
  Size0,                // a packet whose size byte is 0
  Size1,                // ... 1
  Size2,                // ... 2
  TruncatedContinuous,  // a raw packet carrying 2 of its 32 samples
  TruncatedSegment,     // a spike packet of 40 bytes instead of 120
  AbsurdDescriptor,     // descriptors with absurd counts, ids past the count, short payloads
  FutureTime,           // a whole raw packet stamped three hours ahead of the clock
};

class Instrument {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    InstrumentModel::Options model;
    DataGenerator::Options data;
    std::chrono::milliseconds writeDelay{0};         // before a write's echo
    std::chrono::milliseconds impedanceDelay{500};   // cycle start to measurements
    std::chrono::milliseconds transceiverDelay{50};  // status / command answers
    std::chrono::milliseconds operatorDelay{100};    // requested status to its outcome
    std::vector<uint8_t> operators;                  // operators answering on this port
    // Operators whose trial descriptor answers (to a request or a write) leave late: id and
    // delay. Others answer at once.
    std::vector<std::pair<uint8_t, std::chrono::milliseconds>> answerDelays;
    std::chrono::milliseconds AnswerDelay(uint8_t id) const {
      for (const auto& d : answerDelays)
        if (d.first == id) return d.second;
      return std::chrono::milliseconds(0);
    }
  };

  explicit Instrument(const Options& options);

  InstrumentModel& Model() { return model_; }
  const InstrumentModel& Model() const { return model_; }
  DataGenerator& Generator() { return generator_; }
  OperatorModel* Operator(uint8_t id);
  // Operators that answer on an address of their own (the transport's UDP operator sockets):
  // the configuration port leaves them out of its own answers.
  void SetOwnAddressOperators(std::vector<uint8_t> ids) { ownAddress_ = std::move(ids); }
  bool HasOwnAddress(uint8_t id) const;

  // The instrument clock (64-bit tick count; packets carry its low 32 bits).
  void SetTime(uint64_t ticks, Clock::time_point wall) {
    now_ = ticks;
    wall_ = wall;
  }
  uint64_t Time() const { return now_; }

  // One packet received on the configuration port.
  void HandleConfig(const uint8_t* packet, size_t len);
  // Delayed answers whose time has come go to the outbox.
  void RunDue();
  // The next configuration packet to send, if any.
  bool PopOutbox(Bytes& out);
  // Packets waiting in the outbox, and the memory that holds them.
  size_t OutboxSize() const { return outboxPackets_; }
  size_t OutboxBytes() const { return outboxBytes_; }
  void ClearOutbox();
  // The outbox holds at most this many bytes: answers past it are dropped (and counted),
  // so a flood of requests cannot outgrow memory while the answers go out at their pace.
  // Requests are answered from the model's kept reports; a request whose same answer still
  // waits unsent (and still holds) joins it instead of queueing another, and the same request
  // for an unchanged configuration is answered at most once per kRepeatPace (later ones wait
  // for their turn), so that a flood of requests costs the data streams next to nothing.
  static constexpr size_t kMaxOutboxBytes = size_t{32} << 20;
  static constexpr std::chrono::milliseconds kRepeatPace{100};
  uint64_t OutboxDropped() const { return outboxDropped_; }
  uint64_t RequestsCoalesced() const { return requestsCoalesced_; }

  // Faults.
  void QueueError(uint32_t level, uint32_t number, uint8_t o1, uint8_t o2, uint8_t o3, const std::string& text);
  void SendMalformed(Malformed kind);
  uint8_t AddModule();  // reports the new module and the new processor descriptor
  bool ChangeStreamPeriod(uint8_t module, uint8_t stream, uint8_t period);
  bool ChangeStreamChannels(uint8_t module, uint8_t stream, uint16_t channels);
  void SetAnswerWrites(bool answer) {
    answerWrites_ = answer;
    writesLeft_ = kEveryWrite;
  }
  // Applies and answers the next `count` writes, then none (as SetAnswerWrites(false)).
  void AnswerWritesThenStop(size_t count) {
    answerWrites_ = true;
    writesLeft_ = count;
  }
  // Faults of the network between the clients and one property (false: no such property).
  // Writes lost on the way: the next `count` (0 none), or every one arriving before `until`
  // (the wall time SetTime gives).
  bool DropWrites(uint8_t module, uint16_t id, unsigned count);
  bool DropWritesUntil(uint8_t module, uint16_t id, Clock::time_point until);
  // Every report of the property (the echo of a write, and any it sends of its own; not the
  // answers to requests) leaves `delay` late, and again `after` later: the same bytes, with
  // the time stamp of when it was made. 0 turns each off. Held echoes count against
  // WriteFaults::kMaxHeld; one that finds no room is lost and counted in OutboxDropped.
  bool DelayEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds delay);
  bool RepeatEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds after);
  // Each report leaves a further 0 to `jitter` late, drawn for every report, for one
  // property or for every one (a property's own jitter wins); 0 off.
  bool JitterEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds jitter);
  void JitterAllEchoes(std::chrono::milliseconds jitter) { faults_.JitterAllEchoes(jitter); }
  // Writes to (module, id) that reached the instrument, dropped ones included.
  uint64_t WritesTo(uint8_t module, uint16_t id) const;

  // What tests inspect: the latest 100,000 records of each kind, within 8 MiB each.
  const std::vector<StimWrite>& StimWrites() const { return stimWrites_; }
  const std::vector<uint32_t>& DigitalOutputs() const { return digitalOutputs_; }
  const std::vector<PropertyWrite>& CalibrationWrites() const { return calibrationWrites_; }
  // Every write to a property of the instrument, dropped ones included (and marked).
  const std::vector<PropertyWrite>& Writes() const { return writes_; }
  const WriteCounts& CountedWrites() const { return writeCounts_; }
  uint64_t RequestsAnswered() const { return requestsAnswered_; }

 private:
  struct Task {
    Clock::time_point due;
    std::function<void()> run;
  };
  void Report(uint8_t module, uint16_t id);
  void Send(Bytes report, WriteFaults::EchoFault fault);
  void Hold(const Bytes& packet, Clock::time_point due);
  bool KnownProperty(uint8_t module, uint16_t id) const;
  void CountWrite(uint8_t module, uint16_t id, const uint8_t* payload, size_t len, bool dropped);
  void ReportLater(uint8_t module, uint16_t id, std::chrono::milliseconds delay);
  void Later(std::chrono::milliseconds delay, std::function<void()> run);
  // A queued answer: the reports [next, end) of a module's kept reports (a request for all
  // of them), or a packet of its own. `cost` is what it counts against kMaxOutboxBytes.
  struct Outgoing {
    std::shared_ptr<const ModuleReports> reports;
    uint32_t next = 0, end = 0;
    uint32_t time = 0;  // the time the reports carry
    size_t cost = 0;
    uint32_t key = kNoRequest;  // the request it answers while it can be joined
    uint64_t version = 0;       // the module's configuration version it answers
    Bytes own;
  };
  static constexpr uint32_t kNoRequest = 0xFFFFFFFF;
  void Push(Bytes packet);
  bool Queue(Outgoing entry, size_t packets);
  void HandleRequest(uint8_t module, uint16_t id);
  void AnswerRequest(uint8_t module, uint16_t id, uint32_t key, uint64_t version);
  bool Answer(uint8_t module, uint16_t id, uint32_t key, uint64_t version);
  void HandleWrite(uint8_t module, uint16_t id, const uint8_t* payload, size_t len);
  void HandleOperator(uint8_t processor, const uint8_t* payload, size_t len);
  bool HandleSpecialWrite(const ModuleInfo& m, uint16_t id, const uint8_t* payload, size_t len);
  uint32_t Now32() const { return static_cast<uint32_t>(now_); }

  Options options_;
  InstrumentModel model_;
  DataGenerator generator_;
  std::vector<std::unique_ptr<OperatorModel>> operators_;
  std::vector<uint8_t> ownAddress_;
  std::deque<Outgoing> outbox_;
  struct Begun {
    uint64_t version;
    Clock::time_point at;
  };
  std::unordered_map<uint32_t, uint64_t> waiting_;  // request -> version of its unsent answer
  std::unordered_map<uint32_t, Begun> begun_;       // request -> when its last answer began
  size_t outboxBytes_ = 0, outboxPackets_ = 0;
  uint64_t outboxDropped_ = 0, requestsCoalesced_ = 0;
  std::vector<Task> tasks_;
  uint64_t now_ = 0;
  Clock::time_point wall_{};
  bool answerWrites_ = true;
  static constexpr size_t kEveryWrite = SIZE_MAX;
  size_t writesLeft_ = kEveryWrite;  // writes still answered before answering stops
  std::vector<StimWrite> stimWrites_;
  std::vector<uint32_t> digitalOutputs_;
  std::vector<PropertyWrite> calibrationWrites_;
  std::vector<PropertyWrite> writes_;
  size_t stimWritesBytes_ = 0, digitalOutputsBytes_ = 0, calibrationWritesBytes_ = 0, writesBytes_ = 0;
  uint64_t requestsAnswered_ = 0;
  WriteFaults faults_;
  WriteCounts writeCounts_;
  std::unordered_map<uint32_t, uint64_t> writesPerProperty_;  // module << 16 | id
  int stimEnable_ = -1;  // the global stimulation enable's id on module 0
};

}  // namespace kivo::sim
