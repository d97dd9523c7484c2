#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <thread>

#include "ui/QtAlerts.h"

namespace {

// What the user saw in the alert; clicks its one button once it is shown.
struct Seen {
    QString text, informative, button;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    Qt::TextFormat textFormat = Qt::AutoText, informativeFormat = Qt::AutoText;
    bool callerReturnedBeforeClick = false;
};

class Clicker {
public:
    Clicker(Seen& seen, const std::atomic<bool>* callerDone = nullptr) {
        mTimer.setInterval(5);
        QObject::connect(&mTimer, &QTimer::timeout, [&seen, callerDone, this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            mTimer.stop();
            seen.text = box->text();
            seen.informative = box->informativeText();
            seen.icon = box->icon();
            seen.buttons = box->buttons().size();
            seen.textFormat = box->textFormat();
            if (auto* l = box->findChild<QLabel*>("qt_msgbox_informativelabel")) seen.informativeFormat = l->textFormat();
            if (callerDone) seen.callerReturnedBeforeClick = *callerDone;
            if (!box->buttons().isEmpty()) {
                seen.button = box->buttons().first()->text();
                box->buttons().first()->click();
            }
        });
        mTimer.start();
    }

private:
    QTimer mTimer;
};

}  // namespace

TEST(QtAlertsTest, ErrorIsAModalWarningWithOk) {
    tarvelle::QtAlerts alerts;
    Seen seen;
    Clicker clicker(seen);
    alerts.showError("Kernel connection failed.", "<b>host.example</b> refused");
    EXPECT_EQ(seen.text, "Kernel connection failed.");
    EXPECT_EQ(seen.informative, "<b>host.example</b> refused");
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_EQ(seen.buttons, 1);
    EXPECT_EQ(seen.button, "OK");
    // Outside text is never read as markup.
    EXPECT_EQ(seen.textFormat, Qt::PlainText);
    EXPECT_EQ(seen.informativeFormat, Qt::PlainText);
}

TEST(QtAlertsTest, CallerOnAnotherThreadWaitsForTheMainThreadAlert) {
    tarvelle::QtAlerts alerts;
    Seen seen;
    std::atomic<bool> done {false};
    Clicker clicker(seen, &done);
    std::thread caller([&] {
        alerts.showError("The kernel reported an error", "func=x");
        done = true;
    });
    // Serve the main thread until the caller is back: the caller cannot return
    // before the click, so stopping early would leave the join waiting for ever.
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    caller.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(seen.text, "The kernel reported an error");
    EXPECT_FALSE(seen.callerReturnedBeforeClick);
}

TEST(QtAlertsTest, QuitEndsTheEventLoopWithFailure) {
    tarvelle::QtAlerts alerts;
    Seen seen;
    Clicker clicker(seen);
    std::thread caller;
    QTimer::singleShot(0, [&] {
        caller = std::thread([&] { alerts.showErrorAndQuit("Kernel connection failed.", ""); });
    });
    const int status = QCoreApplication::exec();
    caller.join();
    EXPECT_EQ(status, EXIT_FAILURE);
    EXPECT_EQ(seen.button, "Quit");
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
}
