#include "network/OutputClient.h"

#include <algorithm>
#include <cstring>

#include "network/LinkCounters.h"
#include "protocol/KivoPacket.h"

namespace Network {

OutputClient::OutputClient(CircularKivoBuffer* r, uint64_t mw)
    : ring(r), maxWrite(mw), pending(new uint8_t[std::max<uint64_t>(mw, kivo::kMaxPacketBytes)]) {}

OutputClient::~OutputClient() = default;

int64_t OutputClient::Send(int64_t* count) {
  int64_t progress = 0;
  // A closed socket sends nothing; the failure that closed it was noted then.
  Step step = IsOpen() ? Step::Continue : Step::Failed;
  blocked_ = false;
  for (int pass = 0; pass < kMaxSendsPerCall && step == Step::Continue && ring != nullptr; ++pass) {
    step = pendingLength > 0 ? SendPending(progress) : SendFromRing(progress);
  }
  const int64_t result = step == Step::Failed ? -1 : progress;
  if (count) *count = result;
  return result;
}

int64_t OutputClient::Transmit(const uint8_t* data, uint64_t length) {
  const int64_t n = SendTo(data, length, 0);
  if (n >= 0 || !IsUDP()) return n;
  const int error = Platform::LastSocketError();
  if (ClassifySocketError(error, true) != SocketFailure::Earlier) return n;
  // The call only handed over what became of an earlier datagram; this one never left.
  // Trying it once more costs nothing and the report is gone now. Other failures are not
  // tried again: a missing route or full queues do not change within microseconds, and
  // one attempt per datagram keeps a thread whose sends all fail from spinning.
  NoteSendFailure(error);
  return SendTo(data, length, 0);
}

void OutputClient::NoteSendFailure(int error) {
  if (errorLog != nullptr) errorLog->SendFailed(error);
}

OutputClient::Step OutputClient::AfterSend(int64_t n, uint64_t length) {
  if (n > 0) {
    if (errorLog != nullptr) errorLog->SendWent();
    return Step::Continue;
  }
  if (n == 0) {
    if (IsUDP()) {
      blocked_ = true;  // nothing more can go out now
      return Step::Stop;
    }
    lostError = kPeerClosed;
    Close();                         // the peer closed the stream
    return Step::Failed;
  }
  return AfterFailedSend(length);
}

OutputClient::Step OutputClient::AfterFailedSend(uint64_t length) {
  const int error = Platform::LastSocketError();
  const SocketFailure kind = ClassifySocketError(error, IsUDP());
  if (kind == SocketFailure::WouldBlock) {  // the bytes wait for room
    blocked_ = true;
    return Step::Stop;
  }
  NoteSendFailure(error);
  if (kind == SocketFailure::Fatal) {
    lostError = error;
    Close();
    return Step::Failed;
  }
  // A datagram socket carries on: the datagram that failed is given up (it was counted, as
  // the network would have lost it) and the next one goes.
  sentPosition += length;
  pendingLength = 0;
  return Step::Continue;
}

OutputClient::Step OutputClient::SendPending(int64_t& progress) {
  const uint64_t length = pendingLength;
  const int64_t n = Transmit(pending.get(), length);
  if (n > 0) {
    const uint64_t sent = std::min<uint64_t>(static_cast<uint64_t>(n), pendingLength);
    sentPosition += sent;
    progress += static_cast<int64_t>(sent);
    std::memmove(pending.get(), pending.get() + sent, pendingLength - sent);
    pendingLength -= sent;
  }
  return AfterSend(n, length);
}

OutputClient::Step OutputClient::DropUnsent(uint64_t committed, bool overrun) {
  if (committed == sentPosition) return Step::Stop;  // nothing published to drop; wait for the producer
  sentPosition = committed;
  if (!overrun) {
    CountLink(counters, &LinkCounterState::ringDiscards);
    return Step::Stop;
  }
  CountLink(counters, &LinkCounterState::ringOverruns);
  if (++overrunCount > kMaxOverruns) {
    lostError = kRingOverrun;
    Close();
    return Step::Failed;
  }
  return Step::Stop;
}

bool OutputClient::Lapped() const {
  // Reserved() is read before the overwrite mark: a withdrawal records the mark first.
  return ring->FreeAhead(sentPosition) < static_cast<int64_t>(Guard()) || sentPosition < ring->OverwrittenBelow();
}

OutputClient::Step OutputClient::SendFromRing(int64_t& progress) {
  const uint64_t capacity = ring->Capacity();
  const uint64_t committed = ring->Committed();
  const uint64_t available = committed - sentPosition;
  // Producers a whole ring ahead have overwritten unsent packets (also where they withdrew
  // what they wrote); producers within the guard distance are about to. Either way what is
  // unsent cannot be trusted.
  if (available >= capacity || Lapped()) return DropUnsent(committed, true);
  if (available == 0) return Step::Stop;

  const uint64_t offset = ring->Offset(sentPosition);
  const uint64_t lapStart = sentPosition - offset;
  const uint64_t lapEnd = lapStart + capacity;
  // The skipped tail of this lap: a mark set in another lap never matches, and the skip is
  // taken only once the packet after the wrap is published.
  const uint64_t wrap = ring->WrapPosition();
  if (wrap == sentPosition && committed >= lapEnd) {
    sentPosition = lapEnd;
    return Step::Continue;
  }
  const uint64_t dataEnd = (wrap > sentPosition && wrap < lapEnd) ? wrap : lapEnd;
  const uint64_t limit = std::min(available, dataEnd - sentPosition);
  const uint64_t chunk = std::min(limit, maxWrite);

  const uint8_t* base = ring->Data() + offset;
  uint64_t total = 0;
  while (total < limit) {
    const uint64_t bytes = uint64_t{base[total]} * 4;
    if (bytes < kivo::kHeaderBytes || total + bytes > limit) break;
    // A packet larger than maxWrite goes alone, never split.
    if (total + bytes > chunk && total > 0) break;
    total += bytes;
    if (total >= chunk) break;
  }
  if (total == 0) return DropUnsent(committed, false);  // a malformed packet would stall the walk
  // A producer that raced past the guard while we walked may be rewriting these bytes.
  if (Lapped()) return DropUnsent(committed, true);

  const int64_t n = Transmit(base, total);
  if (n > 0) {
    const uint64_t sent = std::min<uint64_t>(static_cast<uint64_t>(n), total);
    sentPosition += sent;
    progress += static_cast<int64_t>(sent);
    if (sent < total) {
      std::memcpy(pending.get(), base + sent, total - sent);
      pendingLength = total - sent;
    }
  }
  return AfterSend(n, total);
}

}  // namespace Network
