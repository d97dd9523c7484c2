#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tarvelle {

// The agent's start at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/vantorial.tarvelle.TarvelleMB.desktop (default
// ~/.config).
class LoginItems {
public:
    static QString autostartFile();

    // Writes the entry whole for the program (an absolute path); false when it
    // cannot be written.
    static bool registerItem(const QString& program);
    // True when no entry is left afterwards.
    static bool unregisterItem();
    // An entry exists that starts a program (the given one, when named).
    static bool isRegistered(const QString& program = {});

    // The program that the entry starts; none without an entry.
    static std::optional<QString> registeredProgram();

    // The Exec= value of argv by the desktop-entry quoting rules, and back;
    // none when the value is malformed.
    static QString quoteExec(const QStringList& argv);
    static std::optional<QStringList> parseExec(const QString& value);
};

}  // namespace tarvelle
