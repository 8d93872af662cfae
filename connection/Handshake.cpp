// The start-up handshake of a session: the link runs, the modules are discovered, every
// module's properties complete, the stimulation addresses are copied into the client and the
// known operators are asked for their recording trial descriptors (connection/README.md).
#include "connection/OperNetwork.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "connection/HostPoll.h"

namespace Network {
namespace OperNetwork {

namespace {

using Clock = std::chrono::steady_clock;
using kivo::Session;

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

// Where the handshake is, for a caller that shows long waits: one clock for all its
// phases, each phase stating its own position when a report is due.
class HandshakeProgress {
 public:
  HandshakeProgress(const kivo::WaitProgressFn& report, KivoCache& cache) : clock_(report), cache_(cache) {}
  void Link() { clock_.Tick(At("the network link to start")); }
  void Modules() {
    if (!clock_.Due()) return;
    kivo::WaitProgress p = At("the instrument's modules");
    p.done = static_cast<unsigned>(cache_.GetModuleList().size());
    p.unit = "modules";
    clock_.Report(p);
  }
  void Properties() {
    if (!clock_.Due()) return;
    kivo::WaitProgress p = At("the instrument's configuration");
    p.total = static_cast<unsigned>(cache_.GetModuleList().size());
    const auto bad = static_cast<unsigned>(cache_.GetBadModules().size());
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
  KivoCache& cache_;
};

// `budget`, cut short so that it ends by `end` (zero once `end` has passed).
Clock::duration Within(Clock::time_point end, Clock::duration budget) {
  const auto left = end - Clock::now();
  if (left <= Clock::duration::zero()) return Clock::duration::zero();
  return std::min<Clock::duration>(budget, left);
}

// Polls `done` until it holds, `budget` has passed or the session closes; answers the last
// result. `tick` runs between polls (the handshake's progress).
template <typename Done, typename Tick>
bool WaitFor(const Session& s, Clock::duration budget, Done done, Tick tick) {
  const auto deadline = Clock::now() + budget;
  for (;;) {
    if (s.Closing() || kivo::HostInterrupted()) return false;
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
    tick();
  }
}
template <typename Done>
bool WaitFor(const Session& s, Clock::duration budget, Done done) {
  return WaitFor(s, budget, done, [] {});
}

// True when none of `requested` is still among the incomplete modules.
bool Complete(KivoCache& cache, const std::vector<int>& requested) {
  const std::vector<int> bad = cache.GetBadModules();
  return std::none_of(requested.begin(), requested.end(), [&bad](int id) {
    return std::find(bad.begin(), bad.end(), id) != bad.end();
  });
}

// One round of requests for every property of each incomplete module. The instrument is
// given time to answer between requests, so that a large instrument's answers do not
// arrive as one burst that overflows the receive buffers while the data streams flow: the
// pacing budget is 10 ms for every 4 requests, spent as up to 2.5 ms after each request,
// and each pause ends as soon as that module is complete.
void RequestBadModules(Session& s, const std::vector<int>& bad, HandshakeProgress& progress, Clock::time_point end) {
  for (const int id : bad) {
    if (s.Closing() || kivo::HostInterruptPending() || Clock::now() >= end) return;
    s.Client().RequestProperty(kivo::kInstrumentProcessor, static_cast<unsigned>(id), kivo::kAllProperties);
    WaitFor(s, Within(end, kPacingBudget / 4), [&s, id] { return Complete(s.Cache(), {id}); },
            [&progress] { progress.Properties(); });
  }
}

// Properties still missing from the incomplete modules.
size_t MissingProperties(KivoCache& cache) {
  size_t missing = 0;
  for (const int id : cache.GetBadModules()) missing += cache.GetMissingPropIds(id).size();
  return missing;
}

enum class RoundWait { Complete, Quiet, Budget, Closed };

// How the answers to one round of requests come in: the round is quiet once no missing
// property has arrived for kQuietEnd, so the answers are in or lost.
class RoundProgress {
 public:
  explicit RoundProgress(KivoCache& cache)
      : cache_(cache), missing_(MissingProperties(cache)), lastProgress_(Clock::now()), nextCount_(lastProgress_) {}
  bool Quiet() {
    const auto now = Clock::now();
    if (now < nextCount_) return false;
    nextCount_ = now + kProgressPoll;
    const size_t m = MissingProperties(cache_);
    if (m < missing_) {
      missing_ = m;
      lastProgress_ = now;
      return false;
    }
    return now - lastProgress_ >= kQuietEnd;
  }

 private:
  KivoCache& cache_;
  size_t missing_;
  Clock::time_point lastProgress_;
  Clock::time_point nextCount_;
};

// Waits up to `budget` for the configuration to complete; with endWhenQuiet also ends when
// the round has gone quiet, since asking again then beats sitting out the rest of the budget.
RoundWait WaitForProperties(Session& s, Clock::duration budget, RoundProgress& progress, bool endWhenQuiet,
                            HandshakeProgress& shown) {
  const auto deadline = Clock::now() + budget;
  for (;;) {
    if (s.Closing() || kivo::HostInterrupted()) return RoundWait::Closed;
    if (s.Cache().HaveProperties()) return RoundWait::Complete;
    if (endWhenQuiet && progress.Quiet()) return RoundWait::Quiet;
    if (Clock::now() >= deadline) return RoundWait::Budget;
    std::this_thread::sleep_for(kPoll);
    shown.Properties();
  }
}

// The three discovery requests: the module descriptor of module 0 of every processor, the
// processor descriptor (which gives the module count) and every module descriptor of the
// instrument.
void RequestModules(KivoClient& client) {
  client.RequestProperty(kivo::kAllProcessors, 0, 0);
  client.RequestProperty(kivo::kInstrumentProcessor, 0, 5);
  client.RequestProperty(kivo::kInstrumentProcessor, kivo::kAllModules, 0);
}

// Sends the discovery requests and waits up to kModuleBudget for every module. A datagram
// lost on the way (or an instrument that was not listening yet) would otherwise cost the
// whole start: when no new module has arrived for kQuietEnd, the requests go out again.
bool DiscoverModules(Session& s, HandshakeProgress& shown, Clock::time_point end) {
  RequestModules(s.Client());
  size_t known = 0;
  auto lastProgress = Clock::now();
  KivoCache& cache = s.Cache();
  return WaitFor(s, Within(end, kModuleBudget), [&] {
    if (cache.HaveModules()) return true;
    const size_t now = cache.GetModuleList().size();
    if (now > known) {
      known = now;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress >= kQuietEnd) {
      RequestModules(s.Client());
      lastProgress = Clock::now();
    }
    return false;
  }, [&shown] { shown.Modules(); });
}

// The property rounds of the handshake (InitProperties), telling `shown` where they are.
bool CompleteProperties(Session& s, HandshakeProgress& shown, Clock::time_point end);

}  // namespace

bool InitKivoCache(const kivo::WaitProgressFn& progress) { return InitKivoCache(kivo::CurrentSession(), progress); }

bool InitKivoCache(const std::shared_ptr<Session>& held, const kivo::WaitProgressFn& progress) {
  if (held == nullptr) return false;
  Session& s = *held;
  HandshakeProgress shown(progress, s.Cache());
  // One budget for the whole handshake, whatever the instrument announces: each phase waits
  // at most its own budget and never past this end.
  const auto end = Clock::now() + kHandshakeBudget;
  if (!WaitFor(s, Within(end, kLinkBudget), [&s] { return s.LinkState() == kLinkRunning; }, [&shown] { shown.Link(); }))
    return false;
  s.Handshake().linkMs = s.SinceStart();

  if (!DiscoverModules(s, shown, end)) return false;
  s.Handshake().modulesMs = s.SinceStart();

  if (!CompleteProperties(s, shown, end)) return false;
  s.Handshake().propertiesMs = s.SinceStart();
  // The stimulation addresses are in place before any other thread uses the session:
  // commands run only on a ready session, and nothing replaces the map afterwards.
  if (!s.Ready()) s.Client().SetStimAddr(s.Cache().GetStimAddr());

  unsigned operators[kMaxOperatorRequests];
  const unsigned count = s.Cache().GetOperators(operators, kMaxOperatorRequests);
  for (unsigned i = 0; i < count && !s.Closing(); ++i) s.Client().SendTrialDesc(nullptr, operators[i]);
  if (s.Closing()) return false;
  s.MarkReady();
  return true;
}

bool InitProperties() {
  const std::shared_ptr<Session> held = kivo::CurrentSession();
  if (held == nullptr) return false;
  HandshakeProgress silent(kivo::WaitProgressFn(), held->Cache());
  return CompleteProperties(*held, silent, Clock::now() + kHandshakeBudget);
}

namespace {

bool CompleteProperties(Session& s, HandshakeProgress& shown, Clock::time_point end) {
  KivoCache& cache = s.Cache();
  for (int attempt = 0; attempt < kPropertyAttempts; ++attempt) {
    const std::vector<int> bad = cache.GetBadModules();
    if (!bad.empty()) ++s.Handshake().propertyRounds;
    RoundProgress progress(cache);
    RequestBadModules(s, bad, shown, end);
    for (int check = 0; check < kPropertyChecks; ++check) {
      if (s.Closing()) return false;
      if (cache.HaveProperties()) break;
      if (attempt == kPropertyAttempts - 1) return false;
      // The handshake's budget is spent: what is still missing stays missing (the cache's
      // status says so), however many modules the instrument announced.
      if (Clock::now() >= end) return false;
      const auto budget = Within(end, kPerBadModule * cache.GetBadModules().size());
      // The first round ends once quiet, so that a lost answer is asked for again at once;
      // the last round that waits keeps its whole budget, so that an instrument slow to
      // answer still completes.
      const RoundWait wait = WaitForProperties(s, budget, progress, attempt == 0, shown);
      if (wait == RoundWait::Closed) return false;
      if (wait != RoundWait::Budget) break;
    }
  }
  return true;
}

}  // namespace

void SetStimData() {
  const std::shared_ptr<Session> s = kivo::CurrentSession();
  // A ready session's map is read by other threads without a lock: it stays as the
  // handshake set it.
  if (s == nullptr || s->Ready()) return;
  s->Client().SetStimAddr(s->Cache().GetStimAddr());
}

HandshakeTimes LastHandshake() {
  const std::shared_ptr<Session> s = kivo::CurrentSession();
  return s != nullptr ? s->Handshake() : HandshakeTimes{};
}

}  // namespace OperNetwork
}  // namespace Network
