// Another process on the test bus:
//   bus-peer post NAME OBJECT [CLAIM_APP]   posts (after claiming the app's
//       name), says "posted" and stays until ended
//   bus-peer observe NAME                   says "ready", then prints each
//       object it receives
//   bus-peer shell-echo NAME            as the main application keeping the
//       icon in step: claims TarvelleShell, posts NAME, and answers each
//       showIconInMenubar / hideIconInMenubar from TarvelleMB by posting it
//       again, printing "got NAME" and "posted NAME"
//   bus-peer single APP                     a start of APP: "first" (then
//       "shown" and exit 0 when asked to show) or "second" and exit 0
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "ui/AppBus.h"
#include "ui/SingleInstance.h"

using tarvelle::AppBus;

namespace {
void say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == QStringLiteral("post") && args.size() >= 3) {
        if (args.size() >= 4 && !AppBus::instance().registerApplication(args[3])) return 3;
        AppBus::instance().post(args[1], args[2]);
        say("posted");
        return QCoreApplication::exec();
    }
    if (mode == QStringLiteral("observe") && args.size() == 2) {
        AppBus::instance().observe(args[1], {}, nullptr, [](const QString& object) { say(qPrintable(object)); });
        QTimer::singleShot(0, [] { say("ready"); });
        return QCoreApplication::exec();
    }
    if (mode == QStringLiteral("shell-echo") && args.size() == 2) {
        AppBus& bus = AppBus::instance();
        if (!bus.registerApplication(QStringLiteral("TarvelleShell"))) return 3;
        for (const QString& name : {QStringLiteral("showIconInMenubar"), QStringLiteral("hideIconInMenubar")})
            bus.observe(name, {QStringLiteral("TarvelleMB")}, nullptr, [name](const QString&) {
                say(qPrintable(QStringLiteral("got ") + name));
                AppBus::instance().post(name, QStringLiteral("TarvelleShell"));
                say(qPrintable(QStringLiteral("posted ") + name));
            });
        bus.post(args[1], QStringLiteral("TarvelleShell"));
        say(qPrintable(QStringLiteral("posted ") + args[1]));
        return QCoreApplication::exec();
    }
    if (mode == QStringLiteral("single") && args.size() == 2) {
        if (!tarvelle::SingleInstance::claim(args[1], [] {
                say("shown");
                QCoreApplication::exit(0);
            })) {
            say("second");
            return 0;
        }
        say("first");
        return QCoreApplication::exec();
    }
    std::fprintf(stderr, "usage: bus-peer post NAME OBJECT [APP] | observe NAME | single APP\n");
    return 2;
}
