// Timed stimulation enable events, read back from the configuration ring: what they send,
// in which order, the re-disable timer's rules, and that an abandoned event sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/KivoClient.h"
#include "client/KivoEvent.h"
#include "network/ConfigBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
    ASSERT_TRUE(client_.Ring().Reset());
    client_.SetStimAddr({{0, {1, 100}}, {1, {1, 101}}, {2, {3, 100}}});
  }
  void TearDown() override { AbandonStimEnableEvent(); }
  // The packets published since `from` (no wrap in these tests).
  std::vector<Bytes> PacketsSince(uint64_t from) const {
    const uint8_t* data = client_.Ring().Data();
    const uint64_t to = client_.Ring().Committed();
    std::vector<Bytes> packets;
    EXPECT_LE(to, client_.Ring().Capacity());
    for (uint64_t at = from; at < to && data[at] > 0; at += data[at] * 4u) packets.emplace_back(data + at, data + at + data[at] * 4u);
    return packets;
  }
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
    const uint64_t before = client_.Ring().Committed();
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

// The re-disable timer of a slot: one case per rule. Each case schedules, acts on the slot,
// and states what the ring holds afterwards. No call may wait for a deadline: a case that
// did would sit out a ten-minute delay.
TEST_F(StimEnableEvents, TheTimerOfASlot) {
  using Clock = StimEventSlot::Clock;
  constexpr int kLong = 10 * 60 * 1000;
  auto off = [this](int delayMs, std::vector<int> clear) {
    auto e = std::make_unique<StimEnableEvent>(delayMs, &client_, 0, kEnableId, false);
    e->AddClearElecList(std::move(clear));
    return e;
  };
  auto until = [](StimEventSlot& slot, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (slot.Pending() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return !slot.Pending();
  };
  struct Case {
    const char* what;
    std::function<void(StimEventSlot&)> act;
    std::vector<int> cleared;  // the clear packets' electrodes, in order; then the write
    int write;                 // the enable value written last; -1: no write
  };
  const Case cases[] = {
      {"a later end moves the deadline; an earlier one never does; both trains are cleared",
       [&](StimEventSlot& slot) {
         ASSERT_TRUE(slot.Schedule(off(kLong, {1})));
         const auto first = slot.Deadline();
         ASSERT_TRUE(slot.Schedule(off(kLong + 60000, {0, 1})));
         const auto later = slot.Deadline();
         EXPECT_GE(later - first, std::chrono::seconds(59));
         ASSERT_TRUE(slot.Schedule(off(0, {2})));
         EXPECT_EQ(slot.Deadline(), later);
         EXPECT_TRUE(PacketsSince(0).empty()) << "nothing acted yet";
         EXPECT_TRUE(slot.SendNow());
       },
       {1, 0, 2}, 0},
      {"a due write acts on the slot's thread, once",
       [&](StimEventSlot& slot) {
         ASSERT_TRUE(slot.Schedule(off(20, {0})));
         EXPECT_TRUE(until(slot, std::chrono::seconds(10)));
         // No longer pending once taken; switched off once its writes are out.
         const auto end = Clock::now() + std::chrono::seconds(10);
         while (!slot.SwitchedOff() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
         EXPECT_TRUE(slot.SwitchedOff());
         EXPECT_FALSE(slot.SendNow()) << "nothing left to send";
       },
       {0}, 0},
      {"switched off by hand: cancelled, nothing sent",
       [&](StimEventSlot& slot) {
         ASSERT_TRUE(slot.Schedule(off(kLong, {0, 1})));
         EXPECT_TRUE(slot.Cancel());
         EXPECT_FALSE(slot.Pending());
         EXPECT_FALSE(slot.SendNow()) << "nothing left to send";
         EXPECT_FALSE(slot.SwitchedOff());
       },
       {}, -1},
      {"held by a command: a due write waits for the command's end",
       [&](StimEventSlot& slot) {
         {
           const StimEventSlot::Hold hold(slot);
           ASSERT_TRUE(slot.Schedule(off(0, {2})));
           std::this_thread::sleep_for(std::chrono::milliseconds(30));
           EXPECT_TRUE(PacketsSince(0).empty());
         }
         EXPECT_TRUE(until(slot, std::chrono::seconds(10)));
       },
       {2}, 0},
      {"close sends a pending write at once and refuses later ones",
       [&](StimEventSlot& slot) {
         ASSERT_TRUE(slot.Schedule(off(kLong, {0})));
         slot.Close();
         EXPECT_FALSE(slot.Pending());
         EXPECT_FALSE(slot.Schedule(off(0, {1})));
       },
       {0}, 0},
      {"a write of another kind acts at once and the new one waits",
       [&](StimEventSlot& slot) {
         ASSERT_TRUE(slot.Schedule(std::make_unique<StimEnableEvent>(kLong, &client_, 0, kEnableId, true)));
         ASSERT_TRUE(slot.Schedule(off(kLong, {1})));
         EXPECT_EQ(PacketsSince(0).size(), 1u);
         EXPECT_TRUE(IsEnableWrite(PacketsSince(0)[0], true));
         slot.Abandon();  // the second one never goes out
       },
       {}, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client_.Ring().Reset());
    const auto start = Clock::now();
    {
      StimEventSlot slot;
      c.act(slot);
    }  // the slot ends its thread and drops what is pending
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << c.what;
    const std::vector<Bytes> sent = PacketsSince(0);
    const std::map<int, std::pair<uint8_t, uint16_t>> where = {{0, {1, 100}}, {1, {1, 101}}, {2, {3, 100}}};
    ASSERT_EQ(sent.size(), c.cleared.size() + (c.write >= 0 ? 1 : 0)) << c.what;
    for (size_t i = 0; i < c.cleared.size(); ++i) {
      const auto at = where.at(c.cleared[i]);
      EXPECT_TRUE(IsClear(sent[i], at.first, at.second)) << c.what << ": clear " << i;
    }
    if (c.write >= 0) EXPECT_TRUE(IsEnableWrite(sent.back(), c.write == 1)) << c.what;
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(StimEnableEvents, AnAbandonedEventEndsAtOnceWithoutSending) {
  auto event = std::make_unique<StimEnableEvent>(10 * 60 * 1000, &client_, 0, kEnableId, false);
  event->AddClearElecList({0, 1});
  StartStimEnableEvent(std::move(event));
  AbandonStimEnableEvent();  // a ten-minute sleep would hold the test here
  EXPECT_EQ(gStimEnableEvent, nullptr);
  EXPECT_EQ(client_.Ring().Reserved(), 0u);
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
  StimEventSlot& slot = CurrentStimEventSlot();
  for (int i = 0; i < kEvents; ++i) {
    auto event = std::make_unique<StimEnableEvent>(i % 3, &client_, 0, kEnableId, false);
    event->AddClearElecList({2, 0});
    StartStimEnableEvent(std::move(event));
    // Each acts on its own (a write still pending would be extended instead).
    while (slot.Pending()) std::this_thread::yield();
  }
  // The last event leaves the slot when it starts to send: wait for its packets to be out.
  EXPECT_FALSE(slot.SendNow());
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
