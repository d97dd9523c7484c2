#pragma once

#include "client/Utilities.h"

namespace tarvelle {

// Alerts as modal warning boxes on the main thread; a caller on another thread
// waits until the box is closed. Installed by processes with windows:
// Utilities::setAlerts(std::make_shared<QtAlerts>()).
class QtAlerts : public Alerts {
public:
    void showError(const std::string& message, const std::string& informative) override;
    // After "Quit": the running event loop ends with EXIT_FAILURE, or, before
    // any loop runs, the process exits.
    void showErrorAndQuit(const std::string& message, const std::string& informative) override;
};

}  // namespace tarvelle
