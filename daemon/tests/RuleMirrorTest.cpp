#include <gtest/gtest.h>

#include "DaemonTestRules.h"
#include "daemon/RuleMirror.h"

using namespace tarvelle;
using namespace tarvelle::testing;

namespace {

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
    const PlacementCase cases[] = {
        {"positions 3, 1, 2 give 1, 2, 3", {{13, 3}, {11, 1}, {12, 2}}, {11, 12, 13}},
        {"handler position is appended", {{11, 1}, {12, 2}, {99, 0x20000000}}, {11, 12, 99}},
        {"handler position first is appended to an empty list", {{99, 0x20000000}, {11, 1}}, {11, 99}},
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
        mirror.back()->setRuleId(uid + 100);
    }
    EXPECT_EQ(removeRulesWithId(mirror, 77), 0u);
    EXPECT_EQ(mirror.size(), 3u);
    EXPECT_EQ(removeRulesWithId(mirror, 112), 1u);
    EXPECT_EQ(uniqueIds(mirror), (std::vector<std::uint32_t>{11, 13}));
}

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
        r->setBootTime(static_cast<std::uint32_t>(now + c.stampOffset));
        EXPECT_EQ(survivesReboot(*r, c.current), c.survives);
    }
}

}  // namespace
