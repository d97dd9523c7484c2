/*
 * Wraps one QSettings for an application under the fixed organization, and emits changed() only
 * for writes and removals that alter what is stored.
 */
#include "ui/Preferences.h"

namespace tarvelle {

Preferences::Preferences(const QString& application, QObject* parent)
    : QObject(parent), mSettings(QStringLiteral("vantorial"), application) {}

QVariant Preferences::value(const QString& key, const QVariant& fallback) const {
    return mSettings.value(key, fallback);
}

bool Preferences::contains(const QString& key) const { return mSettings.contains(key); }

void Preferences::setValue(const QString& key, const QVariant& value) {
    // An absent key is always written and signalled, even when the new value equals the fallback a
    // reader would have got.
    if (mSettings.contains(key) && mSettings.value(key) == value) return;
    mSettings.setValue(key, value);
    emit changed(key, value);
}

void Preferences::remove(const QString& key) {
    if (!mSettings.contains(key)) return;
    mSettings.remove(key);
    emit changed(key, QVariant());
}

void Preferences::sync() { mSettings.sync(); }

}  // namespace tarvelle
