/*
 * Turns the options of the analyze command into a written report folder and rebuilds the web
 * assets through npm. The command functions bound the options, call the analysis and print its
 * counts as text or JSON. The analysis takes the folder lock, finishes interrupted runs, scans the
 * images, derives routes and hands one JSON object, enriched step by step, to the report builder.
 * Other helpers move earlier output into a backup, refuse folders that carry no marker of this
 * program, and turn failures caused by a full disk into one plain message.
 */
#include "kalvo_tour/builder.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "kalvo_tour/output_folders.hpp"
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

// Compared with casefolded reasons, so an entry with a capital letter would never match. The
// phrases have to follow the wording of the exclusion reasons; a reworded reason silently drops
// out of the count.
const char* const DUPLICATE_REASON_PARTS[] = {"dateikopie", "gleicher aufnahmezeitpunkt",
                                              "mehrere dateien am selben aufnahmezeitpunkt"};
const char* const DERIVED_REASON_PARTS[] = {"abgeleitete vorschau", "kennzeichnet eine vorschau"};

// The array is taken by reference so that N is deduced, and a phrase added to a list is searched
// without a count to maintain.
template <std::size_t N>
bool contains_any(const std::string& text, const char* const (&parts)[N]) {
  return std::any_of(std::begin(parts), std::end(parts),
                     [&](const char* part) { return text.find(part) != std::string::npos; });
}

// Takes the first non-empty text of error output, normal output and a fixed phrase, so the message
// appended by ensure_web_assets is never blank.
std::string build_failure_message(const ProcessOutput& output) {
  std::string message = trim(output.err);
  if (message.empty()) message = trim(output.out);
  if (message.empty()) message = "Unbekannter Vite-Fehler";
  return message;
}

// The error_code overload makes a missing or unreadable folder count as "no index" instead of
// throwing.
bool has_index(const fs::path& dist) {
  std::error_code ec;
  return fs::is_regular_file(dist / "index.html", ec);
}

// Below this much free space an operating-system failure while writing into the output folder
// is a full disk, also where a library did not pass the system's reason on.
constexpr std::uintmax_t NEARLY_FULL_BYTES = 1024 * 1024;

// A plain substring search, so a message that names a file below the folder matches too. It relies
// on messages writing paths in the form path_text gives.
bool names_folder(const std::string& message, const fs::path& folder) {
  return message.find(path_text(folder)) != std::string::npos;
}

// Unknown free space counts as not full, so a failed query never turns another error into a
// disk-full message. The limit is strict: exactly 1 MiB free is not nearly full.
bool nearly_full(const fs::path& folder) {
  const auto available = available_bytes(folder);
  return available && *available < NEARLY_FULL_BYTES;
}

}  // namespace

// Resolved on the first call and kept for the life of the process; the other web paths derive from
// it.
fs::path project_root() {
  static const fs::path root = resource_root();
  return root;
}
fs::path webapp_root() { return project_root() / "webapp"; }
fs::path web_dist() { return webapp_root() / "dist"; }

// An existing index.html ends the work at once, so changed web sources do not trigger a rebuild
// here; run_web_assets does that.
fs::path ensure_web_assets(const ProgressCallback& progress) {
  const fs::path dist = web_dist();
  if (has_index(dist)) return dist;
  report(progress, "Erzeuge die lokalen Web-Assets ...");
  const auto npm = find_executable("npm");
  if (!npm) fail_run("npm wurde nicht gefunden; die Web-Assets fehlen.");
  const ProcessOutput output = run_captured({path_text(*npm), "run", "build"}, webapp_root());
  // Exit status 0 alone is not enough: the index must also exist, because callers use the returned
  // folder as complete.
  if (output.status != 0 || !has_index(dist)) {
    fail_run("Web-Assets konnten nicht gebaut werden: " + build_failure_message(output));
  }
  return dist;
}

AnalysisResult analyze_project(const BuildOptions& options, const ProgressCallback& progress) {
  return detail::analyze_project(options, progress, default_report_image_writers());
}

// Raises values that are too low and leaves the rest: 4 images become 10, a tolerance of -5
// becomes 0, and 25 stays 25.
BuildOptions with_timelapse_bounds(BuildOptions options) {
  options.timelapse_min_images = std::max(10, options.timelapse_min_images);
  options.timelapse_interval_tolerance_percent =
      std::max(0.0, options.timelapse_interval_tolerance_percent);
  return options;
}

// Works on a copy, so the parsed arguments stay as the user gave them. A station gap of 0 becomes
// 1 second and a session gap of 10 becomes 30.
BuildOptions analyze_command_options(const CommandArgs& args) {
  BuildOptions options = args.options;
  options.floorplan_page = std::max(1, options.floorplan_page);
  // Replaces only an unset title. An empty one passes through and gets the default later, in
  // detail::analyze_project.
  options.title = options.title.value_or(DEFAULT_TITLE);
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
  // Opens the report folder, since output_dir in the result is the report subfolder and not the
  // folder the user chose.
  if (args.open) launch_site(result.output_dir);
  return 0;
}

int run_web_assets(const CommandArgs&) {
  if (is_frozen()) {
    ensure_web_assets();
    std::cout << "Die eingebetteten Web-Assets sind vorhanden." << std::endl;
    return 0;
  }
  const auto npm = find_executable("npm");
  if (!npm) fail_run("npm wurde nicht gefunden.");
  // The child writes to the same standard output, so text still buffered here has to go out first
  // to keep the order.
  std::cout << std::flush;
  const int status = run_inherited({path_text(*npm), "run", "build"}, webapp_root());
  if (status != 0) return status;
  // Checks the result of a build that reported success. If index.html is still absent, this call
  // builds once more with captured output and fails with a message.
  ensure_web_assets();
  std::cout << "Web-Assets wurden erzeugt." << std::endl;
  return 0;
}

namespace detail {

// The two checks are independent: a reason that holds phrases of both lists counts in both, and
// one that holds none shows up only in excludedImages. The counts therefore need not add up to the
// total.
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

// Starts from an array, so no exclusions give an empty list. Rows carry the bare file name; equal
// names from different folders look alike.
Json excluded_rows(const std::vector<ExcludedImage>& excluded) {
  Json rows = Json::array();
  for (const ExcludedImage& entry : excluded) {
    Json row = Json::object();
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
  const std::vector<fs::path> entries = content_entries(output_dir);
  if (entries.empty()) return entries;
  std::error_code ec;
  const bool marked = fs::is_regular_file(output_dir / OUTPUT_MARKER, ec);
  // The report folder vouches for the output folder only when it is the sole entry. One foreign
  // file beside it, without the output marker, makes the folder refused.
  const bool report_only = entries.size() == 1 && entries.front().filename() == REPORT_DIRNAME &&
                           fs::is_regular_file(entries.front() / REPORT_MARKER, ec);
  if (!marked && !report_only) {
    fail_run("Der Ausgabeordner ist nicht leer und stammt nicht vom Kalvo-Generator: " +
             path_text(output_dir));
  }
  return entries;
}

}  // namespace

// Returns nullopt when there was nothing to save, otherwise the path of the backup. A failure at
// any step is thrown, so a normal return means the earlier entries have left the folder.
std::optional<fs::path> prepare_output(const fs::path& output_dir, const Clock& clock) {
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec || !fs::is_directory(output_dir)) {
    fail_os("Der Ausgabeordner konnte nicht angelegt werden: " + path_text(output_dir));
  }
  // Decided before anything moves, so a refused folder keeps its contents untouched.
  const std::vector<fs::path> entries = clearable_entries(output_dir);
  if (entries.empty()) return std::nullopt;
  // The entries are set aside together, and the folder they are in becomes the backup: the same
  // one backup step as after a swap.
  const fs::path retired = FolderReplacement(output_dir).retired();
  SwapFileSystem& files = swap_file_system();
  try {
    files.make_folder(retired);
    for (const fs::path& entry : entries) files.rename(entry, retired / entry.filename());
  } catch (const FileError& e) {
    fail_file("Eintrag konnte nicht in die Sicherung verschoben werden: " + path_text(output_dir),
              e.code());
  }
  const PreviousContents kept = back_up_previous(retired, output_dir, FolderKind::site,
                                                 backup_stamp(now_local(clock)), {});
  if (!kept.failure.empty()) fail_os(kept.failure + ".");
  return kept.backup;
}

// Looks at the link itself, so a dangling symlink counts as present and then fails as "not a
// folder" instead of passing for an absent one. A non-empty folder without a marker throws as
// well.
bool output_has_previous_contents(const fs::path& output_dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(output_dir, ec))) return false;
  if (!fs::is_directory(output_dir, ec)) {
    fail_os("Der Ausgabeordner ist kein Ordner: " + path_text(output_dir));
  }
  return !clearable_entries(output_dir).empty();
}

// Builds the stamp as prepare_output does, but from its own reading of the clock, so a backup made
// later may get another name.
fs::path next_output_backup(const fs::path& output_dir, const Clock& clock) {
  return first_free_name(kalvo_tour::backup_root_for(output_dir), backup_stamp(now_local(clock)));
}

std::vector<std::string> backup_space_lines(const fs::path& output_dir,
                                            const fs::path& new_output) {
  const fs::path root = kalvo_tour::backup_root_for(output_dir);
  const std::uintmax_t backups = tree_size(root);
  const std::uintmax_t output = tree_size(new_output);
  std::vector<std::string> lines;
  lines.push_back("Sicherungen dieses Ausgabeordners belegen jetzt " + size_text(backups) +
                  " in " + path_text(root));
  // Strictly more than three times: with 100 MB of output, 300 MB of backups give one line and 301
  // MB give two.
  if (backups > 3 * output) {
    lines.push_back(
        "Achtung: Die Sicherungen sind mehr als dreimal so groß wie die neue Ausgabe (" +
        size_text(output) +
        "). Nicht mehr benötigte Sicherungen können Sie dort löschen; das Programm löscht keine "
        "Sicherung selbst.");
  }
  return lines;
}

// Call only from inside a catch block, because the bare rethrow without an active exception ends
// the process. It leaves by throwing, either the disk-full message or the original exception.
void rethrow_for_user(const fs::path& chosen) {
  const std::string full = "Auf dem Datenträger ist kein Platz mehr: " + path_text(chosen);
  try {
    throw;
  } catch (const Error& e) {
    const bool system_failure =
        e.kind() == ErrorKind::os_error || e.kind() == ErrorKind::run_failure;
    // Without a clear disk-full reason, both signs are needed: the message names the chosen folder
    // and under 1 MiB is free there. With 512 KiB left, an error about some other path is passed
    // on unchanged.
    if (system_failure && (is_disk_full_failure(e) ||
                           (names_folder(e.what(), chosen) && nearly_full(chosen)))) {
      fail_os(full);
    }
    throw;
  } catch (const std::exception& e) {
    // Other exceptions have no error kind to check, so little free space is enough here.
    if (is_disk_full_failure(e) || nearly_full(chosen)) fail_os(full);
    throw;
  }
}

void copy_web_assets(const fs::path& source, const fs::path& output_dir) {
  try {
    copy_tree(source, output_dir);
  } catch (const fs::filesystem_error& e) {
    fail_file("Web-Assets konnten nicht kopiert werden: " + path_text(e.path1()), e.code());
  }
}

// The qualified name is needed: unqualified, the call would find this function itself and recurse
// without end.
unsigned long hidden_creation_flags() { return kalvo_tour::hidden_creation_flags(); }

AnalysisResult analyze_project(const BuildOptions& options, const ProgressCallback& progress,
                               const ReportImageWriters& writers) {
  if (options.profile) {
    fail_invalid("Die automatische Zeit-/GPS-Analyse arbeitet ohne Projektprofil.");
  }
  const fs::path image_dir = resolve_user_path(options.image_dir);
  const fs::path output_dir = resolve_user_path(options.output_dir);
  // Checked before the lock and before any write, as the report would otherwise put generated
  // pictures among the source photos.
  if (is_same_or_inside(output_dir, image_dir)) {
    fail_invalid("Der Ausgabeordner darf nicht im Bilderordner liegen.");
  }
  // One run per output folder; what an interrupted one left is finished before anything of the
  // folder is read, so the selection read below is the newest the user saved.
  const FolderLock lock(output_dir, "Analyse");
  try {
    finish_interrupted_runs(output_dir, system_clock(), progress, FolderKind::report);
  } catch (...) {
    rethrow_for_user(output_dir);
  }

  report(progress, "Scanne Aufnahmezeit, GPS und Bildqualität ...");
  const ScanResult scan = scan_images(image_dir, scan_options(options), progress);
  // Statistics and excluded rows are added to the analysis before the report is built, because the
  // builder receives this same object.
  Json analysis = analyze_routes(scan.accepted, route_analysis_options(options));
  add_scan_statistics(analysis, scan);
  analysis["excluded"] = excluded_rows(scan.excluded);

  const fs::path report_dir = resolve_user_path(output_dir / REPORT_DIRNAME);
  ProposalReportOptions report_options;
  report_options.report_dir = report_dir;
  report_options.title =
      options.title && !options.title->empty() ? *options.title : std::string(DEFAULT_TITLE);
  report_options.image_dir = image_dir;
  report_options.floorplan = options.floorplan;
  report_options.floorplan_page = options.floorplan_page;
  // From here on this variable hides the function of the same name, which is why later progress
  // calls are qualified.
  ProposalReportResult report;
  // Only recovery and report building go through the disk-full translation; errors from the scan
  // leave as they are.
  try {
    report =
        detail::build_proposal_report(analysis, scan.accepted, report_options, writers, progress);
  } catch (...) {
    rethrow_for_user(output_dir);
  }
  kalvo_tour::report(progress, "Lokale Vorschlagsseite erzeugt: " + path_text(report.index_file));
  if (report.backup_dir) {
    for (const std::string& line : backup_space_lines(output_dir, report_dir))
      kalvo_tour::report(progress, line);
  }

  // Refers into analysis, which the last initializer below moves away. Braced initializers run in
  // order, so the counts are read first; .analysis has to stay last.
  const Json& stats = analysis["stats"];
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
