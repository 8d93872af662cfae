#include "network/ConfigBuffer.h"

namespace Network {

CircularKivoBuffer gConfigBuffer(kConfigBufferBytes, "configBuffer");

namespace OperNetwork {

uint8_t* NewConfigPacket(size_t bytes) { return gConfigBuffer.Reserve(bytes); }
void SendConfigPacket(const void*) { gConfigBuffer.Publish(); }
void WithdrawConfigPackets() { gConfigBuffer.Withdraw(); }

}  // namespace OperNetwork
}  // namespace Network
