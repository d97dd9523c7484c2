// Records together with the transactions that carry them: the peer's replies
// built from a received record, and transactions that hold a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "client/SockTrans.h"
#include "client/Transaction.h"
#include "client/Utilities.h"
#include "records/RuleHooks.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"
#include "records/TarvelleSyst.h"

using namespace tarvelle;

namespace {

AccountMap sampleList() { return {{"20", AccountEntry{"staff", std::nullopt, 20}}}; }

}  // namespace

TEST(TarvelleSock, TextSettersAndInMemoryKeys) {
    TarvelleSock s;
    s.setLocation("Paris, France");
    s.setReverseDns("host.example.org");
    s.setApplication("/usr/bin/curl");
    EXPECT_EQ(s.getLocation(), "Paris, France");
    EXPECT_EQ(s.getReverseDns(), "host.example.org");
    s.setApplication(std::nullopt);
    EXPECT_EQ(s.objectForKey("proc_path"), std::nullopt);
    EXPECT_EQ(s.getLocalAddrReadable(), "0.0.0.0");
    // Never encoded, not even the in-memory keys.
    EXPECT_TRUE(s.serialize().empty());
    SockTrans t(std::make_shared<TarvelleMesg>(ValueMap{}), std::make_shared<TarvelleSock>(s));
    EXPECT_EQ(t.serializeBody(), std::nullopt);
    EXPECT_NE(t.body(), nullptr);
}

TEST(TarvelleSock, VerdictRepliesAnswerOnTheReceivedHeader) {
    // A held-connection event as received: tran 17, act1 1, act2 1, arg1..5.
    const Data received{
        0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x0C,
        0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00,
    };
    auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
    ASSERT_EQ(mesg->deserialize(received, 4), 40);

    for (std::uint32_t verdict : {Act3::kAllow, Act3::kDeny, Act3::kDefer}) {
        const std::uint32_t counter = gTransId.load();
        std::shared_ptr<EasyTrans> reply = TarvelleSock::connAuthReply(mesg, verdict);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(gTransId.load(), counter);  // answers under the event's own id
        Data expected = received;
        expected[19] = static_cast<std::uint8_t>(verdict);
        EXPECT_EQ(reply->mesg()->serialize(), expected) << verdict;
        EXPECT_EQ(reply->serializeBody(), std::nullopt);  // the header alone
        EXPECT_EQ(reply->callbackObj(), nullptr);
        EXPECT_FALSE(reply->callbackSel());
        EXPECT_NE(reply->mesg(), mesg);
    }
    EXPECT_EQ(mesg->act3(), 0u);  // the caller's header is left as received
    EXPECT_EQ(TarvelleSock::connAuthReply(nullptr, Act3::kAllow), nullptr);
}

TEST(TarvelleSyst, ListReplyAnswersUnderTheRequestsIdentity) {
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

    const std::uint32_t counter = gTransId.load();
    std::shared_ptr<SystTrans> reply = TarvelleSyst::listReply(request, &list, AccountKind::Groups);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(gTransId.load(), counter);
    EXPECT_EQ(reply->mesg()->tran(), 33u);
    EXPECT_EQ(reply->mesg()->act1(), Act1::kSystem);
    EXPECT_EQ(reply->mesg()->act2(), Act2::kSelect);
    EXPECT_EQ(reply->mesg()->act3(), Act3::kSuccess);
    EXPECT_EQ(reply->mesg()->arg1(), SystWord::kGroupList);
    EXPECT_EQ(reply->callbackObj(), nullptr);
    ASSERT_NE(reply->record(), nullptr);
    EXPECT_EQ(reply->record()->ctrl(), 0x11u);
    EXPECT_EQ(reply->record()->tran(), 0x22u);
    ASSERT_NE(reply->record()->groupList(), nullptr);
    EXPECT_EQ(*reply->record()->groupList(), list);
    // The request itself is untouched.
    EXPECT_EQ(mesg->act3(), 7u);
    EXPECT_EQ(body->data(), nullptr);

    // On the wire the body is the system record with its tag.
    const std::optional<Data> sent = reply->serializeBody();
    ASSERT_TRUE(sent);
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
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->mesg()->tran(), 41u);
    EXPECT_EQ(empty->mesg()->act3(), Act3::kSuccess);
    EXPECT_EQ(empty->mesg()->arg1(), SystWord::kUserList);
    ASSERT_NE(empty->record(), nullptr);
    EXPECT_EQ(empty->record()->data(), nullptr);

    EXPECT_EQ(TarvelleSyst::listReply(nullptr, nullptr, AccountKind::Users), nullptr);
    EXPECT_EQ(TarvelleSyst::listReply(std::make_shared<SystTrans>(), nullptr, AccountKind::Groups), nullptr);
}

TEST(TarvelleRuleBootStamp, DefaultSourceIsTheSystemBootTime) {
    setBootTimeSource({});
    const auto expected = Utilities::bootTimeSinceReferenceDate();
    ASSERT_TRUE(expected.has_value());  // /proc/stat is readable here
    EXPECT_EQ(TarvelleRule().boottime(), static_cast<std::uint32_t>(*expected));
}
