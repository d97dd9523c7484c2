/*
 * Presents the peer's rule list as a Qt table. mRules holds every rule in list order. mRows holds,
 * in ascending order, the indexes of the rules that shown() accepts, and row r of the table is
 * mRules[mRows[r]]. Two maps, one by created/unique identity and one by rule ID, find held rules
 * without a scan. Edits from the table (checkboxes, pop-ups, drops) never change a held rule: they
 * send a changed copy through updateRule. Held rules change only when the echo reaches addRule,
 * placeRule, updateRuleWithId, setMatchValues or the delete calls. Positions are renumbered
 * lazily: renumberFrom lowers a watermark, and numberUpTo writes positions as rules are handed
 * out.
 */
#include "RuleTableDataSource.h"

#include <QMimeData>
#include <algorithm>
#include <chrono>

#include "RuleTableColumn.h"
#include "base/Diagnostics.h"
#include "client/TarvelleException.h"
#include "client/Utilities.h"
#include "records/TarvelleRuleFields.h"

namespace tarvelle {

namespace {

const QString kOn = QStringLiteral("On");
const QString kLogging = QStringLiteral("Logging");
const QString kAction = QStringLiteral("Action");
const QString kCategory = QStringLiteral("Category");
const QString kApplication = QStringLiteral("Application");
const QString kPosition = QStringLiteral("Position");

// Each of none, 0 and 1 means every rule passes this filter.
bool noFilter(const std::optional<std::uint32_t>& f) { return !f || *f == 0 || *f == 1; }

// Puts the created seconds in the high 32 bits and the unique ID in the low bits: created 0x10
// with unique 0x2 gives 0x0000001000000002. A rule with no created time, or with no or a zero
// unique ID, has no key, so heldEqual and setMatchValues never find it.
std::optional<std::uint64_t> identityKey(const TarvelleRule& r) {
    const auto created = r.created();
    const auto unique = r.uniqueId();
    if (!created || unique.value_or(0) == 0) return std::nullopt;
    return (std::uint64_t{*created} << 32) | *unique;
}

// A rule counts as a companion when its mwlruleid or mblruleid is 1. The Action column then shows
// the Magic title and ignores edits.
bool isCompanion(const TarvelleRule& r) { return r.mwlruleid() == 1u || r.mblruleid() == 1u; }

// An unknown code gives an empty title, which popUpIndex turns into the column identifier.
QString actionTitle(std::uint32_t action) {
    switch (action) {
        case RuleAction::kAllow: return QStringLiteral("Allow");
        case RuleAction::kDeny: return QStringLiteral("Deny");
        case RuleAction::kAsk: return QStringLiteral("Ask");
        case RuleAction::kNone: return QStringLiteral("None");
    }
    return {};
}

QString categoryTitle(std::uint32_t category) {
    switch (category) {
        case RuleCategory::kMain: return QStringLiteral("Main");
        case RuleCategory::kSystem: return QStringLiteral("System");
        case RuleCategory::kQuit: return QStringLiteral("Quit");
        case RuleCategory::kReboot: return QStringLiteral("Reboot");
        case RuleCategory::kNone: return QStringLiteral("None");
    }
    return {};
}

QString dateText(std::chrono::system_clock::time_point t) { return QString::fromStdString(Utilities::dateToString(t)); }

// The names of a rule's user or group entries, joined by ", ".
template <class Entry>
QString accountNames(const List* entries, const AccountList& known, std::optional<std::uint32_t> (Entry::*id)() const) {
    if (!entries) return {};
    QStringList names;
    for (const ListItem& item : *entries) {
        const auto* ref = std::get_if<CodableRef>(&item);
        const auto entry = ref ? std::dynamic_pointer_cast<Entry>(*ref) : nullptr;
        if (!entry) continue;
        const auto value = ((*entry).*id)();
        const std::string idText = value ? std::to_string(*value) : std::string();
        QString shown = QString::fromStdString(idText);
        if (known) {
            const auto it = known->find(idText);
            if (it != known->end() && it->second.name) shown = QString::fromStdString(*it->second.name);
        }
        names << shown;
    }
    return names.join(QStringLiteral(", "));
}

}  // namespace

// The Category pop-up items are mCategories, so their order (Main, Quit, Reboot, System, None) is
// the index the Category cells store. The Action items add Magic and None to the three titles in
// mActions.
RuleTableDataSource::RuleTableDataSource(const QString& name, Tarvelle& client, Accounts accounts, QObject* parent)
    : QAbstractTableModel(parent),
      mClient(client),
      mAccounts(std::move(accounts)),
      mActions{QStringLiteral("Allow"), QStringLiteral("Deny"), QStringLiteral("Ask")},
      mCategories{QStringLiteral("Main"), QStringLiteral("Quit"), QStringLiteral("Reboot"), QStringLiteral("System"),
                  QStringLiteral("None")},
      mName(name) {
    mRules.reserve(100);
    mPopUpItems.insert(kAction, {QStringLiteral("Allow"), QStringLiteral("Deny"), QStringLiteral("Ask"),
                                 QStringLiteral("Magic"), QStringLiteral("None")});
    mPopUpItems.insert(kCategory, mCategories);
}

// Answers -1 for an identifier not in kRuleTableColumns; "Action", for example, gives 2.
int RuleTableDataSource::columnOf(const QString& identifier) {
    for (std::size_t i = 0; i < kRuleTableColumns.size(); ++i)
        if (identifier == QLatin1String(kRuleTableColumns[i].identifier)) return static_cast<int>(i);
    return -1;
}

QString RuleTableDataSource::identifierOf(int column) {
    if (column < 0 || column >= static_cast<int>(kRuleTableColumns.size())) return {};
    return QString::fromLatin1(kRuleTableColumns[static_cast<std::size_t>(column)].identifier);
}

// Only the Address text depends on this setting, so only that column is refreshed. Nothing is
// signalled when the value is unchanged or the table is empty.
void RuleTableDataSource::showServiceNames(bool show) {
    if (mShowServiceNames == show) return;
    mShowServiceNames = show;
    if (rowCount() > 0) {
        const int column = columnOf(QStringLiteral("Address"));
        emit dataChanged(index(0, column), index(rowCount() - 1, column));
    }
}

// A filter change can add or drop any row, so the whole model resets around the rebuild of mRows.
void RuleTableDataSource::filterByType(std::optional<std::uint32_t> type) {
    beginResetModel();
    mFilterType = type;
    rebuildRows();
    endResetModel();
}

void RuleTableDataSource::filterByCategory(std::optional<std::uint32_t> category) {
    beginResetModel();
    mFilterCategory = category;
    rebuildRows();
    endResetModel();
}

// Action and Category cells store indexes into these items, so replacing the items changes what
// every row of that column shows. An identifier with no column signals nothing.
void RuleTableDataSource::setPopUpItems(const QString& identifier, const QStringList& items) {
    mPopUpItems.insert(identifier, items);
    const int column = columnOf(identifier);
    if (column >= 0 && rowCount() > 0) emit dataChanged(index(0, column), index(rowCount() - 1, column));
}

// ---- held rules ---------------------------------------------------------

bool RuleTableDataSource::passes(const TarvelleRule& rule, std::optional<std::uint32_t> categoryFilter) const {
    // Rules with kHiddenTerm never pass. A categoryFilter other than mFilterCategory lets
    // ruleAtIndexWithCategoryFilter count rows under another category, while the current type
    // filter still applies.
    if (rule.term() == kHiddenTerm) return false;
    if (!noFilter(categoryFilter) && rule.category() != categoryFilter) return false;
    if (!noFilter(mFilterType) && rule.listType() != mFilterType) return false;
    return true;
}

// Answers the row a rule at this index takes or would take, which is the number of shown indexes
// below it. With mRows {0,3,7}, index 3 gives row 1 with isShown true, and index 5 gives row 2
// with isShown false. This relies on mRows being sorted.
int RuleTableDataSource::rowForIndex(int index, bool* isShown) const {
    const auto it = std::lower_bound(mRows.begin(), mRows.end(), index);
    if (isShown) *isShown = it != mRows.end() && *it == index;
    return static_cast<int>(it - mRows.begin());
}

int RuleTableDataSource::indexOfRule(const TarvelleRule* rule, int guess) const {
    // Looked for first where the rule should be: there, nearly always.
    const int n = count();
    // An out-of-range guess starts the search from the last rule.
    if (guess < 0 || guess >= n) guess = n - 1;
    // The offsets alternate guess, guess+1, guess-1, guess+2 and so on until both ends are passed.
    // Only pointers are compared, and -1 means the rule is not held.
    for (int d = 0; guess - d >= 0 || guess + d < n; ++d) {
        if (guess + d < n && mRules[static_cast<std::size_t>(guess + d)].get() == rule) return guess + d;
        if (d > 0 && guess - d >= 0 && mRules[static_cast<std::size_t>(guess - d)].get() == rule) return guess - d;
    }
    return -1;
}

// Answers -1 both when the rule is not held and when it is held but filtered out.
int RuleTableDataSource::rowOfRule(const RuleRef& rule) const {
    const int at = indexOfRule(rule.get());
    if (at < 0) return -1;
    bool isShown = false;
    const int row = rowForIndex(at, &isShown);
    return isShown ? row : -1;
}

// Indexes are pushed in ascending order, which keeps mRows sorted for the binary searches.
void RuleTableDataSource::rebuildRows() {
    mRows.clear();
    for (std::size_t i = 0; i < mRules.size(); ++i)
        if (shown(*mRules[i])) mRows.push_back(static_cast<int>(i));
}

// With emplace, a key that is already present keeps the rule it has, so the rule keyed first stays
// in the map.
void RuleTableDataSource::keyRule(const TarvelleRule* rule) {
    if (const auto key = identityKey(*rule)) mByIdentity.emplace(*key, rule);
    if (const auto id = rule->ruleId()) mById.emplace(*id, rule);
}

// Only entries that point at this rule are erased, so a duplicate does not remove the entry of the
// rule that owns the key. Call this before the rule's values change, while the keys still match
// them.
void RuleTableDataSource::unkeyRule(const TarvelleRule* rule) {
    if (const auto key = identityKey(*rule)) {
        const auto it = mByIdentity.find(*key);
        if (it != mByIdentity.end() && it->second == rule) mByIdentity.erase(it);
    }
    if (const auto id = rule->ruleId()) {
        const auto it = mById.find(*id);
        if (it != mById.end() && it->second == rule) mById.erase(it);
    }
}

// The row is found before insertion. Every rule after at moves up one index, so every mRows entry
// from that row on is incremented before the new index goes in. With mRows {0,3,7}, inserting a
// shown rule at 3 gives row 1, then {0,4,8}, then {0,3,4,8}.
void RuleTableDataSource::insertAt(int at, RuleRef rule) {
    const bool isShown = shown(*rule);
    const int row = rowForIndex(at);
    if (isShown) beginInsertRows({}, row, row);
    keyRule(rule.get());
    mRules.insert(mRules.begin() + at, std::move(rule));
    for (auto it = mRows.begin() + row; it != mRows.end(); ++it) ++*it;
    if (isShown) mRows.insert(mRows.begin() + row, at);
    if (isShown) endInsertRows();
}

// This reverses insertAt: the rule's own entry, if shown, is erased, and then every later entry
// drops by one. With {0,3,4,8}, removing index 3 gives row 1, then {0,4,8}, then {0,3,7}. The rule
// is unkeyed before the erase drops its pointer.
void RuleTableDataSource::removeAt(int at) {
    bool isShown = false;
    const int row = rowForIndex(at, &isShown);
    if (isShown) beginRemoveRows({}, row, row);
    unkeyRule(mRules[static_cast<std::size_t>(at)].get());
    mRules.erase(mRules.begin() + at);
    if (isShown) mRows.erase(mRows.begin() + row);
    for (auto it = mRows.begin() + row; it != mRows.end(); ++it) --*it;
    if (isShown) endRemoveRows();
}

void RuleTableDataSource::renumberFrom(int from, int end) {
    // The held rules are the peer's whole list, so a rule's place is its
    // position. It is written into the rule when the rule is next handed out
    // or shown (numberUpTo): a change in front of many rules walks none of them.
    from = std::max(from, 0);
    end = std::min(end, count());
    if (from >= end) return;
    // Lowering the watermark marks every rule from 'from' on for a position rewrite. Only the
    // Position cells of shown rows inside [from, end) are signalled.
    mNumberedUpTo = std::min(mNumberedUpTo, from);
    const int firstRow = rowForIndex(from);
    // This is the row just before the first shown index at or after end, which is the last shown
    // row below end.
    const int lastRow = rowForIndex(end) - 1;
    if (firstRow <= lastRow) {
        const int column = columnOf(kPosition);
        emit dataChanged(index(firstRow, column), index(lastRow, column));
    }
}

// The method is const but writes positions, so mNumberedUpTo must be mutable. Positions are
// 1-based: the rule at index 4 gets 5. A position that already matches is not written again.
void RuleTableDataSource::numberUpTo(int at) const {
    for (; mNumberedUpTo <= at && mNumberedUpTo < count(); ++mNumberedUpTo) {
        TarvelleRule& r = *mRules[static_cast<std::size_t>(mNumberedUpTo)];
        const auto want = static_cast<std::uint32_t>(mNumberedUpTo + 1);
        if (r.position() != want) r.setPosition(want);
    }
}

// Marks every rule for renumbering and refreshes every shown Position cell.
void RuleTableDataSource::updatePositionValues() {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    renumberFrom(0);
}

// Matches only by identity key. A rule without a key is never found, so addRule inserts it as a
// new rule.
const TarvelleRule* RuleTableDataSource::heldEqual(const TarvelleRule& rule) const {
    if (const auto key = identityKey(rule)) {
        const auto it = mByIdentity.find(*key);
        if (it != mByIdentity.end()) return it->second;
    }
    return nullptr;
}

// When a rule with the same identity is held, its values are overwritten in place and the passed
// rule is returned but not stored. Otherwise the passed rule itself is inserted, at the end if at
// is out of range. Every rule from the changed index on is renumbered.
RuleRef RuleTableDataSource::addRule(RuleRef rule, int at) {
    if (!rule) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(mLock);
    // The address text is computed only when the rule has no service-name version yet.
    if (!rule->fancyAddressesWithServiceNames(true)) rule->recalcFancyAddresses();
    int changedFrom = 0;
    if (const TarvelleRule* held = heldEqual(*rule)) {
        const int heldAt = indexOfRule(held, at);
        bool wasShown = false;
        rowForIndex(heldAt, &wasShown);
        TarvelleRule* target = mRules[static_cast<std::size_t>(heldAt)].get();
        // The rule is unkeyed and keyed again around setValues because the new values can change
        // its identity or rule ID.
        unkeyRule(target);
        target->setValues(rule->values());
        keyRule(target);
        // The new values can move the rule into or out of the filter, so the row is inserted,
        // removed or refreshed to match.
        showRowChange(heldAt, wasShown);
        changedFrom = heldAt;
    } else {
        if (at < 0 || at > count()) at = count();
        insertAt(at, rule);
        changedFrom = at;
    }
    // Only counts that are positive as signed 32-bit values are added.
    if (const auto matches = rule->matchCount(); matches && static_cast<std::int32_t>(*matches) > 0)
        mMatchCount += static_cast<std::int32_t>(*matches);
    renumberFrom(changedFrom);
    return rule;
}

// Unlike addRule, this also moves a held rule to at (the last index when at is out of range)
// before applying the new values. A rule that is not held goes through addRule.
void RuleTableDataSource::placeRule(const RuleRef& rule, int at) {
    if (!rule) return;
    std::lock_guard<std::recursive_mutex> guard(mLock);
    const TarvelleRule* held = heldEqual(*rule);
    if (!held) {
        addRule(rule, at);
        return;
    }
    const int heldAt = indexOfRule(held, at);
    if (at < 0 || at > count() - 1) at = count() - 1;
    if (heldAt != at) moveRule(mRules[static_cast<std::size_t>(heldAt)], at);
    if (!rule->fancyAddressesWithServiceNames(true)) rule->recalcFancyAddresses();
    setRuleValues(at, rule->values());
}

// The incoming position is 1-based, so position 5 means index 4. A missing or zero position gives
// -1, which becomes the last index. A rule ID that is not held is ignored, not added.
void RuleTableDataSource::updateRuleWithId(std::uint32_t ruleId, const RuleRef& values) {
    if (!values) return;
    std::lock_guard<std::recursive_mutex> guard(mLock);
    int at = static_cast<int>(values->position().value_or(0)) - 1;
    const int heldAt = indexOfRuleWithId(ruleId, at);
    if (heldAt < 0) return;
    if (at < 0 || at > count() - 1) at = count() - 1;
    if (heldAt != at) moveRule(mRules[static_cast<std::size_t>(heldAt)], at);
    setRuleValues(at, values->values());
}

// Compares the rule's filter status before and after a value change. A rule shown both times
// refreshes every cell of its row. A newly shown rule has its index inserted at its row, and a
// newly hidden one is removed. A rule hidden both times signals nothing.
void RuleTableDataSource::showRowChange(int at, bool wasShown) {
    const RuleRef& rule = mRules[static_cast<std::size_t>(at)];
    const bool isShown = shown(*rule);
    const int row = rowForIndex(at);
    if (isShown == wasShown) {
        if (isShown) emit dataChanged(index(row, 0), index(row, columnCount() - 1));
        return;
    }
    if (isShown) {
        beginInsertRows({}, row, row);
        mRows.insert(mRows.begin() + row, at);
        endInsertRows();
    } else {
        beginRemoveRows({}, row, row);
        mRows.erase(mRows.begin() + row);
        endRemoveRows();
    }
}

// The new values can carry any position; lowering the watermark to at makes numberUpTo write at +
// 1 back into the rule.
void RuleTableDataSource::setRuleValues(int at, const ValueMap& values) {
    if (at < 0 || at >= count()) return;
    std::lock_guard<std::recursive_mutex> guard(mLock);
    TarvelleRule* rule = mRules[static_cast<std::size_t>(at)].get();
    bool wasShown = false;
    rowForIndex(at, &wasShown);
    unkeyRule(rule);
    rule->setValues(values);
    keyRule(rule);
    showRowChange(at, wasShown);
    renumberFrom(at, at + 1);
}

// A 'to' out of range means the last index. mRules is rotated so that the rule lands at 'to' and
// the rules in between shift one place toward 'from'.
void RuleTableDataSource::moveRule(const RuleRef& rule, int to) {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    const int from = indexOfRule(rule.get(), to);
    if (from < 0) return;
    if (to < 0 || to > count() - 1) to = count() - 1;
    if (to == from) return;
    bool isShown = false;
    const int fromRow = rowForIndex(from, &isShown);
    // The row it takes: the shown rules other than itself that end up before it.
    const int toRow = to > from ? rowForIndex(to + 1) - 1 : rowForIndex(to);
    const bool rowMoves = isShown && toRow != fromRow;
    // Qt's destination is the row before which the item goes, in the old numbering, hence toRow +
    // 1 when moving down. With mRows {0,2,5,8}, moving index 2 to 6 gives fromRow 1, toRow =
    // rowForIndex(7) - 1 = 2, and destination 3.
    if (rowMoves) beginMoveRows({}, fromRow, fromRow, {}, toRow > fromRow ? toRow + 1 : toRow);
    const auto at = [this](int i) { return mRules.begin() + i; };
    if (to < from)
        std::rotate(at(to), at(from), at(from + 1));
    else
        std::rotate(at(from), at(from + 1), at(to + 1));
    // The rules between the two places move one place; the rest keep theirs.
    if (isShown) mRows.erase(mRows.begin() + fromRow);
    // In the example, erasing row 1 leaves {0,5,8}. Indexes 3 to 6 drop by one, giving {0,4,8},
    // and inserting 6 gives {0,4,6,8}, which puts the rule at row 2.
    const int low = to < from ? to : from + 1;
    const int high = to < from ? from - 1 : to;
    const auto first = std::lower_bound(mRows.begin(), mRows.end(), low);
    const auto last = std::upper_bound(first, mRows.end(), high);
    for (auto it = first; it != last; ++it) *it += to < from ? 1 : -1;
    if (isShown) mRows.insert(std::lower_bound(mRows.begin(), mRows.end(), to), to);
    if (rowMoves) endMoveRows();
    // Only the span between the two places changes position.
    renumberFrom(std::min(from, to), std::max(from, to) + 1);
}

// Copies a listed rule's match count and last-match time into the held rule with the same
// identity. Unknown identities and unchanged values return before the lock is taken, and only the
// Count and Last cells of a shown row are signalled.
void RuleTableDataSource::setMatchValues(const TarvelleRule& listed) {
    const auto key = identityKey(listed);
    const auto it = key ? mByIdentity.find(*key) : mByIdentity.end();
    if (it == mByIdentity.end()) return;
    static constexpr const char* kMatchKeys[] = {"match_count", "last_match_sec", "last_match_usec"};
    bool same = true;
    for (const char* k : kMatchKeys) same = same && it->second->objectForKey(k) == listed.objectForKey(k);
    if (same) return;
    std::lock_guard<std::recursive_mutex> guard(mLock);
    // The listing's position is where the rule is held.
    const int at = indexOfRule(it->second, static_cast<int>(listed.position().value_or(0)) - 1);
    TarvelleRule& held = *mRules[static_cast<std::size_t>(at)];
    for (const char* k : kMatchKeys) held.setObject(listed.objectForKey(k), k);
    bool isShown = false;
    const int row = rowForIndex(at, &isShown);
    if (!isShown) return;
    for (const char* id : {"Count", "Last"}) {
        const QModelIndex cell = index(row, columnOf(QString::fromLatin1(id)));
        emit dataChanged(cell, cell);
    }
}

// The rule's positive match count is subtracted before removal, as addRule added it. Every rule
// after it is renumbered.
void RuleTableDataSource::delRuleAtIndex(int at) {
    if (at < 0 || at >= count()) return;
    std::lock_guard<std::recursive_mutex> guard(mLock);
    if (const auto matches = mRules[static_cast<std::size_t>(at)]->matchCount();
        matches && static_cast<std::int32_t>(*matches) > 0)
        mMatchCount -= static_cast<std::int32_t>(*matches);
    removeAt(at);
    renumberFrom(at);
}

// Removes every held rule that isEqual to the given one. The scan runs backwards so a removal does
// not shift indexes still to be checked, and first ends as the lowest removed index, where
// renumbering starts.
void RuleTableDataSource::delRule(const RuleRef& rule) {
    if (!rule) return;
    std::lock_guard<std::recursive_mutex> guard(mLock);
    int first = -1;
    for (int i = count() - 1; i >= 0; --i) {
        if (mRules[static_cast<std::size_t>(i)]->isEqual(rule)) {
            removeAt(i);
            first = i;
        }
    }
    if (first >= 0) renumberFrom(first);
}

// Removes the single rule that indexOfRuleWithId finds.
void RuleTableDataSource::delRuleWithId(std::uint32_t ruleId) {
    const int at = indexOfRuleWithId(ruleId);
    if (at < 0) return;
    std::lock_guard<std::recursive_mutex> guard(mLock);
    removeAt(at);
    renumberFrom(at);
}

// The watermark resets too, because no positions are left to write.
void RuleTableDataSource::delAll() {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    beginResetModel();
    mRules.clear();
    mRows.clear();
    mByIdentity.clear();
    mById.clear();
    mNumberedUpTo = 0;
    endResetModel();
}

int RuleTableDataSource::indexOfRuleWithId(std::uint32_t ruleId, int guess) const {
    // Through the index: the search then compares pointers, never touching a rule.
    if (const auto it = mById.find(ruleId); it != mById.end() && it->second->ruleId() == ruleId)
        if (const int at = indexOfRule(it->second, guess); at >= 0) return at;
    const int n = count();
    if (guess < 0 || guess >= n) guess = 0;
    for (int d = 0; guess - d >= 0 || guess + d < n; ++d) {
        if (guess + d < n && mRules[static_cast<std::size_t>(guess + d)]->ruleId() == ruleId) return guess + d;
        if (d > 0 && guess - d >= 0 && mRules[static_cast<std::size_t>(guess - d)]->ruleId() == ruleId)
            return guess - d;
    }
    return -1;
}

RuleRef RuleTableDataSource::ruleWithId(std::uint32_t ruleId) const { return ruleAtIndex(indexOfRuleWithId(ruleId)); }

// Positions up to this rule are written first, so callers see its 1-based place.
RuleRef RuleTableDataSource::ruleAtIndex(int at) const {
    if (at < 0 || at >= count()) return nullptr;
    numberUpTo(at);
    return mRules[static_cast<std::size_t>(at)];
}

// Every position is written before the whole list is exposed; an empty list writes nothing.
const std::vector<RuleRef>& RuleTableDataSource::getRulesArray() const {
    numberUpTo(count() - 1);
    return mRules;
}

// For the current category filter, this looks the row up in mRows. For any other filter it counts
// the passing rules up to the row'th, so row 2 is the third rule that passes.
RuleRef RuleTableDataSource::ruleAtIndexWithCategoryFilter(int row, std::optional<std::uint32_t> categoryFilter) const {
    if (row < 0) return nullptr;
    if (categoryFilter == mFilterCategory)
        return row < static_cast<int>(mRows.size()) ? ruleAtIndex(mRows[static_cast<std::size_t>(row)]) : nullptr;
    int seen = 0;
    for (int i = 0; i < count(); ++i) {
        if (!passes(*mRules[static_cast<std::size_t>(i)], categoryFilter)) continue;
        if (seen++ == row) return ruleAtIndex(i);
    }
    return nullptr;
}

// Without the filter, row is taken as an index into all held rules.
RuleRef RuleTableDataSource::ruleAtIndexUsingCategoryFilter(int row, bool useFilter) const {
    return useFilter ? ruleAtIndexWithCategoryFilter(row, mFilterCategory) : ruleAtIndex(row);
}

// ---- cells ----------------------------------------------------------------

QVariant RuleTableDataSource::objectValue(const QString& id, int row) const {
    // Here row is a table row. A pop-up column gives the index of its title among that column's
    // items, or the column identifier when the title is empty or not an item. A check column gives
    // 1 or 0, and a missing number gives an empty string.
    const RuleRef rule = ruleAtIndexWithCategoryFilter(row, mFilterCategory);
    if (!rule) return {};
    const TarvelleRule& r = *rule;
    auto numberOrEmpty = [](std::optional<std::uint32_t> v) { return v ? QVariant(*v) : QVariant(QString()); };
    auto popUpIndex = [&](const QString& title) {
        const int at = title.isEmpty() ? -1 : mPopUpItems.value(id).indexOf(title);
        return at < 0 ? QVariant(id) : QVariant(at);
    };

    if (id == kOn) return r.onOff() == RuleFlag::kOn ? 1 : 0;
    // Only the first application entry's path is shown. No entry, an entry of another type, or an
    // empty path shows "*".
    if (id == kApplication) {
        if (const List* appls = r.application(); appls && !appls->empty()) {
            const auto* ref = std::get_if<CodableRef>(&appls->front());
            const auto appl = ref ? std::dynamic_pointer_cast<TarvelleAppl>(*ref) : nullptr;
            if (appl)
                if (const auto path = appl->appl(); path && !path->empty()) return QString::fromStdString(*path);
        }
        return QStringLiteral("*");
    }
    if (id == QLatin1String("Address")) {
        // The rule keeps separate text with and without service names; when there is none, "*" is
        // shown.
        const auto& text = r.fancyAddressesWithServiceNames(mShowServiceNames);
        return text ? QString::fromStdString(*text) : QStringLiteral("*");
    }
    if (id == kAction) {
        if (isCompanion(r)) return popUpIndex(QString::fromLatin1(kMagicActionName));
        return popUpIndex(r.action() ? actionTitle(*r.action()) : QString());
    }
    if (id == QLatin1String("Count")) return numberOrEmpty(r.matchCount());
    if (id == QLatin1String("Last")) {
        const auto last = r.lastMatch();
        // A rule without a last_match_sec key, or with a zero time, shows an empty cell.
        if (!r.objectForKey("last_match_sec") || last == std::chrono::system_clock::time_point{}) return QString();
        return dateText(last);
    }
    if (id == QLatin1String("Created")) {
        const auto created = r.created();
        if (created.value_or(0) == 0) return QString();
        // Created is read as seconds after system_clock's epoch; a missing or zero value shows an
        // empty cell.
        return dateText(std::chrono::system_clock::time_point{} + std::chrono::seconds(*created));
    }
    if (id == QLatin1String("Unique ID")) {
        const auto unique = r.uniqueId();
        // Shown as eight hex digits: 0x2a shows as 0x0000002a.
        return unique ? QString::asprintf("0x%08lx", static_cast<unsigned long>(*unique)) : QString();
    }
    if (id == QLatin1String("List")) {
        const auto list = r.listType();
        return list ? QString::fromLatin1(ruleListName(*list).data(), static_cast<int>(ruleListName(*list).size()))
                    : QString();
    }
    if (id == kLogging) return r.logging() == RuleFlag::kOn ? 1 : 0;
    if (id == kPosition) return numberOrEmpty(r.position());
    if (id == kCategory) return popUpIndex(r.category() ? categoryTitle(*r.category()) : QString());
    // The account list is fetched for each cell when a callback is set. Without one, entries show
    // as their numeric IDs.
    if (id == QLatin1String("User"))
        return accountNames<TarvelleUser>(r.user(), mAccounts.users ? mAccounts.users() : nullptr,
                                          &TarvelleUser::uid);
    if (id == QLatin1String("Group"))
        return accountNames<TarvelleGroup>(r.group(), mAccounts.groups ? mAccounts.groups() : nullptr,
                                           &TarvelleGroup::gid);
    if (id == QLatin1String("Rule ID")) return numberOrEmpty(r.ruleId());
    if (id == QLatin1String("Interface")) {
        const std::string* text = r.interface();
        return text ? QString::fromStdString(*text) : QString();
    }
    // Any other identifier shows itself.
    return id;
}

// Failures from updateRule are logged and reported through sendFailed instead of propagating to
// the view.
void RuleTableDataSource::send(const RuleRef& rule) {
    try {
        TarvelleRule::updateRule(rule, false, nullptr, nullptr, nullptr, &mClient);
    } catch (const TarvelleException& e) {
        diag("RuleTableDataSource::send", "%s: %s", e.name().c_str(), e.reason().c_str());
        emit sendFailed(QString::fromStdString(e.name()), QString::fromStdString(e.reason()));
    }
}

// Copies the shown rule's values, applies the one edit and sends the copy; the held rule waits for
// the peer's echo. An invalid value, or a row with no rule, sends nothing.
void RuleTableDataSource::setObjectValue(const QVariant& value, const QString& id, int row) {
    if (!value.isValid()) return;
    const RuleRef shownRule = ruleAtIndexWithCategoryFilter(row, mFilterCategory);
    if (!shownRule) return;
    auto copy = std::make_shared<TarvelleRule>(shownRule->values());
    // An edit in place never moves the rule, whatever the peer's list did meanwhile.
    copy->setPosition(RulePosition::kUnchanged);
    // For check columns the value is 1 or 0; for pop-ups it is an item index.
    const bool on = value.toInt() == 1;
    if (id == kOn) {
        copy->setOnOff(on ? RuleFlag::kOn : RuleFlag::kOff);
    } else if (id == kLogging) {
        copy->setLogging(on ? RuleFlag::kOn : RuleFlag::kOff);
    } else if (id == kAction) {
        // A companion's action cannot be edited here, so nothing is sent.
        if (isCompanion(*shownRule)) return;
        // The index picks a title from the pop-up items. Magic, or an out-of-range index that
        // gives an empty title, matches no code, so the copy is sent with its action unchanged.
        const QString title = mPopUpItems.value(id).value(value.toInt());
        for (std::uint32_t code : {RuleAction::kAllow, RuleAction::kDeny, RuleAction::kAsk, RuleAction::kNone})
            if (title == actionTitle(code)) copy->setAction(code);
    } else if (id == kCategory) {
        // As with Action, a title that matches no category code leaves the copy's category as it
        // was.
        const QString title = mPopUpItems.value(id).value(value.toInt());
        for (std::uint32_t code : {RuleCategory::kMain, RuleCategory::kQuit, RuleCategory::kReboot,
                                   RuleCategory::kSystem, RuleCategory::kNone})
            if (title == categoryTitle(code)) copy->setCategory(code);
    }
    send(copy);
}

// ---- Qt model ---------------------------------------------------------------

int RuleTableDataSource::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    // Only rules that pass the filters are rows.
    return static_cast<int>(mRows.size());
}

int RuleTableDataSource::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(kRuleTableColumns.size());
}

QVariant RuleTableDataSource::data(const QModelIndex& idx, int role) const {
    if (!idx.isValid() || idx.row() >= rowCount() || idx.column() >= columnCount()) return {};
    const QString id = identifierOf(idx.column());
    // On and Logging are checkbox columns: they answer CheckStateRole and show no display text.
    const bool check = id == kOn || id == kLogging;
    switch (role) {
        case Qt::CheckStateRole:
            if (!check) return {};
            return objectValue(id, idx.row()).toInt() == 1 ? Qt::Checked : Qt::Unchecked;
        case Qt::EditRole: return objectValue(id, idx.row());
        case Qt::DisplayRole: {
            if (check) return {};
            const QVariant v = objectValue(id, idx.row());
            // A pop-up index displays as its item title; the identifier fallback displays as its
            // own text.
            if ((id == kAction || id == kCategory) && v.typeId() == QMetaType::Int)
                return mPopUpItems.value(id).value(v.toInt());
            return v.toString();
        }
        case Qt::ToolTipRole:
            // The tooltip shows the full executable path, because the cell shows only the file
            // name.
            if (id == kApplication) return objectValue(id, idx.row());
            return {};
        default: return {};
    }
}

QVariant RuleTableDataSource::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    const QString id = identifierOf(section);
    // The On header is blank, and the Logging header reads Log.
    if (id == kOn || id == kLogging) return id == kOn ? QString() : QStringLiteral("Log");
    return id.isEmpty() ? QVariant() : QVariant(id);
}

Qt::ItemFlags RuleTableDataSource::flags(const QModelIndex& idx) const {
    // The invalid index, which is the space between and after rows, accepts drops, so rows land
    // between others.
    if (!idx.isValid()) return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    const QString id = identifierOf(idx.column());
    if (id == kOn || id == kLogging) f |= Qt::ItemIsUserCheckable;
    if (id == kAction || id == kCategory) f |= Qt::ItemIsEditable;
    return f;
}

bool RuleTableDataSource::setData(const QModelIndex& idx, const QVariant& value, int role) {
    if (!idx.isValid()) return false;
    const QString id = identifierOf(idx.column());
    if (role == Qt::CheckStateRole && (id == kOn || id == kLogging)) {
        // Qt::Checked becomes 1 and anything else 0, the values setObjectValue expects.
        setObjectValue(value.toInt() == Qt::Checked ? 1 : 0, id, idx.row());
    } else if (role == Qt::EditRole && (id == kAction || id == kCategory)) {
        setObjectValue(value, id, idx.row());
    }
    // The shown value changes with the echo, not here.
    return false;
}

QStringList RuleTableDataSource::mimeTypes() const { return {kDragType}; }

// Only the lowest selected row is dragged. Its row is kept in mDragIndex, and the payload is an
// empty kDragType entry that marks the drag as this model's own.
QMimeData* RuleTableDataSource::mimeData(const QModelIndexList& indexes) const {
    if (indexes.isEmpty()) return nullptr;
    int first = indexes.front().row();
    for (const QModelIndex& i : indexes) first = std::min(first, i.row());
    mDragIndex = first;
    auto* data = new QMimeData;  // the drag owns it
    data->setData(kDragType, QByteArray());
    return data;
}

bool RuleTableDataSource::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                          const QModelIndex& parent) const {
    if (!data || !data->hasFormat(kDragType)) return false;
    if (parent.isValid()) return false;  // onto a row
    // A row of -1 means after the last row. Dropping just above or just below the dragged row
    // would leave it in place, so those drops are refused: when dragging row 3, drops at 3 and 4
    // are refused.
    const int p = row < 0 ? rowCount() : row;
    return p != mDragIndex && p != mDragIndex + 1;
}

bool RuleTableDataSource::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                       const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent)) return false;
    const int p = row < 0 ? rowCount() : row;
    // p counts rows with the dragged row still present, so a downward move lands one row earlier.
    // Dragging row 1 to 5 gives target 4, and dragging row 5 to 1 gives 1.
    const int target = mDragIndex < p ? p - 1 : p;
    const RuleRef dragged = ruleAtIndexWithCategoryFilter(mDragIndex, mFilterCategory);
    const RuleRef beside = ruleAtIndexWithCategoryFilter(target, mFilterCategory);
    // The drag is over here, so the remembered row resets whether or not anything is sent.
    mDragIndex = 0;
    if (!dragged || !beside) return false;
    // A copy: the shown rule keeps its place and number until the echo.
    auto moved = std::make_shared<TarvelleRule>(dragged->values());
    // The copy takes the position of the rule now shown at the target row, so the peer places it
    // there; the table moves the row when the peer echoes the change.
    moved->setPosition(beside->position());
    send(moved);
    // The row does not move here; it moves when the echo arrives.
    return false;
}

}  // namespace tarvelle
