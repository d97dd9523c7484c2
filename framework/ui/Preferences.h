#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace tarvelle {

// One program's or plug-in's user defaults (organization "vantorial").
// Every change made through it is signalled, so views follow their settings.
class Preferences : public QObject {
    Q_OBJECT
public:
    explicit Preferences(const QString& application, QObject* parent = nullptr);

    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    bool contains(const QString& key) const;
    // Signals changed() when the stored value differs from the new one.
    void setValue(const QString& key, const QVariant& value);
    // Signals changed() with an invalid value when the key was set.
    void remove(const QString& key);
    void sync();

signals:
    void changed(const QString& key, const QVariant& value);

private:
    QSettings mSettings;
};

}  // namespace tarvelle
