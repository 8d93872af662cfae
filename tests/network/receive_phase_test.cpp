#include <gtest/gtest.h>

#include <vector>

#include "FakeSockets.h"
#include "network/ReceivePhase.h"
#include "network/UDPNetwork.h"

namespace Network {
namespace {

using test::FakeClient;
using test::Packet;

// Remembers the size byte of every packet and the length of every batch.
class Recorder : public kivo::KivoPacketReceiver {
 public:
  void ProcKivoPacket(const kivo::KivoPacket* p) override { sizes.push_back(p->size()); }
  void ProcKivoPackets(const kivo::KivoPacket* p, size_t n) override {
    batches.push_back(n);
    KivoPacketReceiver::ProcKivoPackets(p, n);
  }
  std::vector<int> sizes;
  std::vector<size_t> batches;
};

FakeClient LinkClient() { return FakeClient(nullptr, UDPNetwork::kDatagramLimit, UDPNetwork::kInputBytes, true); }

TEST(ReceivePhase, AtMostTenDatagramsPerPhaseEachPassOneBatch) {
  FakeClient client = LinkClient();
  for (int i = 0; i < 12; ++i) client.incoming.push_back(Packet(12 + 4 * (i % 2), 0));
  client.incoming[3].insert(client.incoming[3].end(), {5, 0, 0, 0});  // a packet that starts here ...
  client.incoming[4] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // ... ends in the next datagram
  Recorder r;
  ReceiveBatch batch;
  DrainReceived(client, &r, batch);
  EXPECT_EQ(client.incoming.size(), 2u) << "the rest waits for the next turn, so the send half is not starved";
  EXPECT_EQ(r.batches, (std::vector<size_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(r.sizes, (std::vector<int>{3, 4, 3, 4, 5, 4, 3, 4, 3, 4}));
  DrainReceived(client, &r, batch);
  EXPECT_TRUE(client.incoming.empty());
  EXPECT_EQ(r.sizes.size(), 12u);
}

TEST(ReceivePhase, EndsWhenNothingIsHeldAndBoundsAPartialPacket) {
  FakeClient client = LinkClient();
  Recorder r;
  ReceiveBatch batch;
  DrainReceived(client, &r, batch);
  EXPECT_TRUE(r.batches.empty()) << "nothing to read, nothing held";
  // A partial packet that never completes: the phase still ends after its passes.
  client.incoming = {{200, 1, 2, 3, 4, 5, 6, 7, 8}};
  DrainReceived(client, &r, batch);
  EXPECT_TRUE(r.batches.empty());
  EXPECT_EQ(client.Used(), 9u);
}

}  // namespace
}  // namespace Network
