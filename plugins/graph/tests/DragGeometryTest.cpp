/*
 * Checks DragGeometry against fixed cases. moved snaps a frame to the edges of the available area
 * when a move brings it within ten pixels. resized keeps each dimension between a minimum and a
 * maximum. inGrip tests a point against the bottom-right grip square.
 */
#include <gtest/gtest.h>

#include "graph/DragGeometry.h"

using namespace tarvelle::graph;

// Snapping applies only while moving toward an edge. For example, x 13 moved by −3 lands at 10,
// within reach, so it snaps to 0. The right edge of x 785 + 6 with width 200 is 991, 9 pixels
// short of 1000, so it snaps to 800.
TEST(DragGeometryTest, MovesSnapToTheAvailableAreaWithinTenPixels) {
    const Frame avail{0, 30, 1000, 700};  // below a 30-pixel panel
    struct Case {
        Frame from;
        int dx, dy;
        Frame to;
    } cases[] = {
        {{100, 100, 200, 100}, 5, 7, {105, 107, 200, 100}},        // free move
        {{13, 100, 200, 100}, -3, 0, {0, 100, 200, 100}},          // left edge within 10
        {{25, 100, 200, 100}, -3, 0, {22, 100, 200, 100}},         // not yet
        {{5, 100, 200, 100}, 3, 0, {8, 100, 200, 100}},            // moving away: no snap
        {{785, 100, 200, 100}, 6, 0, {800, 100, 200, 100}},        // right edge
        {{100, 42, 200, 100}, 0, -3, {100, 30, 200, 100}},         // top of the available area
        {{100, 615, 200, 100}, 0, 6, {100, 630, 200, 100}},        // bottom
        {{100, 600, 200, 100}, 0, 5, {100, 605, 200, 100}},        // bottom not yet
        {{12, 40, 200, 100}, -4, -4, {0, 30, 200, 100}},           // corner
    };
    for (const Case& c : cases) {
        // Labels each failing case with its start point and move.
        SCOPED_TRACE(testing::Message() << c.from.x << "," << c.from.y << " by " << c.dx << "," << c.dy);
        EXPECT_EQ(DragGeometry::moved(c.from, c.dx, c.dy, avail), c.to);
    }
}

// Width stays within 130…520 and height within 66…265, with limits inclusive. A dimension that
// would leave its range keeps its old value rather than being clamped: 515 + 10 = 525 leaves width
// at 515. x and y never change.
TEST(DragGeometryTest, ResizesStayInRangeEachDimensionOnItsOwnAndKeepTheTop) {
    struct Case {
        Frame from;
        int dx, dy;
        Frame to;
    } cases[] = {
        {{50, 60, 200, 100}, 10, 20, {50, 60, 210, 120}},
        {{50, 60, 515, 100}, 10, 20, {50, 60, 515, 120}},   // past 520: width stays, height follows
        {{50, 60, 200, 260}, 10, 10, {50, 60, 210, 260}},   // past 265
        {{50, 60, 135, 70}, -10, -10, {50, 60, 135, 70}},   // below 130 x 66
        {{50, 60, 140, 76}, -10, -10, {50, 60, 130, 66}},   // exactly the minimum
        {{50, 60, 510, 255}, 10, 10, {50, 60, 520, 265}},   // exactly the maximum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.width << "x" << c.from.height << " by " << c.dx << "," << c.dy);
        EXPECT_EQ(DragGeometry::resized(c.from, c.dx, c.dy), c.to);
    }
}

TEST(DragGeometryTest, GripIsTheElevenPixelSquareAtTheBottomRight) {
    // For a 200 × 100 frame the grip covers x 189…199 and y 89…99, eleven pixels each way.
    EXPECT_TRUE(DragGeometry::inGrip(195, 95, 200, 100));
    EXPECT_TRUE(DragGeometry::inGrip(189, 89, 200, 100));
    EXPECT_FALSE(DragGeometry::inGrip(188, 95, 200, 100));
    EXPECT_FALSE(DragGeometry::inGrip(195, 88, 200, 100));
    EXPECT_FALSE(DragGeometry::inGrip(5, 95, 200, 100));
}
