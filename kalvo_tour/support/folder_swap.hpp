// The replacement of a folder's contents as a journal that only rolls forward, the backup of
// the entries it retires, the lock that lets one run at a time write a folder, and the one seam
// through which all of them reach the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo_tour {

/// The file system as the swap, the backups and their recovery use it. Each call is one system
/// step, so that a test can make any single one fail (an input/output error, a full disk) or
/// stop the process there, and prove that every state in between is finished forward. Every
/// operation throws FileError with the system's error code and a message naming the path.
class SwapFileSystem {
 public:
  virtual ~SwapFileSystem() = default;
  /// Renames `from` to `to` without ever replacing `to`; returns false when `to` exists.
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to);
  /// Creates one folder; an existing folder is fine.
  virtual void make_folder(const std::filesystem::path& folder);
  /// Replaces `path` with `bytes` atomically and durably (atomic_write).
  virtual void write_file(const std::filesystem::path& path, std::string_view bytes);
  /// Flushes one file or folder to the disk.
  virtual void flush(const std::filesystem::path& path);
  /// Flushes every file and folder below `root` (and `root`) to the disk.
  virtual void flush_tree(const std::filesystem::path& root);
  /// Removes a file, a link or an empty folder; a missing one is fine.
  virtual void remove(const std::filesystem::path& path);
  /// Removes a whole tree without following links; a missing one is fine.
  virtual void remove_tree(const std::filesystem::path& path);
  /// Copies a regular file with its mode and modification time.
  virtual void copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
  /// Copies a symbolic link as a link (its target text), never what it points to.
  virtual void copy_link(const std::filesystem::path& from, const std::filesystem::path& to);
};

/// The file system the swap uses now: the real one unless a test replaced it.
SwapFileSystem& swap_file_system();

/// Replaces the swap's file system while it lives (tests). Not thread-safe: install it before a
/// run starts.
class ScopedSwapFileSystem {
 public:
  explicit ScopedSwapFileSystem(SwapFileSystem& replacement);
  ~ScopedSwapFileSystem();
  ScopedSwapFileSystem(const ScopedSwapFileSystem&) = delete;
  ScopedSwapFileSystem& operator=(const ScopedSwapFileSystem&) = delete;

 private:
  SwapFileSystem* previous_;
};

/// Replaces the contents of a folder so that an interruption at any moment (a kill, a power
/// cut, a full disk, an input/output error) leaves the previous entries or the complete new
/// ones, never a mix that stays. The folder itself is never renamed or recreated: it keeps its
/// identity, owner and permissions, may be a mount point or the current folder of a running
/// program, and its parent need not be writable. Everything happens inside it:
///
///   {target}/.kalvo-neu     the new entries while they are written ("staging")
///   {target}/.kalvo-tausch  the swap record: written once the staged entries are complete and
///                           flushed; it names them. From then on the swap only rolls forward:
///                           every step is idempotent and the staged entries are never deleted
///   {target}/.kalvo-alt     the previous entries once moved aside, until their backup
///   {target}/.kalvo-weg     previous entries whose copy reached a backup on another drive,
///                           until they are deleted
///   {target}/.kalvo-lauf    the lock of the run that writes the folder (FolderLock)
///
/// Without a record, a staging folder is an unfinished run and is removed; with one, any later
/// start (recover()) or the failing run itself finishes the swap. Left beside the target by an
/// earlier version: "{parent}/.{name}.kalvo-neu" (an unfinished run, removed) and
/// "{parent}/.{name}.kalvo-alt" (the previous entries: put back when the target lost its own,
/// else handed on for their backup).
///
///   FolderReplacement replacement(target);
///   for (const fs::path& left : replacement.recover()) ...back up `left` (back_up_folder)...
///   ...read and check the target as it stands (a saved selection, its marker)...
///   const fs::path& staging = replacement.begin();
///   ...write everything into staging...
///   if (auto previous = replacement.commit()) ...back up *previous...
///
/// If the object is destroyed before the record exists (an exception), the staging folder is
/// removed, and a target that begin() had to create is removed again when empty. One run per
/// target at a time: callers hold a FolderLock.
class FolderReplacement {
 public:
  /// `target` is an absolute path with a last component (no trailing separator). Nothing is
  /// touched on disk yet.
  explicit FolderReplacement(std::filesystem::path target);
  /// Removes the staging folder when begin() was reached but the record was never written.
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

  /// True for the names of the swap's own entries (staging, record and its temporary file,
  /// retired and discarded entries, the lock): entries of a folder that are not its contents.
  static bool is_internal_name(const std::filesystem::path& name);

  /// True when `folder` holds a swap record: its entries may be half swapped until recover().
  static bool swap_interrupted(const std::filesystem::path& folder);

  /// True when recover() has something to do (a record, a staging folder, previous entries
  /// that wait for their backup, leftovers of an earlier version beside the target).
  bool needs_recovery() const;

  /// Tidies up after an interrupted run, to be called first: a swap with a record is finished
  /// forward; a staging folder without one is removed; discarded entries are deleted. Returns
  /// the folders that still hold previous entries waiting for their backup (the retired folder,
  /// an earlier version's beside the target), oldest first. Throws Error(os_error).
  std::vector<std::filesystem::path> recover();

  /// Creates the target (with its parents) when missing and the empty staging folder inside it,
  /// and returns the staging folder; a stale staging folder is removed first. Throws
  /// Error(os_error).
  const std::filesystem::path& begin();

  /// Puts the staged entries in place: flushes them, calls `before_record` (the last moment to
  /// bring staged files up to date with the target, e.g. a choice saved meanwhile; it writes
  /// durably), writes and flushes the record, moves the
  /// target's entries into the retired folder and the staged ones up, removes the staging
  /// folder and the record. Returns the retired folder when it holds previous entries. A
  /// failure before the record leaves the target untouched (the staging folder goes with this
  /// object); a failure after it is retried forward once, and what still fails is finished by
  /// the next recover(). Throws Error(os_error); Error(run_failure) when previous entries of an
  /// earlier run still wait for their backup (recover() was not called or their backup failed).
  std::optional<std::filesystem::path> commit(const std::function<void()>& before_record = {});

  /// The text with the staging folder's path replaced by the target's, so that messages about
  /// staged files name the place where the user will find them.
  std::string as_final(const std::string& text) const;

  /// Rethrows the exception being handled with as_final() applied to an Error's message (kind
  /// and system error code kept); other exceptions unchanged. To be called in a catch block.
  [[noreturn]] void rethrow_as_final() const;

 private:
  void roll_forward(const std::vector<std::string>& staged_names);
  void retire(const std::filesystem::path& entry);
  std::vector<std::string> recorded_names() const;
  std::vector<std::filesystem::path> recover_legacy();

  std::filesystem::path target_;
  std::filesystem::path staging_;
  std::filesystem::path retired_;
  std::filesystem::path record_;
  bool staged_ = false;
  bool recorded_ = false;
  bool created_target_ = false;
};

/// Moves the retired folder `retired` (previous entries set aside inside `owner`, the folder
/// they came from) into the backup folder "{root}/{name}" (the first free one of "{name}",
/// "{name}-2" …): on the same file system by one rename, so that no backup folder is ever empty
/// or half filled. Across file systems the entries are copied into a hidden partial folder in
/// `root` (links as links; sockets and devices are left out), flushed, renamed to the free name
/// when complete, and only then deleted at the source (renamed first to "{owner}/.kalvo-weg").
/// A partial copy that an interrupted run left in `root` is removed first when its source is
/// still there, else renamed to "{name}-unvollstaendig" so that it is not taken for a complete
/// backup. Returns the backup folder. Throws Error(os_error) (FileError).
std::filesystem::path back_up_folder(const std::filesystem::path& retired,
                                     const std::filesystem::path& owner,
                                     const std::filesystem::path& root, const std::string& name);

/// Renames the partial copies that an interrupted backup left in `root` to
/// "{name}-unvollstaendig" (used when their source is gone, so they cannot be finished).
void mark_partial_backups(const std::filesystem::path& root);

/// Makes sure a backup can be made below `root` before anything changes: creates `root` when
/// missing and a probe file in it. Throws Error(os_error) "Die Sicherung der vorherigen Ausgabe
/// kann nicht angelegt werden, weil dieser Ordner nicht beschreibbar ist: {root} …" otherwise.
void check_backup_root(const std::filesystem::path& root);

/// One run at a time per folder: holds "{folder}/.kalvo-lauf" locked while it lives. A lock left
/// by a run that ended (killed, crashed) is taken over. The folder is created when missing and
/// removed again at the end when this lock created it and it stayed empty.
class FolderLock {
 public:
  /// Takes the lock for the run described by `what` ("Analyse", "Website-Erzeugung" …). Throws
  /// Error(run_failure) "Im Ausgabeordner läuft bereits ein anderer Lauf ({what}, Prozess
  /// {pid}, gestartet {time}): {folder} …" when another run holds it; Error(os_error) when the
  /// folder or the lock file cannot be made.
  FolderLock(const std::filesystem::path& folder, const std::string& what);
  /// Takes the lock only when no other run holds it; nothing when one does.
  static std::unique_ptr<FolderLock> try_take(const std::filesystem::path& folder,
                                              const std::string& what);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  FolderLock() = default;
  bool acquire(const std::filesystem::path& folder, const std::string& what, std::string* holder);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  int fd_ = -1;
  bool created_folder_ = false;
};

/// The entries of `folder` in listing order, without FolderReplacement's internal names.
/// Throws Error(os_error) with `folder` in the message when it cannot be listed.
std::vector<std::filesystem::path> content_entries(const std::filesystem::path& folder);

}  // namespace kalvo_tour
