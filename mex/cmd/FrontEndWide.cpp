// Which electrodes share a front-end setting, and the warning that says so.
#include "kivomex/FrontEndWide.h"

#include <algorithm>
#include <set>
#include <utility>

#include "kivolib/Commands.h"
#include "kivomex/MexApi.h"
#include "kivomex/MexUtil.h"

namespace KivoMexFcn {

namespace {
// Every electrode the instrument has (front-end channels and analog inputs).
constexpr unsigned kMostElectrodes = 65536;

// "front end 3" for channels (32 per front end), "the analog inputs" past them.
std::string FrontEndName(unsigned id) {
  // Ids below 512 are front-end channels, 32 to a front end: id 70 gives 70 / 32 + 1 = 3, so
  // "front end 3". Every id from 512 up is named as the analog inputs.
  if (id < 512) return "front end " + std::to_string(id / 32 + 1);
  return "the analog inputs";
}
}  // namespace

// A present property is placed by its module and id, so two electrodes with equal pairs share one
// setting.
SettingPlace PlaceOf(const kv::Property& p) { return p.present() ? SettingPlace{p.module, p.id} : SettingPlace{}; }

SettingPlaceOf PlaceOfSetting(kv::Setting setting) {
  // The setting is captured by value, so the returned function can outlive its argument and looks
  // the property up again for each electrode it is asked about.
  return [setting](unsigned e) { return PlaceOf(kv::LookUp(setting, e)); };
}

std::string FrontEndWideText(const std::vector<unsigned>& written, const std::vector<unsigned>& named,
                             const std::string& setting, const SettingPlaceOf& placeOf) {
  // Electrodes the caller named are never listed as extra, even when they share a property with a
  // written one.
  const std::set<unsigned> given(named.begin(), named.end());
  std::set<std::pair<int, int>> places;  // each property once, in the order first written
  std::vector<std::pair<SettingPlace, unsigned>> order;
  for (unsigned id : written) {
    const SettingPlace p = placeOf(id);
    // A negative module means the electrode has no place for the setting. A property already seen
    // is skipped, so each shared property is checked once, under its first written electrode:
    // writing 1, 2 and 3 on one property keeps only 1.
    if (p.module < 0 || !places.insert({p.module, p.id}).second) continue;
    order.push_back({p, id});
  }
  if (order.empty()) return std::string();
  // The full electrode list, up to kMostElectrodes, is scanned for other electrodes on the same
  // property.
  const std::vector<unsigned> all = kv::ElectrodeList("", kMostElectrodes);
  std::string parts;
  for (const auto& [place, first] : order) {
    const int module = kv::HardwareModule(first);
    std::vector<long long> others;
    for (unsigned e : all) {
      if (given.count(e) || kv::HardwareModule(e) != module) continue;
      const SettingPlace p = placeOf(e);
      // Kept one-based for the message: id 0 is reported as electrode 1.
      if (p.module == place.module && p.id == place.id) others.push_back(static_cast<long long>(e) + 1);
    }
    // A property that no unnamed electrode shares adds nothing to the text.
    if (others.empty()) continue;
    std::sort(others.begin(), others.end());
    if (!parts.empty()) parts += "; ";
    parts += FrontEndName(first) + ": electrode" + (others.size() > 1 ? "s " : " ") + RangesText(others);
  }
  // Empty when every electrode that shares a property was named, so the caller gives no warning.
  if (parts.empty()) return std::string();
  return setting + " is one setting per front end: the write changed more electrodes than named (" + parts +
         ")";
}

void WarnFrontEndWide(const std::vector<unsigned>& written, const std::vector<unsigned>& named,
                      const std::string& setting, const SettingPlaceOf& placeOf) {
  std::string text = FrontEndWideText(written, named, setting, placeOf);
  if (!text.empty()) Warn(WarnId::kFrontEndWide, std::move(text));
}

}  // namespace KivoMexFcn
