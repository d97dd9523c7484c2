/*
 * Tests the update check at three levels. The static helpers compare versions, filter feed text
 * and build the feed address. An UpdateCheck is then driven through fakes and through a real
 * fetcher talking to a local TCP server. Finally the alert dialog is checked for its buttons and
 * answers. The fixture gives each check the same preferences, fetcher and prompt, and records
 * every URL the check asks to open, so a test can run several checks and read their effects
 * together.
 */
#include <gmock/gmock.h>
#include <plist/plist.h>

#include <QDateTime>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include "AppTestSupport.h"
#include "support/DeepPlists.h"
#include "support/ShownText.h"
#include "UpdateAlert.h"
#include "UpdateCheck.h"
#include "ui/Preferences.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// Builds an XML property list with the stable and beta entries; %1 takes the stable text and %2
// the beta text, inserted as given.
QByteArray feedXml(const QString& stable, const QString& beta) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>Tarvelle FW Stable</key><string>%1</string><key>Tarvelle FW Beta</key><string>%2</string>"
               "</dict></plist>\n")
        .arg(stable, beta)
        .toUtf8();
}

// Builds the same two entries as a binary property list with libplist. plist_to_bin allocates the
// buffer, so the bytes are copied into the QByteArray before std::free releases it, and the dict
// is freed last.
QByteArray feedBinary(const char* stable, const char* beta) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Tarvelle FW Stable", plist_new_string(stable));
    plist_dict_set_item(dict, "Tarvelle FW Beta", plist_new_string(beta));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(dict, &bin, &len);
    QByteArray out(bin, static_cast<int>(len));
    std::free(bin);
    plist_free(dict);
    return out;
}

class UpdateCheckTest : public ::testing::Test {
protected:
    // Clears update_iversion so an ignored version left by an earlier run cannot hide an offer in
    // this one.
    UpdateCheckTest() : mPrefs(QStringLiteral("UpdateCheckTest")) {
        mPrefs.remove(QStringLiteral("update_iversion"));
    }
    // feedUrl is filled in only when empty, so a test can pass " " to get an address that is set
    // but blank. The start time is an hour back, which keeps checks clear of the start-up wait
    // tested below.
    std::unique_ptr<UpdateCheck> make(const QString& current, const QString& type, UpdateCheckSettings s = {}) {
        if (s.feedUrl.isEmpty()) s.feedUrl = QStringLiteral("updates.example");
        s.downloadPage = QStringLiteral("https://download.example/");
        auto check = std::make_unique<UpdateCheck>(mPrefs, mFetcher, mPrompt,
                                                   [this](const QString& url) { mOpened.push_back(url); }, s);
        check->setCurrentVersion(current);
        check->setUpdateType(type);
        check->setStartupTime(QDateTime::currentSecsSinceEpoch() - 3600);
        return check;
    }

    Preferences mPrefs;
    FakeFetcher mFetcher;
    FakePrompt mPrompt;
    std::vector<QString> mOpened;
};

}  // namespace

TEST(UpdateVersionTest, CompareTable) {
    // Parts compare as numbers, not text: in "1.2.10" against "1.2.9" the third parts give 10 > 9,
    // so the result is true.
    const struct {
        const char* a;
        const char* b;
        bool greater;
    } cases[] = {
        {"1.2.3", "1.2.3", false},
        {"1.2.10", "1.2.9", true},
        {"1.2.9", "1.2.10", false},
        {"2.0", "1.9.9", true},
        {"1.9.9", "2.0", false},
        {"1.2.3.7", "1.2.3.5", true},
        {"1.2.3.5", "1.2.3.7", false},
        {"1.3.0", "1.2.4", true},
        // Parts above 255 stay apart.
        {"1.2.256", "1.3.0", false},
        {"1.3.0", "1.2.256", true},
        {"1.256.0", "2.0.0", false},
        // A missing build counts as 0, so one order answers yes and the other no.
        {"1.2.3.1", "1.2.3", true},
        {"1.2.3", "1.2.3.1", false},
        {"1.2.3", "1.2.3.0", false},
        {"1.2.3.0", "1.2.3", false},
        // Any one character separates; a place past the end is 0.
        {"1-2-4", "1.2.3", true},
        {"1.", "1.0.0", false},
        {"", "0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateCheck::isVersionGreaterThan(c.a, c.b), c.greater) << c.a << " > " << c.b;
}

TEST(UpdateVersionTest, FeedTextsAndAddresses) {
    // A 33-digit string is refused, so the accepted length has an upper bound; spaces, markup, an
    // empty string and a trailing newline are refused too.
    for (const char* ok : {"1.2.3", "10.0", "1.2.3.45"}) EXPECT_TRUE(UpdateCheck::isPlainVersion(ok)) << ok;
    for (const char* bad : {"", "1.2.3 beta", "<b>2.0</b>", "1.2.3\n", "123456789012345678901234567890123"})
        EXPECT_FALSE(UpdateCheck::isPlainVersion(bad)) << bad;

    EXPECT_TRUE(UpdateCheck::feedAddress("").isEmpty());
    EXPECT_EQ(UpdateCheck::feedAddress("updates.example").toString(), "https://updates.example/latest.xml");
    EXPECT_EQ(UpdateCheck::feedAddress("http://127.0.0.1:8080/feed.xml").toString(), "http://127.0.0.1:8080/feed.xml");
    EXPECT_EQ(UpdateCheck::feedAddress("https://u.example/").toString(), "https://u.example/latest.xml");
}

// With both kinds, the greater of stable and beta is offered, e.g. 1.4.0 over 1.3.0. An empty or
// unknown kind behaves as below: no kind acts like stable only, and "Nightly" offers nothing. An
// empty beta entry blocks the offer even in stable-only mode. When a version newer than the
// ignored one is offered, the stored update_iversion is gone afterwards.
TEST_F(UpdateCheckTest, CandidateAndIgnoreTable) {
    const QString both = QStringLiteral("Stable and Beta Releases");
    const QString stableOnly = QStringLiteral("Stable Releases Only");
    const struct {
        const char* what;
        const char* current;
        QString type;
        const char* stable;
        const char* beta;
        const char* ignored;  // update_iversion before the check, or null
        const char* offered;  // or null
        const char* ignoredAfter;
    } cases[] = {
        {"beta newer", "1.2.3", both, "1.2.4", "1.3.0", nullptr, "1.3.0", nullptr},
        {"stable only", "1.2.3", stableOnly, "1.2.4", "1.3.0", nullptr, "1.2.4", nullptr},
        {"no kind set", "1.2.3", QString(), "1.2.4", "1.3.0", nullptr, "1.2.4", nullptr},
        {"stable newer than beta", "1.2.3", both, "1.4.0", "1.3.0", nullptr, "1.4.0", nullptr},
        {"running the newest", "1.3.0", stableOnly, "1.2.4", "1.3.5", nullptr, nullptr, nullptr},
        {"unknown kind", "1.2.3", QStringLiteral("Nightly"), "1.2.4", "1.3.0", nullptr, nullptr, nullptr},
        {"empty beta", "1.2.3", stableOnly, "1.2.4", "", nullptr, nullptr, nullptr},
        {"ignored release", "1.2.3", both, "1.2.4", "1.3.0", "1.3.0", nullptr, "1.3.0"},
        {"newer than the ignored one", "1.2.3", both, "1.2.4", "1.3.1", "1.3.0", "1.3.1", nullptr},
        {"feed text not a plain version", "1.2.3", stableOnly, "9.9.9 <a href=x>", "1.3.0", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The prompt and preferences are shared by every case, so each pass resets them before
        // building a fresh check.
        mPrompt.offered.clear();
        if (c.ignored)
            mPrefs.setValue("update_iversion", c.ignored);
        else
            mPrefs.remove("update_iversion");
        mFetcher.feed = feedXml(c.stable, c.beta);
        auto check = make(c.current, c.type);
        check->checkForUpdate();
        if (c.offered) {
            ASSERT_EQ(mPrompt.offered.size(), 1u);
            EXPECT_EQ(mPrompt.offered[0], c.offered);
        } else {
            EXPECT_TRUE(mPrompt.offered.empty());
        }
        EXPECT_EQ(mPrefs.contains("update_iversion"), c.ignoredAfter != nullptr);
        if (c.ignoredAfter) {
            EXPECT_EQ(mPrefs.value("update_iversion").toString(), c.ignoredAfter);
        }
    }
}

// Four checks reach the prompt. Two "Go Away" answers each offer again and open nothing, "More
// Info" opens the download page once, and "Ignore" stores 1.3.0 so the fifth check offers nothing.
TEST_F(UpdateCheckTest, AnswersIgnoreMoreInfoAndGoAway) {
    mFetcher.feed = feedXml("1.2.4", "1.3.0");
    auto check = make("1.2.3", "Stable and Beta Releases");

    mPrompt.answer = UpdateAnswer::GoAway;
    check->checkForUpdate();
    check->checkForUpdate();  // offered again
    EXPECT_EQ(mPrompt.offered.size(), 2u);
    EXPECT_TRUE(mOpened.empty());

    mPrompt.answer = UpdateAnswer::MoreInfo;
    check->checkForUpdate();
    ASSERT_EQ(mOpened.size(), 1u);
    EXPECT_EQ(mOpened[0], "https://download.example/");

    mPrompt.answer = UpdateAnswer::Ignore;
    check->checkForUpdate();
    EXPECT_EQ(mPrefs.value("update_iversion").toString(), "1.3.0");
    check->checkForUpdate();
    EXPECT_EQ(mPrompt.offered.size(), 4u);  // not offered after "Ignore"
}

// Three checks that must not fetch: 9 seconds after start-up, with no current version, and with a
// feed address of one space. The fetcher's URL list stays empty for all three.
TEST_F(UpdateCheckTest, NothingInTheFirstSecondsWithoutVersionOrAddress) {
    mFetcher.feed = feedXml("1.2.4", "1.3.0");
    auto young = make("1.2.3", "Stable and Beta Releases");
    young->setStartupTime(QDateTime::currentSecsSinceEpoch() - 9);
    young->checkForUpdate();
    auto noVersion = make("", "Stable and Beta Releases");
    noVersion->checkForUpdate();
    UpdateCheckSettings noAddress;
    noAddress.feedUrl = QStringLiteral(" ");
    auto unset = make("1.2.3", "Stable and Beta Releases", noAddress);
    unset->checkForUpdate();
    EXPECT_TRUE(mFetcher.urls.empty());
    EXPECT_TRUE(mPrompt.offered.empty());

    // The loop's first pass comes after the first delay, and is skipped while switched off.
    UpdateCheckSettings fast;
    // With a 10 ms first delay and a 20 ms period, 60 ms of serving would allow several passes.
    // None fetch while the check is switched off, and two fetches must follow once it is switched
    // on.
    fast.firstDelay = 10ms;
    fast.period = 20ms;
    auto looping = make("1.2.3", "Stable and Beta Releases", fast);
    looping->setCheckEnabled(false);
    looping->startLoop();
    serveFor(60ms);
    EXPECT_TRUE(mFetcher.urls.empty());
    looping->setCheckEnabled(true);
    EXPECT_TRUE(serveUntil([&] { return mFetcher.urls.size() >= 2; }, 2000ms));
    EXPECT_EQ(mFetcher.urls[0].toString(), "https://updates.example/latest.xml");
}

// The real fetcher against a loopback server: XML and binary feeds, garbage and a silent server.
TEST_F(UpdateCheckTest, NetworkFeedOverLoopback) {
    // The server answers only after a read contains the blank line that ends the request headers.
    // In silent mode it never answers, so only the fetcher's time-out ends the request.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray body;
    bool silent = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
            if (!socket->readAll().contains("\r\n\r\n") || silent) return;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nConnection: close\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    });
    // The 300 ms time-out keeps the silent case short, well inside the 5 s wait below.
    NetworkFeedFetcher fetcher(300ms);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/latest.xml").arg(server.serverPort()));

    UpdateCheckSettings s;
    s.feedUrl = url.toString();
    UpdateCheck check(mPrefs, fetcher, mPrompt, [](const QString&) {}, s);
    check.setCurrentVersion("1.2.3");
    check.setUpdateType("Stable and Beta Releases");
    check.setStartupTime(QDateTime::currentSecsSinceEpoch() - 3600);
    // The first argument of checkFinished says whether a release was offered; the loop compares it
    // with each case.
    QSignalSpy finished(&check, &UpdateCheck::checkFinished);

    // The garbage and deeply nested feeds must end the check without an offer rather than hang it.
    const struct {
        const char* what;
        QByteArray body;
        bool silent;
        bool offered;
    } cases[] = {
        {"xml feed", feedXml("1.2.4", "1.3.0"), false, true},
        {"binary feed", feedBinary("2.0.0", "1.3.0"), false, true},
        {"garbage", QByteArray("<html>not a property list</html>"), false, false},
        {"a binary feed 110,000 arrays deep", QByteArray::fromStdString(nestedArraysBinary(110000)), false, false},
        {"no answer within the time-out", QByteArray(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        body = c.body;
        silent = c.silent;
        mPrompt.offered.clear();
        finished.clear();
        check.checkForUpdate();
        // Each case must finish exactly once, including the time-out case, before the next case
        // changes the shared body.
        ASSERT_TRUE(serveUntil([&] { return finished.count() == 1; }, 5000ms));
        EXPECT_EQ(finished.at(0).at(0).toBool(), c.offered);
        EXPECT_EQ(mPrompt.offered.size(), c.offered ? 1u : 0u);
    }
}

// The alert does not block: it answers when a button is clicked, and a box
// closed without one counts as "Go Away".
TEST(UpdateAlertTest, ButtonsAnswerInOrder) {
    // Buttons are found by object name; a null name means the box is closed without a click, which
    // must count as "Go Away".
    const struct {
        const char* button;  // null: closed
        UpdateAnswer answer;
    } cases[] = {{"mGoAwayBtn", UpdateAnswer::GoAway},
                 {"mMoreInfoBtn", UpdateAnswer::MoreInfo},
                 {"mIgnoreBtn", UpdateAnswer::Ignore},
                 {nullptr, UpdateAnswer::GoAway}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button ? c.button : "closed");
        UpdateAlert alert;
        std::vector<UpdateAnswer> answers;
        // offer returns at once, and the answer arrives later through the callback.
        alert.offer("1.3.0", [&](UpdateAnswer a) { answers.push_back(a); });
        QMessageBox* box = alert.current();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->informativeText().contains("Version 1.3.0 of Tarvelle"));

        QStringList order;
        for (QAbstractButton* b : box->buttons()) order << b->text();
        // The buttons must appear in this order.
        EXPECT_EQ(order, (QStringList{"Go Away", "More Info", "Ignore"}));
        if (c.button)
            box->findChild<QPushButton*>(c.button)->click();
        else
            box->close();
        // Serving events lets the click or close reach the callback before the answers are
        // compared.
        serveFor(20ms);
        EXPECT_EQ(answers, std::vector<UpdateAnswer>{c.answer});
    }
}

// The version is the feed's: shown as written, never read as markup.
TEST(UpdateAlertTest, TheFeedsVersionIsShownAsWritten) {
    UpdateAlert alert;
    // The version is passed in containing markup, and the shown texts must contain it character
    // for character.
    alert.offer("<b>9</b><img src=\"x\">", [](UpdateAnswer) {});
    ASSERT_NE(alert.current(), nullptr);
    EXPECT_THAT(shownTexts(*alert.current()).join('|').toStdString(),
                testing::HasSubstr("Version <b>9</b><img src=\"x\"> of Tarvelle"));
    // Closes the box so it does not stay open once the test ends; the callback ignores the answer.
    alert.current()->close();
}
