/*
 * Thin wrappers that start a program detached or hand an address to the desktop; each failure is
 * reported through diag and returned as false, never thrown.
 */
#include "ui/Opener.h"

#include <QDesktopServices>
#include <QProcess>

#include "base/Diagnostics.h"

namespace tarvelle {

bool Opener::startDetached(const QString& program, const QStringList& args) {
    // An empty program name fails before any process start is tried, and it is not logged.
    if (program.isEmpty()) return false;
    // argv only: no shell ever sees the arguments.
    if (QProcess::startDetached(program, args)) return true;
    diag("Opener::startDetached", "cannot start %s", qPrintable(program));
    return false;
}

bool Opener::openUrl(const QUrl& url) {
    if (!url.isValid()) return false;
    if (QDesktopServices::openUrl(url)) return true;
    diag("Opener::openUrl", "cannot open %s", qPrintable(url.toString()));
    return false;
}

}  // namespace tarvelle
