#pragma once
// Settings the instrument keeps once per front end (a filter, the fast settle source, the
// ADC resolution, the hardware low corner, the stimulation resolution and enable, a
// stream's enable): a write naming one electrode changes every electrode of its front end.
// A command that writes one says so when the user named only some of them.
#include <functional>
#include <string>
#include <vector>

#include "kivolib/Commands.h"

namespace KivoMexFcn {

// Where the setting of an electrode is stored: the property's module and id (module < 0:
// the electrode has no such setting).
struct SettingPlace {
  int module = -1;
  int id = -1;
};
using SettingPlaceOf = std::function<SettingPlace(unsigned electrode)>;

// Where a property is stored; nowhere when it is absent.
SettingPlace PlaceOf(const kv::Property& p);
// Where each electrode's setting `setting` (kv::LookUp) is stored.
SettingPlaceOf PlaceOfSetting(kv::Setting setting);

// The text saying which electrodes a write of `setting` to the electrodes `written` (0-based
// ids) changed beyond those named: per front end (property) written, the electrodes of the
// instrument whose setting is stored in the same place and that are not in `named`.
// "" when the write changed no electrode that was not named. `setting` is what the user
// wrote, as the message shows it ("the filter 'Spike Filter'").
std::string FrontEndWideText(const std::vector<unsigned>& written, const std::vector<unsigned>& named,
                             const std::string& setting, const SettingPlaceOf& placeOf);
// The same, queued as the command's kivomex:frontEndWide warning (one per call) when not "".
void WarnFrontEndWide(const std::vector<unsigned>& written, const std::vector<unsigned>& named,
                      const std::string& setting, const SettingPlaceOf& placeOf);

}  // namespace KivoMexFcn
