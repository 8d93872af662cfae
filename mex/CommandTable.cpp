// The command table, in the order the commands are compared. Each handler lives in a file
// of its own group under cmd/; 'close' and the call without a command are the entry's.
#include "kivomex/CommandTable.h"

#include <cstring>

namespace KivoMexFcn {

namespace {
void ContScaled(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) { Cont(nlhs, plhs, nrhs, prhs, true); }
void ContAdc(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) { Cont(nlhs, plhs, nrhs, prhs, false); }
void HelpCommand(int, mxArray*[], int, const mxArray*[]) { Help(); }

const Command kCommands[] = {
    {"time", Time},
    {"elec", Elec},
    {"stim", Stim},
    {"digin", Digin},
    {"spike", Spike},
    {"stimdata", Spike},
    {"spike-thresh", SpikeThresh},
    {"cont", ContScaled},
    {"cont-adc", ContAdc},
    {"stimseq", StimSeq},
    {"trial", Trial},
    {"signal", Signal},
    {"filter", Filter},
    {"digout", Digout},
    {"help", HelpCommand},
    {"fastsettle", FastSettle},
    {"adc2phys", ADC2Phys},
    {"lowcorner", HwLowCorner},
    {"addoper", AddOper},
    {"impedance", Impedance},
    {"transceiver", Transceiver},
    // Further commands of this build.
    {"priority", Priority},
    {"opers", Opers},
    {"link", Link},
};

// The commands that read the instrument's data as it streams: a 'stale' limit applies to them.
const char* const kDataCommands[] = {"time", "cont", "cont-adc", "spike", "stimdata", "digin"};
}  // namespace

const Command* Commands(size_t* count) {
  *count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

bool IsDataCommand(const char* name) {
  for (const char* c : kDataCommands)
    if (std::strcmp(c, name) == 0) return true;
  return false;
}

Handler FindCommand(const char* name) {
  for (const Command& c : kCommands)
    if (std::strcmp(c.name, name) == 0) return c.handler;
  return nullptr;
}

}  // namespace KivoMexFcn
