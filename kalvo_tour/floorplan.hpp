// Floor plans: one page of a PDF or an image file turned into one upright PNG of at most
// 3200 × 3200 pixels, plus the small description that the tour data and the report embed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

inline constexpr const char* FLOORPLAN_ASSET = "assets/floorplan.png";
inline constexpr const char* FLOORPLAN_NOTE =
    "Automatisch gerenderter Grundriss; Markerpositionen sind eine editierbare Erstzuordnung.";
/// Largest width and height of a prepared floor plan.
inline constexpr int FLOORPLAN_MAX_SIDE = 3200;
/// Largest floor plan image file that is read (PDFs are read by the renderer as it needs).
inline constexpr std::uintmax_t FLOORPLAN_MAX_FILE_BYTES = std::uintmax_t{256} * 1024 * 1024;

/// Prepares the floor plan `source` (PDF page `page`, counted from 1, or an image file: BMP,
/// JPEG, PNG, TIFF, WebP) as a PNG at `destination`, upright (EXIF orientation), 8-bit RGB
/// (transparent parts on white), shrunk with Lanczos to fit 3200 × 3200 when larger.
/// PDF pages are rendered with MuPDF at zoom 2.0, or at the lower zoom whose longer side is
/// 3200 pixels for larger pages (the size is checked before any pixel is made), within a time
/// and drawing budget (PdfLimits). Image files above FLOORPLAN_MAX_FILE_BYTES are refused
/// unread. Returns the description {"asset",
/// "sourceName", "page" (null for images), "width", "height", "note"}, or nothing (and does
/// nothing) when `source` is absent.
/// Throws Error: not_found for a missing file; invalid_value for a page below 1, an unknown
/// file type, a file that is too large, a page beyond the document and an undecodable image;
/// run_failure when the page cannot be rendered or exceeds its budget; os_error when the PNG cannot be written. A failure leaves no new PNG.
std::optional<Json> prepare_floorplan(const std::optional<std::filesystem::path>& source, int page,
                                      const std::filesystem::path& destination,
                                      const ProgressCallback& progress = {});

namespace detail {

/// Which renderer turns a PDF page into an image.
enum class PdfRenderer {
  mupdf,    ///< The built-in MuPDF (the normal case).
  poppler,  ///< The program "pdftoppm" on the search path, as where MuPDF is unavailable.
};

enum class FloorplanKind { pdf, image };

/// How much rendering one PDF page may cost. Real floor plans, even detailed CAD drawings, stay
/// far below both (a million steps take about a second here).
struct PdfLimits {
  std::chrono::milliseconds time_budget{std::chrono::seconds(30)};
  /// Steps of the page's drawing instructions (each number and each operator counts).
  long operation_budget = 20'000'000;
};

/// The kind of a floor plan file by its extension (case-insensitive). Throws
/// Error(invalid_value) "Grundriss muss PDF, PNG, JPG, WEBP, BMP oder TIFF sein." for others.
FloorplanKind floorplan_kind(const std::filesystem::path& plan);

/// The checks prepare_floorplan makes before it writes anything, in its order (missing file,
/// page below 1, unknown kind, an image file that is too large), with its failures; returns the resolved path. Lets a run refuse
/// a bad floor plan before it changes anything.
std::filesystem::path checked_floorplan_source(const std::filesystem::path& source, int page);

/// prepare_floorplan with a chosen PDF renderer and rendering budget.
std::optional<Json> prepare_floorplan(const std::optional<std::filesystem::path>& source, int page,
                                      const std::filesystem::path& destination,
                                      const ProgressCallback& progress, PdfRenderer renderer,
                                      const PdfLimits& limits = {});

}  // namespace detail
}  // namespace kalvo_tour
