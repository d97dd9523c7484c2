/*
 * Runs the log tab of the rule sheet: Pull sends one read of the latest log lines for the current
 * rule through the client, and the replies fill the LogrTableDataSource. The Bridge is the
 * callback object handed to the client with each request. It posts every reply to the main thread,
 * where selectLogrCallback keeps only the replies whose transaction matches mRead. Both reset and
 * a new Pull drop the outstanding handler first, so mRead is the only read whose replies are used.
 * setReading keeps the busy bar and the Pull button in step with that state.
 */
#include "RuleLogViewer.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <ctime>
#include <exception>

#include "LogrTableDataSource.h"
#include "base/Diagnostics.h"
#include "client/Tarvelle.h"
#include "client/TarvelleException.h"
#include "client/Utilities.h"
#include "records/TarvelleLogr.h"
#include "ui/MainThread.h"

namespace tarvelle {

// The kernel client's callback object: hands each reply to the main thread,
// where the receiver drops it once the viewer has gone. The members are set
// before any request and never change.
struct RuleLogViewer::Bridge {
    RuleLogViewer* viewer = nullptr;
    std::shared_ptr<MainThreadReceiver> mainThread = MainThreadReceiver::make();

    static Transaction::Selector replies() {
        // The selector captures nothing; the object it receives is cast back to Bridge, so it must
        // be the mBridge passed with the request in actionLoggingPull.
        return [](void* object, const TransRef& received, const Transaction::Context&) {
            auto* bridge = static_cast<Bridge*>(object);
            // Only the viewer pointer and the reply are captured; the Context is not forwarded, so
            // selectLogrCallback matches replies by transaction number instead.
            bridge->mainThread->post([v = bridge->viewer, received] { v->selectLogrCallback(received); });
        };
    }
};

RuleLogViewer::RuleLogViewer(Tarvelle& client, LogrTableDataSource& model, QWidget* parent)
    : QWidget(parent), mClient(client), mLogrSrc(model), mBridge(std::make_shared<Bridge>()) {
    // Set here, before any request can reach the bridge, as the bridge's members require.
    mBridge->viewer = this;
    setObjectName(QStringLiteral("mRuleLogViewer"));

    mRuleLoggingIdTxt = new QLabel(this);
    mRuleLoggingIdTxt->setObjectName(QStringLiteral("mRuleLoggingIdTxt"));
    mRuleLoggingIdTxt->setTextFormat(Qt::PlainText);
    mRuleLoggingIdTxt->setTextInteractionFlags(Qt::TextSelectableByMouse);
    mRuleLoggingInd = new QProgressBar(this);
    mRuleLoggingInd->setObjectName(QStringLiteral("mRuleLoggingInd"));
    mRuleLoggingInd->setTextVisible(false);
    mRuleLoggingInd->setFixedWidth(80);
    // A still spinner is not drawn, but keeps its place.
    QSizePolicy keep = mRuleLoggingInd->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    mRuleLoggingInd->setSizePolicy(keep);
    mRuleLoggingPullBtn = new QPushButton(QStringLiteral("Pull"), this);
    mRuleLoggingPullBtn->setObjectName(QStringLiteral("mRuleLoggingPullBtn"));
    mRuleLoggingPullBtn->setToolTip(QStringLiteral("Read the latest lines of today's log"));
    mRuleLoggingTbl = new QTableView(this);
    mRuleLoggingTbl->setObjectName(QStringLiteral("mRuleLoggingTbl"));
    mRuleLoggingTbl->setModel(&mLogrSrc);
    mRuleLoggingTbl->setSelectionBehavior(QAbstractItemView::SelectRows);
    mRuleLoggingTbl->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mRuleLoggingTbl->setWordWrap(false);
    mRuleLoggingTbl->setAlternatingRowColors(true);
    mRuleLoggingTbl->verticalHeader()->hide();
    mRuleLoggingTbl->verticalHeader()->setDefaultSectionSize(20);
    QHeaderView* header = mRuleLoggingTbl->horizontalHeader();
    header->setStretchLastSection(true);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Only the first four columns get fixed widths; any later column keeps the default width, and
    // the last one stretches.
    const int widths[] = {190, 170, 170, 90};
    for (int c = 0; c < static_cast<int>(std::size(widths)); ++c) header->resizeSection(c, widths[c]);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    bar->addWidget(mRuleLoggingIdTxt);
    bar->addStretch();
    bar->addWidget(mRuleLoggingInd);
    bar->addWidget(mRuleLoggingPullBtn);
    layout->addLayout(bar);
    layout->addWidget(mRuleLoggingTbl);

    connect(mRuleLoggingPullBtn, &QPushButton::clicked, this, &RuleLogViewer::actionLoggingPull);
    // Starts idle with no rule: the table and the id label are empty, and Pull is disabled because
    // mRule is null.
    reset(nullptr);
}

RuleLogViewer::~RuleLogViewer() {
    // Closing the receiver comes first, so closures already posted for this viewer are dropped
    // rather than run on a destroyed object; the client's handler is removed after that.
    mBridge->mainThread->close();
    dropRead();
}

// True only in the state that setReading(true) leaves: the bar is shown with the range 0..0.
// isVisibleTo(this) ignores whether the viewer itself is on screen.
bool RuleLogViewer::reading() const { return mRuleLoggingInd->isVisibleTo(this) && mRuleLoggingInd->maximum() == 0; }

void RuleLogViewer::setReading(bool reading) {
    // Pull stays disabled during a read and whenever no rule is set, for example after
    // reset(nullptr) for a new rule.
    mRuleLoggingPullBtn->setEnabled(!reading && mRule);
    // A range of nothing makes the bar turn.
    mRuleLoggingInd->setRange(0, reading ? 0 : 1);
    mRuleLoggingInd->setVisible(reading);
}

void RuleLogViewer::dropRead() {
    if (!mRead) return;
    // Clearing mRead also makes selectLogrCallback reject any reply of this read that is still
    // queued on the main thread.
    mClient.delLocalTransHandler(mRead);
    mRead.reset();
}

void RuleLogViewer::reset(const RuleRef& rule) {
    // A read of the previous rule must not fill this one's table.
    dropRead();
    mRule = rule;
    mLogrSrc.delAll();
    mLogrSrc.reloadData();
    setReading(false);
    // Shows the rule's created value and unique id as eight hex digits each, with 0 for an absent
    // value; a uniqueId of 42, for example, gives the second part 0000002a. A null rule leaves the
    // label empty.
    mRuleLoggingIdTxt->setText(
        rule ? QString::fromStdString(formatText("log dir: %08lx-%08lx",
                                                 static_cast<unsigned long>(rule->created().value_or(0)),
                                                 static_cast<unsigned long>(rule->uniqueId().value_or(0))))
             : QString());
}

void RuleLogViewer::actionLoggingPull() {
    if (!mRule) return;
    // A Pull during a read replaces that read, and the old handler goes before the new request so
    // its late replies stop matching.
    dropRead();
    setReading(true);
    mLogrSrc.delAll();
    mLogrSrc.reloadData();
    std::string failure;
    try {
        // The current time names today's log file.
        const auto date = static_cast<std::uint32_t>(std::time(nullptr));
        // Asks for up to kLineCount lines counted from the log's end; replies go through
        // Bridge::replies with mBridge as the object.
        mRead = TarvelleLogr::selectLogrForRule(mRule, date, kStartFromEnd, kLineCount, mBridge, Bridge::replies(),
                                                &mClient);
        // A returned transaction means the request is out; the spinner keeps turning until the
        // end-of-log reply arrives.
        if (mRead) return;
        failure = "The request was refused.";
    } catch (const TarvelleException& e) {
        failure = e.name() + ": " + e.reason();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Nothing will answer: back to idle, so Pull can be tried again.
    mRead.reset();
    setReading(false);
    diag("RuleLogViewer::actionLoggingPull", "%s", failure.c_str());
    // The failure text is captured by value, so the error is shown through MainThread::post
    // instead of from inside this slot.
    MainThread::post([failure] { Utilities::doError("The log could not be read.", failure); });
}

void RuleLogViewer::selectLogrCallback(const TransRef& received) {
    // A reply of a read that was dropped, or of someone else's.
    if (!received || !mRead || received->mesg()->tran() != mRead->mesg()->tran()) return;
    auto body = std::dynamic_pointer_cast<TarvelleLogr>(received->body());
    // Each reply carrying a nonempty data line adds one row; the table is reloaded again once the
    // end of the log arrives.
    if (body && !body->data().value_or(std::string()).empty()) {
        mLogrSrc.addLogr(body);
        return;
    }
    // A reply with no data that is not the end of the log is ignored, and the read stays open.
    if (received->mesg()->act3() != Act3::kEndOfLog) return;
    // End of the log: the handler is removed, the viewer goes idle and the collected rows are
    // shown.
    dropRead();
    setReading(false);
    mLogrSrc.reloadData();
}

}  // namespace tarvelle
