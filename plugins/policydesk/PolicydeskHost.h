#pragma once

#include <memory>

#include "client/UserGroupLists.h"
#include "ui/PluginHost.h"

namespace tarvelle {

// The host services in a process that hosts no plug-ins: the process's client,
// the account files, the user defaults of "Tarvelle".
class StandaloneHost : public PluginHost {
public:
    StandaloneHost();
    ~StandaloneHost() override;
    Tarvelle& client() override;
    AccountList localUsers() const override;
    AccountList localGroups() const override;
    Preferences& preferences() override;

private:
    std::unique_ptr<Preferences> mPreferences;
    mutable UserGroupLists mLists;
};

}  // namespace tarvelle
