#include "ui/QtAlerts.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTextDocument>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

#include "ui/MainThread.h"

namespace tarvelle {

namespace {

enum class Kind { Error, Fatal };
using Key = std::tuple<Kind, std::string, std::string>;

// The open box of each alert, so a repeated alert raises it (main thread only).
std::map<Key, QPointer<QMessageBox>>& openBoxes() {
    static std::map<Key, QPointer<QMessageBox>> boxes;
    return boxes;
}

bool haveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// A line of this many average characters still reads at a glance.
constexpr int kReadableLine = 60;

// QMessageBox makes the box as wide as its short message line and wraps the
// informative text to that: give the text the width of its longest line,
// up to a readable line. Only the size changes; without the label the box
// keeps Qt's width.
void fitToText(QMessageBox* box, const QString& text) {
    QLabel* label = nullptr;
    for (QLabel* l : box->findChildren<QLabel*>())
        if (l->text() == box->informativeText()) label = l;
    if (!label) return;
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) widest = std::max(widest, metrics.horizontalAdvance(line));
    label->setMinimumWidth(std::min(widest, kReadableLine * metrics.averageCharWidth()));
}

// Main thread. Texts may carry outside names (hosts, paths): never rich text.
void showWarning(Kind kind, const std::string& message, const std::string& informative,
                 std::function<void()> afterClose) {
    auto& boxes = openBoxes();
    const Key key {kind, message, informative};
    if (auto found = boxes.find(key); found != boxes.end() && found->second) {
        found->second->raise();
        found->second->activateWindow();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QString(), QString::fromStdString(message));
    box->setObjectName(QString::fromLatin1(QtAlerts::kObjectName));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setTextFormat(Qt::PlainText);
    const QString text = QString::fromStdString(informative);
    setPlainInformativeText(*box, text);
    fitToText(box, text);
    box->addButton(kind == Kind::Fatal ? QStringLiteral("Quit") : QStringLiteral("OK"), QMessageBox::AcceptRole);
    boxes[key] = box;
    QObject::connect(box, &QMessageBox::finished, box, [key, after = std::move(afterClose)] {
        openBoxes().erase(key);
        if (after) after();
    });
    box->show();
    box->raise();
    box->activateWindow();
}

}  // namespace

void setPlainInformativeText(QMessageBox& box, const QString& text) {
    // The box reads its informative text as markup when it looks like some;
    // escaped, it always does, and shows the characters as they were.
    box.setInformativeText(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

QtAlerts::QtAlerts(std::function<void()> orderlyQuit) : mOrderlyQuit(std::move(orderlyQuit)) {}

void QtAlerts::showError(const std::string& message, const std::string& informative) {
    if (!haveWidgets()) return LogAlerts().showError(message, informative);
    MainThread::post([message, informative] { showWarning(Kind::Error, message, informative, {}); });
}

void QtAlerts::showErrorAndQuit(const std::string& message, const std::string& informative) {
    if (!haveWidgets()) return LogAlerts().showErrorAndQuit(message, informative);
    MainThread::post([message, informative, quit = mOrderlyQuit] {
        showWarning(Kind::Fatal, message, informative, [quit] {
            if (quit)
                quit();
            else if (QThread::currentThread()->loopLevel() > 0)
                QCoreApplication::exit(EXIT_FAILURE);
            else
                std::exit(EXIT_FAILURE);
        });
    });
}

}  // namespace tarvelle
