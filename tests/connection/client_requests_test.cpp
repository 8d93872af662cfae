// The packets the request client builds, read back from the configuration ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/KivoClient.h"
#include "network/ConfigBuffer.h"
#include "network/NetworkState.h"

namespace {

// The bytes published since `from`, as the sender would see them (no wrap in these tests).
std::vector<uint8_t> PublishedSince(uint64_t from) {
  const uint64_t to = Network::gConfigBuffer.Committed();
  const uint8_t* data = Network::gConfigBuffer.Data();
  const uint64_t cap = Network::gConfigBuffer.Capacity();
  return std::vector<uint8_t>(data + from % cap, data + from % cap + (to - from));
}

class ClientRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Network::gConfigBuffer.Reset());
    saved_ = gCurrentNetwork.load();
    gCurrentNetwork = kUDPNetwork;
  }
  void TearDown() override { gCurrentNetwork = saved_; }
  int saved_ = 0;
};

TEST_F(ClientRequests, PropertyRequestsAreBareHeadersInCallOrder) {
  KivoClient::RequestProperty(1, 7, 0xFFFF);
  KivoClient::RequestProperty(255, 0, 0);
  const std::vector<uint8_t> expected = {0x03, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x07, 0xFF, 0xFF,
                                         0x03, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 0x00, 0x00};
  EXPECT_EQ(PublishedSince(0), expected);
}

TEST_F(ClientRequests, TrialDescriptorRequestAndWrite) {
  KivoClient client;
  EXPECT_EQ(client.SendTrialDesc(nullptr, 130), 1);
  const std::vector<uint8_t> request = {0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x96, 0x00, 0xFF, 0x7F};
  EXPECT_EQ(PublishedSince(0), request);

  std::vector<uint8_t> descriptor(KivoClient::kTrialDescBytes);
  for (size_t i = 0; i < descriptor.size(); ++i) descriptor[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint64_t before = Network::gConfigBuffer.Committed();
  EXPECT_EQ(client.SendTrialDesc(descriptor.data(), 254), 1);
  const std::vector<uint8_t> write = PublishedSince(before);
  ASSERT_EQ(write.size(), 888u);
  EXPECT_EQ(write[0], 222);
  EXPECT_EQ(write[4], 1);
  EXPECT_EQ(write[8], 150);
  EXPECT_EQ(write[10], 0xFF);
  EXPECT_EQ(write[11], 0x7F);
  EXPECT_TRUE(std::equal(descriptor.begin(), descriptor.end(), write.begin() + 12));
}

TEST_F(ClientRequests, TrialDescriptorRefusals) {
  KivoClient client;
  std::vector<uint8_t> descriptor(KivoClient::kTrialDescBytes);
  struct Case {
    unsigned operatorId;
    int network;
  };
  // Operator ids outside 128..254, and no UDP link (the TCP operator connections are not here).
  for (const Case c : {Case{100, kUDPNetwork}, Case{127, kUDPNetwork}, Case{255, kUDPNetwork},
                       Case{130, kNoNetwork}, Case{130, kTCPNetwork}}) {
    gCurrentNetwork = c.network;
    EXPECT_EQ(client.SendTrialDesc(descriptor.data(), c.operatorId), 0) << c.operatorId << " " << c.network;
    EXPECT_EQ(client.SendTrialDesc(nullptr, c.operatorId), 0);
  }
  EXPECT_EQ(Network::gConfigBuffer.Committed(), 0u);
  EXPECT_EQ(Network::gConfigBuffer.Reserved(), 0u);
}

TEST(ClientStimAddresses, LookupAndWholeReplacement) {
  KivoClient client;
  unsigned module = 77, property = 77;
  EXPECT_EQ(client.GetStimAddrByElec(&module, &property, 128), -1);
  EXPECT_EQ(module, 77u);
  client.SetStimAddr({{128, {1, 200}}, {159, {1, 231}}});
  EXPECT_EQ(client.GetStimAddrByElec(&module, &property, 159), 0);
  EXPECT_EQ(module, 1u);
  EXPECT_EQ(property, 231u);
  client.SetStimAddr({{5, {3, 40}}});
  EXPECT_EQ(client.GetStimAddrByElec(&module, &property, 128), -1);
  EXPECT_EQ(client.GetStimAddrByElec(&module, &property, 5), 0);
  EXPECT_EQ(property, 40u);
}

}  // namespace
