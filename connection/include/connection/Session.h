#pragma once
// The connection with one instrument as one object: the configuration ring, the link and its
// network thread (with its run state and counters), the cache it feeds, the client that
// writes, the operator link (the TCP link's operators), the pending stimulation enable event,
// the packet observer, a reference to the socket library and the handshake record. Sessions
// are independent of each other: two of them share no socket, ring, cache, timer or counter.
// The flat interface's one (the default session) is current; the process keeps nothing else
// of it but the pointer.
//
// Lifetime. A session is made by a start (StartUDPOper/StartTCPOper) and becomes current.
// Every call that uses it holds a reference for its whole duration (kivolib's frame, a
// plug-in command, a confirmed write). Close() makes it no longer current, marks it closing,
// wakes every wait inside it (each ends with its failure), sends a pending stimulation
// re-disable at once and stops the network thread; the memory (link, cache, client) is freed when the last
// reference goes, so nothing is freed under a caller.
//
// Threads. The network thread files packets into the cache; command threads (MATLAB's,
// any kivolib caller's) read and write through it; the event thread sends through the
// client. Close may come from any thread except the network thread.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>
#include <memory>
#include <string>

#include "cache/KivoCache.h"
#include "client/KivoClient.h"
#include "client/KivoEvent.h"
#include "network/ConfigBuffer.h"
#include "network/NetworkBase.h"
#include "network/TCPOperNetwork.h"
#include "platform/ModuleHold.h"
#include "platform/SocketLibrary.h"
#include "protocol/KivoPacketReceiver.h"

namespace kivo {

// How the handshake went, for diagnostics: times since the start (milliseconds) at which
// the link ran, the modules were known and the properties were complete (-1: never), and
// the number of property request rounds sent.
struct HandshakeTimes {
  double linkMs = -1;
  double modulesMs = -1;
  double propertiesMs = -1;
  int propertyRounds = 0;
};

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // Cache and client; the packets the link will receive go to `observer` (when not null)
  // before the cache. The observer must outlive the session's link.
  explicit Session(KivoPacketReceiver* observer = nullptr);
  // A session without a link over a cache filled elsewhere (a program or test that feeds
  // packets by hand); ready at once.
  explicit Session(std::unique_ptr<KivoCache> cache);
  // Closes (when not closed) and frees link, cache and client; they stay allocated when
  // the network thread could not be stopped.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  KivoCache& Cache() { return *cache_; }
  KivoClient& Client() { return *client_; }
  // The configuration ring the client builds into and the link sends from.
  Network::CircularKivoBuffer& Ring() { return *ring_; }
  // False when the socket library could not be started for this session.
  bool SocketLibraryOk() const { return socketLibrary_.Ok(); }
  // What the link hands its packets to.
  KivoPacketReceiver* Receiver();

  // Takes the started link (null: none could start). Before the session is shared.
  void SetLink(std::unique_ptr<Network::NetworkBase> link, int network);
  Network::NetworkBase* Link() const { return link_.get(); }
  // The TCP link while the session is open, else null.
  Network::TCPOperNetwork* TCPLink() const;
  // kTCPNetwork, kUDPNetwork or kNoNetwork (no link, or closed).
  int Network() const { return Closing() ? 0 : network_; }
  // The link's thread: Network::kLinkRunning while it is in its loop (kLinkNotRun without a
  // link, kLinkEnded once it left the loop or the session closed).
  int LinkState() const;
  // What the link received and lost so far (zeros without a link).
  Network::LinkCounters Counters() const;

  // True once the start-up handshake completed, the stimulation addresses included: only
  // then do calls of other threads use the session (kivolib's frame and the plug-in check
  // it). Set once, by the thread that opens.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }
  void MarkReady() { ready_.store(true, std::memory_order_release); }

  bool Closing() const { return closing_.load(std::memory_order_acquire); }
  // See above. Idempotent; throws nothing. Not on the network thread.
  void Close() noexcept;

  // "lost the link to the packet server: connection reset" (or "... to the instrument: ...")
  // once the link ended on its own; empty while it runs, and after Close.
  std::string LinkLost() const;
  // Data older than this many milliseconds are stale (0: no limit, the default).
  void SetStaleMs(int ms) { staleMs_.store(ms > 0 ? ms : 0, std::memory_order_relaxed); }
  int StaleMs() const { return staleMs_.load(std::memory_order_relaxed); }
  // "no packet from the instrument for 812 ms (stale after 500 ms)" when the newest packet
  // is older than the limit (or none came); empty when it is not, or without a limit.
  std::string Staleness() const;

  // The owner of the connection's stimulation state and its re-disable timer. Its
  // switch-offs are this session's SwitchStimOff.
  StimEventSlot& PendingStim() { return pendingStim_; }

  // A switch-off: clears `clear` (0-based electrodes) and writes 0 to the global enable at
  // (module, id), repeated every kStimOffRepeatMs until the instrument's echo shows it off
  // (an echo stamped before the first write confirms nothing) or kStimOffDeadlineMs have
  // passed since the first write; at once false when the link is lost. A failure is said
  // aloud: an error through the log sink, and a report (TakeStimReport). Any thread but the
  // network thread; also while the session closes.
  static constexpr int kStimOffRepeatMs = 100;
  static constexpr int kStimOffDeadlineMs = 2000;
  bool SwitchStimOff(int module, int id, const std::vector<int>& clear);
  // The oldest report of a switch-off that could not be confirmed that nobody has taken yet
  // ("" when none): the plug-in shows each as a warning. At most kMaxStimReports are kept.
  static constexpr size_t kMaxStimReports = 8;
  std::string TakeStimReport();
  // Keeps `text` as such a report and writes it through the log sink ("kivo: <text>"), at
  // error level or (`error` false: stimulation found on that the connection did not start)
  // at warning level.
  void ReportStim(const std::string& text, bool error);
  // After Close: false when its switch-off could not be confirmed.
  bool ClosedWithStimOff() const { return closedOff_.load(std::memory_order_acquire); }

  // Who the session talks to, for messages: "the instrument at 127.0.0.1".
  void SetPeer(std::string peer);
  std::string Peer() const;

  HandshakeTimes& Handshake() { return handshake_; }
  double SinceStart() const;

 private:
  class ObservedReceiver;
  bool StopLink() noexcept;

  const Clock::time_point start_ = Clock::now();
  // The library stays loaded while the session lives (released last).
  Platform::ModuleHold module_;
  // Held from before the first socket until the session goes.
  Platform::SocketLibrary socketLibrary_;
  // Before the client and the link, which use it; released with them when the link's
  // thread cannot be stopped.
  std::unique_ptr<Network::ConfigRing> ring_;
  std::unique_ptr<KivoCache> cache_;
  std::unique_ptr<KivoClient> client_;
  std::unique_ptr<ObservedReceiver> observed_;
  std::unique_ptr<Network::NetworkBase> link_;
  int network_ = 0;
  // -1: no fresh report of the enable since `mark`; else its value. `later` (when not null)
  // tells whether the report was stamped after the mark's time, not at it.
  int FreshStimEnable(int module, int id, const KivoCache::EchoMark& mark, bool* later = nullptr);

  mutable std::mutex noteMutex_;  // peer_ and stimReports_
  std::string peer_ = "the instrument";
  std::deque<std::string> stimReports_;
  std::atomic<bool> closedOff_{true};
  StimEventSlot pendingStim_;
  HandshakeTimes handshake_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int> staleMs_{0};
  std::atomic<bool> linkStopped_{true};
};

// The session the calling thread's calls act on (null when none is open): a reference the
// caller holds as long as it uses the session. It is the default session (the one the flat
// interface opens), except while the thread runs an ActingSession scope.
std::shared_ptr<Session> CurrentSession();

// While it lives, the calling thread's calls act on `session` (null: on no session at all)
// instead of the default one: kivolib's session forms (kvs_) run their flat twin inside one.
// Scopes nest; each restores what was there before. Other threads are not affected.
class ActingSession {
 public:
  explicit ActingSession(std::shared_ptr<Session> session);
  ~ActingSession();
  ActingSession(const ActingSession&) = delete;
  ActingSession& operator=(const ActingSession&) = delete;

  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
  const ActingSession* outer_;  // the scope this one hides, restored when it ends
};
// Makes `session` the default session and answers the one it replaces (null when none).
std::shared_ptr<Session> ExchangeCurrentSession(std::shared_ptr<Session> session);

}  // namespace kivo
