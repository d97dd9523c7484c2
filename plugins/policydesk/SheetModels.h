#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <memory>
#include <vector>

#include "records/TarvelleRuleParts.h"

namespace tarvelle {

// The models of the edit sheet's tables and of the log viewer. For now they
// hold what start-up gives them and show no rows of their own.
class ConnTableDataSource : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& = {}) const override { return 0; }
    int columnCount(const QModelIndex& = {}) const override { return 0; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
};

class LogrTableDataSource : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& = {}) const override { return 0; }
    int columnCount(const QModelIndex& = {}) const override { return 0; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
};

class ApplOutlineDataSource : public QAbstractItemModel {
    Q_OBJECT
public:
    using QAbstractItemModel::QAbstractItemModel;
    QModelIndex index(int, int, const QModelIndex& = {}) const override { return {}; }
    QModelIndex parent(const QModelIndex&) const override { return {}; }
    int rowCount(const QModelIndex& = {}) const override { return 0; }
    int columnCount(const QModelIndex& = {}) const override { return 0; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
};

// The local users (or groups) offered in the edit sheet.
template <class Entry>
class AccountEntries {
public:
    void delAll() { mEntries.clear(); }
    void add(std::shared_ptr<Entry> entry) { mEntries.push_back(std::move(entry)); }
    const std::vector<std::shared_ptr<Entry>>& entries() const { return mEntries; }

private:
    std::vector<std::shared_ptr<Entry>> mEntries;
};

class UserTableDataSource : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void delAll() { mUsers.delAll(); }
    void addUser(std::shared_ptr<TarvelleUser> user) { mUsers.add(std::move(user)); }
    const std::vector<std::shared_ptr<TarvelleUser>>& users() const { return mUsers.entries(); }
    int rowCount(const QModelIndex& = {}) const override { return 0; }
    int columnCount(const QModelIndex& = {}) const override { return 0; }
    QVariant data(const QModelIndex&, int) const override { return {}; }

private:
    AccountEntries<TarvelleUser> mUsers;
};

class GroupTableDataSource : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void delAll() { mGroups.delAll(); }
    void addGroup(std::shared_ptr<TarvelleGroup> group) { mGroups.add(std::move(group)); }
    const std::vector<std::shared_ptr<TarvelleGroup>>& groups() const { return mGroups.entries(); }
    int rowCount(const QModelIndex& = {}) const override { return 0; }
    int columnCount(const QModelIndex& = {}) const override { return 0; }
    QVariant data(const QModelIndex&, int) const override { return {}; }

private:
    AccountEntries<TarvelleGroup> mGroups;
};

}  // namespace tarvelle
