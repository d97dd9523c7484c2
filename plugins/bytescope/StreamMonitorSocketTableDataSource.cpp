/*
 * Shows the controller's stream list as a two-column table without owning it. setList resets the
 * whole model. The controller wraps each push onto the list in beginAppend and endAppend and
 * reports a changed byte total by row through streamChanged.
 */
#include "StreamMonitorSocketTableDataSource.h"

#include "StreamMonitorDataView.h"

namespace tarvelle::bytescope {

void StreamMonitorSocketTableDataSource::setList(const List* list) {
    beginResetModel();
    mList = list;
    endResetModel();
}

// With no list set the model has zero rows.
int StreamMonitorSocketTableDataSource::count() const { return mList ? static_cast<int>(mList->size()) : 0; }

QString StreamMonitorSocketTableDataSource::identifier(int column) {
    return column == kName ? QStringLiteral("name") : QStringLiteral("xfer");
}

// The new row's index is the current count, so this must run before the list grows and endAppend
// after it.
void StreamMonitorSocketTableDataSource::beginAppend() { beginInsertRows({}, count(), count()); }

void StreamMonitorSocketTableDataSource::endAppend() { endInsertRows(); }

void StreamMonitorSocketTableDataSource::streamChanged(int row) {
    // Rows outside the list are ignored, and only the byte cell is reported as changed.
    if (row < 0 || row >= count()) return;
    emit dataChanged(index(row, kXfer), index(row, kXfer), {Qt::DisplayRole});
}

int StreamMonitorSocketTableDataSource::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

int StreamMonitorSocketTableDataSource::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant StreamMonitorSocketTableDataSource::data(const QModelIndex& index, int role) const {
    // The display and user roles return the same values; rows past the end and other roles give an
    // empty variant.
    if (!index.isValid() || index.row() >= count() || (role != Qt::DisplayRole && role != Qt::UserRole)) return {};
    const StreamMonitorDataView& view = *(*mList)[static_cast<std::size_t>(index.row())];
    if (index.column() == kName) return view.name();
    // The byte total is returned as qulonglong.
    return QVariant::fromValue<qulonglong>(view.xfer());
}

QVariant StreamMonitorSocketTableDataSource::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only the two horizontal sections have headers; the user role gives the column identifier.
    if (orientation != Qt::Horizontal || section < 0 || section > 1) return {};
    if (role == Qt::UserRole) return identifier(section);
    if (role == Qt::DisplayRole) return section == kName ? tr("Remote Endpoint") : tr("Bytes");
    return {};
}

}  // namespace tarvelle::bytescope
