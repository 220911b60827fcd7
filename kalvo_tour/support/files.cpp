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
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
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
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    fail_os(message);
  }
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
  fs::last_write_time(to, fs::last_write_time(from));
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory() && !entry.is_symlink()) {
      copy_tree(entry.path(), target);
    } else if (entry.is_regular_file()) {
      copy_file_with_time(entry.path(), target);
    }
  }
}

namespace {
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
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move", from, to, ec);
  // Another file system: copy everything, check the copy, and only then delete the source.
  if (fs::is_directory(from)) {
    copy_tree(from, to);
  } else {
    copy_file_with_time(from, to);
  }
  if (tree_size(from) != tree_size(to))
    throw fs::filesystem_error("move", from, to, std::make_error_code(std::errc::io_error));
  fs::remove_all(from);
}

fs::path resolve_user_path(const fs::path& path) {
  fs::path p = path;
  const std::string text = path_text(path);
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

bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path first_free_name(const fs::path& folder, const std::string& base) {
  fs::path candidate = folder / base;
  for (int n = 2; fs::exists(fs::symlink_status(candidate)); ++n)
    candidate = folder / (base + "-" + std::to_string(n));
  return candidate;
}

}  // namespace kalvo_tour
