#pragma once
// The commands' logic, once, for the front ends in this process (the plug-in's handlers):
// each function here is what a kv_ function or a MATLAB command does with the open
// connection, with plain arguments and results. The kv_ functions of kivolib.h wrap these
// with their C results and printed diagnostics; the plug-in's handlers read their host's
// arguments, call these and build their host's results and messages. Not part of the
// installed C interface.
//
// Every function runs in the library's frame: without an initialised cache it answers
// its failure value with KV_ERR_NOT_OPEN and prints nothing; kv_last_error() tells the
// code of the last failure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivolib.h"
#include "protocol/KivoDataPackets.h"

class WriteWindow;

namespace kv {

// ---- Electrodes, time, directory
bool HaveElectrode(unsigned electrode);
// The electrode's hardware module, -1 when it has none.
int HardwareModule(unsigned electrode);
uint32_t InstrumentTime();
// Electrodes of the front ends whose label contains `pattern` (every one for ""), at most
// `max`.
std::vector<unsigned> ElectrodeList(const char* pattern, unsigned max);
// The operators the cache knows, at most `max`, in the cache's order.
std::vector<unsigned> KnownOperators(unsigned max);
// Whether the open link is the TCP link.
bool TcpLink();

// ---- Continuous windows by stream name
enum class ContResult {
  kOk,
  kNoStream,            // the first electrode has no such stream, or does not offer it
  kNoStreamForElectrode // electrode `failedIndex` has no such stream, or does not offer it
};
struct ContWindows {
  size_t samples = 0;               // s: samples asked for per electrode (the row stride)
  std::vector<float> data;          // n rows of s floats
  std::vector<unsigned> delivered;  // per row, the samples its window holds
  unsigned time = 0;                // the time of the window read last
  int last = 0;                     // the last electrode's count
  size_t failedIndex = 0;
};
// Reads `durationMs` of the named stream for every electrode in one batched read (one taking
// of the cache lock; a ring shared by several electrodes is read once, so their rows hold
// the same instrument times). "HW Status" reads status counts; other streams are scaled to
// physical units when `scale`. `wanted` 0 asks for the newest samples.
ContResult ReadContWindows(const std::vector<unsigned>& electrodes, const std::string& stream, double durationMs,
                           unsigned wanted, bool scale, ContWindows* out);
// The same read of `samples` samples per electrode (kv_cont_stream); with `into` the
// windows go there (n rows of `samples` floats) and out->data stays empty.
ContResult ReadContWindowsOf(const std::vector<unsigned>& electrodes, const std::string& stream, size_t samples,
                             unsigned wanted, bool scale, ContWindows* out, float* into = nullptr);
// The same into n rows of `samples` doubles at `into` (null only when `samples` is 0): each
// value exactly the float of the form above, widened, written in the same single pass.
ContResult ReadContWindowsOf(const std::vector<unsigned>& electrodes, const std::string& stream, size_t samples,
                             unsigned wanted, bool scale, ContWindows* out, double* into);

// What a window read of a stream would be, asked before reading: whether the electrode has
// the stream and offers it, whether it is sampled (continuous, digest or float: 'cont' reads
// it) or carries events (spikes, stimulation waveforms, digital events), and how many samples
// of it a ring holds.
struct StreamShape {
  bool found = false;       // the electrode has the stream and offers it
  bool continuous = false;  // sampled; else events
  std::string kind;         // the stream type's text: "Continuous", "Spike", "Digital", ...
  unsigned period = 0;      // sample period in 30 kHz ticks (sampled streams)
  size_t mostSamples = 0;   // the samples a ring of it holds (sampled streams)
};
StreamShape ContStreamShape(unsigned electrode, const std::string& stream);

}  // namespace kv

namespace kv {

// ---- Recording trials on Lorvel operators (the descriptor is the operator's 874 bytes)
enum class TrialResult {
  kDone = 0,
  kNoOperator = 1,     // no such operator
  kNoAnswer = 2,       // the operator did not answer with its descriptor within the wait
  kBadStatusText = 3,  // not "recording", "stopped" or "paused"
  kBadStatusCode = 4,  // the descriptor's status code is not one of 1 to 7
};
// The operator the plug-in addresses when none is named: on the TCP link the lowest
// connected one (closed connections connected again first); else the first the cache knows (polling for up to a second). 0: none.
unsigned TopOperator();
// Whether the cache knows operator (processor) `id`.
bool HaveOperator(unsigned id);
// The lowest operator id the cache knows, 0 when none.
unsigned FirstOperator();
// TCP link only: connects to operator `id` (false when that fails).
bool AddOperator(unsigned id);
// TCP link only: the connected operators, ascending, at most `max` (operators whose
// connection closed are connected again first; those that cannot be are left out).
std::vector<unsigned> ConnectedOperators(unsigned max);
// Whether operator `id` is there to address: on the TCP link, connected (again, when its
// application restarted); on the UDP link, known to the cache from its own packets (asked
// for once, waiting up to a second).
bool OperatorPresent(unsigned id);

// Fetches operator `id`'s descriptor: an operator the TCP link knows of but has not
// connected yet is connected first; the stored answer is dropped, the descriptor asked for,
// and the answer awaited (checked every 50 ms for up to 2 s: operators answer through their
// application, slower than the instrument echoes a property).
TrialResult FetchTrial(unsigned id, std::vector<uint8_t>* descriptor);
// Sends `descriptor` to operator `id` and waits as FetchTrial for the operator's answer,
// which replaces it. `askAgain` sends a descriptor request after the write and accepts only
// the answer to it.
TrialResult SendTrial(unsigned id, std::vector<uint8_t>* descriptor, bool askAgain);
bool TrialStatusTextValid(const std::string& text);
// Requests the status change `text` asks for from the descriptor's current status (from
// stopped "recording" asks for a start; from recording "stopped" a stop and "paused" a
// pause; from paused "stopped" a stop and "paused" to resume; nothing else changes).
void RequestTrialStatus(std::vector<uint8_t>* descriptor, const std::string& text);
// The file name base, cut to `maxChars` characters.
void SetTrialFileBase(std::vector<uint8_t>* descriptor, const std::string& base, size_t maxChars);
void SetTrialStopTime(std::vector<uint8_t>* descriptor, uint32_t value);
void SetTrialAutoIncrement(std::vector<uint8_t>* descriptor, uint32_t value);
void SetTrialIncrementNumber(std::vector<uint8_t>* descriptor, uint32_t value);
struct TrialState {
  uint32_t code = 0;
  const char* status = nullptr;  // the code's text; null for an invalid code
  std::string fileBase;
  uint32_t stopTime = 0, autoIncrement = 0, incrementNumber = 0;
};
TrialState ReadTrial(const std::vector<uint8_t>& descriptor);

}  // namespace kv

namespace kv {

// ---- Properties as the cache holds them: a copy, and where the property lives
struct Property {
  std::vector<uint8_t> bytes;  // empty when absent
  int module = -1;
  int id = -1;
  bool present() const { return !bytes.empty() && module >= 0 && id >= 0; }
};
enum class Setting {
  kAdcResolution,     // the electrode's ADC resolution selection
  kLowCorner,         // the electrode's hardware filter low corner selection
  kStimResolution,    // the electrode's stimulation resolution selection
  kStimModuleEnable,  // the stimulation enable of the electrode's front end
  kGlobalStimEnable,  // the instrument's global stimulation enable (no electrode)
  kDigitalBitChange,  // the digital port's capture on bit change (no electrode)
};
Property LookUp(Setting setting, unsigned electrode = 0);
// The digital input signal's enable value (negative when absent) and where it lives.
int DigitalInputSignal(int* module, int* id);

// Confirmed writes (1000 ms for the instrument's echo): false when the echo did not come or
// carries another value (KV_ERR_TIMEOUT). A selection or payload holds the echo afterwards.
bool ConfirmBool(unsigned module, unsigned id, bool value);
bool ConfirmComboBox(std::vector<uint8_t>* box, unsigned module, unsigned id);
bool ConfirmProperty(std::vector<uint8_t>* payload, unsigned module, unsigned id);
// A copy of the stored selection property with selection `selection`, written and confirmed.
bool ConfirmSelection(const Property& box, uint16_t selection);
// The same copy, unconfirmed (queued); false when the copy cannot be made.
bool SendSelection(const Property& box, uint16_t selection);

// ---- A command's many confirmed writes, several in flight at once
// Up to kWriteWindow writes await their echo at the same time, each confirmed as ConfirmBool
// and ConfirmSelection confirm one (its own 1000 ms for the echo, the echo's value
// compared). They go out in the order given, each once; a write to a property that still
// has a write in flight waits for that one's echo first. The first write that fails ends
// the window: nothing more is sent, and every later call answers false (KV_ERR_TIMEOUT;
// KV_ERR_CLOSED when the session closed). Writes already in flight then are not waited for.
// A property with a write in flight reads as the instrument last reported it. For one
// command on one thread.
constexpr size_t kWriteWindow = 32;
class ConfirmedWrites {
 public:
  ConfirmedWrites();
  ~ConfirmedWrites();
  ConfirmedWrites(const ConfirmedWrites&) = delete;
  ConfirmedWrites& operator=(const ConfirmedWrites&) = delete;

  bool Bool(unsigned module, unsigned id, bool value);
  // A copy of the stored selection property with selection `selection`.
  bool Selection(const Property& box, uint16_t selection);
  // Waits for every write in flight; true when every write was confirmed.
  bool Finish();

 private:
  std::unique_ptr<WriteWindow> window_;  // made with the first write
};

// ---- Output streams and their enables
// The names of the streams the electrode's front end offers, in the cache's order, out of
// the first `max` names the cache gives; -1 when the cache knows no streams for it.
int OfferedStreams(unsigned electrode, int max, std::vector<std::string>* names);
enum class SignalResult { kOk, kNoStream, kNoEnable };
struct SignalEnable {
  int value = -1;  // the enable's value (negative: no enable property)
  int module = -1, first = -1, count = 0;
};
// kNoStream: the electrode has no such stream; kNoEnable: it has no enable property for it,
// or does not offer the stream (`out->value` is filled all the same).
SignalResult LookUpSignal(unsigned electrode, const std::string& stream, SignalEnable* out);
// Writes `on` to every enable property of the stream, in order; confirmed writes stop at the
// first that is not confirmed (false).
bool WriteSignal(const SignalEnable& enable, bool on, bool confirmed);
// The same writes, confirmed through a command's window of writes in flight.
bool WriteSignal(const SignalEnable& enable, bool on, ConfirmedWrites* writes);
// How writing a stream's enables over many electrodes ended: every write confirmed, a write
// not confirmed (`writeFailed`), electrode `id`'s lookup failing (`lookup`), or electrodes
// that share one enable asked for different values (`conflict`: the positions in the
// caller's list of those asked on and of those asked off, all of one front end).
struct SignalSetOutcome {
  bool writeFailed = false;
  SignalResult lookup = SignalResult::kOk;
  unsigned id = 0;
  bool conflict = false;
  std::vector<size_t> askedOn, askedOff;
  size_t written = 0;  // enable properties written (each once)
};
// Writes on[i] to the stream's enables of electrodes[i]. Electrodes that share an enable (a
// stream enabled per front end, such as raw or lfp: every electrode of the front end; per
// channel, such as spk: the electrode alone) make one write of each of its properties, in
// the order of the first electrode that names it, with up to kWriteWindow writes awaiting
// their echo. Every electrode is looked up, and the values checked, before anything is
// sent: the first electrode whose lookup fails, or the first enable asked for both values,
// is reported with nothing sent. Nothing is sent after a write that failed.
SignalSetOutcome SetSignalEnables(const std::vector<unsigned>& electrodes, const std::string& stream,
                                  const std::vector<bool>& on);
// The refusal of a conflict: "front end F: electrodes [a, b] ask for STREAM on and [c, d]
// for off, but they share one enable: nothing sent". Electrode and front-end numbers are
// shown from `base` (1 for MATLAB and Python, 0 for kv_ ids, whose text says "electrode
// ids"); at most 8 numbers of each list, then "...". Analog inputs are "the analog inputs".
std::string SignalConflictText(const SignalSetOutcome& outcome, const std::vector<unsigned>& electrodes,
                               const std::string& stream, unsigned base);

// ---- Fast settle of a front end, addressed by one of its electrodes
enum class FastSettleResult { kOk, kNoModule, kNotSupportedModule, kBadType, kNoSelection };
struct FastSettle {
  std::string label;                // the module's label
  Property selection;               // KivoComboBox
  Property duration;                // KivoFloat (may be absent)
  std::vector<std::string> choices; // the selection's item names
};
// `type` is "stim" (around stimulation) or "digin" (triggered by digital input). A module
// labelled "analog", "EMG" or "link" has no fast settle (kNotSupportedModule).
FastSettleResult FindFastSettle(unsigned electrode, const std::string& type, FastSettle* out);
// "%.40s does not support fast settle" for the label, cut to 127 characters.
std::string FastSettleUnsupportedText(const std::string& label);
enum class DurationCheck { kOk, kBelowMinimum, kAboveMaximum };
DurationCheck CheckFastSettleDuration(const FastSettle& fs, float duration);
// The duration property with value `duration`: confirmed (the echo awaited, its outcome not
// reported) or queued.
void WriteFastSettleDuration(const FastSettle& fs, float duration, bool confirmed);

}  // namespace kv

namespace kv {

// ---- Stimulation
// Amplitude steps an electrode allows: 75 at the 20 uA resolution (selection 4), else 100
// with a resolution setting and 127 without.
struct StimAmplitudeLimit {
  bool at20uA = false;
  int max = 127;
};
StimAmplitudeLimit AmplitudeLimit(unsigned electrode);

enum class StimResult {
  kSent,
  kEnableNotConfirmed,  // the global enable's write was not confirmed
  kNoAddress,           // an electrode has no stimulation address
  kInvalid,             // invalid stimulation text or mode
  kUnknownKey,          // the text has a key the parser does not know (kv_last_error_text names it)
  kNotSent,             // the outgoing ring stayed busy
  kNothing,             // the text would stimulate nothing (kv_last_error_text says why); nothing sent
  kStimNotOff,          // a switch-off this command waited for could not be confirmed; nothing sent
  kOther,
};
// Sends a stimulation parameter string. With the global enable off, switches it on first
// (confirmed), and on success leaves a timed event that clears the string's electrodes and
// switches it off after the longest train plus 100 ms (a confirmed, repeated switch-off). A
// text that would stimulate nothing, or names an electrode that cannot stimulate, is refused
// before the enable is touched; an enable whose write was not confirmed is switched off again
// at once (it may have arrived). A command that finds a switch-off under way waits for it and,
// when it could not be confirmed, refuses (kStimNotOff). A string sent while a re-disable is pending (the enable then reads on)
// moves that re-disable to the later of its end and this string's, and adds the string's
// electrodes to those it clears. The session's timer does not act while the command runs.
StimResult SendStimString(const std::string& text);
// Sends the string's trains as they are, never touching the global enable (kv_stim_string).
StimResult SendStimText(const std::string& text);

struct StimSeqItem {
  unsigned length = 0, ampl = 0, delay = 0;
  bool pol = false, enable = false, ampSelect = false, fs = false;
};
struct StimSeqRequest {
  unsigned electrode = 0;  // 0-based id
  unsigned period = 0;     // ticks
  unsigned repeats = 0;
  int action = 0;          // StimActionFromName
  std::vector<StimSeqItem> items;
};
// "immed", "curcyc", "allcyc", "trigger", "at-time": action types 0 to 4; -1 for any other.
int StimActionFromName(const std::string& name);
// Sends checked sequences with the same rule for the global enable as SendStimString (the
// event's delay: the longest period x repeats, plus 100 ms). A send the client refuses
// leaves the enable as it was found (that write's outcome is not reported).
StimResult SendStimSequences(const std::vector<StimSeqRequest>& sequences);
// Where the global enable is: from the cache, or, when the cache holds no copy, where this
// connection last wrote it. False when neither knows.
bool GlobalStimEnableLocation(int* module, int* id);
// The global enable was written by hand (value `on`) without confirmation (kv_stim_enable_set):
// on, the connection owns it (a close switches it off); off, a pending re-disable is dropped
// and a confirmed, repeated switch-off runs on the timer's thread at once. Call after the write.
void NoteStimEnableWritten(bool on);
// The global enable switched on by hand, confirmed; the connection owns it either way (the
// write may have arrived). KV_ERR_NOT_FOUND without the property, KV_ERR_TIMEOUT unconfirmed.
bool SwitchStimulationOn();
// The manual switch-off: drops a pending re-disable (its clears go with it), writes 0 and
// repeats until confirmed or the session's deadline passes. False with KV_ERR_NOT_FOUND
// without the property, KV_ERR_STIM_NOT_OFF when it could not be confirmed.
bool SwitchStimulationOff();
// A report of a switch-off of the held session that could not be confirmed, not shown yet
// ("" when none): the plug-in shows each as a warning.
std::string TakeStimReport();
// At start-up: a global enable found on, which this connection did not switch on (another
// program may be stimulating, or an earlier connection's switch-off did not arrive), is
// reported at warning level (the log sink, and TakeStimReport). It is not switched off.
void NoteStimEnableAtStart();

// The electrode's stimulation calibration: time stamp and the 640-word table.
struct StimCalibration {
  uint32_t timestamp = 0;
  std::vector<uint16_t> table = std::vector<uint16_t>(640, 0);
  int module = -1, id = -1;  // the first calibration property; -1: none
  bool present() const { return module >= 0 && id >= 0; }
};
StimCalibration ReadStimCalibration(unsigned electrode);
// Unconfirmed; false (KV_ERR_NOT_FOUND) when the electrode has no calibration property.
bool WriteStimCalibration(unsigned electrode, uint32_t timestamp, const uint16_t* table);
bool StartStimCalibration(unsigned electrode);

// ---- Spike thresholds, digital outputs, events
// Queues the digital outputs (0-3 SMA, 4 the parallel port) in one packet.
bool SetDigitalOutputs(const unsigned* outputs, const unsigned* values, unsigned count);

}  // namespace kv

namespace kv {

// ---- Spike and stimulation segments, digital events (taken out of the cache on read)
struct SegmentBlock {
  std::vector<kivo::KivoSegmentDataPacketFixed> segments;
  uint64_t events = 0;  // since the previous read, overwritten ones included
  uint64_t lost = 0;    // packets lost on the way since the previous read (counter steps)
};
// Every electrode's segments under one taking of the lock, in order; false (with the
// cache's message in `error`) when an electrode is unknown: the buffers of the electrodes
// before it have been emptied.
bool ReadSegments(const std::vector<unsigned>& electrodes, bool stim, std::vector<SegmentBlock>* out,
                  std::string* error);
// The events counts only, with the same rule.
bool ReadSegmentCounts(const std::vector<unsigned>& electrodes, bool stim, std::vector<uint64_t>* out,
                       std::string* error);
// Waveform samples to physical units for an electrode's spike or stimulation segments.
float SegmentConversion(unsigned electrode, bool stim);
// The newest `max` buffered digital events (oldest first), taking them all out of the
// buffer; *arrived (when given) receives how many arrived since the previous read, which
// is more than those returned when the older ones were dropped.
std::vector<kivo::KivoDigitalEventPacket> ReadDigitalEvents(unsigned max, uint64_t* arrived = nullptr);

// ---- Filters
// The electrode's filter type names, at most `max`.
std::vector<std::string> FilterNames(unsigned electrode, int max);
// The selection property of a filter type (its module and id), absent when unknown.
Property FilterSelection(unsigned electrode, const std::string& type);
// The descriptor (KivoSosFilterDesc) of selection `choice` of a filter type.
Property FilterDescriptor(unsigned electrode, const std::string& type, int choice);
// Replaces the descriptor of the type's last selection by `payload` (unconfirmed; the
// current selection is not changed); false (KV_ERR_NOT_FOUND) when the type is unknown.
bool SendCustomFilter(unsigned electrode, const std::string& type, const std::vector<uint8_t>& payload);

// ---- The instrument's queued messages, oldest first, up to and including the first fatal
// one (the rest stay queued). Taken under the cache lock.
struct InstrumentMessage {
  std::string text;
  bool fatal = false;
};
std::vector<InstrumentMessage> TakeInstrumentMessages();

// ---- The network receive thread's id (-1 when there is no such thread; a hint only)
int NetworkThreadId();
// Runs act(id) with the id of the current session's network thread while that thread cannot
// end; false, with act not run, when no session is open or its network thread has ended.
bool WithNetworkThread(const std::function<void(int)>& act);

}  // namespace kv
