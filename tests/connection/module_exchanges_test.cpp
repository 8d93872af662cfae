// Impedance measurement on a cache primed with the simulated instrument's configuration: the
// instrument's answers are filed into the cache by a feeder thread (no link), so the values,
// the over/underflow markers and the end of a wait on a configuration change are seen as
// the command sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "cache/KivoCache.h"
#include "cache/ModuleData.h"
#include "client/KivoClient.h"
#include "connection/ModuleExchanges.h"
#include "protocol/KivoArrays.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoPacket.h"
#include "protocol/KivoProperty.h"
#include "sim/InstrumentModel.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Feed(KivoCache& cache, const Bytes& bytes) {
  const kivo::KivoPacket packet(bytes.data(), bytes.size());
  cache.ProcKivoPacket(&packet);
}

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

class Impedance : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Bytes& p : kivo::sim::InstrumentModel().ConfigPackets(1000)) Feed(cache_, p);
    module_ = cache_.GetHWModule(0);
    ASSERT_GE(module_, 0);
    const KivoCache::Lock held = cache_.GetLock();
    const ModuleData* md = cache_.GetModuleDataLocked(held, static_cast<unsigned>(module_));
    ASSERT_NE(md, nullptr);
    controlId_ = md->NamedId(ModuleData::kImpedanceControl);
    measId_ = md->NamedId(ModuleData::kImpedanceMeasurements);
  }
  Bytes Report(int id, const Bytes& payload) {
    return kivo::BuildPropertyReport(static_cast<uint8_t>(module_), static_cast<uint16_t>(id), 2000,
                                     kivo::ByteView(payload.data(), payload.size()));
  }
  // Answers like the instrument until stopped: the set-up echo for n channels, then the
  // measurements given (two values per channel).
  void Answer(unsigned n, const std::vector<float>& results) {
    const Bytes echo = Report(controlId_, kivo::KivoWordArray::Build(std::vector<uint16_t>(4 * n, 1)));
    const Bytes meas = Report(measId_, kivo::KivoFloatArray::Build(results));
    feeder_ = std::thread([this, echo, meas] {
      while (!stop_) {
        Feed(cache_, echo);
        Feed(cache_, meas);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
  }

  KivoCache cache_;
  KivoClient client_;
  int module_ = -1, controlId_ = -1, measId_ = -1;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
  KivoModuleExchange::WaitPlan fast_{100, 5, 100, 5};
};

}  // namespace

TEST_F(Impedance, ValuesAndMarkersInTheOrderGiven) {
  Answer(3, {FromBits(0x7F7F0001u), -1, 1234.5f, -2, FromBits(0x7F7F0002u), -3});
  const unsigned ids[3] = {5, 6, 7};
  float values[3] = {};
  ASSERT_EQ(KivoModuleExchange::MeasureImpedance(cache_, client_, values, ids, 3, fast_), 0);
  EXPECT_TRUE(std::isnan(values[0]));  // overflow
  EXPECT_EQ(values[1], 1234.5f);       // the first value of each pair
  EXPECT_TRUE(std::isnan(values[2]));  // underflow
}

TEST_F(Impedance, RefusalsAndTimeOuts) {
  const unsigned twoModules[2] = {0, 40};
  const unsigned unknown[1] = {600};
  float values[2] = {};
  EXPECT_EQ(KivoModuleExchange::MeasureImpedance(cache_, client_, values, twoModules, 2, fast_), -1);
  EXPECT_EQ(KivoModuleExchange::MeasureImpedance(cache_, client_, values, unknown, 1, fast_), -1);
  EXPECT_EQ(KivoModuleExchange::MeasureImpedance(cache_, client_, nullptr, twoModules, 1, fast_), -1);
  EXPECT_EQ(KivoModuleExchange::MeasureImpedance(cache_, client_, values, twoModules, 0, fast_), -1);
  // No echo: the set-up wait times out.
  EXPECT_EQ(KivoModuleExchange::MeasureImpedance(cache_, client_, values, twoModules, 1, fast_), -1);
}

TEST_F(Impedance, AConfigurationChangeEndsTheWait) {
  // Samples from a module the configuration does not have.
  const int16_t samples[4] = {1, 2, 3, 4};
  Bytes unknown(kivo::kMaxPacketBytes);
  unknown.resize(kivo::WriteContinuousInt16Packet(unknown.data(), unknown.size(), 200, 1, 3000, samples, 4, 0));
  Feed(cache_, unknown);
  ASSERT_EQ(cache_.GetStatus(), 4);
  const unsigned ids[1] = {0};
  float value = 0;
  // A wait that would last for days unless it ends on the change.
  const KivoModuleExchange::WaitPlan endless{100000000, 50, 100000000, 250};
  EXPECT_EQ(KivoModuleExchange::MeasureImpedance(cache_, client_, &value, ids, 1, endless), -1);
}
