// Stand-in for CoreGraphics' rectangle geometry; included by CoreGraphics.h after the
// point, size and rectangle types.
#pragma once

// The rectangle with a non-negative width and height covering the same area.
CGRect CGRectStandardize(CGRect rect);
CGFloat CGRectGetMinX(CGRect rect);
CGFloat CGRectGetMaxX(CGRect rect);
CGFloat CGRectGetMinY(CGRect rect);
CGFloat CGRectGetMaxY(CGRect rect);
// True when `point` lies in the standardised rectangle, counting its minimum-X and
// minimum-Y edges as inside and its maximum-X and maximum-Y edges as outside, so that
// rectangles that tile a plane own every point once. An empty rectangle contains nothing.
bool CGRectContainsPoint(CGRect rect, CGPoint point);
