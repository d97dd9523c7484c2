#pragma once
// The monitor window: the application table and the status line. Main
// thread only; it keeps the data source alive for its model.

#include <QWidget>

#include <memory>

#include "ApplTableDataSource.h"

class QLabel;
class QTableView;

namespace tarvelle::socketlist {

class ApplTableModel;

class ApplMonitorWindow : public QWidget {
    Q_OBJECT
public:
    explicit ApplMonitorWindow(std::shared_ptr<AM_ApplTableDataSource> source, QWidget* parent = nullptr);

    QTableView* table() const { return mMainTbl; }
    QLabel* statusLine() const { return mMainInfoTxt; }
    ApplTableModel* model() const { return mModel; }

private:
    std::shared_ptr<AM_ApplTableDataSource> mSource;
    ApplTableModel* mModel;
    QTableView* mMainTbl;
    QLabel* mMainInfoTxt;
};

}  // namespace tarvelle::socketlist
