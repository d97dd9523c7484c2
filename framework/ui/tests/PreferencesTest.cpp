/*
 * Tests Preferences. Only real changes emit changed(key, value): rewriting the same value or
 * removing an absent key emits nothing. Values persist to a file under the vantorial folder, where
 * a second Preferences reads them back.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QFile>
#include <QTemporaryDir>

#include "ui/Preferences.h"

using tarvelle::Preferences;

TEST(PreferencesTest, EveryChangeIsSignalledAndKept) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Sends native user-scope settings into the temporary folder, away from the user's own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());

    Preferences prefs(QStringLiteral("PrefsTest"));
    std::vector<std::pair<QString, QVariant>> changes;
    QObject::connect(&prefs, &Preferences::changed,
                     [&](const QString& key, const QVariant& value) { changes.emplace_back(key, value); });

    EXPECT_EQ(prefs.value("askTimeout", 30).toInt(), 30);
    prefs.setValue("askTimeout", 10);
    prefs.setValue("askTimeout", 10);  // same value: no change
    prefs.setValue("askTimeout", 20);
    prefs.remove("askTimeout");
    prefs.remove("askTimeout");
    prefs.setValue("geoHost", "geo.example");
    prefs.sync();

    // Two writes of 10 give one signal, and the second remove gives none. A removal is reported
    // with a null QVariant.
    const std::vector<std::pair<QString, QVariant>> expected {
        {"askTimeout", 10}, {"askTimeout", 20}, {"askTimeout", QVariant()}, {"geoHost", "geo.example"}};
    EXPECT_EQ(changes, expected);

    // Kept under organization "vantorial" for the program's name.
    EXPECT_TRUE(QFile::exists(dir.path() + "/vantorial/PrefsTest.conf"));
    Preferences again(QStringLiteral("PrefsTest"));
    EXPECT_EQ(again.value("geoHost").toString(), "geo.example");
    EXPECT_FALSE(again.contains("askTimeout"));
}
