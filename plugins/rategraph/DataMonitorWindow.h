// The borderless, translucent window around one graph. The view fills it, so
// the view's coordinates are the window's (the grip test relies on it).
#pragma once

#include <QWidget>

#include "rategraph/DataMonitorView.h"

namespace tarvelle::rategraph {

class DataMonitorWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kInitialWidth = 200, kInitialHeight = 100;

    explicit DataMonitorWindow(RategraphSettings settings = {},
                               graph::SampleRing::Clock clock = graph::monotonicMicros);
    DataMonitorView* view() const { return mView; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DataMonitorView* mView;  // child
};

}  // namespace tarvelle::rategraph
