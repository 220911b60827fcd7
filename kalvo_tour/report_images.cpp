// Report images: decode once at reduced scale, crop to 2:1, Lanczos, JPEG or palette frames.
#include "kalvo_tour/report_images.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <vips/vips8>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/gif.hpp"
#include "kalvo_tour/support/hash.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/support/json.hpp"
#include "kalvo_tour/support/numbers.hpp"
#include "kalvo_tour/support/parallel.hpp"

namespace fs = std::filesystem;
using vips::VImage;

namespace kalvo_tour {
namespace {

// ---------------------------------------------------------------- decoding and fitting

struct Target {
  int width;
  int height;
};

// The largest centred region of a width × height image with a 2:1 aspect ratio.
struct Region {
  int left, top, width, height;
};
// Keeps the full height and trims the sides when the image is at least twice as wide as high,
// otherwise keeps the full width and trims top and bottom: 5000 × 2000 gives a 4000 × 2000 region
// at left 500, 4000 × 3000 gives 4000 × 2000 at top 500.
Region centred_two_to_one(int width, int height) {
  if (width >= 2 * height) {
    const int w = 2 * height;
    return {(width - w) / 2, 0, w, height};
  }
  // For an image one pixel wide the division gives 0; the lower bound of 1 keeps the region from
  // being empty.
  const int h = std::max(1, width / 2);
  return {0, (height - h) / 2, width, h};
}

// Decodes `source` upright in 8-bit sRGB, reduced on load as far as the centred 2:1 region
// still covers `cover`.
VImage load_upright(const fs::path& source, Target cover) {
  init_image_library();
  // The decoded image does not refer to the read buffer; a buffer grown for one unusually
  // large photo is given back afterwards.
  struct ReleaseBuffer {
    ~ReleaseBuffer() { release_photo_read_buffer(); }
  } release;
  std::string_view bytes;
  try {
    // Only the image data are kept, however large the file is.
    bytes = read_photo_file(source).image;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::os_error)
      fail_os("Datei konnte nicht gelesen werden: " + path_text(source));
    throw Error(e.kind(),
                "Bild konnte nicht gelesen werden: " + path_text(source) + " (" + e.what() + ")");
  }
  try {
    const ImageHeader header = read_image_header(bytes);
    // The shrink is chosen for the stored orientation; a sideways photo is decoded again
    // with the shrink its upright shape allows.
    auto shrink_for = [&](int w, int h) {
      const Region r = centred_two_to_one(w, h);
      return shrink_to_cover(r.width, r.height, cover.width, cover.height);
    };
    const int shrink = shrink_for(header.width, header.height);
    VImage image = load_image(bytes, {.shrink = shrink});
    const int orientation = exif_orientation(image);
    if (orientation_swaps_axes(orientation)) {
      const int upright_shrink = shrink_for(header.height, header.width);
      if (upright_shrink < shrink) image = load_image(bytes, {.shrink = upright_shrink});
    }
    return to_srgb8(apply_exif_orientation(image, orientation));
  } catch (const Error& e) {
    throw Error(e.kind(),
                "Bild konnte nicht gelesen werden: " + path_text(source) + " (" + e.what() + ")");
  } catch (const vips::VError&) {
    fail_invalid("Bild konnte nicht gelesen werden: " + path_text(source));
  }
}

// The centred 2:1 region of an upright image scaled to exactly `target`.
VImage fit_two_to_one(const VImage& upright, Target target) {
  const Region r = centred_two_to_one(upright.width(), upright.height());
  // Cropping comes before scaling: width and height are scaled separately, so a region with
  // another shape than the target would come out stretched.
  return resample_lanczos(upright.extract_area(r.left, r.top, r.width, r.height), target.width,
                          target.height);
}

void create_parent(const fs::path& destination) {
  if (destination.has_parent_path()) make_folders(destination.parent_path());
}

// Encodes, writes and returns the file's bytes.
std::string save_jpeg(const VImage& image, int quality, const fs::path& destination) {
  void* buffer = nullptr;
  std::size_t size = 0;
  try {
    image.write_to_buffer(".jpg", &buffer, &size,
                          VImage::option()
                              ->set("Q", quality)
                              ->set("optimize_coding", true)
                              ->set("interlace", true)
                              ->set("strip", true));
  } catch (const vips::VError&) {
    fail_run("Vorschaubild konnte nicht erzeugt werden: " + path_text(destination));
  }
  std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
  std::string bytes(static_cast<const char*>(buffer), size);
  create_parent(destination);
  write_file(destination, bytes);
  return bytes;
}

constexpr Target kThumbnail{THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT};
constexpr Target kPreview{PREVIEW_WIDTH, PREVIEW_HEIGHT};
constexpr Target kFrame{TIMELAPSE_FRAME_WIDTH, TIMELAPSE_FRAME_HEIGHT};

// ---------------------------------------------------------------- time overlay

bool is_font_file(const fs::path& path) {
  std::error_code error;
  // With the error code variant a missing or unreachable file counts as "no font" instead of
  // throwing, and overlay_font goes on to its next candidate.
  if (!fs::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  if (!in.read(magic, 4)) return false;
  const std::string_view m(magic, 4);
  // The explicit length 4 matters: the first signature begins with a zero byte, and without the
  // length the view would be empty and match nothing.
  return m == std::string_view("\0\1\0\0", 4) || m == "OTTO" || m == "true" || m == "ttcf";
}

// A 1-band mask of the rendered text and where its ink sits relative to the drawing position
// (left edge, ascender line).
struct TextMask {
  int width = 0;
  int height = 0;
  // Added to the drawing position: with text drawn at (24, 252), an x of 1 and a y of 3 put the
  // first mask pixel at (25, 255).
  int x = 0;
  int y = 0;
  // One byte per pixel, row by row without padding, width × height in total; 0 leaves the frame as
  // it is, 255 is full white.
  std::vector<std::uint8_t> alpha;
};

std::optional<TextMask> render_text(const std::string& text, const OverlayFont& font) {
  try {
    auto options = VImage::option()->set("font", font.description.c_str());
    if (!font.fontfile.empty()) options->set("fontfile", path_text(font.fontfile).c_str());
    // libvips reads the text as Pango markup, so a text with "<" or "&" would need escaping first.
    const VImage ink = VImage::text(text.c_str(), options).cast(VIPS_FORMAT_UCHAR);
    TextMask mask{ink.width(), ink.height(), ink.xoffset(), ink.yoffset(), {}};
    std::size_t size = 0;
    void* data = ink.write_to_memory(&size);
    mask.alpha.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return mask;
  } catch (const vips::VError&) {
    return std::nullopt;  // no usable font at all: the box is drawn without text
  }
}

struct RgbFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  // Three bytes per pixel without row padding: in a frame 100 wide, (2, 1) starts at byte 306.
  // Nothing is checked here, so callers clip to the frame first.
  std::uint8_t* at(int x, int y) { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// Rounded rectangle with corners (x0, y0) and (x1, y1) (both inside), blended at alpha/255.
void blend_rounded_box(RgbFrame& frame, int x0, int y0, int x1, int y1, int radius,
                       const std::uint8_t color[3], int alpha) {
  for (int y = std::max(0, y0); y <= std::min(frame.height - 1, y1); ++y) {
    for (int x = std::max(0, x0); x <= std::min(frame.width - 1, x1); ++x) {
      // Distance from the nearest corner centre, for pixels in a corner square.
      const double cx = x < x0 + radius ? x0 + radius : (x > x1 - radius ? x1 - radius : x);
      // Outside the corner squares the centre coordinate equals the pixel's own in at least one
      // direction, so the distance test below can only drop pixels in the corners.
      const double cy = y < y0 + radius ? y0 + radius : (y > y1 - radius ? y1 - radius : y);
      const double dx = x - cx, dy = y - cy;
      // With radius 7 and the box corner at (14, 246), the centre is (21, 253) and the limit 52.5:
      // pixel (14, 246) has 98 and is skipped, (14, 252) has 50 and is painted. The extra half
      // radius keeps the curve from looking notched.
      if (dx * dx + dy * dy > double(radius) * radius + radius * 0.5) continue;
      std::uint8_t* p = frame.at(x, y);
      // Adding 127 rounds to the nearest value: channel 200 under colour 10 at alpha 218 gives
      // 9707 / 255, so 38.
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>((p[c] * (255 - alpha) + color[c] * alpha + 127) / 255);
    }
  }
}

void draw_white_text(RgbFrame& frame, const TextMask& mask, int x0, int y0) {
  for (int y = 0; y < mask.height; ++y) {
    const int fy = y0 + mask.y + y;
    if (fy < 0 || fy >= frame.height) continue;
    for (int x = 0; x < mask.width; ++x) {
      const int fx = x0 + mask.x + x;
      if (fx < 0 || fx >= frame.width) continue;
      // The ink coverage serves as opacity, so partly covered edge pixels mix with the box below
      // and the letters get smooth edges.
      const int a = mask.alpha[std::size_t(y) * mask.width + x];
      std::uint8_t* p = frame.at(fx, fy);
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>((p[c] * (255 - a) + 255 * a + 127) / 255);
    }
  }
}

// The capture time in the lower left: box (14, 246)–(34 + w, 286), text at (24, 252).
void draw_time_overlay(RgbFrame& frame, const std::string& text, const OverlayFont& font) {
  static constexpr std::uint8_t kBoxColor[3] = {10, 40, 46};
  // Rendered before the box is drawn, because the box width follows from the text width: 180
  // pixels of text put the right edge at 214, no text at 34.
  const std::optional<TextMask> mask = render_text(text, font);
  const int w = mask ? mask->width : 0;
  blend_rounded_box(frame, 14, 246, 34 + w, 286, 7, kBoxColor, 218);
  if (mask) draw_white_text(frame, *mask, 24, 252);
}

std::string overlay_text(LocalTime captured_at) {
  return german_date(captured_at) + "  " + clock_time(captured_at);
}

IndexedImage timelapse_frame(const ImageRecord& record, const OverlayFont& font) {
  const VImage fitted = fit_two_to_one(load_upright(record.source, kFrame), kFrame);
  RgbFrame frame{fitted.width(), fitted.height(), {}};
  std::size_t size = 0;
  void* data = fitted.write_to_memory(&size);
  frame.rgb.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  g_free(data);
  // The overlay is drawn before the colours are reduced, so box and text colours take part in
  // choosing the palette.
  draw_time_overlay(frame, overlay_text(record.captured_at), font);
  return quantize_median_cut(frame.rgb.data(), frame.width, frame.height, TIMELAPSE_COLORS);
}

void write_gif(const std::vector<ImageRecord>& records, const fs::path& destination,
               double playback_fps, int workers) {
  create_parent(destination);
  // An empty list leaves the parent folder created but writes no file.
  if (records.empty()) return;
  const OverlayFont font = overlay_font(OVERLAY_FONT_SIZE);
  const int delay = timelapse_frame_ms(playback_fps);
  AnimatedGifWriter writer(destination, TIMELAPSE_FRAME_WIDTH, TIMELAPSE_FRAME_HEIGHT);
  // Frames are rendered in parallel, while the writer is used on the calling thread only; it needs
  // no lock and receives the frames in record order.
  run_ordered<IndexedImage>(
      records.size(), workers, [&](std::size_t i) { return timelapse_frame(records[i], font); },
      [&](std::size_t, IndexedImage& frame) { writer.add_frame(frame, delay); });
  writer.finish();
}

// ---------------------------------------------------------------- kept images

// Everything that decides the bytes of a thumbnail or preview besides its source. A record
// written with other settings (or another version of the image library) is not used.
std::string image_settings() {
  return fmt::format(
      "thumbnail {}x{} q{}; preview {}x{} q{}; jpeg optimised progressive stripped; "
      "upright centred 2:1 lanczos3; libvips {}; revision 1",
      THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT, THUMBNAIL_QUALITY, PREVIEW_WIDTH, PREVIEW_HEIGHT,
      PREVIEW_QUALITY, vips_version_string());
}

struct MadeImage {
  std::string path;    // relative to the batch's root, '/'-separated
  std::string kind;    // "thumbnail" or "preview"
  std::string source;  // content fingerprint of the source
  std::int64_t size = 0;
  std::string sha256;
};

using EarlierImages = std::map<std::pair<std::string, std::string>, MadeImage>;  // (kind, source)

// The earlier batch's record; empty when it is missing, unreadable, of other settings or in
// any way not as written.
EarlierImages read_earlier_images(const std::optional<fs::path>& folder) {
  EarlierImages found;
  if (!folder) return found;
  std::error_code ec;
  if (!fs::is_regular_file(*folder / REPORT_IMAGES_RECORD, ec)) return found;
  try {
    const Json record = read_json_file(*folder / REPORT_IMAGES_RECORD);
    if (!record.is_object() || record.value("settings", Json()) != Json(image_settings()))
      return {};
    const Json& images = record.at("images");
    if (!images.is_array()) return {};
    for (const Json& entry : images) {
      MadeImage made{entry.at("path").get<std::string>(), entry.at("kind").get<std::string>(),
                     entry.at("source").get<std::string>(), entry.at("size").get<std::int64_t>(),
                     entry.at("sha256").get<std::string>()};
      const fs::path relative(made.path);
      // Only plain paths inside the folder.
      if (made.source.empty() || relative.is_absolute() || relative.empty()) continue;
      bool inside = true;
      for (const auto& part : relative) inside = inside && part != ".." && part != ".";
      if (!inside) continue;
      found.emplace(std::pair(made.kind, made.source), std::move(made));
    }
  } catch (...) {
    return {};  // any doubt: everything is made anew
  }
  return found;
}

Json images_record(const std::vector<MadeImage>& made) {
  Json images = Json::array();
  for (const MadeImage& m : made) {
    Json entry = Json::object();
    entry["path"] = m.path;
    entry["kind"] = m.kind;
    entry["source"] = m.source;
    entry["size"] = m.size;
    entry["sha256"] = m.sha256;
    images.push_back(std::move(entry));
  }
  Json record = Json::object();
  record["settings"] = image_settings();
  record["images"] = std::move(images);
  return record;
}

// What a timelapse GIF is made from besides the batch's settings: its frames' sources and
// capture times (the overlay), its frame time and the overlay font; as one fingerprint. Empty
// (never kept) when a member has no fingerprint.
std::string timelapse_source(const TimelapseJob& job) {
  const OverlayFont font = overlay_font(OVERLAY_FONT_SIZE);
  std::error_code ec;
  const auto font_size = font.fontfile.empty() ? 0 : fs::file_size(font.fontfile, ec);
  std::string key = fmt::format("gif {}x{} colours {} delay {} ms; font {} {} {}",
                                TIMELAPSE_FRAME_WIDTH, TIMELAPSE_FRAME_HEIGHT, TIMELAPSE_COLORS,
                                timelapse_frame_ms(job.playback_fps), font.description,
                                path_text(font.fontfile), ec ? 0 : font_size);
  for (const ImageRecord& record : job.records) {
    if (record.file_signature.empty()) return {};
    key += "; " + record.file_signature + " " + overlay_text(record.captured_at);
  }
  return sha256_hex(key);
}

// ---------------------------------------------------------------- batch

// One decode of a source and the files made from it.
struct DecodeTask {
  fs::path source;
  std::string signature;  // content fingerprint from the scan; empty: never kept
  std::vector<fs::path> thumbnails;
  std::vector<fs::path> previews;
};

struct Batch {
  const fs::path* root = nullptr;  // null: no record
  const fs::path* earlier = nullptr;
  EarlierImages earlier_images;
};

std::string relative_text(const fs::path& path, const fs::path& root) {
  return path.lexically_relative(root).generic_string();
}

// The earlier file of `kind` made from `source`, when it is still exactly as recorded.
std::optional<std::string> earlier_bytes(const Batch& batch, const std::string& source,
                                         const char* kind) {
  if (!batch.earlier || source.empty()) return std::nullopt;
  const auto found = batch.earlier_images.find({kind, source});
  if (found == batch.earlier_images.end()) return std::nullopt;
  const fs::path file = *batch.earlier / fs::path(found->second.path);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) ||
      fs::file_size(file, ec) != static_cast<std::uintmax_t>(found->second.size) || ec) {
    return std::nullopt;
  }
  try {
    std::string bytes = read_file_bytes(file);
    if (static_cast<std::int64_t>(bytes.size()) != found->second.size ||
        sha256_hex(bytes) != found->second.sha256) {
      return std::nullopt;
    }
    return bytes;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<MadeImage> run_decode_task(const Batch& batch, const DecodeTask& task) {
  struct Output {
    const fs::path* path;
    const char* kind;
    std::optional<std::string> kept;
  };
  std::vector<Output> outputs;
  for (const auto& path : task.thumbnails) outputs.push_back({&path, "thumbnail", {}});
  for (const auto& path : task.previews) outputs.push_back({&path, "preview", {}});
  bool all_kept = true;
  for (Output& out : outputs) {
    out.kept = earlier_bytes(batch, task.signature, out.kind);
    all_kept = all_kept && out.kept.has_value();
  }
  std::optional<VImage> upright;
  if (!all_kept) {
    upright = load_upright(task.source, task.previews.empty() ? kThumbnail : kPreview);
  }
  std::vector<MadeImage> made;
  for (Output& out : outputs) {
    std::string bytes;
    if (out.kept) {
      bytes = std::move(*out.kept);
      create_parent(*out.path);
      write_file(*out.path, bytes);
    } else {
      const bool preview = std::string_view(out.kind) == "preview";
      bytes = save_jpeg(fit_two_to_one(*upright, preview ? kPreview : kThumbnail),
                        preview ? PREVIEW_QUALITY : THUMBNAIL_QUALITY, *out.path);
    }
    if (batch.root && !task.signature.empty()) {
      made.push_back({relative_text(*out.path, *batch.root), out.kind, task.signature,
                      static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)});
    }
  }
  return made;
}

// The batch's root and what an earlier batch left that may be kept.
Batch open_batch(const ReportImagePlan& plan) {
  Batch batch;
  if (!plan.root.empty()) {
    batch.root = &plan.root;
    if (plan.earlier) {
      batch.earlier = &*plan.earlier;
      batch.earlier_images = read_earlier_images(plan.earlier);
    }
  }
  return batch;
}

// First phase: thumbnails and previews, one decode per source, each job's line once its
// source is done (in the order the jobs are named).
void write_stills(const ReportImagePlan& plan, const Batch& batch,
                  const ProgressCallback& progress, int workers, std::vector<MadeImage>& made) {
  // One task per source, in the order the sources are first named.
  std::vector<DecodeTask> tasks;
  std::map<fs::path, std::size_t> task_of;
  struct Line {
    const std::string* text;
    std::size_t task;
  };
  std::vector<Line> lines;
  auto add = [&](const ReportImageJob& job, bool preview) {
    auto [it, inserted] = task_of.emplace(job.record.source, tasks.size());
    if (inserted) tasks.push_back({job.record.source, job.record.file_signature, {}, {}});
    // Sources named twice with different fingerprints are never kept.
    if (tasks[it->second].signature != job.record.file_signature) tasks[it->second].signature.clear();
    DecodeTask& task = tasks[it->second];
    (preview ? task.previews : task.thumbnails).push_back(job.destination);
    lines.push_back({&job.message, it->second});
  };
  for (const auto& job : plan.thumbnails) add(job, false);
  for (const auto& job : plan.previews) add(job, true);

  std::size_t sent = 0;
  std::size_t finished = 0;  // tasks consumed so far; on failure, the index of the failed one
  auto send_lines_up_to = [&](std::size_t task) {
    while (sent < lines.size() && lines[sent].task <= task) {
      if (!lines[sent].text->empty()) report(progress, *lines[sent].text);
      ++sent;
    }
  };
  try {
    run_ordered<std::vector<MadeImage>>(
        tasks.size(), workers, [&](std::size_t i) { return run_decode_task(batch, tasks[i]); },
        [&](std::size_t i, std::vector<MadeImage>& images) {
          for (MadeImage& image : images) made.push_back(std::move(image));
          send_lines_up_to(i);
          finished = i + 1;
        });
  } catch (...) {
    // The failed file's own line when it is the next one due.
    if (sent < lines.size() && lines[sent].task == finished && !lines[sent].text->empty()) {
      report(progress, *lines[sent].text);
    }
    throw;
  }
}

// Second phase: the timelapse GIFs, written side by side, each by its own worker with a share
// of the workers for its frames: many short timelapses keep all workers busy, a single long
// one gets them all.
void write_timelapses(const ReportImagePlan& plan, const Batch& batch,
                      const ProgressCallback& progress, int workers,
                      std::vector<MadeImage>& made) {
  const std::size_t gifs = plan.timelapses.size();
  const int all = worker_count(workers, std::numeric_limits<std::size_t>::max());
  const int outer = worker_count(all, gifs);
  const int inner = std::max(1, all / outer);
  std::size_t gif_lines = 0;
  auto send_gif_lines_up_to = [&](std::size_t k) {
    for (; gif_lines < gifs && gif_lines <= k; ++gif_lines) {
      const std::string& message = plan.timelapses[gif_lines].message;
      if (!message.empty()) report(progress, message);
    }
  };
  try {
    run_ordered<std::optional<MadeImage>>(
        gifs, outer,
        [&](std::size_t k) -> std::optional<MadeImage> {
          const TimelapseJob& job = plan.timelapses[k];
          const std::string source = timelapse_source(job);
          if (std::optional<std::string> kept = earlier_bytes(batch, source, "timelapse")) {
            create_parent(job.destination);
            write_file(job.destination, *kept);
          } else {
            write_gif(job.records, job.destination, job.playback_fps, inner);
          }
          if (!batch.root || source.empty() || job.records.empty()) return std::nullopt;
          const std::string bytes = read_file_bytes(job.destination);
          return MadeImage{relative_text(job.destination, *batch.root), "timelapse", source,
                           static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes)};
        },
        [&](std::size_t k, std::optional<MadeImage>& image) {
          send_gif_lines_up_to(k);
          if (image) made.push_back(std::move(*image));
        });
  } catch (...) {
    send_gif_lines_up_to(gif_lines);  // the failed GIF's own line
    throw;
  }
}

}  // namespace

OverlayFont overlay_font(int size) {
  const std::string points = " " + std::to_string(size);
  const std::pair<const char*, const char*> candidates[] = {
      {"C:/Windows/Fonts/segoeuib.ttf", "Segoe UI Bold"},
      {"C:/Windows/Fonts/arialbd.ttf", "Arial Bold"},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "DejaVu Sans Bold"},
  };
  for (const auto& [file, name] : candidates) {
    if (is_font_file(file)) return {fs::path(file), name + points, size};
  }
  // With the empty path render_text sets no font file and leaves the choice of a bold sans font to
  // the system.
  return {{}, "Sans Bold" + points, size};
}

void thumbnail(const ImageRecord& record, const fs::path& destination) {
  create_parent(destination);
  save_jpeg(fit_two_to_one(load_upright(record.source, kThumbnail), kThumbnail), THUMBNAIL_QUALITY,
            destination);
}

void proposal_preview(const ImageRecord& record, const fs::path& destination) {
  create_parent(destination);
  save_jpeg(fit_two_to_one(load_upright(record.source, kPreview), kPreview), PREVIEW_QUALITY,
            destination);
}

// Turns the rate into a delay of at least 20 ms: 2 frames per second give 500, 100 give 10 and are
// raised to 20. Zero and negative rates count as 0.1, which gives 10000.
int timelapse_frame_ms(double playback_fps) {
  return static_cast<int>(
      std::max<std::int64_t>(20, round_int(1000.0 / std::max(0.1, playback_fps))));
}

void timelapse_gif(const std::vector<ImageRecord>& records, const fs::path& destination,
                   double playback_fps, int workers) {
  write_gif(records, destination, playback_fps, workers);
}

void write_report_images(const ReportImagePlan& plan, const ProgressCallback& progress,
                         int workers) {
  // The calling thread's read buffer (it decodes when there is one worker) ends with the batch.
  struct ReleaseBuffer {
    ~ReleaseBuffer() { release_photo_read_buffer(/*all=*/true); }
  } release;
  const Batch batch = open_batch(plan);
  std::vector<MadeImage> made;
  write_stills(plan, batch, progress, workers, made);
  write_timelapses(plan, batch, progress, workers, made);
  if (batch.root) write_json_file(plan.root / REPORT_IMAGES_RECORD, images_record(made));
}

}  // namespace kalvo_tour
