// The stream table's model: one row per stream in the order of its first
// packet; columns "name" (remote endpoint) and "xfer" (payload bytes so far).
#pragma once

#include <QAbstractTableModel>
#include <memory>
#include <vector>

namespace tarvelle::bytescope {

class StreamMonitorDataView;

class StreamMonitorSocketTableDataSource : public QAbstractTableModel {
    Q_OBJECT
public:
    using List = std::vector<std::unique_ptr<StreamMonitorDataView>>;
    enum Column { kName = 0, kXfer = 1 };

    explicit StreamMonitorSocketTableDataSource(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // The controller's stream list, which it owns and this reads.
    void setList(const List* list);
    int count() const;
    // Column identifiers, for the header's user role.
    static QString identifier(int column);

    // Called by the controller around its list changes.
    void beginAppend();
    void endAppend();
    void streamChanged(int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const List* mList = nullptr;
};

}  // namespace tarvelle::bytescope
