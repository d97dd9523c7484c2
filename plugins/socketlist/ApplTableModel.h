#pragma once
// The application table as the view sees it: a snapshot of the data source
// taken on the main thread at each reload, so the row count never changes
// under the view between reloads. Main thread only.

#include <QAbstractListModel>
#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>

#include "ApplTableDataSource.h"

namespace tarvelle::socketlist {

class ApplTableModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The row's status text ("2 connections").
    static constexpr int StatusRole = Qt::UserRole + 1;
    static constexpr int IconSide = 30;

    explicit ApplTableModel(AM_ApplTableDataSource& source, QObject* parent = nullptr);

    // reloadData: takes a new snapshot of the rows.
    void reloadData();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QPixmap iconFor(const AM_ApplObject& row) const;

    AM_ApplTableDataSource& mSource;
    std::vector<ApplRef> mRows;
    mutable QHash<const AM_ApplObject*, QPixmap> mPixmaps;
};

// AM_ApplCell: icon at the left, the name and the count below it.
class AM_ApplCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace tarvelle::socketlist
