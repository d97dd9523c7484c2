/*
 * Supplies host services when no application hosts the plug-in: the process-wide client instance,
 * user and group lists that are filled through UserGroupLists before each read, and preferences
 * kept under the "Tarvelle" name.
 */
#include "PolicydeskHost.h"

#include "client/Tarvelle.h"
#include "ui/Preferences.h"

namespace tarvelle {

StandaloneHost::StandaloneHost() : mPreferences(std::make_unique<Preferences>(QStringLiteral("Tarvelle"))) {}

StandaloneHost::~StandaloneHost() = default;

Tarvelle& StandaloneHost::client() { return Tarvelle::getInstance(); }

// Const in the interface, so the lists member is mutable; initialising before each read means
// every call returns what the account files hold at that moment.
AccountList StandaloneHost::localUsers() const {
    mLists.initLocalUserList();
    return mLists.localUsers();
}

AccountList StandaloneHost::localGroups() const {
    mLists.initLocalGroupList();
    return mLists.localGroups();
}

Preferences& StandaloneHost::preferences() { return *mPreferences; }

}  // namespace tarvelle
