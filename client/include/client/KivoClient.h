#pragma once
// KivoClient: builds every packet the system sends to the instrument and to operator
// applications, in place in the configuration ring, and publishes it for the network thread.
// It never waits for an answer; confirmation by echo lives with the confirmed writes.
//
// Every operation is one producer operation on the ring: packets it builds for several
// electrodes are published together, and an operation that gives up half way withdraws
// everything it reserved, so a half-built packet never reaches the sender. Bytes the
// protocol leaves open are zero. The command thread and the timed-event thread may call it
// at the same time: the ring serialises whole operations.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "protocol/ByteView.h"
#include "protocol/KivoArrays.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoRecordingTrialDescriptor.h"
#include "protocol/KivoSosFilterDesc.h"
#include "protocol/PropertyLocation.h"

#include "network/CircularKivoBuffer.h"
#include "network/NetworkState.h"

class StimParamManager;
class StimSeqManager;

namespace Network {
class TCPOperNetwork;
class UDPOperNetwork;
}

// A raw stimulation sequence as callers hand it over: electrode id (0-based), word count n,
// then room for 249 stimulation control words of which the first n are used (1004 bytes).
struct StimSeq_t {
  static constexpr unsigned kMaxWords = 249;
  int32_t electrode;
  uint32_t count;
  uint32_t words[kMaxWords];
};
static_assert(sizeof(StimSeq_t) == 1004, "a raw stimulation sequence is 1004 bytes");

class KivoClient {
 public:
  static constexpr size_t kTrialDescBytes = kivo::KivoRecordingTrialDescriptor::kLength;
  static constexpr size_t kTrialDescPacketBytes = kivo::kHeaderBytes + kTrialDescBytes;  // size 222
  // A stimulation packet carries at most this many control words: its size byte is n + 7.
  static constexpr size_t kMaxStimWords = 248;
  static constexpr size_t kStimCalibTableWords = 640;   // five pages of 128
  static constexpr size_t kStimCalibPageWords = 128;

  // Results of the stimulation operations.
  static constexpr int kStimSent = 0;
  static constexpr int kStimNoAddress = 1;  // an electrode has no stimulation address
  static constexpr int kStimInvalid = 2;    // invalid text or mode, or more than 248 words
  static constexpr int kStimNotSent = 3;    // another producer held the ring past its wait

  // A client with a configuration ring of its own (a program or test that reads what it builds).
  KivoClient();
  // A client that builds into `ring` (its session's), which outlives it.
  explicit KivoClient(Network::CircularKivoBuffer& ring);
  virtual ~KivoClient();
  KivoClient(const KivoClient&) = delete;
  KivoClient& operator=(const KivoClient&) = delete;

  // ---- Property writes (time 1, addressed to processor 1). Each answers 1 when the packet
  // was published, 0 when it could not be (a payload longer than a packet can carry, or the
  // ring held by another producer past its wait).

  // `length` bytes of `property` as the payload of a packet to (module, propertyId).
  virtual int SendKivoProperty(const void* property, unsigned module, unsigned propertyId, size_t length);
  // A KivoBool: 01 03 00 00 value 00 00 00.
  int SendBool(unsigned module, unsigned propertyId, bool value);
  // The 140 bytes of a selection (bytes past the view's length are sent as zero).
  int SendComboBox(const kivo::KivoComboBox& box, unsigned module, unsigned propertyId);
  // A filter: its 152 + 20 S bytes, S its section count (byte 151).
  int SendComboBox(const kivo::KivoSosFilterDesc& desc, unsigned module, unsigned propertyId);
  // An array: 16 + 2n (words) or 20 + 4n (floats) bytes, n its count (uint16 at 6).
  int SendWordArray(const kivo::KivoWordArray& array, unsigned module, unsigned propertyId);
  int SendFloatArray(const kivo::KivoFloatArray& array, unsigned module, unsigned propertyId);

  // A complete packet (header included) copied as it is. Answers the bytes copied
  // (size x 4); 0 when the view is shorter than its size byte claims or shorter than a header.
  size_t SendKivoPacket(kivo::ByteView packet);

  // A bare 12-byte request for a property (processor, module, property id; 255 / 255 /
  // 0xFFFF are the wildcards). Published at once, so requests leave in call order.
  void RequestProperty(unsigned processor, unsigned module, unsigned propertyId);

  // The configuration ring this client builds into.
  Network::CircularKivoBuffer& Ring() const { return *ring_; }
  // Which link the packets leave by (kTCPNetwork, kUDPNetwork; kNoNetwork: none, or closed):
  // operator packets take that link's way. Set by the session that owns the client.
  void SetNetwork(int network) { network_.store(network, std::memory_order_release); }
  int Network() const { return network_.load(std::memory_order_acquire); }

  // ---- Digital output: one KivoInt to module 34, property 53, whose packed word adds per
  // entry 0x10000000 << channel (plus the channel's bit 16 + channel when the value is not 0)
  // for channels 0..3, and 0x0F000000 + the low 16 bits of the value for channel 4.
  // 1 sent; 0 a channel id above 4 (nothing sent).
  int SetDigOut(const unsigned* channels, const unsigned* values, unsigned count);

  // ---- Stimulation (time 0): one word array per electrode, to its stimulation address,
  // all of an operation published together. kStimSent, kStimNoAddress, kStimInvalid or
  // kStimNotSent; nothing is published unless the result is kStimSent.
  // A parameter text: per train, its control word followed by its train words. A text with
  // a key the parser does not know is kStimInvalid, and nothing of it is sent.
  int SendStimCmd(const char* text);
  int SendStimCmd(const StimParamManager& params);
  int SendStimSeq(const StimSeqManager& manager);
  int SendStimSeq(const StimSeq_t* records, unsigned count);
  // One clear word per electrode: mode 0, 1, 2 -> 0, 0x10000000, 0x20000000.
  int SendStimClear(std::vector<int> electrodes, int mode);

  // ---- Stimulation calibration (time 1). 1 sent; 0 not sent (ring held past its wait).
  int SendStimCalibCmd(int32_t command, unsigned module, unsigned propertyId);
  // The command 2 to (module, propertyId), then the five 128-entry pages of `table` (640
  // entries) with `value` in front, to propertyId + 1 .. propertyId + 5; each published as it
  // is built.
  int SendStimCalibData(uint32_t value, const uint16_t* table, unsigned module, unsigned propertyId);

  // ---- Operators
  // Asks an operator for its recording trial descriptor (descriptor null) or writes one
  // (the 874 bytes of a KivoRecordingTrialDescriptor). On the UDP link the packet goes to
  // the configuration port, which every listener shares, so the id only gates the call; on
  // the TCP link it goes through that operator's own connection and leaves at once.
  // 1 sent; 0 refused: an operator id outside 128..254, no link, no such operator or its
  // connection failed.
  // *ticket (when given) receives the request's ticket from the trial asks (0: none).
  int SendTrialDesc(const uint8_t* descriptor, unsigned operatorId, uint64_t* ticket = nullptr);
  // TCP link only: asks every connected operator for everything (ascending id order).
  void RequestAll();
  // Told of every packet this client sends that operators answer with their trial
  // descriptor (the session's cache pairs answers with them: KivoCache::NoteTrialAsked), before
  // it leaves; `cancel` takes back one that could not be sent. kivo::kAllProcessors: a
  // request every operator that hears it answers.
  struct TrialAsks {
    std::function<uint64_t(unsigned)> note;
    std::function<void(unsigned, uint64_t)> cancel;
  };
  void SetTrialAsks(TrialAsks asks) { trialAsks_ = std::move(asks); }
  // TCP link only: connects to an operator (IPv4 address in network byte order). False
  // without a TCP link or when the operator cannot be reached.
  bool AddOperator(uint32_t address);
  // The TCP link operator packets go through; set by connection control while that link is
  // open, null otherwise. Not owned.
  void SetOperatorLink(Network::TCPOperNetwork* link) { operatorLink_ = link; }
  // The UDP link whose operators may have addresses of their own (null: none).
  void SetUDPLink(Network::UDPOperNetwork* link) { udpLink_ = link; }
  Network::TCPOperNetwork* OperatorLink() const { return operatorLink_; }

  // ---- Stimulation addresses
  // Replaces the electrode -> stimulation address map as a whole (connection start-up copies
  // it from the cache once the configuration is complete).
  void SetStimAddr(std::map<int, PropertyLocation> addresses);
  // 0 and the address in the out-parameters when the electrode stimulates; -1 (all bits
  // set) and the out-parameters untouched otherwise.
  int GetStimAddrByElec(unsigned* outModule, unsigned* outPropertyId, int electrode) const;
  const std::map<int, PropertyLocation>& StimAddresses() const { return stimAddress_; }

 private:
  struct StimPacket {
    int electrode;
    std::vector<uint32_t> words;
  };
  // Builds one packet per entry in one ring operation and publishes them together.
  int SendStimPackets(const std::vector<StimPacket>& packets);
  int SendTypedProperty(kivo::ByteView payload, size_t length, unsigned module, unsigned propertyId);
  int SendTrialDescNow(const uint8_t* descriptor, unsigned operatorId);

  std::unique_ptr<Network::CircularKivoBuffer> ownRing_;
  Network::CircularKivoBuffer* ring_;
  std::atomic<int> network_{kNoNetwork};
  std::map<int, PropertyLocation> stimAddress_;
  Network::TCPOperNetwork* operatorLink_ = nullptr;
  Network::UDPOperNetwork* udpLink_ = nullptr;
  TrialAsks trialAsks_;
  uint64_t NoteAsk(unsigned operatorId) const { return trialAsks_.note ? trialAsks_.note(operatorId) : 0; }
};
