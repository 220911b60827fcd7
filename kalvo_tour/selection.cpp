/*
 * Reduces any JSON value to a fixed selection document, keeps that document in a report folder,
 * and splits image records by it. Reading, writing and filtering all go through
 * normalize_selection: after parsing, before stamping and saving, and before the lookup sets are
 * built, so later code can rely on lists of non-empty string ids. The functions share no state in
 * memory; a save reaches a later read only through the file. Trouble while reading comes back as
 * text beside an empty selection, whereas a failed write is raised as an error.
 */
#include "kalvo_tour/selection.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;

// Text of a number as JSON writes it; whole doubles read as integers ("12", not "12.0").
std::string number_text(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  const double d = value.get<double>();
  // The bound is 2^53: whole doubles below it are exact and fit long long, so the cast loses
  // nothing. -0.0 becomes "0", while 12.5 fails the trunc test and goes to json_number_text.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15) {
    return std::to_string(static_cast<long long>(d));
  }
  return json_number_text(d);
}

// Text of one list element; empty for values that cannot be ids (never sent by the page).
std::string element_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return number_text(value);
  return {};
}

bool is_valid_id(const std::string& text) {
  if (text.empty()) return false;
  // The limit counts code points, not bytes, so an id of 160 umlauts passes although it takes 320
  // bytes in UTF-8.
  const std::u32string code_points = utf8_to_u32(text);
  if (code_points.size() > SELECTION_ID_MAX_CODE_POINTS) return false;
  return std::all_of(code_points.begin(), code_points.end(), [](char32_t c) {
    return c == U'-' || c == U'_' || c == U'.' || is_letter_or_digit(c);
  });
}

Json clean_id_list(const Json& payload, const char* key) {
  Json result = Json::array();
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_array()) return result;

  std::vector<std::pair<std::string, std::string>> taken;  // folded form, text
  std::unordered_set<std::string> seen;
  // The window counts elements looked at, not ids kept, so rejected and repeated entries use it up
  // too.
  const std::size_t limit = std::min(it->size(), SELECTION_LIST_WINDOW);
  for (std::size_t i = 0; i < limit; ++i) {
    std::string text = trim(element_text((*it)[i]));
    // Duplicates are found by exact text after trimming: 12, "12" and " 12 " leave one entry, but
    // "A" and "a" both stay.
    if (!is_valid_id(text) || seen.count(text) != 0) continue;
    seen.insert(text);
    // std::move is only a cast here, so casefold still reads the full text before the pair takes
    // it over. The insert into seen has to come first, because text is emptied afterwards.
    taken.emplace_back(casefold(text), std::move(text));
  }
  // Ids that differ only in case have equal keys; the stable sort leaves them in the order they
  // arrived.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : taken) result.push_back(std::move(entry.second));
  return result;
}

bool is_falsy(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

Json clean_updated_at(const Json& payload) {
  const auto it = payload.find("updatedAt");
  if (it == payload.end() || is_falsy(*it)) return nullptr;
  if (it->is_string()) return *it;
  if (it->is_number()) return number_text(*it);
  // Only true gets this far, since is_falsy has already turned false into null.
  if (it->is_boolean()) return "true";
  return json_text(*it, JsonStyle::Compact);
}

// Proposal id or scene id read from the analysis document as text.
std::string id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Uses the same number_text as the selection lists, so a proposal id 12 or 12.0 in the analysis
  // matches a stored "12".
  if (value.is_number()) return number_text(value);
  if (value.is_null()) return {};
  return json_text(value, JsonStyle::Compact);
}

std::set<std::string> as_set(const Json& list) {
  std::set<std::string> result;
  // get<std::string>() throws on any other type, so pass only lists built by clean_id_list.
  for (const auto& element : list) result.insert(element.get<std::string>());
  return result;
}

}  // namespace

Json empty_selection() {
  Json doc = Json::object();
  doc["schemaVersion"] = 1;
  doc["disabledProposals"] = Json::array();
  doc["disabledImages"] = Json::array();
  doc["updatedAt"] = nullptr;
  return doc;
}

Json normalize_selection(const Json& payload) {
  Json doc = empty_selection();
  if (!payload.is_object()) return doc;
  // Starting from the empty document and overwriting three keys drops unknown keys and keeps
  // schemaVersion at 1, whatever the payload says.
  doc["disabledProposals"] = clean_id_list(payload, "disabledProposals");
  doc["disabledImages"] = clean_id_list(payload, "disabledImages");
  doc["updatedAt"] = clean_updated_at(payload);
  return doc;
}

StoredSelection read_stored_selection(const fs::path& report_dir) {
  StoredSelection stored{.document = empty_selection(), .problem = {}};
  const fs::path file = report_dir / SELECTION_FILENAME;
  std::error_code ec;
  // Only a file of the folder itself: a link could show (or let a page read) any other file.
  const fs::file_status status = fs::symlink_status(file, ec);
  // A missing file is the normal case before the first save, so it returns the empty selection
  // without a problem text.
  if (ec || !fs::exists(status)) return stored;
  const std::string unused = " und wird nicht verwendet.";
  if (!fs::is_regular_file(status)) {
    stored.problem = "Die gespeicherte Auswahl ist keine gewöhnliche Datei" + unused + " (" +
                     path_text(file) + ")";
    return stored;
  }
  std::string bytes;
  try {
    bytes = read_bounded_file(file, SELECTION_FILE_MAX_BYTES);
  } catch (const FileTooLargeError&) {
    stored.problem = "Die gespeicherte Auswahl ist größer als " +
                     std::to_string(SELECTION_FILE_MAX_BYTES / (1024 * 1024)) + " MiB" + unused +
                     " (" + path_text(file) + ")";
    return stored;
  } catch (const std::exception&) {
    stored.problem = "Die gespeicherte Auswahl kann nicht gelesen werden" + unused + " (" +
                     path_text(file) + ")";
    return stored;
  }
  // parse_json refuses a byte-order mark, invalid UTF-8 and documents nested too deep.
  try {
    // If parsing throws, the assignment never happens and the empty selection set at the start
    // remains. Valid JSON that is not an object, such as [], also gives the empty selection, but
    // without a problem text.
    stored.document = normalize_selection(parse_json(bytes));
  } catch (const JsonParseError&) {
    stored.problem =
        "Die gespeicherte Auswahl ist kein gültiges JSON" + unused + " (" + path_text(file) + ")";
  }
  return stored;
}

Json load_selection(const fs::path& report_dir) { return read_stored_selection(report_dir).document; }

Json write_selection(const fs::path& report_dir, const Json& payload, const Clock& clock) {
  std::error_code ec;
  fs::create_directories(report_dir, ec);
  if (ec) {
    fail_os("Der Vorschlagsordner konnte nicht angelegt werden: " + path_text(report_dir));
  }
  Json doc = normalize_selection(payload);
  // Must follow normalize_selection, which would otherwise carry over the payload's own updatedAt.
  doc["updatedAt"] = now_iso_offset(clock);
  // The temporary file is opened for writing by name: a link planted there would make the
  // save land wherever it points, outside the report folder.
  const fs::path temp = report_dir / SELECTION_TEMP_FILENAME;
  if (fs::is_symlink(fs::symlink_status(temp, ec))) fs::remove(temp, ec);
  // Passes the same temporary name that was checked for a link above; change both together.
  atomic_write(report_dir / SELECTION_FILENAME, json_text(doc) + "\n", SELECTION_TEMP_FILENAME);
  return doc;
}

SelectionFilterResult filter_records_by_selection(const Json& analysis,
                                                  const std::vector<ImageRecord>& records,
                                                  const Json& selection) {
  const Json normalized = normalize_selection(selection);
  const std::set<std::string> disabled_proposals = as_set(normalized["disabledProposals"]);
  const std::set<std::string> disabled_images = as_set(normalized["disabledImages"]);

  // Scene id -> ids of the proposals that contain it.
  std::map<std::string, std::set<std::string>> proposals_of_scene;
  if (analysis.is_object()) {
    const auto proposals = analysis.find("proposals");
    if (proposals != analysis.end() && proposals->is_array()) {
      for (const auto& proposal : *proposals) {
        if (!proposal.is_object()) continue;
        const auto id = proposal.find("id");
        // A proposal without an id still counts for its scenes. is_valid_id rejects empty text, so
        // no selection can grey such a proposal out.
        const std::string proposal_id = id == proposal.end() ? std::string() : id_text(*id);
        const auto scenes = proposal.find("sceneIds");
        if (scenes == proposal.end() || !scenes->is_array()) continue;
        for (const auto& scene : *scenes) proposals_of_scene[id_text(scene)].insert(proposal_id);
      }
    }
  }

  SelectionFilterResult result;
  for (const auto& record : records) {
    const auto found = proposals_of_scene.find(record.scene_id);
    // The first matching reason wins: an image greyed out itself is still reported under its
    // proposals when all of them are greyed out.
    const char* reason = nullptr;
    if (found == proposals_of_scene.end()) {
      // One active proposal is enough to keep a scene: if it belongs to p1 and p2, disabling p1
      // alone keeps it, disabling both removes it. The set holds at least one id, because entries
      // are created only by an insert, so all_of never succeeds on an empty set.
      reason = "kein qualifizierter Aufnahmeort oder Zeitraffer";
    } else if (std::all_of(found->second.begin(), found->second.end(),
                           [&](const std::string& id) { return disabled_proposals.count(id); })) {
      reason = "ganzer Vorschlag wurde ausgegraut";
    } else if (disabled_images.count(record.scene_id) != 0) {
      reason = "Bild wurde im Vorschlag ausgegraut";
    }
    if (reason == nullptr) {
      result.kept.push_back(record);
    } else {
      result.excluded.push_back(ExcludedImage{.source = record.source, .reason = reason});
    }
  }
  return result;
}

}  // namespace kalvo_tour
