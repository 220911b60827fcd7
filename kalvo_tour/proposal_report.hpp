// The proposal report folder "rundgang-vorschlaege": report data, the page with its data block,
// report images, script and style files, logo, floor plan, selection file and marker, with the
// backup of an earlier report.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/report_images.hpp"
#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

inline constexpr const char* REPORT_DIRNAME = "rundgang-vorschlaege";
/// Marker of a report folder written by this program; written last.
inline constexpr const char* REPORT_MARKER = ".kalvo-route-analysis.json";
inline constexpr const char* REPORT_DATA_FILENAME = "route-proposals.json";
inline constexpr const char* REPORT_GENERATOR = "kalvo-uebersicht";
/// The page's script and style files, copied from the report asset folder.
inline constexpr const char* REPORT_ASSET_FILES[] = {"proposals-v2.css", "proposals-v2.js",
                                                     "proposals-v3.css", "proposals-v3.js"};

/// Map tiles for the page's script. Defaults: the public OpenStreetMap tile server.
struct MapTileSettings {
  std::string server = "https://tile.openstreetmap.org";  ///< Before "/{z}/{x}/{y}.png".
  std::string copyright_url = "https://www.openstreetmap.org/copyright";
};

struct ProposalReportOptions {
  std::filesystem::path report_dir;  ///< Made absolute by the builder.
  std::string title;
  std::filesystem::path image_dir;  ///< For "source" and "selectionKey".
  std::optional<std::filesystem::path> floorplan;
  int floorplan_page = 1;
  /// When set, normalised and used instead of the selection saved in `report_dir`.
  std::optional<Json> selection;
  MapTileSettings map_tiles{};
  Clock clock = system_clock();  ///< "now" for the backup stamp and the selection's save time.
  /// An earlier report whose thumbnails and previews are kept where they are still exact (see
  /// ReportImagePlan::earlier); unset: the report folder being replaced.
  std::optional<std::filesystem::path> earlier_images;
};

struct ProposalReportResult {
  std::filesystem::path index_file;                 ///< index.html
  std::filesystem::path data_file;                  ///< route-proposals.json
  std::optional<std::filesystem::path> backup_dir;  ///< Absent when nothing was backed up.
};

/// Writes the whole report folder for `analysis` (read only; the report works on a copy).
/// Thumbnails for every record, previews for the records in proposals, a GIF for every timelapse
/// with at least 10 members among `records`. The new report is written beside the folder and
/// swapped in when complete (FolderReplacement); an earlier report then moves into
/// {backup_root_for(parent)}/route-proposals/{stamp}[-n], the folder named in the progress line.
/// Leftovers of an interrupted earlier run are tidied up first.
/// Throws Error(run_failure) for a non-empty folder without the report marker (nothing changed),
/// Error(not_found) when the page's script and style files are missing; image, floor-plan and
/// file-system failures end the run with their own errors, leaving the earlier report in place.
ProposalReportResult build_proposal_report(const Json& analysis,
                                           const std::vector<ImageRecord>& records,
                                           const ProposalReportOptions& options,
                                           const ProgressCallback& progress = {});

/// The image and floor-plan steps of a report; the defaults are the real writers.
struct ReportImageWriters {
  /// Writes every file of the plan, sending each job's message once its file is written.
  std::function<void(const ReportImagePlan&, const ProgressCallback&)> write_images;
  /// (source, page, destination, progress) -> floor plan description, or null without source.
  std::function<Json(const std::optional<std::filesystem::path>&, int, const std::filesystem::path&,
                     const ProgressCallback&)>
      prepare_floorplan;
};
ReportImageWriters default_report_image_writers();

/// Folder with the page's script and style files: {resource root}/kalvo_tour/proposal_assets.
std::filesystem::path report_asset_dir();
/// The logo the report copies: {resource root}/assets/kalvo-tour-logo.png.
std::filesystem::path report_logo_source();

/// First 20 hex digits of SHA-256 over the case-folded absolute image folder path.
std::string selection_key(const std::filesystem::path& image_dir);

namespace detail {

/// build_proposal_report with replaceable image writers.
ProposalReportResult build_proposal_report(const Json& analysis,
                                           const std::vector<ImageRecord>& records,
                                           const ProposalReportOptions& options,
                                           const ReportImageWriters& writers,
                                           const ProgressCallback& progress);

/// The images of a report: a thumbnail for every record (in order), a preview for every record
/// in a proposal (scene ids ascending), a GIF for every timelapse proposal with at least 10
/// members among `records`; every job carries its progress line.
ReportImagePlan report_image_plan(const Json& analysis, const std::vector<ImageRecord>& records,
                                  const std::filesystem::path& report_dir);

/// The report page for a report data document.
std::string report_page_html(const Json& data);

/// The data block's content: compact JSON in which no "</" and no "<!--" can end or confuse
/// the script element.
std::string embedded_json(const Json& data);

}  // namespace detail
}  // namespace kalvo_tour
