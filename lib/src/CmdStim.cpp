// The command layer's stimulation: strings and sequences with the global enable's timed
// re-disable, amplitude limits, and the calibration table.
#include <cmath>
#include <memory>
#include <stdexcept>

#include "CommandFrame.h"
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
    case StimResult::kNotSent: FailQuietly(KV_ERR_INTERNAL, "stim commands overrun max buffer length"); return;
    case StimResult::kOther: FailQuietly(KV_ERR_INTERNAL, "stimulation failed"); return;
  }
}

// Replaces the pending event by one that clears `electrodes` and switches the enable off
// after `delayMs`.
void ReplaceEvent(int delayMs, const GlobalEnable& g, std::vector<int> electrodes) {
  if (gStimEnableEvent != nullptr) gStimEnableEvent->Cancel();
  auto event = std::make_unique<StimEnableEvent>(delayMs, &Client(), g.property.module, g.property.id, false);
  event->AddClearElecList(std::move(electrodes));
  StartStimEnableEvent(std::move(event));
}

bool EventPending() { return gStimEnableEvent != nullptr && gStimEnableEvent->IsRunning(); }

// A text with a key the parser does not know is refused before anything is written (the
// global enable included): sending its trains without that setting would report success
// for something the caller did not ask for.
bool RefuseUnknownKey(const StimParamManager& trains) {
  if (trains.UnknownKey().empty()) return false;
  FailQuietly(KV_ERR_ARGUMENT, "Invalid param: %s", trains.UnknownKey().c_str());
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
  // Parsed once: the trains sent and the event's train length and electrodes come from the
  // same parse.
  const StimParamManager trains(text.c_str());
  if (RefuseUnknownKey(trains)) return StimResult::kUnknownKey;
  const GlobalEnable g = LookUpGlobalEnable();
  const StimResult r = Answer(StimResult::kOther, [&](KivoCache&) {
    const bool turnedOn = g.present && !g.on;
    if (turnedOn && !WriteEnable(g, true)) return StimResult::kEnableNotConfirmed;
    const StimResult sent = SendTrains(trains);
    if (sent != StimResult::kSent) {
      if (turnedOn && !WriteEnable(g, false)) return StimResult::kEnableNotConfirmed;
      return sent;
    }
    if (!turnedOn && !EventPending()) return StimResult::kSent;
    const int delay = static_cast<int>(std::trunc(trains.GetMaxTrainLength() / 1000.0 + 100.0));
    ReplaceEvent(delay, g, trains.GetElecList());
    return StimResult::kSent;
  });
  Record(r);
  return r;
}

StimResult SendStimText(const std::string& text) {
  const StimParamManager trains(text.c_str());
  if (RefuseUnknownKey(trains)) return StimResult::kUnknownKey;
  return SendTrains(trains);
}

int StimActionFromName(const std::string& name) {
  static const char* const kNames[] = {"immed", "curcyc", "allcyc", "trigger", "at-time"};
  for (int i = 0; i < 5; ++i)
    if (name == kNames[i]) return i;
  return -1;
}

StimResult SendStimSequences(const std::vector<StimSeqRequest>& sequences) {
  const StimResult r = Answer(StimResult::kOther, [&](KivoCache&) {
    StimSeqManager manager;
    for (const StimSeqRequest& s : sequences) {
      const unsigned index = manager.AddNewSeq(s.electrode, s.period, s.repeats, static_cast<StimActionType>(s.action));
      for (const StimSeqItem& it : s.items)
        manager.AddWordToSeq(index, it.length, it.ampl, it.pol, it.enable, it.ampSelect, it.delay, it.fs);
    }
    const GlobalEnable g = LookUpGlobalEnable();
    const bool turnedOn = g.present && !g.on;
    if (turnedOn && !WriteEnable(g, true)) return StimResult::kEnableNotConfirmed;
    const StimResult sent = FromClient(Client().SendStimSeq(manager));
    if (sent != StimResult::kSent) {
      // Nothing went out: leave the enable as it was found.
      if (turnedOn) WriteEnable(g, false);
      return sent;
    }
    if (!turnedOn && !EventPending()) return StimResult::kSent;
    const int delay = static_cast<int>(std::trunc(static_cast<double>(manager.GetMaxStimPeriod()) / 30.0 + 100.0));
    ReplaceEvent(delay, g, manager.GetElecList());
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
