/*
 * Checks the per-version rule readers of TarvelleRule. The same rule is spelled out in each older
 * record form from 2.1 to 2.9, read with the matching deserialize_2_x from offset 4 (past the
 * leading tag word 8), and written back with serialize, which in every case here produces the 2.9
 * form. The fixture pins the boot-time and random hooks so that boot stamps and ensureIdentity
 * give known values, and restores the defaults afterwards. The piece builders, the written()
 * template and versionCases link each form to its expected output; the other tests cover cut
 * records, the old user, group and path forms, and the lookup from version word to reader.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "support/ByteFixture.h"
#include "records/RuleHooks.h"
#include "records/TarvelleRule.h"

using namespace tarvelle;
using tarvelle::test::Bytes;

namespace {

// The value the random hook returns, so any rule that reaches ensureIdentity without a unique id
// gets this one.
constexpr std::uint32_t kNewUniqueId = 0x0BADCAFE;

class RuleReaders : public testing::Test {
protected:
    void SetUp() override {
        // The hook puts the current boot stamp at 5000, so a reader that wrongly took the hook's
        // stamp instead of the record's 7000 would show up.
        setBootTimeSource([] { return std::optional<double>(978307200.0 + 5000); });
        setRandomSource([] { return kNewUniqueId; });
    }
    void TearDown() override {
        // Empty functions put the default sources back so other tests are unaffected.
        setBootTimeSource({});
        setRandomSource({});
    }
};

// The pieces of one rule, spelled out once per form the versions use.
Bytes ids() { return Bytes().u32s({0x5F000000, 0x01020304}); }                  // created, uniqueid
Bytes wordsA() { return Bytes().u32s({1, 2, 1, 2, 2, 4, 2, 0}); }                // onoff ... throttle
Bytes wordsB() { return Bytes().u32s({4, 10, 0x20000000, 2, 7000, 3, 512}); }    // dostats ... mesgsize
Bytes companions() { return Bytes().u32s({55, 66}); }                            // mwlruleid, mblruleid
Bytes connections() { return Bytes().u32(1).u32s({1, 0, 2, 8, 1, 0, 2, 0x0A000001, 0, 443, 443}); }
Bytes interfaceName() { return Bytes().str("en0"); }
Bytes process() { return Bytes().u32s({1, 42, 42}); }
Bytes users() { return Bytes().u32s({1, 1, 501}); }
Bytes groups() { return Bytes().u32s({1, 1, 20}); }
// Current application form: an entry count, then for each entry two words, a path count and the
// paths.
Bytes applications() { return Bytes().u32(1).u32s({1, 0, 2}).str("/bin/a").str("/bin/b"); }
// The 2.5 application form: one entry with two words and a single path string, with no path count.
Bytes applications2_5() { return Bytes().u32(1).u32s({1, 0}).str("/bin/a"); }
// The form 2.1 and 2.2 use: a bare count followed by path strings.
Bytes oldApplications() { return Bytes().u32(2).str("/bin/a").str("/bin/b"); }
// Old user form: a range count, then begin and end pairs, where end 0 stands for the single id
// 501.
Bytes oldUserRanges() { return Bytes().u32s({2, 501, 0, 600, 602}); }
Bytes oldGroupRanges() { return Bytes().u32s({1, 20, 20}); }
Bytes matchWords() { return Bytes().u32s({9, 100, 500000, 0, 0}); }
Bytes counters() {
    // Six 64-bit counters, some with extreme values, that 2.3 to 2.7 carry after the match words;
    // the readers must step over all 48 bytes.
    return Bytes().u64(0x0000000100000002).u64(3).u64(4).u64(0xFFFFFFFFFFFFFFFF).u64(6).u64(7);
}
Bytes idWords() { return Bytes().u32s({77, 0, 0}); }
// Action list: count 1, then enabled 1, type 8 and the text.
Bytes actions() { return Bytes().u32(1).u32s({1, 8}).str("Alert!"); }

Bytes v2_9() {
    // Only 2.9 has the dopckts word (here 1) between the two word groups. The older readers leave
    // it unset, and serialize writes it as 0.
    return Bytes().u32(8).append(ids()).append(wordsA()).u32(1).append(wordsB()).append(companions())
        .append(connections()).append(interfaceName()).append(process()).append(users()).append(groups())
        .append(applications()).append(matchWords()).append(idWords()).append(actions());
}
// 2.8 is 2.9 without dopckts.
Bytes v2_8() {
    return Bytes().u32(8).append(ids()).append(wordsA()).append(wordsB()).append(companions())
        .append(connections()).append(interfaceName()).append(process()).append(users()).append(groups())
        .append(applications()).append(matchWords()).append(idWords()).append(actions());
}
// 2.7 adds the six counters between the match words and the id words.
Bytes v2_7() {
    return Bytes().u32(8).append(ids()).append(wordsA()).append(wordsB()).append(companions())
        .append(connections()).append(interfaceName()).append(process()).append(users()).append(groups())
        .append(applications()).append(matchWords()).append(counters()).append(idWords()).append(actions());
}
// 2.6 lacks the two companion rule ids.
Bytes v2_6() {
    return Bytes().u32(8).append(ids()).append(wordsA()).append(wordsB())
        .append(connections()).append(interfaceName()).append(process()).append(users()).append(groups())
        .append(applications()).append(matchWords()).append(counters()).append(idWords()).append(actions());
}
// 2.5 differs from 2.6 only in its single-path application form.
Bytes v2_5() {
    return Bytes().u32(8).append(ids()).append(wordsA()).append(wordsB())
        .append(connections()).append(interfaceName()).append(process()).append(users()).append(groups())
        .append(applications2_5()).append(matchWords()).append(counters()).append(idWords()).append(actions());
}
// 2.4 has no interface name.
Bytes v2_4() {
    return Bytes().u32(8).append(ids()).append(wordsA()).append(wordsB())
        .append(connections()).append(process()).append(users()).append(groups())
        .append(applications()).append(matchWords()).append(counters()).append(idWords()).append(actions());
}
// 2.3 ends after the id words, with no action list.
Bytes v2_3() {
    return Bytes().u32(8).append(ids()).append(wordsA()).append(wordsB())
        .append(connections()).append(process()).append(users()).append(groups())
        .append(applications()).append(matchWords()).append(counters()).append(idWords());
}
// 2.2 holds users and groups as id ranges and applications as bare paths; the ranges are
// parameters so that the range tests can vary them.
Bytes v2_2(const Bytes& userRanges = oldUserRanges(), const Bytes& groupRanges = oldGroupRanges()) {
    return Bytes().u32(8).append(ids()).append(wordsA()).append(wordsB())
        .append(connections()).append(process()).append(userRanges).append(groupRanges)
        .append(oldApplications()).append(matchWords()).append(counters()).append(idWords());
}
// 2.1 is 2.2 without the created and unique id words.
Bytes v2_1() {
    return Bytes().u32(8).append(wordsA()).append(wordsB())
        .append(connections()).append(process()).append(oldUserRanges()).append(oldGroupRanges())
        .append(oldApplications()).append(matchWords()).append(counters()).append(idWords());
}

// What each version is written back as: format 2.9 with dopckts 0 and the
// fields the version lacks at their empty values.
struct Back {
    // Each flag chooses between the version's own piece and the empty value written in its place:
    // two zero words for the companions, a zero length for the interface and a zero count for the
    // actions.
    bool companions = true;
    bool interfaceName = true;
    bool actions = true;
    Bytes users = ::users();
    Bytes applications = ::applications();
};

// created and uniqueid are parameters because a 2.1 record only gets them from ensureIdentity
// during the test.
Bytes written(std::uint32_t created, std::uint32_t uniqueid, const Back& b) {
    return Bytes().u32(8).u32s({created, uniqueid}).append(wordsA()).u32(0).append(wordsB())
        .append(b.companions ? companions() : Bytes().u32s({0, 0}))
        .append(connections()).append(b.interfaceName ? interfaceName() : Bytes().u32(0))
        .append(process()).append(b.users).append(groups()).append(b.applications)
        .append(matchWords()).append(idWords()).append(b.actions ? actions() : Bytes().u32(0));
}

// Ranges 501 and 600-602 as the current form holds them.
Bytes usersFromRanges() { return Bytes().u32s({4, 1, 501, 1, 600, 1, 601, 1, 602}); }
// Like the four user entries {enabled 1, uid} expanded from the ranges 501 and 600-602, each old
// path becomes its own enabled entry with a path count of 1.
Bytes applicationsFromPaths() {
    return Bytes().u32(2).u32s({1, 0, 1}).str("/bin/a").u32s({1, 0, 1}).str("/bin/b");
}
// The single 2.5 path comes back in the counted form as one entry.
Bytes applicationsFrom2_5() { return Bytes().u32(1).u32s({1, 0, 1}).str("/bin/a"); }

struct VersionCase {
    const char* version;
    // A member-function pointer, so each case calls its own version reader on a fresh rule.
    TarvelleRule::Reader reader;
    Data record;
    // Takes the identity the rule holds after ensureIdentity; only the 2.1 case uses it, and the
    // others return fixed bytes.
    std::function<Data(std::uint32_t created, std::uint32_t uniqueid)> expected;
};

std::vector<VersionCase> versionCases() {
    // The created and uniqueid words from ids(), which every form from 2.2 up carries and the
    // readers keep.
    constexpr std::uint32_t c = 0x5F000000, u = 0x01020304;
    return {
        {"2.9", &TarvelleRule::deserialize_2_9, v2_9(), [](auto, auto) { return Data(v2_9()); }},
        {"2.8", &TarvelleRule::deserialize_2_8, v2_8(), [](auto, auto) { return Data(written(c, u, {})); }},
        {"2.7", &TarvelleRule::deserialize_2_7, v2_7(), [](auto, auto) { return Data(written(c, u, {})); }},
        {"2.6", &TarvelleRule::deserialize_2_6, v2_6(),
         [](auto, auto) { return Data(written(c, u, {.companions = false})); }},
        {"2.5", &TarvelleRule::deserialize_2_5, v2_5(),
         [](auto, auto) {
             return Data(written(c, u, {.companions = false, .applications = applicationsFrom2_5()}));
         }},
        {"2.4", &TarvelleRule::deserialize_2_4, v2_4(),
         [](auto, auto) { return Data(written(c, u, {.companions = false, .interfaceName = false})); }},
        {"2.3", &TarvelleRule::deserialize_2_3, v2_3(),
         [](auto, auto) {
             return Data(written(c, u, {.companions = false, .interfaceName = false, .actions = false}));
         }},
        {"2.2", &TarvelleRule::deserialize_2_2, v2_2(),
         [](auto, auto) {
             // Positional form of Back: companions, interfaceName and actions are false, followed
             // by the expanded users and the per-path applications.
             return Data(written(c, u,
                                 {false, false, false, usersFromRanges(), applicationsFromPaths()}));
         }},
        {"2.1", &TarvelleRule::deserialize_2_1, v2_1(),
         [](std::uint32_t created, std::uint32_t uniqueid) {
             // The 2.1 record has no identity, so the expected bytes use what ensureIdentity
             // assigned: the current time and kNewUniqueId.
             return Data(written(created, uniqueid,
                                 {false, false, false, usersFromRanges(), applicationsFromPaths()}));
         }},
    };
}

// Pulls the ids out of a user or group list and checks that each entry is enabled; an absent list
// gives none. Each item is expected to hold a CodableRef to the requested type.
std::vector<std::uint32_t> ids(const List* list, bool users) {
    std::vector<std::uint32_t> out;
    if (!list) return out;
    for (const auto& item : *list) {
        const auto& ref = std::get<CodableRef>(item);
        if (users) {
            auto u = std::dynamic_pointer_cast<TarvelleUser>(ref);
            EXPECT_EQ(u->enabled(), RuleFlag::kOn);
            out.push_back(u->uid().value());
        } else {
            auto g = std::dynamic_pointer_cast<TarvelleGroup>(ref);
            EXPECT_EQ(g->enabled(), RuleFlag::kOn);
            out.push_back(g->gid().value());
        }
    }
    return out;
}

}  // namespace

TEST_F(RuleReaders, EachVersionIsReadAndWrittenBackAs2_9) {
    for (const auto& vc : versionCases()) {
        auto rule = std::make_shared<TarvelleRule>();
        // Each reader starts at offset 4 and must consume exactly the rest of the record.
        ASSERT_EQ(((*rule).*vc.reader)(vc.record, 4), static_cast<std::int32_t>(vc.record.size() - 4)) << vc.version;
        EXPECT_EQ(rule->boottime(), 7000u) << vc.version;  // the file's stamp, not the current one
        EXPECT_EQ(rule->fancyAddressesWithServiceNames(false), "10.0.0.1:443") << vc.version;
        rule->ensureIdentity();  // what the rule-file writer does before writing
        EXPECT_EQ(rule->serialize(), vc.expected(rule->created().value(), rule->uniqueId().value())) << vc.version;
    }
}

TEST_F(RuleReaders, EveryCutOfAnOlderRecordIsMalformed) {
    for (const auto& vc : versionCases()) {
        // Every length from the bare tag word up to one byte short must give kMalformed, never a
        // shorter rule that looks valid.
        for (std::size_t n = 4; n < vc.record.size(); ++n) {
            TarvelleRule rule;
            EXPECT_EQ((rule.*vc.reader)(ByteView(vc.record.data(), n), 4), kMalformed) << vc.version << " " << n;
        }
    }
}

TEST_F(RuleReaders, Version2_8LacksOnlyDopckts) {
    const Data record = v2_8();
    TarvelleRule rule;
    ASSERT_GT(rule.deserialize_2_8(record, 4), 0);
    EXPECT_FALSE(rule.pckts().has_value());
    // Written back 4 bytes longer, because serialize adds the dopckts word.
    EXPECT_EQ(rule.serialize().size(), record.size() + 4);
}

TEST_F(RuleReaders, Version2_7CarriesSixCountersAfterExpiry) {
    // Six 8-byte counters make 48 bytes.
    EXPECT_EQ(v2_7().size(), v2_8().size() + 48);
    TarvelleRule rule;
    ASSERT_GT(rule.deserialize_2_7(v2_7(), 4), 0);
    EXPECT_EQ(rule.numberForKey("expire_usec"), 0u);
    // Reading skips the counters rather than taking a field from them.
    EXPECT_EQ(rule.ruleId(), 77u);  // read after the counters, not from them
}

TEST_F(RuleReaders, Version2_3EndsWithTranid) {
    Bytes record = v2_3();
    const auto length = static_cast<std::int32_t>(record.size() - 4);
    record.u32s({5, 1, 8});  // whatever follows is not read as an action list
    TarvelleRule rule;
    EXPECT_EQ(rule.deserialize_2_3(record, 4), length);
    // Nothing after the id words is read, so no action object exists.
    EXPECT_EQ(rule.raction(), nullptr);
}

TEST_F(RuleReaders, Version2_1HasNoIdentityUntilWritten) {
    TarvelleRule rule;
    ASSERT_GT(rule.deserialize_2_1(v2_1(), 4), 0);
    EXPECT_FALSE(rule.created().has_value());
    EXPECT_FALSE(rule.uniqueId().has_value());
    // onOff comes from the first word of wordsA, which is 1.
    EXPECT_EQ(rule.onOff(), RuleFlag::kOn);
    rule.ensureIdentity();
    EXPECT_EQ(rule.uniqueId(), kNewUniqueId);
}

TEST_F(RuleReaders, Version2_2PathsBecomeOneEntryEach) {
    TarvelleRule rule;
    ASSERT_GT(rule.deserialize_2_2(v2_2(), 4), 0);
    ASSERT_NE(rule.application(), nullptr);
    ASSERT_EQ(rule.application()->size(), 2u);
    const char* expected[] = {"/bin/a", "/bin/b"};
    for (std::size_t i = 0; i < 2; ++i) {
        auto appl = std::dynamic_pointer_cast<TarvelleAppl>(std::get<CodableRef>(rule.application()->at(i)));
        EXPECT_EQ(appl->enabled(), RuleFlag::kOn);
        EXPECT_EQ(appl->appl(), expected[i]);
    }
}

TEST_F(RuleReaders, Version2_2ApplicationCountPastTheDataIsMalformed) {
    // Three paths are counted but only two are present, so the read runs past the end.
    const Data record = Bytes().u32(8).append(ids()).append(wordsA()).append(wordsB())
        .append(connections()).append(process()).append(oldUserRanges()).append(oldGroupRanges())
        .u32(3).str("/bin/a").str("/bin/b");
    TarvelleRule rule;
    EXPECT_EQ(rule.deserialize_2_2(record, 4), kMalformed);
}

TEST_F(RuleReaders, OldUserAndGroupRangesBecomeEntriesPerId) {
    // Each case is read once as the user ranges and once as the group ranges, with the other list
    // empty. A reversed range such as 5-3 lists 3, 4, 5. An overlapping range adds only the ids
    // not yet listed (7, then 6 and 8). The top range stops at 4294967295 without wrapping. Any
    // 0-0 pair means no restriction, so no entries are made even with 501 beside it.
    struct Case {
        const char* what;
        Bytes ranges;
        std::vector<std::uint32_t> ids;
    } cases[] = {
        {"single id", Bytes().u32s({1, 501, 0}), {501}},
        {"range", Bytes().u32s({1, 600, 602}), {600, 601, 602}},
        {"reversed range", Bytes().u32s({1, 5, 3}), {3, 4, 5}},
        {"overlap kept once", Bytes().u32s({2, 7, 7, 6, 8}), {7, 6, 8}},
        {"top of the id space", Bytes().u32s({1, 4294967294u, 4294967295u}), {4294967294u, 4294967295u}},
        {"none", Bytes().u32(0), {}},
        {"0-0 is any id: no restriction", Bytes().u32s({2, 0, 0, 501, 0}), {}},
    };
    for (const auto& c : cases) {
        TarvelleRule asUsers, asGroups;
        ASSERT_GT(asUsers.deserialize_2_2(v2_2(c.ranges, Bytes().u32(0)), 4), 0) << c.what;
        EXPECT_EQ(ids(asUsers.user(), true), c.ids) << c.what;
        ASSERT_GT(asGroups.deserialize_2_2(v2_2(Bytes().u32(0), c.ranges), 4), 0) << c.what;
        EXPECT_EQ(ids(asGroups.group(), false), c.ids) << c.what;
        // None of these ranges is wide enough to switch the rule off.
        EXPECT_EQ(asUsers.onOff(), RuleFlag::kOn) << c.what;
    }
}

TEST_F(RuleReaders, OldRangesTooWideToListSwitchTheRuleOff) {
    // Every range is still consumed, so the rest of the record reads right.
    const Bytes wide = Bytes().u32s({2, 1000, 5000, 9, 9});
    TarvelleRule rule;
    // The ranges hold more ids than kMaxIdsFromOldRanges allows, so the list stops at that limit
    // and onOff drops to 0. The 9-9 range and everything after it are still read, as ruleId 77
    // shows.
    ASSERT_EQ(rule.deserialize_2_2(v2_2(wide), 4), static_cast<std::int32_t>(v2_2(wide).size() - 4));
    EXPECT_EQ(rule.onOff(), 0u);
    EXPECT_EQ(ids(rule.user(), true).size(), TarvelleRule::kMaxIdsFromOldRanges);
    EXPECT_EQ(rule.ruleId(), 77u);
}

TEST(RuleReaderTable, VersionWords) {
    // The major version sits in the upper 16 bits and the minor in the lower; only 2.1 to 2.9 have
    // readers, so 2.10, 2.0 and 3.9 map to null.
    EXPECT_EQ(TarvelleRule::readerForVersion(0x00020009), &TarvelleRule::deserialize_2_9);
    EXPECT_EQ(TarvelleRule::readerForVersion(0x00020005), &TarvelleRule::deserialize_2_5);
    EXPECT_EQ(TarvelleRule::readerForVersion(0x00020001), &TarvelleRule::deserialize_2_1);
    EXPECT_EQ(TarvelleRule::readerForVersion(0x0002000A), nullptr);
    EXPECT_EQ(TarvelleRule::readerForVersion(0x00020000), nullptr);
    EXPECT_EQ(TarvelleRule::readerForVersion(0x00030009), nullptr);
}
