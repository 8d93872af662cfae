// 'digin': the buffered digital input events, or the capture-on-bit-change setting.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "kivomex/StartUpOptions.h"
#include "protocol/KivoDataPackets.h"
#include "protocol/KivoScalars.h"

namespace KivoMexFcn {

namespace {
// The most events one read asks for; any that arrived beyond this many since the previous read are
// reported as lost.
constexpr unsigned kMaxEvents = 1024;

mxArray* Uint16Of(uint16_t v) { return Uint16Scalar(v); }

// Warnings stay on when no start-up options are addressed (null) and otherwise follow their
// warnings flag.
bool WarningsOn() {
  const StartUpOptions* options = AddressedStartUpOptions();
  return options == nullptr || options->warnings;
}

// Reads at most kMaxEvents events along with the number that arrived since the previous read; for
// example, 1500 arrived and 1024 returned gives a warning of 476 lost events.
void Events(int nlhs, mxArray* plhs[]) {
  uint64_t arrived = 0;
  const std::vector<kivo::KivoDigitalEventPacket> events = kv::ReadDigitalEvents(kMaxEvents, &arrived);
  const size_t k = events.size();
  // More arrived since the previous read than one read returns: the older ones are gone.
  if (arrived > k && WarningsOn()) {
    // snprintf cuts the text to fit the 128-byte buffer rather than overrun it.
    char text[128];
    std::snprintf(text, sizeof text, "Lost %" PRIu64 " digital input events: more than %u arrived since the previous read",
                  arrived - k, kMaxEvents);
    mexWarnMsgTxt(text);
  }

  // Three outputs: the count, the times and the event values; only those the caller has
  // room for are made.
  const int slots = OutputSlots(nlhs);
  // The count is offered as the first output even when no events came.
  SetOutput(nlhs, plhs, 0, DoubleScalar(static_cast<double>(k)));
  if (slots > 1) {
    std::vector<double> times(k);
    for (size_t i = 0; i < k; ++i) times[i] = static_cast<double>(events[i].time());
    SetOutput(nlhs, plhs, 1, DoubleRow(times));
  }
  if (slots > 2) {
    static const char* kFields[] = {"reason", "sma1", "sma2", "sma3", "sma4", "parallel"};
    // Holds one struct element per event, with each field a uint16 scalar; with no events this is
    // a 1 x 0 struct array.
    mxArray* values = mxCreateStructMatrix(1, k, 6, kFields);
    for (size_t i = 0; i < k; ++i) {
      const kivo::KivoDigitalEventPacket& e = events[i];
      mxSetFieldByNumber(values, i, 0, Uint16Of(e.reason()));
      mxSetFieldByNumber(values, i, 1, Uint16Of(e.sma1()));
      mxSetFieldByNumber(values, i, 2, Uint16Of(e.sma2()));
      mxSetFieldByNumber(values, i, 3, Uint16Of(e.sma3()));
      mxSetFieldByNumber(values, i, 4, Uint16Of(e.sma4()));
      mxSetFieldByNumber(values, i, 5, Uint16Of(e.parallel()));
    }
    SetOutput(nlhs, plhs, 2, values);
  }
}
}  // namespace

// With only the command name, the buffered events are read. Otherwise the second argument names a
// setting, and any name other than 'bit-change' returns with no output and no error.
void Digin(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs == 1) {
    Events(nlhs, plhs);
    return;
  }
  std::string setting;
  if (ReadString(prhs[1], 128, &setting) != 0) Raise(ErrId::kBadArgument, "invalid stream string provided for stream_type");
  if (setting != "bit-change") return;

  // The stored property is parsed as a boolean; no bytes or a negative id means the instrument
  // offers no such setting.
  const kv::Property stored = kv::LookUp(kv::Setting::kDigitalBitChange);
  const kivo::KivoBool current(kivo::ByteView(stored.bytes.data(), stored.bytes.size()));
  const int module = stored.module;
  const int id = stored.id;
  if (current.Bytes().empty() || id < 0) Raise(ErrId::kNotFound, "Digital IO not available");
  if (nrhs == 2) {
    // A value that does not parse reads as 0, so the query then returns 0.
    if (nlhs >= 1) SetOutput(nlhs, plhs, 0, DoubleScalar(current.value().value_or(0) != 0 ? 1.0 : 0.0));
    return;
  }
  RequireNumbers(prhs[2], "usage: kivomex('digin', 'bit-change', [value (0|1)])");
  const bool value = ScalarOf(prhs[2]) != 0.0;  // NaN counts as not 0
  // The module and id come from the property looked up above. The returned value is the one sent,
  // not one read back.
  SendBool(static_cast<unsigned>(module), static_cast<unsigned>(id), value);
  if (nlhs >= 1) SetOutput(nlhs, plhs, 0, DoubleScalar(value ? 1.0 : 0.0));
}

}  // namespace KivoMexFcn
