/*
 * Tests reading local users and groups from passwd-format and group-format files in the folder
 * named by TARVELLE_ACCOUNTS_DIR, and converting the resulting maps to and from XML property
 * lists. The static getters read the file on each call. A UserGroupLists instance holds the lists
 * it has read, reads again only after a failed read, and lets callers replace or clear them. Each
 * list maps the id as decimal text to an entry with optional name, real name and id.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "client/UserGroupLists.h"

namespace tarvelle {
// Lets gtest print entries in failure messages, with a dash for any absent part.
void PrintTo(const AccountEntry& e, std::ostream* os) {
    *os << "{name=" << e.name.value_or("-") << " realname=" << e.realname.value_or("-")
        << " id=" << (e.id ? std::to_string(*e.id) : "-") << "}";
}
}  // namespace tarvelle

namespace fs = std::filesystem;
using tarvelle::AccountEntry;
using tarvelle::AccountKind;
using tarvelle::AccountList;
using tarvelle::AccountMap;
using tarvelle::UserGroupLists;

namespace {

// Account files in a scratch folder named by TARVELLE_ACCOUNTS_DIR.
class UserGroupListsTest : public testing::Test {
protected:
    // mkdtemp replaces the X's in place, so tmpl must be a writable array; the caller's
    // TARVELLE_ACCOUNTS_DIR is saved before it is pointed at the scratch etc folder.
    void SetUp() override {
        char tmpl[] = "/tmp/tarvelle-accounts-XXXXXX";
        mRoot = mkdtemp(tmpl);
        fs::create_directories(mRoot / "etc");
        if (const char* r = std::getenv("TARVELLE_ACCOUNTS_DIR")) mSaved = r;
        setenv("TARVELLE_ACCOUNTS_DIR", (mRoot / "etc").c_str(), 1);
    }
    // Restores or unsets the variable exactly as it was found, then deletes the scratch tree.
    void TearDown() override {
        if (mSaved)
            setenv("TARVELLE_ACCOUNTS_DIR", mSaved->c_str(), 1);
        else
            unsetenv("TARVELLE_ACCOUNTS_DIR");
        fs::remove_all(mRoot);
    }
    // Overwrites the named file; the temporary stream is flushed and closed at the end of the
    // statement, before the code under test reads it.
    void write(const char* name, const std::string& text) { std::ofstream(mRoot / "etc" / name) << text; }

    fs::path mRoot;
    std::optional<std::string> mSaved;
};

// Shorthand for expected entries, whose id is always present.
AccountEntry entry(std::optional<std::string> name, std::optional<std::string> realname, std::int64_t id) {
    return AccountEntry {std::move(name), std::move(realname), id};
}

}  // namespace

TEST_F(UserGroupListsTest, UsersFromThePasswdFile) {
    // The lines starting with + or - and the second account with uid 501 must all be absent from
    // the result, so only the first 501 entry survives.
    write("passwd",
          "+::::::\n"
          "root:x:0:0:root:/root:/bin/bash\n"
          "ann:x:501:20:Ann Lee,Room 4,555-1234:/home/ann:/bin/sh\n"
          "bob:x:502:20::/home/bob:/bin/sh\n"
          "-carl:::::: \n"
          "twin:x:501:20:Second of 501:/:/bin/false\n");
    const AccountList users = UserGroupLists::getLocalUserList();
    ASSERT_TRUE(users);
    // Keys are the uid as decimal text.
    const AccountMap expected {
        {"0", entry("root", "root", 0)},
        {"501", entry("ann", "Ann Lee", 501)},          // the comment up to its first comma
        {"502", entry("bob", std::nullopt, 502)},       // no comment: no "realname"
    };
    EXPECT_EQ(*users, expected);
}

TEST_F(UserGroupListsTest, GroupsCarryNameAndIdOnly) {
    write("group", "wheel:x:0:root\nstaff:x:20:ann,bob\n");
    const AccountList groups = UserGroupLists::getLocalGroupList();
    ASSERT_TRUE(groups);
    const AccountMap expected {{"0", entry("wheel", std::nullopt, 0)}, {"20", entry("staff", std::nullopt, 20)}};
    EXPECT_EQ(*groups, expected);
    // Group XML uses gid as the id key and has no realname key at all.
    const std::string xml = tarvelle::accountListToXml(*groups, AccountKind::Groups);
    EXPECT_NE(xml.find("<key>gid</key>"), std::string::npos);
    EXPECT_EQ(xml.find("realname"), std::string::npos);
}

TEST_F(UserGroupListsTest, EmptyFilesGiveEmptyListsMissingOnesNone) {
    UserGroupLists lists;
    // With no files in the folder, both reads fail and nothing is held.
    EXPECT_FALSE(lists.initLocalUserList());
    EXPECT_FALSE(lists.initLocalGroupList());
    EXPECT_FALSE(lists.localUsers());
    // A failed read holds nothing, so a later call tries again.
    write("passwd", "");
    write("group", "");
    EXPECT_TRUE(lists.initLocalUserList());
    EXPECT_TRUE(lists.initLocalGroupList());
    ASSERT_TRUE(lists.localUsers());
    EXPECT_TRUE(lists.localUsers()->empty());
    EXPECT_TRUE(lists.localGroups()->empty());
}

TEST_F(UserGroupListsTest, HeldListsAreReadOnceAndReplacedWhole) {
    write("passwd", "ann:x:501:20:Ann:/:/bin/sh\n");
    UserGroupLists lists;
    ASSERT_TRUE(lists.initLocalUserList());
    const AccountList first = lists.localUsers();
    write("passwd", "bob:x:502:20:Bob:/:/bin/sh\n");
    // Once a list is held, init succeeds without reading again, so the changed file is ignored and
    // the same shared map comes back.
    EXPECT_TRUE(lists.initLocalUserList());
    EXPECT_EQ(lists.localUsers(), first);  // not read again

    auto replacement = std::make_shared<const AccountMap>(AccountMap {{"7", entry("g", std::nullopt, 7)}});
    // Replacement swaps the held pointer, while maps handed out earlier stay valid for whoever
    // holds them.
    lists.setLocalUserList(replacement);
    EXPECT_EQ(lists.localUsers(), replacement);
    EXPECT_EQ(first->at("501").name, "ann");  // a reader keeps what it obtained
    // Null clears the held users; setting groups afterwards leaves the users slot empty.
    lists.setLocalUserList(nullptr);
    EXPECT_FALSE(lists.localUsers());
    lists.setLocalGroupList(replacement);
    EXPECT_EQ(lists.localGroups(), replacement);
    EXPECT_FALSE(lists.localUsers());
}

// The round trip must keep a non-ASCII real name, an id above the 32-bit signed range, and an
// empty map; ids are written as integer elements.
TEST(AccountListXmlTest, RoundTripKeepsNumbersAsNumbers) {
    const AccountMap users {
        {"0", entry("root", "root", 0)},
        {"501", entry("ann", "Ann Lée", 501)},
        {"4294967294", entry("nobody", std::nullopt, 4294967294LL)},
    };
    const std::string xml = tarvelle::accountListToXml(users, AccountKind::Users);
    EXPECT_NE(xml.find("<key>uid</key>"), std::string::npos);
    EXPECT_NE(xml.find("<integer>501</integer>"), std::string::npos);
    const AccountList back = tarvelle::accountListFromXml(xml, AccountKind::Users);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, users);
    EXPECT_EQ(*tarvelle::accountListFromXml(tarvelle::accountListToXml({}, AccountKind::Users), AccountKind::Users),
              AccountMap {});
}

TEST(AccountListXmlTest, WhatIsNotADictionaryIsNoList) {
    // Empty text, text that is not a property list, a root that is an array or a string, and an
    // unfinished dictionary all give no list.
    const char* refused[] = {
        "",
        "not a property list",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>1</key>",
    };
    for (const char* xml : refused) EXPECT_FALSE(tarvelle::accountListFromXml(xml, AccountKind::Users)) << xml;

    // Inside a dictionary, wrongly typed values are simply absent.
    const AccountList odd = tarvelle::accountListFromXml(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>5</key><dict><key>name</key><integer>3</integer><key>uid</key><string>5</string></dict>"
        "<key>6</key><string>not an entry</string>"
        "<key>7</key><array><string>nor this</string></array>"
        "</dict></plist>",
        AccountKind::Users);
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, (AccountMap {{"5", AccountEntry {}}}));
}
