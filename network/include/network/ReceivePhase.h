#pragma once
// The receive phase of the UDP link's loop, on its own so that the link and whatever else
// drives a receive client the same way (the intake fuzz target) run one piece of code.
#include <array>
#include <cstddef>

#include "network/IOClient.h"
#include "network/UDPNetwork.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoPacketReceiver.h"

namespace Network {

// Views of the packets of one receive pass: the link's input holds at most 4320 / 12 of them.
using ReceiveBatch = std::array<kivo::KivoPacket, UDPNetwork::kInputBytes / kivo::kHeaderBytes>;

// Up to `passes` reads of one datagram each, a read only while more than one datagram limit
// (1440 bytes) of input is free; after each read the whole packets held go to receiver (may
// be null) in batches and leave the input. A read that leaves nothing held ends the phase;
// a pass that finds nothing new but still holds a partial packet counts as a pass.
// True when datagrams already read from the socket wait for the next phase.
bool DrainReceived(IOClient& client, kivo::KivoPacketReceiver* receiver, ReceiveBatch& batch,
                   int passes = UDPNetwork::kMaxRecvPasses);

}  // namespace Network
