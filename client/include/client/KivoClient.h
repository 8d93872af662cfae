#pragma once
// KivoClient: builds every packet the system sends to the instrument and to operator
// applications, in place in the configuration ring, and publishes it for the network thread.
// It never waits for an answer; confirmation by echo lives with the confirmed writes.
#include <cstddef>
#include <cstdint>
#include <map>

#include "protocol/KivoPacket.h"
#include "protocol/KivoRecordingTrialDescriptor.h"
#include "protocol/PropertyLocation.h"

#include "network/NetworkState.h"

// Values of gCurrentNetwork: which link is open.
constexpr int kNoNetwork = 0;
constexpr int kTCPNetwork = 1;
constexpr int kUDPNetwork = 2;

class KivoClient {
 public:
  static constexpr size_t kTrialDescBytes = kivo::KivoRecordingTrialDescriptor::kLength;
  static constexpr size_t kTrialDescPacketBytes = kivo::kHeaderBytes + kTrialDescBytes;  // size 222

  KivoClient() = default;
  virtual ~KivoClient() = default;
  KivoClient(const KivoClient&) = delete;
  KivoClient& operator=(const KivoClient&) = delete;

  // A bare 12-byte request for a property (processor, module, property id; 255 / 255 /
  // 0xFFFF are the wildcards). Published at once, so requests leave in call order.
  static void RequestProperty(unsigned processor, unsigned module, unsigned propertyId);

  // Asks an operator for its recording trial descriptor (descriptor null) or writes one
  // (the 874 bytes of a KivoRecordingTrialDescriptor). 1 sent; 0 refused: an operator id
  // outside 128..254, or no connection that can carry it.
  int SendTrialDesc(const uint8_t* descriptor, unsigned operatorId);

  // Replaces the electrode -> stimulation address map as a whole (connection start-up copies
  // it from the cache once the configuration is complete).
  void SetStimAddr(std::map<int, PropertyLocation> addresses);
  // 0 and the address in the out-parameters when the electrode stimulates; -1 (all bits
  // set) and the out-parameters untouched otherwise.
  int GetStimAddrByElec(unsigned* outModule, unsigned* outPropertyId, int electrode) const;
  const std::map<int, PropertyLocation>& StimAddresses() const { return stimAddress_; }

 private:
  std::map<int, PropertyLocation> stimAddress_;
};
