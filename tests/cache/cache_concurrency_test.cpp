// The receive thread files packets while a command thread queries: every query holds the
// cache lock, so readers see whole packets only (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "CacheTestSupport.h"
#include "protocol/KivoComboBox.h"

using namespace cachetest;
using kivo::sim::InstrumentModel;

TEST(CacheConcurrency, QueriesWhileFiling) {
  InstrumentModel model(SmallInstrument(2));
  KivoCache cache;
  const auto config = model.ConfigPackets(1);
  std::atomic<bool> done{false};
  std::atomic<unsigned> reads{0};

  std::thread reader([&] {
    unsigned ids[128];
    char rows[16][128];
    float window[64];
    unsigned time = 0;
    const unsigned electrodes[2] = {0, 37};
    while (!done.load()) {
      (void)cache.GetStatus();
      (void)cache.IsInit();
      (void)cache.GetTAVUTime();
      (void)cache.GetElecList(ids, 128, "");
      (void)cache.GetSpikeThreshValues(5, nullptr, nullptr);
      (void)cache.GetStreamStrings(rows, 16, 37);
      (void)cache.GetSignalEnableProp(37, "raw", nullptr, nullptr, nullptr);
      (void)cache.GetStimAddr();
      (void)cache.GetTrialDescriptor(0);
      (void)cache.GetContDataRaw(&time, window, 32, electrodes, 2, 0);
      try {
        (void)cache.GetSpikeCountsByElec({5});
      } catch (const std::runtime_error&) {
        // Electrode 5 is unknown until the configuration is complete.
      }
      {
        auto lock = cache.GetLock();
        (void)cache.GetErrorBuffer(lock).Size();
      }
      reads.fetch_add(1);
    }
  });

  for (const auto& p : config) Feed(cache, p);
  const uint8_t spk = static_cast<uint8_t>(model.FindStream(2, "spk")->number + 5);
  const Bytes trial = kivo::sim::RecordingTrialDescPayload(1, "run");
  std::vector<int16_t> v(32, 3);
  for (uint32_t t = 2; t < 20000; ++t) {
    Feed(cache, Raw(1, 1, t, v));
    Feed(cache, Raw(3, 1, t, v));
    if (t % 50 == 0) Feed(cache, Segment(2, spk, t, static_cast<uint16_t>(t / 50)));
    if (t % 500 == 0) Feed(cache, Packet(130, 0, 0, 0, 150, 0, 0x7FFF, trial));
    if (t % 1000 == 0) Feed(cache, config[t / 1000 % config.size()]);
  }
  while (reads.load() < 3) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(cache.GetStatus(), 0);
}

// Commands read descriptors while the instrument reports the same properties again, some
// longer than before (run under ThreadSanitizer and AddressSanitizer): lookups answer copies
// taken under the lock and stored payloads never move, so no read meets a write or freed
// storage and every copy is one whole report.
TEST(CacheConcurrency, DescriptorsReadWhileReReported) {
  InstrumentModel model(SmallInstrument(2));
  KivoCache cache;
  Prime(cache, model);
  ASSERT_EQ(cache.GetStatus(), 0);
  const auto resId = static_cast<uint16_t>(model.NamedProperty(1, "Stim Resolution"));
  const Bytes resPayload = *model.Property(1, resId);
  const CachedProperty first = cache.GetProcDesc();
  const kivo::KivoProcessorDesc original(first);
  const uint16_t modules = *original.moduleCount();
  const std::string modelName = original.modelName();
  std::atomic<bool> done{false};
  std::atomic<unsigned> reads{0};

  // A report whose serial number is one letter repeated: a torn copy would mix two.
  auto whole = [](const std::string& serial) {
    return !serial.empty() && serial == std::string(serial.size(), serial[0]);
  };
  std::thread reader([&] {
    while (!done.load()) {
      const CachedProperty proc = cache.GetProcDesc();
      const kivo::KivoProcessorDesc desc(proc);
      EXPECT_EQ(desc.modelName(), modelName);
      const std::string serial = desc.serialNumber();
      EXPECT_TRUE(serial == original.serialNumber() || whole(serial)) << serial;
      int module = -1, id = -1;
      const CachedProperty res = cache.GetStimResComboBox(5, &module, &id);
      EXPECT_EQ(kivo::KivoComboBox(res).itemCount(), kivo::KivoComboBox(View(resPayload)).itemCount());
      EXPECT_EQ(cache.CopyKivoProperty(1, resId).size(), resPayload.size());
      {
        const auto lock = cache.GetLock();
        const ModuleData* md = cache.GetModuleDataLocked(lock, 0);
        EXPECT_EQ(kivo::KivoProcessorDesc(md->GetKivoProperty(kivo::kProcessorDescProperty)).modelName(), modelName);
      }
      reads.fetch_add(1);
    }
  });

  for (unsigned round = 0; round < 3000; ++round) {
    const size_t letters = 4 + (round * 37) % 500;  // grows and shrinks: new storage now and then
    const std::string serial(letters, static_cast<char>('a' + round % 26));
    Feed(cache, Config(0, kivo::kProcessorDescProperty, kivo::KivoProcessorDesc::Build(modules, modelName, serial)));
    Feed(cache, Config(1, resId, resPayload));
    if (round % 100 == 0) std::this_thread::yield();
  }
  while (reads.load() < 3) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(cache.GetStatus(), 0);
}

// The receiver goes first: once it waits at the lock, a query that asks after it gets the
// lock only after the receiver has had it, however eagerly it asks.
TEST(CacheConcurrency, ReceiverGoesBeforeLaterQueries) {
  for (int round = 0; round < 20; ++round) {
    CacheMutex m;
    std::atomic<int> order{0};
    int receiverTurn = 0, queryTurn = 0;
    m.lock();  // a query holds the lock
    std::thread receiver([&] {
      m.LockForReceiver();
      receiverTurn = ++order;
      m.unlock();
    });
    while (m.ReceiversWaiting() == 0) std::this_thread::yield();
    std::atomic<bool> asking{false};
    std::thread query([&] {
      asking = true;
      m.lock();
      queryTurn = ++order;
      m.unlock();
    });
    while (!asking) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) std::this_thread::yield();  // let the query reach the lock
    m.unlock();
    receiver.join();
    query.join();
    EXPECT_EQ(receiverTurn, 1) << "round " << round;
    EXPECT_EQ(queryTurn, 2) << "round " << round;
  }
}

// A free lock is the receiver's at once, with no announcement left behind.
TEST(CacheConcurrency, ReceiverTakesAFreeLock) {
  CacheMutex m;
  {
    const ReceiverLock lock(m);
    EXPECT_FALSE(m.try_lock());
    EXPECT_EQ(m.ReceiversWaiting(), 0);
  }
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}
