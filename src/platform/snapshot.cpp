/*
 * Saves the picture of each active display as a PNG file in a folder, round after round with a
 * half-second pause between. The single entry point reads the environment under a once flag and,
 * if a folder is named and the process matches, starts a detached thread. That thread asks for the
 * display list anew in every round, so a display that appears later is picked up, and hands each
 * picture to the encoder.
 */
#include "snapshot.h"

#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simmac/simmac.h"

namespace simmac {
namespace {

bool write_png(const std::string& path, const Picture& picture) {
  if (picture.width == 0 || picture.height == 0) return false;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports an error by jumping back here with a non-zero value: ok then becomes false, the
  // block below is skipped and the file is still closed.
  bool ok = png && info && setjmp(png_jmpbuf(png)) == 0;
  if (ok) {
    png_init_io(png, file);
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(picture.width) * 3);
    for (uint32_t y = 0; y < picture.height; ++y) {
      const uint8_t* src = &picture.bgra[static_cast<size_t>(y) * picture.width * 4];
      for (uint32_t x = 0; x < picture.width; ++x) {
        // The source pixels are blue, green, red, alpha; the PNG row wants red first and has no
        // alpha.
        row[x * 3] = src[x * 4 + 2];
        row[x * 3 + 1] = src[x * 4 + 1];
        row[x * 3 + 2] = src[x * 4];
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  std::fclose(file);
  return ok;
}

void snapshot_loop(std::string folder) {
  for (;;) {
    for (const DisplayState& display : display_list()) {
      if (!display.active) continue;
      const auto picture = display_picture(display.id);
      if (!picture) continue;
      const std::string name = folder + "/screen-" + std::to_string(display.id) + ".png";
      // Written aside and renamed, so a reader never sees half a file.
      if (write_png(name + ".tmp", *picture)) std::rename((name + ".tmp").c_str(), name.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

void start_snapshots_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* folder = std::getenv("SIMMAC_SNAPSHOT_DIR");
    if (!folder || !*folder) return;
    if (const char* only = std::getenv("SIMMAC_SNAPSHOT_PROCESS"); only && *only) {
      std::error_code error;
      const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
      // A link that cannot be read counts as no match, so no thread starts.
      if (error || self.filename() != only) return;
    }
    std::thread(snapshot_loop, std::string(folder)).detach();
  });
}

}  // namespace simmac
