// Palette images and animated GIFs: median-cut quantisation of RGB pixels and a frame-by-frame
// GIF writer (local palette per frame, endless loop, restore to background after each frame).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace kalvo_tour {

/// One palette image: `indices` holds width × height palette positions, row by row;
/// `palette` holds r, g, b per entry (at most 256 entries).
struct IndexedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> palette;
  std::vector<std::uint8_t> indices;

  int palette_size() const { return static_cast<int>(palette.size() / 3); }
};

/// Reduces interleaved 8-bit RGB pixels to at most `max_colors` colours (1..256) by median cut:
/// the box of colours with the most pixels is split at the pixel median of its widest channel
/// until there are `max_colors` boxes or none can be split; each box becomes its mean colour
/// and every pixel takes the nearest palette colour; entries no pixel uses are left out.
/// Deterministic for equal input.
IndexedImage quantize_median_cut(const std::uint8_t* rgb, int width, int height, int max_colors);

/// Writes an animated GIF one frame at a time into a temporary file beside `path`; `finish`
/// renames it over `path`. A writer that is destroyed unfinished removes its temporary file.
/// Frames are written whole with their own palettes, loop forever and use disposal method 2.
/// Throws Error(os_error) when the file cannot be written.
class AnimatedGifWriter {
 public:
  AnimatedGifWriter(const std::filesystem::path& path, int width, int height);
  ~AnimatedGifWriter();
  AnimatedGifWriter(const AnimatedGifWriter&) = delete;
  AnimatedGifWriter& operator=(const AnimatedGifWriter&) = delete;

  /// Appends a frame of the writer's size shown for `delay_ms` milliseconds (stored in
  /// hundredths of a second, at least 1).
  void add_frame(const IndexedImage& frame, int delay_ms);
  /// Completes the file. Without any frame nothing is written and nothing is left behind.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kalvo_tour
