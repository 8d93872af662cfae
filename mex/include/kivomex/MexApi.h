#pragma once
// The MEX and array interface for the command handlers. Each build puts its host's mex.h
// first on the include path (Octave's, MATLAB's, or the test host's in mex/testhost), so
// the handlers are written once against the host's own names.
//
// Raising errors: hosts leave a MEX function differently on mexErrMsgTxt (one throws its
// own exception, another may jump out without running destructors). The handlers therefore
// never call the host's function: inside the plug-in, mexErrMsgTxt and mexErrMsgIdAndTxt
// throw KivoMexFcn::MexError; mexFunction catches it once every lock and buffer of the
// command has been released by unwinding, copies the text to static storage and raises it
// with the host there, owning nothing.
#include <mex.h>

#include <string>

namespace KivoMexFcn {

// The identifiers the plug-in's errors carry (err.identifier), one per kind of failure, so
// that scripts can branch on the kind rather than on the text.
namespace ErrId {
constexpr const char* kUsage = "kivomex:usage";              // a command or its form unknown
constexpr const char* kBadArgument = "kivomex:badArgument";  // an argument of the wrong type or range
constexpr const char* kNotFound = "kivomex:notFound";        // electrode, stream, operator... absent
constexpr const char* kTimeout = "kivomex:timeout";          // no answer in time
constexpr const char* kRefused = "kivomex:refused";          // the instrument or an operator said no
constexpr const char* kNotConnected = "kivomex:notConnected";  // no instrument or no configuration
constexpr const char* kLinkLost = "kivomex:linkLost";        // the packet server's connection ended
constexpr const char* kStale = "kivomex:stale";              // the newest packet is too old
constexpr const char* kClosed = "kivomex:closed";            // the plug-in closed the connection
constexpr const char* kInternal = "kivomex:internal";        // anything else
constexpr const char* kStimulationNotOff = "kivomex:stimulationNotOff";  // stimulation may still be on
}  // namespace ErrId

// An error for the user, raised with the host's mexErrMsgIdAndTxt once the command is left.
class MexError {
 public:
  MexError(const char* id, std::string text) : id_(id ? id : ErrId::kInternal), text_(std::move(text)) {}
  const char* Id() const { return id_; }
  const std::string& Text() const { return text_; }

 private:
  const char* id_;  // one of ErrId's literals
  std::string text_;
};

// Ends the command with `text` as the user's error, identified by `id` (one of ErrId's).
[[noreturn]] void Raise(const char* id, const char* text);
[[noreturn]] void Raise(const char* id, const std::string& text);
// Ends the command with a printf-style message identified by `id`.
[[noreturn]] void RaiseF(const char* id, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// The identifier of a kivolib failure code (kv_last_error()).
const char* IdOfLibError(int code);

// The identifiers of the plug-in's warnings (lastwarn, warning('off', id)).
namespace WarnId {
constexpr const char* kFrontEndWide = "kivomex:frontEndWide";  // a write changed more electrodes than named
constexpr const char* kNotFound = "kivomex:notFound";          // electrodes skipped: the instrument lacks them
constexpr const char* kFixed = "kivomex:fixed";                // electrodes skipped: the setting is fixed
constexpr const char* kLostPackets = "kivomex:lostPackets";    // waveform packets lost on the way
constexpr const char* kInstrument = "kivomex:instrument";      // a message of the instrument
}  // namespace WarnId

// Queues a warning of the command, shown with the host's warning (with `id`) once the call
// has released everything: a user may turn warnings into errors, which must never leave the
// command half-done. Gather a command's warnings about many electrodes into one.
void Warn(const char* id, std::string text);

}  // namespace KivoMexFcn

// Every raise inside the plug-in goes through KivoMexFcn (see above). The entry reaches the
// host's own function by the parenthesised name, (mexErrMsgTxt)(text).
#define mexErrMsgTxt(text) ::KivoMexFcn::Raise(::KivoMexFcn::ErrId::kInternal, text)
#define mexErrMsgIdAndTxt(id, ...) ::KivoMexFcn::RaiseF(id, __VA_ARGS__)
// Warnings are queued the same way (Warn); the entry shows them by the parenthesised names.
#define mexWarnMsgTxt(text) ::KivoMexFcn::Warn(::KivoMexFcn::WarnId::kInstrument, text)
