// Moving and resizing a borderless graph window by dragging inside it. Frames
// are y-down screen coordinates; the resize keeps the top edge where it is.
#pragma once

namespace tarvelle::graph {

struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
};

class DragGeometry {
public:
    static constexpr int kMinWidth = 130, kMaxWidth = 520;
    static constexpr int kMinHeight = 66, kMaxHeight = 265;
    static constexpr int kSnap = 10;
    static constexpr int kGrip = 11;

    // Whether a press at (x, y) of a view of this size lies in the resize grip,
    // the square at the bottom right corner.
    static bool inGrip(double x, double y, double width, double height);
    // dx, dy: the drag since the last event (dy grows downwards). Snaps to the
    // edges of the available screen area when moving towards them.
    static Frame moved(Frame f, int dx, int dy, const Frame& available);
    // Each dimension follows only while it stays in range.
    static Frame resized(Frame f, int dx, int dy);
};

}  // namespace tarvelle::graph
