#pragma once

#include <QWidget>
#include <memory>

#include "client/Transaction.h"
#include "records/TarvelleRule.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableView;

namespace tarvelle {

class LogrTableDataSource;
class Tarvelle;

// The log tab of the rule edit sheet: reads the latest lines of the rule
// under edit from the daemon, through the kernel peer, newest first.
// Lives on the main thread; replies come from the client's processor thread
// and are handed to the main thread in arrival order. Only the current read's
// replies count: a new read or another rule drops the old read's handler.
class RuleLogViewer : public QWidget {
    Q_OBJECT
public:
    // Newest line first, at most this many lines.
    static constexpr std::uint32_t kStartFromEnd = kLogFromEnd;
    static constexpr std::uint32_t kLineCount = 100;

    RuleLogViewer(Tarvelle& client, LogrTableDataSource& model, QWidget* parent = nullptr);
    ~RuleLogViewer() override;

    // The sheet opens: rows emptied, idle; Pull enabled for an existing rule
    // (rule given), disabled for a new one (none).
    void reset(const RuleRef& rule);

    // The reply handler, on the main thread.
    void selectLogrCallback(const TransRef& received);

    const RuleRef& rule() const { return mRule; }
    // The request of the read under way, none when idle.
    const TransRef& currentRead() const { return mRead; }
    bool reading() const;
    QPushButton* pullButton() const { return mRuleLoggingPullBtn; }
    QTableView* table() const { return mRuleLoggingTbl; }

public slots:
    void actionLoggingPull();

private:
    struct Bridge;
    void dropRead();
    void setReading(bool reading);

    Tarvelle& mClient;
    LogrTableDataSource& mLogrSrc;
    std::shared_ptr<Bridge> mBridge;
    RuleRef mRule;
    TransRef mRead;

    QPushButton* mRuleLoggingPullBtn = nullptr;
    QProgressBar* mRuleLoggingInd = nullptr;
    QTableView* mRuleLoggingTbl = nullptr;
    QLabel* mRuleLoggingIdTxt = nullptr;
};

}  // namespace tarvelle
