#pragma once

#include <QPointer>
#include <QMessageBox>

#include "UpdateCheck.h"

namespace tarvelle {

// The update alert: a warning box that does not block the main thread, with
// the buttons "Go Away", "More Info" and "Ignore".
class UpdateAlert : public UpdatePrompt {
public:
    void offer(const QString& version, std::function<void(UpdateAnswer)> answered) override;
    // Built but not shown; for the window pictures and tests.
    static QMessageBox* makeBox(const QString& version);
    QMessageBox* current() const { return mBox.data(); }

private:
    QPointer<QMessageBox> mBox;
};

}  // namespace tarvelle
