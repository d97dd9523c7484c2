/*
 * Checks how RuleSheetSaver turns a rule sheet's state into requests. load fills a RuleSheetState
 * from a table rule, or from nothing for a new rule. Each test edits fields, and save queues
 * insert, update or delete requests on a client that is never started; the fixture drains these
 * into Sent records in sending order. Unique ids come from a queue installed with setRandomSource,
 * and boot stamps from setBootTimeSource; both are restored afterwards. The table rule is built
 * afresh for each case, so tests can check that a save leaves it as it was.
 */
#include <gtest/gtest.h>

#include <deque>

#include "RuleSheetSaver.h"
#include "client/Tarvelle.h"
#include "records/RuleHooks.h"
#include "records/TarvelleMesg.h"

namespace tarvelle {
namespace {

// One request as the kernel peer would read it.
struct Sent {
    // act2 is the operation and arg1 the rule id, which is 0 for an insert. arg2 to arg4 are read
    // as list, term and position.
    std::uint32_t act2, arg1, list, term, position;
    RuleRef rule;  // none for a delete
};

class RuleSheetSaverTest : public ::testing::Test {
protected:
    // Restores the default random source, so numbers queued by one test cannot reach the next.
    void TearDown() override { setRandomSource({}); }

    // Random numbers handed out in this order.
    void queueRandom(std::deque<std::uint32_t> values) {
        // Each draw pops the front value. Once the queue is empty the source keeps returning
        // 424242.
        auto q = std::make_shared<std::deque<std::uint32_t>>(std::move(values));
        setRandomSource([q] {
            if (q->empty()) return 424242u;
            const std::uint32_t v = q->front();
            q->pop_front();
            return v;
        });
    }

    // Runs the saver on the fixture's client and then drains the whole send queue, so the vector
    // holds every request of one save in queue order.
    std::vector<Sent> save(const RuleRef& original, const RuleSheetState& state) {
        RuleSheetSaver::save(original, state, &client);
        std::vector<Sent> out;
        while (TransRef t = client.getNextTransFromSendQueue()) {
            const auto& m = *t->mesg();
            out.push_back({m.act2(), m.arg1(), m.arg2(), m.arg3(), m.arg4(),
                           std::static_pointer_cast<RuleTrans>(t)->record()});
        }
        return out;
    }

    // An existing Allow rule as the table holds it.
    static RuleRef tableRule() {
        // Its fields differ from a new rule's defaults: position 9, type 3, call kLog, logging 3,
        // system category, Deny and interface eth0. Tests can then see which values a save keeps.
        auto r = std::make_shared<TarvelleRule>();
        r->setCreated(1700000000);
        r->setUniqueId(5555);
        r->setRuleId(55);
        r->setListType(RuleList::kConnection);
        r->setTerm(RuleTerm::kUser);
        r->setPosition(9);
        r->setType(3);
        r->setCall(RuleCall::kLog);
        r->setCategory(RuleCategory::kSystem);
        r->setAction(RuleAction::kDeny);
        r->setOnOff(RuleFlag::kOn);
        r->setLogging(3);
        r->setPckts(RuleFlag::kOn);
        r->setStats(RuleFlag::kOff);
        r->setStatFreq(30);
        r->setInterface("eth0");
        auto conn = std::make_shared<TarvelleConn>();
        conn->setEnabled(RuleFlag::kOn);
        conn->setPort(std::make_shared<TarvellePort>(443, 443));
        r->setConnection(List{ListItem{CodableRef(conn)}});
        auto appl = std::make_shared<TarvelleAppl>();
        appl->setAppl("/usr/bin/curl");
        appl->setEnabled(RuleFlag::kOn);
        r->setApplication(List{ListItem{CodableRef(appl)}});
        return r;
    }

    // enabled may be absent. A row with an absent or 0 enabled word is left out of the saved user
    // list.
    static std::shared_ptr<TarvelleUser> user(std::uint32_t uid, std::optional<std::uint32_t> enabled) {
        auto u = std::make_shared<TarvelleUser>();
        u->setUid(uid);
        u->setEnabled(enabled);
        return u;
    }

    // Returns 999 for an absent list, so a size check tells a missing list from an empty one.
    static std::size_t listSize(const List* l) { return l ? l->size() : 999; }

    Tarvelle client;  // never started: requests stay in its send queue
};

TEST_F(RuleSheetSaverTest, NewRuleAsTheSheetOpened) {
    // The draws 0 and 1 are thrown away, so the new rule's unique id becomes 1234.
    queueRandom({0, 1, 1234});  // ids below 2 are drawn again
    // A null rule loads the new-rule defaults checked below: connection list, Allow, user term,
    // "#any", on, logging, packets and stats off, frequency 1 and empty lists.
    RuleSheetState state = RuleSheetSaver::load(nullptr);
    state.category = RuleCategory::kSystem;  // the category pop-up keeps its item
    const auto sent = save(nullptr, state);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].act2, Act2::kInsert);
    // A new rule is an insert with rule id 0 at the front; the rule's own position says the front
    // too.
    EXPECT_EQ(sent[0].arg1, 0u);
    EXPECT_EQ(sent[0].position, RulePosition::kFront);
    const TarvelleRule& r = *sent[0].rule;
    EXPECT_EQ(r.listType(), RuleList::kConnection);
    EXPECT_EQ(r.action(), RuleAction::kAllow);
    EXPECT_EQ(r.term(), RuleTerm::kUser);
    EXPECT_EQ(r.category(), RuleCategory::kSystem);
    ASSERT_TRUE(r.interface());
    EXPECT_EQ(*r.interface(), "#any");
    EXPECT_EQ(r.onOff(), RuleFlag::kOn);
    EXPECT_EQ(r.logging(), RuleFlag::kOff);
    EXPECT_EQ(r.pckts(), RuleFlag::kOff);
    EXPECT_EQ(r.stats(), RuleFlag::kOff);
    EXPECT_EQ(r.statFreq(), 1u);
    for (const List* l : {r.connection(), r.application(), r.user(), r.group()}) EXPECT_EQ(listSize(l), 0u);
    EXPECT_FALSE(r.raction());
    EXPECT_FALSE(r.mwlruleid());
    EXPECT_FALSE(r.mblruleid());
    EXPECT_EQ(r.uniqueId(), 1234u);
    EXPECT_EQ(r.position(), RulePosition::kFront);
    // A new rule carries type 2 and call 1 as optional words.
    EXPECT_EQ(optionalWord(r, "type"), 2u);
    EXPECT_EQ(optionalWord(r, "call"), 1u);
}

TEST_F(RuleSheetSaverTest, UnchangedSaveIsOneUpdateWithSwitchesAsOneOrTwo) {
    const RuleRef table = tableRule();
    RuleSheetState state = RuleSheetSaver::load(table.get());
    // Of these three rows only uid 1000, enabled 1, is saved; the row with no enabled word and the
    // row with 0 are dropped.
    state.users = {user(0, std::nullopt), user(1000, 1), user(1001, 0)};
    const auto sent = save(table, state);
    ASSERT_EQ(sent.size(), 1u);
    // An unchanged save of an existing rule is one update addressed by its rule id, 55.
    EXPECT_EQ(sent[0].act2, Act2::kUpdate);
    EXPECT_EQ(sent[0].arg1, 55u);
    // Where the peer holds it now, whatever the sheet was opened with.
    EXPECT_EQ(sent[0].position, RulePosition::kUnchanged);
    const TarvelleRule& r = *sent[0].rule;
    EXPECT_EQ(r.position(), RulePosition::kUnchanged);
    EXPECT_EQ(r.logging(), RuleFlag::kOn);  // 3 goes out as on
    EXPECT_EQ(r.onOff(), RuleFlag::kOn);
    EXPECT_EQ(r.pckts(), RuleFlag::kOn);
    EXPECT_EQ(r.stats(), RuleFlag::kOff);
    EXPECT_EQ(r.statFreq(), 30u);
    EXPECT_EQ(r.action(), RuleAction::kDeny);
    EXPECT_EQ(r.category(), RuleCategory::kSystem);
    EXPECT_EQ(*r.interface(), "eth0");
    // type and call keep the table's values, 3 and kLog, which reads back as 4.
    EXPECT_EQ(optionalWord(r, "type"), 3u);
    EXPECT_EQ(optionalWord(r, "call"), 4u);
    EXPECT_EQ(listSize(r.connection()), 1u);
    EXPECT_EQ(listSize(r.application()), 1u);
    ASSERT_EQ(listSize(r.user()), 1u);  // rows that are off are not listed
    EXPECT_EQ(std::dynamic_pointer_cast<TarvelleUser>(std::get<CodableRef>(r.user()->front()))->uid(), 1000u);
    EXPECT_EQ(listSize(r.group()), 0u);
    EXPECT_EQ(table->logging(), 3u);  // the table's rule is not touched
}

// A rule becomes "Session" (category Reboot) with this boot's stamp, so it
// lasts until the next reboot; one that already was keeps its stamp.
TEST_F(RuleSheetSaverTest, ASessionRuleCarriesTheStampOfThisBoot) {
    // The boot source gives the reference offset plus 800000000.5 seconds. A rule made Session is
    // saved with 800000000, the whole seconds past that offset.
    setBootTimeSource([] { return std::optional<double>(kReferenceDateOffset + 800000000.5); });
    struct Case {
        const char* what;
        std::uint32_t from;
        std::uint32_t to;
        std::uint32_t boottime;
    } cases[] = {{"made Session", RuleCategory::kMain, RuleCategory::kReboot, 800000000},
                 {"Session already", RuleCategory::kReboot, RuleCategory::kReboot, 700000000},
                 {"not Session", RuleCategory::kMain, RuleCategory::kMain, 700000000}};
    // Only a change into Reboot takes the new stamp; the other two cases keep the 700000000 loaded
    // from the table. Every sent rule with a body, companions included, must carry the expected
    // stamp.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RuleRef table = tableRule();
        table->setCategory(c.from);
        table->setBootTime(700000000);
        RuleSheetState state = RuleSheetSaver::load(table.get());
        state.category = c.to;
        state.actionTitle = QStringLiteral("Ask");  // its companions too
        const auto sent = save(table, state);
        ASSERT_FALSE(sent.empty());
        for (const Sent& s : sent) {
            if (!s.rule) continue;
            EXPECT_EQ(s.rule->boottime(), c.boottime);
        }
    }
    // Restores the default boot-time source for later tests.
    setBootTimeSource({});
}

// A list or term change re-inserts the whole edited rule; no update follows
// with the deleted rule's id.
TEST_F(RuleSheetSaverTest, ListOrTermChangeDeletesThenInsertsTheCompleteRule) {
    struct Case {
        const char* what;
        std::uint32_t list, term;
    } cases[] = {{"term", RuleList::kConnection, RuleTerm::kSystem}, {"list", RuleList::kData, RuleTerm::kUser}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RuleRef table = tableRule();
        RuleSheetState state = RuleSheetSaver::load(table.get());
        state.list = c.list;
        state.term = c.term;
        state.enabled = false;
        state.actionTitle = QStringLiteral("Ask");
        state.interfaceTitle = QStringLiteral("Any wired");
        state.connections.push_back(std::make_shared<TarvelleConn>());
        const auto sent = save(table, state);
        ASSERT_EQ(sent.size(), 2u);
        // The delete names rule id 55 under the table's original list and term, so the peer
        // removes the rule from where it was.
        EXPECT_EQ(sent[0].act2, Act2::kDelete);
        EXPECT_EQ(sent[0].arg1, 55u);
        EXPECT_EQ(sent[0].list, RuleList::kConnection);
        EXPECT_EQ(sent[0].term, RuleTerm::kUser);
        EXPECT_EQ(sent[1].act2, Act2::kInsert);
        // The insert has rule id 0 and the new list and term, at the old position 9.
        EXPECT_EQ(sent[1].arg1, 0u);
        EXPECT_EQ(sent[1].list, c.list);
        EXPECT_EQ(sent[1].term, c.term);
        EXPECT_EQ(sent[1].position, 9u);
        const TarvelleRule& r = *sent[1].rule;
        // The inserted rule holds every sheet edit: off, Ask, "#wired", and a second connection,
        // which makes 2. It keeps the unique id 5555.
        EXPECT_EQ(r.onOff(), RuleFlag::kOff);
        EXPECT_EQ(r.action(), RuleAction::kAsk);
        EXPECT_EQ(*r.interface(), "#wired");
        EXPECT_EQ(listSize(r.connection()), 2u);
        EXPECT_EQ(r.uniqueId(), 5555u);
        // The table's rule still has its old term and on state, so the saver's edits went to a
        // copy.
        EXPECT_EQ(table->term(), RuleTerm::kUser);
        EXPECT_EQ(table->onOff(), RuleFlag::kOn);
    }
}

TEST_F(RuleSheetSaverTest, MagicKeepsTheActionAndMakesNoCompanions) {
    const RuleRef table = tableRule();
    RuleSheetState state = RuleSheetSaver::load(table.get());
    state.whiteList = state.blackList = true;
    // With the magic title, actionChanged reports no change and clears both companion boxes. The
    // save is then one request with the table's Deny and no MWL link. A new rule saved this way
    // has no action word at all.
    state.actionTitle = RuleSheetSaver::kMagicTitle;
    EXPECT_FALSE(RuleSheetSaver::actionChanged(state));
    EXPECT_FALSE(state.whiteList || state.blackList);
    auto sent = save(table, state);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rule->action(), RuleAction::kDeny);
    EXPECT_FALSE(sent[0].rule->mwlruleid());

    state = RuleSheetSaver::load(nullptr);
    state.actionTitle = RuleSheetSaver::kMagicTitle;
    sent = save(nullptr, state);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].rule->action());
}

// Ask with both boxes ticked sends three requests: the rule, then the deny companion, then the
// allow companion. The rule holds both companions' ids, and each companion has 1 in the link field
// of its own kind.
TEST_F(RuleSheetSaverTest, AskRuleWithBothCompanionsSendsRuleThenDenyThenAllow) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> position;  // none: a new rule
        // Companions go to the rule's own position when it is 9, but to the front for a new rule
        // or for one at position 1.
        std::uint32_t companionPosition;
    } cases[] = {{"new rule", std::nullopt, RulePosition::kFront}, {"at 9", 9, 9}, {"at 1", 1, RulePosition::kFront}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuleRef table;
        if (c.position) {
            table = tableRule();
            table->setPosition(*c.position);
            // For an existing rule the draws run 1 (redrawn), 200 for the allow, 0 (redrawn), then
            // 300 for the deny. A new rule first takes 100 for itself, so the companions get 200
            // and 300 in both branches.
            queueRandom({1, 200, 0, 300});
        } else {
            queueRandom({100, 1, 200, 300});
        }
        RuleSheetState state = RuleSheetSaver::load(table.get());
        state.actionTitle = QStringLiteral("Ask");
        state.whiteList = state.blackList = true;
        const auto sent = save(table, state);
        ASSERT_EQ(sent.size(), 3u);
        const TarvelleRule& r = *sent[0].rule;
        const TarvelleRule& deny = *sent[1].rule;
        const TarvelleRule& allow = *sent[2].rule;
        EXPECT_EQ(sent[0].act2, c.position ? Act2::kUpdate : Act2::kInsert);
        EXPECT_EQ(sent[1].act2, Act2::kInsert);
        EXPECT_EQ(sent[2].act2, Act2::kInsert);
        EXPECT_EQ(r.action(), RuleAction::kAsk);
        EXPECT_EQ(allow.uniqueId(), 200u);
        EXPECT_EQ(deny.uniqueId(), 300u);
        EXPECT_EQ(r.mwlruleid(), 200u);
        EXPECT_EQ(r.mblruleid(), 300u);
        EXPECT_EQ(allow.action(), RuleAction::kAllow);
        EXPECT_EQ(allow.mwlruleid(), 1u);
        EXPECT_EQ(allow.mblruleid(), 0u);
        EXPECT_EQ(deny.action(), RuleAction::kDeny);
        EXPECT_EQ(deny.mwlruleid(), 0u);
        EXPECT_EQ(deny.mblruleid(), 1u);
        for (const Sent& s : {sent[1], sent[2]}) {
            // Companions are inserted at companionPosition with type 2 and call 1, like a new
            // rule.
            EXPECT_EQ(s.position, c.companionPosition);
            EXPECT_EQ(optionalWord(*s.rule, "type"), 2u);
            EXPECT_EQ(optionalWord(*s.rule, "call"), 1u);
        }
    }
}

// A rule already linked to companions 11 and 12 never gets a delete or a new companion. Its save
// is one update whose links are either kept or set to 0.
TEST_F(RuleSheetSaverTest, LinkedCompanionsAreKeptOrUnlinkedNeverDeleted) {
    struct Case {
        const char* what;
        std::uint32_t loaded;
        QString changedTo;  // empty: the action pop-up is left alone
        bool white, black;
        std::uint32_t mwl, mbl;
    } cases[] = {
        {"Ask to Allow", RuleAction::kAsk, QStringLiteral("Allow"), true, true, 0, 0},
        {"boxes left ticked", RuleAction::kAsk, {}, true, true, 11, 12},
        {"white unticked", RuleAction::kAsk, {}, false, true, 0, 12},
        {"Deny rule saved unchanged", RuleAction::kDeny, {}, true, true, 11, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RuleRef table = tableRule();
        table->setAction(c.loaded);
        table->setMWLRuleId(11);
        table->setMBLRuleId(12);
        RuleSheetState state = RuleSheetSaver::load(table.get());
        // load ticks both boxes because both link ids are set.
        EXPECT_TRUE(state.whiteList && state.blackList);
        state.whiteList = c.white;
        state.blackList = c.black;
        if (!c.changedTo.isEmpty()) {
            state.actionTitle = c.changedTo;
            // With "Allow" chosen, actionChanged still returns false, and this case saves with
            // both links 0. Leaving the boxes ticked keeps 11 and 12, unticking white zeroes only
            // the MWL link, and a Deny rule saved unchanged keeps both.
            EXPECT_FALSE(RuleSheetSaver::actionChanged(state));
        }
        const auto sent = save(table, state);
        ASSERT_EQ(sent.size(), 1u);  // no companion is made or deleted
        EXPECT_EQ(sent[0].act2, Act2::kUpdate);
        EXPECT_EQ(sent[0].rule->mwlruleid(), c.mwl);
        EXPECT_EQ(sent[0].rule->mblruleid(), c.mbl);
    }
}

TEST_F(RuleSheetSaverTest, StatisticsFrequency) {
    struct Case {
        QString text;
        std::uint32_t saved;
    } cases[] = {{"0", 1}, {"", 1}, {"abc", 1}, {"-3", 1}, {" 25 ", 25}, {"7x", 7}, {"99999999999", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        RuleSheetState state = RuleSheetSaver::load(nullptr);
        state.stats = true;
        state.statFreqText = c.text;
        const auto sent = save(nullptr, state);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].rule->statFreq(), c.saved);
        EXPECT_EQ(sent[0].rule->stats(), RuleFlag::kOn);
    }
}

// "#wired", "#wireless" and "#any" load as their pop-up titles and save back unchanged. An absent
// interface loads as "Any interface" and saves as "#any". Any other name is shown and saved as it
// is.
TEST_F(RuleSheetSaverTest, InterfaceTitlesRoundTrip) {
    struct Case {
        std::optional<std::string> stored;
        QString title;
        std::string saved;
    } cases[] = {{"#wired", "Any wired", "#wired"},
                 {"#wireless", "Any wireless", "#wireless"},
                 {"#any", "Any interface", "#any"},
                 {std::nullopt, "Any interface", "#any"},
                 {"enp3s0", "enp3s0", "enp3s0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        const RuleRef table = tableRule();
        table->setInterface(c.stored);
        const RuleSheetState state = RuleSheetSaver::load(table.get());
        EXPECT_EQ(state.interfaceTitle, c.title);
        const auto sent = save(table, state);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(*sent[0].rule->interface(), c.saved);
    }
}

TEST_F(RuleSheetSaverTest, AlertAction) {
    auto alertOf = [](const TarvelleRule& r) { return r.ruleActionByType(TarvelleRuleAction::kTypeAlert); };
    // A new rule with the box ticked and nothing typed gets the template.
    RuleSheetState state = RuleSheetSaver::load(nullptr);
    state.alert = true;
    auto sent = save(nullptr, state);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(listSize(sent[0].rule->raction()), 1u);
    auto a = alertOf(*sent[0].rule);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->enabled(), RuleFlag::kOn);
    EXPECT_EQ(*a->data(), RuleSheetSaver::kDefaultAlert.toStdString());

    // An existing alert switched off keeps its text; the table's is untouched.
    const RuleRef table = tableRule();
    auto old = std::make_shared<TarvelleRuleAction>();
    old->setEnabled(RuleFlag::kOn);
    old->setAction(TarvelleRuleAction::kTypeAlert);
    old->setData("watch %remote_addr%");
    table->setRaction(List{ListItem{CodableRef(old)}});
    state = RuleSheetSaver::load(table.get());
    EXPECT_TRUE(state.alert);
    EXPECT_EQ(state.alertText, QStringLiteral("watch %remote_addr%"));
    // Unticking keeps the alert with its text but saves it with enabled 0. The table's action
    // object stays on, so the saved action is a separate object.
    state.alert = false;
    sent = save(table, state);
    ASSERT_EQ(sent.size(), 1u);
    a = alertOf(*sent[0].rule);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->enabled(), 0u);
    EXPECT_EQ(*a->data(), "watch %remote_addr%");
    EXPECT_EQ(old->enabled(), RuleFlag::kOn);
}

// The toggles change the sheet's copy; the table's rule changes only with the
// kernel's echo of a Save.
TEST_F(RuleSheetSaverTest, TogglesEditTheSheetsCopy) {
    const RuleRef table = tableRule();
    auto sound = std::make_shared<TarvelleRuleAction>();
    sound->setEnabled(RuleFlag::kOn);
    sound->setAction(TarvelleRuleAction::kTypeSound);
    sound->setData("Ping");
    table->setRaction(List{ListItem{CodableRef(sound)}});

    // editCopy gives the toggles a copy to change. Turning its sound action off leaves the table's
    // action on, so a Cancel just drops the copy.
    const RuleRef copy = RuleSheetSaver::editCopy(table);
    RuleSheetSaver::setActionEnabled(*copy, TarvelleRuleAction::kTypeSound, false);
    EXPECT_EQ(sound->enabled(), RuleFlag::kOn);  // as after a Cancel
    EXPECT_EQ(copy->ruleActionByType(TarvelleRuleAction::kTypeSound)->enabled(), 0u);

    // Loading the sheet from the copy and saving sends the sound action as disabled while the
    // table still holds it as enabled.
    const auto sent = save(copy, RuleSheetSaver::load(copy.get()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rule->ruleActionByType(TarvelleRuleAction::kTypeSound)->enabled(), 0u);
    EXPECT_EQ(sound->enabled(), RuleFlag::kOn);
}

// ApplSelection is an application index plus an optional path index; with no path index the
// application itself is the target. Add with no selection appends a new application holding the
// path. Add on an application puts the path first in its chain, and add on a path puts it right
// after that path. Delete removes the whole application or one path, and drops an application
// whose only path goes. No selection, or an index past the end, changes nothing.
TEST_F(RuleSheetSaverTest, ApplicationChainEdits) {
    using Chains = std::vector<std::vector<std::string>>;
    struct Case {
        const char* what;
        bool add;
        std::optional<ApplSelection> selected;
        Chains after;
    } cases[] = {
        {"add without selection", true, std::nullopt, {{"/a1", "/a2"}, {"/b1"}, {"/p"}}},
        {"add on an application", true, ApplSelection{0, std::nullopt}, {{"/p", "/a1", "/a2"}, {"/b1"}}},
        {"add on a first path", true, ApplSelection{0, 0}, {{"/a1", "/p", "/a2"}, {"/b1"}}},
        {"add on a last path", true, ApplSelection{0, 1}, {{"/a1", "/a2", "/p"}, {"/b1"}}},
        {"delete an application", false, ApplSelection{0, std::nullopt}, {{"/b1"}}},
        {"delete a path", false, ApplSelection{0, 1}, {{"/a1"}, {"/b1"}}},
        {"delete the only path", false, ApplSelection{1, 0}, {{"/a1", "/a2"}}},
        {"delete without selection", false, std::nullopt, {{"/a1", "/a2"}, {"/b1"}}},
        {"delete past the end", false, ApplSelection{2, std::nullopt}, {{"/a1", "/a2"}, {"/b1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<TarvelleAppl>> appls;
        for (const auto& chain : Chains{{"/a1", "/a2"}, {"/b1"}}) {
            auto a = std::make_shared<TarvelleAppl>();
            List paths;
            for (const auto& p : chain) paths.emplace_back(p);
            a->setAppls(paths);
            appls.push_back(a);
        }
        if (c.add)
            RuleSheetSaver::addApplication(appls, c.selected, "/p");
        else
            RuleSheetSaver::deleteApplication(appls, c.selected);
        Chains got;
        for (const auto& a : appls) {
            got.emplace_back();
            for (const ListItem& p : *a->appls()) got.back().push_back(std::get<std::string>(p));
        }
        EXPECT_EQ(got, c.after);
        // Only an application appended by an add with no selection is checked for being switched
        // on.
        if (c.add && !c.selected) {
            EXPECT_EQ(appls.back()->enabled(), RuleFlag::kOn);
        }
    }
}

}  // namespace
}  // namespace tarvelle
