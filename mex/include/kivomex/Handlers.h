#pragma once
// The command handlers of kivomex('<command>', ...), namespace KivoMexFcn. Every handler
// takes the entry's arguments unchanged (nlhs, plhs, nrhs, prhs; prhs[0] is the command
// string) and runs after the entry has checked the input types, the connection and the
// cache status, and has reported the instrument's pending messages. The command table
// (CommandTable.cpp) maps each command string to one of these.
#include <cstdint>
#include <vector>

#include "kivomex/MexApi.h"

namespace KivoMexFcn {

using Handler = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- Data commands (cmd/Time.cpp and the data files)
void Time(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void Elec(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
// 'cont' (scale true: physical units) and 'cont-adc' (scale false: ADC units).
void Cont(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], bool scale);
void Spike(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void SpikeCount(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void Digin(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- Configuration commands
void SpikeThresh(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void Signal(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void Filter(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void Digout(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void FastSettle(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void ADC2Phys(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void HwLowCorner(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- Stimulation commands
// 'stim' reads prhs[1] and hands each sub-command to its handler below (cmd/Stim.cpp).
void Stim(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
// The usage text of 'stim' (also the message of a non-number given to 'stim' 'enable').
extern const char kStimUsage[];
void StimEnable(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void StimModuleEnable(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
// A stimulation parameter string (`text`, prhs[1] as read).
void StimString(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], const char* text);
void StimRes(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void StimSeq(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
// 'stim' sub-commands 'calib' and 'start-calib' (cmd/StimCalib.cpp); Stim compares them
// after "res".
void StimCalib(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void StimStartCalib(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- Recording and operator commands
void Trial(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void AddOper(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- Impedance and transceiver commands
void Impedance(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void Transceiver(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
// The 'command' form; its inputs start at 'command' (prhs[0] is the word 'command').
void TransceiverCommand(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- Help, instrument messages and further commands
void Help();
// Reports the instrument's queued messages, oldest first: warnings with mexWarnMsgTxt;
// the first fatal one ends the command (later ones wait for the next command).
void CheckErrors();
// Confirmed writes through the open connection (time-out 1000 ms): a write the instrument
// does not echo raises "failed to set property" / "failed to set selection". `selection`
// is a whole KivoComboBox payload (a copy of the cached one with the new selection); it
// holds the instrument's answer afterwards.
void SendBool(unsigned module, unsigned property, bool value);
void SendComboBox(std::vector<uint8_t>& selection, unsigned module, unsigned property);
void Priority(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void Opers(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
void Link(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

}  // namespace KivoMexFcn
