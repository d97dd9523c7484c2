#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace tarvelle {

// Starting programs and opening web addresses for the applications.
class Opener {
public:
    // Starts the program detached with exactly these arguments (no shell);
    // false when it cannot be started.
    static bool startDetached(const QString& program, const QStringList& args = {});
    // Hands the address to the desktop (QDesktopServices).
    static bool openUrl(const QUrl& url);
};

}  // namespace tarvelle
