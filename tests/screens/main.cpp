// tarvelle-screens [--list] [DIR [NAME...]]: renders every registered window
// offscreen to DIR/<name>.png (default DIR: screens), or only the named ones.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "ScreenRegistry.h"

// Renders registered window pictures to PNG files, defaulting to Qt's offscreen platform when none
// is set. A first argument of --list only prints the names. Otherwise the first argument is the
// output folder and any further arguments pick which names to render. Each picture is built,
// shown, sized and given a few event passes before it is grabbed and saved. Failures are counted
// rather than stopping the run, and they decide the exit status.
int main(int argc, char** argv) {
    // No desktop needed; a caller may still ask for another platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const auto& screens = tarvelle::screens::registeredScreens();
    if (args.value(0) == QStringLiteral("--list")) {
        for (const auto& s : screens) std::printf("%s\n", s.name.c_str());
        return 0;
    }
    const QString dir = args.isEmpty() ? QStringLiteral("screens") : args.takeFirst();
    std::set<std::string> only;
    for (const QString& a : args) only.insert(a.toStdString());
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "tarvelle-screens: cannot make %s\n", qPrintable(dir));
        return 1;
    }
    int failed = 0, written = 0;
    for (const auto& s : screens) {
        // Names are matched exactly; a name given twice still renders once because they are kept
        // in a set.
        if (!only.empty() && !only.count(s.name)) continue;
        std::unique_ptr<QWidget> widget;
        try {
            // Only exceptions derived from std::exception are caught here, and a factory that
            // returns null counts as a failure below.
            widget.reset(s.make());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tarvelle-screens: %s: %s\n", s.name.c_str(), e.what());
        }
        if (!widget) {
            ++failed;
            continue;
        }
        widget->show();
        // adjustSize runs after show so the size hint reflects the widget once it has been
        // polished.
        widget->adjustSize();
        // Let layouts, style polish and timers of the window settle.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        const QString file = dir + QStringLiteral("/") + QString::fromStdString(s.name) + QStringLiteral(".png");
        if (widget->grab().save(file)) {
            std::printf("%s\n", qPrintable(file));
            ++written;
        } else {
            std::fprintf(stderr, "tarvelle-screens: cannot write %s\n", qPrintable(file));
            ++failed;
        }
    }
    // Unknown names are reported after rendering, and each one counts as a failure even if others
    // succeeded.
    for (const QString& a : args)
        if (!std::any_of(screens.begin(), screens.end(), [&](const auto& s) { return s.name == a.toStdString(); })) {
            std::fprintf(stderr, "tarvelle-screens: no window named %s\n", qPrintable(a));
            ++failed;
        }
    // Exit 0 only when nothing failed and at least one picture was written, or when nothing is
    // registered at all.
    return failed ? 1 : (written || screens.empty() ? 0 : 1);
}
