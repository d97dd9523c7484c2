#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "client/UserGroupLists.h"
#include "records/TarvelleRule.h"

namespace tarvelle {

class Tarvelle;

// The model behind the rule window's table: the rules the kernel peer listed or
// echoed, in its order, with the window's type and category filters. It holds
// the peer's whole list, so that each rule's place is its position in the
// peer, and shows the rules of it that are not the system's own (term 2). Edits and drops are sent
// to the peer as updates; the held rules change only through the controller
// applying the echoes. Main thread only.
class RuleTableDataSource : public QAbstractTableModel {
    Q_OBJECT
public:
    // The drag type of a rule within the table.
    static inline const QString kDragType = QStringLiteral("TarvelleRule");
    // The system's own rules (handler rules, the daemon's fixed rule) are held
    // for their places and not shown; the table shows what the daemon keeps.
    static constexpr std::uint32_t kHiddenTerm = RuleTerm::kSystem;

    struct Accounts {
        std::function<AccountList()> users;
        std::function<AccountList()> groups;
    };

    // initWithName:
    RuleTableDataSource(const QString& name, Tarvelle& client, Accounts accounts, QObject* parent = nullptr);

    // The model's column number of an identifier, -1 for none.
    static int columnOf(const QString& identifier);
    static QString identifierOf(int column);

    QString name() const { return mName; }
    void showServiceNames(bool show);
    bool showsServiceNames() const { return mShowServiceNames; }
    // none, 0 or 1: no filter. The rows are rebuilt.
    void filterByType(std::optional<std::uint32_t> type);
    void filterByCategory(std::optional<std::uint32_t> category);
    std::optional<std::uint32_t> typeFilter() const { return mFilterType; }
    std::optional<std::uint32_t> categoryFilter() const { return mFilterCategory; }

    // The items of the pop-up cells of "Action" and "Category", which the cell
    // values index.
    void setPopUpItems(const QString& identifier, const QStringList& items);
    QStringList popUpItems(const QString& identifier) const { return mPopUpItems.value(identifier); }

    // addRule:atIndex: -- a held rule equal to it takes its values in place;
    // otherwise stored at the index (appended when out of range). The rule given.
    RuleRef addRule(RuleRef rule, int index);
    RuleRef addRule(RuleRef rule) { return addRule(std::move(rule), -1); }
    RuleRef addRuleToTop(RuleRef rule) { return addRule(std::move(rule), 0); }
    void delRuleAtIndex(int index);
    // Every held rule equal to it.
    void delRule(const RuleRef& rule);
    void delRuleWithId(std::uint32_t ruleId);
    void delAll();
    void updatePositionValues();
    // A listed or inserted rule: the held one equal to it (same creation time
    // and unique id) moves to the index and takes its values; otherwise it is
    // added there.
    void placeRule(const RuleRef& rule, int index);
    // An updated rule: the held one with the rule id moves to the index of the
    // values' position and takes them; nothing when none is held.
    void updateRuleWithId(std::uint32_t ruleId, const RuleRef& values);
    // The held rule takes the values in place and keeps its index.
    void setRuleValues(int index, const ValueMap& values);
    // Moves the held rule to the index it has once taken out (appended when out
    // of range), keeping the rules between in their order.
    void moveRule(const RuleRef& rule, int index);
    // The held rule of the listed one's identity takes its match count and last
    // match; nothing else of it changes.
    void setMatchValues(const TarvelleRule& listed);

    int count() const { return static_cast<int>(mRules.size()); }
    // Looked for from guess outwards; -1 when none.
    int indexOfRuleWithId(std::uint32_t ruleId, int guess = 0) const;
    RuleRef ruleWithId(std::uint32_t ruleId) const;
    // None outside the list.
    RuleRef ruleAtIndex(int index) const;
    const std::vector<RuleRef>& getRulesArray() const;
    // ruleAtIndex:withCategoryFilter: -- the rule shown at the row under that
    // category filter and the model's type filter.
    RuleRef ruleAtIndexWithCategoryFilter(int row, std::optional<std::uint32_t> categoryFilter) const;
    // ruleAtIndex:usingCategoryFilter:
    RuleRef ruleAtIndexUsingCategoryFilter(int row, bool useFilter) const;
    // The table row of a held rule, -1 when it is not shown.
    int rowOfRule(const RuleRef& rule) const;
    std::int64_t matchCountTotal() const { return mMatchCount; }

    // tableView:objectValueForTableColumn:row:
    QVariant objectValue(const QString& identifier, int row) const;
    // tableView:setObjectValue:forTableColumn:row: -- sends a changed copy.
    void setObjectValue(const QVariant& value, const QString& identifier, int row);
    // The row at which the current drag began.
    int dragIndex() const { return mDragIndex; }

    // QAbstractItemModel
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    // Sends the dragged rule with its new position and answers false: the
    // table follows the echo.
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }

signals:
    // A request could not be queued ("AddTransException"); the model is unchanged.
    void sendFailed(const QString& name, const QString& reason);

private:
    bool passes(const TarvelleRule& rule, std::optional<std::uint32_t> categoryFilter) const;
    bool shown(const TarvelleRule& rule) const { return passes(rule, mFilterCategory); }
    // Row of the list index when shown, else the row it would take.
    int rowForIndex(int index, bool* isShown = nullptr) const;
    // Looked for from guess outwards (-1: from the end).
    int indexOfRule(const TarvelleRule* rule, int guess = -1) const;
    const TarvelleRule* heldEqual(const TarvelleRule& rule) const;
    void rebuildRows();
    void insertAt(int index, RuleRef rule);
    void removeAt(int index);
    // Renumbers the indices from..end; tells the table which positions changed.
    void renumberFrom(int from, int end = std::numeric_limits<int>::max());
    // Writes the positions of the rules up to the index into them.
    void numberUpTo(int at) const;
    void showRowChange(int index, bool wasShown);
    void keyRule(const TarvelleRule* rule);
    void unkeyRule(const TarvelleRule* rule);
    void send(const RuleRef& rule);

    Tarvelle& mClient;
    Accounts mAccounts;
    std::vector<RuleRef> mRules;
    QStringList mActions;
    QStringList mCategories;
    QString mName;
    std::optional<std::uint32_t> mFilterType;
    std::optional<std::uint32_t> mFilterCategory;
    mutable int mDragIndex = 0;
    std::int64_t mMatchCount = 0;
    bool mShowServiceNames = false;
    QHash<QString, QStringList> mPopUpItems;
    // The list indices of the shown rules, ascending.
    std::vector<int> mRows;
    // Rules with an identity, by created and unique id, for the adds of a listing.
    std::unordered_map<std::uint64_t, const TarvelleRule*> mByIdentity;
    // Rules by rule id, for the echoes of updates and deletes.
    std::unordered_map<std::uint32_t, const TarvelleRule*> mById;
    // The rules below this index carry their position.
    mutable int mNumberedUpTo = 0;
    std::recursive_mutex mLock;
};

}  // namespace tarvelle
