// One capture window: the streams of one rule's captured packets, a table of
// them and the dump of the selected one. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "StreamMonitorSocketTableDataSource.h"

class QPushButton;
class QScrollArea;
class QTableView;
class QWidget;

namespace tarvelle {

class TarvellePckt;

namespace bytescope {

class StreamMonitorDataView;

class StreamMonitorController : public QObject {
    Q_OBJECT
public:
    // initWithPcktId: -- builds and shows the window.
    explicit StreamMonitorController(std::uint32_t pcktId, QObject* parent = nullptr);
    ~StreamMonitorController() override;

    // A rule's id as the rule table and the graphs show it: 0x and eight hex digits.
    static QString idText(std::uint32_t pcktId);

    std::uint32_t pcktId() const { return mPcktId; }
    QWidget* window() const { return mMonitorWin.get(); }

    // Closes the window for good; its close is then not the user's.
    void stop();
    // Payload bytes held in the window's dumps now.
    std::uint64_t bytes() const { return mByteCount; }
    // The limit's clear: empties every stream's dump (rows and totals stay).
    void clear();
    // Appends a packet to its stream, making the stream on its first packet.
    void addData(const TarvellePckt& pckt);
    bool isPaused() const { return mPaused; }

    int streamCount() const { return static_cast<int>(mList.size()); }
    StreamMonitorDataView* stream(int row) const;
    StreamMonitorDataView* placeholder() const { return mDataView.get(); }
    StreamMonitorDataView* shownView() const;

signals:
    // The user closed the window.
    void closedByUser(std::uint32_t pcktId);

public slots:
    void actionPause(bool paused);
    // Empties the selected stream's dump; nothing without a selection.
    void actionClear();
    void socketSelection();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show(StreamMonitorDataView* view);
    int selectedRow() const;

    std::uint32_t mPcktId;
    std::uint64_t mByteCount = 0;
    bool mHault = false;
    bool mPaused = false;
    // The views: shown one at a time in the scroll area, owned here.
    StreamMonitorSocketTableDataSource::List mList;
    std::unordered_map<std::string, int> mListByName;  // endpoint text to row
    std::unique_ptr<StreamMonitorDataView> mDataView;
    std::unique_ptr<QWidget> mMonitorWin;
    QTableView* mSocketTbl = nullptr;
    QScrollArea* mDataScrollView = nullptr;
    QPushButton* mPauseBtn = nullptr;
    QPushButton* mClearBtn = nullptr;
    StreamMonitorSocketTableDataSource* mSocketSrc = nullptr;
};

}  // namespace bytescope
}  // namespace tarvelle
