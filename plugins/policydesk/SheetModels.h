#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "RuleSheetSaver.h"
#include "client/UserGroupLists.h"
#include "records/TarvelleRuleFields.h"

namespace tarvelle {

// The rows of an edit-sheet table: shared entries in table order, reordered
// by dragging one row between two others.
template <class Entry>
class EntryTable : public QAbstractTableModel {
public:
    using Ref = std::shared_ptr<Entry>;
    EntryTable(QStringList columns, QString dragType, QObject* parent)
        : QAbstractTableModel(parent), mColumns(std::move(columns)), mDragType(std::move(dragType)) {}

    Ref add(Ref e) { return addAt(std::move(e), count()); }
    Ref addAt(Ref e, int i) {
        if (!e || i < 0 || i > count()) return e;
        beginInsertRows({}, i, i);
        mEntries.insert(mEntries.begin() + i, e);
        endInsertRows();
        return e;
    }
    Ref addToTop(Ref e) { return addAt(std::move(e), 0); }
    void delAt(int i) {
        if (i < 0 || i >= count()) return;
        beginRemoveRows({}, i, i);
        mEntries.erase(mEntries.begin() + i);
        endRemoveRows();
    }
    void delAll() {
        beginResetModel();
        mEntries.clear();
        endResetModel();
    }
    int count() const { return static_cast<int>(mEntries.size()); }
    const std::vector<Ref>& entries() const { return mEntries; }
    Ref at(int i) const { return i >= 0 && i < count() ? mEntries[i] : nullptr; }
    const QStringList& columns() const { return mColumns; }
    int dragIndex() const { return mDragIndex; }

    int rowCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : count(); }
    int columnCount(const QModelIndex& p = {}) const override {
        return p.isValid() ? 0 : static_cast<int>(mColumns.size());
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < mColumns.size())
            return mColumns[section];
        return QAbstractTableModel::headerData(section, o, role);
    }
    // Rows are dragged; drops go between them (the root takes them), never onto one.
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags f = QAbstractTableModel::flags(index);
        return index.isValid() ? f | Qt::ItemIsDragEnabled : f | Qt::ItemIsDropEnabled;
    }

    // Only one row moves per drag, the first of those dragged; nothing but
    // the row travels, so only this table's own drag is taken.
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction | Qt::CopyAction; }
    QStringList mimeTypes() const override { return {mDragType}; }
    QMimeData* mimeData(const QModelIndexList& indexes) const override {
        if (indexes.isEmpty()) return nullptr;
        int first = indexes.front().row();
        for (const QModelIndex& i : indexes) first = std::min(first, i.row());
        mDragIndex = first;
        auto* data = new QMimeData;  // owned by the drag
        data->setData(mDragType, QByteArray::number(first));
        mDragData = data;
        return data;
    }
    // row: the row the dragged one goes above; -1 (or the count) after the last.
    bool canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent) const override {
        if (!data || data != mDragData || !data->hasFormat(mDragType) || parent.isValid()) return false;
        const int target = row < 0 ? count() : row;
        return mDragIndex >= 0 && mDragIndex < count() && target != mDragIndex && target != mDragIndex + 1;
    }
    // Moves the row itself. The view then asks to remove the dragged rows, as
    // it would after a copy; this model has no removeRows, so nothing goes.
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override {
        if (!canDropMimeData(data, action, row, column, parent)) return false;
        const int target = row < 0 ? count() : row;
        const int from = mDragIndex;
        beginMoveRows({}, from, from, {}, target);
        Ref moving = mEntries[from];
        mEntries.erase(mEntries.begin() + from);
        mEntries.insert(mEntries.begin() + (from < target ? target - 1 : target), std::move(moving));
        endMoveRows();
        mDragIndex = 0;
        mDragData = nullptr;
        return true;
    }

protected:
    int column(const QString& name) const { return static_cast<int>(mColumns.indexOf(name)); }
    void changedRow(int row) { emit dataChanged(index(row, 0), index(row, columnCount() - 1)); }

private:
    QStringList mColumns;
    QString mDragType;
    std::vector<Ref> mEntries;
    mutable int mDragIndex = 0;
    mutable QPointer<QMimeData> mDragData;  // what the current drag carries
};

// Users or groups: "Enabled", "ID", "Name". Names come from the local list at
// display time.
template <class Entry>
class AccountTable : public EntryTable<Entry> {
public:
    using Base = EntryTable<Entry>;
    using Lookup = std::function<AccountList()>;
    AccountTable(QString dragType, QObject* parent)
        : Base({QStringLiteral("Enabled"), QStringLiteral("ID"), QStringLiteral("Name")}, std::move(dragType),
               parent) {}

    void setLocalAccounts(Lookup lookup) { mLookup = std::move(lookup); }

    // A row for each local account, by number (the list is keyed by the id's text).
    void addLocalAccounts(const AccountList& list) {
        if (!list) return;
        std::vector<const AccountEntry*> byId;
        for (const auto& [idText, entry] : *list) byId.push_back(&entry);
        std::stable_sort(byId.begin(), byId.end(), [](const AccountEntry* a, const AccountEntry* b) {
            return a->id.value_or(INT64_MAX) < b->id.value_or(INT64_MAX);
        });
        for (const AccountEntry* entry : byId) {
            ValueMap values;
            if (entry->name) values["name"] = *entry->name;
            if (entry->realname && std::is_same_v<Entry, TarvelleUser>) values["realname"] = *entry->realname;
            const char* idKey = std::is_same_v<Entry, TarvelleUser> ? "uid" : "gid";
            if (entry->id) values[idKey] = static_cast<std::uint32_t>(*entry->id);
            Base::add(std::make_shared<Entry>(values));
        }
    }

    // Every row reads as off.
    void disableAll() {
        for (const auto& e : Base::entries()) e->setEnabled(std::nullopt);
        if (Base::count() > 0) emit Base::dataChanged(Base::index(0, 0), Base::index(Base::count() - 1, 0));
    }
    // The first row with that id takes the flag; no such row: nothing.
    bool setEnabledForId(bool on, std::uint32_t id) {
        for (int i = 0; i < Base::count(); ++i) {
            if (idOf(*Base::at(i)) != id) continue;
            Base::at(i)->setEnabled(on ? 1 : 0);
            emit Base::dataChanged(Base::index(i, 0), Base::index(i, 0));
            return true;
        }
        return false;
    }
    // Switches every row off, then on as the rule lists them. An id the local
    // list lacks gets a row of its own, so saving never widens the rule.
    void showRuleEntries(const List* ruleEntries) {
        disableAll();
        if (!ruleEntries) return;
        for (const ListItem& item : *ruleEntries) {
            const auto* ref = std::get_if<CodableRef>(&item);
            auto e = ref ? std::dynamic_pointer_cast<Entry>(*ref) : nullptr;
            if (!e || !idOf(*e)) continue;
            const bool on = e->enabled().value_or(0) != 0;
            if (setEnabledForId(on, *idOf(*e))) continue;
            auto row = std::make_shared<Entry>();
            setIdOf(*row, *idOf(*e));
            row->setEnabled(on ? 1 : 0);
            Base::add(row);
        }
    }

    QVariant data(const QModelIndex& index, int role) const override {
        auto e = Base::at(index.row());
        if (!e || !index.isValid()) return {};
        switch (index.column()) {
            case 0:
                if (role == Qt::CheckStateRole)
                    return e->enabled().value_or(0) != 0 ? Qt::Checked : Qt::Unchecked;
                return {};
            case 1:
                if (role == Qt::DisplayRole && idOf(*e)) return static_cast<qulonglong>(*idOf(*e));
                return {};
            case 2:
                if (role == Qt::DisplayRole) return nameOf(*e);
                return {};
        }
        return {};
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        auto e = Base::at(index.row());
        if (!e || index.column() != 0 || role != Qt::CheckStateRole || !value.isValid()) return false;
        e->setEnabled(value.toInt() != 0 ? 1 : 0);
        emit Base::dataChanged(index, index);
        return true;
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags f = Base::flags(index);
        if (index.isValid() && index.column() == 0) f |= Qt::ItemIsUserCheckable;
        return f;
    }

private:
    static std::optional<std::uint32_t> idOf(const Entry& e) {
        if constexpr (std::is_same_v<Entry, TarvelleUser>)
            return e.uid();
        else
            return e.gid();
    }
    static void setIdOf(Entry& e, std::uint32_t id) {
        if constexpr (std::is_same_v<Entry, TarvelleUser>)
            e.setUid(id);
        else
            e.setGid(id);
    }
    QString nameOf(const Entry& e) const {
        const auto id = idOf(e);
        if (!id) return {};
        if (const AccountList list = mLookup ? mLookup() : nullptr) {
            auto it = list->find(std::to_string(*id));
            if (it != list->end() && it->second.name) return QString::fromStdString(*it->second.name);
        }
        // Not a local account (any more): shown by number.
        return QString::number(*id);
    }

    Lookup mLookup;
};

class UserTableDataSource : public AccountTable<TarvelleUser> {
    Q_OBJECT
public:
    explicit UserTableDataSource(QObject* parent = nullptr)
        : AccountTable(QStringLiteral("TarvelleUser"), parent) {}
    std::shared_ptr<TarvelleUser> addUser(std::shared_ptr<TarvelleUser> user) { return add(std::move(user)); }
    void delUserAtIndex(int i) { delAt(i); }
    const std::vector<std::shared_ptr<TarvelleUser>>& users() const { return entries(); }
    bool setEnabledForUid(bool on, std::uint32_t uid) { return setEnabledForId(on, uid); }
};

class GroupTableDataSource : public AccountTable<TarvelleGroup> {
    Q_OBJECT
public:
    explicit GroupTableDataSource(QObject* parent = nullptr)
        : AccountTable(QStringLiteral("TarvelleGroup"), parent) {}
    std::shared_ptr<TarvelleGroup> addGroup(std::shared_ptr<TarvelleGroup> group) { return add(std::move(group)); }
    void delGroupAtIndex(int i) { delAt(i); }
    const std::vector<std::shared_ptr<TarvelleGroup>>& groups() const { return entries(); }
    bool setEnabledForGid(bool on, std::uint32_t gid) { return setEnabledForId(on, gid); }
};

// Connections: "OnOff", "Address", "Port", "Direction", "Protocol", "Endpoint".
// The three pop-up columns edit an item index (Qt::EditRole) and show its title.
class ConnTableDataSource : public EntryTable<TarvelleConn> {
    Q_OBJECT
public:
    enum Column { kOnOff, kAddress, kPort, kDirection, kProtocol, kEndpoint };
    explicit ConnTableDataSource(QObject* parent = nullptr);

    std::shared_ptr<TarvelleConn> addConn(std::shared_ptr<TarvelleConn> c) { return add(std::move(c)); }
    void delConnAtIndex(int i) { delAt(i); }
    std::shared_ptr<TarvelleConn> connAtIndex(int i) const { return at(i); }
    void showServiceNames(bool on) { mShowServiceNames = on; }

    // The pop-up items of a column, in index order, and the code mapping.
    static QStringList popupTitles(int column);
    static std::optional<int> popupIndex(int column, std::uint32_t code);
    static std::optional<std::uint32_t> popupCode(int column, int index);
    // A new row: on, remote, outgoing, TCP, port 80, any address.
    static std::shared_ptr<TarvelleConn> newConnection();

    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    // A typed address or port that does not parse; the row keeps its value.
    void entryRejected(int row, int column, const QString& message);

private:
    bool mShowServiceNames = false;
};

// Applications with their chains: an application row, then one row per path.
class ApplOutlineDataSource : public QAbstractItemModel {
    Q_OBJECT
public:
    using Appls = std::vector<std::shared_ptr<TarvelleAppl>>;
    using QAbstractItemModel::QAbstractItemModel;

    std::shared_ptr<TarvelleAppl> addAppl(std::shared_ptr<TarvelleAppl> a);
    void delAll();
    int count() const { return static_cast<int>(mAppls.size()); }
    const Appls& appls() const { return mAppls; }
    // The outline row an index stands for, as the chain edits take it.
    static std::optional<ApplSelection> selectionOf(const QModelIndex& index);
    // The add and delete buttons.
    void addApplication(const QModelIndex& selected, const std::string& path);
    void deleteApplication(const QModelIndex& selected);
    // Last names of the chain's paths, joined by " <- ".
    static QString chainLabel(const TarvelleAppl& a);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& = {}) const override { return 2; }
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    // Applications and paths come and go only through the buttons.
    Qt::DropActions supportedDropActions() const override { return Qt::IgnoreAction; }
    bool canDropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) const override {
        return false;
    }
    bool dropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) override { return false; }

private:
    Appls mAppls;
};

}  // namespace tarvelle
