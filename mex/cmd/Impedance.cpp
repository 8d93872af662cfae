// 'impedance' and 'transceiver': electrode impedances of one front end, and the implant
// transceiver of a wireless front end. The handlers check and convert their inputs; the
// exchanges with the instrument, their waits and diagnostics are kivolib's (kv_imp,
// kv_transceiver_enable, kv_transceiver_status, kv_transceiver_command), whose waits say in
// the console where they are when they take longer than a second.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kivolib.h"
#include "kivolib/ShownWaits.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/ConsoleProgress.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

namespace {
// Users give front ends as 1 to 16. The handlers pass f - 1 to kivolib, which counts them from
// zero.
constexpr int kFrontEnds = 16;
// The most data words a transceiver command carries. The buffer sent is this many words plus two
// header words.
constexpr unsigned kMaxDataWords = 32;

const char kTransceiverUsage[] =
    "usage: kivomex('transceiver', COMMAND, [args]...)\n"
    "       COMMAND can be one of 'enable', 'status', or 'command'\n";
const char kEnableUsage[] =
    "usage: kivomex('transceiver', 'enable', front end index [1-16],\n"
    "      enable_flag [1 enable or 0 disable])";
const char kStatusUsage[] =
    "usage: kivomex('transceiver', 'status', front end index)\n"
    "       front end index is 1-16\n";
const char kCommandUsage[] =
    "usage: kivomex('transceiver', 'command', front end index, command, [data])\n"
    "       front end index is 1-16\n"
    "       command is the command register word\n"
    "       data are the command data\n";

// Reads the first element as a number and truncates it with TruncToInt32.
int FirstInt(const mxArray* in) { return TruncToInt32(mxGetScalar(in)); }

// Ends the command with kivolib's own account of its failure (the text it also printed,
// without the line end) and the identifier of its failure code.
[[noreturn]] void RaiseLibFailure() {
  const char* id = LibFailureId(ErrId::kInternal);
  std::string text = kv_last_error_text();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Raise(id, text);
}

int FrontEnd(const mxArray* in) {
  const int f = FirstInt(in);
  // For example, 0 or 17 is refused before any exchange with the instrument.
  if (f < 1 || f > kFrontEnds) Raise(ErrId::kBadArgument, "front end index out of range");
  return f;
}

// Enable form: inputs from the front end number on.
void TransceiverEnable(int nlhs, mxArray* plhs[], int count, const mxArray* const* args) {
  // count includes the front end itself. One input enables that front end; a second input gives
  // the flag.
  if (count != 1 && count != 2) Raise(ErrId::kUsage, kEnableUsage);
  for (int i = 0; i < count; ++i) RequireNumbers(args[i], kEnableUsage);
  const int f = FrontEnd(args[0]);
  // With no flag given, the flag is 1, which enables the transceiver.
  const int flag = count == 2 ? FirstInt(args[1]) : 1;
  const int result = kv_transceiver_enable(f - 1, flag);
  // Returns 1 when kivolib reports 0 and 0 otherwise, so a failed enable never raises an error.
  SetOutput(nlhs, plhs, 0, DoubleScalar(result == 0 ? 1.0 : 0.0));
}

void TransceiverStatus(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // nrhs also counts the command string and 'status', so the front end is at prhs[2].
  if (nrhs != 3) Raise(ErrId::kUsage, kStatusUsage);
  RequireNumbers(prhs[2], kStatusUsage);
  const int f = FrontEnd(prhs[2]);
  // 32 words, zero-filled, that kv_transceiver_status fills. They are copied into a 32x1 uint16
  // column.
  uint16_t words[32] = {};
  if (kv_transceiver_status(words, f - 1, ConsoleProgress()) != 0)
    Raise(LibFailureId(ErrId::kTimeout), "Unable to get transcever status");
  mxArray* out = mxCreateNumericMatrix(32, 1, mxUINT16_CLASS, mxREAL);
  auto* data = static_cast<uint16_t*>(mxGetData(out));
  for (int k = 0; k < 32; ++k) data[k] = words[k];
  SetOutput(nlhs, plhs, 0, out);
}

}  // namespace

void Impedance(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char kUsage[] = "usage: kivomex('impedance', elec[1-512])";
  // An empty electrode list gets the usage text, the same as a wrong input count.
  if (nrhs != 2 || ListLength(prhs[1]) == 0) Raise(ErrId::kUsage, kUsage);
  RequireNumbers(prhs[1], kUsage);
  // Electrodes the instrument does not have are refused, never measured in place of others.
  const std::vector<unsigned> ids = KnownElectrodeIds(prhs[1]);
  const size_t n = ids.size();
  // One float per electrode, filled by kv_imp in the order of ids. The 1xn row returned keeps that
  // order.
  std::vector<float> values(n);
  if (kv_imp(values.data(), ids.data(), static_cast<int>(n), ConsoleProgress()) != 0) RaiseLibFailure();
  mxArray* row = mxCreateDoubleMatrix(1, n, mxREAL);
  double* out = mxGetPr(row);
  for (size_t i = 0; i < n; ++i) out[i] = values[i];
  SetOutput(nlhs, plhs, 0, row);
}

void Transceiver(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  mexPrintf("Transceiver\n");
  if (nrhs == 1) Raise(ErrId::kUsage, kTransceiverUsage);
  // A number in place of a command word is read as the enable form: kivomex('transceiver', 3, 1)
  // enables front end 3. A number below 1 gets the usage text.
  if (!mxIsChar(prhs[1])) {
    if (FirstInt(prhs[1]) < 1) Raise(ErrId::kUsage, kTransceiverUsage);
    return TransceiverEnable(nlhs, plhs, nrhs - 1, prhs + 1);
  }
  std::string word;
  if (ReadString(prhs[1], 256, &word) != 0) Raise(ErrId::kBadArgument, "Unable to parse string argument");
  if (word == "enable") return TransceiverEnable(nlhs, plhs, nrhs - 2, prhs + 2);
  if (word == "status") return TransceiverStatus(nlhs, plhs, nrhs, prhs);
  // TransceiverCommand gets prhs + 1, so its prhs[0] is the word 'command', prhs[1] the front end,
  // prhs[2] the command word and prhs[3] the data. That is why it requires exactly 4 inputs.
  if (word == "command") return TransceiverCommand(nlhs, plhs, nrhs - 1, prhs + 1);
}

void TransceiverCommand(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // Every input is echoed with its index before any check: strings as text, numbers by their first
  // element, and 0 for an empty array.
  for (int i = 0; i < nrhs; ++i) {
    if (mxIsChar(prhs[i])) {
      std::string text;
      ReadString(prhs[i], 1024, &text);
      mexPrintf("%d. %s\n", i, text.c_str());
    } else {
      mexPrintf("%d. %g\n", i, mxGetNumberOfElements(prhs[i]) > 0 ? mxGetScalar(prhs[i]) : 0.0);
    }
  }
  if (nrhs != 4) Raise(ErrId::kUsage, kCommandUsage);
  RequireNumbers(prhs[1], kCommandUsage);
  RequireNumbers(prhs[2], kCommandUsage);
  const int f = FrontEnd(prhs[1]);
  const double commandValue = mxGetScalar(prhs[2]);
  const uint16_t command = static_cast<uint16_t>(TruncToUint32Wrap(commandValue));
  // A uint16 is a whole number from 0 to 65535, so a value such as 1.5 or -1 can never equal its
  // converted word and is refused.
  if (static_cast<double>(command) != commandValue) Raise(ErrId::kBadArgument, "data format of command word incorrect in conversion");

  const mxArray* data = prhs[3];
  const size_t columns = mxGetN(data);
  if (columns > kMaxDataWords) Raise(ErrId::kBadArgument, "too much data supplied");
  // The data must be one row of at most 32 columns. An empty array, with 0 columns, is allowed and
  // sends no data words.
  if (columns > 0 && mxGetM(data) != 1) Raise(ErrId::kBadArgument, "data format incorrect");
  // Word 0 is the command, word 1 the count of data words, and the words from 2 on are the data.
  // The zero padding means all 34 words are always sent.
  std::vector<uint16_t> words(2 + kMaxDataWords, 0);
  words[0] = command;
  words[1] = static_cast<uint16_t>(columns);
  if (mxIsDouble(data)) {
    const double* in = mxGetPr(data);
    for (size_t i = 0; i < columns; ++i) {
      const uint16_t w = static_cast<uint16_t>(TruncToUint32Wrap(in[i]));
      if (static_cast<double>(w) != in[i]) Raise(ErrId::kBadArgument, "data format incorrect in conversion");
      words[2 + i] = w;
    }
  } else if (mxIsUint16(data)) {
    const auto* in = static_cast<const uint16_t*>(mxGetData(data));
    // uint16 data is already in word form, so it is copied without a conversion check.
    for (size_t i = 0; i < columns; ++i) words[2 + i] = in[i];
  } else {
    Raise(ErrId::kBadArgument, "conversion from data type is not yet implemented");
  }
  if (kv_transceiver_command(f - 1, words.data(), ConsoleProgress()) != 0)
    Raise(LibFailureId(ErrId::kInternal), "command failed");
  // Returns 1 only after kivolib reports the command as done.
  SetOutput(nlhs, plhs, 0, DoubleScalar(1.0));
}

}  // namespace KivoMexFcn
