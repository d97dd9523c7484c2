// Decoding of the rule record: format 2.9 and the older rule-file versions,
// all driven by the one table of layouts.
#include <algorithm>
#include <unordered_set>

#include "base/Diagnostics.h"
#include "records/RuleLayout.h"
#include "records/TarvelleRule.h"

namespace tarvelle {

namespace {

template <class Entry>
CodableRef idEntry(std::uint32_t id) {
    auto e = std::make_shared<Entry>();
    e->setEnabled(RuleFlag::kOn);
    if constexpr (std::is_same_v<Entry, TarvelleUser>)
        e->setUid(id);
    else
        e->setGid(id);
    return e;
}

}  // namespace

void TarvelleRule::decode(Cursor& in) { decodeLayout(kRuleLayouts[0], in); }

std::int32_t TarvelleRule::readVersion(const RuleLayout& layout, ByteView data, std::int32_t offs) {
    Cursor in(data, offs);
    if (in.failed()) return kMalformed;
    decodeLayout(layout, in);
    return in.failed() ? kMalformed : in.pos() - offs;
}

TarvelleRule::Reader TarvelleRule::readerForVersion(std::uint32_t versionWord) {
    switch (versionWord) {
        case kVersion2_9: return &TarvelleRule::deserialize_2_9;
        case kVersion2_8: return &TarvelleRule::deserialize_2_8;
        case kVersion2_7: return &TarvelleRule::deserialize_2_7;
        case kVersion2_6: return &TarvelleRule::deserialize_2_6;
        case kVersion2_5: return &TarvelleRule::deserialize_2_5;
        case kVersion2_4: return &TarvelleRule::deserialize_2_4;
        case kVersion2_3: return &TarvelleRule::deserialize_2_3;
        case kVersion2_2: return &TarvelleRule::deserialize_2_2;
        case kVersion2_1: return &TarvelleRule::deserialize_2_1;
        default: return nullptr;
    }
}

std::int32_t TarvelleRule::deserialize_2_8(ByteView d, std::int32_t o) { return readVersion(*findRuleLayout(kVersion2_8), d, o); }
std::int32_t TarvelleRule::deserialize_2_7(ByteView d, std::int32_t o) { return readVersion(*findRuleLayout(kVersion2_7), d, o); }
std::int32_t TarvelleRule::deserialize_2_6(ByteView d, std::int32_t o) { return readVersion(*findRuleLayout(kVersion2_6), d, o); }
std::int32_t TarvelleRule::deserialize_2_5(ByteView d, std::int32_t o) { return readVersion(*findRuleLayout(kVersion2_5), d, o); }
std::int32_t TarvelleRule::deserialize_2_4(ByteView d, std::int32_t o) { return readVersion(*findRuleLayout(kVersion2_4), d, o); }
std::int32_t TarvelleRule::deserialize_2_3(ByteView d, std::int32_t o) { return readVersion(*findRuleLayout(kVersion2_3), d, o); }
std::int32_t TarvelleRule::deserialize_2_2(ByteView d, std::int32_t o) { return readVersion(*findRuleLayout(kVersion2_2), d, o); }
std::int32_t TarvelleRule::deserialize_2_1(ByteView d, std::int32_t o) { return readVersion(*findRuleLayout(kVersion2_1), d, o); }

void TarvelleRule::decodeLayout(const RuleLayout& layout, Cursor& in) {
    decodeFields(in, layout.header);
    decodeSlotField(in, slotOf("connection"));
    if (layout.hasInterface) decodeSlotField(in, slotOf("interface"));

    // Process ranges: each replaces the one before. A count that runs past
    // the data fails the record like any other overrun.
    std::uint32_t processCount = 0;
    if (!in.readU32(processCount)) return;
    std::shared_ptr<TarvelleNumb> process;
    for (std::uint32_t i = 0; i < processCount; ++i) {
        auto range = std::make_shared<TarvelleNumb>();
        range->decode(in);
        if (in.failed()) return;
        process = std::move(range);
    }
    if (process) setSlotNested(slotOf("process"), CodableRef(std::move(process)));

    bool tooManyIds = false;
    if (layout.idRanges) {
        decodeOldIdRanges(in, "user", true, tooManyIds);
        decodeOldIdRanges(in, "group", false, tooManyIds);
    } else {
        decodeSlotField(in, slotOf("user"));
        decodeSlotField(in, slotOf("group"));
    }
    if (in.failed()) return;

    switch (layout.applForm) {
        case ApplForm::Current: decodeSlotField(in, slotOf("application")); break;
        case ApplForm::PathList: decodeOldApplications(in); break;
        case ApplForm::SinglePath: {
            std::uint32_t count = 0;
            if (!in.readU32(count)) return;
            List entries;
            entries.reserve(std::min<std::size_t>(count, in.remaining() / 12));
            for (std::uint32_t i = 0; i < count; ++i) {
                auto appl = std::make_shared<TarvelleAppl>();
                appl->decode_2_5(in);
                if (in.failed()) return;
                entries.emplace_back(CodableRef(std::move(appl)));
            }
            setApplication(std::move(entries));
            break;
        }
    }

    decodeFields(in, kRuleMatchFields);
    if (layout.sockCounters) in.take(kRuleSockCounterBytes);  // no place for them in 2.9
    decodeFields(in, kRuleIdFields);
    if (layout.hasActions) decodeSlotField(in, slotOf("raction"));
    if (in.failed()) return;

    if (tooManyIds) {
        // Kept restricted to a part of its users would change what the rule
        // covers without a word; switched off, the user sees it and decides.
        setOnOff(0);
        diag("TarvelleRule::decodeLayout",
             "rule of version 2.%u names more than %u users or groups by range; read switched off",
             static_cast<unsigned>(layout.version & 0xFF), static_cast<unsigned>(kMaxIdsFromOldRanges));
    }
    recalcFancyAddresses();
}

// Old user and group entries are id ranges (beg, end). Each becomes one entry
// per id: beg alone when end is 0 or equal to beg, otherwise every id from the
// lower to the higher bound. The range 0-0 means any id, so a list holding it
// restricts nothing and is read as an empty list.
void TarvelleRule::decodeOldIdRanges(Cursor& in, std::string_view key, bool users, bool& tooMany) {
    std::uint32_t count = 0;
    if (!in.readU32(count)) return;
    List entries;
    std::unordered_set<std::uint32_t> seen;
    bool any = false, full = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        TarvelleNumb range;
        range.decode(in);
        if (in.failed()) return;
        if (any || full) continue;  // the rest is still consumed
        if (range.beg() == 0 && range.end() == 0) {
            any = true;
            continue;
        }
        std::uint64_t lo = range.beg();
        std::uint64_t hi = range.end() == 0 ? range.beg() : range.end();
        if (hi < lo) std::swap(lo, hi);
        for (std::uint64_t id = lo; id <= hi; ++id) {
            if (!seen.insert(static_cast<std::uint32_t>(id)).second) continue;
            if (entries.size() >= kMaxIdsFromOldRanges) {
                full = true;
                break;
            }
            const auto v = static_cast<std::uint32_t>(id);
            entries.emplace_back(users ? idEntry<TarvelleUser>(v) : idEntry<TarvelleGroup>(v));
        }
    }
    if (any) entries.clear();
    else if (full) tooMany = true;
    setObject(Value{std::move(entries)}, key);
}

// Old application list: a count of bare paths, each its own enabled entry.
void TarvelleRule::decodeOldApplications(Cursor& in) {
    std::uint32_t count = 0;
    if (!in.readU32(count)) return;
    List entries;
    entries.reserve(std::min<std::size_t>(count, in.remaining() / 4));
    for (std::uint32_t i = 0; i < count; ++i) {
        std::optional<std::string> path;
        ntohString(in, &path);
        if (in.failed()) return;
        auto appl = std::make_shared<TarvelleAppl>();
        appl->setEnabled(RuleFlag::kOn);
        appl->setAppl(path.value_or(std::string()));
        entries.emplace_back(CodableRef(std::move(appl)));
    }
    setApplication(std::move(entries));
}

}  // namespace tarvelle
