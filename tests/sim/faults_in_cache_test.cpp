// The simulator's faults as the cache receives them: error messages are queued, malformed
// and absurd packets change nothing, sequence faults show as gaps, a new module makes the
// configuration incomplete until its properties arrive.
#include <gtest/gtest.h>

#include "cache/KivoCache.h"
#include "protocol/KivoPacket.h"
#include "sim/Instrument.h"

using namespace kivo::sim;

namespace {

void Feed(KivoCache& cache, const Bytes& p) {
  kivo::KivoPacket packet(p.data(), p.size());
  cache.ProcKivoPacket(&packet);
}

void Drain(Instrument& inst, KivoCache& cache) {
  Bytes p;
  while (inst.PopOutbox(p)) Feed(cache, p);
}

struct FaultsInCache : ::testing::Test {
  void SetUp() override {
    Instrument::Options o;
    o.model.frontEnds = 2;
    inst = std::make_unique<Instrument>(o);
    inst->SetTime(3000, Instrument::Clock::now());
    for (const Bytes& p : inst->Model().ConfigPackets(3000)) Feed(cache, p);
    ASSERT_TRUE(cache.IsInit());
  }
  std::unique_ptr<Instrument> inst;
  KivoCache cache;
};

}  // namespace

TEST_F(FaultsInCache, ErrorMessageIsQueued) {
  inst->QueueError(6, 17, 1, 2, 3, "front end overheated");
  Drain(*inst, cache);
  auto lock = cache.GetLock();
  ASSERT_EQ(cache.GetErrorBuffer(lock).Size(), 1);
  const ErrorMessage m = cache.GetErrorBuffer(lock).Pop();
  EXPECT_EQ(m.level, 6u);
  EXPECT_EQ(m.number, 17u);
  EXPECT_EQ(m.text, "front end overheated");
  EXPECT_TRUE(m.RequiresError());
}

TEST_F(FaultsInCache, MalformedPacketsLeaveTheCacheReady) {
  for (Malformed kind : {Malformed::TruncatedContinuous, Malformed::TruncatedSegment, Malformed::AbsurdDescriptor}) {
    inst->SendMalformed(kind);
    Drain(*inst, cache);
  }
  EXPECT_TRUE(cache.IsInit());
  EXPECT_EQ(cache.GetStatus(), 0);
  // Size 0..2 packets are the links' business (they resynchronise); their bytes are built.
  for (Malformed kind : {Malformed::Size0, Malformed::Size1, Malformed::Size2}) {
    inst->SendMalformed(kind);
    Bytes p;
    ASSERT_TRUE(inst->PopOutbox(p));
    EXPECT_LT(p[0], 3);
  }
}

TEST_F(FaultsInCache, AddedModuleMakesTheConfigurationIncompleteUntilItArrives) {
  const uint8_t id = inst->AddModule();
  Bytes p;
  ASSERT_TRUE(inst->PopOutbox(p));  // the new module's descriptor first
  Feed(cache, p);
  EXPECT_FALSE(cache.IsInit());
  Drain(*inst, cache);  // its properties and the processor descriptor with one more module
  EXPECT_TRUE(cache.IsInit());
  EXPECT_EQ(cache.GetNumProperties(id), static_cast<int>(inst->Model().PropertyCount(id)));
}
