/*
 * Checks CGRectContainsPoint against a table of points on, just inside and just outside a
 * rectangle's edges. Each row carries its own rectangle, point and expected answer, and a single
 * test walks the whole table, so a new case needs only a new row.
 */
#include <CoreGraphics/CoreGraphics.h>
#include <gtest/gtest.h>

namespace {

struct ContainsCase {
  const char* name;
  // May have negative sizes: origin (400, 290) with size (-300, -240) covers x from 100 to 400 and
  // y from 50 to 290, the same area as (100, 50, 300, 240).
  CGRect rect;
  CGPoint point;
  bool inside;
};

// A 300 x 240 rectangle at (100, 50): its minimum edges belong to it, its maximum edges to
// the neighbours, so that tiling rectangles own every point once.
const ContainsCase kCases[] = {
    {"interior", CGRectMake(100, 50, 300, 240), {200, 100}, true},
    {"min_x_edge", CGRectMake(100, 50, 300, 240), {100, 100}, true},
    {"min_y_edge", CGRectMake(100, 50, 300, 240), {200, 50}, true},
    {"min_corner", CGRectMake(100, 50, 300, 240), {100, 50}, true},
    {"max_x_edge", CGRectMake(100, 50, 300, 240), {400, 100}, false},
    {"max_y_edge", CGRectMake(100, 50, 300, 240), {200, 290}, false},
    {"just_inside_max_x", CGRectMake(100, 50, 300, 240), {399.999, 100}, true},
    {"left_of_min_x", CGRectMake(100, 50, 300, 240), {99.999, 100}, false},
    {"below_min_y", CGRectMake(100, 50, 300, 240), {200, 49.999}, false},
    {"negative_size_standardised", CGRectMake(400, 290, -300, -240), {100, 50}, true},
    {"negative_size_max_edge", CGRectMake(400, 290, -300, -240), {400, 100}, false},
    {"empty_width", CGRectMake(100, 50, 0, 240), {100, 100}, false},
};

TEST(CGRectContainsPoint, MinimumEdgesInsideMaximumEdgesOutside) {
  for (const ContainsCase& c : kCases) {
    EXPECT_EQ(CGRectContainsPoint(c.rect, c.point), c.inside) << c.name;
  }
}

}  // namespace
