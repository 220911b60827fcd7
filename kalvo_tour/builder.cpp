/*
 * Runs the route analysis from the image folder to the finished report, supplies the built web
 * assets and moves earlier output out of the way. An analysis resolves and checks its paths, scans
 * the images, derives stations and proposals as one JSON document, adds the scan's exclusions to
 * it and hands it to the report builder. Existing output is moved to a backup, and a filled output
 * folder is accepted only with a marker of this program. When a whole site folder is replaced,
 * reserve_output_backup creates the backup folder, which back_up_previous_site later fills.
 */
#include "kalvo_tour/builder.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "kalvo_tour/route_analysis.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/process.hpp"
#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;

namespace {

// These parts are searched for in casefolded reasons, so they must be written in lower case. A
// reason whose wording no longer contains one of them drops out of the count without an error.
const char* const DUPLICATE_REASON_PARTS[] = {"dateikopie", "gleicher aufnahmezeitpunkt",
                                              "mehrere dateien am selben aufnahmezeitpunkt"};
const char* const DERIVED_REASON_PARTS[] = {"abgeleitete vorschau", "kennzeichnet eine vorschau"};

template <std::size_t N>
bool contains_any(const std::string& text, const char* const (&parts)[N]) {
  return std::any_of(std::begin(parts), std::end(parts),
                     [&](const char* part) { return text.find(part) != std::string::npos; });
}

// Prefers the error stream, then standard output, then a fixed text. Trimming comes first, so a
// stream with nothing but line breaks counts as empty.
std::string build_failure_message(const ProcessOutput& output) {
  std::string message = trim(output.err);
  if (message.empty()) message = trim(output.out);
  if (message.empty()) message = "Unbekannter Vite-Fehler";
  return message;
}

// With the error code overload, a missing or inaccessible folder simply gives false.
bool has_index(const fs::path& dist) {
  std::error_code ec;
  return fs::is_regular_file(dist / "index.html", ec);
}

// If the folder cannot be opened, the loop runs zero times, so the check of ec afterwards is what
// tells an unreadable folder from an empty one. Callers get a complete list and can move entries
// without disturbing a running iteration.
std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  if (ec) fail_os("Ordner konnte nicht gelesen werden: " + path_text(folder));
  return entries;
}

}  // namespace

fs::path project_root() {
  // Determined on the first call and then kept for the life of the process.
  static const fs::path root = resource_root();
  return root;
}
fs::path webapp_root() { return project_root() / "webapp"; }
fs::path web_dist() { return webapp_root() / "dist"; }

// Builds only when dist/index.html is missing; assets that exist are returned as they are, even if
// the sources have changed since.
fs::path ensure_web_assets(const ProgressCallback& progress) {
  const fs::path dist = web_dist();
  if (has_index(dist)) return dist;
  report(progress, "Erzeuge die lokalen Web-Assets ...");
  const auto npm = find_executable("npm");
  if (!npm) fail_run("npm wurde nicht gefunden; die Web-Assets fehlen.");
  const ProcessOutput output = run_captured({path_text(*npm), "run", "build"}, webapp_root());
  // Both conditions count: a build that exits with 0 but leaves no index.html is a failure too.
  // The output was captured so that it can go into this message.
  if (output.status != 0 || !has_index(dist)) {
    fail_run("Web-Assets konnten nicht gebaut werden: " + build_failure_message(output));
  }
  return dist;
}

AnalysisResult analyze_project(const BuildOptions& options, const ProgressCallback& progress) {
  return detail::analyze_project(options, progress, default_report_image_writers());
}

// Raises values that are too low and leaves the others alone: 4 images become 10, a tolerance of
// -5 becomes 0.
BuildOptions with_timelapse_bounds(BuildOptions options) {
  options.timelapse_min_images = std::max(10, options.timelapse_min_images);
  options.timelapse_interval_tolerance_percent =
      std::max(0.0, options.timelapse_interval_tolerance_percent);
  return options;
}

BuildOptions analyze_command_options(const CommandArgs& args) {
  BuildOptions options = args.options;
  options.floorplan_page = std::max(1, options.floorplan_page);
  options.title = options.title.value_or(DEFAULT_TITLE);
  // The bound stands first in std::max on purpose to keep: every comparison with NaN is false, so
  // a NaN also ends up as the bound.
  options.station_gap_seconds = std::max(1.0, options.station_gap_seconds);
  options.station_radius_m = std::max(0.5, options.station_radius_m);
  options.session_gap_seconds = std::max(30.0, options.session_gap_seconds);
  return with_timelapse_bounds(std::move(options));
}

int run_analyze(const CommandArgs& args) {
  const AnalysisResult result = analyze_project(analyze_command_options(args), stdout_progress());
  if (args.json) {
    Json payload = Json::object();
    payload["status"] = "passed";
    payload["images"] = result.accepted_images;
    payload["excluded"] = result.excluded_images;
    payload["stations"] = result.station_count;
    payload["proposals"] = result.proposal_count;
    payload["recommendedStrategy"] = result.recommended_strategy;
    payload["report"] = path_text(result.index_file);
    print_json(payload);
  } else {
    std::cout << "Fertig: " << result.accepted_images << " Bilder, " << result.station_count
              << " Aufnahmepunkte, " << result.proposal_count
              << " Vorschläge aus Aufnahmeorten und Zeitraffern. Bericht: "
              << path_text(result.index_file) << std::endl;
  }
  // This output_dir is the report folder inside the chosen output folder, as
  // detail::analyze_project sets it.
  if (args.open) launch_site(result.output_dir);
  return 0;
}

// Outside a frozen program this builds every time, unlike ensure_web_assets, and npm writes
// straight to the terminal.
int run_web_assets(const CommandArgs&) {
  if (is_frozen()) {
    ensure_web_assets();
    std::cout << "Die eingebetteten Web-Assets sind vorhanden." << std::endl;
    return 0;
  }
  const auto npm = find_executable("npm");
  if (!npm) fail_run("npm wurde nicht gefunden.");
  // npm writes to the same standard output past this stream's buffer; flushing first keeps the
  // text in order.
  std::cout << std::flush;
  const int status = run_inherited({path_text(*npm), "run", "build"}, webapp_root());
  if (status != 0) return status;
  // After a successful build this normally just finds index.html. If it is missing, the build runs
  // once more with captured output and fails with a message.
  ensure_web_assets();
  std::cout << "Web-Assets wurden erzeugt." << std::endl;
  return 0;
}

namespace detail {

// The two counts are independent: a reason may match both lists or neither, so they need not add
// up to excludedImages. One file copy, one derived preview and one other exclusion give 3, 1 and
// 1.
void add_scan_statistics(Json& analysis, const ScanResult& scan) {
  int duplicates = 0;
  int derived = 0;
  for (const auto& excluded : scan.excluded) {
    const std::string reason = casefold(excluded.reason);
    if (contains_any(reason, DUPLICATE_REASON_PARTS)) ++duplicates;
    if (contains_any(reason, DERIVED_REASON_PARTS)) ++derived;
  }
  Json& stats = analysis["stats"];
  stats["excludedImages"] = scan.excluded.size();
  stats["duplicateImages"] = duplicates;
  stats["derivedImages"] = derived;
}

Json excluded_rows(const std::vector<ExcludedImage>& excluded) {
  Json rows = Json::array();
  for (const ExcludedImage& entry : excluded) {
    Json row = Json::object();
    // Only the file name is kept, so files of the same name from different folders look alike in
    // the rows.
    row["file"] = path_text(entry.source.filename());
    row["reason"] = entry.reason;
    rows.push_back(std::move(row));
  }
  return rows;
}

void write_json(const fs::path& path, const Json& payload) { write_json_file(path, payload); }

namespace {

// The entries of an output folder that may be cleared; fails for a folder the program did not
// write: neither its output marker nor only a report folder with the report marker.
std::vector<fs::path> clearable_entries(const fs::path& output_dir) {
  const std::vector<fs::path> entries = folder_entries(output_dir);
  // An empty folder needs no marker, which lets prepare_output accept one it has just created.
  if (entries.empty()) return entries;
  std::error_code ec;
  const bool marked = fs::is_regular_file(output_dir / OUTPUT_MARKER, ec);
  // The report folder must be the sole entry. With a notes.txt beside it the size is 2, and
  // without the output marker the folder is refused.
  const bool report_only = entries.size() == 1 && entries.front().filename() == REPORT_DIRNAME &&
                           fs::is_regular_file(entries.front() / REPORT_MARKER, ec);
  if (!marked && !report_only) {
    fail_run("Der Ausgabeordner ist nicht leer und stammt nicht vom Kalvo-Generator: " +
             path_text(output_dir));
  }
  return entries;
}

// The stamp is returned along with the folder because move_into_backup also uses it to name an
// inner "_backup".
OutputBackup new_output_backup(const fs::path& output_dir, const Clock& clock) {
  const std::string stamp = backup_stamp(now_local(clock));
  return {create_backup_folder(kalvo_tour::backup_root_for(output_dir), stamp), stamp};
}

// Moves `entries` into the backup; an inner "_backup" of older versions goes beside it.
void move_into_backup(const std::vector<fs::path>& entries, const fs::path& output_dir,
                      const OutputBackup& backup) {
  const fs::path root = kalvo_tour::backup_root_for(output_dir);
  for (const auto& entry : entries) {
    if (entry.filename() == "_backup") {
      move_to_backup(entry, first_free_name(root, "legacy-inside-output-" + backup.stamp));
    } else {
      move_to_backup(entry, backup.folder / entry.filename());
    }
  }
}

}  // namespace

// Empties the folder but keeps the folder itself. The marker check comes before the backup folder
// is created, so a refused folder leaves no empty backup behind. The result is empty when there
// was nothing to move.
std::optional<fs::path> prepare_output(const fs::path& output_dir, const Clock& clock) {
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec || !fs::is_directory(output_dir)) {
    fail_os("Der Ausgabeordner konnte nicht angelegt werden: " + path_text(output_dir));
  }
  const std::vector<fs::path> entries = clearable_entries(output_dir);
  if (entries.empty()) return std::nullopt;
  const OutputBackup backup = new_output_backup(output_dir, clock);
  move_into_backup(entries, output_dir, backup);
  return backup.folder;
}

// Checks the output folder and creates the backup folder, but moves nothing yet; the entries stay
// in place until back_up_previous_site.
std::optional<OutputBackup> reserve_output_backup(const fs::path& output_dir, const Clock& clock) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a missing target counts as existing. It
  // then fails the folder check below instead of passing as a free path.
  if (!fs::exists(fs::symlink_status(output_dir, ec))) return std::nullopt;
  if (!fs::is_directory(output_dir, ec)) {
    fail_os("Der Ausgabeordner ist kein Ordner: " + path_text(output_dir));
  }
  if (clearable_entries(output_dir).empty()) return std::nullopt;
  return new_output_backup(output_dir, clock);
}

// Deals with a folder that recover hands back: its entries go to a fresh backup before
// discard_retired is called. An empty folder creates no backup but is discarded as well.
void recover_site_folder(FolderReplacement& replacement, const Clock& clock) {
  const auto left = replacement.recover();
  if (!left) return;
  const std::vector<fs::path> entries = folder_entries(*left);
  if (!entries.empty()) {
    move_into_backup(entries, replacement.target(), new_output_backup(replacement.target(), clock));
  }
  replacement.discard_retired();
}

// The entries come from the previous folder, while the backup location follows from the target
// path. Without a reserved backup nothing is moved, yet discard_retired still runs.
void back_up_previous_site(FolderReplacement& replacement, const std::optional<fs::path>& previous,
                           const std::optional<OutputBackup>& backup) {
  if (!previous) return;
  if (backup) move_into_backup(folder_entries(*previous), replacement.target(), *backup);
  replacement.discard_retired();
}

void copy_web_assets(const fs::path& source, const fs::path& output_dir) {
  try {
    copy_tree(source, output_dir);
  } catch (const fs::filesystem_error& e) {
    fail_os("Web-Assets konnten nicht kopiert werden: " + path_text(e.path1()));
  }
}

// The qualified name is needed: an unqualified call would find this function itself and recurse
// without end.
unsigned long hidden_creation_flags() { return kalvo_tour::hidden_creation_flags(); }

AnalysisResult analyze_project(const BuildOptions& options, const ProgressCallback& progress,
                               const ReportImageWriters& writers) {
  if (options.profile) {
    fail_invalid("Die automatische Zeit-/GPS-Analyse arbeitet ohne Projektprofil.");
  }
  const fs::path image_dir = resolve_user_path(options.image_dir);
  const fs::path output_dir = resolve_user_path(options.output_dir);
  // Compared after both paths are resolved. Output inside the image folder would put the report's
  // own pictures among the input of a later scan.
  if (is_same_or_inside(output_dir, image_dir)) {
    fail_invalid("Der Ausgabeordner darf nicht im Bilderordner liegen.");
  }

  report(progress, "Scanne Aufnahmezeit, GPS und Bildqualität ...");
  const ScanResult scan = scan_images(image_dir, scan_options(options), progress);
  Json analysis = analyze_routes(scan.accepted, route_analysis_options(options));
  // The exclusions have to be added before the report is built, since the report receives this
  // document.
  add_scan_statistics(analysis, scan);
  analysis["excluded"] = excluded_rows(scan.excluded);

  const fs::path report_dir = resolve_user_path(output_dir / REPORT_DIRNAME);
  ProposalReportOptions report_options;
  report_options.report_dir = report_dir;
  // An empty title counts as none here; analyze_command_options replaces only a missing one.
  report_options.title =
      options.title && !options.title->empty() ? *options.title : std::string(DEFAULT_TITLE);
  report_options.image_dir = image_dir;
  report_options.floorplan = options.floorplan;
  report_options.floorplan_page = options.floorplan_page;
  const ProposalReportResult report =
      detail::build_proposal_report(analysis, scan.accepted, report_options, writers, progress);

  const Json& stats = analysis["stats"];
  // Members are initialised in the order written. analysis is moved in the last one, after the
  // counts and the strategy have been read from it; moving it earlier would leave them, and the
  // stats reference, reading an emptied document.
  return AnalysisResult{
      .output_dir = report_dir,
      .index_file = report.index_file,
      .data_file = report.data_file,
      .accepted_images = static_cast<int>(scan.accepted.size()),
      .excluded_images = static_cast<int>(scan.excluded.size()),
      .station_count = stats.contains("stations") ? stats["stations"].get<int>() : 0,
      .proposal_count = static_cast<int>(analysis["proposals"].size()),
      .recommended_strategy = analysis.value("recommendedStrategy", std::string()),
      .backup_dir = report.backup_dir,
      .analysis = std::move(analysis),
  };
}

}  // namespace detail
}  // namespace kalvo_tour
