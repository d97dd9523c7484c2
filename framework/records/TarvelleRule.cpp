/*
 * Builds, compares and serializes firewall rules. Every factory funnels into makeRule, which
 * writes the shared words by key and adds an optional application entry; only the process form of
 * ruleWithOnOff and build go on to add direction, proto and process. Both constructors stamp the
 * boot time, and setValues rebuilds the connection summaries. ensureIdentity fills the "created"
 * and "uniqueid" words that isEqual compares and that encode writes unchanged. encode emits format
 * 2.9 in a fixed order, with the nested process written behind a presence word.
 */
#include "records/TarvelleRule.h"

#include <ctime>

#include "records/RuleHooks.h"
#include "records/RuleLayout.h"

namespace tarvelle {

namespace {

// Writes through the generic key-value setter, so each word lands in whatever slot its key maps to
// in kRuleFields.
void setWord(TarvelleRule& r, std::string_view key, std::uint32_t v) { r.setObject(Value{v}, key); }

// Base of every factory: it writes no direction, proto or process. A non-empty application becomes
// one enabled TarvelleAppl holding that single path.
std::shared_ptr<TarvelleRule> makeRule(std::uint32_t onoff, std::uint32_t log, std::uint32_t term,
                                       std::uint32_t list, std::uint32_t type, std::uint32_t call,
                                       std::uint32_t action, std::uint32_t throttle, std::uint32_t stats,
                                       std::uint32_t statfreq, std::uint32_t position, std::uint32_t category,
                                       std::uint32_t socketid, const List& connection,
                                       std::string_view application) {
    auto rule = std::make_shared<TarvelleRule>();
    setWord(*rule, "onoff", onoff);
    setWord(*rule, "log", log);
    setWord(*rule, "term", term);
    setWord(*rule, "list", list);
    setWord(*rule, "type", type);
    setWord(*rule, "call", call);
    setWord(*rule, "action", action);
    setWord(*rule, "throttle", throttle);
    setWord(*rule, "dostats", stats);
    setWord(*rule, "statfreq", statfreq);
    setWord(*rule, "position", position);
    setWord(*rule, "category", category);
    setWord(*rule, "socketid", socketid);
    rule->setConnection(connection);
    // An empty name leaves the application slot unset rather than storing an empty list.
    if (!application.empty()) {
        auto appl = std::make_shared<TarvelleAppl>();
        appl->setEnabled(RuleFlag::kOn);
        appl->setAppl(std::string(application));
        rule->setApplication(List{ListItem{CodableRef(std::move(appl))}});
    }
    return rule;
}

}  // namespace

// A fresh rule always carries the boot stamp of the running system.
TarvelleRule::TarvelleRule() { setBootTime(currentBootStamp()); }

// A rule read back from values keeps its own boottime; only a missing one is replaced by the
// current stamp.
TarvelleRule::TarvelleRule(const ValueMap& values) : SlotRecord(values) {
    if (!hasObjectForKey("boottime")) setBootTime(currentBootStamp());
}

CodableRef TarvelleRule::clone() const { return cloneAs<TarvelleRule>(); }

// The base must store the values first, because the summaries read the connection list that was
// just set.
void TarvelleRule::setValues(const ValueMap& values) {
    TarvelleObject::setValues(values);
    recalcFancyAddresses();
}

// Takes direction and proto but never writes them, so the rule has no such words.
std::shared_ptr<TarvelleRule> TarvelleRule::ruleWithOnOff(
    std::uint32_t onoff, std::uint32_t log, std::uint32_t term, std::uint32_t list, std::uint32_t type,
    std::uint32_t call, std::uint32_t action, std::uint32_t throttle, std::uint32_t stats, std::uint32_t statfreq,
    std::uint32_t position, std::uint32_t category, std::uint32_t /*direction*/, std::uint32_t /*proto*/,
    std::uint32_t socketid, const List& connection, std::string_view application) {
    return makeRule(onoff, log, term, list, type, call, action, throttle, stats, statfreq, position, category,
                    socketid, connection, application);
}

std::shared_ptr<TarvelleRule> TarvelleRule::ruleWithOnOff(
    std::uint32_t onoff, std::uint32_t log, std::uint32_t term, std::uint32_t list, std::uint32_t type,
    std::uint32_t call, std::uint32_t action, std::uint32_t throttle, std::uint32_t stats, std::uint32_t statfreq,
    std::uint32_t position, std::uint32_t category, std::uint32_t direction, std::uint32_t proto,
    std::uint32_t socketid, const List& connection, std::string_view application, std::uint32_t process) {
    // Unlike the form without process, this one stores direction, proto and the pid range after
    // the shared words.
    auto rule = makeRule(onoff, log, term, list, type, call, action, throttle, stats, statfreq, position, category,
                         socketid, connection, application);
    setWord(*rule, "direction", direction);
    setWord(*rule, "proto", proto);
    rule->setProcess(process);
    return rule;
}

// The other words keep their RuleSpec defaults, for example onoff on, list connection and category
// main.
std::shared_ptr<TarvelleRule> TarvelleRule::handlerRule(std::uint32_t call, std::uint32_t position) {
    return build({.term = RuleTerm::kSystem,
                  .type = RuleType::kHandler,
                  .call = call,
                  .action = RuleAction::kNone,
                  .stats = RuleFlag::kSystemStats,
                  .position = position});
}

// Optional words are written only when set. For example, a spec with process 42 and no proto gives
// the range 42-42 and no "proto" key.
std::shared_ptr<TarvelleRule> TarvelleRule::build(const RuleSpec& spec) {
    auto rule = makeRule(spec.onoff, spec.log, spec.term, spec.list, spec.type, spec.call, spec.action, spec.throttle,
                         spec.stats, spec.statfreq, spec.position, spec.category, spec.socketid, spec.connection,
                         spec.application);
    if (spec.direction) setWord(*rule, "direction", *spec.direction);
    if (spec.proto) setWord(*rule, "proto", *spec.proto);
    if (spec.process) rule->setProcess(*spec.process);
    return rule;
}

void TarvelleRule::ensureIdentity() {
    // An absent or zero word counts as missing. The current time is narrowed to 32 bits, and words
    // that are already set are kept.
    if (created().value_or(0) == 0) setCreated(static_cast<std::uint32_t>(std::time(nullptr)));
    if (uniqueId().value_or(0) == 0) setUniqueId(freshUniqueId());
}

void TarvelleRule::setInterface(std::optional<std::string> v) { setSlotText(slotOf("interface"), std::move(v)); }

void TarvelleRule::setProcess(std::uint32_t pid) {
    // Both ends of the range are the same pid, so the rule matches exactly one process.
    setSlotNested(slotOf("process"), CodableRef(std::make_shared<TarvelleNumb>(pid, pid)));
}

// Absent words count as 0, so a rule with no match yields the epoch. For example, sec 10 and usec
// 500000 give 10.5 s after 1970.
std::chrono::system_clock::time_point TarvelleRule::lastMatch() const {
    using namespace std::chrono;
    return system_clock::time_point{} +
           duration_cast<system_clock::duration>(seconds(slotWordOr0(slotOf("last_match_sec"))) +
                                                 microseconds(slotWordOr0(slotOf("last_match_usec"))));
}

bool TarvelleRule::isEqual(const TarvelleRule* other) const {
    if (!other) return false;
    const Word myCreated = created(), myId = uniqueId();
    const Word otherCreated = other->created(), otherId = other->uniqueId();
    // "created" only has to be present and may be 0, but "uniqueid" must be present and non-zero
    // on both sides.
    if (!myCreated || myId.value_or(0) == 0 || !otherCreated || otherId.value_or(0) == 0) return false;
    return *myCreated == *otherCreated && *myId == *otherId;
}

// Items that are not TarvelleConn are skipped. A missing address or port falls back to a
// default-constructed one, and the same entries go into both strings, with service names in one
// and with port numbers in the other.
void TarvelleRule::recalcFancyAddresses() {
    std::string withNames, withNumbers;
    if (const List* conns = connection()) {
        const TarvelleAddr anyAddr;
        const TarvellePort anyPort;
        for (const ListItem& item : *conns) {
            const auto* ref = std::get_if<CodableRef>(&item);
            const auto conn = ref ? std::dynamic_pointer_cast<TarvelleConn>(*ref) : nullptr;
            if (!conn) continue;
            const auto addr = conn->addr();
            const auto port = conn->port();
            const std::string a = (addr ? *addr : anyAddr).stringValue();
            const TarvellePort& p = port ? *port : anyPort;
            // The separator goes only between entries. Both strings grow together, so testing one
            // of them is enough.
            if (!withNames.empty()) {
                withNames += ", ";
                withNumbers += ", ";
            }
            withNames += a + ":" + p.stringValue(true);
            withNumbers += a + ":" + p.stringValue(false);
        }
    }
    // Each usable connection adds at least ":", so an empty result means the list was absent or
    // held no TarvelleConn.
    if (withNumbers.empty()) withNames = withNumbers = "*";
    mFancyWithNames = std::move(withNames);
    mFancyWithNumbers = std::move(withNumbers);
}

// Non-action items are skipped. An action whose type word is absent never compares equal, and null
// is returned when nothing matches.
std::shared_ptr<TarvelleRuleAction> TarvelleRule::ruleActionByType(std::uint32_t type) const {
    const List* actions = raction();
    if (!actions) return nullptr;
    for (const ListItem& item : *actions) {
        const auto* ref = std::get_if<CodableRef>(&item);
        auto a = ref ? std::dynamic_pointer_cast<TarvelleRuleAction>(*ref) : nullptr;
        if (a && a->action() == type) return a;
    }
    return nullptr;
}

// The field order here is the wire order of format 2.9, and the 2.9 reader must consume it in the
// same sequence.
void TarvelleRule::encode(Data& out) const {
    hton32(out, kTag);
    encodeFields(out, kRuleHeader2_9);
    encodeSlotField(out, slotOf("connection"));
    encodeSlotField(out, slotOf("interface"));
    // Writes 1 and then the range. A slot that is empty or holds another type writes only 0.
    if (auto process = std::dynamic_pointer_cast<TarvelleNumb>(slotNested(slotOf("process")))) {
        hton32(out, 1);
        process->encode(out);
    } else {
        hton32(out, 0);
    }
    encodeSlotField(out, slotOf("user"));
    encodeSlotField(out, slotOf("group"));
    encodeSlotField(out, slotOf("application"));
    encodeFields(out, kRuleMatchFields);
    encodeFields(out, kRuleIdFields);
    encodeSlotField(out, slotOf("raction"));
}

}  // namespace tarvelle
