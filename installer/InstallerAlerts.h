#pragma once
// The installer's and the uninstaller's alerts. Every step runs on the main
// thread, one after the other, so an alert may hold the thread until answered.

#include <string>

class QMessageBox;
class QWidget;

namespace tarvelle::installer {

struct Alert {
    enum class Style { Informational, Warning };
    Style style = Style::Warning;
    std::string message;
    std::string informative;
    std::string button;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Returns once the user has answered.
    virtual void show(const Alert& alert) = 0;
};

// A modal message box per alert.
class WindowAlerts : public AlertPresenter {
public:
    void show(const Alert& alert) override;
};

// Standard output, for a run without a display.
class TextAlerts : public AlertPresenter {
public:
    void show(const Alert& alert) override;
};

// The message box of one alert, plain text only; objectName "mInstallerAlert".
QMessageBox* makeAlertBox(const Alert& alert, QWidget* parent = nullptr);

}  // namespace tarvelle::installer
