/*
 * Reads the local account files into shared maps keyed by the decimal id, converts such maps to
 * and from XML property lists, and holds one user list and one group list per UserGroupLists
 * object. readUserFile and readGroupFile both run readAccounts, which pulls records one at a time
 * from the C library reader and hands each to a lambda that builds an AccountEntry. The init
 * methods read only while nothing is held and store the result under mLock. localUsers and
 * localGroups hand out the held pointer, and the setters swap in a replacement.
 */
#include "client/UserGroupLists.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "client/Paths.h"
#include "client/PropertyList.h"

namespace tarvelle {

namespace {

// The same key is written by accountListToXml and read by accountListFromXml, so a list must be
// decoded with the kind it was encoded with.
const char* idKey(AccountKind kind) { return kind == AccountKind::Users ? "uid" : "gid"; }

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// NIS compat markers ("+", "-name") stand for other sources, not for accounts.
bool isCompatEntry(const char* name) { return name && (name[0] == '+' || name[0] == '-'); }

// Reads every record with fgetpwent_r/fgetgrent_r; none on an open or read
// error. The first record of an id wins, as with getpwuid.
template <typename Record, typename Next, typename Fill>
AccountList readAccounts(const std::string& path, Next next, Fill fill) {
    // The "e" flag opens the file close-on-exec, so no child started later inherits it.
    File file(std::fopen(path.c_str(), "re"));
    if (!file) return nullptr;
    auto list = std::make_shared<AccountMap>();
    // The buffer starts at 4 KiB and doubles on ERANGE up to 16 MiB. A line needing 10000 bytes
    // goes 4096, 8192, 16384 and succeeds on the third try. At 16 MiB, ERANGE falls through to the
    // failure below.
    std::vector<char> buffer(4096);
    for (;;) {
        Record record {};
        Record* result = nullptr;
        const int rc = next(file.get(), &record, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);  // the reader has stepped back over the line
            continue;
        }
        // ENOENT is how these readers report the end of the file.
        if (rc == ENOENT) break;
        // Any other error discards every record read so far, not just the bad line.
        if (rc != 0 || !result) return nullptr;
        AccountEntry entry = fill(*result);
        // An empty name was left unset by the fill lambda, so such records are dropped here as
        // well.
        if (!entry.id || !entry.name || isCompatEntry(entry.name->c_str())) continue;
        // The key is the id in decimal: uid 1000 becomes "1000".
        list->emplace(std::to_string(*entry.id), std::move(entry));
    }
    // This catches a read error that the reader may have reported as the end of the file.
    if (std::ferror(file.get())) return nullptr;
    return list;
}

}  // namespace

// Each entry becomes a dictionary holding only the fields it has, stored under its map key. An
// empty string means the root could not be made or serialization produced nothing.
std::string accountListToXml(const AccountMap& list, AccountKind kind) {
    const plist::Owned root(plist_new_dict());
    if (!root) return {};
    for (const auto& [key, entry] : list) {
        plist_t item = plist_new_dict();
        if (entry.name) plist_dict_set_item(item, "name", plist_new_string(entry.name->c_str()));
        if (entry.realname) plist_dict_set_item(item, "realname", plist_new_string(entry.realname->c_str()));
        if (entry.id) plist_dict_set_item(item, idKey(kind), plist_new_uint(static_cast<std::uint64_t>(*entry.id)));
        plist_dict_set_item(root.get(), key.c_str(), item);  // the dictionary owns the item now
    }
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) return {};
    // The text is copied with its explicit length and then handed back to libplist, which owns the
    // buffer.
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

// Keys are taken from the text as they stand, not rebuilt from the id. Items that are not
// dictionaries are skipped. Unlike readAccounts, an entry may lack a name or id.
AccountList accountListFromXml(std::string_view xml, AccountKind kind) {
    const plist::Owned root = plist::parseDictionary(xml);
    if (!root) return nullptr;
    auto list = std::make_shared<AccountMap>();
    plist::forEachItem(root.get(), [&](const std::string& key, plist_t item) {
        if (plist_get_node_type(item) != PLIST_DICT) return;
        AccountEntry entry;
        entry.name = plist::stringValue(item, "name");
        entry.realname = plist::stringValue(item, "realname");
        if (const auto id = plist::unsignedValue(item, idKey(kind))) entry.id = static_cast<std::int64_t>(*id);
        list->emplace(key, std::move(entry));
    });
    return list;
}

AccountList UserGroupLists::readUserFile(const std::string& path) {
    return readAccounts<struct passwd>(path, &fgetpwent_r, [](const struct passwd& pw) {
        AccountEntry entry;
        entry.id = pw.pw_uid;
        // An empty name stays unset so that readAccounts drops the record.
        if (pw.pw_name && *pw.pw_name) entry.name = pw.pw_name;
        // The comment field's first part is the full name ("Ann Lee,Room 4,...").
        if (pw.pw_gecos) {
            std::string real(pw.pw_gecos);
            // With no comma, find gives npos and the whole field is kept. "Ann Lee,Room 4" gives
            // "Ann Lee"; ",Room 4" gives an empty string and no realname.
            real = real.substr(0, real.find(','));
            if (!real.empty()) entry.realname = std::move(real);
        }
        return entry;
    });
}

AccountList UserGroupLists::readGroupFile(const std::string& path) {
    return readAccounts<struct group>(path, &fgetgrent_r, [](const struct group& gr) {
        AccountEntry entry;
        entry.id = gr.gr_gid;
        if (gr.gr_name && *gr.gr_name) entry.name = gr.gr_name;
        return entry;
    });
}

AccountList UserGroupLists::getLocalUserList() { return readUserFile(Paths::passwdFile()); }
AccountList UserGroupLists::getLocalGroupList() { return readGroupFile(Paths::groupFile()); }

// The file is read without holding mLock, then checked again under it: if another thread stored a
// list meanwhile, that list is kept and this read is dropped. False only when the read failed and
// nothing is held.
bool UserGroupLists::initLocalUserList() {
    if (localUsers()) return true;
    AccountList read = getLocalUserList();
    std::lock_guard lock(mLock);
    if (!mUsers) mUsers = std::move(read);
    return mUsers != nullptr;
}

bool UserGroupLists::initLocalGroupList() {
    if (localGroups()) return true;
    AccountList read = getLocalGroupList();
    std::lock_guard lock(mLock);
    if (!mGroups) mGroups = std::move(read);
    return mGroups != nullptr;
}

AccountList UserGroupLists::localUsers() const {
    std::lock_guard lock(mLock);
    return mUsers;
}

AccountList UserGroupLists::localGroups() const {
    std::lock_guard lock(mLock);
    return mGroups;
}

// Swapping moves the old list into the parameter, so it is released after the lock is let go.
// Passing null clears the held list.
void UserGroupLists::setLocalUserList(AccountList list) {
    std::lock_guard lock(mLock);
    mUsers.swap(list);
}

void UserGroupLists::setLocalGroupList(AccountList list) {
    std::lock_guard lock(mLock);
    mGroups.swap(list);
}

}  // namespace tarvelle
