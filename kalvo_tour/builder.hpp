// The analysis run and the plumbing of the runs around it: output folders with their backups,
// the prebuilt web viewer, JSON files, and the "analyze" and "web-assets" commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kalvo_tour/cli.hpp"
#include "kalvo_tour/models.hpp"
#include "kalvo_tour/proposal_report.hpp"
#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/folder_swap.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

/// Marker of a site folder written by this program.
inline constexpr const char* OUTPUT_MARKER = ".kalvo-tour-output.json";
inline constexpr const char* TOUR_DATA_FILENAME = "tour-data.json";
inline constexpr const char* BUILD_REPORT_FILENAME = "build-report.json";

/// The resource root, its "webapp" folder and the built viewer "webapp/dist".
std::filesystem::path project_root();
std::filesystem::path webapp_root();
std::filesystem::path web_dist();

/// Returns web_dist() once it holds "index.html", building it with "npm run build" in
/// webapp_root() when it does not. Throws Error(run_failure) when npm is missing or the build
/// fails or leaves no "index.html".
std::filesystem::path ensure_web_assets(const ProgressCallback& progress = {});

/// The analysis run: scan, route analysis, scan counters and the proposal report in
/// {output_dir}/rundgang-vorschlaege. Keeps the selection saved there.
/// Throws Error(invalid_value) for a profile and for an output folder inside the image folder
/// (before anything is read or written); scan, analysis and report failures pass through.
AnalysisResult analyze_project(const BuildOptions& options, const ProgressCallback& progress = {});

/// The site build run: scan, analyses with the saved report selection (or a project profile),
/// output folder with backup, viewer, panoramas, floor plan, "tour-data.json", refreshed report,
/// "build-report.json", output marker and start helpers.
BuildResult build_site(const BuildOptions& options, const ProgressCallback& progress = {});

/// `options` with the lower bounds both commands apply: at least 10 timelapse images and a
/// tolerance of at least 0 percent.
BuildOptions with_timelapse_bounds(BuildOptions options);

/// Options of the "build" command: only the timelapse bounds apply.
BuildOptions build_command_options(const CommandArgs& args);

/// The "build" command: builds the site with progress on standard output, prints the summary
/// and opens the site with "--open". Returns 0.
int run_build(const CommandArgs& args);

/// Options of the "analyze" command with its lower bounds applied.
BuildOptions analyze_command_options(const CommandArgs& args);

/// The "analyze" command: runs the analysis with progress on standard output, prints the summary
/// (or the JSON payload with "--json"), opens the report with "--open". Returns 0.
int run_analyze(const CommandArgs& args);

/// The "web-assets" command: checks (packaged) or builds (development) the web viewer.
/// Returns 0, or npm's exit status when its build fails.
int run_web_assets(const CommandArgs& args);

namespace detail {

/// Appends "excludedImages", "duplicateImages" and "derivedImages" to analysis["stats"].
void add_scan_statistics(Json& analysis, const ScanResult& scan);

/// Writes `payload` as indented JSON with a final line feed, replacing `path`.
void write_json(const std::filesystem::path& path, const Json& payload);

/// Makes `output_dir` exist and be empty. Earlier contents move into
/// {backup_root_for(output_dir)}/{stamp}[-n] (an inner "_backup" folder into
/// "legacy-inside-output-{stamp}[-n]" beside it); returns that folder, or nothing when the folder
/// was new or empty. Only folders with the output marker, or holding nothing but a report folder
/// with its marker, are cleared; others fail with Error(run_failure) and stay untouched.
std::optional<std::filesystem::path> prepare_output(const std::filesystem::path& output_dir,
                                                    const Clock& clock = system_clock());

/// Copies the tree `source` into `output_dir`, merging folders, replacing files, keeping times.
void copy_web_assets(const std::filesystem::path& source, const std::filesystem::path& output_dir);

/// The process-creation flag that hides a console window on Windows; 0 elsewhere.
unsigned long hidden_creation_flags();

/// One excluded-file row {"file", "reason"} per entry, in order.
Json excluded_rows(const std::vector<ExcludedImage>& excluded);

/// Applies the clearing rule of prepare_output without moving anything: false when the folder
/// is missing or holds nothing but the swap's own entries, true when it holds an earlier site or
/// only an earlier report. Throws like prepare_output for a folder the program did not write.
bool output_has_previous_contents(const std::filesystem::path& output_dir);

/// The backup folder that the previous contents of `output_dir` would get now: the first free
/// "{stamp}[-n]" below backup_root_for(output_dir). Nothing is created.
std::filesystem::path next_output_backup(const std::filesystem::path& output_dir,
                                         const Clock& clock);

/// The lines that tell the user how much space the backups of `output_dir` take now and where
/// they are, with a warning when they exceed three times the size of `new_output`.
std::vector<std::string> backup_space_lines(const std::filesystem::path& output_dir,
                                            const std::filesystem::path& new_output);

/// Rethrows the exception being handled in the words the user needs: a full disk becomes
/// Error(os_error) "Auf dem Datenträger ist kein Platz mehr: {chosen}"; other failures pass
/// on unchanged. To be called inside a catch block only.
[[noreturn]] void rethrow_for_user(const std::filesystem::path& chosen);

/// The site build run with the report image writers and the clock replaceable (tests).
BuildResult build_site(const BuildOptions& options, const ProgressCallback& progress,
                       const ReportImageWriters& writers, const Clock& clock);

/// The analysis run with the report step replaceable (tests use writers without image decoding).
AnalysisResult analyze_project(const BuildOptions& options, const ProgressCallback& progress,
                               const ReportImageWriters& writers);

}  // namespace detail
}  // namespace kalvo_tour
