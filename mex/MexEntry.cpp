// mexFunction: the plug-in's only entry point. Checks the input types, opens the connection
// on the first call (with the start-up options given to it), checks the cache status on
// later calls, reports the instrument's pending messages and dispatches to the command's
// handler. StopNetwork closes the connection when the host unloads the plug-in.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <algorithm>
#include <vector>
#include <string>

#include "connection/HostPoll.h"
#include "connection/OperNetwork.h"
#include "connection/Session.h"
#include "kivolib/Commands.h"
#include "kivomex/ConsoleLog.h"
#include "kivomex/CommandTable.h"
#include "kivomex/ConsoleProgress.h"
#include "kivomex/Entry.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "kivomex/Priority.h"
#include "kivomex/StartUpOptions.h"

#if defined(HAVE_OCTAVE)
#include <octave/quit.h>  // octave::interrupt_exception, octave::exit_exception
#endif

namespace Oper = Network::OperNetwork;

namespace KivoMexFcn {

namespace {

// What the plug-in keeps of each instrument: the options of its last start, why the plug-in
// closed its connection by itself (empty: it did not, or the user has answered since with a
// start-up call or 'close'; until then every other command raises this text rather than
// opening a new connection behind the user's back), and, for instruments 2 and up, the
// session (instrument 1 is kivolib's default connection, which kivolib's callers share).
struct InstrumentRecord {
  std::unique_ptr<StartUpOptions> options;
  std::string closedBecause;
  std::shared_ptr<kivo::Session> session;
};
InstrumentRecord gInstruments[kMaxInstruments];

// The instrument a command addresses: 0-based index into gInstruments.
struct Addressed {
  int index = 0;
  InstrumentRecord& record() const { return gInstruments[index]; }
  bool isDefault() const { return index == 0; }
  // The session open for it now (null: none).
  std::shared_ptr<kivo::Session> Session() const {
    if (isDefault()) return kivo::CurrentSession();
    const std::shared_ptr<kivo::Session>& s = record().session;
    return s != nullptr && !s->Closing() ? s : nullptr;
  }
  // Closes its session (the default connection for instrument 1).
  void Close() const {
    if (isDefault()) {
      Oper::NetworkShutdown();
      return;
    }
    if (std::shared_ptr<kivo::Session> s = std::move(record().session)) s->Close();
  }
};

constexpr size_t kCommandBytes = 16;  // a command has at most 15 characters
constexpr size_t kOptionBytes = 256;  // a start-up option or address, at most 255

bool IsText(const mxArray* in, const char* text) {
  std::string read;
  return mxIsChar(in) && ReadString(in, 16, &read) == 0 && read == text;
}

// The data words of kivomex('transceiver', 'command', f, command, data) may be uint16, the
// words as they go out; every other numeric input is a double.
bool MayBeUint16(int i, int nrhs, const mxArray* prhs[]) {
  return i == 4 && nrhs == 5 && mxIsUint16(prhs[i]) && IsText(prhs[0], "transceiver") && IsText(prhs[1], "command");
}

// The wanted time of kivomex('cont', elec, dur, stream, wanted) may be the uint32 t0 an
// earlier read returned (with or without a trailing 'instrument', k).
bool MayBeUint32Time(int i, int nrhs, const mxArray* prhs[]) {
  if (i != 4 || !mxIsUint32(prhs[i])) return false;
  if (nrhs != 5 && !(nrhs == 7 && IsText(prhs[5], "instrument"))) return false;
  return IsText(prhs[0], "cont") || IsText(prhs[0], "cont-adc");
}

void CheckInputTypes(int nrhs, const mxArray* prhs[]) {
  for (int i = 0; i < nrhs; ++i) {
    const mxArray* in = prhs[i];
    if (mxIsNumeric(in)) {
      if (!mxIsDouble(in) && !MayBeUint16(i, nrhs, prhs) && !MayBeUint32Time(i, nrhs, prhs)) Raise(ErrId::kBadArgument, "all numeric inputs must be doubles");
    } else if (mxIsLogical(in)) {
      Raise(ErrId::kBadArgument, "convert logical inputs to double");
    } else if (!mxIsChar(in) && !mxIsStruct(in)) {
      Raise(ErrId::kBadArgument, "kivomex inputs must be of types char, double, or struct");
    }
  }
}

// The milliseconds after 'stale': a number, or a text that holds one; 0 (no limit) to a day.
int ReadStaleMs(const mxArray* in) {
  double ms = -1;
  if (in != nullptr && mxIsDouble(in) && !mxIsComplex(in) && mxGetNumberOfElements(in) == 1) {
    ms = mxGetScalar(in);
  } else if (in != nullptr && mxIsChar(in)) {
    std::string text;
    if (ReadString(in, kOptionBytes, &text) == 0) {
      char* end = nullptr;
      ms = std::strtod(text.c_str(), &end);
      while (end != nullptr && *end == ' ') ++end;
      if (end == text.c_str() || end == nullptr || *end != '\0') ms = -1;
    }
  }
  if (!(ms >= 0 && ms <= 86400000)) Raise(ErrId::kBadArgument, "invalid stale time: give milliseconds from 0 to 86400000");
  return static_cast<int>(ms + 0.5);
}

constexpr const char* kConfigurationChanged = "TAVU configuration changed.  Please restart kivomex.";

// Reports of stimulation that may still be on, gathered during a command from the session it
// held (a close included), shown as one warning once the command has released everything.
std::vector<std::string> gStimWarnings;
// The command's other warnings (Warn), shown after that one, in the order queued.
struct QueuedWarning {
  const char* id;
  std::string text;
};
std::vector<QueuedWarning> gCallWarnings;

struct GatherStimReports {
  const std::shared_ptr<kivo::Session>& session;
  ~GatherStimReports() {
    if (session == nullptr) return;
    try {
      for (std::string text = session->TakeStimReport(); !text.empty(); text = session->TakeStimReport())
        gStimWarnings.push_back(std::move(text));
    } catch (...) {
      // Out of memory: the log sink has shown the report already.
    }
  }
};

bool IsStartUpOption(const std::string& word) {
  return word == "tcp" || word == "no-warning" || word == "addr" || word == "stale";
}

// Prints what a start uses, as the options are read.
void ShowOptions(const StartUpOptions& options) {
  if (!options.useUDP) mexPrintf("using tcp mode\n");
  if (!options.warnings) mexPrintf("setting warnings: off\n");
  if (!options.address.empty()) mexPrintf("using %s for TAVU communication\n", options.address.c_str());
  if (options.staleMs > 0) mexPrintf("data older than %d ms is stale\n", options.staleMs);
}

// The start-up options among the inputs. *given is false when there is none: the start
// then uses the options of the previous one.
StartUpOptions ReadStartUpOptions(int nrhs, const mxArray* prhs[], bool* given) {
  StartUpOptions options;
  *given = false;
  for (int i = 0; i < nrhs; ++i) {
    if (!mxIsChar(prhs[i])) Raise(ErrId::kBadArgument, "startup options must all be of type char");
    std::string option;
    if (ReadString(prhs[i], kOptionBytes, &option) != 0) Raise(ErrId::kBadArgument, "invalid startup option");
    if (option == "tcp") {
      mexPrintf("using tcp mode\n");
      options.useUDP = false;
    } else if (option == "no-warning") {
      mexPrintf("setting warnings: off\n");
      options.warnings = false;
    } else if (option == "addr") {
      if (i + 1 >= nrhs || ReadString(prhs[i + 1], kOptionBytes, &options.address) != 0)
        Raise(ErrId::kBadArgument, "invalid address");
      mexPrintf("using %s for TAVU communication\n", options.address.c_str());
      ++i;
    } else if (option == "stale") {
      // The value may be a number: it is read here, not as an option.
      options.staleMs = ReadStaleMs(i + 1 < nrhs ? prhs[i + 1] : nullptr);
      if (options.staleMs > 0) mexPrintf("data older than %d ms is stale\n", options.staleMs);
      ++i;
    } else {
      continue;  // any other text, the command word among them, is ignored
    }
    *given = true;
  }
  return options;
}

// The first call: reads the start-up options, opens the connection, runs the handshake and
// answers whether the cache is initialised. The command itself is not run.
//
// It is never left half-done: the exit hook is in place before anything starts, and when
// anything throws on the way (an error, or the host's interrupt delivered while the
// handshake shows its progress, which need not be a std::exception) everything this call
// started is torn down before the same exception goes on, so that the next call starts afresh.
void StartUp(const Addressed& which, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  InstrumentRecord& record = which.record();
  bool given = false;
  StartUpOptions options = ReadStartUpOptions(nrhs, prhs, &given);
  if (!given && record.options != nullptr) {
    // A start after a close (the user's or the plug-in's own) reconnects as before.
    options = *record.options;
    ShowOptions(options);
  }
  record.options = std::make_unique<StartUpOptions>(options);
  record.closedBecause.clear();

  mexAtExit(StopNetwork);
  std::shared_ptr<kivo::Session> mine;
  // Instruments 2 and up: a session of their own, which this command's calls act on.
  std::unique_ptr<kivo::ActingSession> acting;
  const auto closeMine = [&which, &mine]() noexcept {
    if (which.isDefault()) {
      Oper::CloseSession(mine);
    } else if (mine != nullptr) {
      mine->Close();
    }
  };
  try {
    // A failed start shows in the handshake and the status.
    mine = which.isDefault() ? Oper::StartSession(!options.useUDP, options.address)
                             : Oper::OpenSession(!options.useUDP, options.address);
    if (!which.isDefault()) acting = std::make_unique<kivo::ActingSession>(mine);
    // A handshake longer than a second says where it is.
    Oper::InitKivoCache(mine, ConsoleProgress());
    if (kivo::HostInterruptPending()) {
      // Ctrl-C during the handshake: nothing of this start stays; the entry passes the
      // host's interrupt on once the call has released everything.
      closeMine();
      return;
    }
    if (mine == nullptr) Raise(ErrId::kInternal, "failed to allocate memory");
    if (!which.isDefault()) record.session = mine;
    mine->SetStaleMs(options.staleMs);
    // Stimulation this connection did not start: said at once, never switched off.
    kv::NoteStimEnableAtStart();
    const GatherStimReports gather{mine};
    ConsoleLog::Install();
    // The receive thread runs at "highest" where the platform lets us raise it.
    SetNetworkPriority(kPriorityHighest);
    SetOutput(nlhs, plhs, 0, mxCreateLogicalScalar(mine->Cache().IsInit()));
  } catch (...) {
    // Only what this call started: a connection a kivolib caller opened meanwhile stays.
    closeMine();  // throws nothing; nothing to do when no session was made
    if (!which.isDefault()) record.session.reset();
    throw;
  }
}

// The cache statuses of a start that did not complete: no instrument, modules or
// properties missing.
bool StartFailed(int status) { return status == 1 || status == 2 || status == 3; }

void CheckStatus(const Addressed& which, KivoCache& cache) {
  switch (cache.GetStatus()) {
    case 0: return;
    case 1: Raise(ErrId::kNotConnected, "could not find TAVU");
    case 2: Raise(ErrId::kNotConnected, "did not receive all TAVU modules");
    case 3: Raise(ErrId::kNotConnected, "did not recieve all TAVU properties");
    case 4:
      which.record().closedBecause = kConfigurationChanged;
      which.Close();
      Raise(ErrId::kClosed, kConfigurationChanged);
    case 5: Raise(ErrId::kInternal, "unknown error occured");
    default: return;
  }
}

// A link that ended on its own fails every command that needs the instrument, and a silent
// one (past the 'stale' limit) every data command; 'help' and 'link' answer all the same.
void CheckLink(const kivo::Session& s, const std::string& command) {
  if (command == "help" || command == "link" || FindCommand(command.c_str()) == nullptr) return;
  const std::string lost = s.LinkLost();
  if (!lost.empty()) Raise(ErrId::kLinkLost, lost);
  if (!IsDataCommand(command.c_str())) return;
  const std::string stale = s.Staleness();
  if (!stale.empty()) Raise(ErrId::kStale, stale);
}

// The instrument the inputs address: a trailing pair of the text 'instrument' and a numeric
// scalar 1..kMaxInstruments (taken off the inputs), else instrument 1. Recognised only as
// the last two inputs, so that any other use of the word or the number keeps its meaning.
Addressed TakeInstrument(int* nrhs, const mxArray* prhs[]) {
  Addressed which;
  if (*nrhs < 2) return which;
  const mxArray* word = prhs[*nrhs - 2];
  const mxArray* number = prhs[*nrhs - 1];
  std::string text;
  if (!mxIsChar(word) || ReadString(word, 16, &text) != 0 || text != "instrument") return which;
  if (!mxIsDouble(number) || mxIsComplex(number) || mxGetNumberOfElements(number) != 1) return which;
  const double k = mxGetScalar(number);
  if (!(k >= 1 && k <= kMaxInstruments) || k != static_cast<double>(static_cast<int>(k))) return which;
  which.index = static_cast<int>(k) - 1;
  *nrhs -= 2;
  return which;
}

// The command with its instrument: the session held, and for instruments 2 and up the scope
// in which every kivolib call of the command acts on that session.
void Run(const Addressed& which, const std::string& command, int nlhs, mxArray* plhs[], int nrhs,
         const mxArray* prhs[]) {
  // The command holds the session to its end: a close from another thread (a kivolib
  // caller) frees nothing under it. Taken once, before anything looks at the connection, so
  // that such a close between two looks cannot leave the command without one.
  const std::shared_ptr<kivo::Session> held = which.Session();
  const GatherStimReports gather{held};
  std::unique_ptr<kivo::ActingSession> acting;
  if (!which.isDefault() && held != nullptr) acting = std::make_unique<kivo::ActingSession>(held);
  std::string& gClosedBecause = which.record().closedBecause;
  if (held == nullptr) {
    // 'help' and 'close' never open a connection: help needs none, and a close of nothing
    // (or a second close) has nothing to do; it also answers a close by the plug-in itself.
    if (command == "help") {
      Help();
      return;
    }
    if (command == "close") {
      gClosedBecause.clear();
      return;
    }
    // After the plug-in closed itself, a command is not taken for start-up options: it
    // fails, saying why, until a start-up call (no arguments, or start-up options).
    if (!gClosedBecause.empty() && nrhs > 0 && !IsStartUpOption(command)) Raise(ErrId::kClosed, gClosedBecause);
    StartUp(which, nlhs, plhs, nrhs, prhs);
    return;
  }
  ConsoleLog::ShowQueued();
  if (command == "close") {
    which.Close();
    return;
  }
  // A start-up call after a start that did not complete (no instrument answered, or not all
  // of its configuration came) starts afresh, as after 'close': the instrument may be there
  // now. Other commands go on reporting why the start did not complete.
  if ((command.empty() || IsStartUpOption(command)) && StartFailed(held->Cache().GetStatus())) {
    which.Close();
    StartUp(which, nlhs, plhs, nrhs, prhs);
    return;
  }
  CheckLink(*held, command);
  // 'link' only looks: it shows a changed configuration (or one not yet complete) instead of
  // acting on it; the next command that needs the instrument closes the connection.
  if (command != "link") CheckStatus(which, held->Cache());
  CheckErrors();
  if (const Handler handler = FindCommand(command.c_str())) {
    handler(nlhs, plhs, nrhs, prhs);
    return;
  }
  if (!command.empty()) RaiseF(ErrId::kUsage, "kivomex command string '%s' not recognized", command.c_str());
  SetOutput(nlhs, plhs, 0, mxCreateLogicalScalar(held->Cache().IsInit() && held->LinkLost().empty()));
}

}  // namespace

const StartUpOptions* StartUpOptionsOf(int instrument) {
  if (instrument < 1 || instrument > kMaxInstruments) return nullptr;
  return gInstruments[instrument - 1].options.get();
}

const StartUpOptions* AddressedStartUpOptions() {
  // The instrument whose session this command's calls act on; instrument 1 otherwise.
  const std::shared_ptr<kivo::Session> acting = kivo::CurrentSession();
  for (int k = 1; k < kMaxInstruments; ++k)
    if (acting != nullptr && gInstruments[k].session == acting) return gInstruments[k].options.get();
  return gInstruments[0].options.get();
}

void Entry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs < 0 || (nrhs > 0 && prhs == nullptr)) nrhs = 0;
  CheckInputTypes(nrhs, prhs);
  const Addressed which = TakeInstrument(&nrhs, prhs);
  std::string command;
  if (nrhs >= 1 && ReadString(prhs[0], kCommandBytes, &command) != 0) Raise(ErrId::kUsage, "usage: kivomex(<command>, <args>");
  Run(which, command, nlhs, plhs, nrhs, prhs);
}

void TakeStimWarning(char* out, size_t bytes) noexcept {
  if (bytes == 0) return;
  out[0] = '\0';
  size_t used = 0;
  for (const std::string& text : gStimWarnings) {
    if (used + 1 >= bytes) break;
    const int n = std::snprintf(out + used, bytes - used, "%s%s", used > 0 ? "\n" : "", text.c_str());
    if (n < 0) break;
    used = std::min(bytes - 1, used + static_cast<size_t>(n));
  }
  std::vector<std::string>().swap(gStimWarnings);
}

void Warn(const char* id, std::string text) { gCallWarnings.push_back({id, std::move(text)}); }

size_t TakeWarnings(char (*texts)[kWarningBytes], const char** ids, size_t most) noexcept {
  size_t n = 0;
  for (const QueuedWarning& w : gCallWarnings) {
    if (n == most) break;
    ids[n] = w.id;
    std::snprintf(texts[n], kWarningBytes, "%s", w.text.c_str());
    ++n;
  }
  if (gCallWarnings.size() > most && most > 0)
    std::snprintf(texts[most - 1], kWarningBytes, "%zu more warnings of this command not shown",
                  gCallWarnings.size() - most + 1);
  std::vector<QueuedWarning>().swap(gCallWarnings);
  return n;
}

void StopNetwork() {
  try {
    Oper::NetworkShutdown();
    for (InstrumentRecord& record : gInstruments) {
      if (std::shared_ptr<kivo::Session> s = std::move(record.session)) s->Close();
      // The plug-in is unloaded: its next load starts from the defaults.
      record.options.reset();
      record.closedBecause.clear();
    }
    ConsoleLog::Remove();
  } catch (...) {
    // Nothing may escape into the host while it unloads the plug-in.
  }
}

}  // namespace KivoMexFcn

// The text of the error being raised. Static storage: when the host leaves the function
// without unwinding, nothing the plug-in owns is left behind.
static char gRaiseText[4096];
static char gWarnText[4096];
// The command's other warnings, copied out the same way.
constexpr size_t kMaxCallWarnings = 8;
static char gCallWarnTexts[kMaxCallWarnings][KivoMexFcn::kWarningBytes];
static const char* gCallWarnIds[kMaxCallWarnings];
static const char* gRaiseId = KivoMexFcn::ErrId::kInternal;  // one of ErrId's literals

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  bool failed = false;
  // What the host threw into the call (the user's interrupt, delivered when a wait or a
  // progress line called into it): raised again, unchanged, once the call owns nothing, so
  // that the host ends the command as it ends any interrupted one.
  std::exception_ptr hostException;
  size_t callWarnings = 0;
  {
    std::string text;
    gRaiseId = KivoMexFcn::ErrId::kInternal;
    // Every wait of the command calls into the host at least every 100 ms, so that Ctrl-C
    // ends it; what the host throws is kept here, not passed through the waits.
    kivo::HostPoll host(KivoMexFcn::InterruptPoll());
    try {
      KivoMexFcn::Entry(nlhs, plhs, nrhs, prhs);
    } catch (const KivoMexFcn::MexError& e) {
      failed = true;
      text = e.Text();
      gRaiseId = e.Id();
    } catch (const std::bad_alloc&) {
      failed = true;
      text = "failed to allocate memory";
    }
#if defined(HAVE_OCTAVE)
    // Octave's interrupt and exit derive from std::exception: told apart from the
    // library's errors by type.
    catch (const octave::interrupt_exception&) {
      hostException = std::current_exception();
    } catch (const octave::exit_exception&) {
      hostException = std::current_exception();
    }
#endif
    catch (const std::exception& e) {
      // A library error that no handler turned into its own message.
      failed = true;
      text = e.what();
    } catch (...) {
      // Nothing of the plug-in's throws anything else: the host's own, from a call into it.
      hostException = std::current_exception();
    }
    // An interrupt ends the command as one, whatever the command made of its failed wait.
    if (std::exception_ptr kept = host.Take()) hostException = kept;
    if (hostException) failed = false;
    if (failed) std::snprintf(gRaiseText, sizeof gRaiseText, "%s", text.c_str());
    // What the call (or a thread meanwhile) reported on standard error, before the call
    // ends; nothing is held here.
    try {
      KivoMexFcn::ConsoleLog::ShowQueued();
    } catch (...) {
    }
    KivoMexFcn::TakeStimWarning(gWarnText, sizeof gWarnText);
    callWarnings = KivoMexFcn::TakeWarnings(gCallWarnTexts, gCallWarnIds, kMaxCallWarnings);
  }  // every buffer of the call is released here
  // A warning may be turned into an error by the user: nothing is owned past this point.
  if (gWarnText[0] != '\0') (mexWarnMsgIdAndTxt)(KivoMexFcn::ErrId::kStimulationNotOff, "%s", gWarnText);
  for (size_t k = 0; k < callWarnings; ++k) (mexWarnMsgIdAndTxt)(gCallWarnIds[k], "%s", gCallWarnTexts[k]);
  if (hostException) std::rethrow_exception(hostException);
  if (failed) (mexErrMsgIdAndTxt)(gRaiseId, "%s", gRaiseText);
}
