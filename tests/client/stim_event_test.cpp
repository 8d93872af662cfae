// Timed stimulation enable events, read back from the configuration ring: what they send,
// in which order, when a replacement waits, and that an abandoned event sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/KivoClient.h"
#include "client/KivoEvent.h"
#include "network/ConfigBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The packets published since `from` (no wrap in these tests).
std::vector<Bytes> PacketsSince(uint64_t from) {
  const uint8_t* data = Network::gConfigBuffer.Data();
  const uint64_t to = Network::gConfigBuffer.Committed();
  std::vector<Bytes> packets;
  EXPECT_LE(to, Network::gConfigBuffer.Capacity());
  for (uint64_t at = from; at < to && data[at] > 0; at += data[at] * 4u) packets.emplace_back(data + at, data + at + data[at] * 4u);
  return packets;
}

constexpr uint16_t kEnableId = 9;

// A one-word stimulation packet to (module, property) with the clear word of `mode`.
bool IsClear(const Bytes& p, uint8_t module, uint16_t property, int mode = 1) {
  return p.size() == 32 && p[0] == 8 && p[9] == module && p[10] == static_cast<uint8_t>(property) &&
         p[31] == (mode == 1 ? 0x10 : 0x20) && p[28] == 0 && p[16] == 2 && p[18] == 2;
}

bool IsEnableWrite(const Bytes& p, bool value) {
  return p.size() == 20 && p[4] == 1 && p[9] == 0 && p[10] == kEnableId && p[12] == 1 && p[13] == 3 && p[16] == (value ? 1 : 0);
}

class StimEnableEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Network::gConfigBuffer.Reset());
    client_.SetStimAddr({{0, {1, 100}}, {1, {1, 101}}, {2, {3, 100}}});
  }
  void TearDown() override { AbandonStimEnableEvent(); }
  KivoClient client_;
};

TEST_F(StimEnableEvents, WhatAnEventSends) {
  struct Case {
    const char* what;
    bool enable;
    std::vector<int> clear;
    size_t clears;  // clear packets expected before the enable write
  };
  const Case cases[] = {
      {"off with electrodes: clears them, then writes", false, {0, 2}, 2},
      {"off without electrodes: writes only", false, {}, 0},
      {"on: the list is not kept, writes only", true, {0, 1}, 0},
  };
  for (const Case& c : cases) {
    const uint64_t before = Network::gConfigBuffer.Committed();
    {
      StimEnableEvent event(0, &client_, 0, kEnableId, c.enable);
      event.AddClearElecList(c.clear);
      EXPECT_EQ(event.ClearElecList().size(), c.clears) << c.what;
      EXPECT_TRUE(event.Start());
      EXPECT_FALSE(event.Start()) << "an event starts once";
    }  // the destructor waits for the thread
    const std::vector<Bytes> sent = PacketsSince(before);
    ASSERT_EQ(sent.size(), c.clears + 1) << c.what;
    if (c.clears == 2) {
      EXPECT_TRUE(IsClear(sent[0], 1, 100)) << c.what;
      EXPECT_TRUE(IsClear(sent[1], 3, 100)) << c.what;
    }
    EXPECT_TRUE(IsEnableWrite(sent.back(), c.enable)) << c.what;
  }
}

TEST_F(StimEnableEvents, ReplacingASleepingEventWaitsUntilItActed) {
  auto first = std::make_unique<StimEnableEvent>(150, &client_, 0, kEnableId, false);
  first->AddClearElecList({1});
  StartStimEnableEvent(std::move(first));
  EXPECT_TRUE(PacketsSince(0).empty());  // still sleeping
  StartStimEnableEvent(std::make_unique<StimEnableEvent>(60000, &client_, 0, kEnableId, false));
  // The replacement returned only after the first event had cleared and written.
  const std::vector<Bytes> sent = PacketsSince(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(IsClear(sent[0], 1, 101));
  EXPECT_TRUE(IsEnableWrite(sent[1], false));
}

TEST_F(StimEnableEvents, AnAbandonedEventEndsAtOnceWithoutSending) {
  auto event = std::make_unique<StimEnableEvent>(10 * 60 * 1000, &client_, 0, kEnableId, false);
  event->AddClearElecList({0, 1});
  StartStimEnableEvent(std::move(event));
  AbandonStimEnableEvent();  // a ten-minute sleep would hold the test here
  EXPECT_EQ(gStimEnableEvent, nullptr);
  EXPECT_EQ(Network::gConfigBuffer.Reserved(), 0u);
  AbandonStimEnableEvent();  // nothing pending: nothing happens
}

// Events and the command thread produce into the ring at the same time: every packet comes
// out whole and each operation's packets stay together.
TEST_F(StimEnableEvents, EventsAndCommandsNeverInterleave) {
  constexpr int kEvents = 40;
  std::atomic<bool> done{false};
  std::thread commands([&] {
    // Bounded, so that the ring never wraps in this test.
    for (int n = 0; n < 20000 && !done.load(); ++n) {
      ASSERT_EQ(client_.SendStimClear({0, 1, 2}, 2), KivoClient::kStimSent);
      if (n % 16 == 0) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kEvents; ++i) {
    auto event = std::make_unique<StimEnableEvent>(i % 3, &client_, 0, kEnableId, false);
    event->AddClearElecList({2, 0});
    StartStimEnableEvent(std::move(event));
  }
  StartStimEnableEvent(nullptr);
  done = true;
  commands.join();

  const std::vector<Bytes> sent = PacketsSince(0);
  int writes = 0;
  for (size_t i = 0; i < sent.size();) {
    ASSERT_LE(i + 3, sent.size()) << "a partial operation at packet " << i;
    if (IsEnableWrite(sent[i + 2], false)) {
      // An event: its clear pair, then its write.
      EXPECT_TRUE(IsClear(sent[i], 3, 100)) << i;
      EXPECT_TRUE(IsClear(sent[i + 1], 1, 100)) << i;
      ++writes;
    } else {
      // The command: its three clears, in its order.
      EXPECT_TRUE(IsClear(sent[i], 1, 100, 2)) << i;
      EXPECT_TRUE(IsClear(sent[i + 1], 1, 101, 2)) << i;
      EXPECT_TRUE(IsClear(sent[i + 2], 3, 100, 2)) << i;
    }
    if (::testing::Test::HasFailure()) {
      for (size_t j = i; j < std::min(sent.size(), i + 6); ++j) {
        std::string hex;
        for (uint8_t b : sent[j]) hex += std::to_string(b) + " ";
        ADD_FAILURE() << j << ": " << hex;
      }
      break;
    }
    i += 3;
  }
  EXPECT_EQ(writes, kEvents);
}

}  // namespace
