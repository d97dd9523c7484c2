/*
 * Runs one capture window for one rule: a table of streams keyed by remote endpoint text and a
 * scroll area showing the dump view of the selected stream, or an empty placeholder view without a
 * selection. addData routes each packet to its stream's view, creating it and announcing the new
 * table row first, and keeps a running byte total that the plug-in compares with its buffer limit.
 * Views and the window are owned here, so the scroll area is always emptied with takeWidget before
 * it gets another widget or is destroyed. An event filter tells a user's close apart from stop(),
 * which sets mHault before closing.
 */
#include "StreamMonitorController.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>

#include "StreamMonitorDataView.h"
#include "records/TarvellePckt.h"

namespace tarvelle::bytescope {

StreamMonitorController::StreamMonitorController(std::uint32_t pcktId, QObject* parent)
    : QObject(parent), mPcktId(pcktId) {
    mSocketSrc = new StreamMonitorSocketTableDataSource(this);
    // The table model reads the stream list directly, so rows must be announced through it
    // whenever mList grows.
    mSocketSrc->setList(&mList);

    mMonitorWin = std::make_unique<QWidget>();
    mMonitorWin->setObjectName("mMonitorWin");
    mMonitorWin->setWindowTitle(tr("Stream Monitor: rule %1").arg(idText(pcktId)));
    mMonitorWin->resize(760, 420);

    // The table sits left and the dump right; only the dump side grows when the window is widened.
    auto* split = new QSplitter(Qt::Horizontal, mMonitorWin.get());
    mSocketTbl = new QTableView(split);
    mSocketTbl->setObjectName("mSocketTbl");
    mSocketTbl->setModel(mSocketSrc);
    mSocketTbl->setSelectionBehavior(QAbstractItemView::SelectRows);
    mSocketTbl->setSelectionMode(QAbstractItemView::SingleSelection);
    mSocketTbl->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mSocketTbl->verticalHeader()->hide();
    mSocketTbl->horizontalHeader()->setStretchLastSection(true);
    mSocketTbl->setColumnWidth(StreamMonitorSocketTableDataSource::kName, 150);

    mDataScrollView = new QScrollArea(split);
    mDataScrollView->setObjectName("mDataScrollView");
    // Not resizable: each view sets its own height as blocks arrive, and the scroll area scrolls
    // over it.
    mDataScrollView->setWidgetResizable(false);
    mDataScrollView->setBackgroundRole(QPalette::Base);
    split->setStretchFactor(1, 1);
    split->setSizes({240, 520});

    mPauseBtn = new QPushButton(tr("Pause"), mMonitorWin.get());
    mPauseBtn->setObjectName("mPauseBtn");
    mPauseBtn->setCheckable(true);
    mClearBtn = new QPushButton(tr("Clear"), mMonitorWin.get());
    mClearBtn->setObjectName("mClearBtn");
    mClearBtn->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(mPauseBtn);
    buttons->addWidget(mClearBtn);
    auto* layout = new QVBoxLayout(mMonitorWin.get());
    layout->addWidget(split, 1);
    layout->addLayout(buttons);

    mDataView = std::make_unique<StreamMonitorDataView>();
    mDataView->setObjectName("mDataView");
    mDataView->setScrollView(mDataScrollView);
    // The placeholder fills the dump side until a stream is selected.
    show(mDataView.get());

    connect(mPauseBtn, &QPushButton::toggled, this, &StreamMonitorController::actionPause);
    connect(mClearBtn, &QPushButton::clicked, this, &StreamMonitorController::actionClear);
    connect(mSocketTbl->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &StreamMonitorController::socketSelection);
    // The filter only watches for the Close event; see eventFilter.
    mMonitorWin->installEventFilter(this);

    mMonitorWin->show();
    mMonitorWin->raise();
    mMonitorWin->activateWindow();
}

QString StreamMonitorController::idText(std::uint32_t pcktId) {
    // Eight hex digits padded with zeros, e.g. 255 gives "0x000000ff".
    return QStringLiteral("0x%1").arg(pcktId, 8, 16, QLatin1Char('0'));
}

StreamMonitorController::~StreamMonitorController() {
    // Set before the window goes so no close during teardown is reported as the user's.
    mHault = true;
    // The views are ours, not the scroll area's.
    if (mDataScrollView) mDataScrollView->takeWidget();
    mMonitorWin.reset();
}

void StreamMonitorController::stop() {
    mHault = true;
    if (mMonitorWin) mMonitorWin->close();
}

StreamMonitorDataView* StreamMonitorController::stream(int row) const {
    // Row -1, the value for no selection, and rows past the end both give nullptr.
    return row >= 0 && row < streamCount() ? mList[static_cast<std::size_t>(row)].get() : nullptr;
}

StreamMonitorDataView* StreamMonitorController::shownView() const {
    return qobject_cast<StreamMonitorDataView*>(mDataScrollView->widget());
}

int StreamMonitorController::selectedRow() const {
    const QModelIndexList rows = mSocketTbl->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void StreamMonitorController::show(StreamMonitorDataView* view) {
    StreamMonitorDataView* current = shownView();
    if (current != view) {
        // The outgoing view's scroll position is kept so it comes back when the stream is selected
        // again.
        if (current) current->setSavedScroll(mDataScrollView->verticalScrollBar()->value());
        // Taken out before setWidget, since setting a new widget would otherwise delete the view
        // that was held.
        mDataScrollView->takeWidget();
        mDataScrollView->setWidget(view);
        view->show();
        mDataScrollView->verticalScrollBar()->setValue(view->savedScroll());
    }
    mDataScrollView->viewport()->update();
}

void StreamMonitorController::clear() {
    for (auto& view : mList) view->clear();
    mByteCount = 0;
    mDataScrollView->viewport()->update();
}

void StreamMonitorController::addData(const TarvellePckt& pckt) {
    // Packets that arrive while paused are dropped, not held for later.
    if (mPaused) return;
    const std::string key = pckt.hrRemAddrPort();
    auto it = mListByName.find(key);
    int row = 0;
    if (it == mListByName.end()) {
        auto made = std::make_unique<StreamMonitorDataView>();
        made->setScrollView(mDataScrollView);
        made->setName(QString::fromStdString(key));
        // The new stream gets the next row, and its index is stored under the endpoint text so
        // later packets find it without a search.
        row = streamCount();
        // The model is told before and after the append so the table inserts exactly one row.
        mSocketSrc->beginAppend();
        mList.push_back(std::move(made));
        mListByName.emplace(key, row);
        mSocketSrc->endAppend();
    } else {
        row = it->second;
    }
    StreamMonitorDataView* view = mList[static_cast<std::size_t>(row)].get();
    const std::uint64_t before = view->buffered();
    view->addPckt(pckt);
    // Counted as the change in the view's buffer, so a packet without payload, which the view
    // ignores, adds nothing.
    mByteCount += view->buffered() - before;
    mSocketSrc->streamChanged(row);
}

void StreamMonitorController::actionPause(bool paused) {
    mPaused = paused;
    // Keeps the button in step when the slot is called directly; when the button's own toggle
    // calls it the states already match, so there is no loop.
    if (mPauseBtn->isChecked() != paused) mPauseBtn->setChecked(paused);
}

void StreamMonitorController::actionClear() {
    StreamMonitorDataView* view = stream(selectedRow());
    if (!view) return;
    // Clamped so the unsigned total cannot wrap below zero if it is smaller than the stream's
    // buffer.
    mByteCount -= std::min(mByteCount, view->buffered());
    view->clear();
    mDataScrollView->viewport()->update();
}

void StreamMonitorController::socketSelection() {
    StreamMonitorDataView* view = stream(selectedRow());
    show(view ? view : mDataView.get());
    // Clear is offered only while a real stream, not the placeholder, is shown.
    mClearBtn->setEnabled(view != nullptr);
}

bool StreamMonitorController::eventFilter(QObject* watched, QEvent* event) {
    // Only the first Close with mHault unset emits closedByUser; the event still goes on to the
    // base class, so the window closes either way.
    if (watched == mMonitorWin.get() && event->type() == QEvent::Close && !mHault) {
        mHault = true;
        emit closedByUser(mPcktId);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tarvelle::bytescope
