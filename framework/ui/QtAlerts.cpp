#include "ui/QtAlerts.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QThread>
#include <cstdlib>

#include "ui/MainThread.h"

namespace tarvelle {

namespace {

// Texts may carry outside names (hosts, paths): never read as rich text.
void showWarning(const std::string& message, const std::string& informative, const QString& button) {
    QMessageBox box(QMessageBox::Warning, QString(), QString::fromStdString(message));
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString::fromStdString(informative));
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    box.addButton(button, QMessageBox::AcceptRole);
    box.exec();
}

bool haveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

}  // namespace

void QtAlerts::showError(const std::string& message, const std::string& informative) {
    if (!haveWidgets()) return LogAlerts().showError(message, informative);
    MainThread::runAndWait([&] { showWarning(message, informative, QStringLiteral("OK")); });
}

void QtAlerts::showErrorAndQuit(const std::string& message, const std::string& informative) {
    if (!haveWidgets()) return LogAlerts().showErrorAndQuit(message, informative);
    MainThread::runAndWait([&] {
        showWarning(message, informative, QStringLiteral("Quit"));
        if (QThread::currentThread()->loopLevel() > 0)
            QCoreApplication::exit(EXIT_FAILURE);
        else
            std::exit(EXIT_FAILURE);
    });
}

}  // namespace tarvelle
