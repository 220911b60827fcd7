// Median-cut quantisation and the animated GIF writer on top of cgif.
#include "kalvo_tour/support/gif.hpp"

#include <cgif.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"

namespace kalvo_tour {
namespace {

using Rgb = std::uint32_t;  // 0x00RRGGBB

// ch 0, 1, 2 select red, green, blue: the shift is 16, 8 or 0 bits.
int channel(Rgb c, int ch) { return static_cast<int>((c >> (16 - 8 * ch)) & 0xFF); }

// One distinct colour and its number of pixels. The median cut works on this table instead of on
// single pixels.
struct ColorCount {
  Rgb color;
  std::uint32_t count;
};

// A box is a run [begin, end) of the colour table.
struct Box {
  std::size_t begin;
  std::size_t end;
  std::uint64_t pixels;
};

// Finds the channel with the largest spread between smallest and largest value. Pixel counts play
// no part here, and a tie goes to the earlier channel, red before green before blue.
int widest_channel(const std::vector<ColorCount>& colors, const Box& box, int* range) {
  std::array<int, 3> lo{255, 255, 255}, hi{0, 0, 0};
  for (std::size_t i = box.begin; i < box.end; ++i) {
    for (int ch = 0; ch < 3; ++ch) {
      lo[ch] = std::min(lo[ch], channel(colors[i].color, ch));
      hi[ch] = std::max(hi[ch], channel(colors[i].color, ch));
    }
  }
  int best = 0;
  for (int ch = 1; ch < 3; ++ch) {
    if (hi[ch] - lo[ch] > hi[best] - lo[best]) best = ch;
  }
  *range = hi[best] - lo[best];
  return best;
}

// Splits `box` at the pixel median of its widest channel; returns false when it holds one
// colour only.
bool split_box(std::vector<ColorCount>& colors, const Box& box, Box* low, Box* high) {
  if (box.end - box.begin < 2) return false;
  int range = 0;
  const int ch = widest_channel(colors, box, &range);
  if (range == 0) return false;
  // Only the box's own run is sorted, so the runs of other boxes keep their positions. The full
  // colour breaks ties, because std::sort is not stable and the result should not depend on its
  // inner order.
  std::sort(colors.begin() + box.begin, colors.begin() + box.end,
            [ch](const ColorCount& a, const ColorCount& b) {
              const int ca = channel(a.color, ch), cb = channel(b.color, ch);
              return ca != cb ? ca < cb : a.color < b.color;
            });
  std::uint64_t seen = 0;
  std::size_t cut = box.begin + 1;
  // Stops at the first colour where half the pixels are reached: counts 5, 1, 1, 1 are cut after
  // the first, giving 5 and 3 pixels. The last colour is left out of the loop so that the high box
  // is never empty: counts 1, 1, 6 are cut into 2 and 6.
  for (std::size_t i = box.begin; i < box.end - 1; ++i) {
    seen += colors[i].count;
    cut = i + 1;
    if (2 * seen >= box.pixels) break;
  }
  *low = {box.begin, cut, seen};
  *high = {cut, box.end, box.pixels - seen};
  return true;
}

// The pixel-weighted mean of a box, rounded by adding half the divisor: one pixel of 10 and two of
// 11 sum to 32, and (32 + 1) / 3 gives 11. box.pixels must equal the sum of the run's counts,
// which split_box maintains; it is never zero, as each box holds at least one colour.
std::array<std::uint8_t, 3> mean_color(const std::vector<ColorCount>& colors, const Box& box) {
  std::array<std::uint64_t, 3> sum{0, 0, 0};
  for (std::size_t i = box.begin; i < box.end; ++i) {
    for (int ch = 0; ch < 3; ++ch)
      sum[ch] += std::uint64_t(channel(colors[i].color, ch)) * colors[i].count;
  }
  std::array<std::uint8_t, 3> mean{};
  for (int ch = 0; ch < 3; ++ch)
    mean[ch] = static_cast<std::uint8_t>((sum[ch] + box.pixels / 2) / box.pixels);
  return mean;
}

// Linear search by squared RGB distance, at most 3 * 255 * 255, which fits an int. On a tie the
// lower index wins. The result fits a byte because the palette has at most 256 entries.
std::uint8_t nearest_entry(const std::vector<std::uint8_t>& palette, Rgb c) {
  int best = 0;
  int best_distance = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < palette.size() / 3; ++i) {
    int distance = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const int d = channel(c, ch) - palette[3 * i + ch];
      distance += d * d;
    }
    if (distance < best_distance) {
      best_distance = distance;
      best = static_cast<int>(i);
    }
  }
  return static_cast<std::uint8_t>(best);
}

}  // namespace

// Reduces an RGB image to a palette of at most max_colors entries, clamped to 1 to 256 so that an
// index fits a byte. Distinct colours are counted and split into boxes, each box gives its mean as
// a palette entry, and each pixel then takes the nearest entry, which need not come from its own
// box. An image without pixels returns early with empty palette and indices.
IndexedImage quantize_median_cut(const std::uint8_t* rgb, int width, int height, int max_colors) {
  max_colors = std::clamp(max_colors, 1, 256);
  const std::size_t n = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
  IndexedImage out;
  out.width = width;
  out.height = height;
  if (n == 0) return out;

  std::vector<Rgb> pixels(n);
  for (std::size_t i = 0; i < n; ++i) {
    pixels[i] = (Rgb(rgb[3 * i]) << 16) | (Rgb(rgb[3 * i + 1]) << 8) | rgb[3 * i + 2];
  }
  // Sorting brings equal colours together, so one pass counts them. The original order stays in
  // pixels for the index step at the end.
  std::vector<Rgb> sorted = pixels;
  std::sort(sorted.begin(), sorted.end());
  std::vector<ColorCount> colors;
  for (Rgb c : sorted) {
    if (colors.empty() || colors.back().color != c) colors.push_back({c, 0});
    ++colors.back().count;
  }

  std::vector<Box> boxes{{0, colors.size(), n}};
  std::vector<bool> splittable{true};
  // Ends when enough boxes exist or none can be split. An image with 3 colours and a limit of 256
  // stops at three boxes of one colour each and so keeps its colours exactly.
  while (static_cast<int>(boxes.size()) < max_colors) {
    // The splittable box with the most pixels; the earliest one on a tie.
    std::size_t pick = boxes.size();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (splittable[i] && (pick == boxes.size() || boxes[i].pixels > boxes[pick].pixels)) pick = i;
    }
    if (pick == boxes.size()) break;
    Box low{}, high{};
    // The box holds a single colour. Marking it keeps it from being picked again, which would make
    // the loop endless.
    if (!split_box(colors, boxes[pick], &low, &high)) {
      splittable[pick] = false;
      continue;
    }
    // The low half takes over the old slot and the high half goes to the end, so boxes and
    // splittable stay parallel and the other indices remain valid.
    boxes[pick] = low;
    boxes.push_back(high);
    splittable.push_back(true);
  }

  for (const Box& box : boxes) {
    const auto mean = mean_color(colors, box);
    out.palette.insert(out.palette.end(), mean.begin(), mean.end());
  }

  // Nearest palette entry per distinct colour, then per pixel through the sorted colour list.
  std::vector<std::uint8_t> entry_of(sorted.size());
  // split_box has reordered the colour table, so the distinct colours are taken again from the
  // sorted pixels; the binary search below needs them ascending.
  std::vector<Rgb> distinct;
  distinct.reserve(colors.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (distinct.empty() || distinct.back() != sorted[i]) distinct.push_back(sorted[i]);
  }
  std::vector<std::uint8_t> distinct_entry(distinct.size());
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    distinct_entry[i] = nearest_entry(out.palette, distinct[i]);
  }
  // Entries that no colour maps to are dropped, keeping the order of the others.
  std::vector<bool> used(boxes.size(), false);
  // An entry can stay unused when two boxes have the same mean: nearest_entry then picks the lower
  // index for both.
  for (std::uint8_t entry : distinct_entry) used[entry] = true;
  std::vector<std::uint8_t> renumber(boxes.size(), 0);
  std::vector<std::uint8_t> palette;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (!used[i]) continue;
    // The new index is the number of entries kept so far: if 0 and 2 of three are used, 0 stays 0
    // and 2 becomes 1.
    renumber[i] = static_cast<std::uint8_t>(palette.size() / 3);
    palette.insert(palette.end(), out.palette.begin() + 3 * i, out.palette.begin() + 3 * i + 3);
  }
  out.palette = std::move(palette);
  out.indices.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The search always finds an exact match, because each pixel's colour is in distinct.
    const auto it = std::lower_bound(distinct.begin(), distinct.end(), pixels[i]);
    out.indices[i] = renumber[distinct_entry[static_cast<std::size_t>(it - distinct.begin())]];
  }
  return out;
}

// cgif writes disposal method 1 and has no setting for it. The stream passes through this
// parser, which walks the GIF block structure and sets method 2 in every graphic control
// extension before the bytes reach the file.
class DisposalPatcher {
 public:
  explicit DisposalPatcher(std::FILE* file) : file_(file) {}

  // Works on a copy because the incoming bytes are const. The parser state lives in members, so a
  // block may be spread over several calls. Patching never changes the length, so a short count
  // from fwrite means a failed write.
  bool write(const std::uint8_t* data, std::size_t size) {
    buffer_.assign(data, data + size);
    for (std::uint8_t& byte : buffer_) step(byte);
    return std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size();
  }

 private:
  // The part of the GIF the next byte belongs to. Header and blocks follow each other; extensions
  // and image data both end in a chain of sub-blocks that returns to block.
  enum class Phase {
    header,
    skip,
    block,
    ext_label,
    sub_length,
    sub_data,
    descriptor,
    lzw_size,
    done
  };

  // Consumes one byte and may change it in place. The structure has to be followed because the
  // byte values that introduce an extension can also occur inside colour tables and image data.
  void step(std::uint8_t& byte) {
    switch (phase_) {
      case Phase::header:
        // The 11th byte is the packed field of the screen descriptor. Its top bit announces a
        // global colour table of 3 * 2^(n+1) bytes, n being the low three bits: 0x87 gives 3 << 8
        // = 768. The header ends after 13 bytes.
        if (++pos_ == 11 && (byte & 0x80)) table_ = 3u << ((byte & 7) + 1);
        if (pos_ == 13) enter_skip(table_, Phase::block);
        break;
      case Phase::skip:
        if (--remaining_ == 0) phase_ = after_skip_;
        break;
      case Phase::block:
        // 0x21 starts an extension and 0x2C an image. Another value, normally the trailer 0x3B,
        // ends the parsing, and later bytes pass unchanged.
        if (byte == 0x21)
          phase_ = Phase::ext_label;
        else if (byte == 0x2C) {
          phase_ = Phase::descriptor;
          pos_ = 0;
        } else
          phase_ = Phase::done;
        break;
      case Phase::ext_label:
        in_control_ext_ = byte == 0xF9;
        first_sub_block_ = true;
        phase_ = Phase::sub_length;
        break;
      case Phase::sub_length:
        // A zero length closes the chain. Clearing the flag here keeps the sub-blocks of a
        // following image or extension from being patched.
        if (byte == 0) {
          phase_ = Phase::block;
          in_control_ext_ = false;
          break;
        }
        remaining_ = byte;
        pos_ = 0;
        phase_ = Phase::sub_data;
        break;
      case Phase::sub_data:
        // The first data byte of a graphic control extension holds the disposal method in bits 2
        // to 4. The mask clears them and 2 << 2 sets method 2, restore to background: 0x05 becomes
        // 0x09, with the transparency bit kept.
        if (in_control_ext_ && first_sub_block_ && pos_ == 0) byte = (byte & ~0x1C) | (2 << 2);
        ++pos_;
        if (--remaining_ == 0) {
          phase_ = Phase::sub_length;
          first_sub_block_ = false;
        }
        break;
      case Phase::descriptor:
        // Left, top, width, height (8 bytes) and the packed field.
        if (++pos_ == 9) {
          // The image's own colour table is sized like the global one; without one the LZW code
          // size follows directly.
          const std::size_t table = (byte & 0x80) ? 3u << ((byte & 7) + 1) : 0;
          enter_skip(table, Phase::lzw_size);
        }
        break;
      case Phase::lzw_size:
        in_control_ext_ = false;
        phase_ = Phase::sub_length;
        break;
      case Phase::done:
        break;
    }
  }

  void enter_skip(std::size_t count, Phase next) {
    // A zero count must switch phase at once: the skip phase decrements before it compares, so
    // zero would wrap around and swallow the rest of the stream.
    if (count == 0) {
      phase_ = next;
      return;
    }
    remaining_ = count;
    after_skip_ = next;
    phase_ = Phase::skip;
  }

  std::FILE* file_;
  std::vector<std::uint8_t> buffer_;
  Phase phase_ = Phase::header;
  Phase after_skip_ = Phase::block;
  std::size_t pos_ = 0;
  std::size_t remaining_ = 0;
  std::size_t table_ = 0;
  bool in_control_ext_ = false;
  bool first_sub_block_ = false;
};

// Owns the open file, the encoder and the temporary path. It lives on the heap, so the address
// handed to cgif as callback context stays the same as long as the writer holds it.
struct AnimatedGifWriter::State {
  std::filesystem::path path;
  std::filesystem::path temp_path;
  int width = 0;
  int height = 0;
  std::FILE* file = nullptr;
  std::unique_ptr<DisposalPatcher> patcher;
  CGIF* gif = nullptr;
  bool write_failed = false;
  int frames = 0;

  [[noreturn]] void fail_write() const {
    fail_os("GIF-Datei konnte nicht geschrieben werden: " + path_text(path));
  }

  // The encoder is closed before the file because cgif_close may still write through the callback
  // into it. The pointers are cleared, so a repeated call closes nothing twice. After a successful
  // finish() the temporary name is gone and the remove has no effect.
  void discard() {
    if (gif) cgif_close(gif);
    gif = nullptr;
    if (file) std::fclose(file);
    file = nullptr;
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
  }
};

AnimatedGifWriter::AnimatedGifWriter(const std::filesystem::path& path, int width, int height)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  // The temporary file lies in the target's folder, so finish() can rename it without crossing
  // file systems.
  state_->temp_path = path.parent_path() / ("." + path.filename().string() + ".part");
  state_->width = width;
  state_->height = height;
}

AnimatedGifWriter::~AnimatedGifWriter() { state_->discard(); }

void AnimatedGifWriter::add_frame(const IndexedImage& frame, int delay_ms) {
  State& s = *state_;
  if (frame.width != s.width || frame.height != s.height || frame.palette_size() < 1 ||
      frame.indices.size() != std::size_t(s.width) * std::size_t(s.height)) {
    fail_run("GIF-Bild hat nicht die erwartete Größe: " + path_text(s.path));
  }
  // File and encoder are created with the first accepted frame, so a writer that never receives
  // one creates no file.
  if (!s.gif) {
    s.file = std::fopen(s.temp_path.c_str(), "wb");
    if (!s.file) s.fail_write();
    s.patcher = std::make_unique<DisposalPatcher>(s.file);
    CGIF_Config config{};
    config.attrFlags = CGIF_ATTR_IS_ANIMATED | CGIF_ATTR_NO_GLOBAL_TABLE;
    config.width = static_cast<std::uint16_t>(s.width);
    config.height = static_cast<std::uint16_t>(s.height);
    config.numLoops = CGIF_INFINITE_LOOP;
    // A captureless lambda serves as the C callback, with the State passed as context.
    // write_failed stays set after the first failure, so later calls report failure too, even if
    // their own write succeeds.
    config.pWriteFn = [](void* context, const std::uint8_t* data, const std::size_t size) {
      auto* state = static_cast<State*>(context);
      if (!state->patcher->write(data, size)) state->write_failed = true;
      return state->write_failed ? -1 : 0;
    };
    config.pContext = &s;
    s.gif = cgif_newgif(&config);
    if (!s.gif) s.fail_write();
  }
  CGIF_FrameConfig config{};
  // Each frame brings its own palette, matching the missing global table, since the frames are
  // quantised separately.
  config.attrFlags = CGIF_FRAME_ATTR_USE_LOCAL_TABLE;
  config.pLocalPalette = const_cast<std::uint8_t*>(frame.palette.data());
  config.numLocalPaletteEntries = static_cast<std::uint16_t>(frame.palette_size());
  config.pImageData = const_cast<std::uint8_t*>(frame.indices.data());
  // GIF delays count hundredths of a second, so milliseconds are rounded to the nearest: 44 gives
  // 4, 45 gives 5. The lower limit of 1 keeps very short delays from becoming 0, and the upper one
  // fits 16 bits.
  config.delay = static_cast<std::uint16_t>(std::clamp((delay_ms + 5) / 10, 1, 65535));
  if (cgif_addframe(s.gif, &config) != CGIF_OK || s.write_failed) s.fail_write();
  ++s.frames;
}

// Completes the GIF and moves it to its final name. The encoder closes first because it still
// writes its last bytes, then the file is flushed and closed, and only then renamed. On failure an
// existing target is untouched and the destructor removes the temporary file.
void AnimatedGifWriter::finish() {
  State& s = *state_;
  // Without frames, or on a second call, there is nothing to complete and the target stays as it
  // is.
  if (!s.gif) return;
  const int closed = cgif_close(s.gif);
  s.gif = nullptr;
  const bool flushed = std::fflush(s.file) == 0;
  const bool file_closed = std::fclose(s.file) == 0;
  s.file = nullptr;
  // Checked only after both handles are released and cleared, so that the exception leaves nothing
  // open for discard() to close again.
  if (closed != CGIF_OK || s.write_failed || !flushed || !file_closed) s.fail_write();
  std::error_code error;
  std::filesystem::rename(s.temp_path, s.path, error);
  if (error) s.fail_write();
}

}  // namespace kalvo_tour
