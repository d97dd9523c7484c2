// One open graph window and its one-second redraw. Owner: the plug-in
// controller's monitor dictionary; main thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <memory>

#include "rategraph/DataMonitorWindow.h"

namespace tarvelle::rategraph {

class DataMonitorController : public QObject {
    Q_OBJECT
public:
    // initWithStatId: -- shows the window at once.
    explicit DataMonitorController(std::uint32_t statId, RategraphSettings settings = {},
                                   graph::SampleRing::Clock clock = graph::monotonicMicros);
    ~DataMonitorController() override;

    // Closes the window and ends every redraw of it.
    void stop();
    void addSample(const TarvelleStat& stat);
    void setRate(std::int64_t micros) { mMonitorView->setRate(micros); }

    std::uint32_t statId() const { return mStatId; }
    DataMonitorWindow* window() const { return mMonitorWin.get(); }
    DataMonitorView* view() const { return mMonitorView; }
    bool isStopped() const { return mHault; }

private:
    void updateMonitorsLoop();

    std::unique_ptr<DataMonitorWindow> mMonitorWin;
    DataMonitorView* mMonitorView;  // child of the window
    QTimer mLoop;
    bool mHault = false;
    const std::uint32_t mStatId;
};

}  // namespace tarvelle::rategraph
