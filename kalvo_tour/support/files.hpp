// File plumbing: atomic replace of files and whole folders, moves across file systems, copies
// that keep times.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kalvo_tour {

/// Writes `bytes` to a temporary file in the same folder (named `temp_name` when given, else a
/// unique name), flushes it to disk, renames it over `path` and flushes the folder, so that
/// after a power cut the path holds the old or the new content. The temporary file is removed
/// on failure. Throws Error(os_error).
void atomic_write(const std::filesystem::path& path, std::string_view bytes,
                  const std::string& temp_name = {});

/// Flushes a folder's entries (names created, renamed or removed in it) to disk. File systems
/// that cannot flush folders are accepted as they are. Throws Error(os_error).
void sync_folder(const std::filesystem::path& folder);

/// Replaces a whole folder so that an interruption at any moment (Ctrl+C, a kill, a failed
/// step) leaves at the target path either the previous folder, untouched, or the complete new
/// one. The new contents are written into a hidden staging folder beside the target and put in
/// place by two renames within the same parent folder (so on the same file system):
///
///   {parent}/.{name}.kalvo-neu   the new contents while they are written ("staging")
///   {parent}/.{name}.kalvo-alt   the previous contents between the swap and their backup
///                                ("retired")
///
/// A run goes through these steps; the backup policy stays with the caller:
///
///   FolderReplacement replacement(target);
///   if (auto left = replacement.recover()) {   // an earlier run was interrupted
///     ...move the entries of *left into a backup...
///     replacement.discard_retired();
///   }
///   ...read and check the target as it stands (e.g. a saved selection, its marker)...
///   const fs::path& staging = replacement.begin();
///   ...write everything into staging...
///   if (auto previous = replacement.commit()) {  // the new folder is now at the target
///     ...move the entries of *previous into a backup...
///     replacement.discard_retired();
///   }
///
/// If the object is destroyed before commit() (an exception), the staging folder is removed and
/// the target is as it was. Two runs on the same target at the same time are not supported.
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
  /// "{parent}/.{name}.kalvo-neu".
  const std::filesystem::path& staging() const { return staging_; }
  /// "{parent}/.{name}.kalvo-alt".
  const std::filesystem::path& retired() const { return retired_; }

  /// Tidies up after an interrupted run, to be called first: when the target is missing but a
  /// retired folder exists (interrupted between the two renames), the retired folder is renamed
  /// back to the target; a staging folder is removed. Returns the retired folder when one is
  /// still left beside the target (the swap finished, its backup did not): the caller moves its
  /// entries into a backup and calls discard_retired(). Throws Error(os_error).
  std::optional<std::filesystem::path> recover();

  /// Creates the empty staging folder (and the target's parent folders) and returns it; a stale
  /// staging folder is removed first. Throws Error(os_error).
  const std::filesystem::path& begin();

  /// Puts the staging folder in place: an existing target is renamed to the retired name, then
  /// the staging folder to the target, and the parent folder is flushed. Returns the retired
  /// folder holding the previous contents, or nothing when there was no target. When the second
  /// rename fails, the previous target is put back before the failure is raised. Throws
  /// Error(os_error); Error(run_failure) when a retired folder from an earlier run is still
  /// there (recover() was not called).
  std::optional<std::filesystem::path> commit();

  /// Removes the retired folder once the caller has moved its entries out; a folder that still
  /// holds entries is never deleted. Throws Error(os_error) when it cannot be removed.
  void discard_retired();

 private:
  std::filesystem::path target_;
  std::filesystem::path staging_;
  std::filesystem::path retired_;
  bool staged_ = false;
  bool committed_ = false;
};

/// Reads a whole file. Throws Error(os_error) with the path in the message when it cannot.
std::string read_file_bytes(const std::filesystem::path& path);

/// Moves a file or folder: a rename where possible, else copy (with times), verify sizes, then
/// delete the source. Throws std::filesystem::filesystem_error.
void move_entry(const std::filesystem::path& from, const std::filesystem::path& to);

/// Copies one file, overwriting, keeping the modification time.
void copy_file_with_time(const std::filesystem::path& from, const std::filesystem::path& to);

/// Copies a tree into `to`, merging into existing folders and overwriting files; keeps times.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

/// Expands a leading "~", makes the path absolute and resolves links as far as it exists.
std::filesystem::path resolve_user_path(const std::filesystem::path& path);

/// True when `inner` is `outer` or lies below it (both already resolved).
bool is_same_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

/// Path as UTF-8 text.
std::string path_text(const std::filesystem::path& path);

/// "{base}" if free, else "{base}-2", "{base}-3" ... : the first name that does not exist in
/// `folder`.
std::filesystem::path first_free_name(const std::filesystem::path& folder, const std::string& base);

}  // namespace kalvo_tour
