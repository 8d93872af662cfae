#include "connection/OperNetwork.h"

#include "platform/Sockets.h"  // htonl, the socket library

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/KivoEvent.h"
#include "network/LinkCounters.h"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace Network {
namespace OperNetwork {

NetworkBase* pNetwork = nullptr;
KivoClient* gKivoClient = nullptr;
KivoCache* gKivoCache = nullptr;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// The budgets of the handshake. Each wait polls its condition every kPoll and ends as
// soon as it holds, so a prompt instrument is not made to wait for the whole budget.
constexpr auto kPoll = std::chrono::microseconds(500);
constexpr auto kLinkBudget = std::chrono::milliseconds(20 * 50);     // link thread running
constexpr auto kModuleBudget = std::chrono::milliseconds(100 * 10);  // all module descriptors
constexpr auto kPacingBudget = std::chrono::milliseconds(10);        // per 4 property requests
constexpr auto kPerBadModule = std::chrono::milliseconds(100);       // per incomplete module
constexpr auto kQuietEnd = std::chrono::milliseconds(100);         // no answer for this long
constexpr auto kProgressPoll = std::chrono::milliseconds(5);
constexpr int kPropertyAttempts = 3;
constexpr int kPropertyChecks = 10;
constexpr unsigned kMaxOperatorRequests = 10;

// 192.168.42.0 in host order: operators are numbered by their last octet on that network.
constexpr uint32_t kInstrumentNetwork = 0xC0A82A00u;

kivo::KivoPacketReceiver* gObserver = nullptr;

// Hands each packet to the observer, then to the cache, on the network thread.
class ObservedReceiver final : public kivo::KivoPacketReceiver {
 public:
  ObservedReceiver(kivo::KivoPacketReceiver* observer, kivo::KivoPacketReceiver* cache)
      : observer_(observer), cache_(cache) {}
  void ProcKivoPacket(const kivo::KivoPacket* packet) override {
    observer_->ProcKivoPacket(packet);
    cache_->ProcKivoPacket(packet);
  }
  void ProcKivoPackets(const kivo::KivoPacket* packets, size_t count) override {
    observer_->ProcKivoPackets(packets, count);
    cache_->ProcKivoPackets(packets, count);
  }

 private:
  kivo::KivoPacketReceiver* observer_;
  kivo::KivoPacketReceiver* cache_;
};
// Lives as long as the link it feeds; freed with it (a plain pointer like the link's own).
ObservedReceiver* gObservedReceiver = nullptr;

Clock::time_point gStartTime = Clock::now();
HandshakeTimes gHandshake;

double SinceStart() { return Millis(Clock::now() - gStartTime).count(); }

// Where the handshake is, for a caller that shows long waits: one clock for all its
// phases, each phase stating its own position when a report is due.
class HandshakeProgress {
 public:
  explicit HandshakeProgress(const kivo::WaitProgressFn& report) : clock_(report) {}
  void Link() { clock_.Tick(At("the network link to start")); }
  void Modules() {
    if (!clock_.Due()) return;
    kivo::WaitProgress p = At("the instrument's modules");
    p.done = static_cast<unsigned>(gKivoCache->GetModuleList().size());
    p.unit = "modules";
    clock_.Report(p);
  }
  void Properties() {
    if (!clock_.Due()) return;
    kivo::WaitProgress p = At("the instrument's configuration");
    p.total = static_cast<unsigned>(gKivoCache->GetModuleList().size());
    const auto bad = static_cast<unsigned>(gKivoCache->GetBadModules().size());
    p.done = p.total > bad ? p.total - bad : 0;
    p.unit = "modules";
    clock_.Report(p);
  }

 private:
  static kivo::WaitProgress At(const char* waitingFor) {
    kivo::WaitProgress p;
    p.waitingFor = waitingFor;
    return p;
  }
  kivo::WaitProgressClock clock_;
};

// Polls `done` until it holds or `budget` has passed; answers the last result. `tick`
// runs between polls (the handshake's progress).
template <typename Done, typename Tick>
bool WaitFor(Clock::duration budget, Done done, Tick tick) {
  const auto deadline = Clock::now() + budget;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
    tick();
  }
}
template <typename Done>
bool WaitFor(Clock::duration budget, Done done) {
  return WaitFor(budget, done, [] {});
}

// The connection holds one reference to the socket library from its first start to its
// shutdown, however often either runs (a refused start, a second close); the links and
// wake-ups hold their own (a no-op where no library needs starting).
bool gHoldsSocketLibrary = false;

bool StartSocketLibrary() {
  if (!gHoldsSocketLibrary) gHoldsSocketLibrary = Platform::AcquireSocketLibrary();
  return gHoldsSocketLibrary;
}

void ReleaseSocketLibrary() {
  if (gHoldsSocketLibrary) Platform::ReleaseSocketLibrary();
  gHoldsSocketLibrary = false;
}

// The receiver a new link feeds: the cache itself, or the observer followed by the cache.
kivo::KivoPacketReceiver* LinkReceiver() {
  if (gObserver == nullptr) return gKivoCache;
  gObservedReceiver = new ObservedReceiver(gObserver, gKivoCache);
  return gObservedReceiver;
}

// True when none of `requested` is still among the incomplete modules.
bool Complete(const std::vector<int>& requested) {
  const std::vector<int> bad = gKivoCache->GetBadModules();
  return std::none_of(requested.begin(), requested.end(), [&bad](int id) {
    return std::find(bad.begin(), bad.end(), id) != bad.end();
  });
}

// One round of requests for every property of each incomplete module. The instrument is
// given time to answer between requests, so that a large instrument's answers do not
// arrive as one burst that overflows the receive buffers while the data streams flow: the
// pacing budget is 10 ms for every 4 requests, spent as up to 2.5 ms after each request,
// and each pause ends as soon as that module is complete.
void RequestBadModules(const std::vector<int>& bad, HandshakeProgress& progress) {
  for (const int id : bad) {
    KivoClient::RequestProperty(kivo::kInstrumentProcessor, static_cast<unsigned>(id), kivo::kAllProperties);
    WaitFor(kPacingBudget / 4, [id] { return Complete({id}); }, [&progress] { progress.Properties(); });
  }
}

// Stops the link's thread. Nothing thrown here may reach MATLAB's exit hook or a C caller:
// a failure is reported on standard error. False only when the thread may still run (asked
// on the network thread itself); then neither the link nor what it feeds may be freed.
bool StopLink() noexcept {
  try {
    pNetwork->Shutdown();
    return true;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "kivo connection: link shutdown: %s\n", e.what());
    return e.code() != std::errc::resource_deadlock_would_occur;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo connection: link shutdown: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kivo connection: link shutdown failed\n");
  }
  return true;  // a link without a thread, or one whose join failed: nothing runs in it
}

// Ends a pending timed event, stops and frees the link, then cache and client, leaving the
// state globals alone.
void FreeConnection() noexcept {
  // A pending timed event sends through the client: it ends first, without acting, so that
  // nothing is built for a link that is going away and the close does not sit out its delay.
  AbandonStimEnableEvent();
  if (pNetwork != nullptr) {
    if (!StopLink()) return;  // its thread still uses link, cache and client
    if (gKivoClient != nullptr) gKivoClient->SetOperatorLink(nullptr);
    delete pNetwork;
    pNetwork = nullptr;
  }
  delete gKivoCache;
  gKivoCache = nullptr;
  delete gKivoClient;
  gKivoClient = nullptr;
  delete gObservedReceiver;
  gObservedReceiver = nullptr;
}

// Properties still missing from the incomplete modules.
size_t MissingProperties() {
  size_t missing = 0;
  for (const int id : gKivoCache->GetBadModules()) missing += gKivoCache->GetMissingPropIds(id).size();
  return missing;
}

enum class RoundWait { Complete, Quiet, Budget };

// How the answers to one round of requests come in: the round is quiet once no missing
// property has arrived for kQuietEnd, so the answers are in or lost.
class RoundProgress {
 public:
  RoundProgress() : missing_(MissingProperties()), lastProgress_(Clock::now()), nextCount_(lastProgress_) {}
  bool Quiet() {
    const auto now = Clock::now();
    if (now < nextCount_) return false;
    nextCount_ = now + kProgressPoll;
    const size_t m = MissingProperties();
    if (m < missing_) {
      missing_ = m;
      lastProgress_ = now;
      return false;
    }
    return now - lastProgress_ >= kQuietEnd;
  }

 private:
  size_t missing_;
  Clock::time_point lastProgress_;
  Clock::time_point nextCount_;
};

// Waits up to `budget` for the configuration to complete; with endWhenQuiet also ends when
// the round has gone quiet, since asking again then beats sitting out the rest of the budget.
RoundWait WaitForProperties(Clock::duration budget, RoundProgress& progress, bool endWhenQuiet,
                            HandshakeProgress& shown) {
  const auto deadline = Clock::now() + budget;
  for (;;) {
    if (gKivoCache->HaveProperties()) return RoundWait::Complete;
    if (endWhenQuiet && progress.Quiet()) return RoundWait::Quiet;
    if (Clock::now() >= deadline) return RoundWait::Budget;
    std::this_thread::sleep_for(kPoll);
    shown.Properties();
  }
}

// The three discovery requests: the module descriptor of module 0 of every processor, the
// processor descriptor (which gives the module count) and every module descriptor of the
// instrument.
void RequestModules() {
  KivoClient::RequestProperty(kivo::kAllProcessors, 0, 0);
  KivoClient::RequestProperty(kivo::kInstrumentProcessor, 0, 5);
  KivoClient::RequestProperty(kivo::kInstrumentProcessor, kivo::kAllModules, 0);
}

// Sends the discovery requests and waits up to kModuleBudget for every module. A datagram
// lost on the way (or an instrument that was not listening yet) would otherwise cost the
// whole start: when no new module has arrived for kQuietEnd, the requests go out again.
bool DiscoverModules(HandshakeProgress& shown) {
  RequestModules();
  size_t known = 0;
  auto lastProgress = Clock::now();
  return WaitFor(kModuleBudget, [&] {
    if (gKivoCache->HaveModules()) return true;
    const size_t now = gKivoCache->GetModuleList().size();
    if (now > known) {
      known = now;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress >= kQuietEnd) {
      RequestModules();
      lastProgress = Clock::now();
    }
    return false;
  }, [&shown] { shown.Modules(); });
}

// Cache and client come before the link and stay in place when the link fails.
void CreateCacheAndClient() {
  gKivoCache = new KivoCache();
  gKivoClient = new KivoClient();
}

// The property rounds of the handshake (InitProperties), telling `shown` where they are.
bool CompleteProperties(HandshakeProgress& shown);

// What starting either link involves around the link's own factory: refuse while a network
// thread still runs (creating nothing), free what a failed earlier start left behind (its
// thread has ended) rather than leak it, then create cache, client and started link.
template <typename Create>
bool StartOper(Create create) {
  if (!StartSocketLibrary()) return false;
  if (gNetworkState.load() == 1) return false;  // the running connection's record stays
  gStartTime = Clock::now();
  gHandshake = HandshakeTimes{};
  FreeConnection();
  if (pNetwork != nullptr) return false;  // an old link that could not be stopped
  pNetwork = create();
  return pNetwork != nullptr;
}

}  // namespace

bool StartUDPOper(const std::string& address) {
  return StartOper([&address]() -> NetworkBase* { return CreateUDPOperNetwork(address); });
}

UDPOperNetwork* CreateUDPOperNetwork(const std::string& address) {
  CreateCacheAndClient();
  UDPOperNetwork* started = nullptr;
  try {
    auto link = std::make_unique<UDPOperNetwork>(LinkReceiver(), address);
    if (link->StartUp()) started = link.release();
  } catch (const std::exception& e) {  // no thread could be made: a failed start, not a crash
    std::fprintf(stderr, "kivo connection: UDP link not started: %s\n", e.what());
  }
  gCurrentNetwork = kUDPNetwork;
  return started;
}

bool StartTCPOper(const std::string& address) {
  return StartOper([&address]() -> NetworkBase* { return CreateTCPOperNetwork(address); });
}

TCPOperNetwork* CreateTCPOperNetwork(const std::string& address) {
  CreateCacheAndClient();
  TCPOperNetwork* started = nullptr;
  try {
    auto link = std::make_unique<TCPOperNetwork>(LinkReceiver(), address);
    if (link->StartUp()) started = link.release();
  } catch (const std::exception& e) {  // no thread could be made: a failed start, not a crash
    std::fprintf(stderr, "kivo connection: TCP link not started: %s\n", e.what());
  }
  gKivoClient->SetOperatorLink(started);
  gCurrentNetwork = kTCPNetwork;
  return started;
}

bool InitKivoCache(const kivo::WaitProgressFn& progress) {
  if (gKivoCache == nullptr || gKivoClient == nullptr) return false;
  HandshakeProgress shown(progress);
  if (!WaitFor(kLinkBudget, [] { return gNetworkState.load() == 1; }, [&shown] { shown.Link(); })) return false;
  gHandshake.linkMs = SinceStart();

  if (!DiscoverModules(shown)) return false;
  gHandshake.modulesMs = SinceStart();

  if (!CompleteProperties(shown)) return false;
  gHandshake.propertiesMs = SinceStart();
  SetStimData();

  unsigned operators[kMaxOperatorRequests];
  const unsigned count = gKivoCache->GetOperators(operators, kMaxOperatorRequests);
  for (unsigned i = 0; i < count; ++i) gKivoClient->SendTrialDesc(nullptr, operators[i]);
  return true;
}

bool InitProperties() {
  HandshakeProgress silent{kivo::WaitProgressFn()};
  return CompleteProperties(silent);
}

namespace {

bool CompleteProperties(HandshakeProgress& shown) {
  if (gKivoCache == nullptr) return false;
  for (int attempt = 0; attempt < kPropertyAttempts; ++attempt) {
    const std::vector<int> bad = gKivoCache->GetBadModules();
    if (!bad.empty()) ++gHandshake.propertyRounds;
    RoundProgress progress;
    RequestBadModules(bad, shown);
    for (int check = 0; check < kPropertyChecks; ++check) {
      if (gKivoCache->HaveProperties()) break;
      if (attempt == kPropertyAttempts - 1) return false;
      const auto budget = kPerBadModule * gKivoCache->GetBadModules().size();
      // The first round ends once quiet, so that a lost answer is asked for again at once;
      // the last round that waits keeps its whole budget, so that an instrument slow to
      // answer still completes.
      if (WaitForProperties(budget, progress, attempt == 0, shown) != RoundWait::Budget) break;
    }
  }
  return true;
}

}  // namespace

void SetStimData() {
  if (gKivoCache == nullptr || gKivoClient == nullptr) return;
  gKivoClient->SetStimAddr(gKivoCache->GetStimAddr());
}

void NetworkShutdown() noexcept {
  // The thread that feeds the cache stops before the cache goes.
  FreeConnection();
  gCurrentNetwork = kNoNetwork;
  gNetworkState = 2;
  ReleaseSocketLibrary();
}

bool ConnectOperator(unsigned n) {
  TCPOperNetwork* link = OpenTCPLink();
  if (link == nullptr || n > 255) return false;
  return link->AddOperator(htonl(kInstrumentNetwork | n));
}

bool RequestOperatorTrialDesc(unsigned n) {
  TCPOperNetwork* link = OpenTCPLink();
  OperClient* op = link != nullptr ? link->GetOperator(n) : nullptr;
  return op != nullptr && op->RequestTrialDesc();
}

std::vector<unsigned> ConnectedOperators() {
  std::vector<unsigned> ids;
  if (TCPOperNetwork* link = OpenTCPLink())
    for (const auto& entry : link->GetOperators()) ids.push_back(entry.first);
  return ids;
}

TCPOperNetwork* OpenTCPLink() {
  return gCurrentNetwork.load() == kTCPNetwork ? dynamic_cast<TCPOperNetwork*>(pNetwork) : nullptr;
}

std::optional<uint64_t> KernelDrops() {
#ifdef __linux__
  return Network::GetLinkCounters().kernelDrops;  // SO_RXQ_OVFL reports them with each datagram
#else
  return std::nullopt;
#endif
}

void SetPacketObserver(kivo::KivoPacketReceiver* observer) { gObserver = observer; }

HandshakeTimes LastHandshake() { return gHandshake; }

}  // namespace OperNetwork
}  // namespace Network
