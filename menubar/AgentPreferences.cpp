/*
 * Keeps the agent's preference defaults in one table and turns stored preferences into a
 * PrefValues. writeMissingDefaults fills absent keys from that table. readPreferences walks the
 * same table and passes each stored value, or the default, through applyPreference.
 * applyPreference is also the path for copying in one changed key. activateAtStartupState combines
 * the RunAtLoad flags of two plist files into a single tri-state.
 */
#include "menubar/AgentPreferences.h"

#include "client/PlistFile.h"
#include "ui/Preferences.h"

namespace tarvelle::menubar {

const std::vector<PrefDefault>& preferenceDefaults() {
    // A function-local static, built on the first call and shared after that. Every key here is
    // one that applyPreference handles, so readPreferences sets all ten fields.
    static const std::vector<PrefDefault> defaults = {
        {PrefKey::kConnSound, true},
        {PrefKey::kAuthSound, true},
        {PrefKey::kGeocode, true},
        {PrefKey::kReverseDns, true},
        {PrefKey::kAutoEnabled, false},
        {PrefKey::kAutoAction, QStringLiteral("Allow")},
        {PrefKey::kAutoTimeout, 30},
        {PrefKey::kAutoRememberEnabled, false},
        {PrefKey::kAutoRememberAction, QStringLiteral("Forever")},
        {PrefKey::kShowIcon, true},
    };
    return defaults;
}

void writeMissingDefaults(Preferences& prefs) {
    // A key that is already stored is left alone, whatever its value.
    for (const PrefDefault& d : preferenceDefaults())
        if (!prefs.contains(d.key)) prefs.setValue(d.key, d.value);
}

// Values convert through QVariant's toBool, toString and toInt. A stored value of the wrong type
// therefore becomes that conversion's fallback (false, an empty string or 0) instead of being
// refused.
bool applyPreference(PrefValues& v, const QString& key, const QVariant& value) {
    if (key == PrefKey::kConnSound) v.connSound = value.toBool();
    else if (key == PrefKey::kAuthSound) v.authSound = value.toBool();
    else if (key == PrefKey::kGeocode) v.geocode = value.toBool();
    else if (key == PrefKey::kReverseDns) v.reverseDns = value.toBool();
    else if (key == PrefKey::kAutoEnabled) v.autoEnabled = value.toBool();
    else if (key == PrefKey::kAutoAction) v.autoAction = value.toString();
    else if (key == PrefKey::kAutoTimeout) v.autoTimeout = value.toInt();
    else if (key == PrefKey::kAutoRememberEnabled) v.autoRememberEnabled = value.toBool();
    else if (key == PrefKey::kAutoRememberAction) v.autoRememberAction = value.toString();
    else if (key == PrefKey::kShowIcon) v.showIcon = value.toBool();
    else return false;
    return true;
}

PrefValues readPreferences(const Preferences& prefs) {
    PrefValues v;
    for (const PrefDefault& d : preferenceDefaults()) applyPreference(v, d.key, prefs.value(d.key, d.value));
    return v;
}

// A plist that cannot be read, or has no RunAtLoad, counts as off. For example, one daemon with
// RunAtLoad true and the other file missing gives -1.
int activateAtStartupState(const std::string& daemonPlist, const std::string& whichprocdPlist) {
    auto runAtLoad = [](const std::string& path) {
        const auto plist = PlistFile::read(path);
        return plist && plist->boolReading("RunAtLoad");
    };
    const bool daemon = runAtLoad(daemonPlist);
    const bool whichprocd = runAtLoad(whichprocdPlist);
    if (daemon && whichprocd) return 1;
    if (!daemon && !whichprocd) return 0;
    return -1;
}

}  // namespace tarvelle::menubar
