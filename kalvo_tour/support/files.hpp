// File plumbing: atomic replace of files and of a folder's contents, moves across file systems,
// copies that keep times, sizes and full disks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kalvo_tour/support/errors.hpp"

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

/// Flushes one file or folder to disk (a link: nothing of its own). Folders of file systems that
/// cannot flush them are accepted as they are. Throws FileError.
void sync_to_disk(const std::filesystem::path& path);

/// A failure of the operating system that keeps the system's error code beside the German
/// message, so that callers can tell a full disk from other failures.
class FileError : public Error {
 public:
  FileError(const std::string& message, std::error_code code)
      : Error(ErrorKind::os_error, message), code_(code) {}
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
};

/// Throws FileError(message, code).
[[noreturn]] void fail_file(const std::string& message, std::error_code code);

/// True when the failure `e` came from a full disk or an exhausted quota: a FileError or a
/// std::filesystem::filesystem_error with that code, or a library message that says so.
bool is_disk_full_failure(const std::exception& e);

/// Bytes that an unprivileged user may still write on the file system holding `path` (the
/// nearest existing folder counts); nothing when it cannot be asked.
std::optional<std::uintmax_t> available_bytes(const std::filesystem::path& path);

/// Sum of the sizes of all regular files below `path` (links are not followed); 0 when missing.
std::uintmax_t tree_size(const std::filesystem::path& path);

/// A size for the user: "512 Byte", "1,5 KB", "12,3 MB", "4,0 GB" (units of 1024).
std::string size_text(std::uintmax_t bytes);

/// Renames `from` to `to` only when `to` does not exist (atomically where the file system can);
/// returns false when `to` exists. Throws std::filesystem::filesystem_error for other failures
/// (cross_device_link among them).
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// Reads a whole file. Throws FileError "Datei konnte nicht gelesen werden: {path}".
std::string read_file_bytes(const std::filesystem::path& path);

/// Writes `bytes` to `path`, replacing what is there; not flushed and not atomic, for files of a
/// folder that is completed as a whole. Throws FileError "Datei konnte nicht geschrieben werden:
/// {path}".
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Creates `folder` with its parents unless it exists. Throws FileError "Ordner konnte nicht
/// angelegt werden: {folder}".
void make_folders(const std::filesystem::path& folder);

/// Removes a file or a folder with everything in it; a missing one is fine. Throws FileError
/// "Ordner konnte nicht entfernt werden: {path}".
void remove_entry(const std::filesystem::path& path);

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
