/*
 * Brings an output folder to a settled state after a swap, including one that an earlier run left
 * unfinished. Commands that write enter through finish_interrupted_runs, which treats the site
 * first and the report folder inside it second; commands that only read enter through
 * settle_folder_for_reading, which takes the folder lock before doing the same. Both lead to
 * finish_interrupted_swap, which recovers the swap and hands each retired folder to
 * back_up_previous. A failed backup travels back as text in PreviousContents, so the caller
 * decides whether it ends the run or becomes a warning.
 */
#include "kalvo_tour/output_folders.hpp"

#include <system_error>

#include "kalvo_tour/builder.hpp"
#include "kalvo_tour/proposal_report.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;

namespace {

// Eight date digits, the hyphen and six time digits make 15.
constexpr std::size_t STAMP_LENGTH = 15;  // "%Y%m%d-%H%M%S"

// Cuts off whatever follows the fifteenth character, such as a suffix; a shorter name comes back
// whole, because substr clamps the length.
std::string stamp_of(const std::string& name) { return name.substr(0, STAMP_LENGTH); }

}  // namespace

// The build report of a site names the backup that holds the previous site; after a backup
// under another name than planned (a recovery, a name taken meanwhile) it is corrected.
void name_backup_in_build_report(const fs::path& site, const std::optional<fs::path>& backup) {
  const fs::path file = site / BUILD_REPORT_FILENAME;
  std::error_code ec;
  // symlink_status does not follow links, so a report that is itself a symbolic link is left
  // alone, just like a missing one.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return;
  try {
    Json report = read_json_file(file);
    const Json named = backup ? Json(path_text(*backup)) : Json(nullptr);
    if (!report.is_object() || !report.contains("backup") || report["backup"] == named) return;
    report["backup"] = named;
    swap_file_system().write_file(file, json_text(report, JsonStyle::Indented) + "\n");
  } catch (const std::exception&) {
    // The build report is information; the site and its backup are what counts.
  }
}

void finish_interrupted_swap(const fs::path& folder, FolderKind kind, const Clock& clock,
                             const ProgressCallback& progress, bool backup_required) {
  FolderReplacement replacement(folder);
  if (!replacement.needs_recovery()) return;
  const std::vector<fs::path> left = replacement.recover();
  if (left.empty()) mark_partial_backups(backup_root_of(folder, kind));
  for (const fs::path& retired : left) {
    const PreviousContents previous =
        back_up_previous(retired, folder, kind, backup_stamp(now_local(clock)), progress);
    if (!previous.failure.empty()) {
      const std::string warning = backup_failure_warning(retired, kind, previous.failure);
      // Leaves the loop by exception, so retired folders after this one are not handled in this
      // run.
      if (backup_required) fail_run(warning);
      report(progress, warning);
    } else if (kind == FolderKind::site && previous.backup) {
      name_backup_in_build_report(folder, previous.backup);
    }
  }
}

namespace {

bool any_swap_interrupted(const fs::path& output) {
  return FolderReplacement::swap_interrupted(output) ||
         FolderReplacement::swap_interrupted(output / REPORT_DIRNAME);
}

bool any_leftovers(const fs::path& output) {
  return FolderReplacement(output).needs_recovery() ||
         FolderReplacement(output / REPORT_DIRNAME).needs_recovery();
}

}  // namespace

fs::path backup_root_of(const fs::path& folder, FolderKind kind) {
  if (kind == FolderKind::report) return backup_root_for(folder.parent_path()) / "route-proposals";
  return backup_root_for(folder);
}

fs::path output_folder_of(const fs::path& folder) {
  return folder.filename() == REPORT_DIRNAME ? folder.parent_path() : folder;
}

PreviousContents back_up_previous(const fs::path& retired, const fs::path& folder, FolderKind kind,
                                  const std::string& wanted, const ProgressCallback& progress) {
  const fs::path root = backup_root_of(folder, kind);
  PreviousContents result;
  try {
    const fs::path legacy = retired / "_backup";
    std::error_code ec;
    // The old inner backup goes first, under its own name; otherwise it would end up nested inside
    // the backup of the retired folder.
    if (kind == FolderKind::site && fs::exists(fs::symlink_status(legacy, ec))) {
      back_up_folder(legacy, folder, root, "legacy-inside-output-" + stamp_of(wanted));
    }
    // Judged after the inner backup was taken care of. A folder without content is removed, and
    // the result then holds neither a backup nor a failure.
    if (content_entries(retired).empty()) {
      swap_file_system().remove(retired);
      return result;
    }
    result.backup = back_up_folder(retired, folder, root, wanted);
  } catch (const std::exception& e) {
    result.failure = is_disk_full_failure(e)
                         ? "auf dem Datenträger der Sicherung ist kein Platz mehr: " +
                               path_text(root)
                         : std::string(e.what());
    // backup_failure_warning sets this text in brackets inside a longer sentence, so a final full
    // stop is cut off.
    if (!result.failure.empty() && result.failure.back() == '.') result.failure.pop_back();
    return result;
  }
  // Reached only after back_up_folder returned, so result.backup is set and may be dereferenced.
  report(progress, std::string(kind == FolderKind::site ? "Vorherige Ausgabe gesichert: "
                                                        : "Vorherige Rundgangsvorschläge gesichert: ") +
                       path_text(*result.backup));
  return result;
}

std::string backup_failure_warning(const fs::path& retired, FolderKind kind,
                                   const std::string& failure) {
  const bool site = kind == FolderKind::site;
  return std::string(site ? "Warnung: Die vorherige Ausgabe konnte nicht gesichert werden ("
                          : "Warnung: Die vorherigen Rundgangsvorschläge konnten nicht "
                            "gesichert werden (") +
         failure + (site ? "). Sie liegt" : "). Sie liegen") + " unverändert in " +
         path_text(retired) + (site ? " und wird" : " und werden") +
         " beim nächsten Lauf in diesem Ordner gesichert.";
}

void finish_interrupted_runs(const fs::path& output_dir, const Clock& clock,
                             const ProgressCallback& progress,
                             std::optional<FolderKind> must_back_up) {
  // An empty must_back_up equals neither kind, so both calls then turn failed backups into
  // warnings.
  finish_interrupted_swap(output_dir, FolderKind::site, clock, progress,
                must_back_up == FolderKind::site);
  finish_interrupted_swap(output_dir / REPORT_DIRNAME, FolderKind::report, clock, progress,
                must_back_up == FolderKind::report);
}

void settle_folder_for_reading(const fs::path& folder, const ProgressCallback& progress) {
  const fs::path output = output_folder_of(folder);
  if (!any_leftovers(output)) return;
  std::unique_ptr<FolderLock> lock;
  try {
    lock = FolderLock::try_take(output, "Prüfung");
  } catch (const Error&) {
    // Not writable here: an unfinished swap is refused below, other leftovers are harmless.
  }
  if (lock) {
    try {
      finish_interrupted_runs(output, system_clock(), progress, std::nullopt);
    } catch (const Error& e) {
      // When a half-swapped folder remains, the check below throws a message of its own, so the
      // warning is given only for lesser leftovers.
      if (!any_swap_interrupted(output)) report(progress, std::string("Warnung: ") + e.what());
    }
  }
  // Asked anew after the attempt above, so it also covers the case in which no lock was obtained
  // and nothing was tried.
  if (any_swap_interrupted(output)) {
    fail_run(
        "Der Ordner wurde von einem abgebrochenen Lauf nur zum Teil ausgetauscht und kann jetzt "
        "nicht fertiggestellt werden: " +
        path_text(output) +
        ". Ein erneuter Start von „build“ (oder „analyze“) mit diesem Ausgabeordner stellt ihn "
        "fertig" +
        (lock ? "." : "; dafür muss der Ordner beschreibbar sein und kein anderer Lauf darin arbeiten."));
  }
}

std::optional<std::string> saved_selection_bytes(const fs::path& report_dir) {
  const fs::path file = report_dir / SELECTION_FILENAME;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  try {
    return read_bounded_file(file, SELECTION_FILE_MAX_BYTES);
  } catch (const Error&) {
    // A file that cannot be read or exceeds the limit counts as no selection instead of ending the
    // run.
    return std::nullopt;
  }
}

bool carry_newer_selection(const fs::path& live_report, const fs::path& staged_report,
                           const std::optional<std::string>& read_at_start) {
  const std::optional<std::string> now = saved_selection_bytes(live_report);
  // A selection that first appeared during the run also differs from an empty read_at_start and is
  // carried over; one that was deleted meanwhile is not.
  if (!now || now == read_at_start) return false;
  std::error_code ec;
  if (!fs::is_directory(staged_report, ec)) return false;
  swap_file_system().write_file(staged_report / SELECTION_FILENAME, *now);
  return true;
}

}  // namespace kalvo_tour
