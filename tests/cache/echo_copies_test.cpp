// Reports of a property that the network delayed or repeated: a copy is never filed, so it
// neither puts back an older value nor passes for the answer to a write sent after its
// original, even when it was made in the same tick (33 us) as a later report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CacheTestSupport.h"
#include "protocol/KivoScalars.h"

namespace {

using kivo::sim::InstrumentModel;
using namespace cachetest;

class EchoCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    Prime(cache, model);
    enable = static_cast<uint16_t>(model.GlobalStimEnable());
  }
  // The instrument's clock reaches `t`, then it reports the enable stamped `stamp`.
  void Report(bool on, uint32_t stamp) { Feed(cache, Config(0, enable, kivo::KivoBool::Build(on), stamp)); }
  void Tick(uint32_t t) { Feed(cache, Packet(1, 0, 1, t, 0, 0, 0)); }
  int Value() {
    const CachedProperty p = cache.CopyKivoProperty(0, enable);
    return p.size() > 4 ? p.data()[4] : -1;
  }
  bool Fresh(const KivoCache::EchoMark& mark) {
    const auto lock = cache.GetLock();
    return cache.EchoIsFresh(lock, 0, enable, mark);
  }

  InstrumentModel model{SmallInstrument(1)};
  KivoCache cache;
  uint16_t enable = 0;
};

// Each row: the reports the cache already holds (value, stamp), the newest time before the
// write's mark, then one report after the mark: is it filed, and does it confirm the write?
TEST_F(EchoCopies, CopiesAreNeitherFiledNorTakenForAnAnswer) {
  struct Filed {
    bool on;
    uint32_t stamp;
  };
  struct Case {
    const char* what;
    std::vector<Filed> before;
    uint32_t clock;  // the newest instrument time when the write leaves
    Filed after;
    int value;    // what the cache holds then
    bool fresh;   // whether it confirms the write
  };
  // Stamps and times from the row's own start, the rows 5000 ticks apart.
  const Case cases[] = {
      {"a new report in a later tick", {{false, 1000}}, 1000, {false, 1001}, 0, true},
      {"the answer in the write's own tick, another value", {{false, 1000}}, 1000, {true, 1000}, 1, true},
      {"a repeated copy of the report held", {{true, 1000}}, 1000, {true, 1000}, 1, false},
      {"a late copy of an older report of the same tick", {{false, 1000}, {true, 1000}}, 1000, {false, 1000}, 1, false},
      // The limit: off, on and off again within one tick cannot be told from a late copy of
      // the first off; the second off is not filed (a switch-off would be repeated).
      {"off, on, off in one tick", {{false, 1000}, {true, 1000}, {false, 1000}}, 1000, {true, 1000}, 1, false},
      {"a copy stamped before the report held", {{false, 900}, {true, 1000}}, 1000, {false, 900}, 1, false},
      {"an old tick's report after the clock moved on", {{false, 1000}}, 2000, {true, 1000}, 1, false},
  };
  uint32_t start = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start += 5000;
    for (const Filed& f : c.before) {
      Tick(start + f.stamp);
      Report(f.on, start + f.stamp);
    }
    Tick(start + c.clock);
    const KivoCache::EchoMark mark = cache.MarkForEcho();
    Report(c.after.on, start + c.after.stamp);
    EXPECT_EQ(Value(), c.value);
    EXPECT_EQ(Fresh(mark), c.fresh);
  }
}

// A clock reset forgets the tick's record: the restarted instrument's first report is filed.
TEST_F(EchoCopies, AClockResetForgetsTheRecord) {
  Tick(5000);
  Report(false, 5000);
  Report(true, 5000);
  {
    const auto lock = cache.GetLock();
    cache.GetModuleDataLocked(lock, 0)->ForgetStamps();
  }
  Report(false, 5000);
  EXPECT_EQ(Value(), 0);
}

}  // namespace
