#include "kalvo_tour/support/folder_swap.hpp"

#include <fstream>
#include <system_error>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {

namespace {

constexpr const char* STAGING_NAME = ".kalvo-neu";
constexpr const char* RETIRED_NAME = ".kalvo-alt";
constexpr const char* RECORD_NAME = ".kalvo-tausch";
constexpr const char* RECORD_TEMP_NAME = ".kalvo-tausch.tmp";

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void move_within(const fs::path& from, const fs::path& to, const fs::path& target) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) fail_file("Inhalt des Ordners konnte nicht ersetzt werden: " + path_text(target), ec);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    fail_file("Reste eines abgebrochenen Laufs konnten nicht entfernt werden: " + path_text(path),
              ec);
}

void make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) {
    fail_file("Ordner konnte nicht angelegt werden: " + path_text(folder),
              ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
}

std::string read_record(const fs::path& record) {
  std::ifstream in(record, std::ios::binary);
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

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

FolderReplacement::FolderReplacement(fs::path target)
    : target_(std::move(target)),
      staging_(target_ / STAGING_NAME),
      retired_(target_ / RETIRED_NAME),
      record_(target_ / RECORD_NAME) {}

FolderReplacement::~FolderReplacement() {
  if (!staged_ || committed_) return;
  std::error_code ignored;
  fs::remove_all(staging_, ignored);
  if (created_target_) fs::remove(target_, ignored);  // only when still empty
}

bool FolderReplacement::is_internal_name(const fs::path& name) {
  const std::string text = path_text(name);
  return text == STAGING_NAME || text == RETIRED_NAME || text == RECORD_NAME ||
         text == RECORD_TEMP_NAME;
}

void FolderReplacement::write_record(const char* phase) {
  atomic_write(record_, std::string(phase) + "\n", RECORD_TEMP_NAME);
}

// Every entry of the target that is not internal goes into the retired folder.
void FolderReplacement::retire_current_entries() {
  const std::vector<fs::path> entries = content_entries(target_);
  if (entries.empty()) return;
  make_folder(retired_);
  for (const fs::path& entry : entries) {
    fs::path to = retired_ / entry.filename();
    if (entry_exists(to)) to = first_free_name(retired_, path_text(entry.filename()));
    move_within(entry, to, target_);
  }
}

// Every staged entry moves up into the target; an entry of the same name still there is a
// previous one (the new one is still staged) and is retired first. Returns the names moved.
std::vector<fs::path> FolderReplacement::raise_staged_entries() {
  std::vector<fs::path> raised;
  if (!entry_exists(staging_)) return raised;
  for (const fs::path& entry : content_entries(staging_)) {
    const fs::path to = target_ / entry.filename();
    if (entry_exists(to)) {
      make_folder(retired_);
      move_within(to, first_free_name(retired_, path_text(entry.filename())), target_);
    }
    move_within(entry, to, target_);
    raised.push_back(entry.filename());
  }
  return raised;
}

void FolderReplacement::finish_swap() {
  std::error_code ec;
  fs::remove(staging_, ec);
  if (ec) fail_file("Inhalt des Ordners konnte nicht ersetzt werden: " + path_text(target_), ec);
  sync_folder(target_);
  fs::remove(record_, ec);
  if (ec) fail_file("Inhalt des Ordners konnte nicht ersetzt werden: " + path_text(target_), ec);
  sync_folder(target_);
}

std::optional<fs::path> FolderReplacement::recover() {
  std::error_code ec;
  if (!fs::is_directory(target_, ec)) return std::nullopt;
  if (entry_exists(record_)) {
    // Stopped during a swap: the staged entries were complete, so the swap is finished.
    if (read_record(record_) != "neu") {
      retire_current_entries();
      write_record("neu");
    }
    raise_staged_entries();
    finish_swap();
  } else if (entry_exists(staging_)) {
    remove_tree(staging_);  // stopped while writing: the previous entries are all in place
  }
  if (entry_exists(target_ / RECORD_TEMP_NAME)) remove_tree(target_ / RECORD_TEMP_NAME);
  if (!entry_exists(retired_)) return std::nullopt;
  if (fs::is_directory(retired_, ec) && fs::is_empty(retired_, ec)) {
    discard_retired();
    return std::nullopt;
  }
  return retired_;
}

const fs::path& FolderReplacement::begin() {
  std::error_code ec;
  if (!entry_exists(target_)) {
    make_folder(target_);
    created_target_ = true;
  }
  if (entry_exists(staging_)) remove_tree(staging_);
  if (!fs::create_directory(staging_, ec))
    fail_file("Ordner konnte nicht angelegt werden: " + path_text(target_),
              ec ? ec : std::make_error_code(std::errc::file_exists));
  staged_ = true;
  return staging_;
}

std::optional<fs::path> FolderReplacement::commit() {
  std::error_code ec;
  if (entry_exists(retired_) && !(fs::is_directory(retired_, ec) && fs::is_empty(retired_, ec)))
    fail_run("Reste eines abgebrochenen Laufs sind noch vorhanden: " + path_text(retired_));
  const bool had_entries = !content_entries(target_).empty();
  sync_folder(staging_);
  std::vector<fs::path> raised;
  try {
    write_record("alt");
    retire_current_entries();
    write_record("neu");
    raised = raise_staged_entries();
    finish_swap();
  } catch (const Error&) {
    // Put the previous entries back; what cannot be undone here is finished at the next start.
    try {
      for (const fs::path& name : raised) move_within(target_ / name, staging_ / name, target_);
      write_record("alt");
      if (entry_exists(retired_)) {
        for (const fs::path& entry : content_entries(retired_))
          move_within(entry, target_ / entry.filename(), target_);
        fs::remove(retired_, ec);
      }
      fs::remove(record_, ec);
      sync_folder(target_);
    } catch (const Error&) {
    }
    throw;
  }
  committed_ = true;
  if (!had_entries) {
    discard_retired();
    return std::nullopt;
  }
  return retired_;
}

void FolderReplacement::discard_retired() {
  std::error_code ec;
  fs::remove(retired_, ec);
  if (ec) fail_file("Ordner konnte nicht entfernt werden: " + path_text(retired_), ec);
}

}  // namespace kalvo_tour
