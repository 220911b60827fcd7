/*
 * Checks a finished site folder against its own tour-data.json and returns a summary as JSON, or
 * throws one error that lists what is wrong. verify_site settles the folder, reads the document
 * and hands both to SiteCheck, whose check methods append to a shared list of findings. A document
 * that cannot be read or whose lists are malformed ends the run at once; contradictions between
 * document and folder are gathered first. The search for clear copies of private panoramas uses
 * the file names that the scene check collects, so it has to run after it.
 */
#include "kalvo_tour/verify.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kalvo_tour/output_folders.hpp"
#include "kalvo_tour/site_paths.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/text.hpp"
#include "kalvo_tour/tiles.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTourDataName = "tour-data.json";
// Caps the paths named in one finding: of 25 clear copies the message lists the first 10 in sorted
// order.
constexpr std::size_t kShownCleartextPaths = 10;

// Puts the document's name in front of a complaint about its form. Being noreturn, it lets the
// callers carry on without a fallback value.
[[noreturn]] void fail_document(const std::string& reason) {
  fail_invalid(std::string(kTourDataName) + " ist ungültig: " + reason);
}

// Each step relies on the one before: the size limit comes before the bytes are held in memory,
// and the text is checked as UTF-8 before it is parsed.
Json read_tour_data(const fs::path& file) {
  std::string bytes;
  try {
    bytes = read_bounded_file(file, JSON_FILE_MAX_BYTES);
  } catch (const Error& e) {
    fail_document(e.what());
  }
  // Text that sanitizing would alter is refused instead of repaired, so that paths and ids are
  // compared exactly as they stand in the file.
  if (sanitize_utf8(bytes) != bytes) fail_document("kein gültiger UTF-8-Text");
  Json doc;
  try {
    doc = parse_json(bytes);
  } catch (const JsonParseError& e) {
    fail_document("kein gültiges JSON (" + json_error_position(bytes, e.byte()) + ")");
  }
  // A bare list, number or null is valid JSON too, but has no members to look up.
  if (!doc.is_object()) fail_document("das Dokument ist kein JSON-Objekt");
  return doc;
}

// Returns a copy, with null for a missing member, so callers cannot tell a missing member from an
// explicit null. Where that matters, as for startScene, find is used directly.
Json member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// Missing, null and non-text members all come back empty, so callers need just one test.
std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// A value as a message shows it: a text as it stands, anything else in JSON form.
std::string shown(const Json& value) {
  // A scene without an id arrives here as null and is reported as "null", so its finding is still
  // written.
  return value.is_string() ? value.get<std::string>() : json_text(value, JsonStyle::Compact);
}

/// One of the document's lists; missing or null is an empty list. Entries must be objects.
const Json& list_member(const Json& doc, const char* key) {
  // Static because a reference is returned and SiteCheck keeps it beyond this call.
  static const Json empty = Json::array();
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return empty;
  if (!it->is_array()) fail_document(fmt::format("„{}“ ist keine Liste", key));
  // Checked once here, so the check methods can look up members of an entry without testing its
  // type again.
  for (const Json& entry : *it)
    if (!entry.is_object()) fail_document(fmt::format("ein Eintrag von „{}“ ist kein Objekt", key));
  return *it;
}

/// Numeric equality with a count; a value that is not a number never equals one.
bool equals_count(const Json& value, std::size_t count) {
  // Unsigned numbers go first because is_number_integer holds for them as well, and a value beyond
  // the signed range must not be read as signed.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == count;
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest unsigned value.
    return number >= 0 && static_cast<std::uint64_t>(number) == count;
  }
  // A count written as 27.0 equals 27; 27.5 does not.
  if (value.is_number_float()) return value.get<double>() == static_cast<double>(count);
  return false;
}

/// Paths (relative, "/"-separated) of the files below `root`, hidden ones and every sub-folder
/// included, whose case-folded names are in `folded_names`. One walk for all names.
std::vector<std::string> cleartext_copies(const fs::path& root,
                                          const std::set<std::string>& folded_names) {
  std::vector<std::string> hits;
  std::error_code ec;
  // With ec the walk reports an error instead of throwing. The error ends the loop and is turned
  // into a failure after it.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // The program's own entries (a staging folder, previous entries awaiting their backup) are
    // no part of the site and never served.
    if (it.depth() == 0 && FolderReplacement::is_internal_name(it->path().filename())) {
      // Without this call, continue would skip the folder's entry but still descend into its
      // contents. The test applies at depth 0, so a folder of such a name further down is
      // searched.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(type_ec)) continue;
    // Names are compared, not contents. Both sides are case-folded, so "IMG_1.JPG" is found for a
    // private "img_1.jpg".
    if (folded_names.contains(casefold(path_text(it->path().filename()))))
      hits.push_back(it->path().lexically_relative(root).generic_string());
  }
  // A walk that breaks off could hide a clear copy: no verdict then.
  if (ec)
    fail_os("Der Website-Ordner konnte nicht vollständig durchsucht werden: " + path_text(root));
  return hits;
}

/// "{'ug': (27, 17), 'eg': (28, 16)}": key and (scene count, station count) per floor.
using FloorTable = std::vector<std::pair<Json, std::pair<Json, Json>>>;

std::string floor_table_text(const FloorTable& table) {
  std::vector<std::string> entries;
  for (const auto& [key, counts] : table) {
    entries.push_back(
        fmt::format("'{}': ({}, {})", shown(key), shown(counts.first), shown(counts.second)));
  }
  // The outer braces are joined on as plain text, since fmt would read them as a placeholder.
  return "{" + fmt::format("{}", fmt::join(entries, ", ")) + "}";
}

// The order of the floors does not matter. Comparing the sizes first makes an additional floor
// fail even when every expected one matches.
bool matches_curated_floors(const FloorTable& table) {
  if (table.size() != MRH_FLOOR_COUNTS.size()) return false;
  for (const FloorCounts& expected : MRH_FLOOR_COUNTS) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const auto& entry) {
      return entry.first == Json(std::string(expected.key));
    });
    // The counts are compared as JSON values: a missing count is null and a count written as text
    // stays text, and neither equals a number.
    if (it == table.end() || it->second.first != Json(expected.scenes) ||
        it->second.second != Json(expected.stations))
      return false;
  }
  return true;
}

// Made for a single run, as findings and counters add up. It keeps references into the document,
// which must outlive it. A malformed list throws in the constructor, before any check has started.
class SiteCheck {
 public:
  SiteCheck(fs::path root, const Json& doc)
      : root_(std::move(root)),
        doc_(doc),
        scenes_(list_member(doc, "scenes")),
        stations_(list_member(doc, "stations")),
        floors_(list_member(doc, "floors")) {}

  // The checks do not stop at a finding, so one run reports them together. check_scenes must come
  // before check_cleartext, which reads the names it collects.
  Json run() {
    check_counts();
    check_scenes();
    check_floors();
    check_cleartext();
    check_privacy();
    if (text_member(doc_, "tourId") == MRH_TOUR_ID) check_curated_tour();
    for (std::string& finding : tile_set_findings(root_, scenes_)) {
      findings_.push_back(std::move(finding));
    }
    if (!findings_.empty()) {
      std::string message = "Website-Prüfung fehlgeschlagen:";
      for (const std::string& finding : findings_) message += "\n- " + finding;
      fail_run(message);
    }
    // Reached just when there are no findings. A clear copy would have been one, which is why
    // privateCleartextPanoramas can be a fixed 0.
    return {{"status", "passed"},
            {"site", path_text(root_)},
            {"scenes", scenes_.size()},
            {"stations", stations_.size()},
            {"floors", floors_.size()},
            {"floorPlans", floor_plans_},
            {"publicPanoramas", public_panoramas_},
            {"encryptedPanoramas", encrypted_panoramas_},
            {"privateCleartextPanoramas", 0},
            {"startScene", member(doc_, "startScene")}};
  }

 private:
  void check_counts() {
    // A missing count is null here and equals no number, so it is a finding even when the list is
    // empty.
    if (!equals_count(member(doc_, "sceneCount"), scenes_.size()))
      findings_.emplace_back("sceneCount stimmt nicht mit der Szenenliste überein");
    if (!equals_count(member(doc_, "stationCount"), stations_.size()))
      findings_.emplace_back("stationCount stimmt nicht mit der Punkteliste überein");
    // A document without a start scene has none, even when a scene lacks its id.
    const auto start = doc_.find("startScene");
    // Uses find because member would turn a missing startScene and a missing id both into null,
    // and those would compare equal.
    const bool start_found =
        start != doc_.end() && std::any_of(scenes_.begin(), scenes_.end(), [&](const Json& s) {
          const auto id = s.find("id");
          return id != s.end() && *id == *start;
        });
    if (!start_found) findings_.emplace_back("startScene fehlt in der Szenenliste");
  }

  void check_scenes() {
    for (const Json& scene : scenes_) {
      const std::string id = shown(member(scene, "id"));
      // The public site path falls back to "panoramas/{file}", where the build copies it.
      const std::string path = scene_site_path(scene);
      // An empty path counts as a missing panorama without asking the file system.
      const bool present = !path.empty() && site_file_exists(root_, path);
      if (scene_is_public(scene)) {
        ++public_panoramas_;
        if (!present) findings_.push_back("Öffentliches Panorama fehlt: " + id);
        continue;
      }
      // Every scene that is not public is counted as encrypted, so the two counters add up to the
      // number of scenes.
      ++encrypted_panoramas_;
      if (!present) findings_.push_back("Verschlüsseltes Panorama fehlt: " + id);
      const std::string file = text_member(scene, "file");
      // Recorded whether or not the encrypted file exists, so a clear copy is still searched for
      // when that file is missing.
      if (!file.empty()) private_names_.insert(casefold(file));
    }
  }

  void check_floors() {
    for (const Json& floor : floors_) {
      const std::string key = shown(member(floor, "key"));
      const Json plan = member(floor, "plan");
      // A plan may be an object with an "asset" or a plain path. Anything else leaves the path
      // empty, which means a floor without a plan and is no finding.
      const std::string plan_path = plan.is_object()   ? text_member(plan, "asset")
                                    : plan.is_string() ? plan.get<std::string>()
                                                       : std::string();
      if (!plan_path.empty()) {
        ++floor_plans_;
        if (!site_file_exists(root_, plan_path)) findings_.push_back("Etagenplan fehlt: " + key);
      }
      const Json gaps = member(floor, "gaps");
      // Gives one finding per floor, however many of its gaps lack a label.
      if (gaps.is_array() && std::any_of(gaps.begin(), gaps.end(), [](const Json& gap) {
            return !gap.is_object() || !json_truthy(member(gap, "label"));
          }))
        findings_.push_back("Unbeschriftete Fehlstelle: " + key);
    }
  }

  void check_cleartext() {
    // Without private names there is nothing to look for, which saves walking the whole folder.
    if (private_names_.empty()) return;
    std::vector<std::string> hits = cleartext_copies(root_, private_names_);
    if (hits.empty()) return;
    // The walk has no defined order. Sorting before the cut makes the same folder yield the same
    // message, and unique needs equal paths side by side.
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    if (hits.size() > kShownCleartextPaths) hits.resize(kShownCleartextPaths);
    findings_.push_back(
        fmt::format("Private Klartext-Panoramen gefunden: {}", fmt::join(hits, ", ")));
  }

  // A document without a privacy object, or one that names no verifier, passes; a verifier that is
  // named must exist in the site.
  void check_privacy() {
    const Json privacy = member(doc_, "privacy");
    if (!privacy.is_object()) return;
    const std::string verifier = text_member(privacy, "verifierAsset");
    if (!verifier.empty() && !site_file_exists(root_, verifier))
      findings_.emplace_back("Zugriffsprüfung für private Panoramen fehlt");
  }

  void check_curated_tour() {
    const Json excluded = member(doc_, "excluded");
    // A missing or malformed "excluded" counts as zero exclusions and is then measured against the
    // expected number.
    const std::size_t excluded_count = excluded.is_array() ? excluded.size() : 0;
    if (scenes_.size() != MRH_SCENE_COUNT || stations_.size() != MRH_STATION_COUNT ||
        excluded_count != MRH_EXCLUDED_COUNT) {
      findings_.push_back(fmt::format(
          "MrH-Sollwerte {} Szenen, {} Punkte und {} Ausschluesse werden nicht erreicht",
          MRH_SCENE_COUNT, MRH_STATION_COUNT, MRH_EXCLUDED_COUNT));
    }
    if (text_member(doc_, "startScene") != MRH_START_SCENE)
      findings_.push_back(fmt::format("MrH-Startszene ist nicht {}", MRH_START_SCENE));

    // A later floor with the same key replaces the counts and keeps the first one's place.
    FloorTable table;
    // For example, floors ug (27, 17), eg (28, 16) and again ug (5, 3) give the table {'ug': (5,
    // 3), 'eg': (28, 16)}.
    for (const Json& floor : floors_) {
      const Json key = member(floor, "key");
      std::pair<Json, Json> counts{member(floor, "sceneCount"), member(floor, "stationCount")};
      const auto it = std::find_if(table.begin(), table.end(),
                                   [&](const auto& entry) { return entry.first == key; });
      if (it == table.end())
        table.emplace_back(key, std::move(counts));
      else
        it->second = std::move(counts);
    }
    if (!matches_curated_floors(table))
      findings_.push_back("MrH-Etagenzählung weicht ab: " + floor_table_text(table));

    // Counts stations, not photos: a station on a building floor with three scene ids adds one, a
    // station with a single id adds none. The total must match exactly, so too many is a finding
    // as well.
    const auto multi_perspective =
        std::count_if(stations_.begin(), stations_.end(), [](const Json& station) {
          const std::string floor = text_member(station, "floor");
          const Json ids = member(station, "sceneIds");
          return std::find(MRH_BUILDING_FLOORS.begin(), MRH_BUILDING_FLOORS.end(), floor) !=
                     MRH_BUILDING_FLOORS.end() &&
                 ids.is_array() && ids.size() > 1;
        });
    if (multi_perspective != MRH_MULTI_PERSPECTIVE_STATIONS) {
      findings_.push_back(
          fmt::format("MrH-Foto-3D erwartet {} mehrfach belegte Punkte, gefunden: {}",
                      MRH_MULTI_PERSPECTIVE_STATIONS, multi_perspective));
    }
  }

  fs::path root_;
  const Json& doc_;
  // This and the next two refer to lists inside the document, or to the shared empty list where
  // one is missing.
  const Json& scenes_;
  const Json& stations_;
  const Json& floors_;
  std::vector<std::string> findings_;
  // Case-folded file names of the non-public scenes, filled by check_scenes and read by
  // check_cleartext.
  std::set<std::string> private_names_;
  int public_panoramas_ = 0;
  int encrypted_panoramas_ = 0;
  // Plans the floors name, counted before their files are looked up.
  int floor_plans_ = 0;
};

}  // namespace

// The order matters: settling may change what the folder holds, so the document is looked for and
// read after it. Throws for a missing folder or document and for findings; a returned result means
// the site passed.
Json verify_site(const fs::path& site, const ProgressCallback& progress) {
  const fs::path root = resolve_user_path(site);
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    fail_not_found("Website-Ordner nicht gefunden: " + path_text(root));
  // A half-swapped folder is finished first, or refused: never judged as a site.
  settle_folder_for_reading(root, progress);
  const fs::path file = root / kTourDataName;
  if (!fs::is_regular_file(file, ec)) fail_not_found("tour-data.json fehlt: " + path_text(file));
  // The document is one of the site's files: a link to a file elsewhere is not this site's.
  if (!site_file_exists(root, kTourDataName)) {
    fail_invalid("tour-data.json verweist auf eine Datei außerhalb des Website-Ordners: " +
                 path_text(file));
  }
  const Json doc = read_tour_data(file);
  // The local doc outlives the check, which holds references into it.
  return SiteCheck(root, doc).run();
}

int run_verify(const CommandArgs& args) {
  // With --json the standard output holds the result alone.
  const ProgressCallback progress = [json = args.json](const std::string& line) {
    (json ? std::cerr : std::cout) << line << std::endl;
  };
  // A failed check leaves by exception, so the output below and the return value 0 belong to a
  // site that passed.
  const Json result = verify_site(args.site, progress);
  if (args.json) {
    print_json(result);
  } else {
    std::cout << fmt::format(
                     "Prüfung bestanden: {} Panoramen, {} Punkte, {} Pläne, keine privaten "
                     "Klartext-Panoramen.",
                     result["scenes"].get<std::size_t>(), result["stations"].get<std::size_t>(),
                     result["floorPlans"].get<int>())
              << std::endl;
  }
  return 0;
}

}  // namespace kalvo_tour
