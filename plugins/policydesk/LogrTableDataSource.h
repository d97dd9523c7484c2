#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvelle {

class TarvelleLogr;

// The log viewer's rows: one per log line, each the line's TAB-separated
// fields. Rows are collected by addLogr without touching the table and shown
// together by reloadData, so a read of many replies redraws once. Until that
// reload the table keeps the rows it was last given; one the list no longer
// holds reads "<ack!>". Owner: the main thread; the list has its own lock.
class LogrTableDataSource : public QAbstractTableModel {
    Q_OBJECT
public:
    using Logr = QStringList;
    // The columns' identifiers, in table order, and the field each shows.
    static const QStringList kColumns;
    static inline const QString kMissingRow = QStringLiteral("<ack!>");

    explicit LogrTableDataSource(QObject* parent = nullptr);

    // addLogr: -- appends a row for every line of the record's text with four
    // fields or more; shorter lines are dropped. Answers the record.
    std::shared_ptr<TarvelleLogr> addLogr(std::shared_ptr<TarvelleLogr> logr);
    void delAll();
    // Out of range: nothing.
    void delLogrAtIndex(int i);
    int count() const;
    // Out of range: an empty row.
    Logr logrAtIndex(int i) const;
    std::vector<Logr> getArray() const;

    // tableView:objectValueForTableColumn:row:
    QString objectValue(const QString& column, int row) const;
    // The table shows what the list holds now.
    void reloadData();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The column's title; with Qt::UserRole its identifier.
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    // The rows are read-only.
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    mutable std::mutex mLock;  // mLogrs
    std::vector<Logr> mLogrs;
    int mShown = 0;  // rows the table was last given; main thread only
};

}  // namespace tarvelle
