// The replacement of a folder's contents that survives interruptions: staging, swap record,
// retired entries.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace kalvo_tour {

/// Replaces the contents of a folder so that an interruption at any moment (Ctrl+C, a kill, a
/// power cut, a failed step) leaves in it either the previous entries, untouched, or the complete
/// new ones. The folder itself is never renamed or recreated: it keeps its identity, owner and
/// permissions, may be a mount point (a drive's root) or the current folder of a running
/// program, and its parent folder need not be writable. Everything happens inside it:
///
///   {target}/.kalvo-neu     the new entries while they are written ("staging")
///   {target}/.kalvo-alt     the previous entries from the swap until their backup ("retired")
///   {target}/.kalvo-tausch  the swap record while entries are moved: "alt" while the previous
///                           entries move into the retired folder, "neu" while the new ones move
///                           up from the staging folder
///
/// All moves are renames within the target's own file system. The record is written only when
/// the staging folder is complete, so recover() finishes an interrupted swap; without a record
/// a staging folder is an unfinished run and is removed.
///
///   FolderReplacement replacement(target);
///   if (auto left = replacement.recover()) {   // an earlier run stopped before its backup
///     ...move *left (or its entries) into a backup...
///     replacement.discard_retired();
///   }
///   ...read and check the target as it stands (e.g. a saved selection, its marker)...
///   const fs::path& staging = replacement.begin();
///   ...write everything into staging...
///   if (auto previous = replacement.commit()) {  // the new entries are now in the target
///     ...move *previous (or its entries) into a backup...
///     replacement.discard_retired();
///   }
///
/// If the object is destroyed before commit() (an exception), the staging folder is removed, and
/// a target that begin() had to create is removed again when empty. Two runs on the same target
/// at the same time are not supported.
class FolderReplacement {
 public:
  /// `target` is an absolute path with a last component (no trailing separator). Nothing is
  /// touched on disk yet.
  explicit FolderReplacement(std::filesystem::path target);
  /// Removes the staging folder when begin() was reached but commit() was not.
  ~FolderReplacement();
  FolderReplacement(const FolderReplacement&) = delete;
  FolderReplacement& operator=(const FolderReplacement&) = delete;

  const std::filesystem::path& target() const { return target_; }
  /// "{target}/.kalvo-neu".
  const std::filesystem::path& staging() const { return staging_; }
  /// "{target}/.kalvo-alt".
  const std::filesystem::path& retired() const { return retired_; }
  /// "{target}/.kalvo-tausch".
  const std::filesystem::path& record() const { return record_; }

  /// True for the names of the staging folder, the retired folder and the record (and the
  /// record's temporary file): entries of the target that are not its contents.
  static bool is_internal_name(const std::filesystem::path& name);

  /// Tidies up after an interrupted run, to be called first: a swap with a record is finished;
  /// a staging folder without a record is removed; an empty retired folder is removed. Returns
  /// the retired folder when it still holds the previous entries (the swap finished, their
  /// backup did not). Throws Error(os_error).
  std::optional<std::filesystem::path> recover();

  /// Creates the target (with its parents) when missing and the empty staging folder inside it,
  /// and returns the staging folder; a stale staging folder is removed first. Throws
  /// Error(os_error).
  const std::filesystem::path& begin();

  /// Puts the staged entries in place: the target's entries move into the retired folder, the
  /// staged ones move up, the staging folder and the record go, the folder is flushed. Returns
  /// the retired folder holding the previous entries, or nothing when the target held none.
  /// When a move fails, the previous entries are put back before the failure is raised. Throws
  /// Error(os_error); Error(run_failure) when a retired folder from an earlier run still holds
  /// entries (recover() was not called).
  std::optional<std::filesystem::path> commit();

  /// Removes the retired folder once the caller has moved it or its entries away; a folder that
  /// still holds entries is never deleted. Throws Error(os_error) when it cannot be removed.
  void discard_retired();

 private:
  void write_record(const char* phase);
  void retire_current_entries();
  std::vector<std::filesystem::path> raise_staged_entries();
  void finish_swap();

  std::filesystem::path target_;
  std::filesystem::path staging_;
  std::filesystem::path retired_;
  std::filesystem::path record_;
  bool staged_ = false;
  bool committed_ = false;
  bool created_target_ = false;
};

/// The entries of `folder` in listing order, without FolderReplacement's internal names.
/// Throws Error(os_error) with `folder` in the message when it cannot be listed.
std::vector<std::filesystem::path> content_entries(const std::filesystem::path& folder);

}  // namespace kalvo_tour
