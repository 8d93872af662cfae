// Starting a session: the default one (StartSession, StartUDPOper, StartTCPOper), which
// replaces the one before it, or one of several (OpenSession), which touches no other.
#include "connection/OperNetwork.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>
#include <algorithm>
#include <string>

#include "protocol/Diagnostics.h"

namespace Network {
namespace OperNetwork {

namespace {

using kivo::Session;

// The observer the next session's link feeds before the cache (a start-up setting, like
// the plug-in's options; the running session keeps its own).
std::atomic<kivo::KivoPacketReceiver*> gNextObserver{nullptr};

// Makes `s` the current session.
void Publish(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> old = kivo::ExchangeCurrentSession(s);
  if (old != nullptr) old->Close();  // one opened meanwhile on another thread
}

// A new session with the link `make` creates and starts, made the default session unless
// `publish` is false. Cache and client come before the link and stay in place when the link
// fails.
template <typename Link, typename Make>
Link* CreateOper(Make make, int network, const char* kind, std::shared_ptr<Session>* made = nullptr,
                 bool publish = true) {
  auto s = std::make_shared<Session>(gNextObserver.load());
  if (!s->SocketLibraryOk()) return nullptr;
  std::unique_ptr<Link> link;
  try {
    link = make(s->Receiver(), s->Ring());
    if (!link->StartUp()) link.reset();
  } catch (const std::exception& e) {  // no thread could be made: a failed start, not a crash
    link.reset();
    kivo::Log(kivo::LogLevel::Error, kivo::LogStream::Err, "kivo connection: %s link not started: %s\n", kind, e.what());
  }
  Link* started = link.get();
  s->SetLink(std::move(link), network);
  if (publish) Publish(s);
  if (made != nullptr) *made = s;
  return started;
}

// What starting either link involves around the link's own factory: refuse while a network
// thread still runs (creating nothing), then create the session with its started link.
template <typename Create>
bool StartOper(Create create) {
  // The running connection stays: a start while its link runs is refused.
  if (const std::shared_ptr<Session> current = kivo::CurrentSession())
    if (current->LinkState() == kLinkRunning) return false;
  // What a failed earlier start left behind (its thread has ended) goes first.
  if (std::shared_ptr<Session> old = kivo::ExchangeCurrentSession(nullptr)) old->Close();
  return create() != nullptr;
}

// Starts a session over UDP or TCP and hands back the session made (null when the start was
// refused before one was made).
// A program that ends without closing (returns from main, calls exit) closes the current
// session first: its stimulation switch-off is sent and confirmed while the process, its
// threads and every object the session sends through are still whole. The handler is
// registered at the first start, after the process's own static objects were made, so it
// runs before their destructors. Not on Windows: there a library's exit handlers run after
// the process has ended its threads (the link among them), so nothing could be sent; a
// Windows program closes before it exits (docs/kivolib.md).
// The sessions opened as one of several (kv_session_open), for the exit handler: a program
// that ends with one open closes it too. Weak: the program's handle owns the session.
std::mutex gOpenedMutex;
std::vector<std::weak_ptr<Session>> gOpened;

void RememberOpened(const std::shared_ptr<Session>& s) {
  const std::lock_guard<std::mutex> hold(gOpenedMutex);
  gOpened.erase(std::remove_if(gOpened.begin(), gOpened.end(), [](const std::weak_ptr<Session>& w) { return w.expired(); }),
                gOpened.end());
  gOpened.push_back(s);
}

void CloseAtExit() {
  NetworkShutdown();
  std::vector<std::shared_ptr<Session>> open;
  {
    const std::lock_guard<std::mutex> hold(gOpenedMutex);
    for (const auto& w : gOpened)
      if (auto s = w.lock()) open.push_back(std::move(s));
  }
  for (const auto& s : open) s->Close();
}

void RegisterCloseAtExit() {
#ifndef _WIN32
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(&CloseAtExit); });
#endif
}

// Creates a session with its started link over TCP or UDP; `made` is the session.
NetworkBase* CreateEither(bool tcp, const std::string& address, std::shared_ptr<Session>* made, bool publish) {
  if (tcp) {
    return CreateOper<TCPOperNetwork>(
        [&address](kivo::KivoPacketReceiver* receiver, CircularKivoBuffer& ring) {
          return std::make_unique<TCPOperNetwork>(receiver, ring, address);
        },
        kTCPNetwork, "TCP", made, publish);
  }
  // One of several sessions keeps to its own instrument's address; the default session
  // takes port 2046 of every address, as it always has.
  const bool own = !publish;
  return CreateOper<UDPOperNetwork>(
      [&address, own](kivo::KivoPacketReceiver* receiver, CircularKivoBuffer& ring) {
        auto link = std::make_unique<UDPOperNetwork>(receiver, address, ring);
        if (own) link->KeepToOwnAddress();
        return link;
      },
      kUDPNetwork, "UDP", made, publish);
}

void NamePeer(Session& s, bool tcp, const std::string& address) {
  if (tcp) {
    s.SetPeer("the packet server at " + (address.empty() ? std::string("192.168.42.1") : address));
  } else {
    s.SetPeer("the instrument at " + (address.empty() ? std::string("192.168.42.255") : address));
  }
}

std::shared_ptr<Session> StartAndHold(bool tcp, const std::string& given, bool* linkStarted) {
  RegisterCloseAtExit();
  const std::string address = AddressOrDefault(given);
  std::shared_ptr<Session> made;
  const bool started = StartOper([&]() -> NetworkBase* { return CreateEither(tcp, address, &made, true); });
  if (linkStarted != nullptr) *linkStarted = started;
  if (made != nullptr) NamePeer(*made, tcp, address);
  return made;
}

}  // namespace

std::shared_ptr<kivo::Session> OpenSession(bool tcp, const std::string& given, bool* linkStarted) {
  RegisterCloseAtExit();
  const std::string address = AddressOrDefault(given);
  std::shared_ptr<Session> made;
  const bool started = CreateEither(tcp, address, &made, false) != nullptr;
  if (linkStarted != nullptr) *linkStarted = started;
  if (made != nullptr) {
    NamePeer(*made, tcp, address);
    RememberOpened(made);
  }
  return made;
}

std::shared_ptr<kivo::Session> StartSession(bool tcp, const std::string& address, bool* linkStarted) {
  return StartAndHold(tcp, address, linkStarted);
}

std::string AddressOrDefault(const std::string& address) {
  if (!address.empty()) return address;
  const char* desk = std::getenv("KIVOMEX_ADDR");
  return desk != nullptr ? std::string(desk) : std::string();
}

bool StartUDPOper(const std::string& given) {
  const std::string address = AddressOrDefault(given);
  return StartOper([&address]() -> NetworkBase* { return CreateUDPOperNetwork(address); });
}

UDPOperNetwork* CreateUDPOperNetwork(const std::string& address) {
  return CreateOper<UDPOperNetwork>(
      [&address](kivo::KivoPacketReceiver* receiver, CircularKivoBuffer& ring) { return std::make_unique<UDPOperNetwork>(receiver, address, ring); },
      kUDPNetwork, "UDP");
}

bool StartTCPOper(const std::string& given) {
  const std::string address = AddressOrDefault(given);
  return StartOper([&address]() -> NetworkBase* { return CreateTCPOperNetwork(address); });
}

TCPOperNetwork* CreateTCPOperNetwork(const std::string& address) {
  return CreateOper<TCPOperNetwork>(
      [&address](kivo::KivoPacketReceiver* receiver, CircularKivoBuffer& ring) { return std::make_unique<TCPOperNetwork>(receiver, ring, address); },
      kTCPNetwork, "TCP");
}

void SetPacketObserver(kivo::KivoPacketReceiver* observer) { gNextObserver.store(observer); }

}  // namespace OperNetwork
}  // namespace Network
