// 'digout': sets digital outputs (SMA outputs 1 to 4, the parallel port 5) in one packet.
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

// Outputs and values must be the same size. Each output number from 1 to 5 becomes a zero-based
// channel (3 becomes 2), each value is converted with TruncToUint32Wrap, and all go out in a
// single SetDigitalOutputs call. Nothing is returned.
void Digout(int, mxArray*[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: kivomex('digital', outputs, values)";
  if (nrhs <= 2) Raise(ErrId::kUsage, kUsage);
  const mxArray* outputs = prhs[1];
  const mxArray* values = prhs[2];
  RequireNumbers(outputs, kUsage);
  RequireNumbers(values, kUsage);
  const auto dims = mxGetNumberOfDimensions(outputs);
  bool same = dims == mxGetNumberOfDimensions(values);
  // The size check runs dimension by dimension and stops at the first mismatch.
  for (decltype(mxGetNumberOfDimensions(outputs)) d = 0; same && d < dims; ++d) same = mxGetDimensions(outputs)[d] == mxGetDimensions(values)[d];
  if (!same) Raise(ErrId::kBadArgument, "outputs and values sizes must match");
  // Only two-dimensional arrays pass, as MATLAB arrays always have at least two dimensions.
  if (dims > 2) Raise(ErrId::kBadArgument, "dimensions must be less than 2");

  const std::vector<double> numbers = AllNumbers(outputs);
  const std::vector<double> settings = AllNumbers(values);
  // The sizes already matched above, so count equals both lengths.
  const size_t count = numbers.size() < settings.size() ? numbers.size() : settings.size();
  std::vector<unsigned> channels(count);
  std::vector<unsigned> words(count);
  for (size_t i = 0; i < count; ++i) {
    if (!(numbers[i] >= 1 && numbers[i] <= 5)) Raise(ErrId::kBadArgument, "invalid output.");  // NaN too
    channels[i] = static_cast<unsigned>(TruncToInt32(numbers[i]) - 1);
    words[i] = TruncToUint32Wrap(settings[i]);
  }
  kv::SetDigitalOutputs(channels.data(), words.data(), static_cast<unsigned>(count));
}

}  // namespace KivoMexFcn
