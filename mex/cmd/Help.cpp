// 'help': one line per command.
#include "kivomex/Handlers.h"

namespace KivoMexFcn {

void Help() {
  // Each line carries its own tab and line end, so printing them in order builds the whole usage
  // text. A new command needs its own line here.
  static const char* const kLines[] = {
      "usage: kivomex(cmdstr [, args])\n",
      "\t'time' - display latest TAVU time\n",
      "\t'elec' - retrieve electrode numbers by type of headstage.\n",
      "\t'spike' - get recent spike counts and times\n",
      "\t'spike-thresh' - set and receive spike thresholds\n",
      "\t'cont' - get continuous data\n",
      "\t'digin' - retrieve digital inputs\n",
      "\t'digout' - control digital outputs\n",
      "\t'signal' - enable or disable signals\n",
      "\t'filter' - modify and retrieve filter information\n",
      "\t'stim' - send stim control string\n",
      "\t'stimseq' - complex control of stimulation\n",
      "\t'fastsettle' - control fast settle on front ends\n",
      "\t'adc2phys' - select the electrode's ADC resolution\n",
      "\t'lowcorner' - select the electrode's hardware filter low corner\n",
      "\t'trial' - control file save on Lorvel operators\n",
      "\t'impedance' - trigger impedance measurement\n",
      "\t'transceiver' - send commands to Zedor transceiver\n",
      "\t'priority' - change kivomex thread priority\n",
      "\t'opers' - find Lorvel operators on the network\n",
      "\t'link' - link health: connected, newest packet, losses\n",
      "\t'close' - close UDP socket and delete cached data\n",
      "\n",
      "\tFor more info, type command strings without arguments\n",
  };
  // Each line is passed as an argument to "%s", not used as the format, so a '%' in a line prints
  // as it is.
  for (const char* line : kLines) mexPrintf("%s", line);
}

}  // namespace KivoMexFcn
