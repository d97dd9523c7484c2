/*
 * Builds the monitor window: a headerless, read-only, single-selection table over ApplTableModel
 * with AM_ApplCell drawing column 0, and a plain-text status label beneath it. The window holds
 * the shared data source, so the model's reference to it stays valid for the window's lifetime.
 */
#include "ApplMonitorWindow.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QVBoxLayout>

#include "ApplTableModel.h"

namespace tarvelle::socketlist {

ApplMonitorWindow::ApplMonitorWindow(std::shared_ptr<AM_ApplTableDataSource> source, QWidget* parent)
    : QWidget(parent), mSource(std::move(source)) {
    setObjectName(QStringLiteral("mMainWin"));
    setWindowTitle(QStringLiteral("Application Monitor"));
    resize(300, 400);
    auto* layout = new QVBoxLayout(this);
    // Parented to the window, and it reads the source this window keeps alive.
    mModel = new ApplTableModel(*mSource, this);
    mMainTbl = new QTableView(this);
    mMainTbl->setObjectName(QStringLiteral("mMainTbl"));
    mMainTbl->setModel(mModel);
    mMainTbl->setItemDelegateForColumn(0, new AM_ApplCell(mMainTbl));
    mMainTbl->horizontalHeader()->hide();
    mMainTbl->horizontalHeader()->setStretchLastSection(true);
    mMainTbl->verticalHeader()->hide();
    mMainTbl->verticalHeader()->setDefaultSectionSize(36);
    mMainTbl->setSelectionBehavior(QAbstractItemView::SelectRows);
    mMainTbl->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows cannot be edited from the table.
    mMainTbl->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mMainTbl->setShowGrid(false);
    layout->addWidget(mMainTbl);
    mMainInfoTxt = new QLabel(initialStatusText(), this);
    mMainInfoTxt->setObjectName(QStringLiteral("mMainInfoTxt"));
    // Plain text, so status text is never read as markup.
    mMainInfoTxt->setTextFormat(Qt::PlainText);
    // Stays disabled until the controller sees a valid row selected.
    mMainInfoTxt->setEnabled(false);
    layout->addWidget(mMainInfoTxt);
}

}  // namespace tarvelle::socketlist
