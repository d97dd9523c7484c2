/*
 * Tests of the rule mirror. Reported rules are placed by position, an equal rule is replaced,
 * rules are removed by rule id, and a reboot filter is applied. The free functions placeRule,
 * removeRulesWithId and holdsEqualRule work on a plain vector, while the RuleMirror class keeps
 * its own index. One test runs both side by side and compares their order and answers after every
 * step.
 */
#include <gtest/gtest.h>

#include "support/TestRules.h"
#include "daemon/RuleMirror.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// A rule with no uniqueId shows as 0, so such rules still line up in comparisons.
std::vector<std::uint32_t> uniqueIds(const std::vector<RuleRef>& rules) {
    std::vector<std::uint32_t> out;
    for (const RuleRef& r : rules) out.push_back(r->uniqueId().value_or(0));
    return out;
}

struct PlacementCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;  // (uniqueid, position) in arrival order
    std::vector<std::uint32_t> expected;                           // uniqueids in mirror order
};

TEST(RuleMirror, PlacesReportedRulesByPosition) {
    // Positions count from 1. kEnd, 0 and positions past the end append. For {11,1},{12,2},{11,2},
    // the mirror is [11,12]; the second 11 is taken out, leaving [12], and inserted at position 2,
    // giving [12,11].
    const PlacementCase cases[] = {
        {"positions 3, 1, 2 give 1, 2, 3", {{13, 3}, {11, 1}, {12, 2}}, {11, 12, 13}},
        {"handler position is appended", {{11, 1}, {12, 2}, {99, RulePosition::kEnd}}, {11, 12, 99}},
        {"handler position first is appended to an empty list", {{99, RulePosition::kEnd}, {11, 1}}, {11, 99}},
        {"position 0 is appended", {{11, 1}, {50, 0}}, {11, 50}},
        {"equal rule replaced, not added", {{11, 1}, {12, 2}, {11, 2}}, {12, 11}},
        {"position past the end is appended", {{11, 7}, {12, 9}}, {11, 12}},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RuleRef> mirror;
        for (auto [uid, pos] : c.reports) placeRule(mirror, typicalRule(1000, uid, pos));
        EXPECT_EQ(uniqueIds(mirror), c.expected);
    }
}

// The mirror must hold the new shared pointer, not the old object updated in place.
TEST(RuleMirror, ReplacedRuleIsTheNewObject) {
    std::vector<RuleRef> mirror;
    placeRule(mirror, typicalRule(1000, 11, 1));
    RuleRef update = typicalRule(1000, 11, 1);
    update->setAction(RuleAction::kDeny);
    placeRule(mirror, update);
    ASSERT_EQ(mirror.size(), 1u);
    EXPECT_EQ(mirror[0], update);
}

TEST(RuleMirror, RemovesByRuleIdOnly) {
    std::vector<RuleRef> mirror;
    for (std::uint32_t uid : {11u, 12u, 13u}) {
        placeRule(mirror, typicalRule(1000, uid));
        // Rule ids are uniqueId + 100, so removing 112 takes out uniqueId 12, and 77 matches
        // nothing.
        mirror.back()->setRuleId(uid + 100);
    }
    EXPECT_EQ(removeRulesWithId(mirror, 77), 0u);
    EXPECT_EQ(mirror.size(), 3u);
    EXPECT_EQ(removeRulesWithId(mirror, 112), 1u);
    EXPECT_EQ(uniqueIds(mirror), (std::vector<std::uint32_t>{11, 13}));
}

// The indexed mirror against the plain list walk, step by step: the same
// rules in the same order, and the same answer to every look-up.
TEST(RuleMirror, IndexedMirrorFollowsThePlainWalk) {
    enum class Op { Place, Remove, Holds, Append, EditDirectly };
    struct Step {
        Op op;
        std::uint32_t created;
        std::uint32_t uniqueId;
        std::uint32_t position = 0;  // Place; the rule id for Remove
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The case names describe intent, but the test only asserts that the indexed mirror agrees
    // with the plain walk, not any particular result.
    const Case cases[] = {
        {"listing then echoes",
         {{Op::Place, 1000, 11, 1}, {Op::Place, 1000, 12, 2}, {Op::Place, 1000, 13, 1}, {Op::Place, 1000, 11, 3},
          {Op::Holds, 1000, 11}, {Op::Holds, 1001, 11}, {Op::Holds, 1000, 14}}},
        {"a held rule moves up, down, stays and goes last",
         {{Op::Place, 1000, 11, 1}, {Op::Place, 1000, 12, 2}, {Op::Place, 1000, 13, 3}, {Op::Place, 1000, 14, 4},
          {Op::Place, 1000, 15, 5}, {Op::Place, 1000, 15, 1}, {Op::Place, 1000, 11, 5}, {Op::Place, 1000, 13, 3},
          {Op::Place, 1000, 12, 9}, {Op::Place, 1000, 14, 0}, {Op::Holds, 1000, 12}}},
        {"same uniqueid, other created is another rule",
         {{Op::Place, 1000, 11, 1}, {Op::Place, 2000, 11, 1}, {Op::Holds, 2000, 11}, {Op::Place, 1000, 11, 2}}},
        {"rules without identity are never equal",
         {{Op::Place, 1000, 0, 1}, {Op::Place, 1000, 0, 1}, {Op::Holds, 1000, 0}, {Op::Append, 0, 0}}},
        {"merge appends, a report replaces",
         {{Op::Append, 1000, 21}, {Op::Append, 1000, 22}, {Op::Holds, 1000, 22}, {Op::Place, 1000, 22, 1},
          {Op::Holds, 1000, 22}, {Op::Append, 1000, 23}}},
        {"delete by rule id forgets the identity",
         {{Op::Place, 1000, 11, 1}, {Op::Place, 1000, 12, 2}, {Op::Remove, 0, 0, 111}, {Op::Holds, 1000, 11},
          {Op::Place, 1000, 11, 2}, {Op::Holds, 1000, 11}}},
        {"a list changed directly is indexed again",
         {{Op::Place, 1000, 11, 1}, {Op::EditDirectly, 1000, 31}, {Op::Holds, 1000, 11}, {Op::Holds, 1000, 31},
          {Op::Place, 1000, 31, 1}, {Op::Holds, 1000, 31}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RuleRef> plain;
        RuleMirror indexed;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "step " << i);
            const Step& s = c.steps[i];
            // Both get equal rules, never the same object.
            const auto make = [&] {
                RuleRef r = typicalRule(s.created, s.uniqueId, s.position);
                // With created 0, the "created" value is cleared, so the rule has no creation
                // time.
                if (s.created == 0) r->setObject(std::nullopt, "created");
                r->setRuleId(100 + s.uniqueId);
                return r;
            };
            switch (s.op) {
            case Op::Place:
                placeRule(plain, make());
                indexed.place(make());
                break;
            case Op::Remove:
                EXPECT_EQ(indexed.removeWithId(s.position), removeRulesWithId(plain, s.position));
                break;
            case Op::Holds:
                EXPECT_EQ(indexed.holdsEqual(*make()), holdsEqualRule(plain, *make()));
                break;
            case Op::Append:
                plain.push_back(make());
                indexed.append(make());
                break;
            case Op::EditDirectly:
                plain = {make()};
                // The whole list is replaced through editableRules, so later look-ups show whether
                // the index follows the new contents.
                indexed.editableRules() = {make()};
                break;
            }
            // Order is compared after every step, not only at the end, so a step that diverges is
            // named in the trace.
            EXPECT_EQ(uniqueIds(indexed.rules()), uniqueIds(plain));
        }
    }
}

// Reboot rules survive only within 60 seconds of the current time either way: 60 and -60 survive,
// while 61 and -61 do not. Quit rules drop at 61 seconds. Main and System rules survive any
// offset.
TEST(RuleMirror, RebootFilter) {
    constexpr std::uint32_t now = 800000000;
    struct Case {
        std::uint32_t category;
        std::int64_t stampOffset;
        std::uint32_t current;
        bool survives;
    };
    const Case cases[] = {
        {RuleCategory::kReboot, 60, now, true},   {RuleCategory::kReboot, 61, now, false},
        {RuleCategory::kReboot, -60, now, true},  {RuleCategory::kReboot, -61, now, false},
        {RuleCategory::kQuit, 0, now, true},      {RuleCategory::kQuit, 61, now, false},
        {RuleCategory::kMain, 100000, now, true}, {RuleCategory::kSystem, -100000, now, true},
        {RuleCategory::kReboot, 0, 0, false},     {RuleCategory::kMain, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "category " << c.category << " offset " << c.stampOffset);
        RuleRef r = typicalRule(1000, 5);
        r->setCategory(c.category);
        // now is 800000000 and offsets stay within ±100000, so the cast never wraps.
        r->setBootTime(static_cast<std::uint32_t>(now + c.stampOffset));
        EXPECT_EQ(survivesReboot(*r, c.current), c.survives);
    }
}

}  // namespace
