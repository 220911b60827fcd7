// Images of the proposal report: thumbnails, large previews and timelapse GIFs with the capture
// time burnt in, written one by one or as a batch by a pool of workers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kalvo_tour/models.hpp"

namespace kalvo_tour {

inline constexpr int THUMBNAIL_WIDTH = 520;
inline constexpr int THUMBNAIL_HEIGHT = 260;
inline constexpr int THUMBNAIL_QUALITY = 82;
inline constexpr int PREVIEW_WIDTH = 1200;
inline constexpr int PREVIEW_HEIGHT = 600;
inline constexpr int PREVIEW_QUALITY = 86;
inline constexpr int TIMELAPSE_FRAME_WIDTH = 600;
inline constexpr int TIMELAPSE_FRAME_HEIGHT = 300;
inline constexpr int TIMELAPSE_COLORS = 96;
inline constexpr int OVERLAY_FONT_SIZE = 24;

/// The font of the time overlay as libvips' text rendering takes it.
struct OverlayFont {
  std::filesystem::path fontfile;  ///< A font file to load first; empty: by name only.
  std::string description;         ///< Family, style and size, e.g. "Segoe UI Bold 24".
  int size = OVERLAY_FONT_SIZE;    ///< Pixels per em.
};

/// The overlay font at `size` pixels: "C:/Windows/Fonts/segoeuib.ttf", then
/// "C:/Windows/Fonts/arialbd.ttf", each only when it is a readable TrueType/OpenType file;
/// otherwise a bold sans font of the system (DejaVu Sans Bold when installed). Never fails.
OverlayFont overlay_font(int size);

/// Writes the 520 × 260 thumbnail of `record.source` to `destination` (JPEG quality 82,
/// optimised, progressive): EXIF orientation applied, the largest centred 2:1 region scaled
/// with Lanczos. Parent folders are created; an existing file is replaced.
/// Throws Error when the source cannot be read or decoded or the file cannot be written.
void thumbnail(const ImageRecord& record, const std::filesystem::path& destination);

/// Writes the 1200 × 600 preview (JPEG quality 86), otherwise as `thumbnail`.
void proposal_preview(const ImageRecord& record, const std::filesystem::path& destination);

/// Milliseconds per GIF frame: max(20, 1000 / max(0.1, fps) rounded, ties to even).
int timelapse_frame_ms(double playback_fps);

/// Writes the animated GIF of a timelapse: one 600 × 300 frame per record in order, the capture
/// time ("21.01.2024  10:15:30") in a translucent rounded box at the lower left, at most 96
/// colours per frame, timelapse_frame_ms per frame, endless loop. Without records only the
/// parent folder is created. Frames are decoded by `workers` threads (0: one per processor).
/// Throws Error like `thumbnail`.
void timelapse_gif(const std::vector<ImageRecord>& records,
                   const std::filesystem::path& destination, double playback_fps = 10.0,
                   int workers = 1);

/// One thumbnail or preview of a batch; `message` (when not empty) is the progress line sent
/// for it.
struct ReportImageJob {
  ImageRecord record;
  std::filesystem::path destination;
  std::string message;
};

/// One timelapse GIF of a batch.
struct TimelapseJob {
  std::vector<ImageRecord> records;
  std::filesystem::path destination;
  double playback_fps = 10.0;
  std::string message;
};

/// The record of the thumbnails, previews and GIFs a batch made, in the folder it wrote them
/// to: for each file its path, the content fingerprint of its source (for a GIF: of its frames)
/// and its own size and SHA-256, with the settings that made it.
inline constexpr const char* REPORT_IMAGES_RECORD = ".kalvo-report-images.json";

/// All images of one report.
struct ReportImagePlan {
  std::vector<ReportImageJob> thumbnails;
  std::vector<ReportImageJob> previews;
  std::vector<TimelapseJob> timelapses;
  /// The folder the thumbnails and previews are written into; when set, the batch writes its
  /// record (REPORT_IMAGES_RECORD) there.
  std::filesystem::path root;
  /// A folder with an earlier batch's record (usually the report folder being replaced): a
  /// thumbnail or preview recorded there for a source with the same content fingerprint
  /// (ImageRecord::file_signature), or a timelapse GIF of the same frames (fingerprints and
  /// capture times), made with the same settings, is copied instead of made again when its
  /// file still has the recorded size and SHA-256. Anything else is made anew.
  std::optional<std::filesystem::path> earlier;
};

/// Writes every file of `plan` with `workers` threads (0: one per processor). A source that
/// needs a thumbnail and a preview is decoded once for both. The files are byte-for-byte the
/// same for any number of workers. Progress lines are sent on the calling thread in plan
/// order (thumbnails, previews, timelapses): a thumbnail's or preview's line once its file is
/// written (or kept from `plan.earlier`), a timelapse's line once its GIF is. Several GIFs are
/// written at once, their frames shared out among the workers. On a failure the lines before
/// the failed file and its own line are sent and its error is thrown.
void write_report_images(const ReportImagePlan& plan, const ProgressCallback& progress = {},
                         int workers = 0);

}  // namespace kalvo_tour
