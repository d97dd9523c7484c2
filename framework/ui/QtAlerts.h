#pragma once

#include <functional>
#include <string>

#include "client/Utilities.h"

class QMessageBox;
class QString;

namespace tarvelle {

// Sets a box's informative text so it is shown as written, never read as
// markup: such texts carry host names, paths and feed contents.
void setPlainInformativeText(QMessageBox& box, const QString& text);

// Alerts as warning boxes on the main thread. A caller on any thread returns at
// once: the box is handed to the main thread and shown there without a modal
// loop, so a processor thread never waits for the user. While a box is open,
// the same alert again (same kind and texts) raises that box instead of opening
// another. Installed by processes with windows:
// Utilities::setAlerts(std::make_shared<QtAlerts>(orderlyQuit)).
class QtAlerts : public Alerts {
public:
    // Object name of every alert box, for tests and the window pictures.
    static constexpr const char* kObjectName = "tarvelleAlert";

    // orderlyQuit ends the application after a fatal alert's "Quit"; without
    // one, the running event loop ends with EXIT_FAILURE, or, before any loop
    // runs, the process exits.
    explicit QtAlerts(std::function<void()> orderlyQuit = {});

    void showError(const std::string& message, const std::string& informative) override;
    void showErrorAndQuit(const std::string& message, const std::string& informative) override;

private:
    std::function<void()> mOrderlyQuit;
};

}  // namespace tarvelle
