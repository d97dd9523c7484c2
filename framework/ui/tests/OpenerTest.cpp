/*
 * Tests Opener. startDetached must hand a program its arguments unchanged, with no shell reading
 * them, and must fail for a missing or empty path. openUrl must pass a web address to
 * QDesktopServices and refuse an empty URL.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QObject>
#include <QUrl>
#include <fstream>
#include <sys/stat.h>
#include <chrono>
#include <thread>

#include "support/ChildProcesses.h"
#include "ui/Opener.h"

using tarvelle::Opener;
using namespace tarvelle::test;
using namespace std::chrono_literals;

namespace {
// Installed as the https handler, so QDesktopServices calls its open slot instead of a browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};
}  // namespace

TEST(OpenerTest, AProgramStartsDetachedWithItsArgumentsAsTheyAre) {
    TempDir dir("opener");
    const std::string seen = dir / "seen";
    const std::string script = dir / "program";
    {
        std::ofstream out(script);
        // The script writes one argument per line to a .tmp file and then moves it, so the poll
        // below never reads a half-written file.
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << seen << ".tmp'\nmv '" << seen
            << ".tmp' '" << seen << "'\n";
    }
    ::chmod(script.c_str(), 0700);
    // A shell would run the $( ) and split on the space and semicolon, so the file "pwned" must
    // never appear.
    const QStringList args {"$(touch " + QString::fromStdString(dir / "pwned") + ")", "a b;c", "'\""};
    ASSERT_TRUE(Opener::startDetached(QString::fromStdString(script), args));
    // Polls for up to 2500 × 2 ms, that is 5 seconds.
    for (int i = 0; i < 2500 && !QFile::exists(QString::fromStdString(seen)); ++i) std::this_thread::sleep_for(2ms);
    QFile file(QString::fromStdString(seen));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), args.join('\n') + '\n');
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir / "pwned")));
    EXPECT_FALSE(Opener::startDetached(QString::fromStdString(dir / "missing")));
    EXPECT_FALSE(Opener::startDetached(""));
}

TEST(OpenerTest, AWebAddressGoesToTheDesktop) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    EXPECT_TRUE(Opener::openUrl(QUrl("https://tarvelle.example/welcome?a=1&b=2")));
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.first(), QUrl("https://tarvelle.example/welcome?a=1&b=2"));
    EXPECT_FALSE(Opener::openUrl(QUrl()));
}

#include "OpenerTest.moc"
