// File plumbing: atomic replace, moves across file systems, copies that keep times.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kalvo_tour {

/// Writes `bytes` to a temporary file in the same folder (named `temp_name` when given, else a
/// unique name), flushes it to disk and renames it over `path`. The temporary file is removed
/// on failure. Throws Error(os_error).
void atomic_write(const std::filesystem::path& path, std::string_view bytes,
                  const std::string& temp_name = {});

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
