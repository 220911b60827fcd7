#include "kalvo_tour/tiles.hpp"

#include <glib.h>
#include <jpeglib.h>
#include <jerror.h>  // after jpeglib.h

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vips/vips8>

#include "kalvo_tour/site_paths.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/hash.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/support/parallel.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;
using vips::VImage;

namespace detail {
thread_local TilePhaseTimes* tile_phase_times = nullptr;
}  // namespace detail

namespace {

// Memory of the panoramas cut at the same time (see peak_bytes and streamed_peak_bytes): a
// streamed 72-megapixel photo takes about 60 MB, one that must be converted or resampled about
// 400 MB, so up to three of those run at once.
constexpr std::int64_t MAX_BYTES_AT_ONCE = 1'200'000'000;
constexpr int MAX_COLS = 64;
constexpr const char* THUMB_FILE = "thumb.jpg";
constexpr const char* BASE_FILE = "base.jpg";

// ---------------------------------------------------------------- phase times

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// Adds the thread's CPU time until its end to one step of detail::tile_phase_times, if set.
class PhaseTime {
 public:
  explicit PhaseTime(double detail::TilePhaseTimes::*step)
      : times_(detail::tile_phase_times), step_(step), start_(times_ ? thread_cpu_seconds() : 0) {}
  ~PhaseTime() {
    if (times_) times_->*step_ += thread_cpu_seconds() - start_;
  }
  PhaseTime(const PhaseTime&) = delete;
  PhaseTime& operator=(const PhaseTime&) = delete;

 private:
  detail::TilePhaseTimes* times_;
  double detail::TilePhaseTimes::*step_;
  double start_;
};

// ---------------------------------------------------------------- SHA-256

// One file of a set as it enters the set's digest: name, NUL, length (8 bytes, little end
// first) and content.
void add_to_digest(Sha256& digest, const std::string& name, std::string_view content) {
  digest.add(name);
  const std::uint64_t length = content.size();
  std::array<char, 9> head{'\0'};
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  digest.add(std::string_view(head.data(), head.size()));
  digest.add(content);
}

// ---------------------------------------------------------------- files

fs::path part_folder(const fs::path& folder) {
  fs::path part = folder;
  part += ".part";
  return part;
}

// Removes the partial folder unless the set was completed and renamed.
struct PartFolder {
  fs::path path;
  bool done = false;
  ~PartFolder() {
    if (done) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void finish_part(PartFolder& part, const fs::path& folder) {
  std::error_code error;
  fs::rename(part.path, folder, error);
  if (error) fail_file("Ordner konnte nicht umbenannt werden: " + path_text(folder), error);
  part.done = true;
}

// ---------------------------------------------------------------- pixels

// 8-bit RGB pixels, row by row without padding, in a buffer of its own or in the decoded image
// it keeps. Move-only: a copy would point into the original's buffer.
class RgbLevel {
 public:
  RgbLevel() = default;
  /// width × height pixels, not yet set.
  RgbLevel(int width, int height)
      : width(width),
        height(height),
        owned_(new std::uint8_t[static_cast<std::size_t>(width) * height * 3], &free_array) {
    data = owned_.get();
  }
  /// The pixels of a fully decoded plain 8-bit RGB image, which the level keeps alive.
  explicit RgbLevel(const VImage& decoded)
      : width(decoded.width()),
        height(decoded.height()),
        data(static_cast<const std::uint8_t*>(decoded.data())),
        decoded_(decoded) {}
  /// Takes over a buffer from the image library (g_free'd).
  RgbLevel(int width, int height, void* memory)
      : width(width), height(height), owned_(static_cast<std::uint8_t*>(memory), &free_memory) {
    data = owned_.get();
  }
  RgbLevel(RgbLevel&&) = default;
  RgbLevel& operator=(RgbLevel&&) = default;

  std::uint8_t* pixels() { return owned_.get(); }  ///< Writable when the level owns its buffer.

  int width = 0;
  int height = 0;
  const std::uint8_t* data = nullptr;

 private:
  static void free_array(std::uint8_t* p) { delete[] p; }
  static void free_memory(std::uint8_t* p) { g_free(p); }
  std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> owned_{nullptr, &free_array};
  VImage decoded_;
};

static_assert(!std::is_copy_constructible_v<RgbLevel> && std::is_move_constructible_v<RgbLevel>);

RgbLevel level_from(const VImage& image) {
  std::size_t size = 0;
  void* memory = image.write_to_memory(&size);
  RgbLevel level(image.width(), image.height(), memory);
  if (size != static_cast<std::size_t>(level.width) * level.height * 3) {
    fail_run("Kacheln konnten nicht erzeugt werden");
  }
  return level;
}

// One row of the level below from two rows of `width` pixels: every 2 × 2 block averaged
// (rounded), the mipmap step.
void halve_rows(const std::uint8_t* top, const std::uint8_t* bottom, int width, std::uint8_t* out) {
  for (int x = 0; x < width / 2; ++x) {
    for (int c = 0; c < 3; ++c) {
      const int sum =
          top[6 * x + c] + top[6 * x + 3 + c] + bottom[6 * x + c] + bottom[6 * x + 3 + c];
      out[3 * x + c] = static_cast<std::uint8_t>((sum + 2) >> 2);
    }
  }
}

// The level below, halve_rows over the whole level.
RgbLevel halved(const RgbLevel& above) {
  RgbLevel level(above.width / 2, above.height / 2);
  const std::size_t stride = static_cast<std::size_t>(above.width) * 3;
  for (int y = 0; y < level.height; ++y) {
    const std::uint8_t* top = above.data + 2 * y * stride;
    halve_rows(top, top + stride, above.width,
               level.pixels() + static_cast<std::size_t>(y) * level.width * 3);
  }
  return level;
}

// Taps of a tent filter that reduces `from` samples to `to` (to <= from): for every output
// sample the first input sample and its weights in 1/16384, which add up to 16384. The tent is as
// wide as the reduction, so every input sample counts and nothing aliases.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> weights;  // `count[i]` weights per output sample, in order
};

Taps tent_taps(int from, int to) {
  Taps taps;
  const double scale = static_cast<double>(from) / to;
  const double radius = std::max(1.0, scale);
  for (int i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    const int lo = std::max(0, static_cast<int>(std::ceil(centre - radius)));
    const int hi = std::min(from - 1, static_cast<int>(std::floor(centre + radius)));
    std::vector<double> w;
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      w.push_back(std::max(0.0, 1.0 - std::abs(j - centre) / radius));
      sum += w.back();
    }
    std::int32_t given = 0;
    const std::size_t start = taps.weights.size();
    for (double value : w) {
      const auto weight = static_cast<std::int32_t>(std::lround(value / sum * 16384));
      taps.weights.push_back(weight);
      given += weight;
    }
    // Rounding left or took a little: the largest weight evens it out.
    auto largest = std::max_element(taps.weights.begin() + static_cast<std::ptrdiff_t>(start),
                                    taps.weights.end());
    *largest += 16384 - given;
    taps.first.push_back(lo);
    taps.count.push_back(hi - lo + 1);
  }
  return taps;
}

// `level` reduced to `width` × width / 2 with a tent filter (tent_taps), rows then columns in
// fixed point.
RgbLevel scaled(const RgbLevel& level, int width) {
  const int height = width / 2;
  const Taps across = tent_taps(level.width, width);
  const Taps down = tent_taps(level.height, height);
  // Rows reduced across first, with 8 bits below the point.
  std::vector<std::uint16_t> narrow(static_cast<std::size_t>(level.height) * width * 3);
  for (int y = 0; y < level.height; ++y) {
    const std::uint8_t* row = level.data + static_cast<std::size_t>(y) * level.width * 3;
    std::uint16_t* out = narrow.data() + static_cast<std::size_t>(y) * width * 3;
    std::size_t w = 0;
    for (int x = 0; x < width; ++x) {
      std::int32_t sum[3] = {0, 0, 0};
      const std::uint8_t* in = row + static_cast<std::size_t>(across.first[x]) * 3;
      for (int k = 0; k < across.count[x]; ++k, ++w, in += 3) {
        for (int c = 0; c < 3; ++c) sum[c] += across.weights[w] * in[c];
      }
      for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<std::uint16_t>((sum[c] + 32) >> 6);
    }
  }
  RgbLevel result(width, height);
  std::vector<std::int32_t> sums(static_cast<std::size_t>(width) * 3);
  std::size_t w = 0;
  for (int y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int k = 0; k < down.count[y]; ++k, ++w) {
      const std::uint16_t* in =
          narrow.data() + static_cast<std::size_t>(down.first[y] + k) * width * 3;
      const std::int32_t weight = down.weights[w];
      for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += weight * in[i];
    }
    std::uint8_t* out = result.pixels() + static_cast<std::size_t>(y) * width * 3;
    for (std::size_t i = 0; i < sums.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(std::clamp((sums[i] + (1 << 21)) >> 22, 0, 255));
    }
  }
  return result;
}

// Baseline JPEG straight from RGB rows; one encoder per thread, reused for every tile of a
// panorama. Tiles get the standard Huffman tables (optimising them took a quarter of the time of
// cutting a set for a tenth of its bytes); the base and thumbnail, which the viewer waits for
// first, get optimised ones. The encoded bytes go into the encoder's own buffer
// (a destination manager that doubles it when full), so a failure inside the library, out of
// memory among them, leaves nothing to free but what the encoder owns.
class JpegEncoder {
 public:
  explicit JpegEncoder(int quality) : quality_(quality) {
    info_.err = jpeg_std_error(&error_.manager);
    error_.manager.error_exit = [](j_common_ptr info) {
      std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
    };
    if (setjmp(error_.jump)) fail_run("Kachel konnte nicht erzeugt werden");
    jpeg_create_compress(&info_);
    destination_.manager.init_destination = &Destination::start;
    destination_.manager.empty_output_buffer = &Destination::grow;
    destination_.manager.term_destination = &Destination::finish;
    info_.dest = &destination_.manager;
  }
  ~JpegEncoder() { jpeg_destroy_compress(&info_); }
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  /// The whole of `level` (the base or thumbnail), with optimised Huffman tables.
  std::string encode_whole(const RgbLevel& level) {
    return encode(level.data, static_cast<std::size_t>(level.width) * 3, level.width, level.height,
                  true);
  }

  /// The width × height pixels whose first row starts at `first`, rows `stride` bytes apart.
  std::string encode(const std::uint8_t* first, std::size_t stride, int width, int height,
                     bool optimized = false) {
    if (setjmp(error_.jump)) {
      jpeg_abort_compress(&info_);
      fail_run("Kachel konnte nicht erzeugt werden");
    }
    info_.image_width = static_cast<JDIMENSION>(width);
    info_.image_height = static_cast<JDIMENSION>(height);
    info_.input_components = 3;
    info_.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info_);
    jpeg_set_quality(&info_, quality_, TRUE);
    info_.optimize_coding = optimized ? TRUE : FALSE;
    jpeg_start_compress(&info_, TRUE);
    while (info_.next_scanline < info_.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(first + info_.next_scanline * stride);
      jpeg_write_scanlines(&info_, &row, 1);
    }
    jpeg_finish_compress(&info_);
    return std::string(reinterpret_cast<const char*>(destination_.buffer.data()),
                       destination_.used);
  }

 private:
  struct ErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
  };
  // The library's view of our buffer: `manager` first, so the library's pointer is ours.
  struct Destination {
    jpeg_destination_mgr manager{};
    std::vector<JOCTET> buffer;
    std::size_t used = 0;  // bytes of the finished image

    static Destination& of(j_compress_ptr info) {
      return *reinterpret_cast<Destination*>(info->dest);
    }
    static void start(j_compress_ptr info) {
      Destination& d = of(info);
      if (d.buffer.empty()) resize(info, 16 * 1024);
      d.manager.next_output_byte = d.buffer.data();
      d.manager.free_in_buffer = d.buffer.size();
      d.used = 0;
    }
    static boolean grow(j_compress_ptr info) {
      Destination& d = of(info);
      const std::size_t full = d.buffer.size();
      resize(info, 2 * full);
      d.manager.next_output_byte = d.buffer.data() + full;
      d.manager.free_in_buffer = d.buffer.size() - full;
      return TRUE;
    }
    static void finish(j_compress_ptr info) {
      Destination& d = of(info);
      d.used = d.buffer.size() - d.manager.free_in_buffer;
    }
    // No exception may pass through the library's frames: a failed allocation becomes the
    // library's own out-of-memory error.
    static void resize(j_compress_ptr info, std::size_t size) {
      try {
        of(info).buffer.resize(size);
      } catch (const std::bad_alloc&) {
        ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
      }
    }
  };
  int quality_;
  jpeg_compress_struct info_{};
  ErrorManager error_{};
  Destination destination_;
};

// Heading of the camera that the photo's GPano XMP states, read the way the viewer reads it
// from a full file (an element or an attribute).
std::optional<double> xmp_pose_heading(const VImage& image) {
  if (image.get_typeof("xmp-data") == 0) return std::nullopt;
  std::string xmp;
  try {
    std::size_t length = 0;
    const void* data = image.get_blob("xmp-data", &length);
    xmp.assign(static_cast<const char*>(data), length);
  } catch (const vips::VError&) {
    return std::nullopt;
  }
  const std::string name = "GPano:PoseHeadingDegrees";
  std::string value;
  if (auto at = xmp.find("<" + name + ">"); at != std::string::npos) {
    at += name.size() + 2;
    const auto end = xmp.find("</" + name + ">", at);
    if (end != std::string::npos) value = xmp.substr(at, end - at);
  } else if (auto attr = xmp.find(name + "=\""); attr != std::string::npos) {
    attr += name.size() + 2;
    const auto end = xmp.find('"', attr);
    if (end != std::string::npos) value = xmp.substr(attr, end - attr);
  }
  if (value.empty() || value.size() > 40) return std::nullopt;
  char* stop = nullptr;
  const double heading = std::strtod(value.c_str(), &stop);
  if (stop == value.c_str() || !std::isfinite(heading) || std::abs(heading) > 3600) {
    return std::nullopt;
  }
  return heading;
}

// Width of the widest image cut from the photo: its widest level, or the base for a set
// without levels.
int top_width(const TileGeometry& geometry) {
  return geometry.levels.empty() ? geometry.base_width : geometry.levels.back().width;
}

// True when the decoded photo is already the widest level: plain upright 8-bit RGB of its size.
bool is_top_level(const VImage& decoded, const TileGeometry& geometry) {
  const int width = top_width(geometry);
  return exif_orientation(decoded) == 1 && decoded.bands() == 3 &&
         decoded.format() == VIPS_FORMAT_UCHAR &&
         decoded.interpretation() != VIPS_INTERPRETATION_CMYK && decoded.width() == width &&
         decoded.height() == width / 2;
}

// The upright sRGB panorama on its 2:1 sphere at the widest level's size: the decoded image
// itself where is_top_level, else converted (and resampled where the size differs) into a
// buffer of its own.
RgbLevel top_level(const VImage& decoded, const TileGeometry& geometry) {
  if (is_top_level(decoded, geometry)) return RgbLevel(decoded);
  const int width = top_width(geometry);
  const int orientation = exif_orientation(decoded);
  VImage image = to_srgb8(apply_exif_orientation(decoded, orientation));
  const int full_height = geometry.full_width / 2;
  if (image.width() != geometry.full_width || image.height() != full_height) {
    image = image.embed((geometry.full_width - image.width()) / 2,
                        (full_height - image.height()) / 2, geometry.full_width, full_height,
                        VImage::option()->set("extend", VIPS_EXTEND_BLACK));
  }
  return level_from(resample_lanczos(image, width, width / 2));
}

// ---------------------------------------------------------------- streamed cutting

// Rows of a JPEG decoded by libjpeg itself, as 8-bit RGB, the way the image library decodes it
// (the same library with its defaults), into the caller's buffers. A warning (damaged or
// truncated data) or an error stops it; the caller then takes the image library's path, which
// decides what the file is.
class JpegRows {
 public:
  explicit JpegRows(std::string_view bytes) {
    info_.err = jpeg_std_error(&error_.manager);
    error_.manager.error_exit = [](j_common_ptr info) {
      std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
    };
    error_.manager.emit_message = [](j_common_ptr info, int level) {
      if (level < 0) reinterpret_cast<ErrorManager*>(info->err)->warned = true;
    };
    if (setjmp(error_.jump)) {
      failed_ = true;
      return;
    }
    jpeg_create_decompress(&info_);
    created_ = true;
    jpeg_mem_src(&info_, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info_, TRUE);
    if (info_.jpeg_color_space != JCS_YCbCr && info_.jpeg_color_space != JCS_RGB &&
        info_.jpeg_color_space != JCS_GRAYSCALE) {
      failed_ = true;
      return;
    }
    info_.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info_);
    failed_ = error_.warned || info_.output_components != 3;
  }
  ~JpegRows() {
    if (created_) jpeg_destroy_decompress(&info_);
  }
  JpegRows(const JpegRows&) = delete;
  JpegRows& operator=(const JpegRows&) = delete;

  bool usable(int width, int height) const {
    return !failed_ && static_cast<int>(info_.output_width) == width &&
           static_cast<int>(info_.output_height) == height;
  }
  /// The next row into `row`; false when decoding failed or warned.
  bool read(std::uint8_t* row) {
    if (failed_) return false;
    if (setjmp(error_.jump)) {
      failed_ = true;
      return false;
    }
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&info_, rows, 1) != 1 || error_.warned) failed_ = true;
    return !failed_;
  }

 private:
  struct ErrorManager {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool warned = false;
  };
  jpeg_decompress_struct info_{};
  ErrorManager error_{};
  bool created_ = false;
  bool failed_ = false;
};

// The levels cut while the photo is decoded row by row: every level keeps one row of tiles
// (the narrowest keeps all of itself, for the base), encodes a row of tiles once it is full and
// hands every pair of rows, halved, to the level below. So a photo of any size holds about two
// rows of tiles of its widest level instead of all of it.
class StreamedLevels {
 public:
  StreamedLevels(const TileGeometry& geometry, JpegEncoder& encoder,
                 std::map<std::string, std::string>& files)
      : geometry_(geometry), encoder_(encoder), files_(files) {
    for (std::size_t l = 0; l < geometry.levels.size(); ++l) {
      const TileLevel& spec = geometry.levels[l];
      Level level;
      level.width = spec.width;
      if (l == 0) {
        narrowest_ = RgbLevel(spec.width, spec.width / 2);
        level.strip_rows = spec.width / 2;
        level.strip = narrowest_.pixels();
      } else {
        level.strip_rows = geometry.tile_size;
        level.own.resize(static_cast<std::size_t>(spec.width) * 3 * level.strip_rows);
        level.strip = level.own.data();
      }
      levels_.push_back(std::move(level));
    }
  }

  /// Where the widest level's next row goes; commit() it once it is there.
  std::uint8_t* next_row() { return row_slot(levels_.size() - 1); }
  void commit() { commit(levels_.size() - 1); }

  /// The narrowest level, whole (after every row was committed).
  RgbLevel narrowest() { return std::move(narrowest_); }

 private:
  struct Level {
    int width = 0;
    int strip_rows = 0;             // rows the strip holds
    std::uint8_t* strip = nullptr;  // in `own`, or the narrowest level's pixels
    std::vector<std::uint8_t> own;
    int rows_done = 0;                   // rows committed so far
    const std::uint8_t* pair = nullptr;  // first row of an unfinished pair
  };

  std::uint8_t* row_slot(std::size_t l) {
    Level& level = levels_[l];
    const int in_strip = level.rows_done % level.strip_rows;
    return level.strip + static_cast<std::size_t>(in_strip) * level.width * 3;
  }

  void commit(std::size_t l) {
    Level& level = levels_[l];
    const std::uint8_t* row = row_slot(l);
    ++level.rows_done;
    const int tile = geometry_.tile_size;
    if (level.rows_done % tile == 0) encode_tile_row(l, level.rows_done / tile - 1);
    if (l == 0) return;
    // The first row of a pair stays where it is until the strip comes round to it again.
    if (!level.pair) {
      level.pair = row;
      return;
    }
    {
      const PhaseTime levels_time(&detail::TilePhaseTimes::levels);
      halve_rows(level.pair, row, level.width, row_slot(l - 1));
    }
    level.pair = nullptr;
    commit(l - 1);
  }

  void encode_tile_row(std::size_t l, int tile_row) {
    const Level& level = levels_[l];
    const int tile = geometry_.tile_size;
    const std::size_t stride = static_cast<std::size_t>(level.width) * 3;
    const int first = (tile_row * tile) % level.strip_rows;
    for (int col = 0; col < geometry_.levels[l].cols; ++col) {
      const PhaseTime encode_time(&detail::TilePhaseTimes::encodes);
      files_[std::to_string(l) + "/" + std::to_string(col) + "_" + std::to_string(tile_row) +
             ".jpg"] =
          encoder_.encode(level.strip + first * stride + static_cast<std::size_t>(col) * tile * 3,
                          stride, tile, tile);
    }
  }

  const TileGeometry& geometry_;
  JpegEncoder& encoder_;
  std::map<std::string, std::string>& files_;
  std::vector<Level> levels_;
  RgbLevel narrowest_;
};

// Cuts every level of a plain upright RGB JPEG of the widest level's size while decoding it and
// returns the narrowest level; nothing when the photo is not such a JPEG or its data are damaged
// (`files` may then hold some tiles, which the caller's own path overwrites).
std::optional<RgbLevel> cut_streamed(std::string_view bytes, const TileGeometry& geometry,
                                     JpegEncoder& encoder,
                                     std::map<std::string, std::string>& files) {
  const int width = top_width(geometry);
  std::optional<PhaseTime> decode_time(&detail::TilePhaseTimes::decode);
  JpegRows rows(bytes);
  if (!rows.usable(width, width / 2)) return std::nullopt;
  decode_time.reset();
  StreamedLevels levels(geometry, encoder, files);
  for (int y = 0; y < width / 2; ++y) {
    {
      const PhaseTime row_time(&detail::TilePhaseTimes::decode);
      if (!rows.read(levels.next_row())) return std::nullopt;
    }
    levels.commit();
  }
  const PhaseTime levels_time(&detail::TilePhaseTimes::levels);
  return levels.narrowest();
}

// The streamed path (cut_streamed) for a plain upright RGB JPEG whose size is its widest level:
// fills the set's sizes and heading from the header and returns the narrowest level; nothing
// for any other photo, which then takes the path through the whole decoded image.
std::optional<RgbLevel> streamed_levels(std::string_view bytes, const TileSettings& settings,
                                        JpegEncoder& encoder, TileSet& set,
                                        std::map<std::string, std::string>& files) {
  if (read_image_header(bytes).format != ImageFormat::jpeg) return std::nullopt;
  VImage header;
  try {
    header = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                     VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  } catch (const vips::VError&) {
    return std::nullopt;
  }
  if (exif_orientation(header) != 1 || header.bands() != 3 ||
      header.format() != VIPS_FORMAT_UCHAR || header.interpretation() == VIPS_INTERPRETATION_CMYK) {
    return std::nullopt;
  }
  const TileGeometry geometry = tile_geometry(header.width(), header.height(), settings);
  if (geometry.levels.empty() || header.width() != top_width(geometry) ||
      header.height() != top_width(geometry) / 2) {
    return std::nullopt;
  }
  std::optional<RgbLevel> narrowest = cut_streamed(bytes, geometry, encoder, files);
  if (!narrowest) return std::nullopt;
  set.width = header.width();
  set.height = header.height();
  set.geometry = geometry;
  set.pose_heading = xmp_pose_heading(header);
  return narrowest;
}

// ---------------------------------------------------------------- manifest fields

int int_member(const Json& entry, const char* key, int low, int high) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_number_integer()) fail_invalid("Kachelsatz ungültig");
  const auto value = found->get<std::int64_t>();
  if (value < low || value > high) fail_invalid("Kachelsatz ungültig");
  return static_cast<int>(value);
}

std::string text_member(const Json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) fail_invalid("Kachelsatz ungültig");
  return found->get<std::string>();
}

bool is_power_of_two(int value) { return value > 0 && (value & (value - 1)) == 0; }

// ---------------------------------------------------------------- site

struct SceneJob {
  std::string key;
  fs::path source;                 // the panorama file in the site
  fs::path folder;                 // where its set goes
  std::optional<TileSet> earlier;  // the previous site's entry for the same key
  fs::path earlier_folder;
  fs::path earlier_site;
};

struct SceneOutcome {
  std::optional<TileSet> set;
  bool reused = false;
  std::string refusal;  // why a panorama has no tiles
};

// Copies an earlier set into `folder` when it is what a fresh run would write; false otherwise
// (nothing is left behind then).
bool reuse_earlier(const SceneJob& job, const std::string& sha256, std::int64_t bytes,
                   const std::string& generator, TileSet& set) {
  if (!job.earlier) return false;
  const TileSet& earlier = *job.earlier;
  if (earlier.source_sha256 != sha256 || earlier.source_bytes != bytes ||
      earlier.generator != generator || earlier.digest.empty()) {
    return false;
  }
  PartFolder part{part_folder(job.folder)};
  remove_entry(part.path);
  try {
    for (const std::string& file : tile_set_files(earlier.geometry)) {
      // Only files that really lie inside the earlier site (no link leading out of it).
      if (!site_file_exists(job.earlier_site, earlier.folder + "/" + file)) return false;
      const fs::path from = job.earlier_folder / file;
      make_folders((part.path / file).parent_path());
      fs::copy_file(from, part.path / file, fs::copy_options::overwrite_existing);
    }
  } catch (const fs::filesystem_error&) {
    return false;
  }
  if (tile_set_digest(part.path, earlier.geometry) != earlier.digest) return false;
  finish_part(part, job.folder);
  set = earlier;
  return true;
}

// Shares MAX_BYTES_AT_ONCE between the workers; a panorama larger than all of it runs alone.
class MemoryBudget {
 public:
  class Hold {
   public:
    Hold(MemoryBudget& budget, std::int64_t bytes)
        : budget_(budget), bytes_(std::clamp<std::int64_t>(bytes, 1, MAX_BYTES_AT_ONCE)) {
      std::unique_lock lock(budget_.mutex_);
      budget_.freed_.wait(lock, [&] { return budget_.used_ + bytes_ <= MAX_BYTES_AT_ONCE; });
      budget_.used_ += bytes_;
    }
    ~Hold() {
      {
        std::lock_guard lock(budget_.mutex_);
        budget_.used_ -= bytes_;
      }
      budget_.freed_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    /// Raises the charge to `bytes` once the decode showed what the panorama really takes;
    /// without waiting (a worker that waited here while holding memory could wait for ever),
    /// so later panoramas wait instead.
    void raise_to(std::int64_t bytes) {
      std::lock_guard lock(budget_.mutex_);
      if (bytes > bytes_) budget_.used_ += bytes - std::exchange(bytes_, bytes);
    }

   private:
    MemoryBudget& budget_;
    std::int64_t bytes_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::int64_t used_ = 0;
};

// write_tile_set for bytes whose SHA-256 the caller has already taken; `hold` (may be null) is
// raised to what the panorama takes once it is decoded.
TileSet write_hashed_tile_set(std::string_view bytes, std::string sha256, const fs::path& folder,
                              const std::string& site_folder, const TileSettings& settings,
                              MemoryBudget::Hold* hold);

// Memory that cutting a panorama holds at most: its decoded pixels (`decoded_bytes`); where the
// photo is not already the widest level (top_level), that level beside them, made before the
// decode is let go; then the lower levels (a third of the widest) and the encoded files.
std::int64_t peak_bytes(std::int64_t decoded_bytes, const TileGeometry& geometry, bool converted) {
  const std::int64_t widest = std::int64_t{top_width(geometry)} * (top_width(geometry) / 2) * 3;
  return decoded_bytes + (converted ? widest : 0) + widest / 3;
}

// Memory of the streamed path (cut_streamed): a row of tiles of every level but the narrowest,
// the narrowest whole and once more as its copy, and the encoded files.
std::int64_t streamed_peak_bytes(const TileGeometry& geometry) {
  std::int64_t bytes = 0;
  for (std::size_t l = 1; l < geometry.levels.size(); ++l) {
    bytes += std::int64_t{geometry.levels[l].width} * 3 * geometry.tile_size;
  }
  const std::int64_t narrowest =
      std::int64_t{geometry.levels.front().width} * (geometry.levels.front().width / 2) * 3;
  const std::int64_t widest = std::int64_t{top_width(geometry)} * (top_width(geometry) / 2) * 3;
  return bytes + 2 * narrowest + widest / 6;
}

// The charge before decoding, from the header: a JPEG of the widest level's size is taken to
// be streamed (raised when it turns out not to be), anything else to be converted.
std::int64_t expected_peak_bytes(std::string_view bytes, const TileSettings& settings) {
  try {
    const ImageHeader header = read_image_header(bytes);
    const TileGeometry geometry = tile_geometry(header.width, header.height, settings);
    const bool jpeg = header.format == ImageFormat::jpeg;
    const int widest = top_width(geometry);
    const bool converted = !jpeg || header.width != widest || header.height != widest / 2;
    if (!converted && !geometry.levels.empty()) return streamed_peak_bytes(geometry);
    const std::int64_t decoded = std::int64_t{header.width} * header.height * (jpeg ? 3 : 4);
    return peak_bytes(decoded, geometry, converted);
  } catch (const std::exception&) {
    return MAX_BYTES_AT_ONCE;  // the decode reports what is wrong; until then, alone
  }
}

SceneOutcome tile_scene(const SceneJob& job, const TileSettings& settings,
                        const std::string& generator, const std::string& site_folder,
                        MemoryBudget& budget) {
  SceneOutcome outcome;
  const std::string bytes = read_file_bytes(job.source);
  const std::string sha256 = sha256_hex(bytes);
  remove_entry(job.folder);
  TileSet set;
  if (reuse_earlier(job, sha256, static_cast<std::int64_t>(bytes.size()), generator, set)) {
    set.folder = site_folder;
    outcome.set = std::move(set);
    outcome.reused = true;
    return outcome;
  }
  try {
    MemoryBudget::Hold hold(budget, expected_peak_bytes(bytes, settings));
    outcome.set = write_hashed_tile_set(bytes, sha256, job.folder, site_folder, settings, &hold);
  } catch (const Error& error) {
    if (error.kind() != ErrorKind::invalid_value) throw;
    outcome.refusal = error.what();
  }
  return outcome;
}

Json read_manifest(const fs::path& site) {
  const fs::path path = site / TILES_MANIFEST_FILENAME;
  if (!fs::is_regular_file(fs::symlink_status(path))) return nullptr;
  try {
    Json doc = read_json_file(path);
    return doc.is_object() ? doc : Json(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string file_name_of(const std::string& key) {
  const auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

// ---------------------------------------------------------------- geometry

TileGeometry tile_geometry(int width, int height, const TileSettings& settings) {
  if (width <= 0 || height <= 0) fail_invalid("ungültige Bildabmessungen");
  TileGeometry geometry;
  geometry.full_width = std::max(width, 2 * height);
  geometry.full_width += geometry.full_width % 2;
  const double wanted =
      static_cast<double>(geometry.full_width) / std::max(settings.tile_target, 1);
  int cols = 2;
  while (cols < MAX_COLS && std::log2(wanted) > std::log2(cols) + 0.5) cols *= 2;
  geometry.tile_size =
      std::max(1, static_cast<int>(std::lround(static_cast<double>(geometry.full_width) / cols)));
  const int widest = geometry.tile_size * cols;
  // A photo no wider than the base is shown whole: its base, at its own width, is all it gets.
  const bool levels = geometry.full_width > settings.base_width;
  geometry.base_width = std::min(settings.base_width, levels ? widest : geometry.full_width);
  geometry.base_width -= geometry.base_width % 2;
  geometry.base_width = std::max(geometry.base_width, 2);
  geometry.thumb_width = std::max(2, std::min(settings.thumb_width, geometry.base_width));
  geometry.thumb_width -= geometry.thumb_width % 2;
  if (!levels) return geometry;
  for (int c = cols; c >= 2; c /= 2) {
    const int level_width = geometry.tile_size * c;
    if (c != cols && level_width < geometry.base_width) break;
    geometry.levels.insert(geometry.levels.begin(), TileLevel{level_width, c, c / 2});
  }
  // The narrowest level is the base itself: no resampling, and never wider than twice the wish.
  geometry.base_width = geometry.levels.front().width;
  return geometry;
}

std::vector<std::string> tile_set_files(const TileGeometry& geometry) {
  std::vector<std::string> files{THUMB_FILE, BASE_FILE};
  for (std::size_t l = 0; l < geometry.levels.size(); ++l) {
    const TileLevel& level = geometry.levels[l];
    for (int col = 0; col < level.cols; ++col) {
      for (int row = 0; row < level.rows; ++row) {
        files.push_back(std::to_string(l) + "/" + std::to_string(col) + "_" + std::to_string(row) +
                        ".jpg");
      }
    }
  }
  return files;
}

// ---------------------------------------------------------------- manifest entries

Json tile_set_json(const TileSet& set) {
  Json levels = Json::array();
  for (const TileLevel& level : set.geometry.levels) {
    levels.push_back(Json{{"width", level.width}, {"cols", level.cols}, {"rows", level.rows}});
  }
  Json entry = Json::object();
  entry["folder"] = set.folder;
  entry["width"] = set.width;
  entry["height"] = set.height;
  entry["fullWidth"] = set.geometry.full_width;
  entry["tileSize"] = set.geometry.tile_size;
  entry["thumb"] = THUMB_FILE;
  entry["thumbWidth"] = set.geometry.thumb_width;
  entry["base"] = BASE_FILE;
  entry["baseWidth"] = set.geometry.base_width;
  entry["levels"] = std::move(levels);
  if (set.pose_heading) entry["poseHeading"] = *set.pose_heading;
  entry["source"] = Json{{"sha256", set.source_sha256}, {"bytes", set.source_bytes}};
  entry["generator"] = set.generator;
  entry["digest"] = set.digest;
  return entry;
}

TileSet tile_set_from_json(const Json& entry) {
  if (!entry.is_object()) fail_invalid("Kachelsatz ungültig");
  constexpr int MAX_SIDE = 1 << 20;
  TileSet set;
  set.folder = text_member(entry, "folder");
  if (tile_key(set.folder) != set.folder) fail_invalid("Kachelsatz ungültig");
  set.width = int_member(entry, "width", 1, MAX_SIDE);
  set.height = int_member(entry, "height", 1, MAX_SIDE);
  set.geometry.full_width = int_member(entry, "fullWidth", 1, MAX_SIDE);
  set.geometry.tile_size = int_member(entry, "tileSize", 1, MAX_SIDE);
  set.geometry.thumb_width = int_member(entry, "thumbWidth", 1, MAX_SIDE);
  set.geometry.base_width = int_member(entry, "baseWidth", 1, MAX_SIDE);
  if (text_member(entry, "thumb") != THUMB_FILE || text_member(entry, "base") != BASE_FILE) {
    fail_invalid("Kachelsatz ungültig");
  }
  const auto levels = entry.find("levels");
  if (levels == entry.end() || !levels->is_array() || levels->size() > 7) {
    fail_invalid("Kachelsatz ungültig");
  }
  for (const Json& item : *levels) {
    if (!item.is_object()) fail_invalid("Kachelsatz ungültig");
    TileLevel level{int_member(item, "width", 1, MAX_SIDE), int_member(item, "cols", 1, MAX_COLS),
                    int_member(item, "rows", 1, MAX_COLS / 2)};
    if (!is_power_of_two(level.cols) || level.rows * 2 != level.cols ||
        level.width != level.cols * set.geometry.tile_size ||
        (!set.geometry.levels.empty() && level.width <= set.geometry.levels.back().width)) {
      fail_invalid("Kachelsatz ungültig");
    }
    set.geometry.levels.push_back(level);
  }
  if (const auto heading = entry.find("poseHeading"); heading != entry.end()) {
    if (!heading->is_number()) fail_invalid("Kachelsatz ungültig");
    set.pose_heading = heading->get<double>();
  }
  const auto source = entry.find("source");
  if (source != entry.end() && source->is_object()) {
    set.source_sha256 = source->value("sha256", std::string());
    const auto bytes = source->find("bytes");
    if (bytes != source->end() && bytes->is_number_integer()) {
      set.source_bytes = bytes->get<std::int64_t>();
    }
  }
  if (entry.contains("generator") && entry["generator"].is_string()) {
    set.generator = entry["generator"].get<std::string>();
  }
  if (entry.contains("digest") && entry["digest"].is_string()) {
    set.digest = entry["digest"].get<std::string>();
  }
  return set;
}

std::string tile_generator(const TileSettings& settings) {
  // The revision counts changes of what this program cuts for the same format and settings
  // (2: no levels for a panorama no wider than the base; 3: tiles with standard tables).
  std::string text = "kalvo-tiles " + std::to_string(TILES_FORMAT_VERSION) + " rev 3; tile " +
                     std::to_string(settings.tile_target) + ", base " +
                     std::to_string(settings.base_width) + ", thumb " +
                     std::to_string(settings.thumb_width) + ", q" +
                     std::to_string(settings.quality) + "; vips " + vips_version_string();
#ifdef LIBJPEG_TURBO_VERSION_NUMBER
  text += "; jpeg " + std::to_string(LIBJPEG_TURBO_VERSION_NUMBER);
#else
  text += "; jpeg " + std::to_string(JPEG_LIB_VERSION);
#endif
  return text;
}

std::string tile_key(const std::string& site_path) {
  std::string path = site_path;
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find(':') != std::string::npos) return {};
    if (!key.empty()) key += '/';
    key += segment;
  }
  if (!path.empty() && path.front() == '/') return {};
  return key;
}

// ---------------------------------------------------------------- one panorama

TileSet write_tile_set(std::string_view bytes, const fs::path& folder,
                       const std::string& site_folder, const TileSettings& settings) {
  return write_hashed_tile_set(bytes, sha256_hex(bytes), folder, site_folder, settings, nullptr);
}

namespace {

TileSet write_hashed_tile_set(std::string_view bytes, std::string sha256, const fs::path& folder,
                              const std::string& site_folder, const TileSettings& settings,
                              MemoryBudget::Hold* hold) {
  init_image_library();
  TileSet set;
  set.folder = site_folder;
  set.source_sha256 = std::move(sha256);
  set.source_bytes = static_cast<std::int64_t>(bytes.size());
  set.generator = tile_generator(settings);
  std::map<std::string, std::string> files;
  try {
    JpegEncoder encoder(settings.quality);
    std::optional<RgbLevel> narrowest = streamed_levels(bytes, settings, encoder, set, files);
    RgbLevel level;
    if (narrowest) {
      level = std::move(*narrowest);
    } else {
      // The decoded photo lives only until the widest level exists (or is that level).
      std::optional<PhaseTime> decode_time(&detail::TilePhaseTimes::decode);
      const VImage decoded = load_image(bytes);
      decode_time.reset();
      const PhaseTime levels_time(&detail::TilePhaseTimes::levels);
      const int orientation = exif_orientation(decoded);
      set.width = orientation_swaps_axes(orientation) ? decoded.height() : decoded.width();
      set.height = orientation_swaps_axes(orientation) ? decoded.width() : decoded.height();
      set.geometry = tile_geometry(set.width, set.height, settings);
      set.pose_heading = xmp_pose_heading(decoded);
      if (hold) {
        const std::int64_t decoded_bytes =
            std::int64_t{decoded.width()} * decoded.height() * decoded.bands() *
            static_cast<std::int64_t>(vips_format_sizeof(decoded.format()));
        hold->raise_to(
            peak_bytes(decoded_bytes, set.geometry, !is_top_level(decoded, set.geometry)));
      }
      level = top_level(decoded, set.geometry);
    }
    const TileGeometry& geometry = set.geometry;
    // Widest level first; every lower one is the level above halved, so the photo is decoded
    // once and each level costs a quarter of the one above.
    for (std::size_t l = narrowest ? 0 : geometry.levels.size(); l-- > 0;) {
      const TileLevel& spec = geometry.levels[l];
      const int tile = geometry.tile_size;
      for (int col = 0; col < spec.cols; ++col) {
        for (int row = 0; row < spec.rows; ++row) {
          const PhaseTime encode_time(&detail::TilePhaseTimes::encodes);
          files[std::to_string(l) + "/" + std::to_string(col) + "_" + std::to_string(row) +
                ".jpg"] =
              encoder.encode(
                  level.data +
                      (static_cast<std::size_t>(row) * tile * level.width + col * tile) * 3,
                  static_cast<std::size_t>(level.width) * 3, tile, tile);
        }
      }
      if (l == 0) break;
      const PhaseTime levels_time(&detail::TilePhaseTimes::levels);
      level = halved(level);
    }
    std::optional<PhaseTime> levels_time(&detail::TilePhaseTimes::levels);
    // The base is the narrowest level (for a set without levels, the photo at its width), the
    // thumbnail the base halved down to it. The viewer shows the base unblurred (the first
    // view, and wherever tiles are still on their way), so it is the mipmap level itself, not a
    // resampled copy; the last small step to the thumbnail's width is the tent filter of
    // scaled(), which does not alias. (Reducing the level to 2048 pixels with libvips took a
    // 5376-pixel panorama about 50 ms of CPU, most of what its decode takes.)
    const RgbLevel& base = level;
    levels_time.reset();
    std::optional<PhaseTime> encode_time(&detail::TilePhaseTimes::encodes);
    files[BASE_FILE] = encoder.encode_whole(base);
    encode_time.reset();
    levels_time.emplace(&detail::TilePhaseTimes::levels);
    RgbLevel small = halved(base);
    while (small.width / 2 >= geometry.thumb_width) small = halved(small);
    const RgbLevel& thumb_source = small.width >= geometry.thumb_width ? small : base;
    const RgbLevel resized_thumb = thumb_source.width == geometry.thumb_width
                                       ? RgbLevel()
                                       : scaled(thumb_source, geometry.thumb_width);
    const RgbLevel& thumb =
        thumb_source.width == geometry.thumb_width ? thumb_source : resized_thumb;
    levels_time.reset();
    encode_time.emplace(&detail::TilePhaseTimes::encodes);
    files[THUMB_FILE] = encoder.encode_whole(thumb);
  } catch (const vips::VError&) {
    fail_run("Kacheln konnten nicht erzeugt werden: " + path_text(folder));
  }
  const TileGeometry& geometry = set.geometry;

  const PhaseTime write_time(&detail::TilePhaseTimes::writes);
  PartFolder part{part_folder(folder)};
  remove_entry(part.path);
  make_folders(part.path);
  for (std::size_t l = 0; l < geometry.levels.size(); ++l) {
    make_folders(part.path / std::to_string(l));
  }
  Sha256 digest;
  for (const std::string& name : tile_set_files(geometry)) {
    const std::string& content = files.at(name);
    write_file(part.path / name, content);
    add_to_digest(digest, name, content);
  }
  set.digest = digest.hex();
  finish_part(part, folder);
  return set;
}

}  // namespace

std::string tile_set_digest(const fs::path& folder, const TileGeometry& geometry) {
  Sha256 digest;
  try {
    for (const std::string& file : tile_set_files(geometry)) {
      add_to_digest(digest, file, read_file_bytes(folder / file));
    }
  } catch (const Error&) {
    return {};
  }
  return digest.hex();
}

// ---------------------------------------------------------------- a site

void write_site_tiles(const fs::path& site, const Json& tour_data,
                      const std::optional<fs::path>& previous_site,
                      const ProgressCallback& progress, const TileSettings& settings, int workers) {
  const Json earlier_manifest = previous_site ? read_manifest(*previous_site) : Json(nullptr);
  const Json* earlier_scenes = nullptr;
  if (earlier_manifest.is_object()) {
    const auto found = earlier_manifest.find("scenes");
    if (found != earlier_manifest.end() && found->is_object()) earlier_scenes = &*found;
  }
  std::vector<SceneJob> jobs;
  std::vector<std::string> keys_seen;
  const auto scenes = tour_data.find("scenes");
  if (scenes != tour_data.end() && scenes->is_array()) {
    for (const Json& scene : *scenes) {
      if (!scene.is_object() || !scene_is_public(scene)) continue;
      const std::string key = tile_key(scene_site_path(scene));
      if (key.empty() || std::find(keys_seen.begin(), keys_seen.end(), key) != keys_seen.end()) {
        continue;
      }
      if (!site_file_exists(site, key)) continue;
      keys_seen.push_back(key);
      SceneJob job{.key = key,
                   .source = safe_asset_path(site, key),
                   .folder = safe_asset_path(site, key + TILE_FOLDER_SUFFIX),
                   .earlier = std::nullopt,
                   .earlier_folder = {},
                   .earlier_site = previous_site.value_or(fs::path())};
      if (earlier_scenes && earlier_scenes->contains(key)) {
        try {
          TileSet earlier = tile_set_from_json((*earlier_scenes)[key]);
          if (earlier.folder == key + TILE_FOLDER_SUFFIX &&
              site_file_exists(*previous_site, earlier.folder + "/" + BASE_FILE)) {
            job.earlier_folder = safe_asset_path(*previous_site, earlier.folder);
            job.earlier = std::move(earlier);
          }
        } catch (const Error&) {
          // An entry this program did not write: the set is made anew.
        }
      }
      jobs.push_back(std::move(job));
    }
  }

  const std::string generator = tile_generator(settings);
  Json entries = Json::object();
  const std::string count = std::to_string(jobs.size());
  MemoryBudget budget;
  run_ordered<SceneOutcome>(
      jobs.size(), worker_count(workers, jobs.size()),
      [&](std::size_t i) {
        return tile_scene(jobs[i], settings, generator, jobs[i].key + TILE_FOLDER_SUFFIX, budget);
      },
      [&](std::size_t i, SceneOutcome& outcome) {
        const std::string name = file_name_of(jobs[i].key);
        const std::string number = std::to_string(i + 1) + "/" + count;
        if (!outcome.set) {
          report(progress, "Keine Kacheln für " + name + ": " + outcome.refusal);
          return;
        }
        report(progress, (outcome.reused ? "Kacheln übernommen " : "Kacheln erzeugt ") + number +
                             ": " + name);
        entries[jobs[i].key] = tile_set_json(*outcome.set);
      });

  Json manifest = Json::object();
  manifest["version"] = TILES_FORMAT_VERSION;
  manifest["tileTarget"] = settings.tile_target;
  manifest["scenes"] = std::move(entries);
  atomic_write(site / TILES_MANIFEST_FILENAME, json_text(manifest, JsonStyle::Compact) + "\n");
}

// ---------------------------------------------------------------- verification

std::vector<std::string> tile_set_findings(const fs::path& site, const Json& scenes) {
  std::vector<std::string> findings;
  const fs::path path = site / TILES_MANIFEST_FILENAME;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return findings;
  Json manifest;
  try {
    if (!fs::is_regular_file(fs::symlink_status(path))) fail_invalid("kein Dateiinhalt");
    manifest = read_json_file(path);
  } catch (const std::exception&) {
    manifest = nullptr;
  }
  const Json* entries = nullptr;
  if (manifest.is_object()) {
    const auto found = manifest.find("scenes");
    if (found != manifest.end() && found->is_object()) entries = &*found;
  }
  if (!entries) {
    findings.emplace_back(std::string(TILES_MANIFEST_FILENAME) + " ist ungültig");
    return findings;
  }
  if (!scenes.is_array()) return findings;
  for (const Json& scene : scenes) {
    if (!scene.is_object() || !scene_is_public(scene)) continue;
    const std::string key = tile_key(scene_site_path(scene));
    if (key.empty() || !entries->contains(key)) continue;
    bool complete = true;
    try {
      const TileSet set = tile_set_from_json((*entries)[key]);
      complete = site_file_exists(site, set.folder + "/" + BASE_FILE);
      const fs::path folder = safe_asset_path(site, set.folder);
      for (const std::string& file : tile_set_files(set.geometry)) {
        if (!complete) break;
        complete = fs::is_regular_file(fs::symlink_status(folder / file, error));
      }
    } catch (const Error&) {
      complete = false;
    }
    if (!complete) {
      const auto id = scene.find("id");
      const std::string text = id != scene.end() && id->is_string() ? id->get<std::string>()
                               : id != scene.end()                  ? id->dump()
                                                                    : key;
      findings.push_back("Kachelsatz unvollständig: " + text);
    }
  }
  return findings;
}

}  // namespace kalvo_tour
