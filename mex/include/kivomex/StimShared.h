#pragma once
// What 'stim' and 'stimseq' share: the global stimulation enable and its timed re-disable
// event.
#include <vector>

namespace KivoMexFcn {

struct GlobalStimEnable {
  bool present = false;  // the instrument reports the property
  bool on = false;       // its value (false when absent)
  int module = 0;        // where it lives (0 when absent)
  int id = 0;
};

GlobalStimEnable LookUpGlobalStimEnable();
// Confirmed write of the global enable; raises "failed to set property" when unconfirmed.
void WriteGlobalStimEnable(const GlobalStimEnable& enable, bool value);
// Replaces the pending event by one that clears `electrodes` and writes false to the
// enable after `delayMs`.
void ReplaceStimEnableEvent(int delayMs, const GlobalStimEnable& enable, std::vector<int> electrodes);

}  // namespace KivoMexFcn
