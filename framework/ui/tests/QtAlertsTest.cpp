/*
 * Tests QtAlerts. showError hands a non-modal plain-text warning box to the main thread and
 * returns without waiting for it. Identical alerts share one window while it is open.
 * showErrorAndQuit shows a Quit button whose click ends the event loop with failure, or runs the
 * quit function given to the constructor. The helpers find boxes by QtAlerts::kObjectName among
 * visible top-level widgets, and TearDown clicks each box's first button so none carries into the
 * next test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/QtWaits.h"
#include "support/ShownText.h"
#include "ui/QtAlerts.h"

namespace {

using namespace std::chrono_literals;

// The alert boxes on screen now.
QList<QMessageBox*> openAlerts() {
    // Only visible boxes count, so one already closed but not yet deleted is not found.
    QList<QMessageBox*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(tarvelle::QtAlerts::kObjectName) && w->isVisible())
            if (auto* box = qobject_cast<QMessageBox*>(w)) out << box;
    return out;
}

// Serves the main thread until `count` alerts are open (bounded by the clock).
QList<QMessageBox*> waitForAlerts(int count = 1) {
    // The result of serveUntil is ignored; on timeout the shorter list is left for the caller's
    // ASSERT to catch.
    tarvelle::test::serveUntil([&] { return openAlerts().size() >= count; });
    QCoreApplication::processEvents();
    return openAlerts();
}

void closeAll() {
    // Every box in these tests has a single button, so clicking the first one answers it.
    for (QMessageBox* box : openAlerts()) box->buttons().first()->click();
    QCoreApplication::processEvents();
    // Runs any pending deferred deletions, so boxes closed above are gone before the next test
    // starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class QtAlertsTest : public testing::Test {
protected:
    void TearDown() override { closeAll(); }
};

// Clicks the one button of the first alert once it is shown.
class Clicker {
public:
    // The timer fires only while the main thread serves events, as during QCoreApplication::exec
    // in the quit tests. It checks every 5 ms, clicks only once, and records the button's text for
    // the test to check.
    explicit Clicker(QString* button) {
        mTimer.setInterval(5);
        QObject::connect(&mTimer, &QTimer::timeout, [button, this] {
            const QList<QMessageBox*> boxes = openAlerts();
            if (boxes.isEmpty() || boxes.first()->buttons().isEmpty()) return;
            mTimer.stop();
            *button = boxes.first()->buttons().first()->text();
            boxes.first()->buttons().first()->click();
        });
        mTimer.start();
    }

private:
    QTimer mTimer;
};

}  // namespace

TEST_F(QtAlertsTest, ErrorIsAWarningWithOkThatDoesNotHoldTheCaller) {
    tarvelle::QtAlerts alerts;
    // Outside text: a host name, a path, a feed's words.
    const QString outside = "<b>host.example</b> refused &amp; <a href=\"x\">link</a>\n<img src=\"y\">";
    alerts.showError("Kernel connection failed.", outside.toStdString());
    // Handed over, not shown yet: the caller did not wait for the user.
    EXPECT_TRUE(openAlerts().isEmpty());
    const QList<QMessageBox*> boxes = waitForAlerts();
    ASSERT_EQ(boxes.size(), 1);
    QMessageBox* box = boxes.first();
    EXPECT_EQ(box->text(), "Kernel connection failed.");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().first()->text(), "OK");
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    // No modal widget is active, so the rest of the application stays usable while the box is
    // open.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Outside text is shown as written, never read as markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_THAT(tarvelle::test::shownTexts(*box), testing::Contains(outside));
}

// The informative text wraps where a line grows long, not at the width of a
// short message line.
TEST_F(QtAlertsTest, BoxesAreAsWideAsTheirText) {
    struct Case {
        std::string message, informative;
        int lines;  // at most
    } cases[] = {
        {"Kernel connection failed.",
         "An error occurred and we could not connect to the kernel extension. Sorry.", 2},
        {"Failed to get user list.",
         "The kernel reported an error, act1=0x00000040, act2=0x00000008, act3=0x00020000, "
         "func=MenubarController::systSelectUserListCallback",
         3},
        {"System Shutdown Error", "Failed to stop tarvelled.\nFailed to stop whichprocd.", 2},
    };
    tarvelle::QtAlerts alerts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.informative);
        alerts.showError(c.message, c.informative);
        const QList<QMessageBox*> boxes = waitForAlerts();
        ASSERT_EQ(boxes.size(), 1);
        auto* informative = tarvelle::test::labelShowing(*boxes.first(), QString::fromStdString(c.informative));
        ASSERT_NE(informative, nullptr);
        // The label's height divided by its line spacing gives the number of wrapped lines.
        const int lines = informative->height() / informative->fontMetrics().lineSpacing();
        EXPECT_LE(lines, c.lines) << informative->width() << " px wide";
        // Closing each case's box lets waitForAlerts find only the next case's box.
        closeAll();
    }
}

TEST_F(QtAlertsTest, AlertFromAWorkerThreadReturnsAtOnceAndShowsOnTheMainThread) {
    tarvelle::QtAlerts alerts;
    // The main thread serves nothing while the worker runs: a caller that
    // waited for the box would never return.
    auto worker = std::async(std::launch::async, [&] { alerts.showError("The kernel reported an error", "func=x"); });
    ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
    const QList<QMessageBox*> boxes = waitForAlerts();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.first()->text(), "The kernel reported an error");
    EXPECT_EQ(boxes.first()->thread(), QApplication::instance()->thread());
}

TEST_F(QtAlertsTest, RepeatedAlertsShareOneWindowWhileItIsOpen) {
    // TearDown clicks the Quit box's button, so an empty quit function keeps that click from
    // ending the test run.
    tarvelle::QtAlerts alerts([] {});  // closing the "Quit" box ends nothing here
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) alerts.showError("Failed to get user list.", "act3=0x20000");
        alerts.showError("Failed to get group list.", "act3=0x20000");
        alerts.showErrorAndQuit("Failed to get user list.", "act3=0x20000");  // another kind
    });
    worker.join();
    // Five calls should give three windows. The three identical errors share one, the group-list
    // error gets its own, and the Quit alert with the same text is a different kind.
    QList<QMessageBox*> boxes = waitForAlerts(3);
    // Extra rounds of events let any surplus box appear before the exact count is checked.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    boxes = openAlerts();
    ASSERT_EQ(boxes.size(), 3);
    QStringList texts;
    for (QMessageBox* b : boxes) texts << b->text() + "/" + b->buttons().first()->text();
    texts.sort();
    EXPECT_EQ(texts, QStringList({"Failed to get group list./OK", "Failed to get user list./OK",
                                  "Failed to get user list./Quit"}));
    // Once answered, the same alert opens a window again.
    for (QMessageBox* b : boxes)
        if (b->text() == "Failed to get group list.") b->buttons().first()->click();
    QCoreApplication::processEvents();
    // The group-list window was answered, so this call opens a new one and the count is back to
    // three.
    alerts.showError("Failed to get group list.", "act3=0x20000");
    EXPECT_EQ(waitForAlerts(3).size(), 3);
}

TEST_F(QtAlertsTest, QuitEndsTheEventLoopWithFailure) {
    tarvelle::QtAlerts alerts;
    QString button;
    Clicker clicker(&button);
    std::thread caller;
    // The caller thread starts from inside the running event loop, so showErrorAndQuit is called
    // from another thread while exec is active. It is joined after exec returns.
    QTimer::singleShot(0, [&] {
        caller = std::thread([&] { alerts.showErrorAndQuit("Kernel connection failed.", ""); });
    });
    const int status = QCoreApplication::exec();
    caller.join();
    // Without a quit function, clicking Quit makes exec return EXIT_FAILURE.
    EXPECT_EQ(status, EXIT_FAILURE);
    EXPECT_EQ(button, "Quit");
}

TEST_F(QtAlertsTest, QuitRunsTheApplicationsOrderlyQuit) {
    bool orderly = false;
    // The status 7 shows that exec ends with the given quit function's status, not a built-in one.
    tarvelle::QtAlerts alerts([&] {
        orderly = true;
        QCoreApplication::exit(7);
    });
    QString button;
    Clicker clicker(&button);
    QTimer::singleShot(0, [&] { alerts.showErrorAndQuit("Startup process failed.", "SocketException: no peer"); });
    EXPECT_EQ(QCoreApplication::exec(), 7);
    EXPECT_TRUE(orderly);
    EXPECT_EQ(button, "Quit");
}
