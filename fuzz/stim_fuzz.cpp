// Fuzzes the stimulation parameter string parser and the stimulation word builders: no input
// may crash, read or write out of bounds, or reach undefined behaviour (run under ASan+UBSan).
//
// Input: one mode byte (the last byte, as FuzzedDataProvider takes integers from the end);
// for the word builders raw bytes reinterpreted as doubles and integers
// (so NaN, infinities and denormals appear); the rest is a parameter string.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "client/StimParamManager.h"
#include "client/StimSeqManager.h"
#include "kivolib.h"

namespace {

double RawDouble(FuzzedDataProvider& fdp) {
  double d = 0;
  const auto bytes = fdp.ConsumeBytes<uint8_t>(sizeof d);
  if (!bytes.empty()) std::memcpy(&d, bytes.data(), bytes.size());
  return d;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Sub-ticks (1/32 tick) of output drawn with a non-zero amplitude and the given polarity bit.
// A control word keeps its amplitude and polarity for its whole length; during its first
// `delay` sub-ticks the output is the opposite of its enable bit.
int64_t DrawnSubTicks(const uint32_t* words, size_t n, bool pol) {
  int64_t on = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t w = words[i];
    if ((w & 0x7Fu) == 0 || (((w >> 7) & 1u) != 0) != pol) continue;
    const int64_t length = int64_t{w >> 16} * 32;
    const int64_t delay = std::min<int64_t>((w >> 8) & 0x1Fu, length);
    on += ((w >> 13) & 1u) != 0 ? length - delay : delay;
  }
  return on;
}

// True when `drawn` sub-ticks are within 1.5 sub-ticks of `us` microseconds.
bool DrawnAsAsked(int64_t drawn, double us) {
  constexpr double kSubTickUs = 33.333 / 32;
  return std::fabs(static_cast<double>(drawn) * kSubTickUs - us) <= 1.5 * kSubTickUs;
}

void FuzzBiphase(FuzzedDataProvider& fdp) {
  constexpr int kRoom = 32;
  uint32_t words[kRoom + 1];
  const int max = fdp.ConsumeIntegralInRange<int>(-2, kRoom);
  const double frequency = RawDouble(fdp);
  const double trainLength = RawDouble(fdp);
  const unsigned ampl = fdp.ConsumeIntegral<unsigned>();
  const double pulseWidth = RawDouble(fdp);
  const double delay = RawDouble(fdp);
  const int action = fdp.ConsumeIntegral<int>();
  words[kRoom] = 0xDEADBEEFu;
  const int n = kv_stim_biphase(words, max, frequency, trainLength, ampl, pulseWidth, delay,
                                action);
  Check(n == -1 || (n >= 1 && n < max));  // capacity rule: word k only when max > k
  Check(words[kRoom] == 0xDEADBEEFu);
  if (n > 0) {  // the header holds the period and count asked for, not their low bits
    Check(static_cast<double>((words[0] >> 12) & 0xFFFFu) == std::trunc(30000.0 / frequency));
    Check(static_cast<double>(words[0] & 0xFFFu) == std::trunc(trainLength * frequency * 0.001));
  }
  // A pulse that was written draws both phases as wide as asked (no phase is cut to the
  // low bits of a word's length field).
  const double widthUs = 1000 * pulseWidth;
  if (n > 0 && (ampl & 0x7Fu) != 0) {
    Check(DrawnAsAsked(DrawnSubTicks(words + 1, n - 1, false), widthUs));
    Check(DrawnAsAsked(DrawnSubTicks(words + 1, n - 1, true), widthUs));
  }
}

void FuzzWords(FuzzedDataProvider& fdp) {
  const unsigned a = fdp.ConsumeIntegral<unsigned>();
  const unsigned b = fdp.ConsumeIntegral<unsigned>();
  const unsigned c = fdp.ConsumeIntegral<unsigned>();
  const uint32_t header = kv_stim_header_word(a, b, c);
  Check(header == a + (b & 0xFFFFu) * 4096u + (c & 0xFFFu));
  const uint32_t word = kv_stim_word(a, b, fdp.ConsumeIntegral<int>(), fdp.ConsumeIntegral<int>(),
                                     fdp.ConsumeIntegral<int>(), c, fdp.ConsumeIntegral<int>());
  Check((word >> 16) == (a & 0xFFFFu) && (word & 0x7Fu) == (b & 0x7Fu) &&
        ((word >> 8) & 0x1Fu) == (c & 0x1Fu));
}

void FuzzSequences(FuzzedDataProvider& fdp) {
  StimSeqManager m;
  const int ops = fdp.ConsumeIntegralInRange<int>(0, 64);
  for (int i = 0; i < ops && fdp.remaining_bytes() > 0; ++i) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        m.AddNewSeq(fdp.ConsumeIntegral<unsigned>(), fdp.ConsumeIntegral<unsigned>(),
                    fdp.ConsumeIntegral<unsigned>(),
                    static_cast<StimActionType>(fdp.ConsumeIntegral<int>()));
        break;
      case 1:
        m.AddWordToSeq(fdp.ConsumeIntegralInRange<unsigned>(0, 8), fdp.ConsumeIntegral<unsigned>(),
                       fdp.ConsumeIntegral<unsigned>(), fdp.ConsumeBool(), fdp.ConsumeBool(),
                       fdp.ConsumeBool(), fdp.ConsumeIntegral<unsigned>(), fdp.ConsumeBool());
        break;
      case 2:
        m.AddWordToTop(fdp.ConsumeIntegral<unsigned>(), fdp.ConsumeIntegral<unsigned>(),
                       fdp.ConsumeBool(), fdp.ConsumeBool(), fdp.ConsumeBool(),
                       fdp.ConsumeIntegral<unsigned>(), fdp.ConsumeBool());
        break;
      default: {
        const unsigned index = fdp.ConsumeIntegralInRange<unsigned>(0, 8);
        const auto cmd = m.GetStimCmd(index);
        Check(cmd.empty() == (index >= m.Size()));
        Check((m.GetElec(index) == -1) || index < m.Size());
        break;
      }
    }
  }
  Check(m.GetElecList().size() == m.Size());
  Check(m.GetMaxStimPeriod() >= 0);
}

void FuzzParamString(const std::string& text) {
  const StimParamManager m(text.c_str());
  const bool valid = m.IsValid();
  bool allValid = true;
  for (unsigned i = 0; i < m.Size(); ++i) {
    const bool entry = m.CheckEntry(i);
    allValid = allValid && entry;
    const auto words = m.GetStimCmd(i);
    if (entry) Check(!words.empty());  // a valid train always draws something
    const BiPhasePulseTrain& t = m.GetTrains()[i];
    if (entry) {
      // A valid train's words hold its values, not their low bits: the header's period and
      // count, and each word's amplitude step.
      const uint32_t header = m.GetTAVUControlWord(i);
      Check((header >> 28) == 0);
      Check(static_cast<double>((header >> 12) & 0xFFFFu) == std::trunc(30000.0 / t.frequency));
      Check(static_cast<double>(header & 0xFFFu) ==
            std::trunc(t.trainLength * t.frequency * 1e-6));
      const double cathodicStep = std::trunc(t.cathodicAmplitude);
      const double anodicStep = std::trunc(t.anodicAmplitude);
      for (const uint32_t w : words) {
        const double step = w & 0x7Fu;
        Check(step == 0 || step == cathodicStep || step == anodicStep);
      }
    }
    // A valid train draws each phase as wide as asked (where the amplitudes tell the
    // phases from the idle words); no phase is cut to the low bits of a length field.
    if (entry && (static_cast<int>(t.cathodicAmplitude) & 0x7F) != 0 &&
        (static_cast<int>(t.anodicAmplitude) & 0x7F) != 0) {
      const bool cathodicPol = t.polarity == 0;
      Check(DrawnAsAsked(DrawnSubTicks(words.data(), words.size(), cathodicPol),
                         t.cathodicDuration));
      Check(DrawnAsAsked(DrawnSubTicks(words.data(), words.size(), !cathodicPol),
                         t.anodicDuration));
    }
    m.GetTAVUControlWord(i);
    m.GetPeriod(i);
    m.GetTrainLength(i);
    m.GetElecID(i);
  }
  Check(valid == allValid);
  Check(m.GetElecList().size() == m.Size());
  Check(m.GetMaxTrainLength() >= 0);
  Check(m.GetStimCmd(m.Size()).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const uint8_t mode = fdp.ConsumeIntegral<uint8_t>();
  if (mode & 1) FuzzBiphase(fdp);
  if (mode & 2) FuzzWords(fdp);
  if (mode & 4) FuzzSequences(fdp);
  // The parameter string is read as the instrument client reads it: up to the first NUL.
  FuzzParamString(fdp.ConsumeRemainingBytesAsString());
  return 0;
}
