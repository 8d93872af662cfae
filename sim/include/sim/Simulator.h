#pragma once
// The simulated instrument on real sockets, run by one thread of its own: UDP (configuration
// packets in on port 2047, everything the instrument sends out to port 2046 of a
// destination), optionally the TCP packet server (configuration on 2047, data on 2046) and
// Lorvel operators on their own addresses (TCP port 2047). Every public call is safe from
// any thread; tests start one in-process, the kivosim program wraps one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/Instrument.h"

namespace kivo::sim {

class Simulator {
 public:
  struct Options {
    Instrument::Options instrument;
    bool udp = true;
    std::string bindAddress;                    // configuration port address; "" = every address
    uint16_t configPort = 2047;
    std::string destination = "192.168.42.255";  // where the instrument sends (broadcast by default)
    uint16_t dataPort = 2046;
    size_t maxDatagram = 1440;
    double timeScale = 1.0;                     // instrument clock speed against real time
    uint32_t startTime = 0;                     // instrument time at start
    bool tcp = false;                           // the packet server
    std::string serverAddress = "192.168.42.1";
    uint16_t serverConfigPort = 2047;
    uint16_t serverDataPort = 2046;
    std::vector<std::string> operatorAddresses;  // TCP operators, e.g. "192.168.42.130" (port 2047)
    uint16_t operatorPort = 2047;
    size_t configBytesPerMs = 64 * 1024;        // pace of configuration answers (bytes per ms)
    std::chrono::milliseconds maxCatchUp{100};  // a longer stall skips ahead instead of bursting
  };

  struct Stats {
    uint64_t dataPackets = 0;        // data packets generated (time packets included)
    uint64_t configPackets = 0;      // configuration packets sent
    uint64_t datagrams = 0;          // UDP datagrams sent
    uint64_t sendErrors = 0;
    uint64_t tcpDropped = 0;         // packets a slow TCP reader lost
    uint64_t skippedTicks = 0;       // ticks skipped after stalls longer than maxCatchUp
    uint64_t skipStalls = 0;         // how many times it skipped ahead
    // Where: (first instrument tick skipped, ticks skipped), the first kMaxSkipRecords stalls,
    // so that a receiver's own losses can be told from these.
    std::vector<std::pair<uint64_t, uint64_t>> skippedRanges;
    static constexpr size_t kMaxSkipRecords = 64;
    uint64_t maxBurstTicks = 0;      // most ticks generated in one pass
    uint32_t time = 0;               // instrument time
    double nominalPacketsPerSecond = 0;  // at the current enables and time scale
    size_t tcpConfigClients = 0, tcpDataClients = 0, operatorClients = 0;
    WriteCounts writes;              // writes received and dropped: all, of the global stimulation
                                     // enable, of its switch-offs
  };

  explicit Simulator(const Options& options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the sockets and starts the thread; false (with the reason) when a socket fails.
  bool Start(std::string* error = nullptr);
  void Stop();
  bool Running() const { return running_.load(); }

  Stats GetStats();
  void ResetMaxBurst();

  // Runs `fn` on the instrument under the simulator's lock (inspection and changes).
  void WithInstrument(const std::function<void(Instrument&)>& fn);
  std::vector<StimWrite> StimWrites();
  std::vector<uint32_t> DigitalOutputs();
  std::vector<PropertyWrite> CalibrationWrites();
  uint32_t OperatorStatus(uint8_t id);  // 0 when unknown
  // The instrument's current payload of a property (what a write changed, whether or not its
  // echo got out), or none for an unknown property.
  std::optional<Bytes> PropertyValue(uint8_t module, uint16_t id);
  // The id of the global stimulation enable on module 0 (what the faults' `stim-enable` names).
  uint16_t GlobalStimEnable();
  // The TCP operator `id`'s application restarts: its connections close, its listener stays.
  void RestartOperator(uint8_t id);

  // Faults.
  void DropPackets(uint8_t module, uint8_t stream, unsigned count);
  void RepeatPackets(uint8_t module, uint8_t stream, unsigned count);
  void QueueError(uint32_t level, uint32_t number, uint8_t o1, uint8_t o2, uint8_t o3, const std::string& text);
  void SendMalformed(Malformed kind);
  uint8_t AddModule();
  bool ChangeStreamPeriod(uint8_t module, uint8_t stream, uint8_t period);
  // Re-describes a stream with 1 .. its built channel count; its packets carry as many.
  bool ChangeStreamChannels(uint8_t module, uint8_t stream, uint16_t channels);
  // The instrument restarts: its clock and every stream's sequence counter from 0.
  void ResetClock();
  void SetSilent(bool silent);
  void SetAnswerWrites(bool answer);
  // Applies and answers the next `count` writes, then stops answering (and applying) writes.
  void AnswerWritesThenStop(size_t count);
  // The packet server resets every connection of its clients in the middle of a packet; it
  // keeps listening, so clients can connect again.
  void ResetTcpClients();
  // An unlucky network between the clients and one property, on UDP and TCP alike; false for
  // an unknown property. Writes of it lost on the way (not applied, not answered, counted in
  // Stats::writes): the next `count` (0 none), or every one for `time` from now.
  bool DropWrites(uint8_t module, uint16_t id, unsigned count);
  bool DropWritesFor(uint8_t module, uint16_t id, std::chrono::milliseconds time);
  // Its echoes leave `delay` late, and/or once more `after` the first copy: the same bytes,
  // time stamp included. 0 turns each off.
  bool DelayEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds delay);
  bool RepeatEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds after);
  // Each echo leaves a further 0 to `jitter` late, drawn for every echo (later writes' echoes
  // overtake earlier ones), for one property or for every one (a property's own wins).
  bool JitterEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds jitter);
  void JitterAllEchoes(std::chrono::milliseconds jitter);
  // Writes to (module, id) that reached the instrument, dropped ones included.
  uint64_t WritesTo(uint8_t module, uint16_t id);

 private:
  class Transport;
  void Run();
  std::unique_lock<std::mutex> CallerLock();  // the lock for calls from other threads

  Options options_;
  std::mutex mutex_;
  std::atomic<int> callers_{0};  // threads waiting for mutex_ besides the simulator's own
  Instrument instrument_;
  std::unique_ptr<Transport> transport_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
};

}  // namespace kivo::sim
