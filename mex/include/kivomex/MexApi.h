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

// An error for the user, raised with the host's mexErrMsgTxt once the command is left.
class MexError {
 public:
  explicit MexError(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Ends the command with `text` as the user's error.
[[noreturn]] void Raise(const char* text);
[[noreturn]] void Raise(const std::string& text);
// Ends the command with a printf-style message.
[[noreturn]] void RaiseF(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
[[noreturn]] void RaiseWithId(const char* id, const char* format, ...);

}  // namespace KivoMexFcn

// Every raise inside the plug-in goes through KivoMexFcn (see above). The entry reaches the
// host's own function by the parenthesised name, (mexErrMsgTxt)(text).
#define mexErrMsgTxt(text) ::KivoMexFcn::Raise(text)
#define mexErrMsgIdAndTxt(...) ::KivoMexFcn::RaiseWithId(__VA_ARGS__)
