// Stand-in for CoreGraphics images: screen images of a display and access to their pixels.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include <cstddef>
#include <cstdint>

// An image's pixel store; owned by its image (a Get result, not retained).
struct CGDataProvider;
typedef CGDataProvider* CGDataProviderRef;

// How an image's pixels are laid out. An image promises no particular layout: readers
// take it from these calls.
//
// CGBitmapInfo holds the alpha information in its low five bits, a flag for floating-point
// components, the byte order, and (on newer systems) a pixel format other than packed
// components.
typedef uint32_t CGBitmapInfo;
inline constexpr CGBitmapInfo kCGBitmapAlphaInfoMask = 0x1F;
inline constexpr CGBitmapInfo kCGBitmapFloatComponents = 1u << 8;
inline constexpr CGBitmapInfo kCGBitmapByteOrderMask = 0x7000;
// The order of the bytes of one 16- or 32-bit unit. Default is big-endian: components
// lie in memory in the order the alpha information names.
inline constexpr CGBitmapInfo kCGBitmapByteOrderDefault = 0u << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder16Little = 1u << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2u << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder16Big = 3u << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Big = 4u << 12;
inline constexpr CGBitmapInfo kCGImagePixelFormatMask = 0xF0000;
// One unit of bits per component for each component; other pixel formats pack several
// components into one unit (RGB 5-5-5, 5-6-5, 10-10-10).
inline constexpr CGBitmapInfo kCGImagePixelFormatPacked = 0u << 16;

// Where the alpha component lies and what the colour components mean. "First" and "Last"
// name the alpha's place among the components in big-endian order (A R G B or R G B A);
// premultiplied colour components have been multiplied by the alpha; "NoneSkip" images
// have an unused component in that place, whose content is undefined.
typedef uint32_t CGImageAlphaInfo;
inline constexpr CGImageAlphaInfo kCGImageAlphaNone = 0;  // R G B, no fourth component
inline constexpr CGImageAlphaInfo kCGImageAlphaPremultipliedLast = 1;
inline constexpr CGImageAlphaInfo kCGImageAlphaPremultipliedFirst = 2;
inline constexpr CGImageAlphaInfo kCGImageAlphaLast = 3;
inline constexpr CGImageAlphaInfo kCGImageAlphaFirst = 4;
inline constexpr CGImageAlphaInfo kCGImageAlphaNoneSkipLast = 5;
inline constexpr CGImageAlphaInfo kCGImageAlphaNoneSkipFirst = 6;
inline constexpr CGImageAlphaInfo kCGImageAlphaOnly = 7;

// The image's bitmap information; 0 for null.
CGBitmapInfo CGImageGetBitmapInfo(CGImageRef image);
// The alpha part of the bitmap information; kCGImageAlphaNone for null.
CGImageAlphaInfo CGImageGetAlphaInfo(CGImageRef image);
// Bits of one pixel (all its components, skipped ones included) and of one component;
// 0 for null.
size_t CGImageGetBitsPerPixel(CGImageRef image);
size_t CGImageGetBitsPerComponent(CGImageRef image);
// Bytes from the start of one row to the start of the next, at least width x bits per
// pixel / 8; rows may be padded beyond that. 0 for null.
size_t CGImageGetBytesPerRow(CGImageRef image);
// The image's pixel store; null for null. Valid while the image lives.
CGDataProviderRef CGImageGetDataProvider(CGImageRef image);
// A copy of the provider's bytes (height x bytes per row) that the caller owns and gives
// back with CFRelease; null for null.
CFDataRef CGDataProviderCopyData(CGDataProviderRef provider);

// A picture of what the display shows now, at its current mode's pixel size, without the
// cursor, in the pixel layout of the display's frame buffer (the bitmap information tells
// which). A display that mirrors another shows the other's picture. Null for an unknown or
// offline display and for one without a current mode. The caller releases the image with
// CGImageRelease.
CGImageRef CGDisplayCreateImage(CGDirectDisplayID display);
