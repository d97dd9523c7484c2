// One rule's throughput graph: a scrolling column graph of its sent and
// received bytes with a fading overlay of the totals. Owner: its window.
// addSample may run on any thread; everything else on the main thread.
#pragma once

#include <QPoint>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdint>

#include "graph/GraphLayout.h"
#include "graph/SampleRing.h"
#include "rategraph/RategraphSettings.h"

namespace tarvelle {
class TarvelleStat;
}

namespace tarvelle::rategraph {

class DataMonitorView : public QWidget {
    Q_OBJECT
public:
    explicit DataMonitorView(QWidget* parent = nullptr, RategraphSettings settings = {},
                             graph::SampleRing::Clock clock = graph::monotonicMicros);

    void addSample(const TarvelleStat& stat);
    void setStatId(std::uint32_t id);
    std::uint32_t statId() const { return mStatId.load(); }
    // Sample interval in microseconds: where samples fall and how often the graph redraws.
    void setRate(std::int64_t micros);
    std::int64_t rate() const { return mRing.rate(); }
    // Ends drawing and both of the view's timers.
    void stop();
    bool isStopped() const { return mHault; }

    std::int64_t scale() const { return mScale; }
    graph::SampleRing::Snapshot snapshot() const { return mRing.snapshot(); }
    float fadeAlpha() const { return mFadeAlpha; }
    bool liveResize() const { return mLiveResize; }
    const QTimer& redrawTimer() const { return mRedrawTimer; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void startFade(bool in);
    void fadeStep();

    const RategraphSettings mSettings;
    graph::SampleRing mRing;
    std::atomic<std::uint32_t> mStatId{0};
    std::int64_t mScale = graph::GraphLayout::kInitialScale;
    bool mHault = false;
    bool mLiveResize = false;
    bool mFadingIn = false;
    float mFadeAlpha = 0;
    QTimer mFadeTimer;
    QTimer mRedrawTimer;
    QPoint mLastDrag;
};

}  // namespace tarvelle::rategraph
