// The three synthetic 1920 x 1080 screen workloads of the benchmarks, from fixed seeds:
//   typing   a text page: a character typed every fourth frame, a blinking cursor
//   scroll   a long page moving up 12 rows a frame
//   video    full-screen moving content, every pixel new in every frame
// and one fixed desktop-like picture for the encoder benchmarks. Frames are B, G, R, A, rows packed; a workload's frame pointer stays valid until its next
// call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 4;

inline void put(uint8_t* frame, int x, int y, uint8_t b, uint8_t g, uint8_t r) {
  uint8_t* p = frame + (static_cast<size_t>(y) * kWidth + x) * 4;
  p[0] = b, p[1] = g, p[2] = r, p[3] = 0xFF;
}

inline void fill_rect(uint8_t* frame, int x0, int y0, int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) put(frame, x, y, b, g, r);
}

// A page of text lines: grey margins, white page, words of dark glyph pixels.
inline void draw_text_page(uint8_t* frame, int rows, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool page = x >= 320 && x < 1600;
      const uint8_t v = page ? 250 : 200;
      uint8_t* p = frame + (static_cast<size_t>(y) * kWidth + x) * 4;
      p[0] = v, p[1] = v, p[2] = page ? 250 : 205, p[3] = 0xFF;
    }
  }
  for (int line = 40; line + 20 < rows; line += 28) {
    if (rng() % 9 == 0) continue;  // paragraph gap
    int x = 360;
    const int end = 1560 - static_cast<int>(rng() % 400);
    while (x < end) {
      const int word = 3 + static_cast<int>(rng() % 8);
      for (int c = 0; c < word && x < end; ++c, x += 10)
        for (int gy = 0; gy < 16; ++gy)
          for (int gx = 0; gx < 8; ++gx)
            if (rng() % 3 == 0) put(frame, x + gx, line + gy, 30, 30, 40);
      x += 10;
    }
  }
}

// A desktop-like frame: gradients, a window with text-like stripes, fixed content.
inline std::vector<uint8_t> desktop_frame() {
  std::vector<uint8_t> f(kFrameBytes);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &f[(static_cast<size_t>(y) * kWidth + x) * 4];
      p[0] = static_cast<uint8_t>(40 + 150 * x / kWidth);
      p[1] = static_cast<uint8_t>(60 + 120 * y / kHeight);
      p[2] = static_cast<uint8_t>(90 + 60 * (x + y) / (kWidth + kHeight));
      p[3] = 0xFF;
      if (x > 300 && x < 1300 && y > 200 && y < 800) {
        const bool text = (y / 3) % 6 == 0 && ((x * 7 + y) / 5) % 3 != 0;
        p[0] = p[1] = p[2] = text ? 30 : 240;
      }
    }
  }
  return f;
}

class Workload {
 public:
  virtual ~Workload() = default;
  // The frame of step i (valid until the next call).
  virtual const uint8_t* frame(int i) = 0;
};

// Typing into a page: a character every fourth frame, the cursor after it blinking every
// half second (30 frames).
class Typing : public Workload {
 public:
  Typing() : frame_(kFrameBytes), rng_(3) { draw_text_page(frame_.data(), kHeight, 1); }
  const uint8_t* frame(int i) override {
    draw_cursor(false);
    if (i % 4 == 0) {
      for (int gy = 0; gy < 16; ++gy)
        for (int gx = 0; gx < 8; ++gx)
          if (rng_() % 3 == 0) put(frame_.data(), x_ + gx, y_ + gy, 30, 30, 40);
      x_ += 10;
      if (x_ > 1550) x_ = 360, y_ = y_ + 28 > kHeight - 40 ? 60 : y_ + 28;
    }
    draw_cursor((i / 30) % 2 == 0);
    return frame_.data();
  }

 private:
  void draw_cursor(bool on) {
    const uint8_t v = on ? 20 : 250;
    fill_rect(frame_.data(), x_, y_ - 2, 2, 20, v, v, v);
  }
  std::vector<uint8_t> frame_;
  std::mt19937 rng_;
  int x_ = 360, y_ = 600;
};

// A long page scrolled 12 rows a frame; the view is a window into it (rows packed).
class Scroll : public Workload {
 public:
  static constexpr int kPageRows = 4 * kHeight, kStep = 12;
  Scroll() : page_(static_cast<size_t>(kWidth) * kPageRows * 4) {
    draw_text_page(page_.data(), kPageRows, 2);
    std::mt19937 rng(5);
    for (int k = 0; k < 6; ++k) {  // a few pictures in the text
      const int y0 = 200 + k * 600, x0 = 420 + static_cast<int>(rng() % 600);
      for (int y = y0; y < y0 + 300; ++y)
        for (int x = x0; x < x0 + 480; ++x)
          put(page_.data(), x, y, static_cast<uint8_t>(x * 3 + k * 40), static_cast<uint8_t>(y * 2),
              static_cast<uint8_t>((x + y) / 3));
    }
  }
  const uint8_t* frame(int i) override {
    const int range = kPageRows - kHeight;
    const int offset = (i * kStep) % range;
    return page_.data() + static_cast<size_t>(offset) * kWidth * 4;
  }

 private:
  std::vector<uint8_t> page_;
};

// Full-screen video: moving gradients and blobs with a little grain; eight frames cycled.
class Video : public Workload {
 public:
  static constexpr int kFrames = 8;
  Video() {
    std::mt19937 rng(9);
    for (int f = 0; f < kFrames; ++f) {
      frames_.emplace_back(kFrameBytes);
      uint8_t* p = frames_.back().data();
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x, p += 4) {
          const int grain = static_cast<int>(rng() % 9) - 4;
          const int bx = x - 600 - f * 40, by = y - 500 + f * 15;
          const int blob = bx * bx + by * by < 200 * 200 ? 60 : 0;
          p[0] = static_cast<uint8_t>(std::clamp((x + f * 24) / 9 + grain + blob, 0, 255));
          p[1] = static_cast<uint8_t>(std::clamp((y + f * 12) / 5 + grain, 0, 255));
          p[2] = static_cast<uint8_t>(std::clamp(((x + y) / 2 + f * 30) % 256 + grain - blob, 0, 255));
          p[3] = 0xFF;
        }
      }
    }
  }
  const uint8_t* frame(int i) override { return frames_[static_cast<size_t>(i % kFrames)].data(); }

 private:
  std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace bench
