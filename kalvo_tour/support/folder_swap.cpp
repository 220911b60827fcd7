#include "kalvo_tour/support/folder_swap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/json.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {

namespace {

constexpr const char* STAGING_NAME = ".kalvo-neu";
constexpr const char* RETIRED_NAME = ".kalvo-alt";
constexpr const char* RECORD_NAME = ".kalvo-tausch";
constexpr const char* RECORD_TEMP_NAME = ".kalvo-tausch.tmp";
constexpr const char* DISCARD_NAME = ".kalvo-weg";
constexpr const char* LOCK_NAME = ".kalvo-lauf";
// A backup copy on another drive while it is written: "{root}/.{name}.kalvo-teil".
constexpr const char* PARTIAL_SUFFIX = ".kalvo-teil";
constexpr int RECORD_VERSION = 2;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

std::string name_of(const fs::path& path) { return path_text(path.filename()); }

// Every step of the swap fails with one sentence about the folder the user chose; the system's
// code stays with it (a full disk must stay recognisable).
template <typename Step>
void swap_step(const fs::path& target, Step&& step) {
  try {
    step();
  } catch (const FileError& e) {
    fail_file("Inhalt des Ordners konnte nicht ersetzt werden: " + path_text(target), e.code());
  }
}

void fsync_each(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (fs::is_regular_file(status) || fs::is_directory(status)) sync_to_disk(it->path());
  }
  if (ec) fail_file("Ordner konnte nicht gelesen werden: " + path_text(root), ec);
  sync_to_disk(root);
}

SwapFileSystem& real_file_system() {
  static SwapFileSystem real;
  return real;
}

SwapFileSystem* current_file_system = nullptr;

SwapFileSystem& sfs() { return swap_file_system(); }

}  // namespace

// --------------------------------------------------------------------------- the seam

bool SwapFileSystem::rename(const fs::path& from, const fs::path& to) {
  try {
    return rename_no_replace(from, to);
  } catch (const fs::filesystem_error& e) {
    fail_file("Eintrag konnte nicht umbenannt werden: " + path_text(from), e.code());
  }
}

void SwapFileSystem::make_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return;
  const std::error_code code = last_error();
  if (code == std::errc::file_exists && is_real_folder(folder)) return;
  fail_file("Ordner konnte nicht angelegt werden: " + path_text(folder), code);
}

void SwapFileSystem::write_file(const fs::path& path, std::string_view bytes) {
  atomic_write(path, bytes, "." + name_of(path) + ".tmp");
}

void SwapFileSystem::flush(const fs::path& path) { sync_to_disk(path); }

void SwapFileSystem::flush_tree(const fs::path& root) {
#ifdef __linux__
  // One call writes back everything of the file system that holds the tree: far cheaper than
  // one fsync per file for thousands of tiles, and it reports write-back errors (Linux 5.8).
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    fail_file("Ordner konnte nicht auf den Datenträger geschrieben werden: " + path_text(root),
              last_error());
  }
  const int result = ::syncfs(fd);
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  if (result == 0) return;
  if (error != ENOSYS) {
    fail_file("Ordner konnte nicht auf den Datenträger geschrieben werden: " + path_text(root),
              std::error_code(error, std::generic_category()));
  }
#endif
  fsync_each(root);
}

void SwapFileSystem::remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) fail_file("Eintrag konnte nicht entfernt werden: " + path_text(path), ec);
}

void SwapFileSystem::remove_tree(const fs::path& path) { remove_entry(path); }

void SwapFileSystem::copy_file(const fs::path& from, const fs::path& to) {
  try {
    copy_file_with_time(from, to);
  } catch (const fs::filesystem_error& e) {
    fail_file("Datei konnte nicht kopiert werden: " + path_text(from), e.code());
  }
}

void SwapFileSystem::copy_link(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path link = fs::read_symlink(from, ec);
  if (!ec) fs::create_symlink(link, to, ec);
  if (ec) fail_file("Verknüpfung konnte nicht kopiert werden: " + path_text(from), ec);
}

SwapFileSystem& swap_file_system() {
  return current_file_system ? *current_file_system : real_file_system();
}

ScopedSwapFileSystem::ScopedSwapFileSystem(SwapFileSystem& replacement)
    : previous_(current_file_system) {
  current_file_system = &replacement;
}

ScopedSwapFileSystem::~ScopedSwapFileSystem() { current_file_system = previous_; }

// --------------------------------------------------------------------------- entries

std::vector<fs::path> content_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!FolderReplacement::is_internal_name(it->path().filename())) entries.push_back(it->path());
  }
  if (ec) fail_file("Ordner konnte nicht gelesen werden: " + path_text(folder), ec);
  return entries;
}

// --------------------------------------------------------------------------- the swap

FolderReplacement::FolderReplacement(fs::path target)
    : target_(std::move(target)),
      staging_(target_ / STAGING_NAME),
      retired_(target_ / RETIRED_NAME),
      record_(target_ / RECORD_NAME) {}

FolderReplacement::~FolderReplacement() {
  // From the record on the staged entries are the new contents: only the next start may
  // finish them, never this destructor delete them.
  if (!staged_ || recorded_) return;
  try {
    sfs().remove_tree(staging_);
    if (created_target_ && content_entries(target_).empty()) sfs().remove(target_);
  } catch (const std::exception&) {
    // A staging folder without a record is removed by the next start.
  }
}

bool FolderReplacement::is_internal_name(const fs::path& name) {
  const std::string text = path_text(name);
  for (const char* internal :
       {STAGING_NAME, RETIRED_NAME, RECORD_NAME, RECORD_TEMP_NAME, DISCARD_NAME, LOCK_NAME}) {
    if (text == internal) return true;
  }
  return false;
}

bool FolderReplacement::swap_interrupted(const fs::path& folder) {
  return entry_exists(folder / RECORD_NAME);
}

namespace {

fs::path legacy_name(const fs::path& target, const char* suffix) {
  return target.parent_path() / ("." + name_of(target) + suffix);
}

}  // namespace

bool FolderReplacement::needs_recovery() const {
  for (const fs::path& path : {record_, staging_, retired_, target_ / DISCARD_NAME,
                               target_ / RECORD_TEMP_NAME, legacy_name(target_, ".kalvo-neu"),
                               legacy_name(target_, ".kalvo-alt")}) {
    if (entry_exists(path)) return true;
  }
  return false;
}

// The names the record lists: the staged entries that make up the new contents. Records of the
// previous version hold only their phase: "alt" (nothing raised yet: the staged names are all
// of them) or "neu" (every previous entry was retired: what the target holds is new too).
std::vector<std::string> FolderReplacement::recorded_names() const {
  std::string text;
  try {
    text = read_file_bytes(record_);
  } catch (const Error&) {
  }
  std::vector<std::string> names;
  try {
    const Json record = parse_json(text);
    if (record.is_object() && record.value("version", 0) == RECORD_VERSION &&
        record.contains("entries") && record["entries"].is_array()) {
      for (const Json& name : record["entries"]) {
        if (name.is_string()) names.push_back(name.get<std::string>());
      }
      return names;
    }
  } catch (const std::exception&) {
  }
  const auto add_entries_of = [&](const fs::path& folder) {
    if (!is_real_folder(folder)) return;
    for (const fs::path& entry : content_entries(folder)) names.push_back(name_of(entry));
  };
  add_entries_of(staging_);
  if (text.rfind("neu", 0) == 0) add_entries_of(target_);
  return names;
}

void FolderReplacement::retire(const fs::path& entry) {
  if (!is_real_folder(retired_)) sfs().make_folder(retired_);
  const fs::path to = first_free_name(retired_, name_of(entry));
  if (!sfs().rename(entry, to)) {
    fail_file("Eintrag konnte nicht umbenannt werden: " + path_text(entry),
              std::make_error_code(std::errc::file_exists));
  }
}

// Brings the target from any state after the record to the new contents: an entry of the
// target is new when the record names it and it is no longer staged; every other entry is a
// previous one and is retired; then every staged entry moves up. Each step looks at the disk
// first, so a repetition after any interruption does only what is left.
void FolderReplacement::roll_forward(const std::vector<std::string>& staged_names) {
  const std::set<std::string> names(staged_names.begin(), staged_names.end());
  for (const fs::path& entry : content_entries(target_)) {
    const std::string name = name_of(entry);
    const bool raised = names.count(name) && !entry_exists(staging_ / name);
    if (!raised) retire(entry);
  }
  for (const std::string& name : staged_names) {
    const fs::path from = staging_ / name;
    if (!entry_exists(from)) continue;
    const fs::path to = target_ / name;
    if (entry_exists(to)) retire(to);
    if (!sfs().rename(from, to)) {
      fail_file("Eintrag konnte nicht umbenannt werden: " + path_text(from),
                std::make_error_code(std::errc::file_exists));
    }
  }
  if (entry_exists(staging_)) sfs().remove_tree(staging_);
  if (entry_exists(retired_)) sfs().flush(retired_);
  sfs().flush(target_);
  sfs().remove(record_);
  sfs().flush(target_);
}

std::vector<fs::path> FolderReplacement::recover_legacy() {
  std::vector<fs::path> left;
  const fs::path legacy_staging = legacy_name(target_, ".kalvo-neu");
  const fs::path legacy_retired = legacy_name(target_, ".kalvo-alt");
  if (entry_exists(legacy_staging)) swap_step(target_, [&] { sfs().remove_tree(legacy_staging); });
  if (!is_real_folder(legacy_retired)) return left;
  // The earlier version renamed the whole folder aside: with no contents of its own left, the
  // target gets those entries back (the state before the interrupted swap).
  if (!entry_exists(target_)) {
    swap_step(target_, [&] {
      if (!sfs().rename(legacy_retired, target_))
        fail_file("Eintrag konnte nicht umbenannt werden: " + path_text(legacy_retired),
                  std::make_error_code(std::errc::file_exists));
    });
    return left;
  }
  if (content_entries(target_).empty()) {
    swap_step(target_, [&] {
      for (const fs::path& entry : content_entries(legacy_retired)) {
        if (!sfs().rename(entry, target_ / entry.filename()))
          fail_file("Eintrag konnte nicht umbenannt werden: " + path_text(entry),
                    std::make_error_code(std::errc::file_exists));
      }
      sfs().remove(legacy_retired);
      sfs().flush(target_);
    });
    return left;
  }
  if (content_entries(legacy_retired).empty()) {
    swap_step(target_, [&] { sfs().remove(legacy_retired); });
  } else {
    left.push_back(legacy_retired);
  }
  return left;
}

std::vector<fs::path> FolderReplacement::recover() {
  std::vector<fs::path> left = recover_legacy();
  if (!is_real_folder(target_)) return left;
  swap_step(target_, [&] {
    if (entry_exists(target_ / RECORD_TEMP_NAME)) sfs().remove(target_ / RECORD_TEMP_NAME);
    if (entry_exists(record_)) {
      roll_forward(recorded_names());
    } else if (entry_exists(staging_)) {
      sfs().remove_tree(staging_);  // stopped while writing: the previous entries are in place
    }
    if (entry_exists(target_ / DISCARD_NAME)) sfs().remove_tree(target_ / DISCARD_NAME);
  });
  if (is_real_folder(retired_)) {
    if (content_entries(retired_).empty()) {
      swap_step(target_, [&] { sfs().remove(retired_); });
    } else {
      left.push_back(retired_);
    }
  }
  return left;
}

const fs::path& FolderReplacement::begin() {
  if (!entry_exists(target_)) {
    std::error_code ec;
    fs::create_directories(target_, ec);
    if (ec || !is_real_folder(target_)) {
      fail_file("Ordner konnte nicht angelegt werden: " + path_text(target_),
                ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
    created_target_ = true;
  }
  swap_step(target_, [&] {
    if (entry_exists(staging_)) sfs().remove_tree(staging_);
    sfs().make_folder(staging_);
  });
  staged_ = true;
  return staging_;
}

std::optional<fs::path> FolderReplacement::commit(const std::function<void()>& before_record) {
  if (is_real_folder(retired_) && !content_entries(retired_).empty())
    fail_run("Reste eines abgebrochenen Laufs sind noch vorhanden: " + path_text(retired_));
  std::vector<std::string> names;
  for (const fs::path& entry : content_entries(staging_)) names.push_back(name_of(entry));
  Json record = Json::object();
  record["version"] = RECORD_VERSION;
  record["entries"] = names;
  // Before the record the staged entries must be on the disk: after it they are the contents.
  swap_step(target_, [&] {
    sfs().flush_tree(staging_);
    if (before_record) before_record();
    sfs().write_file(record_, json_text(record));
  });
  recorded_ = true;
  try {
    swap_step(target_, [&] { roll_forward(names); });
  } catch (const Error&) {
    // One more step forward at once (a passing fault); what still fails, the next start
    // finishes from the record.
    try {
      if (entry_exists(record_)) {
        roll_forward(recorded_names());
      } else {
        sfs().flush(target_);  // the swap was complete: only its last flush failed
      }
    } catch (const FileError& e) {
      fail_file("Inhalt des Ordners konnte nicht ersetzt werden: " + path_text(target_) +
                    ". Der nächste Lauf in diesem Ordner schließt den Austausch ab.",
                e.code());
    }
  }
  if (is_real_folder(retired_) && !content_entries(retired_).empty()) return retired_;
  if (entry_exists(retired_)) swap_step(target_, [&] { sfs().remove(retired_); });
  return std::nullopt;
}

std::string FolderReplacement::as_final(const std::string& text) const {
  const std::string staged = path_text(staging_);
  const std::string final_path = path_text(target_);
  std::string result = text;
  for (std::size_t at = result.find(staged); at != std::string::npos;
       at = result.find(staged, at + final_path.size())) {
    result.replace(at, staged.size(), final_path);
  }
  return result;
}

void FolderReplacement::rethrow_as_final() const {
  try {
    throw;
  } catch (const FileError& e) {
    const std::string text = as_final(e.what());
    if (text == e.what()) throw;
    throw FileError(text, e.code());
  } catch (const Error& e) {
    const std::string text = as_final(e.what());
    if (text == e.what()) throw;
    throw Error(e.kind(), text);
  }
}

// --------------------------------------------------------------------------- backups

namespace {

// Copies `from` into the new folder `to` entry by entry: folders, files and links; what is none
// of these (a socket, a device) is left out, as the old site never needed it.
void copy_tree_as_is(const fs::path& from, const fs::path& to) {
  sfs().make_folder(to);
  for (const fs::path& entry : content_entries(from)) {
    const fs::path target = to / entry.filename();
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (fs::is_symlink(status)) {
      sfs().copy_link(entry, target);
    } else if (fs::is_directory(status)) {
      copy_tree_as_is(entry, target);
    } else if (fs::is_regular_file(status)) {
      sfs().copy_file(entry, target);
    }
  }
}

std::vector<fs::path> partial_copies(const fs::path& root) {
  std::vector<fs::path> partial;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = name_of(it->path());
    if (name.size() > std::char_traits<char>::length(PARTIAL_SUFFIX) && name[0] == '.' &&
        name.ends_with(PARTIAL_SUFFIX)) {
      partial.push_back(it->path());
    }
  }
  return partial;
}

void rename_to_free(const fs::path& from, const fs::path& folder, const std::string& base,
                    fs::path* result) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path candidate = first_free_name(folder, base);
    if (sfs().rename(from, candidate)) {
      *result = candidate;
      return;
    }
  }
  fail_file("Eintrag konnte nicht umbenannt werden: " + path_text(from),
            std::make_error_code(std::errc::file_exists));
}

}  // namespace

fs::path back_up_folder(const fs::path& retired, const fs::path& owner, const fs::path& root,
                        const std::string& name) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) fail_file("Sicherungsordner konnte nicht angelegt werden: " + path_text(root), ec);
  const std::string failure = "Eintrag konnte nicht in die Sicherung verschoben werden: ";
  fs::path backup;
  try {
    // What an interrupted copy left: its source is still here, so it is made again.
    for (const fs::path& partial : partial_copies(root)) sfs().remove_tree(partial);
    try {
      rename_to_free(retired, root, name, &backup);
      sfs().flush(root);
      return backup;
    } catch (const FileError& e) {
      if (e.code() != std::errc::cross_device_link) throw;
    }
    // Another drive: a complete copy under a hidden name first, then its real name.
    const fs::path partial = root / ("." + name + PARTIAL_SUFFIX);
    copy_tree_as_is(retired, partial);
    sfs().flush_tree(partial);
    rename_to_free(partial, root, name, &backup);
    sfs().flush(root);
    const fs::path discard = owner / DISCARD_NAME;
    if (entry_exists(discard)) sfs().remove_tree(discard);
    if (!sfs().rename(retired, discard)) {
      fail_file("Eintrag konnte nicht umbenannt werden: " + path_text(retired),
                std::make_error_code(std::errc::file_exists));
    }
    sfs().remove_tree(discard);
    return backup;
  } catch (const FileError& e) {
    fail_file(failure + path_text(retired), e.code());
  }
}

void mark_partial_backups(const fs::path& root) {
  for (const fs::path& partial : partial_copies(root)) {
    std::string name = name_of(partial).substr(1);
    name.resize(name.size() - std::char_traits<char>::length(PARTIAL_SUFFIX));
    fs::path ignored;
    try {
      rename_to_free(partial, root, name + "-unvollstaendig", &ignored);
    } catch (const FileError&) {
    }
  }
}

void check_backup_root(const fs::path& root) {
  const std::string message =
      "Die Sicherung der vorherigen Ausgabe kann nicht angelegt werden, weil dieser Ordner nicht "
      "beschreibbar ist: " +
      path_text(root) +
      ". Es wurde nichts verändert. Bitte Schreibrechte dafür geben oder einen Ausgabeordner an "
      "einem beschreibbaren Ort wählen.";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec || !is_real_folder(root)) {
    fail_file(message, ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  const fs::path probe = root / (".kalvo-probe-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail_file(message, last_error());
  ::close(fd);
  ::unlink(probe.c_str());
}

// --------------------------------------------------------------------------- the run lock

namespace {

std::string holder_text(const fs::path& file) {
  Json holder;
  try {
    holder = parse_json(read_file_bytes(file));
  } catch (const std::exception&) {
    return {};
  }
  if (!holder.is_object()) return {};
  std::string text = holder.value("run", std::string());
  if (holder.contains("pid") && holder["pid"].is_number_integer())
    text += (text.empty() ? "" : ", ") + std::string("Prozess ") +
            std::to_string(holder["pid"].get<long long>());
  const std::string started = holder.value("startedAt", std::string());
  if (!started.empty()) text += ", gestartet " + started;
  return text;
}

}  // namespace

bool FolderLock::acquire(const fs::path& folder, const std::string& what, std::string* holder) {
  folder_ = folder;
  file_ = folder / LOCK_NAME;
  if (!entry_exists(folder)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fail_file("Der Ausgabeordner konnte nicht angelegt werden: " + path_text(folder), ec);
    created_folder_ = true;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      fail_file("Der Ausgabeordner kann nicht beschrieben werden: " + path_text(folder),
                last_error());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) {
        *holder = holder_text(file_);
        return false;
      }
      // A file system without locks: one run at a time is then the user's to keep.
      if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) return true;
      fail_file("Der Ausgabeordner kann nicht beschrieben werden: " + path_text(folder),
                std::error_code(error, std::generic_category()));
    }
    // The lock file of a run that ended is removed by it; a lock taken on such a file in the
    // meantime holds nothing, so it is taken again on the file that the name names now.
    struct stat open_info {}, named_info {};
    if (::fstat(fd, &open_info) == 0 && ::lstat(file_.c_str(), &named_info) == 0 &&
        open_info.st_ino == named_info.st_ino && open_info.st_dev == named_info.st_dev) {
      fd_ = fd;
      Json holder_doc = Json::object();
      holder_doc["run"] = what;
      holder_doc["pid"] = static_cast<long long>(::getpid());
      holder_doc["startedAt"] = now_iso_offset();
      const std::string text = json_text(holder_doc);
      if (::ftruncate(fd, 0) == 0) {
        const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
        (void)written;  // the holder's description is for messages only
      }
      return true;
    }
    ::close(fd);
  }
  fail_run("Die Sperre des Ausgabeordners konnte nicht gesetzt werden: " + path_text(folder));
}

FolderLock::FolderLock(const fs::path& folder, const std::string& what) {
  std::string holder;
  if (!acquire(folder, what, &holder)) {
    fail_run("Im Ausgabeordner läuft bereits ein anderer Lauf" +
             (holder.empty() ? std::string() : " (" + holder + ")") + ": " + path_text(folder) +
             ". Bitte warten, bis er beendet ist, und dann erneut starten.");
  }
}

std::unique_ptr<FolderLock> FolderLock::try_take(const fs::path& folder, const std::string& what) {
  std::unique_ptr<FolderLock> lock(new FolderLock());
  std::string holder;
  if (!lock->acquire(folder, what, &holder)) {
    lock->fd_ = -1;
    lock->created_folder_ = false;
    return nullptr;
  }
  return lock;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) {
    // Removed while still held, so that no other run can have taken the lock on this file.
    ::unlink(file_.c_str());
    ::close(fd_);
  }
  if (created_folder_) {
    std::error_code ec;
    if (fs::is_empty(folder_, ec) && !ec) fs::remove(folder_, ec);
  }
}

}  // namespace kalvo_tour
