/*
 * Tests TarvelleSyst, a system record that carries ctrl and tran words plus an XML property-list
 * blob, and its listReply helper. Records are decoded from the wire form built by systWire.
 * userList and groupList parse the blob into an AccountMap keyed by text, taking the id from "uid"
 * or "gid" respectively. Any blob whose root is not a dictionary gives null. setUserList and
 * setGroupList go the other way and store the list's XML. listReply builds the answer transaction
 * for a SystTrans request from the request's message and body, and the tests check its fields and
 * serialized body.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/Transaction.h"
#include "records/TarvelleSyst.h"

using namespace tarvelle;

namespace {

// One user keyed "501", with name, realname and an integer uid.
const std::string kUserListXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>501</key>\n"
    "\t<dict>\n"
    "\t\t<key>name</key>\n"
    "\t\t<string>bob</string>\n"
    "\t\t<key>realname</key>\n"
    "\t\t<string>Bob Builder</string>\n"
    "\t\t<key>uid</key>\n"
    "\t\t<integer>501</integer>\n"
    "\t</dict>\n"
    "</dict>\n"
    "</plist>\n";

Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// A system record on the wire: tag, ctrl 5, tran 6, then the blob.
Data systWire(const std::string& xml) {
    // Three big-endian words: tag 0x200, ctrl 5 and tran 6. The blob's length and bytes follow
    // them.
    Data wire{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06};
    const auto n = static_cast<std::uint32_t>(xml.size());
    wire.push_back(static_cast<std::uint8_t>(n >> 24));
    wire.push_back(static_cast<std::uint8_t>(n >> 16));
    wire.push_back(static_cast<std::uint8_t>(n >> 8));
    wire.push_back(static_cast<std::uint8_t>(n));
    wire.insert(wire.end(), xml.begin(), xml.end());
    return wire;
}

// One group keyed "20" named "staff", with no realname and id 20. It is used as both request data
// and expected round-trip result.
AccountMap sampleList() { return {{"20", AccountEntry{"staff", std::nullopt, 20}}}; }

}  // namespace

TEST(TarvelleSyst, UserListFromAReceivedRecord) {
    const Data wire = systWire(kUserListXml);
    TarvelleSyst s;
    // The count is the bytes consumed after the 4-byte tag: 8 for ctrl and tran, 4 for the length,
    // plus the XML.
    ASSERT_EQ(s.deserialize(wire, 4), static_cast<std::int32_t>(wire.size() - 4));
    EXPECT_EQ(s.ctrl(), 5u);
    EXPECT_EQ(s.tran(), 6u);
    AccountList users = s.userList();
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(users->size(), 1u);
    auto entry = users->find("501");
    ASSERT_NE(entry, users->end());
    const AccountEntry& user = entry->second;
    EXPECT_EQ(user.name, "bob");
    EXPECT_EQ(user.realname, "Bob Builder");
    // The id comes from the <integer> element, not from the key text.
    EXPECT_EQ(user.id, 501);  // a number, not text
    // Read as a group list the same entries are there; only "gid" counts as the id.
    ASSERT_NE(s.groupList(), nullptr);
    EXPECT_EQ(s.groupList()->size(), 1u);
    EXPECT_EQ(s.groupList()->at("501").name, "bob");
    // Group reading looks only for "gid", which this entry lacks, so the id stays empty even
    // though "uid" exists.
    EXPECT_EQ(s.groupList()->at("501").id, std::nullopt);
}

TEST(TarvelleSyst, AnythingButADictionaryGivesNoList) {
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    struct Case {
        const char* what;
        Data data;
    };
    const Case cases[] = {
        {"garbage", bytes("this is not a property list")},
        {"binary noise", Data{0x00, 0xFF, 0x10, 0x80, 0x3C, 0x00}},
        {"array", bytes(head + "<array><string>a</string></array></plist>")},
        {"string", bytes(head + "<string>root</string></plist>")},
        {"integer", bytes(head + "<integer>7</integer></plist>")},
        {"empty plist", bytes(head + "</plist>")},
        {"cut short", bytes(kUserListXml.substr(0, 60))},
        {"binary plist", bytes("bplist00\xd0\x08\x00\x00\x00\x00\x00\x00\x01\x01")},
    };
    // A fresh record for each case, so no parse result carries over from the previous blob.
    for (const Case& c : cases) {
        TarvelleSyst s;
        s.setData(c.data);
        EXPECT_EQ(s.userList(), nullptr) << c.what;
        EXPECT_EQ(s.groupList(), nullptr) << c.what;
    }
    // A record that was never given data also yields null.
    TarvelleSyst none;
    EXPECT_EQ(none.userList(), nullptr);
    none.setData(Data{});
    EXPECT_EQ(none.userList(), nullptr);  // an empty blob

    // Arrays are never part of a user or group list: an entry that is one, or
    // holds one, carries nothing readable.
    TarvelleSyst arrays;
    arrays.setData(bytes(head + "<dict><key>501</key><array><string>x</string></array>"
                                "<key>a</key><dict><key>b</key><array><array/></array></dict></dict></plist>"));
    ASSERT_NE(arrays.userList(), nullptr);
    // "501" is dropped entirely because the entry is itself an array. "a" is a dictionary, so it
    // stays as a default AccountEntry even though its contents are unreadable.
    EXPECT_EQ(*arrays.userList(), (AccountMap{{"a", AccountEntry{}}}));
}

TEST(TarvelleSyst, SettingAListStoresItsXmlForm) {
    TarvelleSyst s;
    const AccountMap list = sampleList();
    // true means the list was turned into XML and stored as the record's data.
    ASSERT_TRUE(s.setGroupList(&list));
    ASSERT_NE(s.data(), nullptr);
    const std::string xml(s.data()->begin(), s.data()->end());
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
    EXPECT_NE(xml.find("<key>20</key>"), std::string::npos);
    EXPECT_NE(xml.find("<key>gid</key>"), std::string::npos);
    AccountList back = s.groupList();
    ASSERT_NE(back, nullptr);
    // Reading the stored XML back gives the same map, including id 20 read from "gid".
    EXPECT_EQ(*back, list);

    ASSERT_TRUE(s.setUserList(&list));
    // A null list is accepted and clears the stored data rather than failing.
    EXPECT_TRUE(s.setUserList(nullptr));
    EXPECT_EQ(s.data(), nullptr);
}

TEST(TarvelleSyst, ListReplyAnswersUnderTheRequestsIdentity) {
    // The request: transaction 33, action system/select, act3 7, asking for the group list.
    auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
    mesg->setTran(33);
    mesg->setAct1(Act1::kSystem);
    mesg->setAct2(Act2::kSelect);
    mesg->setAct3(7);  // the reply says 1 whatever the request had
    mesg->setArg1(SystWord::kGroupList);
    auto body = std::make_shared<TarvelleSyst>();
    body->setCtrl(0x11);
    body->setTran(0x22);
    auto request = std::make_shared<SystTrans>(mesg, body);
    const AccountMap list = sampleList();

    // The counter is sampled before the call to prove that listReply draws no new transaction id
    // and reuses 33 instead.
    const std::uint32_t counter = gTransId.load();
    std::shared_ptr<SystTrans> reply = TarvelleSyst::listReply(request, &list, AccountKind::Groups);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(gTransId.load(), counter);
    EXPECT_EQ(reply->mesg()->tran(), 33u);
    EXPECT_EQ(reply->mesg()->act1(), Act1::kSystem);
    EXPECT_EQ(reply->mesg()->act2(), Act2::kSelect);
    EXPECT_EQ(reply->mesg()->act3(), Act3::kSuccess);
    EXPECT_EQ(reply->mesg()->arg1(), SystWord::kGroupList);
    // The reply is sent without expecting an answer, so there is no callback object.
    EXPECT_EQ(reply->callbackObj(), nullptr);
    ASSERT_NE(reply->record(), nullptr);
    // The ctrl and tran words are taken from the request's body.
    EXPECT_EQ(reply->record()->ctrl(), 0x11u);
    EXPECT_EQ(reply->record()->tran(), 0x22u);
    ASSERT_NE(reply->record()->groupList(), nullptr);
    EXPECT_EQ(*reply->record()->groupList(), list);
    // The request itself is untouched.
    EXPECT_EQ(mesg->act3(), 7u);
    // The list goes into a new record, not into the request's body.
    EXPECT_EQ(body->data(), nullptr);

    // On the wire the body is the system record with its tag.
    const std::optional<Data> sent = reply->serializeBody();
    ASSERT_TRUE(sent);
    // Tag 0x200, ctrl 0x11 and tran 0x22 lead the body. More than 16 bytes means the blob after
    // the length word is not empty.
    const Data head{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x22};
    ASSERT_GT(sent->size(), 16u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), sent->begin()));
}

TEST(TarvelleSyst, ListReplyWithoutRequestBodyStillCarriesTheList) {
    auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
    mesg->setTran(40);
    mesg->setArg1(SystWord::kUserList);
    const AccountMap list = sampleList();
    std::shared_ptr<SystTrans> reply =
        TarvelleSyst::listReply(std::make_shared<SystTrans>(mesg, nullptr), &list, AccountKind::Users);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->mesg()->act3(), Act3::kSuccess);
    ASSERT_NE(reply->record(), nullptr);
    // With no request body there is nothing to copy, so ctrl stays unset while the list is still
    // carried.
    EXPECT_EQ(reply->record()->ctrl(), std::nullopt);
    ASSERT_NE(reply->record()->userList(), nullptr);
    EXPECT_EQ(reply->record()->userList()->size(), 1u);
}

// Every account list has an XML form with this libplist, so the failure reply
// (act3 0x20000, no body) has no input that reaches it here.
TEST(TarvelleSyst, ListReplyWithoutListOrMessage) {
    auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
    mesg->setTran(41);
    mesg->setArg1(SystWord::kUserList);
    auto request = std::make_shared<SystTrans>(mesg, std::make_shared<TarvelleSyst>());

    // No list at all is an answer without list (the reply to an unknown list kind).
    std::shared_ptr<SystTrans> empty = TarvelleSyst::listReply(request, nullptr, AccountKind::Users);
    // A null list still yields a success reply whose record holds no data.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->mesg()->tran(), 41u);
    EXPECT_EQ(empty->mesg()->act3(), Act3::kSuccess);
    EXPECT_EQ(empty->mesg()->arg1(), SystWord::kUserList);
    ASSERT_NE(empty->record(), nullptr);
    EXPECT_EQ(empty->record()->data(), nullptr);

    // Without a request there is nothing to answer, so no reply is built.
    EXPECT_EQ(TarvelleSyst::listReply(nullptr, nullptr, AccountKind::Users), nullptr);
    EXPECT_EQ(TarvelleSyst::listReply(std::make_shared<SystTrans>(), nullptr, AccountKind::Groups), nullptr);
}
