#include "sim/Simulator.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "protocol/Framing.h"
#include "SocketCalls.h"
#include "platform/Sockets.h"
#include "sim/DatagramBatcher.h"
#include "sim/StreamPeer.h"

namespace kivo::sim {
namespace {

using Clock = std::chrono::steady_clock;

bool ParseAddress(const std::string& text, uint16_t port, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  if (text.empty()) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

uint8_t LastOctet(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return 0;
  return static_cast<uint8_t>(ntohl(a.s_addr) & 0xFF);
}

void CloseFd(int& fd) {
  if (fd >= 0) Platform::CloseSocket(fd);
  fd = -1;
}

// Once an outbox that held this much has drained, the memory it used goes back to the system.
constexpr size_t kReleaseAfterDrain = size_t{1} << 20;

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

// Sockets, the clock and the packet fan-out of one running simulator. Used by the
// simulator's thread only (and by Start/Stop while no thread runs).
class Simulator::Transport : public PacketSink {
 public:
  struct OperatorEndpoint {
    uint8_t id = 0;
    int listenFd = -1;
    std::vector<std::unique_ptr<StreamPeer>> clients;
    std::optional<Clock::time_point> advanceAt;
    std::vector<std::pair<Clock::time_point, Bytes>> late;  // answers held back, oldest first
  };

  // A UDP operator with an address of its own: the instrument network's address with its id
  // as the last octet (for a destination of 127.0.0.1, 127.0.0.<id>), port 2047. It reads
  // and applies only what is sent to it (and what is broadcast, as every listener on the
  // network does), and answers from that address, so the client can tell it from the others.
  struct UdpOperator {
    uint8_t id = 0;
    int fd = -1;
    sockaddr_in dest{};
    std::optional<Clock::time_point> advanceAt;
    std::vector<std::pair<Clock::time_point, Bytes>> late;  // answers held back, oldest first
  };

  explicit Transport(const Options& o) : o_(o) {}
  ~Transport() {
    data_.reset();
    config_.reset();
    CloseFd(udpRecv_);
    CloseFd(udpSend_);
    CloseFd(serverConfig_);
    CloseFd(serverData_);
    for (auto& op : operators_) CloseFd(op.listenFd);
    for (auto& op : udpOperators_) CloseFd(op.fd);
  }

  // The UDP operators that could have an address of their own (those that cannot stay on the
  // shared configuration port, as before).
  // Asked from another thread under the simulator's lock; the simulator's own thread closes
  // the connections on its next turn (it also uses them outside the lock).
  void CloseOperatorClients(uint8_t id) { restarts_.push_back(id); }

  std::vector<uint8_t> OwnAddressOperators() const {
    std::vector<uint8_t> ids;
    for (const auto& op : udpOperators_) ids.push_back(op.id);
    return ids;
  }

  bool Open(std::string* error) {
    if (o_.udp && !OpenUdp(error)) return false;
    if (o_.tcp) {
      serverConfig_ = ListenTcp(o_.serverAddress, o_.serverConfigPort, error);
      if (serverConfig_ < 0) return false;
      serverData_ = ListenTcp(o_.serverAddress, o_.serverDataPort, error);
      if (serverData_ < 0) return false;
    }
    for (const auto& a : o_.operatorAddresses) {
      OperatorEndpoint op;
      op.id = LastOctet(a);
      op.listenFd = ListenTcp(a, o_.operatorPort, error);
      if (op.listenFd < 0) return false;
      operators_.push_back(std::move(op));
    }
    return true;
  }

  // PacketSink: data packets to UDP and to every TCP data client.
  uint8_t* Reserve(size_t len) override {
    pendingLen_ = len;
    pending_ = data_ ? data_->Reserve(len) : scratch_;
    return pending_;
  }
  void Commit() override {
    if (data_) data_->Commit();
    for (auto& c : dataClients_) c->Queue(pending_, pendingLen_);
  }
  void Config(const uint8_t* packet, size_t len) override {
    if (config_) {
      std::memcpy(config_->Reserve(len), packet, len);
      config_->Commit();
    }
    for (auto& c : configClients_) c->Queue(packet, len);
    ++configPackets_;
  }

  // Takes received configuration packets (UDP datagrams, TCP server and operator streams).
  void Receive(Instrument& instrument, bool quiet) {
    const auto toInstrument = [&](const uint8_t* p, size_t n) {
      if (!quiet) instrument.HandleConfig(p, n);
    };
    for (int k = 0; udpRecv_ >= 0 && k < 64; ++k) {
      const int64_t n = RecvNow(udpRecv_, rx_, sizeof rx_);
      if (n <= 0) break;
      EachPacket(rx_, static_cast<size_t>(n), [&](const uint8_t* p, size_t len) {
        toInstrument(p, len);
        // The shared port takes what is broadcast: every operator on the network hears it.
        const KivoPacket packet(p, len);
        const uint8_t target = packet.Valid() ? packet.propertyProcessor() : 0;
        if (quiet || (target != kAllProcessors && target != kTrialDescriptorProcessor)) return;
        for (auto& op : udpOperators_) UdpOperatorPacket(instrument, op, p, len);
      });
    }
    for (auto& op : udpOperators_) {
      for (int k = 0; k < 16; ++k) {
        const int64_t n = RecvNow(op.fd, rx_, sizeof rx_);
        if (n <= 0) break;
        EachPacket(rx_, static_cast<size_t>(n), [&](const uint8_t* p, size_t len) {
          if (!quiet) UdpOperatorPacket(instrument, op, p, len);
        });
      }
    }
    for (uint8_t id : restarts_)
      for (auto& op : operators_)
        if (op.id == id) op.clients.clear();
    restarts_.clear();
    Accept(serverConfig_, configClients_);
    Accept(serverData_, dataClients_);
    for (auto& c : configClients_) c->Receive(toInstrument);
    for (auto& c : dataClients_) c->Receive([](const uint8_t*, size_t) {});
    for (auto& op : operators_) {
      Accept(op.listenFd, op.clients);
      for (auto& c : op.clients) c->Receive([&](const uint8_t* p, size_t n) {
        if (!quiet) OperatorPacket(instrument, op, p, n);
      });
    }
    Prune(configClients_);
    Prune(dataClients_);
    for (auto& op : operators_) Prune(op.clients);
  }

  void RunOperators(Instrument& instrument, Clock::time_point now) {
    // Held-back answers whose time has come, in the order they were made.
    const auto due = [now](const std::pair<Clock::time_point, Bytes>& a) { return a.first > now; };
    for (auto& op : udpOperators_) {
      const auto end = std::find_if(op.late.begin(), op.late.end(), due);
      for (auto it = op.late.begin(); it != end; ++it) SendFromOperator(op, it->second);
      op.late.erase(op.late.begin(), end);
    }
    for (auto& op : operators_) {
      const auto end = std::find_if(op.late.begin(), op.late.end(), due);
      for (auto it = op.late.begin(); it != end; ++it) SendToOperatorClients(op, it->second);
      op.late.erase(op.late.begin(), end);
    }
    for (auto& op : udpOperators_) {
      if (!op.advanceAt || *op.advanceAt > now) continue;
      op.advanceAt.reset();
      OperatorModel* model = instrument.Operator(op.id);
      if (model && model->Advance()) SendFromOperator(op, model->TrialDescriptorPacket(static_cast<uint32_t>(instrument.Time())));
    }
    for (auto& op : operators_) {
      if (!op.advanceAt || *op.advanceAt > now) continue;
      op.advanceAt.reset();
      OperatorModel* model = instrument.Operator(op.id);
      if (model && model->Advance()) SendToOperatorClients(op, model->TrialDescriptorPacket(static_cast<uint32_t>(instrument.Time())));
    }
  }

  void Flush() {
    if (data_) data_->Flush();
    if (config_) config_->Flush();
    for (auto& c : configClients_) c->Flush();
    for (auto& c : dataClients_) c->Flush();
    for (auto& op : operators_)
      for (auto& c : op.clients) c->Flush();
  }

  // Waits until input arrives, a socket can take queued output, or `timeout` passes.
  void Wait(std::chrono::microseconds timeout) {
    std::vector<Platform::PollFd> fds;
    const auto add = [&fds](int fd, short events) {
      if (fd >= 0) fds.push_back({Platform::ToSocket(fd), events, 0});
    };
    add(udpRecv_, POLLIN);
    for (auto& op : udpOperators_) add(op.fd, POLLIN);
    add(serverConfig_, POLLIN);
    add(serverData_, POLLIN);
    for (auto& c : configClients_) add(c->Fd(), static_cast<short>(POLLIN | (c->HasOutput() ? POLLOUT : 0)));
    for (auto& c : dataClients_) add(c->Fd(), static_cast<short>(POLLIN | (c->HasOutput() ? POLLOUT : 0)));
    for (auto& op : operators_) {
      add(op.listenFd, POLLIN);
      for (auto& c : op.clients) add(c->Fd(), static_cast<short>(POLLIN | (c->HasOutput() ? POLLOUT : 0)));
    }
#ifdef _WIN32
    // Millisecond waits only: a shorter one is a look without waiting.
    Platform::Poll(fds.data(), fds.size(), static_cast<int>(timeout.count() / 1000));
#else
    const timespec ts{0, static_cast<long>(timeout.count()) * 1000};
    ppoll(fds.data(), fds.size(), &ts, nullptr);
#endif
  }

  void ResetStreamClients() {
    for (auto& c : dataClients_) c->ResetMidPacket();
    for (auto& c : configClients_) c->ResetMidPacket();
    Prune(dataClients_);
    Prune(configClients_);
  }

  void FillStats(Stats& s) const {
    if (data_) {
      s.datagrams += data_->DatagramsSent();
      s.sendErrors += data_->SendErrors();
    }
    if (config_) {
      s.datagrams += config_->DatagramsSent();
      s.sendErrors += config_->SendErrors();
    }
    s.configPackets = configPackets_;
    s.tcpConfigClients = configClients_.size();
    s.tcpDataClients = dataClients_.size();
    for (const auto& c : dataClients_) s.tcpDropped += c->Dropped();
    for (const auto& c : configClients_) s.tcpDropped += c->Dropped();
    for (const auto& op : operators_) s.operatorClients += op.clients.size();
  }

 private:
  bool OpenUdp(std::string* error) {
    sockaddr_in bindAddr{}, dest{};
    if (!ParseAddress(o_.bindAddress, o_.configPort, &bindAddr) || !ParseAddress(o_.destination, o_.dataPort, &dest) ||
        o_.destination.empty()) {
      if (error) *error = "invalid address";
      return false;
    }
    udpRecv_ = OpenSocket(SOCK_DGRAM);
    udpSend_ = OpenSocket(SOCK_DGRAM);
    if (udpRecv_ < 0 || udpSend_ < 0) {
      if (error) *error = std::string("socket: ") + SocketErrorText();
      return false;
    }
    Platform::SetSockOptInt(udpRecv_, SOL_SOCKET, SO_REUSEADDR, 1);
    Platform::SetSockOptInt(udpRecv_, SOL_SOCKET, SO_RCVBUF, 1 << 20);
    Platform::SetSockOptInt(udpSend_, SOL_SOCKET, SO_BROADCAST, 1);
    Platform::SetSockOptInt(udpSend_, SOL_SOCKET, SO_SNDBUF, 4 << 20);
    if (::bind(Platform::ToSocket(udpRecv_), reinterpret_cast<sockaddr*>(&bindAddr), sizeof bindAddr) != 0) {
      if (error)
        *error = "bind " + (o_.bindAddress.empty() ? std::string("*") : o_.bindAddress) + ":" +
                 std::to_string(o_.configPort) + ": " + SocketErrorText();
      return false;
    }
    // The instrument sends from its own address, as a real one does: several simulators on
    // one host (127.0.0.1, 127.0.0.2) are told apart by the sender of their datagrams.
    if (!o_.bindAddress.empty()) {
      sockaddr_in from = bindAddr;
      from.sin_port = 0;
      if (::bind(Platform::ToSocket(udpSend_), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        if (error) *error = "bind " + o_.bindAddress + " (sending): " + SocketErrorText();
        return false;
      }
    }
    data_ = std::make_unique<DatagramBatcher>(udpSend_, dest, o_.maxDatagram);
    config_ = std::make_unique<DatagramBatcher>(udpSend_, dest, o_.maxDatagram);
    OpenUdpOperators(dest);
    return true;
  }

  void OpenUdpOperators(const sockaddr_in& dest) {
    const uint32_t network = ntohl(dest.sin_addr.s_addr) & 0xFFFFFF00u;
    for (uint8_t id : o_.instrument.operators) {
      bool tcp = false;
      for (const auto& a : o_.operatorAddresses) tcp = tcp || LastOctet(a) == id;
      if (tcp) continue;
      UdpOperator op;
      op.id = id;
      op.dest = dest;
      op.fd = OpenSocket(SOCK_DGRAM);
      if (op.fd < 0) continue;
      Platform::SetSockOptInt(op.fd, SOL_SOCKET, SO_REUSEADDR, 1);
      Platform::SetSockOptInt(op.fd, SOL_SOCKET, SO_BROADCAST, 1);
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_port = htons(o_.configPort);
      own.sin_addr.s_addr = htonl(network | id);
      if (::bind(Platform::ToSocket(op.fd), reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        CloseFd(op.fd);  // no such address here: it answers on the shared port
        continue;
      }
      udpOperators_.push_back(op);
    }
  }

  void SendFromOperator(const UdpOperator& op, const Bytes& packet) {
    ::sendto(Platform::ToSocket(op.fd), reinterpret_cast<const char*>(packet.data()),
             static_cast<Platform::IoLength>(packet.size()), 0, reinterpret_cast<const sockaddr*>(&op.dest),
             sizeof op.dest);
  }

  // A packet a UDP operator received: as OperatorPacket, answered from its own address.
  void UdpOperatorPacket(Instrument& instrument, UdpOperator& op, const uint8_t* p, size_t n) {
    OperatorModel* model = instrument.Operator(op.id);
    const KivoPacket packet(p, n);
    if (!model || !packet.Valid()) return;
    const auto time = static_cast<uint32_t>(instrument.Time());
    if (packet.propertyProcessor() == kAllProcessors) {
      if (!packet.Payload().empty() || packet.propertyModule() != 0 || packet.propertyId() != 0) return;
      SendFromOperator(op, model->AnnouncePacket(time));
      SendFromOperator(op, model->TrialDescriptorPacket(time));
      return;
    }
    if (packet.propertyProcessor() != kTrialDescriptorProcessor || packet.propertyId() != kTrialDescriptorProperty) return;
    const ByteView payload = packet.Payload();
    if (!payload.empty() && model->ApplyWrite(payload.data(), payload.size()))
      op.advanceAt = Clock::now() + o_.instrument.operatorDelay;
    const std::chrono::milliseconds late = o_.instrument.AnswerDelay(op.id);
    if (late.count() > 0) {
      op.late.emplace_back(Clock::now() + late, model->TrialDescriptorPacket(time));
      return;
    }
    SendFromOperator(op, model->TrialDescriptorPacket(time));
  }

  // Every packet of a datagram to `handle`.
  template <typename Handle>
  void EachPacket(const uint8_t* data, size_t n, Handle handle) {
    size_t off = 0;
    for (;;) {
      const Frame f = FrontFrame(data + off, n - off);
      if (f.kind != Frame::Kind::Packet) break;  // a datagram never continues in the next
      handle(data + off, f.length);
      off += f.length;
    }
  }

  static void Accept(int listenFd, std::vector<std::unique_ptr<StreamPeer>>& clients) {
    for (int k = 0; listenFd >= 0 && k < 8; ++k) {
      const int fd = AcceptTcp(listenFd);
      if (fd < 0) break;
      clients.push_back(std::make_unique<StreamPeer>(fd));
    }
  }
  static void Prune(std::vector<std::unique_ptr<StreamPeer>>& clients) {
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const auto& c) { return !c->Open(); }),
                  clients.end());
  }

  void SendToOperatorClients(OperatorEndpoint& op, const Bytes& packet) {
    for (auto& c : op.clients) c->Queue(packet.data(), packet.size());
  }

  // An operator answers a request for everything with its announcement and its trial
  // descriptor, a trial descriptor request with the descriptor, and a descriptor write
  // with the descriptor as applied (moving a requested status on after its delay).
  void OperatorPacket(Instrument& instrument, OperatorEndpoint& op, const uint8_t* p, size_t n) {
    OperatorModel* model = instrument.Operator(op.id);
    const KivoPacket packet(p, n);
    if (!model || !packet.Valid()) return;
    const auto time = static_cast<uint32_t>(instrument.Time());
    if (packet.propertyProcessor() == kAllProcessors) {
      SendToOperatorClients(op, model->AnnouncePacket(time));
      SendToOperatorClients(op, model->TrialDescriptorPacket(time));
      return;
    }
    if (packet.propertyProcessor() != kTrialDescriptorProcessor || packet.propertyId() != kTrialDescriptorProperty) return;
    const ByteView payload = packet.Payload();
    if (!payload.empty() && model->ApplyWrite(payload.data(), payload.size()))
      op.advanceAt = Clock::now() + o_.instrument.operatorDelay;
    const std::chrono::milliseconds late = o_.instrument.AnswerDelay(op.id);
    if (late.count() > 0) {
      op.late.emplace_back(Clock::now() + late, model->TrialDescriptorPacket(time));
      return;
    }
    SendToOperatorClients(op, model->TrialDescriptorPacket(time));
  }

  Platform::SocketLibrary library_;  // before every socket, released after the last
  const Options& o_;
  int udpRecv_ = -1, udpSend_ = -1, serverConfig_ = -1, serverData_ = -1;
  std::unique_ptr<DatagramBatcher> data_, config_;
  std::vector<std::unique_ptr<StreamPeer>> configClients_, dataClients_;
  std::vector<OperatorEndpoint> operators_;
  std::vector<UdpOperator> udpOperators_;
  std::vector<uint8_t> restarts_;  // operators whose connections close on the next turn
  uint8_t* pending_ = nullptr;
  size_t pendingLen_ = 0;
  uint8_t scratch_[1024] = {};
  uint8_t rx_[65536] = {};
  uint64_t configPackets_ = 0;

 public:
  // Clock and run state (guarded by the simulator's mutex).
  Clock::time_point t0;
  uint64_t baseTick = 0, nextTick = 0;
  bool silent = false;
  bool resetClients = false;  // ResetTcpClients asked for it
  bool releaseAfterDrain = false;
  uint64_t skippedTicks = 0, maxBurst = 0, skipStalls = 0;
  std::vector<std::pair<uint64_t, uint64_t>> skippedRanges;
  Clock::time_point lastConfig = Clock::now();
  double configBudget = 0;
};

namespace {
Instrument::Options WithOperators(Simulator::Options o) {
  for (const auto& a : o.operatorAddresses) {
    const uint8_t id = LastOctet(a);
    if (id && std::find(o.instrument.operators.begin(), o.instrument.operators.end(), id) == o.instrument.operators.end())
      o.instrument.operators.push_back(id);
  }
  return o.instrument;
}
}  // namespace

Simulator::Simulator(const Options& options) : options_(options), instrument_(WithOperators(options)) {}

Simulator::~Simulator() { Stop(); }

bool Simulator::Start(std::string* error) {
  if (running_) return true;
  auto t = std::make_unique<Transport>(options_);
  if (!t->Open(error)) return false;
  instrument_.SetOwnAddressOperators(t->OwnAddressOperators());
  t->t0 = Clock::now();
  t->baseTick = t->nextTick = options_.startTime;
  transport_ = std::move(t);
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Simulator::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
  transport_.reset();
}

void Simulator::Run() {
  Transport& t = *transport_;
  const double ticksPerNs = 30000.0 * options_.timeScale / 1e9;
  const uint64_t maxCatchUp = static_cast<uint64_t>(30.0 * options_.timeScale * static_cast<double>(options_.maxCatchUp.count())) + 1;
  while (!stop_) {
    bool release = false;
    // Callers waiting for the lock go first: a thread that relocks at once would starve them
    // while requests keep it busy.
    while (callers_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Clock::time_point now = Clock::now();
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t.t0).count();
      const uint64_t target = t.baseTick + static_cast<uint64_t>(static_cast<double>(elapsed) * ticksPerNs);
      if (target > t.nextTick + maxCatchUp) {  // stalled (stopped process, debugger): skip ahead
        const uint64_t skipped = target - maxCatchUp - t.nextTick;
        t.skippedTicks += skipped;
        ++t.skipStalls;
        if (t.skippedRanges.size() < Stats::kMaxSkipRecords) t.skippedRanges.emplace_back(t.nextTick, skipped);
        t.nextTick = target - maxCatchUp;
      }
      instrument_.SetTime(t.nextTick, now);
      if (t.resetClients) {
        t.ResetStreamClients();
        t.resetClients = false;
      }
      t.Receive(instrument_, t.silent);
      instrument_.RunDue();
      t.RunOperators(instrument_, now);
      if (target > t.nextTick) {
        t.maxBurst = std::max(t.maxBurst, target - t.nextTick);
        if (!t.silent) instrument_.Generator().Generate(t.nextTick, target, t);
        t.nextTick = target;
        instrument_.SetTime(t.nextTick, now);
      }
      // Configuration answers at their pace: a budget that refills with the time passed
      // and never holds more than one millisecond's worth.
      const double rate = static_cast<double>(options_.configBytesPerMs);
      const double ms = std::chrono::duration<double, std::milli>(now - t.lastConfig).count();
      t.lastConfig = now;
      t.configBudget = std::min(rate, t.configBudget + rate * ms);
      Bytes packet;
      while (t.configBudget > 0 && instrument_.PopOutbox(packet)) {
        if (!t.silent) t.Config(packet.data(), packet.size());
        t.configBudget -= static_cast<double>(packet.size());
      }
      t.Flush();
      if (instrument_.OutboxBytes() > kReleaseAfterDrain) {
        t.releaseAfterDrain = true;
      } else if (t.releaseAfterDrain && instrument_.OutboxSize() == 0) {
        t.releaseAfterDrain = false;
        release = true;
      }
    }
    if (release) ReleaseFreeMemory();  // outside the lock: the data does not wait for it
    t.Wait(std::chrono::microseconds(250));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  t.Flush();
}

Simulator::Stats Simulator::GetStats() {
  const auto lock = CallerLock();
  Stats s;
  s.dataPackets = instrument_.Generator().PacketsSent();
  s.time = static_cast<uint32_t>(instrument_.Time());
  s.nominalPacketsPerSecond = instrument_.Generator().NominalPacketsPerSecond() * options_.timeScale;
  s.writes = instrument_.CountedWrites();
  if (transport_) {
    // The transport's counters are written by the simulator's thread under this lock too.
    transport_->FillStats(s);
    s.skippedTicks = transport_->skippedTicks;
    s.skipStalls = transport_->skipStalls;
    s.skippedRanges = transport_->skippedRanges;
    s.maxBurstTicks = transport_->maxBurst;
  }
  return s;
}

std::unique_lock<std::mutex> Simulator::CallerLock() {
  callers_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock<std::mutex> lock(mutex_);
  callers_.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

void Simulator::ResetMaxBurst() {
  const auto lock = CallerLock();
  if (transport_) transport_->maxBurst = 0;
}

void Simulator::WithInstrument(const std::function<void(Instrument&)>& fn) {
  const auto lock = CallerLock();
  fn(instrument_);
}

std::vector<StimWrite> Simulator::StimWrites() {
  const auto lock = CallerLock();
  return instrument_.StimWrites();
}

std::vector<uint32_t> Simulator::DigitalOutputs() {
  const auto lock = CallerLock();
  return instrument_.DigitalOutputs();
}

std::vector<PropertyWrite> Simulator::CalibrationWrites() {
  const auto lock = CallerLock();
  return instrument_.CalibrationWrites();
}

void Simulator::RestartOperator(uint8_t id) {
  const auto hold = CallerLock();
  if (transport_) transport_->CloseOperatorClients(id);
}

uint32_t Simulator::OperatorStatus(uint8_t id) {
  const auto lock = CallerLock();
  OperatorModel* o = instrument_.Operator(id);
  return o ? o->Status() : 0;
}

std::optional<Bytes> Simulator::PropertyValue(uint8_t module, uint16_t id) {
  const auto lock = CallerLock();
  const Bytes* stored = instrument_.Model().Property(module, id);
  if (!stored) return std::nullopt;
  return *stored;
}

uint16_t Simulator::GlobalStimEnable() {
  const auto lock = CallerLock();
  return static_cast<uint16_t>(instrument_.Model().GlobalStimEnable());
}

void Simulator::DropPackets(uint8_t module, uint8_t stream, unsigned count) {
  const auto lock = CallerLock();
  instrument_.Generator().Drop(module, stream, count);
}

void Simulator::RepeatPackets(uint8_t module, uint8_t stream, unsigned count) {
  const auto lock = CallerLock();
  instrument_.Generator().Repeat(module, stream, count);
}

void Simulator::QueueError(uint32_t level, uint32_t number, uint8_t o1, uint8_t o2, uint8_t o3,
                           const std::string& text) {
  const auto lock = CallerLock();
  instrument_.QueueError(level, number, o1, o2, o3, text);
}

void Simulator::SendMalformed(Malformed kind) {
  const auto lock = CallerLock();
  instrument_.SendMalformed(kind);
}

uint8_t Simulator::AddModule() {
  const auto lock = CallerLock();
  return instrument_.AddModule();
}

bool Simulator::ChangeStreamPeriod(uint8_t module, uint8_t stream, uint8_t period) {
  const auto lock = CallerLock();
  return instrument_.ChangeStreamPeriod(module, stream, period);
}

bool Simulator::ChangeStreamChannels(uint8_t module, uint8_t stream, uint16_t channels) {
  const auto lock = CallerLock();
  return instrument_.ChangeStreamChannels(module, stream, channels);
}

void Simulator::ResetClock() {
  const auto lock = CallerLock();
  if (!transport_) return;
  transport_->t0 = Clock::now();
  transport_->baseTick = transport_->nextTick = 0;
  instrument_.SetTime(0, transport_->t0);
  // The instrument restarts its acquisition: the streams' counters start again too.
  instrument_.Generator().RestartSequences();
}

void Simulator::SetSilent(bool silent) {
  const auto lock = CallerLock();
  if (!transport_) return;
  transport_->silent = silent;
  if (silent) instrument_.ClearOutbox();
}

void Simulator::ResetTcpClients() {
  const auto lock = CallerLock();
  // The simulator's thread owns the connections (it waits on them outside the lock): it
  // resets them on its next turn.
  if (transport_) transport_->resetClients = true;
}

void Simulator::SetAnswerWrites(bool answer) {
  const auto lock = CallerLock();
  instrument_.SetAnswerWrites(answer);
}

void Simulator::AnswerWritesThenStop(size_t count) {
  const auto lock = CallerLock();
  instrument_.AnswerWritesThenStop(count);
}

bool Simulator::DropWrites(uint8_t module, uint16_t id, unsigned count) {
  const auto lock = CallerLock();
  return instrument_.DropWrites(module, id, count);
}

bool Simulator::DropWritesFor(uint8_t module, uint16_t id, std::chrono::milliseconds time) {
  const auto lock = CallerLock();
  // From now, not from the instrument's last turn (nor from before the first one).
  return instrument_.DropWritesUntil(module, id, Clock::now() + time);
}

bool Simulator::DelayEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds delay) {
  const auto lock = CallerLock();
  return instrument_.DelayEchoes(module, id, delay);
}

bool Simulator::RepeatEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds after) {
  const auto lock = CallerLock();
  return instrument_.RepeatEchoes(module, id, after);
}

bool Simulator::JitterEchoes(uint8_t module, uint16_t id, std::chrono::milliseconds jitter) {
  const auto lock = CallerLock();
  return instrument_.JitterEchoes(module, id, jitter);
}

void Simulator::JitterAllEchoes(std::chrono::milliseconds jitter) {
  const auto lock = CallerLock();
  instrument_.JitterAllEchoes(jitter);
}

uint64_t Simulator::WritesTo(uint8_t module, uint16_t id) {
  const auto lock = CallerLock();
  return instrument_.WritesTo(module, id);
}

}  // namespace kivo::sim
