/*
 * Shows installer alerts either as a modal message box or as two lines on standard output;
 * makeAlertBox builds the box that the window presenter runs.
 */
#include "InstallerAlerts.h"

#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <memory>

namespace tarvelle::installer {

QMessageBox* makeAlertBox(const Alert& alert, QWidget* parent) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QStringLiteral("mInstallerAlert"));
    box->setWindowTitle(QStringLiteral("Tarvelle Installer"));
    // Plain text keeps angle brackets in messages from being read as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setIcon(alert.style == Alert::Style::Warning ? QMessageBox::Warning : QMessageBox::Information);
    box->setText(QString::fromStdString(alert.message));
    box->setInformativeText(QString::fromStdString(alert.informative));
    QPushButton* button = box->addButton(QString::fromStdString(alert.button), QMessageBox::AcceptRole);
    button->setObjectName(QStringLiteral("mAlertButton"));
    box->setDefaultButton(button);
    return box;
}

void WindowAlerts::show(const Alert& alert) {
    // Made without a parent, so the unique_ptr deletes the box once exec returns with the answer.
    const std::unique_ptr<QMessageBox> box(makeAlertBox(alert));
    box->exec();
}

void TextAlerts::show(const Alert& alert) {
    std::printf("%s\n%s\n", alert.message.c_str(), alert.informative.c_str());
    std::fflush(stdout);
}

}  // namespace tarvelle::installer
