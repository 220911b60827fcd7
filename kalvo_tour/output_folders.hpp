// Output folders over interruptions: the backup of what a swap retired, the finishing of
// interrupted runs before any command reads or writes a folder, and the newest saved selection.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/folder_swap.hpp"

namespace kalvo_tour {

/// What a swapped folder is: a site (or any output folder) or a proposal report folder inside
/// its output folder. It decides where previous contents are backed up.
enum class FolderKind { site, report };

/// The backup root of `folder`: backup_root_for(folder) for a site,
/// backup_root_for(output folder)/"route-proposals" for a report folder.
std::filesystem::path backup_root_of(const std::filesystem::path& folder, FolderKind kind);

/// Where the previous contents went after a swap.
struct PreviousContents {
  std::optional<std::filesystem::path> backup;  ///< The backup folder, when one was made.
  std::string failure;  ///< Why the backup failed (German, without a final stop); else empty.
};

/// Backs up the previous entries `retired` of the swapped `folder` under backup_root_of(): as
/// `wanted` (a stamp) or the next free name, a site's inner "_backup" of older versions as
/// "legacy-inside-output-{stamp}" beside it. Reports "Vorherige Ausgabe gesichert: {backup}"
/// (a report: "Vorherige Rundgangsvorschläge gesichert: …"). Never throws for a failure of the
/// backup itself: `failure` then says why, and the entries stay in `retired`.
PreviousContents back_up_previous(const std::filesystem::path& retired,
                                  const std::filesystem::path& folder, FolderKind kind,
                                  const std::string& wanted, const ProgressCallback& progress);

/// Sets the "backup" member of the site's "build-report.json" to `backup` (or null) when it
/// names another; a site without build report is left alone. Never throws: the build report is
/// information, the site and its backup are what count.
void name_backup_in_build_report(const std::filesystem::path& site,
                                 const std::optional<std::filesystem::path>& backup);

/// The warning for a backup that failed after the new contents were in place: names where the
/// previous entries lie and that the next run backs them up.
std::string backup_failure_warning(const std::filesystem::path& retired, FolderKind kind,
                                   const std::string& failure);

/// Finishes what an interrupted run left in `folder` of the given kind (see below); previous
/// entries that cannot be backed up are an Error(run_failure) when `backup_required`, else a
/// warning through `progress`.
void finish_interrupted_swap(const std::filesystem::path& folder, FolderKind kind,
                             const Clock& clock, const ProgressCallback& progress,
                             bool backup_required);

/// Finishes what interrupted runs left in the output folder `output_dir` and in its report
/// folder, before a run reads or writes them: a swap is rolled forward, a staging folder
/// without record removed, previous entries backed up (with the clock's stamp); a site's build
/// report then names the backup that exists. Throws Error(os_error) when a swap cannot be
/// finished; Error(run_failure) with backup_failure_warning's text when previous entries of the
/// kind `must_back_up` (the folder the run is about to swap) cannot be backed up; other backup
/// failures are warnings through `progress`.
void finish_interrupted_runs(const std::filesystem::path& output_dir, const Clock& clock,
                             const ProgressCallback& progress,
                             std::optional<FolderKind> must_back_up);

/// For commands that only read a folder (serve, verify): a folder that a run left half swapped
/// (its own or its output folder's record) is finished when no other run holds the folder and
/// it can be written; leftovers that wait for their backup are backed up where possible.
/// Throws Error(run_failure) "Der Ordner wurde von einem abgebrochenen Lauf nur zum Teil
/// ausgetauscht: …" naming the command that repairs it when a swap stays unfinished.
void settle_folder_for_reading(const std::filesystem::path& folder,
                               const ProgressCallback& progress);

/// The output folder that `folder` belongs to: its parent for a report folder
/// ("rundgang-vorschlaege"), else the folder itself.
std::filesystem::path output_folder_of(const std::filesystem::path& folder);

/// The bytes of the selection file in `report_dir` as they are now; nothing when there is none.
std::optional<std::string> saved_selection_bytes(const std::filesystem::path& report_dir);

/// A selection that the user saved into `live_report` while a run wrote `staged_report` (its
/// bytes differ from `read_at_start`) is copied into the staged report as it is, so that the
/// newest choice survives the swap. Returns true when it was copied. Throws FileError.
bool carry_newer_selection(const std::filesystem::path& live_report,
                           const std::filesystem::path& staged_report,
                           const std::optional<std::string>& read_at_start);

}  // namespace kalvo_tour
