/*
 * Tests RuleTable's ordered list. insert places a rule by a position word and returns the rule id
 * it assigned. update replaces the rule under a rule id and may move it. remove deletes by rule
 * id. The order helper also checks, after every step, that each rule's position equals its 1-based
 * index, so renumbering is tested together with placement.
 */
#include <gtest/gtest.h>

#include "RuleTable.h"

using namespace tarvelle;
using namespace tarvelle::kpeer;

namespace {

// A ruleId of 0 leaves the rule id unset, so insert has to choose one. The fixed created time lets
// tests check that insert keeps it.
RuleRef rule(std::uint32_t uniqueId, std::uint32_t ruleId = 0) {
    auto r = std::make_shared<TarvelleRule>();
    r->setCreated(1000);
    r->setUniqueId(uniqueId);
    if (ruleId) r->setRuleId(ruleId);
    return r;
}

// uniqueids in list order; checks positions are 1..N on the way.
std::vector<std::uint32_t> order(const RuleTable& t) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < t.entries().size(); ++i) {
        EXPECT_EQ(t.entries()[i].rule->position(), i + 1);
        out.push_back(*t.entries()[i].rule->uniqueId());
    }
    return out;
}

}  // namespace

// Each case starts from rules 1, 2, 3 appended, then inserts rule 9. Numeric positions are
// 1-based: 1 puts it first and 2 before the old second. 4, 5, 0 and an unknown word such as
// 0x30000000 all append it.
TEST(RuleTable, InsertPlacesByPositionWord) {
    struct Case {
        const char* name;
        std::uint32_t where;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"front", kPositionFront, {9, 1, 2, 3}},
        {"end", kPositionEnd, {1, 2, 3, 9}},
        {"first place", 1, {9, 1, 2, 3}},
        {"middle", 2, {1, 9, 2, 3}},
        {"one past the last", 4, {1, 2, 3, 9}},
        {"past that", 5, {1, 2, 3, 9}},
        {"zero", 0, {1, 2, 3, 9}},
        {"other word", 0x30000000, {1, 2, 3, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuleTable t;
        for (std::uint32_t u : {1u, 2u, 3u}) t.insert(rule(u), kPositionEnd, 1, 0);
        t.insert(rule(9), c.where, 1, 0);
        EXPECT_EQ(order(t), c.expected);
    }
}

// A client's rule id is kept when it is free (40). A clashing id gets a new one that differs from
// both 40 and the earlier fresh id.
TEST(RuleTable, RuleIdsKeptWhenFreeElseFresh) {
    RuleTable t;
    EXPECT_EQ(t.insert(rule(1, 40), kPositionEnd, 1, 0), 40u);
    const std::uint32_t fresh = t.insert(rule(2), kPositionEnd, 1, 0);
    EXPECT_NE(fresh, 0u);
    EXPECT_NE(fresh, 40u);
    const std::uint32_t clash = t.insert(rule(3, 40), kPositionEnd, 1, 0);
    EXPECT_NE(clash, 40u);
    EXPECT_NE(clash, fresh);
    // The counter skips ids that clients chose.
    RuleTable u;
    u.insert(rule(1, 1), kPositionEnd, 1, 0);
    u.insert(rule(2, 2), kPositionEnd, 1, 0);
    // Ids 1 and 2 are already taken by client choices, so the counter moves past them to 3.
    EXPECT_EQ(u.insert(rule(3), kPositionEnd, 1, 0), 3u);
    // Identity of the rule stays the client's.
    EXPECT_EQ(u.find(3)->rule->created(), 1000u);
    EXPECT_EQ(u.find(3)->rule->uniqueId(), 3u);
}

// update with position 1 moves the replacement to the front, and it keeps the old rule id.
// kPositionEnd moves it to the end. An unknown id (999) yields nullptr.
TEST(RuleTable, UpdateMovesAndDeleteRenumbers) {
    RuleTable t;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t u : {1u, 2u, 3u, 4u}) ids.push_back(t.insert(rule(u), kPositionEnd, 1, 0));
    auto moved = rule(20);
    moved->setPosition(1);
    ASSERT_NE(t.update(ids[2], moved), nullptr);
    EXPECT_EQ(order(t), (std::vector<std::uint32_t>{20, 1, 2, 4}));
    EXPECT_EQ(t.find(ids[2])->rule->ruleId(), ids[2]);
    auto last = rule(21);
    last->setPosition(kPositionEnd);
    t.update(ids[0], last);
    EXPECT_EQ(order(t), (std::vector<std::uint32_t>{20, 2, 4, 21}));
    EXPECT_EQ(t.update(999, rule(5)), nullptr);

    // Without a position the rule keeps its place; an insert without one goes last.
    auto kept = rule(22);
    // kUnchanged leaves the replacement in the replaced rule's place (third).
    kept->setPosition(RulePosition::kUnchanged);
    ASSERT_NE(t.update(ids[3], kept), nullptr);
    EXPECT_EQ(order(t), (std::vector<std::uint32_t>{20, 2, 22, 21}));
    t.insert(rule(23), RulePosition::kUnchanged, 1, 0);
    EXPECT_EQ(order(t), (std::vector<std::uint32_t>{20, 2, 22, 21, 23}));
    // Removes rule 23 again, so the renumbering check below starts from four rules.
    ASSERT_TRUE(t.remove(t.entries().back().rule->ruleId().value_or(0)));

    ASSERT_TRUE(t.remove(ids[1]));
    EXPECT_EQ(order(t), (std::vector<std::uint32_t>{20, 22, 21}));
    EXPECT_FALSE(t.remove(ids[1]));
    // Removing ids[1] moved rule 22 from third to second, so remove renumbers the rules after the
    // gap. A second remove of the same id returns false.
    EXPECT_EQ(t.find(ids[3])->rule->position(), 2u);
}
