// Preferences of a test program in a folder of its own: cases that ctest runs
// side by side must not read or clear each other's settings, nor the user's.
#pragma once

#include <QSettings>
#include <QTemporaryDir>

namespace tarvelle::test {

class PrivateSettings {
public:
    PrivateSettings() { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, mDir.path()); }

private:
    QTemporaryDir mDir;
};

}  // namespace tarvelle::test
