// Layouts of the rule record in rule-file versions 2.1 to 2.9. Internal to
// the rule codec.
#pragma once

#include <cstdint>
#include <span>

#include "records/TarvelleRule.h"

namespace tarvelle {

enum class ApplForm {
    Current,     // enabled, matching, path count, paths
    SinglePath,  // enabled, matching, one path (2.5)
    PathList,    // no entries: a count of bare path strings (2.1, 2.2)
};

struct RuleLayout {
    std::uint32_t version;
    std::span<const Field> header;
    bool hasInterface;
    ApplForm applForm;
    bool idRanges;      // users and groups as (beg, end) ranges (2.1, 2.2)
    bool sockCounters;  // six u64 counters after expire_usec (2.1 to 2.7)
    bool hasActions;    // extra action list at the end
};

// Slices of the rule's own declaration, so they read straight into its slots.
inline constexpr auto kRuleHeader2_9 = std::span<const Field>(kRuleFields).subspan(0, 20);
// 2.9 without dopckts.
inline constexpr Field kRuleHeader2_8[] = {
    {"created", FieldKind::U32},   {"uniqueid", FieldKind::U32}, {"onoff", FieldKind::U32},
    {"log", FieldKind::U32},       {"term", FieldKind::U32},     {"list", FieldKind::U32},
    {"type", FieldKind::U32},      {"call", FieldKind::U32},     {"action", FieldKind::U32},
    {"throttle", FieldKind::U32},  {"dostats", FieldKind::U32},  {"statfreq", FieldKind::U32},
    {"position", FieldKind::U32},  {"category", FieldKind::U32}, {"boottime", FieldKind::U32},
    {"restrict", FieldKind::U32},  {"mesgsize", FieldKind::U32}, {"mwlruleid", FieldKind::U32},
    {"mblruleid", FieldKind::U32},
};
// 2.8 without mwlruleid and mblruleid.
inline constexpr Field kRuleHeader2_6[] = {
    {"created", FieldKind::U32},  {"uniqueid", FieldKind::U32}, {"onoff", FieldKind::U32},
    {"log", FieldKind::U32},      {"term", FieldKind::U32},     {"list", FieldKind::U32},
    {"type", FieldKind::U32},     {"call", FieldKind::U32},     {"action", FieldKind::U32},
    {"throttle", FieldKind::U32}, {"dostats", FieldKind::U32},  {"statfreq", FieldKind::U32},
    {"position", FieldKind::U32}, {"category", FieldKind::U32}, {"boottime", FieldKind::U32},
    {"restrict", FieldKind::U32}, {"mesgsize", FieldKind::U32},
};
// 2.6 without created and uniqueid.
inline constexpr Field kRuleHeader2_1[] = {
    {"onoff", FieldKind::U32},    {"log", FieldKind::U32},      {"term", FieldKind::U32},
    {"list", FieldKind::U32},     {"type", FieldKind::U32},     {"call", FieldKind::U32},
    {"action", FieldKind::U32},   {"throttle", FieldKind::U32}, {"dostats", FieldKind::U32},
    {"statfreq", FieldKind::U32}, {"position", FieldKind::U32}, {"category", FieldKind::U32},
    {"boottime", FieldKind::U32}, {"restrict", FieldKind::U32}, {"mesgsize", FieldKind::U32},
};

// Before the counters of the older versions.
inline constexpr auto kRuleMatchFields = std::span<const Field>(kRuleFields).subspan(20, 5);
// After them.
inline constexpr auto kRuleIdFields = std::span<const Field>(kRuleFields).subspan(25, 3);

inline constexpr std::size_t kRuleSockCounterBytes = 6 * 8;

// version, header, interface, applications, id ranges, counters, actions
inline constexpr RuleLayout kRuleLayouts[] = {
    {0x00020009, kRuleHeader2_9, true, ApplForm::Current, false, false, true},
    {0x00020008, kRuleHeader2_8, true, ApplForm::Current, false, false, true},
    {0x00020007, kRuleHeader2_8, true, ApplForm::Current, false, true, true},
    {0x00020006, kRuleHeader2_6, true, ApplForm::Current, false, true, true},
    {0x00020005, kRuleHeader2_6, true, ApplForm::SinglePath, false, true, true},
    {0x00020004, kRuleHeader2_6, false, ApplForm::Current, false, true, true},
    {0x00020003, kRuleHeader2_6, false, ApplForm::Current, false, true, false},
    {0x00020002, kRuleHeader2_6, false, ApplForm::PathList, true, true, false},
    {0x00020001, kRuleHeader2_1, false, ApplForm::PathList, true, true, false},
};

// The layout of a version word, or null.
constexpr const RuleLayout* findRuleLayout(std::uint32_t version) {
    for (const RuleLayout& l : kRuleLayouts)
        if (l.version == version) return &l;
    return nullptr;
}

}  // namespace tarvelle
