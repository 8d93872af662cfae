// A command's window of confirmed writes against a stand-in instrument on a thread of its own:
// the client hands each write to it, and it files the echoes into the cache as the receive
// thread would, a batch at a time. The writer and that thread meet only through the cache and
// its filing signal, so these also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "connection/WriteWindow.h"
#include "network/ConfigBuffer.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoProperty.h"
#include "protocol/KivoScalars.h"
#include "sim/InstrumentModel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Property = std::pair<unsigned, unsigned>;

// Receives the writes (in the order they are sent) and echoes them from its own thread,
// `batchDelay` after a batch arrived; after `echoes` echoes it goes quiet. Notes a write that
// arrives while an earlier write of the same property is still unanswered.
class EchoingInstrument : public KivoClient {
 public:
  EchoingInstrument(KivoCache& cache, std::chrono::microseconds batchDelay, size_t echoes = SIZE_MAX)
      : cache_(cache), batchDelay_(batchDelay), echoesLeft_(echoes), thread_([this] { Serve(); }) {}
  ~EchoingInstrument() override {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  int SendKivoProperty(const void* property, unsigned module, unsigned id, size_t length) override {
    const auto* p = static_cast<const uint8_t*>(property);
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (unanswered_.count({module, id}) != 0) sameTwice_ = true;
      unanswered_.insert({module, id});
      received_.push_back({module, id});
      maxUnanswered_ = std::max(maxUnanswered_, unanswered_.size());
      queue_.push_back({{module, id}, Bytes(p, p + length)});
    }
    wake_.notify_all();
    return 1;
  }

  std::vector<Property> Received() {
    const std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }
  bool SameTwice() {
    const std::lock_guard<std::mutex> hold(lock_);
    return sameTwice_;
  }
  size_t MaxUnanswered() {
    const std::lock_guard<std::mutex> hold(lock_);
    return maxUnanswered_;
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      hold.unlock();
      std::this_thread::sleep_for(batchDelay_);  // more writes may join the batch
      hold.lock();
      std::deque<std::pair<Property, Bytes>> batch;
      batch.swap(queue_);
      std::vector<Bytes> echoes;
      for (auto& [property, payload] : batch) {
        if (echoesLeft_ == 0) continue;
        --echoesLeft_;
        unanswered_.erase(property);
        echoes.push_back(kivo::BuildPropertyReport(static_cast<uint8_t>(property.first),
                                                   static_cast<uint16_t>(property.second), ++stamp_,
                                                   kivo::ByteView(payload.data(), payload.size())));
      }
      // The instrument's clock moves on after its answers, as its time packets show.
      const uint32_t time = ++stamp_;
      hold.unlock();
      for (const Bytes& e : echoes) {  // as the receive thread files them
        const kivo::KivoPacket packet(e.data(), e.size());
        cache_.ProcKivoPacket(&packet);
      }
      uint8_t tick[12] = {};
      kivo::WritePacket(tick, sizeof tick, kivo::kInstrumentProcessor, 0, 1, time, 0, 0, 0, kivo::ByteView());
      const kivo::KivoPacket clock(tick, sizeof tick);
      cache_.ProcKivoPacket(&clock);
      hold.lock();
    }
  }

  KivoCache& cache_;
  const std::chrono::microseconds batchDelay_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  size_t echoesLeft_;
  std::deque<std::pair<Property, Bytes>> queue_;
  std::set<Property> unanswered_;
  std::vector<Property> received_;
  size_t maxUnanswered_ = 0;
  bool sameTwice_ = false;
  uint32_t stamp_ = 1;  // each echo a tick after the one before, as the instrument's clock runs
  std::thread thread_;
};

class WriteWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo::sim::InstrumentModel::Options o;
    o.frontEnds = 1;
    for (const Bytes& p : kivo::sim::InstrumentModel(o).ConfigPackets(1)) {
      const kivo::KivoPacket packet(p.data(), p.size());
      cache_.ProcKivoPacket(&packet);
    }
    ASSERT_TRUE(cache_.IsInit());
    int module = -1, first = -1, count = 0;
    ASSERT_GE(cache_.GetSignalEnableProp(0, "raw", &module, &first, &count), 0);
    ASSERT_GE(count, 16);
    for (int j = 0; j < count; ++j) enables_.push_back({static_cast<unsigned>(module), static_cast<unsigned>(first + j)});
  }
  int Value(const Property& p) {
    const CachedProperty c = cache_.CopyKivoProperty(p.first, p.second);
    return c.size() >= 8 && c.data()[1] != 0 ? c.data()[4] : -1;  // -1: blank
  }

  KivoCache cache_;
  std::vector<Property> enables_;
};

// 3000 writes over 8 properties: every write is confirmed, in order, never two of one property
// unanswered at once, several in flight. The waits only end on the filings' wake-ups (no
// recheck for ten minutes), so a lost wake-up runs a write into its minute-long time-out.
TEST_F(WriteWindowTest, EveryWriteConfirmedInOrderWithoutLosingAWakeUp) {
  EchoingInstrument instrument(cache_, 50us);
  const std::vector<Property> props(enables_.begin(), enables_.begin() + 8);
  std::vector<Property> sent;
  bool confirmed = true;
  Clock::duration took{};
  std::thread writer([&] {
    WriteWindow window(&instrument, &cache_, 60 * 1000, 4);
    window.SetRecheck(10min);
    const auto start = Clock::now();
    for (int i = 0; i < 3000 && confirmed; ++i) {
      const Property& p = props[static_cast<size_t>(i) % props.size()];
      confirmed = window.SendBool(p.first, p.second, i % 3 != 0);
      sent.push_back(p);
    }
    confirmed = confirmed && window.Finish();
    took = Clock::now() - start;
  });
  writer.join();
  EXPECT_TRUE(confirmed);
  EXPECT_LT(took, 50s);
  EXPECT_EQ(instrument.Received(), sent);
  EXPECT_FALSE(instrument.SameTwice());
  EXPECT_LE(instrument.MaxUnanswered(), 4u);
  EXPECT_GT(instrument.MaxUnanswered(), 1u);
  // The last value written to each property is the one the cache holds.
  for (size_t k = 0; k < props.size(); ++k) EXPECT_EQ(Value(props[k]), (2999 - (7 - static_cast<int>(k))) % 3 != 0 ? 1 : 0);
}

// The instrument answers 10 writes and then none: the 11th write fails at its time-out, the
// window sends nothing more, the first ten properties hold their new values, the properties
// no write reached keep theirs.
TEST_F(WriteWindowTest, TheFirstFailureEndsTheWindow) {
  EchoingInstrument instrument(cache_, 0us, 10);
  WriteWindow window(&instrument, &cache_, 200, 4);
  const auto start = Clock::now();
  size_t accepted = 0;
  Clock::time_point failedAt{};
  for (const Property& p : enables_) {
    if (!window.SendBool(p.first, p.second, false)) {
      failedAt = Clock::now();
      break;
    }
    ++accepted;
  }
  if (failedAt == Clock::time_point{} && !window.Finish()) failedAt = Clock::now();
  ASSERT_TRUE(window.Failed());
  EXPECT_FALSE(window.Closed());
  EXPECT_EQ(window.FailedModule(), enables_[10].first);
  EXPECT_EQ(window.FailedProperty(), enables_[10].second);
  EXPECT_GE(failedAt - start, 200ms);
  // Writes 11 .. 14 were in flight (a window of 4); none went out after the failure.
  const size_t received = instrument.Received().size();
  EXPECT_EQ(received, window.Sent());
  EXPECT_GE(received, 11u);
  EXPECT_LE(received, 14u);
  EXPECT_FALSE(window.SendBool(enables_.back().first, enables_.back().second, false));
  EXPECT_FALSE(window.Finish());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(instrument.Received().size(), received);
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(Value(enables_[k]), 0) << k;
  for (size_t k = received; k < enables_.size(); ++k) EXPECT_EQ(Value(enables_[k]), 1) << k;
  EXPECT_LE(accepted, received);
}

// Echoes that carry another value than the one written fail the window like a missing echo;
// a time-out of 0 sends the write and fails at once; without a connection nothing is sent.
TEST_F(WriteWindowTest, RefusedValueZeroTimeOutAndNoConnection) {
  {
    KivoClient client;
    WriteWindow window(&client, &cache_, 1000);
    const uint64_t before = client.Ring().Committed();
    EXPECT_TRUE(window.SendBool(enables_[0].first, enables_[0].second, false));
    const Bytes on = kivo::KivoBool::Build(true);
    const Bytes report = kivo::BuildPropertyReport(static_cast<uint8_t>(enables_[0].first),
                                                   static_cast<uint16_t>(enables_[0].second), 2, kivo::ByteView(on.data(), on.size()));
    const kivo::KivoPacket packet(report.data(), report.size());
    cache_.ProcKivoPacket(&packet);
    EXPECT_FALSE(window.Finish());
    EXPECT_EQ(window.FailedProperty(), enables_[0].second);
    EXPECT_EQ(client.Ring().Committed() - before, 20u);
  }
  {
    KivoClient client;
    WriteWindow window(&client, &cache_, 0);
    const uint64_t before = client.Ring().Committed();
    EXPECT_FALSE(window.SendBool(enables_[1].first, enables_[1].second, true));
    EXPECT_FALSE(window.SendBool(enables_[2].first, enables_[2].second, true));
    EXPECT_EQ(client.Ring().Committed() - before, 20u);
  }
  {
    WriteWindow window;  // no session open
    EXPECT_FALSE(window.SendBool(0, 1, true));
    EXPECT_TRUE(window.Failed());
    EXPECT_EQ(window.Sent(), 0u);
  }
}

}  // namespace
