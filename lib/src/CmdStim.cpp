// The command layer's stimulation: strings and sequences with the global enable's timed
// re-disable, amplitude limits, and the calibration table.
#include <cmath>
#include <memory>
#include <stdexcept>

#include "LibFrame.h"
#include "Writes.h"
#include "client/KivoEvent.h"
#include "client/StimParamManager.h"
#include "client/StimSeqManager.h"
#include "kivolib/Commands.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoScalars.h"

namespace kv {

namespace {

constexpr uint16_t kSelection20uA = 4;  // the stimulation resolution that limits amplitudes

struct GlobalEnable {
  Property property;
  bool present = false;
  bool on = false;
};

GlobalEnable LookUpGlobalEnable() {
  GlobalEnable g;
  g.property = LookUp(Setting::kGlobalStimEnable);
  g.present = !g.property.bytes.empty();
  g.on = g.present && g.property.bytes.size() > 4 && g.property.bytes[4] != 0;
  if (g.property.module < 0) g.property.module = 0;
  if (g.property.id < 0) g.property.id = 0;
  return g;
}

bool WriteEnable(const GlobalEnable& g, bool value) {
  return ConfirmBool(static_cast<unsigned>(g.property.module), static_cast<unsigned>(g.property.id), value);
}

StimResult FromClient(int code) {
  switch (code) {
    case KivoClient::kStimSent: return StimResult::kSent;
    case KivoClient::kStimNoAddress: return StimResult::kNoAddress;
    case KivoClient::kStimInvalid: return StimResult::kInvalid;
    case KivoClient::kStimNotSent: return StimResult::kNotSent;
    default: return StimResult::kOther;
  }
}

// The texts are the ones 'stim' shows for each outcome.
void Record(StimResult r) {
  switch (r) {
    case StimResult::kSent: return;
    case StimResult::kEnableNotConfirmed: FailQuietly(KV_ERR_TIMEOUT, "global stimulation enable not confirmed"); return;
    case StimResult::kNoAddress: FailQuietly(KV_ERR_NOT_FOUND, "stim string included invalid electrode(s)"); return;
    case StimResult::kInvalid: FailQuietly(KV_ERR_ARGUMENT, "invalid stim command"); return;
    case StimResult::kUnknownKey: return;  // recorded with the key by RefuseUnknownKey
    case StimResult::kNothing: return;     // recorded with the reason by RefuseNothing
    case StimResult::kStimNotOff:
      FailQuietly(KV_ERR_STIM_NOT_OFF, "stimulation was not confirmed off: nothing sent (%s)",
                  "the switch-off before this command could not be confirmed");
      return;
    case StimResult::kNotSent: FailQuietly(KV_ERR_INTERNAL, "stim commands overrun max buffer length"); return;
    case StimResult::kOther: FailQuietly(KV_ERR_INTERNAL, "stimulation failed"); return;
  }
}

// The held session's re-disable timer.
StimEventSlot& Timer() { return SessionHold::Held()->PendingStim(); }

// The enable as the command must take it: a re-disable the timer sent counts as off until the
// instrument's echo shows it in the cache.
GlobalEnable LookUpGlobalEnable(StimEventSlot& timer) {
  GlobalEnable g = LookUpGlobalEnable();
  // An instrument that has not reported the enable yet (or a cache that lost it): the
  // connection still knows where it wrote it, and its value is not known (taken as off: a
  // train switches it on again, confirmed, and off after).
  if (!g.present && timer.OwnLocation(&g.property.module, &g.property.id)) g.present = true;
  if (!g.on) {
    timer.ForgetSwitchedOff();
  } else if (timer.SwitchedOff()) {
    g.on = false;
  }
  return g;
}

// The enable for a write by hand; false (KV_ERR_NOT_FOUND) when the instrument has none.
bool FindGlobalEnable(GlobalEnable* g) {
  *g = LookUpGlobalEnable(Timer());
  if (g->present) return true;
  FailQuietly(KV_ERR_NOT_FOUND, "failed to retrieve global stim enable property");
  return false;
}

// Switches the enable on, confirmed. The connection owns it from the moment the write may
// leave: an enable whose echo does not come in time may still have arrived, and is switched
// off again at once (its confirmation then decides, said aloud when it fails).
bool TurnOn(StimEventSlot& timer, const GlobalEnable& g) {
  timer.NoteOwnEnable(g.property.module, g.property.id);
  if (!WriteEnable(g, true)) {
    timer.SwitchOffNow(g.property.module, g.property.id);
    return false;
  }
  timer.ForgetSwitchedOff();
  return true;
}

// Clears `electrodes` and switches the enable off `delayMs` from now, or, with a re-disable
// already pending, at the later of its end and this one. A slot that refuses (the session is
// closing) leaves the switch-off to the close: the connection owns the enable.
void ScheduleDisable(StimEventSlot& timer, int delayMs, const GlobalEnable& g, std::vector<int> electrodes) {
  auto event = std::make_unique<StimEnableEvent>(delayMs, &Client(), g.property.module, g.property.id, false);
  event->AddClearElecList(std::move(electrodes));
  if (!timer.Schedule(std::move(event))) timer.NoteOwnEnable(g.property.module, g.property.id);
}

// A re-disable is owed after the stimulation: the command switched the enable on, one is
// pending, or the last switch-off could not be confirmed (the enable may be on for no one).
bool NeedsDisable(StimEventSlot& timer, bool turnedOn) {
  return turnedOn || timer.Pending() || timer.LastSwitchOffFailed();
}

// Every electrode can stimulate (has a stimulation address); checked before anything is sent.
bool AllCanStimulate(const std::vector<int>& electrodes) {
  for (int e : electrodes)
    if (Client().GetStimAddrByElec(nullptr, nullptr, e) != 0) return false;
  return true;
}

// A text with a key the parser does not know is refused before anything is written (the
// global enable included): sending its trains without that setting would report success
// for something the caller did not ask for.
bool RefuseUnknownKey(const StimParamManager& trains) {
  if (trains.UnknownKey().empty()) return false;
  FailQuietly(KV_ERR_ARGUMENT, "Invalid param: %s", trains.UnknownKey().c_str());
  return true;
}

// A text that would deliver no stimulation is refused before anything is written.
bool RefuseNothing(const StimParamManager& trains) {
  const std::string why = trains.WhyNothingWouldStimulate();
  if (why.empty()) return false;
  FailQuietly(KV_ERR_ARGUMENT, "%s", why.c_str());
  return true;
}

// The trains of a parsed text, sent as they are.
StimResult SendTrains(const StimParamManager& trains) {
  const StimResult r =
      Answer(StimResult::kOther, [&](KivoCache&) { return FromClient(Client().SendStimCmd(trains)); });
  Record(r);
  return r;
}

}  // namespace

void NoteStimEnableWritten(bool on) {
  kivo::Session* s = SessionHold::Held();
  const std::shared_ptr<kivo::Session> current = s == nullptr ? kivo::CurrentSession() : nullptr;
  if (s == nullptr) s = current.get();
  if (s == nullptr) return;
  StimEventSlot& timer = s->PendingStim();
  const GlobalEnable g = LookUpGlobalEnable(timer);
  timer.ForgetSwitchedOff();
  if (on) {
    timer.NoteUserOn(g.property.module, g.property.id);
    return;
  }
  // Switched off by hand: the pending re-disable has nothing left to do, and must not switch
  // off a train started after a later switch on. The switch-off itself is confirmed and
  // repeated on the timer's thread, at once.
  timer.Cancel();
  auto now = std::make_unique<StimEnableEvent>(0, &s->Client(), g.property.module, g.property.id, false);
  timer.Schedule(std::move(now));
}

bool GlobalStimEnableLocation(int* module, int* id) {
  return Answer(false, [&](KivoCache&) {
    const GlobalEnable g = LookUpGlobalEnable(Timer());
    if (!g.present) return false;
    *module = g.property.module;
    *id = g.property.id;
    return true;
  });
}

bool SwitchStimulationOn() {
  return Answer(false, [&](KivoCache&) {
    StimEventSlot& timer = Timer();
    // A switch-off under way ends first: it must not write 0 after this switch-on.
    const StimEventSlot::Hold hold(timer);
    GlobalEnable g;
    if (!FindGlobalEnable(&g)) return false;
    // Owned from the moment the write may leave; the user's from its echo on.
    timer.NoteOwnEnable(g.property.module, g.property.id);
    if (!WriteEnable(g, true)) {
      if (LastError() == KV_OK) FailQuietly(KV_ERR_TIMEOUT, "failed to set property");
      return false;
    }
    timer.NoteUserOn(g.property.module, g.property.id);
    timer.ForgetSwitchedOff();
    return true;
  });
}

bool SwitchStimulationOff() {
  return Answer(false, [&](KivoCache&) {
    GlobalEnable g;
    if (!FindGlobalEnable(&g)) return false;
    if (Timer().SwitchOffNow(g.property.module, g.property.id)) return true;
    FailQuietly(KV_ERR_STIM_NOT_OFF, "stimulation was not confirmed off within %d ms", kivo::Session::kStimOffDeadlineMs);
    return false;
  });
}

void NoteStimEnableAtStart() {
  Answer(false, [&](KivoCache&) {
    const GlobalEnable g = LookUpGlobalEnable();
    if (!g.on) return false;
    kivo::Session* s = SessionHold::Held();
    s->ReportStim("the global stimulation enable of " + s->Peer() +
                      " is on, and this connection switched nothing on: another program may be stimulating, or an "
                      "earlier connection's switch-off did not arrive (kivomex('stim', 'enable', 0) or "
                      "kv_stim_enable_set_confirmed(0) switches it off)",
                  false);
    return true;
  });
}

std::string TakeStimReport() {
  kivo::Session* s = SessionHold::Held();
  const std::shared_ptr<kivo::Session> current = s == nullptr ? kivo::CurrentSession() : nullptr;
  if (s == nullptr) s = current.get();
  return s != nullptr ? s->TakeStimReport() : std::string();
}

StimAmplitudeLimit AmplitudeLimit(unsigned electrode) {
  return Answer(StimAmplitudeLimit(), [&](KivoCache& cache) {
    StimAmplitudeLimit limit;
    const CachedProperty res = cache.GetStimResComboBox(static_cast<int>(electrode), nullptr, nullptr);
    if (res && kivo::KivoComboBox(res.View()).selection() == kSelection20uA) {
      limit.at20uA = true;
      limit.max = 75;
      return limit;
    }
    try {
      limit.max = cache.HasStimRes(electrode) ? 100 : 127;
    } catch (const std::runtime_error&) {
      limit.max = 127;  // no front end: the send refuses the electrode later
    }
    return limit;
  });
}

StimResult SendStimString(const std::string& text) {
  // Parsed once: the trains sent and the timer's train length and electrodes come from the
  // same parse.
  const StimParamManager trains(text.c_str());
  if (RefuseUnknownKey(trains)) return StimResult::kUnknownKey;
  if (!trains.IsValid()) {
    Record(StimResult::kInvalid);
    return StimResult::kInvalid;
  }
  if (RefuseNothing(trains)) return StimResult::kNothing;
  const StimResult r = Answer(StimResult::kOther, [&](KivoCache&) {
    // While this command decides about the enable and sends, the timer does not act; a
    // switch-off under way ends first.
    StimEventSlot& timer = Timer();
    const StimEventSlot::Hold hold(timer);
    if (hold.WaitedForFailedSwitchOff()) return StimResult::kStimNotOff;
    if (!AllCanStimulate(trains.GetElecList())) return StimResult::kNoAddress;
    const GlobalEnable g = LookUpGlobalEnable(timer);
    const bool turnedOn = g.present && !g.on;
    if (turnedOn && !TurnOn(timer, g)) return StimResult::kEnableNotConfirmed;
    const StimResult sent = SendTrains(trains);
    if (sent != StimResult::kSent) {
      if (turnedOn) timer.SwitchOffNow(g.property.module, g.property.id);
      return sent;
    }
    if (!NeedsDisable(timer, turnedOn)) return StimResult::kSent;
    const int delay = static_cast<int>(std::trunc(trains.GetMaxTrainLength() / 1000.0 + 100.0));
    ScheduleDisable(timer, delay, g, trains.GetElecList());
    return StimResult::kSent;
  });
  Record(r);
  return r;
}

StimResult SendStimText(const std::string& text) {
  const StimParamManager trains(text.c_str());
  if (RefuseUnknownKey(trains)) return StimResult::kUnknownKey;
  if (trains.IsValid() && RefuseNothing(trains)) return StimResult::kNothing;
  return SendTrains(trains);
}

int StimActionFromName(const std::string& name) {
  static const char* const kNames[] = {"immed", "curcyc", "allcyc", "trigger", "at-time"};
  for (int i = 0; i < 5; ++i)
    if (name == kNames[i]) return i;
  return -1;
}

StimResult SendStimSequences(const std::vector<StimSeqRequest>& sequences) {
  if (sequences.empty()) {
    FailQuietly(KV_ERR_ARGUMENT, "the stimulation request holds no sequence");
    return StimResult::kNothing;
  }
  const StimResult r = Answer(StimResult::kOther, [&](KivoCache&) {
    StimSeqManager manager;
    for (const StimSeqRequest& s : sequences) {
      const unsigned index = manager.AddNewSeq(s.electrode, s.period, s.repeats, static_cast<StimActionType>(s.action));
      for (const StimSeqItem& it : s.items)
        manager.AddWordToSeq(index, it.length, it.ampl, it.pol, it.enable, it.ampSelect, it.delay, it.fs);
    }
    StimEventSlot& timer = Timer();
    const StimEventSlot::Hold hold(timer);
    if (hold.WaitedForFailedSwitchOff()) return StimResult::kStimNotOff;
    if (!AllCanStimulate(manager.GetElecList())) return StimResult::kNoAddress;
    const GlobalEnable g = LookUpGlobalEnable(timer);
    const bool turnedOn = g.present && !g.on;
    if (turnedOn && !TurnOn(timer, g)) return StimResult::kEnableNotConfirmed;
    const StimResult sent = FromClient(Client().SendStimSeq(manager));
    if (sent != StimResult::kSent) {
      // Nothing went out: the enable goes back off, confirmed.
      if (turnedOn) timer.SwitchOffNow(g.property.module, g.property.id);
      return sent;
    }
    if (!NeedsDisable(timer, turnedOn)) return StimResult::kSent;
    const int delay = static_cast<int>(std::trunc(static_cast<double>(manager.GetMaxStimPeriod()) / 30.0 + 100.0));
    ScheduleDisable(timer, delay, g, manager.GetElecList());
    return StimResult::kSent;
  });
  Record(r);
  return r;
}

StimCalibration ReadStimCalibration(unsigned electrode) {
  return Answer(StimCalibration(), [&](KivoCache& cache) {
    StimCalibration c;
    c.timestamp = cache.GetStimCalibData(static_cast<int>(electrode), c.table.data(), &c.module, &c.id, c.table.size());
    if (!c.present()) FailQuietly(KV_ERR_NOT_FOUND, "electrode %u has no stimulation calibration", electrode);
    return c;
  });
}

bool WriteStimCalibration(unsigned electrode, uint32_t timestamp, const uint16_t* table) {
  const StimCalibration c = ReadStimCalibration(electrode);
  if (!c.present()) return false;
  return Answer(false, [&](KivoCache&) {
    SendStimCalibData(timestamp, table, static_cast<unsigned>(c.module), static_cast<unsigned>(c.id));
    return true;
  });
}

bool StartStimCalibration(unsigned electrode) {
  const StimCalibration c = ReadStimCalibration(electrode);
  if (!c.present()) return false;
  return Answer(false, [&](KivoCache&) {
    SendStimCalibCmd(1, static_cast<unsigned>(c.module), static_cast<unsigned>(c.id));
    return true;
  });
}

bool SetDigitalOutputs(const unsigned* outputs, const unsigned* values, unsigned count) {
  return Answer(false, [&](KivoCache&) {
    SetDigOut(outputs, values, count);
    return true;
  });
}

}  // namespace kv
