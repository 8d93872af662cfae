// The command layer's look at a stream before a window read: found, sampled or events, and
// how many samples its ring holds.
#include "LibFrame.h"
#include "kivolib/Commands.h"
#include "protocol/KivoStreamDescriptors.h"

namespace kv {

namespace {
// The stream types' texts (the protocol's enumeration of descriptor stream types).
const char* KindText(unsigned type) {
  static const char* const kTexts[] = {"Invalid", "Continuous", "Spike",       "Digital", "Digest",
                                       "Multi-Part", "Nev Legacy", "Proprietary", "Float"};
  return type < sizeof kTexts / sizeof kTexts[0] ? kTexts[type] : "Invalid";
}
}  // namespace

StreamShape ContStreamShape(unsigned electrode, const std::string& stream) {
  return Answer(StreamShape(), [&](KivoCache& cache) {
    StreamShape shape;
    const CachedProperty stored = cache.GetOutputStreamDesc(static_cast<int>(electrode), stream.c_str());
    const kivo::KivoOutputStreamDesc desc(stored);
    if (desc.Bytes().empty() || desc.NotOffered()) return shape;
    shape.found = true;
    const unsigned type = desc.streamType().value_or(0);
    shape.kind = KindText(type);
    // The types whose samples the continuous rings keep.
    shape.continuous = type == 1 || type == 4 || type == 8;
    shape.period = desc.samplePeriod().value_or(0);
    if (shape.continuous && shape.period > 0) shape.mostSamples = ModuleData::kContRingTicks / shape.period;
    return shape;
  });
}

}  // namespace kv
