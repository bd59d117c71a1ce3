/*
 * Works out the edges of a rectangle and whether a point lies inside it, passing the rectangle
 * through CGRectStandardize first so that negative sizes give the same answers as their positive
 * equivalents.
 */
#include <CoreGraphics/CoreGraphics.h>

CGRect CGRectStandardize(CGRect rect) {
  // x = 10 with width -4 becomes x = 6 with width 4, the same area.
  if (rect.size.width < 0) {
    rect.origin.x += rect.size.width;
    rect.size.width = -rect.size.width;
  }
  if (rect.size.height < 0) {
    rect.origin.y += rect.size.height;
    rect.size.height = -rect.size.height;
  }
  return rect;
}

CGFloat CGRectGetMinX(CGRect rect) { return CGRectStandardize(rect).origin.x; }
CGFloat CGRectGetMaxX(CGRect rect) {
  const CGRect r = CGRectStandardize(rect);
  return r.origin.x + r.size.width;
}
CGFloat CGRectGetMinY(CGRect rect) { return CGRectStandardize(rect).origin.y; }
CGFloat CGRectGetMaxY(CGRect rect) {
  const CGRect r = CGRectStandardize(rect);
  return r.origin.y + r.size.height;
}

bool CGRectContainsPoint(CGRect rect, CGPoint point) {
  const CGRect r = CGRectStandardize(rect);
  // The far edges are excluded, so a point on the border shared by two adjacent rectangles belongs
  // to just one.
  return point.x >= r.origin.x && point.x < r.origin.x + r.size.width && point.y >= r.origin.y &&
         point.y < r.origin.y + r.size.height;
}
