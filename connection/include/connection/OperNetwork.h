#pragma once
// Connection control: starts sessions (kivo::Session, which owns everything a connection
// uses), runs the start-up handshake that fills a session's cache, and closes them. The
// default session is the one the flat kv_ interface and the plug-in's instrument 1 use:
// StartUDPOper, then InitKivoCache, then any commands, then NetworkShutdown. OpenSession
// starts one of several. Start.cpp, Handshake.cpp, Close.cpp, Operators.cpp and
// LinkState.cpp hold the parts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/KivoCache.h"
#include "connection/Session.h"
#include "connection/WaitProgress.h"
#include "client/KivoClient.h"
#include "network/ConfigBuffer.h"
#include "network/NetworkBase.h"
#include "network/NetworkState.h"
#include "network/TCPOperNetwork.h"
#include "network/UDPOperNetwork.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoPacketReceiver.h"

namespace Network {
namespace OperNetwork {

// Opens the UDP link: configuration packets go to address:2047 (empty: the instrument
// network's broadcast address), everything the instrument sends arrives on port 2046.
// False when a link still runs (nothing is created then) or the link cannot start; cache
// and client may exist in that case and NetworkShutdown frees them.
bool StartUDPOper(const std::string& address);
// The address a start uses: the one given, else the environment variable KIVOMEX_ADDR (a
// desk's simulator, for instance 127.0.0.1), else empty (the instrument network's defaults).
std::string AddressOrDefault(const std::string& address);
// Creates cache, client and the started UDP link; null when the link cannot start.
UDPOperNetwork* CreateUDPOperNetwork(const std::string& address);

// Opens the TCP link to the packet server: address empty, the server at 192.168.42.1, else
// 192.168.43.1; otherwise the server at that address, and operators on its network (its
// first three octets followed by their id). Returns after the connection attempts: false
// when no server answered within the bounded connect (cache and client stay, as for UDP).
bool StartTCPOper(const std::string& address = "");
// Creates cache, client and the started TCP link; null when no server could be reached.
TCPOperNetwork* CreateTCPOperNetwork(const std::string& address = "");
// The open TCP link, or null when the open link is not TCP.
TCPOperNetwork* OpenTCPLink();

// Starts a session as StartTCPOper (tcp) or StartUDPOper do and answers the session it made,
// so that the caller runs the handshake on, and closes, its own session even when another
// thread closes it or opens another meanwhile. Null when nothing was made (a link still
// runs, or the socket library cannot start). *linkStarted (when given) is the start's result.
std::shared_ptr<kivo::Session> StartSession(bool tcp, const std::string& address, bool* linkStarted = nullptr);

// Starts a session over TCP or UDP as StartSession does, but as one of several: it is not
// made the default session, and the default one (and any other) is left as it is. Null when
// nothing was made (the socket library cannot start). Run InitKivoCache(session, ...) on it;
// session->Close() ends it.
std::shared_ptr<kivo::Session> OpenSession(bool tcp, const std::string& address, bool* linkStarted = nullptr);

// The whole start-up handshake's time budget, however many modules the instrument announces
// and however many of them stay incomplete: about one second for the link, one for the
// modules, and the rest for the property rounds.
constexpr std::chrono::milliseconds kHandshakeBudget{5000};

// The start-up handshake: waits for the link, discovers the modules, completes every
// module's properties, copies the stimulation addresses into the client and asks known
// operators for their recording trial descriptors. True when the cache holds the complete
// configuration. Every wait is a time budget that ends as soon as its condition holds, and
// all of them end within kHandshakeBudget. When the handshake takes longer than a second,
// `progress` hears where it is once a second, on this thread. Without a session argument it
// runs on the current session.
bool InitKivoCache(const kivo::WaitProgressFn& progress = kivo::WaitProgressFn());
bool InitKivoCache(const std::shared_ptr<kivo::Session>& session, const kivo::WaitProgressFn& progress);
// Requests the properties of incomplete modules, up to three rounds.
bool InitProperties();
// Replaces the client's electrode -> stimulation address map by the cache's.
void SetStimData();
// Closes the current session: it is no longer current, every wait inside it ends, the
// network thread stops; link, cache and client are freed when the last call holding the
// session has left (at once when none does). Throws nothing (it is called from MATLAB's exit
// hook and from C): a link that cannot be stopped is reported on standard error, and what it
// still uses stays allocated. Not on the network thread.
void NetworkShutdown() noexcept;
// Closes `s`: as NetworkShutdown when it is the current session, else only `s` (a newer
// session opened meanwhile by another thread stays).
void CloseSession(const std::shared_ptr<kivo::Session>& s) noexcept;

// Operators on the TCP link (all answer false / nothing on any other link): connect to
// operator n (the instrument network's address with last octet n); ask operator n for its
// recording trial descriptor; the connected operators' numbers, ascending.
bool ConnectOperator(unsigned n);
bool RequestOperatorTrialDesc(unsigned n);
std::vector<unsigned> ConnectedOperators();
// The operators of the TCP link whose connection has closed (their application ended or
// restarted): ConnectOperator connects them again, dropping the closed connection.
std::vector<unsigned> ClosedOperators();
// Whether operator n's answers reach the cache as its own (KivoCache::GetTrialDescriptor(n)):
// on the TCP link when it is connected (its connection tells them apart); on the UDP link
// when it has an address of its own. Otherwise its trial answers are known only by the
// trial-descriptor address (150) that every operator answers from.
bool AnswersKnownBySender(unsigned n);

// Packets for the instrument are produced with a ConfigPacketOperation on the session's
// configuration ring (Session::Ring(), network/ConfigBuffer.h). Received packets are not offered here: the link's thread
// hands them to the cache, and a view into its input buffer would not outlive the next receive.

// A receiver that sees every packet on the network thread before the cache does (a stream
// meter, for instance). Takes effect for sessions started afterwards, which keep it as
// theirs; null removes it. The observer must outlive the session's link (NetworkShutdown).
void SetPacketObserver(kivo::KivoPacketReceiver* observer);

// Datagrams the kernel dropped on the open link's receive socket for want of buffer space,
// where the platform reports them; nothing without a link or such a report.
std::optional<uint64_t> KernelDrops();

// How the last handshake went, for diagnostics: times from StartUDPOper (milliseconds) at
// which the link ran, the modules were known and the properties were complete (-1: never),
// and the number of property request rounds sent.
using HandshakeTimes = kivo::HandshakeTimes;
HandshakeTimes LastHandshake();

}  // namespace OperNetwork
}  // namespace Network
