/*
 * Puts files and folders in place by preparing them beside the target and renaming them.
 * atomic_write does this for one file and FolderReplacement for a folder, and both flush the
 * parent folder through sync_folder once the rename is done. move_entry also prefers a rename and
 * falls back to copy_tree or copy_file_with_time across file systems. The writing, reading and
 * replacing functions report through fail_os or fail_run, while the copy and move helpers let
 * std::filesystem exceptions through.
 */
#include "kalvo_tour/support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "kalvo_tour/support/errors.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {

std::string path_text(const fs::path& path) { return path.string(); }

void atomic_write(const fs::path& path, std::string_view bytes, const std::string& temp_name) {
  static std::atomic<unsigned> counter{0};
  // A bare file name has no parent path; "." gives sync_folder a folder it can open.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The temporary file must share the target's folder, since a rename cannot cross file systems.
  // Process id and counter keep parallel writers, in other processes or threads, from using the
  // same name.
  const fs::path temp =
      folder / (temp_name.empty() ? "." + path_text(path.filename()) + ".tmp-" +
                                        std::to_string(::getpid()) + "-" +
                                        std::to_string(counter++)
                                  : temp_name);
  const std::string message = "Datei konnte nicht geschrieben werden: " + path_text(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail_os(message);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  // write may accept only part of the data or be interrupted by a signal, so the loop goes on from
  // the first unwritten byte.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even after a failed write; the other way
  // round the descriptor would leak.
  ok = (::close(fd) == 0) && ok;
  // The rename comes only after the data is flushed and closed, so the target name never points to
  // half-written content. On failure the old file stays as it was.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    fail_os(message);
  }
  // The new name lives in the folder; without flushing it a power cut may bring back the old
  // file, or none at all where there was none before.
  sync_folder(folder);
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    fail_os("Ordner konnte nicht auf den Datenträger geschrieben werden: " + path_text(folder));
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  // errno is saved before close, which may overwrite it.
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot flush a folder at all; they say so with EINVAL.
  if (error != 0 && error != EINVAL)
    fail_os("Ordner konnte nicht auf den Datenträger geschrieben werden: " + path_text(folder));
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_os("Datei konnte nicht gelesen werden: " + path_text(path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail_os("Datei konnte nicht gelesen werden: " + path_text(path));
  return data;
}

void copy_file_with_time(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // The copy gets a fresh modification time, so the source's time is set last.
  fs::last_write_time(to, fs::last_write_time(from));
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    // is_directory follows links; the second test keeps the recursion out of linked folders and so
    // out of link cycles.
    if (entry.is_directory() && !entry.is_symlink()) {
      copy_tree(entry.path(), target);
    } else if (entry.is_regular_file()) {
      copy_file_with_time(entry.path(), target);
    }
  }
}

namespace {
// Sums the bytes of regular files. Folder entries themselves are not counted, as their sizes
// differ between file systems.
std::uintmax_t tree_size(const fs::path& p) {
  if (!fs::is_directory(p)) return fs::file_size(p);
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}
}  // namespace

void move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // Only a move between file systems is worth copying for; a missing source or a lack of rights is
  // reported as it is.
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move", from, to, ec);
  // Another file system: copy everything, check the copy, and only then delete the source.
  if (fs::is_directory(from)) {
    copy_tree(from, to);
  } else {
    copy_file_with_time(from, to);
  }
  // Compares total byte counts, not contents. On a mismatch the source stays and so does the
  // partial copy at the destination.
  if (tree_size(from) != tree_size(to))
    throw fs::filesystem_error("move", from, to, std::make_error_code(std::errc::io_error));
  fs::remove_all(from);
}

fs::path resolve_user_path(const fs::path& path) {
  fs::path p = path;
  const std::string text = path_text(path);
  // Only "~" itself or "~/..." is expanded; "~name" stays an ordinary relative name. Without a
  // usable HOME the tilde is kept literally.
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home && *home) p = fs::path(home) / (text.size() > 2 ? text.substr(2) : "");
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator as an empty last component.
  if (!resolved.empty() && resolved.filename().empty() && resolved != resolved.root_path())
    resolved = resolved.parent_path();
  return resolved;
}

// Compares whole path components rather than text, so "/a/bc" does not count as inside "/a/b".
bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

namespace {

// symlink_status does not follow links, so a dangling link still counts as an entry occupying the
// name.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void rename_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) fail_os("Ordner konnte nicht ersetzt werden: " + path_text(to));
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    fail_os("Reste eines abgebrochenen Laufs konnten nicht entfernt werden: " + path_text(path));
}

}  // namespace

// Both helper names derive from the target alone, with no process id, so that a later run can find
// what an interrupted one left behind.
FolderReplacement::FolderReplacement(fs::path target) : target_(std::move(target)) {
  const std::string name = path_text(target_.filename());
  staging_ = target_.parent_path() / ("." + name + ".kalvo-neu");
  retired_ = target_.parent_path() / ("." + name + ".kalvo-alt");
}

FolderReplacement::~FolderReplacement() {
  // Before begin() succeeds, a folder under the staging name is not this object's to delete; after
  // commit() it has become the target.
  if (!staged_ || committed_) return;
  std::error_code ignored;
  fs::remove_all(staging_, ignored);
}

std::optional<fs::path> FolderReplacement::recover() {
  if (!entry_exists(target_) && entry_exists(retired_)) {
    // Stopped between the two renames: the previous folder goes back in place.
    rename_entry(retired_, target_);
    sync_folder(target_.parent_path());
  }
  // Staged contents are dropped even if they were complete, since nothing on disk tells whether
  // writing had finished.
  if (entry_exists(staging_)) remove_tree(staging_);
  if (entry_exists(retired_)) return retired_;
  return std::nullopt;
}

const fs::path& FolderReplacement::begin() {
  if (entry_exists(staging_)) remove_tree(staging_);
  std::error_code ec;
  fs::create_directories(target_.parent_path(), ec);
  // create_directory returns false without an error when the name already exists, so an entry that
  // appeared since the cleanup is refused as well.
  if (ec || !fs::create_directory(staging_, ec))
    fail_os("Ordner konnte nicht angelegt werden: " + path_text(staging_));
  staged_ = true;
  return staging_;
}

std::optional<fs::path> FolderReplacement::commit() {
  const bool had_target = entry_exists(target_);
  if (had_target) {
    // Checked before anything is renamed, so a refusal leaves the target in place and does not
    // touch the earlier run's retired folder.
    if (entry_exists(retired_))
      fail_run("Reste eines abgebrochenen Laufs sind noch vorhanden: " + path_text(retired_));
    rename_entry(target_, retired_);
  }
  std::error_code ec;
  fs::rename(staging_, target_, ec);
  if (ec) {
    // Without this step back the target would be missing. The staging folder is left for the
    // destructor to remove.
    if (had_target) fs::rename(retired_, target_, ec);
    fail_os("Ordner konnte nicht ersetzt werden: " + path_text(target_));
  }
  // Set before the flush: if sync_folder throws, the swap has still happened and must not be
  // treated as an abandoned staging run.
  committed_ = true;
  sync_folder(target_.parent_path());
  if (!had_target) return std::nullopt;
  return retired_;
}

void FolderReplacement::discard_retired() {
  std::error_code ec;
  // remove, unlike remove_all, fails on a folder that is not empty, which protects entries the
  // caller has not moved. A folder already gone is no error.
  fs::remove(retired_, ec);
  if (ec) fail_os("Ordner konnte nicht entfernt werden: " + path_text(retired_));
}

fs::path first_free_name(const fs::path& folder, const std::string& base) {
  fs::path candidate = folder / base;
  // Links count as taken even when dangling. With "a" and "a-2" present the result is "a-3"; the
  // name is only looked up, not reserved.
  for (int n = 2; fs::exists(fs::symlink_status(candidate)); ++n)
    candidate = folder / (base + "-" + std::to_string(n));
  return candidate;
}

}  // namespace kalvo_tour
