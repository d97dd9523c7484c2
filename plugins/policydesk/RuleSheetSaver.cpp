/*
 * Converts between a rule record and the edit sheet's control state, and turns a Save into the
 * requests sent to the kernel. load reads a rule into a RuleSheetState, filling defaults for
 * absent fields. save rebuilds the rule from the original's values plus that state, then sends an
 * insert, an update, or a delete followed by an insert, and after that inserts any new white or
 * black list companion rules. editCopy gives the sheet a rule of its own, and addApplication and
 * deleteApplication change the application entries and their path chains in place.
 */
#include "RuleSheetSaver.h"

#include <charconv>

#include "records/RuleHooks.h"

namespace tarvelle {

namespace {

// One pop-up title and its action code; actionForTitle and titleForAction search kActionTitles in
// opposite directions.
struct ActionTitle {
    const char* title;
    std::uint32_t code;
};
constexpr ActionTitle kActionTitles[] = {{"Allow", RuleAction::kAllow},
                                         {"Deny", RuleAction::kDeny},
                                         {"Ask", RuleAction::kAsk},
                                         {"None", RuleAction::kNone}};

struct InterfaceTitle {
    const char* title;
    const char* stored;
};
// Only these three titles have stored tokens; storedInterface keeps any other title as the stored
// name, and interfaceTitle shows an unknown stored name as it is.
constexpr InterfaceTitle kInterfaceTitles[] = {
    {"Any interface", "#any"}, {"Any wired", "#wired"}, {"Any wireless", "#wireless"}};

// These flag fields are written as 1 for on and 2 for off, never 0.
std::uint32_t onOff(bool on) { return on ? 1 : 2; }

// Builds new entries from each entry's values, so the saved rule shares no entry object with the
// sheet. Null entries are skipped, and with onlyEnabled an entry whose enabled is absent or 0 is
// dropped.
template <class Entry>
List copiedEntries(const std::vector<std::shared_ptr<Entry>>& entries, bool onlyEnabled) {
    List out;
    for (const auto& e : entries) {
        if (!e) continue;
        if (onlyEnabled && e->enabled().value_or(0) == 0) continue;
        out.emplace_back(CodableRef(std::make_shared<Entry>(e->values())));
    }
    return out;
}

// Items that are not a CodableRef of type Entry are skipped, and a null list gives an empty
// vector; every entry is a fresh copy.
template <class Entry>
std::vector<std::shared_ptr<Entry>> entriesOf(const List* list) {
    std::vector<std::shared_ptr<Entry>> out;
    if (!list) return out;
    for (const ListItem& item : *list) {
        const auto* ref = std::get_if<CodableRef>(&item);
        if (!ref) continue;
        if (auto e = std::dynamic_pointer_cast<Entry>(*ref)) out.push_back(std::make_shared<Entry>(e->values()));
    }
    return out;
}

// The copy gets its own unique id and the given link ids; save passes 1 for the link to the rule
// it comes from, a value that load and save do not count as a link because they test for more than
// 1.
RuleRef companion(const TarvelleRule& from, std::uint32_t action, std::uint32_t mwl, std::uint32_t mbl) {
    auto c = std::make_shared<TarvelleRule>(from.values());
    c->setAction(action);
    c->setUniqueId(freshUniqueId());
    c->setMWLRuleId(mwl);
    c->setMBLRuleId(mbl);
    return c;
}

}  // namespace

// An unknown title gives nullopt, and save then leaves the rule's action as it was.
std::optional<std::uint32_t> RuleSheetSaver::actionForTitle(const QString& title) {
    for (const auto& a : kActionTitles)
        if (title == QLatin1String(a.title)) return a.code;
    return std::nullopt;
}

// A missing or unknown action shows as "Allow".
QString RuleSheetSaver::titleForAction(std::optional<std::uint32_t> action) {
    for (const auto& a : kActionTitles)
        if (action == a.code) return QString::fromLatin1(a.title);
    return QStringLiteral("Allow");
}

// Only Ask keeps the white and black list boxes; any other action clears both and returns false.
bool RuleSheetSaver::actionChanged(RuleSheetState& state) {
    const bool ask = state.actionTitle == kAskTitle;
    if (!ask) state.whiteList = state.blackList = false;
    return ask;
}

QString RuleSheetSaver::storedInterface(const QString& title) {
    for (const auto& i : kInterfaceTitles)
        if (title == QLatin1String(i.title)) return QString::fromLatin1(i.stored);
    return title;
}

QString RuleSheetSaver::interfaceTitle(const std::string* stored) {
    // A rule with no stored interface shows the first title, "Any interface".
    if (!stored) return QString::fromLatin1(kInterfaceTitles[0].title);
    for (const auto& i : kInterfaceTitles)
        if (*stored == i.stored) return QString::fromLatin1(i.title);
    return QString::fromStdString(*stored);
}

std::uint32_t RuleSheetSaver::statFreq(const QString& text) {
    // Like a number field's integer value: leading digits count, the rest not.
    const std::string s = text.trimmed().toStdString();
    std::uint32_t v = 0;
    const auto parsed = std::from_chars(s.data(), s.data() + s.size(), v);
    // Examples: " 15s" gives 15; "", "abc", "-3", "0" and a value too large for 32 bits all give
    // 1.
    if (parsed.ec != std::errc() || v == 0) return 1;
    return v;
}

// Each action entry is cloned as well, so setActionEnabled on the copy leaves the table's rule
// untouched; items that are not references are kept as they are.
RuleRef RuleSheetSaver::editCopy(const RuleRef& tableRule) {
    if (!tableRule) return nullptr;
    auto copy = std::make_shared<TarvelleRule>(tableRule->values());
    if (const List* actions = tableRule->raction()) {
        List own;
        for (const ListItem& item : *actions) {
            const auto* ref = std::get_if<CodableRef>(&item);
            own.push_back(ref && *ref ? ListItem{(*ref)->clone()} : item);
        }
        copy->setRaction(std::move(own));
    }
    return copy;
}

void RuleSheetSaver::setActionEnabled(TarvelleRule& copy, std::uint32_t type, bool on) {
    // Does nothing when the copy has no action of that type.
    if (auto a = copy.ruleActionByType(type)) a->setEnabled(on ? 1 : 0);
}

// With no rule, every field keeps its default and the frequency text is "1"; otherwise absent
// fields fall back to the connection list, the user term, the main category and enabled.
RuleSheetState RuleSheetSaver::load(const TarvelleRule* rule) {
    RuleSheetState s;
    s.statFreqText = QStringLiteral("1");
    if (!rule) return s;
    s.list = rule->listType().value_or(RuleList::kConnection);
    s.term = rule->term().value_or(RuleTerm::kUser);
    s.category = rule->category().value_or(RuleCategory::kMain);
    s.actionTitle = titleForAction(rule->action());
    s.interfaceTitle = interfaceTitle(rule->interface());
    s.enabled = rule->onOff().value_or(RuleFlag::kOn) == RuleFlag::kOn;
    // Only the lowest bit of the logging value ticks the box.
    s.logging = (rule->logging().value_or(0) & 1) != 0;
    s.pckts = rule->pckts() == RuleFlag::kOn;
    s.stats = rule->stats() == RuleFlag::kOn;
    if (auto f = rule->statFreq()) s.statFreqText = QString::number(*f);
    // A link id of 0 means no companion and 1 is carried by the companion itself, so only an id
    // above 1 ticks the box.
    s.whiteList = rule->mwlruleid().value_or(0) > 1;
    s.blackList = rule->mblruleid().value_or(0) > 1;
    if (auto a = rule->ruleActionByType(TarvelleRuleAction::kTypeAlert)) {
        s.alert = a->enabled().value_or(0) != 0;
        // The alert text falls back to kDefaultAlert only when the action carries no data.
        s.alertText = a->data() ? QString::fromStdString(*a->data()) : kDefaultAlert;
    }
    s.connections = entriesOf<TarvelleConn>(rule->connection());
    s.applications = entriesOf<TarvelleAppl>(rule->application());
    return s;
}

// Returns the rules in the order they were sent; requests already queued stay sent.
std::vector<RuleRef> RuleSheetSaver::save(const RuleRef& original, const RuleSheetState& state, Tarvelle* client) {
    std::vector<RuleRef> sent;
    RuleRef rule;
    if (original) {
        rule = std::make_shared<TarvelleRule>(original->values());
    } else {
        rule = std::make_shared<TarvelleRule>();
        rule->setUniqueId(freshUniqueId());
    }
    // Taken from the original before the setters below overwrite the copy's list and term.
    const bool moved = original && (original->listType() != state.list || original->term() != state.term);

    // Every field first: a rule that moves to another list or term is
    // re-inserted whole.
    rule->setListType(state.list);
    rule->setTerm(state.term);
    rule->setCategory(state.category);
    // "Session" counts from now: a rule made one keeps it until the next
    // reboot, not until the one after the boot it was first made in.
    if (state.category == RuleCategory::kReboot && (!original || original->category() != RuleCategory::kReboot))
        rule->setBootTime(currentBootStamp());
    rule->setInterface(storedInterface(state.interfaceTitle).toStdString());
    // For a new rule with an unknown title, no action is set at all.
    if (auto action = actionForTitle(state.actionTitle)) rule->setAction(*action);
    rule->setOnOff(onOff(state.enabled));
    rule->setLogging(onOff(state.logging));
    rule->setPckts(onOff(state.pckts));
    rule->setStats(onOff(state.stats));
    rule->setStatFreq(statFreq(state.statFreqText));

    // Users and groups keep only enabled entries, while connections and applications keep every
    // entry.
    rule->setConnection(copiedEntries(state.connections, false));
    rule->setApplication(copiedEntries(state.applications, false));
    rule->setUser(copiedEntries(state.users, true));
    rule->setGroup(copiedEntries(state.groups, true));
    rule->recalcFancyAddresses();

    // Only the first alert action is replaced. When the box is off, its data keeps the typed text
    // even if that is empty; when it is on, empty text becomes kDefaultAlert. A new alert is added
    // only when the box is on.
    List actions = rule->raction() ? *rule->raction() : List{};
    const QString alertText = state.alertText.isEmpty() ? kDefaultAlert : state.alertText;
    bool hadAlert = false;
    for (ListItem& item : actions) {
        const auto* ref = std::get_if<CodableRef>(&item);
        auto a = ref ? std::dynamic_pointer_cast<TarvelleRuleAction>(*ref) : nullptr;
        if (!a || a->action() != TarvelleRuleAction::kTypeAlert) continue;
        // A copy, so the rule the sheet was opened with keeps its action.
        auto own = std::make_shared<TarvelleRuleAction>(a->values());
        own->setEnabled(state.alert ? 1 : 0);
        own->setData(state.alert ? alertText.toStdString() : state.alertText.toStdString());
        item = CodableRef(own);
        hadAlert = true;
        break;
    }
    if (!hadAlert && state.alert) {
        auto a = std::make_shared<TarvelleRuleAction>();
        a->setEnabled(RuleFlag::kOn);
        a->setAction(TarvelleRuleAction::kTypeAlert);
        a->setData(alertText.toStdString());
        actions.emplace_back(CodableRef(a));
    }
    // An empty list is not written, so a rule that has no actions keeps none.
    if (!actions.empty()) rule->setRaction(std::move(actions));

    // An unticked box only unlinks; the former companion stays with the peer.
    RuleRef white, black;
    // A companion is made only when the box is ticked and there is no link; a rule whose link id
    // is 1 neither gains nor loses one. The companion copies the rule after all fields above are
    // set.
    if (state.whiteList && rule->mwlruleid().value_or(0) == 0) {
        white = companion(*rule, RuleAction::kAllow, 1, 0);
        rule->setMWLRuleId(white->uniqueId());
    } else if (!state.whiteList && rule->mwlruleid().value_or(0) > 1) {
        rule->setMWLRuleId(0);
    }
    if (state.blackList && rule->mblruleid().value_or(0) == 0) {
        black = companion(*rule, RuleAction::kDeny, 0, 1);
        rule->setMBLRuleId(black->uniqueId());
    } else if (!state.blackList && rule->mblruleid().value_or(0) > 1) {
        rule->setMBLRuleId(0);
    }

    // Companions are inserted at this position, so it must be settled before the loop below.
    std::uint32_t position = kNewRulePosition;
    if (!original) {
        rule->setPosition(kNewRulePosition);
        rule->setType(kNewRuleType);
        rule->setCall(kNewRuleCall);
        TarvelleRule::insertRule(rule, false, nullptr, {}, {}, client);
        sent.push_back(rule);
    } else {
        position = rule->position().value_or(kNewRulePosition);
        // A stored position of 1 is not passed on to companions; they take kNewRulePosition
        // instead.
        if (position == 1) position = kNewRulePosition;
        if (moved) {
            // The delete goes out with the old list and term; the rule then
            // comes back complete under its new ones.
            auto old = std::make_shared<TarvelleRule>(original->values());
            TarvelleRule::deleteRule(old, false, nullptr, {}, {}, client);
            sent.push_back(old);
            TarvelleRule::insertRule(rule, false, nullptr, {}, {}, client);
        } else {
            // The sheet moves no rule: it stays where the peer has it now.
            rule->setPosition(RulePosition::kUnchanged);
            TarvelleRule::updateRule(rule, false, nullptr, {}, {}, client);
        }
        sent.push_back(rule);
    }
    // The black list companion is sent before the white one, and both follow the main rule's
    // request.
    for (const RuleRef& c : {black, white}) {
        if (!c) continue;
        c->setPosition(position);
        c->setType(kNewRuleType);
        c->setCall(kNewRuleCall);
        TarvelleRule::insertRule(c, false, nullptr, {}, {}, client);
        sent.push_back(c);
    }
    return sent;
}

// With no selection, a new enabled application holding the path is appended. Otherwise the path
// goes into the selected application's chain: at 0 for an application row, or just after a
// selected path row, so path row 2 inserts at 3.
void RuleSheetSaver::addApplication(std::vector<std::shared_ptr<TarvelleAppl>>& appls,
                                    const std::optional<ApplSelection>& selected, const std::string& path) {
    if (!selected) {
        auto a = std::make_shared<TarvelleAppl>();
        a->setAppl(path);
        a->setEnabled(RuleFlag::kOn);
        appls.push_back(std::move(a));
        return;
    }
    if (selected->appl >= appls.size() || !appls[selected->appl]) return;
    TarvelleAppl& owner = *appls[selected->appl];
    List chain = owner.appls() ? *owner.appls() : List{};
    // An application row takes the path first; a path row right after it.
    std::size_t at = selected->path ? *selected->path + 1 : 0;
    // An out-of-range selection leaves the list unchanged.
    if (at > chain.size()) return;
    chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at), ListItem{path});
    owner.setAppls(std::move(chain));
}

// With no path selected, the whole application is removed. Otherwise only that path is removed,
// and the application itself goes too once its chain is empty. A missing selection or an index out
// of range changes nothing.
void RuleSheetSaver::deleteApplication(std::vector<std::shared_ptr<TarvelleAppl>>& appls,
                                       const std::optional<ApplSelection>& selected) {
    if (!selected || selected->appl >= appls.size()) return;
    const auto at = appls.begin() + static_cast<std::ptrdiff_t>(selected->appl);
    if (!selected->path) {
        appls.erase(at);
        return;
    }
    TarvelleAppl& owner = **at;
    List chain = owner.appls() ? *owner.appls() : List{};
    if (*selected->path >= chain.size()) return;
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(*selected->path));
    if (chain.empty()) {
        appls.erase(at);
        return;
    }
    owner.setAppls(std::move(chain));
}

}  // namespace tarvelle
