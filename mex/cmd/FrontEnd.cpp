// The front ends' hardware selections: 'fastsettle' (fast settle source and duration),
// 'adc2phys' (ADC resolution) and 'lowcorner' (the hardware filter's low corner).
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/FrontEndWide.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoScalars.h"

namespace KivoMexFcn {

namespace {
// The 'adc2phys' and 'lowcorner' value check and confirmed write of a selection.
void WriteSelection(const mxArray* valueInput, const kv::Property& box) {
  // A one-based value is checked as zero-based against the selection's item count: with 3 items, 3
  // passes as index 2 and 4 is refused. The write is then confirmed.
  const double v = ScalarOf(valueInput);
  const unsigned count = kivo::KivoComboBox(kivo::ByteView(box.bytes.data(), box.bytes.size())).itemCount().value_or(0);
  if (TruncToUint32Wrap(v - 1.0) >= count) RaiseF(ErrId::kBadArgument, "Selection must be between 1 and %d", static_cast<int>(count) + 1);
  if (!kv::ConfirmSelection(box, static_cast<uint16_t>(TruncToUint32Wrap(v - 1.0))))
    Raise(LibFailureId(ErrId::kTimeout), "failed to set selection");
}

// Parses a property's bytes as a selection box.
kivo::KivoComboBox Box(const kv::Property& p) { return kivo::KivoComboBox(kivo::ByteView(p.bytes.data(), p.bytes.size())); }
}  // namespace

// Takes a type, an electrode, an optional source and an optional duration. With a source given,
// the source is written and confirmed, then the duration is checked and written, then the
// shared-setting warning is given. The outputs are the one-based source, the source labels and,
// with exactly three outputs, the duration.
void FastSettle(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: kivomex('fastsettle', type ('stim', 'digin'), elec, ...')";
  if (nrhs <= 2) Raise(ErrId::kUsage, kUsage);
  std::string type;
  if (ReadString(prhs[1], 16, &type) == 1)
    Raise(ErrId::kUsage, "invalid sub-command\n\tusage: kivomex('fastsettle', type ('stim', 'digin'), elec, ...')");
  // Only arguments 2 to 4 are checked as numbers.
  for (int i = 2; i < nrhs && i <= 4; ++i) RequireNumbers(prhs[i], kUsage);
  const double number = ElectrodeNumber(prhs[2]);
  // A duration that is no length of time is refused before anything is written.
  const float newDuration = nrhs == 5 ? static_cast<float>(DurationMs(prhs[4], "fast settle duration")) : 0.0f;
  // The electrode number as the caller gave it, used in messages.
  const int shown = TruncToInt32(number);

  kv::FastSettle fs;
  // Every result but kOk raises, so fs is used below only once it was found.
  switch (kv::FindFastSettle(ElectrodeIdFromNumber(number), type, &fs)) {
    case kv::FastSettleResult::kOk: break;
    case kv::FastSettleResult::kNoModule: RaiseF(ErrId::kNotFound, "invalid electrode - %d", shown);
    case kv::FastSettleResult::kNotSupportedModule: Raise(ErrId::kNotFound, kv::FastSettleUnsupportedText(fs.label));
    case kv::FastSettleResult::kBadType:
      Raise(ErrId::kUsage, "invalid sub-command\n\tusage: kivomex('fastsettle', type ('stim', 'digin'),...')");
    case kv::FastSettleResult::kNoSelection: RaiseF(ErrId::kNotFound, "electrode %d does not support fast settle", shown);
  }
  const kivo::KivoComboBox box = Box(fs.selection);
  const unsigned count = box.itemCount().value_or(0);
  // The stored duration is read before any write. It is the third output when no new duration is
  // given, and it supplies the minimum quoted on a refusal.
  const kivo::KivoFloat durationNow(kivo::ByteView(fs.duration.bytes.data(), fs.duration.bytes.size()));

  double selection = box.selection().value_or(0) + 1.0;
  double durationOut = durationNow.value().value_or(0);
  if (nrhs >= 4) {
    const int v = TruncToInt32(ScalarOf(prhs[3]));
    // The source must lie from 1 to the item count.
    if (v < 1 || static_cast<unsigned>(v) > count) Raise(ErrId::kBadArgument, "invalid fast settle source");
    if (!kv::ConfirmSelection(fs.selection, static_cast<uint16_t>(v - 1)))
      Raise(LibFailureId(ErrId::kTimeout), "failed to set selection");
    selection = v;
    // Because the source is confirmed first, a duration refused here comes after a source that was
    // already written.
    if (nrhs == 5) {
      const float d = newDuration;
      if (!fs.duration.present()) RaiseF(ErrId::kNotFound, "electrode %d does not support fast settle", shown);
      // Only a duration below the minimum is refused; any other check result goes on to the write.
      if (kv::CheckFastSettleDuration(fs, d) == kv::DurationCheck::kBelowMinimum)
        RaiseF(ErrId::kBadArgument, "fast settle duration must be greater than %4.2f", static_cast<double>(durationNow.minimum().value_or(0)));
      kv::WriteFastSettleDuration(fs, d, true);
      durationOut = d;
    }
    const unsigned id = ElectrodeIdFromNumber(number);
    WarnFrontEndWide({id}, {id}, "fast settle ('" + type + "')", [&type](unsigned e) {
      kv::FastSettle other;
      return kv::FindFastSettle(e, type, &other) == kv::FastSettleResult::kOk ? PlaceOf(other.selection)
                                                                               : SettingPlace{};
    });
  }
  SetOutput(nlhs, plhs, 0, DoubleScalar(selection));
  if (nlhs >= 2) {
    mxArray* cell = mxCreateCellMatrix(count, 1);
    // Each label comes from fs.choices, or is an empty text where fewer labels than items were
    // found.
    for (unsigned k = 0; k < count; ++k) mxSetCell(cell, k, mxCreateString(k < fs.choices.size() ? fs.choices[k].c_str() : ""));
    SetOutput(nlhs, plhs, 1, cell);
  }
  if (nlhs == 3) SetOutput(nlhs, plhs, 2, DoubleScalar(durationOut));
}

// Takes an electrode and an optional value. With only an electrode, the one-based ADC resolution
// selection is returned. Otherwise it is written through WriteSelection and the shared-setting
// warning follows, with no output.
void ADC2Phys(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: kivomex('adc2phys', elec, [value 1-3]')";
  if (nrhs == 1) Raise(ErrId::kUsage, kUsage);
  for (int i = 1; i < nrhs && i <= 2; ++i) RequireNumbers(prhs[i], kUsage);
  const double number = ElectrodeNumber(prhs[1]);
  const unsigned id = ElectrodeIdFromNumber(number);
  const kv::Property box = kv::LookUp(kv::Setting::kAdcResolution, id);
  if (box.bytes.empty()) RaiseF(ErrId::kNotFound, "electrode %d does not support ADC resolution changes", TruncToInt32(number));
  if (nrhs == 2) {
    SetOutput(nlhs, plhs, 0, DoubleScalar(Box(box).selection().value_or(0) + 1.0));
    return;
  }
  WriteSelection(prhs[2], box);
  WarnFrontEndWide({id}, {id}, "the ADC resolution", PlaceOfSetting(kv::Setting::kAdcResolution));
}

// Takes electrodes and an optional value, and queries or writes one electrode at a time. Skipped
// electrodes are collected and warned about after the loop.
void HwLowCorner(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: kivomex('lowcorner', elec(s), [value 1-8]')";
  if (nrhs == 1) Raise(ErrId::kUsage, kUsage);
  for (int i = 1; i < nrhs && i <= 2; ++i) RequireNumbers(prhs[i], kUsage);
  const std::vector<double> numbers = ElectrodeNumbers(prhs[1]);
  bool haveSelection = false;
  double selection = 0;
  // Electrodes skipped, said once for the call: those the instrument lacks and those whose
  // low corner is fixed.
  std::vector<long long> invalid, fixed;
  // named holds every electrode asked about. written holds those whose front end received the
  // value, including ones sharing a property already written.
  std::vector<unsigned> named, written;
  // The writes go out electrode by electrode with up to kv::kWriteWindow awaiting their
  // echo; a value check that fails is reported once every earlier write was confirmed, as
  // one write at a time would have met it. The window is gone before anything is raised.
  bool writeFailed = false;
  int refusedCount = -1;  // the item count a refused value was checked against
  {
    // The writes object lives only inside this block, so its window is closed before the warnings
    // and raises below.
    kv::ConfirmedWrites writes;
    std::set<std::pair<int, int>> sent;  // (module, id) of the properties written
    // In query mode the value is never used.
    const double v = nrhs == 2 ? 0.0 : ScalarOf(prhs[2]);
    for (double number : numbers) {
      const unsigned id = ElectrodeIdFromNumber(number);
      named.push_back(id);
      // An electrode whose hardware module is zero or less is counted as invalid.
      if (kv::HardwareModule(id) <= 0) {
        invalid.push_back(static_cast<long long>(number));
        continue;
      }
      const kv::Property box = kv::LookUp(kv::Setting::kLowCorner, id);
      if (box.bytes.empty()) {
        fixed.push_back(static_cast<long long>(number));
        continue;
      }
      if (nrhs == 2) {
        haveSelection = true;
        // In query mode the output is the selection of the last electrode that has the property.
        selection = Box(box).selection().value_or(0) + 1.0;
        continue;
      }
      const unsigned count = Box(box).itemCount().value_or(0);
      // A refused value first finishes the pending writes; if their confirmation fails, that
      // failure is raised instead of the refusal. Either way, later electrodes are not visited.
      if (TruncToUint32Wrap(v - 1.0) >= count) {
        if (!writes.Finish()) writeFailed = true;
        else refusedCount = static_cast<int>(count);
        break;
      }
      // Electrodes of one front end share the property: it is written once.
      if (!sent.insert({box.module, box.id}).second) {
        written.push_back(id);
        continue;
      }
      // The write is queued. A false return stops the loop and is reported as a failure.
      if (!writes.Selection(box, static_cast<uint16_t>(TruncToUint32Wrap(v - 1.0)))) {
        writeFailed = true;
        break;
      }
      written.push_back(id);
    }
    // The pending writes are finished here only when the loop neither finished nor abandoned them
    // already.
    if (!writeFailed && refusedCount < 0 && !writes.Finish()) writeFailed = true;
  }
  // The wording switches between one and several; RangesText renders the numbers.
  if (!invalid.empty())
    Warn(WarnId::kNotFound, std::string(invalid.size() > 1 ? "Electrode IDs " : "Electrode ID ") + RangesText(invalid) +
                                (invalid.size() > 1 ? " are invalid" : " is invalid"));
  if (!fixed.empty())
    Warn(WarnId::kFixed, std::string("The hardware filter low corner for electrode") + (fixed.size() > 1 ? "s " : " ") +
                             RangesText(fixed) + (fixed.size() > 1 ? " is fixed" : " is fixed"));
  // The front-end-wide warning is given only when no write failed and something was written. It
  // receives both the written and the named electrodes.
  if (!writeFailed && !written.empty())
    WarnFrontEndWide(written, named, "the hardware filter low corner", PlaceOfSetting(kv::Setting::kLowCorner));
  // A write failure outranks a refused value, and both are raised after the warnings.
  if (writeFailed) Raise(LibFailureId(ErrId::kTimeout), "failed to set selection");
  if (refusedCount >= 0) RaiseF(ErrId::kBadArgument, "Selection must be between 1 and %d", refusedCount + 1);
  // An output exists only when a query found at least one electrode with the property; writes
  // return nothing.
  if (haveSelection) SetOutput(nlhs, plhs, 0, DoubleScalar(selection));
}

}  // namespace KivoMexFcn
