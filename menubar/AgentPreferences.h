// The agent's ten preference keys, their defaults, and the launch-daemon
// switch that the activate-at-start-up checkbox shows.
#pragma once

#include <QString>
#include <QVariant>
#include <string>

namespace tarvelle {
class Preferences;
}

namespace tarvelle::menubar {

namespace PrefKey {
inline const QString kConnSound = QStringLiteral("playSoundForConnTrans");
inline const QString kAuthSound = QStringLiteral("playSoundForAuthTrans");
inline const QString kGeocode = QStringLiteral("geocodeAddrForAuthTrans");
inline const QString kReverseDns = QStringLiteral("reverseDnsForAuthTrans");
inline const QString kAutoEnabled = QStringLiteral("autoAnswerEnabledTrans");
inline const QString kAutoAction = QStringLiteral("autoAnswerActionTrans");
inline const QString kAutoTimeout = QStringLiteral("autoAnswerTimeoutTrans");
inline const QString kAutoRememberEnabled = QStringLiteral("autoAnswerRememberEnabledTrans");
inline const QString kAutoRememberAction = QStringLiteral("autoAnswerRememberActionTrans");
inline const QString kShowIcon = QStringLiteral("showIconInMenubarTrans");
// Not one of the ten: the geolocation service's host, unset (no lookups) by default.
inline const QString kGeocodeHost = QStringLiteral("geocodeServiceHost");
}  // namespace PrefKey

struct PrefDefault {
    QString key;
    QVariant value;
};
// The ten keys with the value a first start writes.
const std::vector<PrefDefault>& preferenceDefaults();
// Writes the default of every key that has no value.
void writeMissingDefaults(Preferences& prefs);

// The current values, as the loops and callbacks read them.
struct PrefValues {
    bool connSound = true;
    bool authSound = true;
    bool geocode = true;
    bool reverseDns = true;
    bool autoEnabled = false;
    QString autoAction = QStringLiteral("Allow");
    int autoTimeout = 30;
    bool autoRememberEnabled = false;
    QString autoRememberAction = QStringLiteral("Forever");
    bool showIcon = true;
};
PrefValues readPreferences(const Preferences& prefs);
// Copies one changed key into values; false for a key that is none of the ten.
bool applyPreference(PrefValues& values, const QString& key, const QVariant& value);

// RunAtLoad of both launch daemons: 1 both on, 0 both off (a missing file or
// key counts as off), -1 mixed.
int activateAtStartupState(const std::string& daemonPlist, const std::string& whichprocdPlist);

}  // namespace tarvelle::menubar
