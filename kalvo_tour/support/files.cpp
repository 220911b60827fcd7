/*
 * Reads, writes, copies, renames and measures files through POSIX calls and std::filesystem.
 * Failures mostly leave as FileError or filesystem_error with the system's code inside, which is
 * what lets is_disk_full_failure recognise a full disk later. atomic_write stands on write_all for
 * the bytes and on sync_folder, and so sync_to_disk, for the new name; write_file shares write_all
 * but skips the flushing. The only state kept between calls is the counter for temporary names.
 */
#include "kalvo_tour/support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kalvo_tour/support/errors.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {

std::string path_text(const fs::path& path) { return path.string(); }

namespace {

// Call it directly after the failed call, before anything else can change errno. The generic
// category lets the code compare with std::errc values.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Writes all of `bytes` to `fd`; 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken; an
    // interrupted call wrote nothing and is repeated.
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view bytes, const std::string& temp_name) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Must lie in the target's folder, because rename cannot cross file systems. The process id
  // separates processes and the atomic counter separates threads: "a.js" may become
  // ".a.js.tmp-4711-0".
  const fs::path temp =
      folder / (temp_name.empty() ? "." + path_text(path.filename()) + ".tmp-" +
                                        std::to_string(::getpid()) + "-" +
                                        std::to_string(counter++)
                                  : temp_name);
  const std::string message = "Datei konnte nicht geschrieben werden: " + path_text(path);
  // A link left at the temporary name (fixed names are known) must not redirect the write to
  // a file outside the folder: it is removed, and the file is opened without following links.
  std::error_code link_error;
  if (fs::is_symlink(fs::symlink_status(temp, link_error))) fs::remove(temp, link_error);
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) fail_file(message, last_error());
  // Each step runs only if the ones before succeeded, except close, which must happen in either
  // case; the first error is the one reported. The flush comes before the rename, or after a power
  // cut the final name could stand for data that never reached the disk.
  int error = write_all(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // Up to here `path` still has its old content, so only the temporary file has to go. If the
  // folder flush further down fails, the new content is already in place.
  if (error != 0) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    fail_file(message, std::error_code(error, std::generic_category()));
  }
  // The new name lives in the folder; without flushing it a power cut may bring back the old
  // file, or none at all where there was none before.
  sync_folder(folder);
}

void sync_folder(const fs::path& folder) { sync_to_disk(folder); }

void sync_to_disk(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder is not opened as a folder;
  // O_NOFOLLOW then makes open fail with ELOOP, which is handled below.
  const bool folder = fs::is_directory(fs::symlink_status(path, ec));
  const std::string message = std::string(folder ? "Ordner" : "Datei") +
                              " konnte nicht auf den Datenträger geschrieben werden: " +
                              path_text(path);
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC |
                                          O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return;  // a link has nothing of its own to flush; its folder holds it
    fail_file(message, std::error_code(errno, std::generic_category()));
  }
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot flush a folder at all; they say so with EINVAL.
  if (error != 0 && !(folder && error == EINVAL))
    fail_file(message, std::error_code(error, std::generic_category()));
}

std::string read_file_bytes(const fs::path& path) {
  const std::string message = "Datei konnte nicht gelesen werden: " + path_text(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_file(message, last_error());
  std::string data;
  struct stat info {};
  // The size only saves reallocations. The loop below reads until read returns 0, so a file that
  // grows meanwhile, or a pipe, is read to its end too.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    data.reserve(static_cast<std::size_t>(info.st_size));
  }
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::error_code code = last_error();
      ::close(fd);
      fail_file(message, code);
    }
    if (got == 0) break;
    data.append(block, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
}

void write_file(const fs::path& path, std::string_view bytes) {
  const std::string message = "Datei konnte nicht geschrieben werden: " + path_text(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail_file(message, last_error());
  int error = write_all(fd, bytes);
  // close can report a write error that was held back until then; it counts only if no earlier
  // error is known.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail_file(message, std::error_code(error, std::generic_category()));
}

void make_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  // Success means that a folder really is there in the end; something else at that path is
  // reported as not_a_directory.
  if (!error && !fs::is_directory(folder, error)) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) fail_file("Ordner konnte nicht angelegt werden: " + path_text(folder), error);
}

void remove_entry(const fs::path& path) {
  std::error_code error;
  // For a link, remove_all deletes the link and not what it points to.
  fs::remove_all(path, error);
  if (error) fail_file("Ordner konnte nicht entfernt werden: " + path_text(path), error);
}

// Copies the bytes itself rather than through std::filesystem::copy_file, whose short writes
// become a plain input/output error: a full disk must stay recognisable as one.
void copy_file_with_time(const fs::path& from, const fs::path& to) {
  const auto failure = [&](int error) {
    return fs::filesystem_error("copy", from, to, std::error_code(error, std::generic_category()));
  };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw failure(errno);
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno != 0 ? errno : EINVAL;
    ::close(in);
    throw failure(error);
  }
  // The mode given to open is cut by the umask and applies only to a newly created file; the
  // fchmod after the copy sets the exact mode in both cases.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 0777);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    throw failure(error);
  }
  // One mebibyte, on the heap because it is large for a stack.
  std::vector<char> buffer(1 << 20);
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    // Handles short writes: if 600 of 1000 bytes are taken, the next round writes the remaining
    // 400 from offset 600. An error ends this loop and then the outer one.
    for (ssize_t done = 0; done < got && error == 0;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        error = errno;
      } else {
        done += put;
      }
    }
    if (error != 0) break;
  }
  ::close(in);
  if (error == 0 && ::fchmod(out, info.st_mode & 07777) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) throw failure(error);
  // Comes last, since writing to the file would set a new modification time again.
  fs::last_write_time(to, fs::last_write_time(from));
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    // is_directory follows links, so the second test keeps linked folders from being entered,
    // which could lead in circles; they are skipped altogether. A link to a regular file passes
    // the next branch and arrives as a copy of its content.
    if (entry.is_directory() && !entry.is_symlink()) {
      copy_tree(entry.path(), target);
    } else if (entry.is_regular_file()) {
      copy_file_with_time(entry.path(), target);
    }
  }
}

fs::path resolve_user_path(const fs::path& path) {
  fs::path p = path;
  const std::string text = path_text(path);
  // Only "~" alone or before a slash stands for the home folder; "~name/x" stays an ordinary
  // relative path, as does "~" when HOME is unset or empty.
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home && *home) p = fs::path(home) / (text.size() > 2 ? text.substr(2) : "");
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = p;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // If links cannot be resolved, "." and ".." are still removed from the text of the path, but
  // links in it stay.
  if (ec) return absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator as an empty last component.
  if (!resolved.empty() && resolved.filename().empty() && resolved != resolved.root_path())
    resolved = resolved.parent_path();
  return resolved;
}

// Compares whole components and not characters, so "/srv/site2" does not count as lying inside
// "/srv/site".
bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void fail_file(const std::string& message, std::error_code code) { throw FileError(message, code); }

bool is_disk_full_failure(const std::exception& e) {
  const auto full = [](const std::error_code& code) {
    // std::errc has no member for an exhausted quota, so EDQUOT is compared by number.
    return code == std::errc::no_space_on_device || code.value() == EDQUOT;
  };
  // For the two types that carry a code, the code alone decides; the message text is searched only
  // for other exceptions.
  if (const auto* file = dynamic_cast<const FileError*>(&e)) return full(file->code());
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e))
    return full(fs_error->code());
  // Libraries (the image writers) pass on the system's own words.
  const std::string text = e.what();
  return text.find("No space left on device") != std::string::npos ||
         text.find("Disk quota exceeded") != std::string::npos;
}

std::optional<std::uintmax_t> available_bytes(const fs::path& path) {
  fs::path probe = path;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec)) {
    // The root is its own parent, so without this stop the climb would never end. For
    // "/data/out/new" with only "/data" present, the probe ends at "/data".
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  const fs::space_info info = fs::space(probe, ec);
  if (ec) return std::nullopt;
  return info.available;
}

std::uintmax_t tree_size(const fs::path& path) {
  std::error_code ec;
  // Does not follow a link, so a `path` that is itself a link is neither file nor folder here and
  // counts as 0.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return 0;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  if (!fs::is_directory(status)) return 0;
  std::uintmax_t total = 0;
  // An error of the walk itself ends it and the sum so far is returned; an error on a single entry
  // only leaves that entry out.
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec)) {
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
  }
  return total;
}

std::string size_text(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " Byte";
  const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 1536 bytes stay at 1.5 and give "1,5 KB"; 1048576 bytes start at 1024.0, are divided once more
  // and give "1,0 MB". The bound on unit keeps the index inside the list, so larger values stay in
  // PB.
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  std::string result = text;
  const auto dot = result.find('.');
  if (dot != std::string::npos) result[dot] = ',';
  return result + " " + units[unit];
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  // The kernel checks and renames in one step, so no other process can create `to` in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int error = errno;
  if (error == EEXIST) return false;
  // EINVAL and ENOSYS mean that the flag or the call is not supported here, so the plain way below
  // is tried; other errors are real failures.
  if (error != EINVAL && error != ENOSYS)
    throw fs::filesystem_error("rename", from, to, std::error_code(error, std::generic_category()));
#endif
  // No atomic form on this file system: check, then rename (one run per target at a time).
  std::error_code ec;
  // symlink_status makes a link with a missing target count as existing, so it is not replaced.
  if (fs::exists(fs::symlink_status(to, ec))) return false;
  fs::rename(from, to);
  return true;
}

fs::path first_free_name(const fs::path& folder, const std::string& base) {
  fs::path candidate = folder / base;
  // With "tour" and "tour-2" present the result is "tour-3"; dangling links count as taken.
  // Nothing is created, so the name is free only as of this check.
  for (int n = 2; fs::exists(fs::symlink_status(candidate)); ++n)
    candidate = folder / (base + "-" + std::to_string(n));
  return candidate;
}

}  // namespace kalvo_tour
