/*
 * Computes the frame a dragged graph window should take, as pure functions that return a new
 * Frame. inGrip chooses between resizing and moving, moved snaps toward screen edges, and resized
 * accepts each dimension only within its limits.
 */
#include "graph/DragGeometry.h"

namespace tarvelle::graph {

bool DragGeometry::inGrip(double x, double y, double width, double height) {
    return x >= width - kGrip && x <= width && y >= height - kGrip && y <= height;
}

Frame DragGeometry::moved(Frame f, int dx, int dy, const Frame& a) {
    f.x += dx;
    f.y += dy;
    const int right = a.x + a.width;
    const int bottom = a.y + a.height;
    // Snapping only applies in the direction of motion. With a.x 0 and a leftward move that leaves
    // f.x at 8, 8 ≤ 10 snaps it to 0.
    if (dx < 0 && f.x <= a.x + kSnap) f.x = a.x;
    if (dx > 0 && f.x + f.width >= right - kSnap) f.x = right - f.width;
    if (dy < 0 && f.y <= a.y + kSnap) f.y = a.y;
    if (dy > 0 && f.y + f.height >= bottom - kSnap) f.y = bottom - f.height;
    return f;
}

Frame DragGeometry::resized(Frame f, int dx, int dy) {
    const int width = f.width + dx;
    const int height = f.height + dy;
    // An out-of-range dimension keeps its previous value rather than being clamped to the limit.
    if (width >= kMinWidth && width <= kMaxWidth) f.width = width;
    if (height >= kMinHeight && height <= kMaxHeight) f.height = height;
    return f;
}

}  // namespace tarvelle::graph
