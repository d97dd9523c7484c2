// A sheet save against the real tarvelle-kpeer: what the peer holds afterwards.
#include <gtest/gtest.h>

#include <mutex>

#include "PeerControl.h"
#include "PolicydeskTestSupport.h"
#include "RuleSheetSaver.h"
#include "support/KernelPeerProcess.h"

using namespace tarvelle;
using namespace tarvelle::testing;
using tarvelle::test::KernelPeerProcess;

namespace {

constexpr std::uint32_t kTermSession = 2;

nlohmann::json peerRules() {
    std::string error;
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), std::string("rules"), error);
    return answer ? (*answer)["rules"] : nlohmann::json::array();
}

// The unique ids of one list and term, in the peer's order.
std::vector<std::uint32_t> peerOrder(std::uint32_t list, std::uint32_t term) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : peerRules())
        if (r.value("list", 0u) == list && r.value("term", 0u) == term) ids.push_back(r.value("uniqueid", 0u));
    return ids;
}

// The full records of a listing, as the peer sends them.
struct Listing {
    std::mutex lock;
    std::vector<RuleRef> rules;
    void heard(const TransRef& t, const Transaction::Context&) {
        if (auto r = std::dynamic_pointer_cast<TarvelleRule>(t->body())) {
            std::lock_guard guard(lock);
            rules.push_back(r);
        }
    }
    RuleRef withId(std::uint32_t uniqueId) {
        std::lock_guard guard(lock);
        for (const auto& r : rules)
            if (r->uniqueId() == uniqueId) return r;
        return nullptr;
    }
};

TEST(RuleSheetWithPeer, TermChangeReachesThePeerWithEveryField) {
    AlertsAndDefaults defaults;
    KernelPeerProcess peer{KPEER_PATH};
    Tarvelle client(fastSettings());
    ASSERT_TRUE(client.start());

    ASSERT_TRUE(TarvelleRule::insertRule(editorRule(77), false, nullptr, nullptr, nullptr, &client));
    ASSERT_TRUE(eventually([] { return peerOrder(RuleList::kConnection, 1).size() == 1; })) << peer.log();
    auto before = std::make_shared<Listing>();
    TarvelleRule::selectRule(0, RuleList::kConnection, 1, before, Transaction::selector(&Listing::heard), &client);
    ASSERT_TRUE(eventually([&] { return before->withId(77) != nullptr; })) << peer.log();
    const RuleRef table = RuleSheetSaver::editCopy(before->withId(77));

    RuleSheetState state = RuleSheetSaver::load(table.get());
    state.term = kTermSession;
    state.enabled = false;
    state.logging = true;
    state.stats = true;
    state.statFreqText = QStringLiteral("5");
    state.actionTitle = QStringLiteral("Ask");
    state.interfaceTitle = QStringLiteral("Any wired");
    state.whiteList = state.blackList = true;
    state.alert = true;
    state.alertText = QStringLiteral("seen %remote_addr%");
    auto u = std::make_shared<TarvelleUser>();
    u->setUid(1000);
    u->setEnabled(1);
    state.users = {u};
    const auto sent = RuleSheetSaver::save(table, state, &client);
    ASSERT_EQ(sent.size(), 4u);  // delete, insert, deny and allow companions
    const std::uint32_t allowId = sent[3]->uniqueId().value_or(0);
    const std::uint32_t denyId = sent[2]->uniqueId().value_or(0);

    ASSERT_TRUE(eventually([] { return peerOrder(RuleList::kConnection, kTermSession).size() == 3; })) << peer.log();
    EXPECT_TRUE(peerOrder(RuleList::kConnection, 1).empty());
    const auto order = peerOrder(RuleList::kConnection, kTermSession);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{allowId, denyId, 77}));

    auto after = std::make_shared<Listing>();
    TarvelleRule::selectRule(0, RuleList::kConnection, kTermSession, after, Transaction::selector(&Listing::heard),
                             &client);
    ASSERT_TRUE(eventually([&] { return after->withId(77) && after->withId(allowId) && after->withId(denyId); }));
    const TarvelleRule& r = *after->withId(77);
    EXPECT_EQ(r.onOff(), 2u);
    EXPECT_EQ(r.logging(), 1u);
    EXPECT_EQ(r.stats(), 1u);
    EXPECT_EQ(r.statFreq(), 5u);
    EXPECT_EQ(r.action(), RuleAction::kAsk);
    ASSERT_TRUE(r.interface());
    EXPECT_EQ(*r.interface(), "#wired");
    ASSERT_TRUE(r.user());
    ASSERT_EQ(r.user()->size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<TarvelleUser>(std::get<CodableRef>(r.user()->front()))->uid(), 1000u);
    ASSERT_TRUE(r.connection());
    EXPECT_EQ(r.connection()->size(), 1u);
    ASSERT_TRUE(r.application());
    EXPECT_EQ(r.application()->size(), 1u);
    auto alert = r.ruleActionByType(TarvelleRuleAction::kTypeAlert);
    ASSERT_TRUE(alert);
    EXPECT_EQ(*alert->data(), "seen %remote_addr%");
    EXPECT_EQ(r.mwlruleid(), allowId);
    EXPECT_EQ(r.mblruleid(), denyId);
    EXPECT_EQ(after->withId(allowId)->action(), RuleAction::kAllow);
    EXPECT_EQ(after->withId(allowId)->mwlruleid(), 1u);
    EXPECT_EQ(after->withId(denyId)->action(), RuleAction::kDeny);
    EXPECT_EQ(after->withId(denyId)->mblruleid(), 1u);
    client.stop();
}

}  // namespace
