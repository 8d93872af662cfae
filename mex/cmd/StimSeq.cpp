// 'stimseq': per-electrode stimulation sequences from a struct array. Every value of every
// element is checked before anything is written; a request that fails a check sends nothing.
#include <cmath>
#include <string>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

namespace {

constexpr unsigned kMaxElectrodeId = 512;
constexpr uint32_t kMaxRepeats = 4095;
// The sequence header holds the period in 16 bits: a longer one would repeat the sequence
// at a different rate than asked.
constexpr int64_t kMaxPeriod = 0xFFFF;
constexpr int kItemFields = 7;

int ReadAction(const mxArray* field) {
  std::string text;
  if (ReadString(field, 16, &text) == 0) {
    const int action = kv::StimActionFromName(text);
    if (action >= 0) return action;
  }
  Raise(ErrId::kBadArgument, "invalid action string.  Must be one of 'immed', 'curcyc', 'allcyc', 'trigger', or 'at-time'");
}

bool IsInteger(double v) { return std::isfinite(v) && v == std::trunc(v); }
bool IsBit(double v) { return v == 0.0 || v == 1.0; }

struct Item {
  double length, pol, ampl, enable, ampSelect, fs, delay;
};

Item ReadItem(const mxArray* seq, size_t i) {
  const int fields = mxGetNumberOfFields(seq);
  for (int f = 0; f < fields && f < kItemFields; ++f) {
    const mxArray* value = mxGetFieldByNumber(seq, i, f);
    if (value == nullptr || !mxIsNumeric(value)) Raise(ErrId::kBadArgument, "sequence fields must be numeric");
    if (mxGetScalar(value) < 0) Raise(ErrId::kBadArgument, "sequence fields must be >= 0");
  }
  struct Named {
    const char* name;
    const char* missing;
    double Item::*slot;
  };
  static constexpr Named kFields[] = {
      {"length", "bad length", &Item::length}, {"pol", "bad pol", &Item::pol},
      {"ampl", "bad ampl", &Item::ampl},       {"enable", "bad enable", &Item::enable},
      {"ampSelect", "bad ampSelect", &Item::ampSelect}, {"fs", "bad fs", &Item::fs},
      {"delay", "bad delay", &Item::delay},
  };
  Item item{};
  for (const Named& n : kFields) {
    const mxArray* value = mxGetField(seq, i, n.name);
    if (value == nullptr) Raise(ErrId::kBadArgument, n.missing);
    if (!mxIsNumeric(value)) Raise(ErrId::kBadArgument, "sequence fields must be numeric");
    item.*(n.slot) = mxGetScalar(value);
  }
  return item;
}

void CheckItem(const Item& it, int number, const kv::StimAmplitudeLimit& limit) {
  if (!IsInteger(it.length))
    RaiseF(ErrId::kBadArgument, "stim seq item [%d]: 'length' field [%f] is invalid - (must be an integer)", number, it.length);
  if (it.length == 0) Raise(ErrId::kBadArgument, "length must be > 0");
  if (!IsBit(it.pol))
    RaiseF(ErrId::kBadArgument, "stim seq item [%d]: 'pol' field [%f] is invalid - (must be the integer 0 or 1)", number, it.pol);
  if (!IsInteger(it.ampl) || it.ampl < 0 || it.ampl > limit.max) {
    if (limit.at20uA)
      RaiseF(ErrId::kBadArgument, "stim seq item [%d]: 'ampl' field [%f] is invalid - (must be an integer from 0 through 75 when stim "
             "res. is 20 uA)",
             number, it.ampl);
    RaiseF(ErrId::kBadArgument, "stim seq item [%d]: 'ampl' field [%f] is invalid - (must be an integer from 0 through %d)", number,
           it.ampl, limit.max);
  }
  if (!IsBit(it.enable))
    RaiseF(ErrId::kBadArgument, "stim seq item [%d]: 'enable' field [%f] is invalid - (must be the integer 0 or 1)", number, it.enable);
  if (!IsBit(it.fs))
    RaiseF(ErrId::kBadArgument, "stim seq item [%d]: 'fs' (a.k.a. fast settle) field [%f] is invalid - (must be the integer 0 or 1)",
           number, it.fs);
  if (!IsBit(it.ampSelect))
    RaiseF(ErrId::kBadArgument, "stim seq item [%d]: 'ampSelect' field [%f] is invalid - (must be the integer 0 or 1)", number,
           it.ampSelect);
  if (!IsInteger(it.delay) || it.delay < 0 || it.delay > 31)
    RaiseF(ErrId::kBadArgument, "stim seq item [%d]: 'delay' field [%f] is invalid - (must be an integer from 0 through 31)", number,
           it.delay);
}

// Reads and checks element k of the request.
kv::StimSeqRequest ReadElement(const mxArray* request, size_t k) {
  kv::StimSeqRequest out;
  if (const mxArray* a = mxGetField(request, k, "action")) out.action = ReadAction(a);
  const mxArray* repeatsIn = mxGetField(request, k, "repeats");
  const mxArray* elecIn = mxGetField(request, k, "elec");
  const mxArray* periodIn = mxGetField(request, k, "period");
  const mxArray* seq = mxGetField(request, k, "seq");
  if (repeatsIn == nullptr) Raise(ErrId::kBadArgument, "bad repeats");
  if (elecIn == nullptr) Raise(ErrId::kBadArgument, "bad elec");
  if (periodIn == nullptr) Raise(ErrId::kBadArgument, "bad period");

  if (!mxIsNumeric(repeatsIn)) Raise(ErrId::kBadArgument, "invalid repeats. Must be numeric.");
  const uint32_t repeats = TruncToUint32Wrap(mxGetScalar(repeatsIn));
  if (repeats == 0) Raise(ErrId::kBadArgument, "invalid repeats. Must be 1 or greater.");
  if (repeats > kMaxRepeats) Raise(ErrId::kBadArgument, "invalid repeats. Must be less than 4096.");
  if (!mxIsNumeric(elecIn)) Raise(ErrId::kBadArgument, "invalid electrode IDs. Must be numeric.");
  // One electrode, a whole number: a fraction, NaN or a list never stands for electrode 1.
  const double elecNumber = mxGetScalar(elecIn);
  if (mxGetNumberOfElements(elecIn) != 1 || !std::isfinite(elecNumber) || elecNumber != std::trunc(elecNumber))
    Raise(ErrId::kBadArgument, "invalid electrode IDs. Must be one whole number.");
  const uint32_t electrode = ElectrodeIdFromNumber(elecNumber);
  if (electrode > kMaxElectrodeId) Raise(ErrId::kBadArgument, "invalid electrode IDs.");
  if (!mxIsNumeric(periodIn)) Raise(ErrId::kBadArgument, "invalid period. Must be numeric.");
  const int64_t period = TruncToInt64(mxGetScalar(periodIn));
  if (period < 1) Raise(ErrId::kBadArgument, "invalid period. Must be 1 or greater.");
  if (period > kMaxPeriod) Raise(ErrId::kBadArgument, "invalid period. Must be less than 65536.");
  out.electrode = electrode;
  out.period = static_cast<unsigned>(period);
  out.repeats = repeats;

  const kv::StimAmplitudeLimit limit = kv::AmplitudeLimit(electrode);
  double total = 0;
  const size_t items = (seq != nullptr && mxIsStruct(seq)) ? mxGetNumberOfElements(seq) : 0;
  if (seq != nullptr && !mxIsStruct(seq) && !mxIsEmpty(seq)) Raise(ErrId::kBadArgument, "sequence fields must be numeric");
  for (size_t i = 0; i < items; ++i) {
    const Item it = ReadItem(seq, i);
    total = std::trunc(total + it.length);
    CheckItem(it, static_cast<int>(i + 1), limit);
    kv::StimSeqItem word;
    word.length = static_cast<unsigned>(it.length);
    word.ampl = static_cast<unsigned>(it.ampl);
    word.pol = it.pol != 0;
    word.enable = it.enable != 0;
    word.ampSelect = it.ampSelect != 0;
    word.delay = static_cast<unsigned>(it.delay);
    word.fs = it.fs != 0;
    out.items.push_back(word);
  }
  if (static_cast<double>(period) < total) Raise(ErrId::kBadArgument, "Total sequence duration must be less than period.");
  return out;
}

}  // namespace

void StimSeq(int, mxArray*[], int nrhs, const mxArray* prhs[]) {
  if (nrhs <= 1) Raise(ErrId::kUsage, "usage: kivomex('stimseq', stim_cmd");
  const mxArray* request = prhs[1];
  // A text or a number is not a request: refused rather than taken as no sequences.
  if (!mxIsStruct(request) && !mxIsEmpty(request)) Raise(ErrId::kBadArgument, "usage: kivomex('stimseq', stim_cmd");
  std::vector<kv::StimSeqRequest> sequences;
  const size_t elements = mxIsStruct(request) ? mxGetNumberOfElements(request) : 0;
  for (size_t k = 0; k < elements; ++k) sequences.push_back(ReadElement(request, k));
  const kv::StimResult result = kv::SendStimSequences(sequences);
  if (result == kv::StimResult::kEnableNotConfirmed) Raise(ErrId::kTimeout, "failed to set property");
  // Nothing to stimulate (an empty request), or a switch-off before it that could not be
  // confirmed: nothing was sent, the enable was not touched.
  if (result == kv::StimResult::kNothing) Raise(ErrId::kBadArgument, kv_last_error_text());
  if (result == kv::StimResult::kStimNotOff) Raise(ErrId::kStimulationNotOff, kv_last_error_text());
  // An electrode that cannot stimulate (none on this instrument, or a front end without
  // stimulation): nothing was sent and the enable is as it was; the script hears of it
  // rather than taking the sequences for sent.
  if (result == kv::StimResult::kNoAddress) Raise(ErrId::kNotFound, "stim string included invalid electrode(s)");
}

}  // namespace KivoMexFcn
