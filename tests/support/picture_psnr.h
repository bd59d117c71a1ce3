// How close two pictures are, for tests whose oracle is "the monitor shows the screen".
#pragma once

#include <cmath>
#include <cstddef>

namespace testing_support {

// Peak signal-to-noise ratio of two 32-bit B, G, R, A pictures (rows packed) over B, G and
// R (a monitor shows no alpha), in dB: 99 for equal pictures, 0 when their sizes differ or
// they are empty. Any picture type with `width`, `height` and `bgra` bytes: the emulated
// monitor's, the simulated screen's.
template <typename A, typename B>
double Psnr(const A& a, const B& b) {
  const size_t pixels = static_cast<size_t>(a.width) * static_cast<size_t>(a.height);
  if (pixels == 0 || static_cast<size_t>(a.width) != static_cast<size_t>(b.width) ||
      static_cast<size_t>(a.height) != static_cast<size_t>(b.height) || a.bgra.size() < pixels * 4 ||
      b.bgra.size() < pixels * 4)
    return 0;
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i)
    for (size_t c = 0; c < 3; ++c) {
      const double d = double(a.bgra[i * 4 + c]) - double(b.bgra[i * 4 + c]);
      sum += d * d;
    }
  const double mse = sum / (static_cast<double>(pixels) * 3.0);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace testing_support
