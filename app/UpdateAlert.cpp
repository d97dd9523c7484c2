#include "UpdateAlert.h"

#include <QPushButton>

#include "ui/QtAlerts.h"

namespace tarvelle {

QMessageBox* UpdateAlert::makeBox(const QString& version) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tarvelle"),
                                QStringLiteral("An update to Tarvelle is available."));
    box->setObjectName(QStringLiteral("mUpdateAlert"));
    box->setTextFormat(Qt::PlainText);
    // The version comes from the update feed.
    setPlainInformativeText(
        *box, QStringLiteral("Version %1 of Tarvelle is now available. No doubt it has cool new features that you want.")
                  .arg(version));
    // One role for all three keeps them in this order on every desktop.
    QPushButton* goAway = box->addButton(QStringLiteral("Go Away"), QMessageBox::ActionRole);
    goAway->setObjectName(QStringLiteral("mGoAwayBtn"));
    box->addButton(QStringLiteral("More Info"), QMessageBox::ActionRole)->setObjectName(QStringLiteral("mMoreInfoBtn"));
    box->addButton(QStringLiteral("Ignore"), QMessageBox::ActionRole)->setObjectName(QStringLiteral("mIgnoreBtn"));
    box->setDefaultButton(goAway);
    box->setEscapeButton(goAway);
    return box;
}

void UpdateAlert::offer(const QString& version, std::function<void(UpdateAnswer)> answered) {
    QMessageBox* box = makeBox(version);
    box->setAttribute(Qt::WA_DeleteOnClose);
    mBox = box;
    // Closed in any way: the button that was clicked, else as "Go Away".
    QObject::connect(box, &QMessageBox::finished, box, [box, answered = std::move(answered)](int) {
        const QString name = box->clickedButton() ? box->clickedButton()->objectName() : QString();
        if (name == QLatin1String("mMoreInfoBtn"))
            answered(UpdateAnswer::MoreInfo);
        else if (name == QLatin1String("mIgnoreBtn"))
            answered(UpdateAnswer::Ignore);
        else
            answered(UpdateAnswer::GoAway);
    });
    box->open();
}

}  // namespace tarvelle
