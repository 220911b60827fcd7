/*
 * Loads a project profile, or a bare tour manifest, and applies it to a scan and a site folder.
 * load_tour_profile resolves the references and checks the manifest's structure, so that the later
 * steps can walk scenes, stations and floors without testing them again. select_profile_records
 * matches scenes to scanned photos by case-folded file name, and its ProfileSelection feeds the
 * copying of assets, the tour data and the final validation. Paths named by the manifest pass
 * through detail::safe_asset_path before they are used for copying or checking.
 * validate_profile_output inspects the written folder, so it has to run after copy_profile_assets.
 */
#include "kalvo_tour/profile.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "kalvo_tour/floorplan.hpp"
#include "kalvo_tour/layout.hpp"
#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/site_paths.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/support/numbers.hpp"
#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;

namespace {

// Applies when a profile names no assetPolicy and to a directly loaded manifest. With any policy
// other than VERIFIED_PACKAGE_POLICY, AssetCopier may use the scanned photo in place of a missing
// public asset.
constexpr const char* DEFAULT_POLICY = "profile-first";
// Given for a scanned file that no scene uses and that the manifest's own exclusion list does not
// mention.
constexpr const char* NOT_IN_PROFILE = "nicht im Projektprofil enthalten";
constexpr const char* DECLARED_EXCLUSION = "im Projektprofil ausgeschlossen";

// These labels appear in progress lines and error messages and play no part in any decision.
constexpr const char* PLAN_LABEL = "Etagenplan";
constexpr const char* PUBLIC_LABEL = "freigegebenes Panorama";
constexpr const char* ENCRYPTED_LABEL = "verschlüsseltes Panorama";
constexpr const char* VERIFIER_LABEL = "Zugriffsprüfung";

// Names the build writes into the top level of a site, compared case-folded because sites are
// also served from file systems that ignore case. The prepared source page of the floor plan
// (PROFILE_FLOORPLAN_ASSET), written after the profile's assets, is refused as well.
const char* const SITE_OWN_NAMES[] = {
    "index.html",
    "tour-data.json",
    "build-report.json",
    ".kalvo-tour-output.json",
    ".kalvo-route-analysis.json",
    "serve_site.py",
    "rundgang_starten.bat",
    "rundgang-starten.sh",
    "rundgang-vorschlaege",
};

// Longest list of names or paths a message shows.
constexpr std::size_t MESSAGE_NAMES = 8;
constexpr std::size_t MESSAGE_PATHS = 12;

// ---- reading JSON --------------------------------------------------------------------------

// Reads a profile or manifest file with the strict reader (bounded size and nesting, German
// messages). Editors on Windows like to start UTF-8 files with a byte order mark, which JSON
// itself does not allow; it is skipped.
Json read_document(const fs::path& path, const std::string& failure_prefix) {
  std::string bytes;
  try {
    bytes = read_bounded_file(path, JSON_FILE_MAX_BYTES);
  } catch (const Error& e) {
    // An unreadable file and a syntax error end in the same kind of failure: the caller's prefix,
    // the path, then the cause.
    fail_invalid(failure_prefix + path_text(path) + ": " + e.what());
  }
  // The view points into `bytes`, so skipping the mark copies nothing, but `bytes` has to live
  // until the parse is done.
  std::string_view text(bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return parse_json(text);
  } catch (const JsonParseError& e) {
    fail_invalid(failure_prefix + path_text(path) + ": " + e.what());
  }
}

// ---- typed members -------------------------------------------------------------------------

const Json* member(const Json& object, const char* key) {
  // A value that is not an object counts as having no members, so callers need no test of their
  // own. A member that is present but null yields a pointer to that null, not nullptr. The pointer
  // refers into `object` and must not be used once that is changed or destroyed.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A text member where an empty or false value counts as missing; any other non-text value is
// refused with `type_message`.
std::optional<std::string> optional_text(const Json& object, const char* key,
                                         const std::string& type_message) {
  const Json* value = member(object, key);
  if (value == nullptr || !json_truthy(*value)) return std::nullopt;
  if (!value->is_string()) fail_invalid(type_message);
  return value->get<std::string>();
}

std::string profile_key_message(const char* key) {
  return std::string("Der Eintrag '") + key + "' im Projektprofil muss ein Text sein.";
}

std::string manifest_key_message(const char* key) {
  return std::string("Der Eintrag '") + key + "' im Tour-Manifest muss ein Text sein.";
}

// A member as text, the way identifiers and labels are written: texts as they are, whole
// numbers in decimal. Nothing for missing or null values; other types are refused.
std::optional<std::string> label_text(const Json& object, const char* key,
                                      const std::string& type_message) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // The number 7 becomes "7"; a fraction such as 1.5 and a boolean fall through to the refusal.
  if (value->is_number_integer()) return value->dump();
  fail_invalid(type_message);
}

std::string text_or_empty(const Json& object, const char* key) {
  // Does not refuse anything: a missing, null or wrongly typed value becomes the empty text. It
  // therefore suits members that were checked earlier or whose absence the caller handles.
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// An integer from a JSON number, cut toward zero; nothing for a missing or null value.
std::optional<std::int64_t> whole_number(const Json& object, const char* key,
                                         const std::string& type_message) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number_integer()) {
    // An unsigned value above INT64_MAX has no counterpart in the signed result, so it is refused
    // before the conversion.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX)
      fail_invalid(type_message);
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // 9.0e15 lies just below 2^53 (about 9.007e15), up to which a double represents each whole
    // number exactly. Refusing infinities, NaN and larger values also keeps the cast below
    // defined.
    if (!std::isfinite(number) || std::fabs(number) >= 9.0e15) fail_invalid(type_message);
    // 2.9 becomes 2 and -2.9 becomes -2.
    return static_cast<std::int64_t>(std::trunc(number));
  }
  fail_invalid(type_message);
}

std::string scene_id(const Json& scene) { return text_or_empty(scene, "id"); }

// The scene's photo file name as the selection compares it: trimmed, case-folded.
std::string scene_file_key(const Json& scene) {
  // select_profile_records builds the keys of record_by_file in the same way. If one side were
  // changed alone, lookups would miss without an error and scenes would lose their photo data.
  return casefold(trim(text_or_empty(scene, "file")));
}

// A private scene's encrypted panorama; its clear photo never goes into a site.
std::string encrypted_asset(const Json& scene) {
  std::string path = text_or_empty(scene, "encryptedAsset");
  if (path.empty()) {
    fail_invalid("Private Profilszene " + scene_id(scene) +
                 " besitzt kein verschlüsseltes Asset; private Rohbilder werden nicht in die "
                 "Webausgabe kopiert.");
  }
  return path;
}

// The access-check file of a non-empty privacy object.
std::string verifier_asset(const Json& privacy) {
  std::string path = text_or_empty(privacy, "verifierAsset");
  if (path.empty()) fail_invalid("Datenschutzprofil enthält kein verifierAsset.");
  return path;
}

const Json& list_member(const Json& manifest, const char* key) {
  // The static empty array gives callers a reference that outlives the call when the list is
  // missing or is not an array.
  static const Json empty = Json::array();
  const Json* value = member(manifest, key);
  return value != nullptr && value->is_array() ? *value : empty;
}

// ---- manifest checks -----------------------------------------------------------------------

void check_manifest_shape(const Json& manifest) {
  if (!manifest.is_object()) fail_invalid("Das Tour-Manifest muss ein JSON-Objekt sein.");
  const Json* scenes = member(manifest, "scenes");
  if (scenes == nullptr || !scenes->is_array() || scenes->empty())
    fail_invalid("Das Tour-Manifest enthält keine Szenenliste.");
  const Json* stations = member(manifest, "stations");
  if (stations == nullptr || !stations->is_array() || stations->empty())
    fail_invalid("Das Tour-Manifest enthält keine Aufnahmepunkte.");
  const Json* floors = member(manifest, "floors");
  // Both forms are let through because floor_entries reads a list as well as an object keyed by
  // floor.
  if (floors == nullptr || !(floors->is_array() || floors->is_object()) || floors->empty())
    fail_invalid("Das Tour-Manifest enthält keine Ebenen.");
}

// Scenes are objects with a unique, non-empty text id: the viewer addresses scenes and links
// by it, so a repeated or missing id would make two scenes one.
void check_scenes(const Json& manifest) {
  std::set<std::string> ids;
  std::size_t number = 0;
  for (const Json& scene : manifest["scenes"]) {
    // Counted from 1 for the message below, since a scene without a usable id cannot be named in
    // any other way.
    ++number;
    if (!scene.is_object()) fail_invalid("Jede Szene im Tour-Manifest muss ein JSON-Objekt sein.");
    const Json* id = member(scene, "id");
    // The type is tested before get_ref, which requires a value that really is text.
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      fail_invalid("Szene " + std::to_string(number) +
                   " im Tour-Manifest besitzt keine gültige Szenen-ID.");
    }
    const std::string& text = id->get_ref<const std::string&>();
    if (!ids.insert(text).second)
      fail_invalid("Die Szenen-ID '" + text + "' kommt im Tour-Manifest mehrfach vor.");
    // A null is let through here, because text_or_empty later treats it like a missing member.
    for (const char* key : {"file", "asset", "encryptedAsset"}) {
      const Json* value = member(scene, key);
      if (value != nullptr && !value->is_null() && !value->is_string()) {
        fail_invalid(std::string("Der Eintrag '") + key + "' der Szene '" + text +
                     "' muss ein Text sein.");
      }
    }
  }
}

void check_floor(const Json& floor) {
  if (!floor.is_object()) fail_invalid("Jede Ebene im Tour-Manifest muss ein JSON-Objekt sein.");
}

void check_other_entries(const Json& manifest) {
  for (const Json& station : manifest["stations"]) {
    if (!station.is_object())
      fail_invalid("Jeder Aufnahmepunkt im Tour-Manifest muss ein JSON-Objekt sein.");
  }
  // The returned texts are dropped; the calls are made for their refusal of a wrong type.
  for (const char* key : {"title", "startScene"})
    optional_text(manifest, key, manifest_key_message(key));

  if (const Json* excluded = member(manifest, "excluded"); excluded && !excluded->is_null()) {
    if (!excluded->is_array())
      fail_invalid("Der Eintrag 'excluded' im Tour-Manifest muss eine Liste sein.");
    for (const Json& entry : *excluded) {
      if (!entry.is_object()) {
        fail_invalid(
            "Jeder Eintrag der Liste 'excluded' im Tour-Manifest muss ein JSON-Objekt sein.");
      }
      for (const char* key : {"file", "reason"}) {
        optional_text(entry, key,
                      std::string("Der Eintrag '") + key +
                          "' eines Ausschlusses im Tour-Manifest muss ein Text sein.");
      }
    }
  }
  // A null counts like a missing member, meaning a tour without privacy data; only other types
  // that are not objects are refused.
  if (const Json* privacy = member(manifest, "privacy");
      privacy && !privacy->is_null() && !privacy->is_object()) {
    fail_invalid("Der Eintrag 'privacy' im Tour-Manifest muss ein JSON-Objekt sein.");
  }
}

// ---- floors --------------------------------------------------------------------------------

struct FloorEntry {
  std::string key;
  // Points into the manifest, so an entry must not outlive it or a change to its floors.
  const Json* floor = nullptr;
  std::int64_t sort_order = 0;  ///< "order", 0 when missing.
  // Kept apart from sort_order so that floor_rows can tell an explicit 0 from a missing order, for
  // which it writes the row's position instead.
  std::optional<std::int64_t> order;
  std::string title;        ///< "title", else "label", else the key.
  std::string short_title;  ///< "short", else the title.
};

std::string floor_type_message(const std::string& key, const char* what) {
  return std::string("Die Angabe '") + what + "' der Ebene '" + key + "' muss ein Text sein.";
}

// The first of `names` that the floor has with a value that is not empty, false or 0.
std::optional<std::string> first_label(const Json& floor, const std::string& key,
                                       std::initializer_list<const char*> names) {
  // The first name with a non-empty value decides. If that value has the wrong type, label_text
  // refuses it and the later names are not tried.
  for (const char* name : names) {
    const Json* value = member(floor, name);
    if (value != nullptr && json_truthy(*value))
      return label_text(floor, name, floor_type_message(key, name));
  }
  return std::nullopt;
}

// Floors as (key, object) pairs in manifest order: an object's members, or a list whose
// entries carry their key in "key" or "id" (else their position).
std::vector<FloorEntry> floor_entries(const Json& manifest) {
  std::vector<FloorEntry> entries;
  const Json* floors = member(manifest, "floors");
  if (floors == nullptr) return entries;
  std::size_t position = 0;
  // items() walks arrays as well as objects, so one loop serves both forms; for an array, the key
  // it supplies is replaced below.
  for (const auto& [object_key, floor] : floors->items()) {
    check_floor(floor);
    FloorEntry entry;
    entry.key = object_key;
    entry.floor = &floor;
    if (floors->is_array()) {
      // The position is set as the key first, so that an error from first_label can name the floor
      // and the floor has a key when it brings none. A third entry without "key" and "id" gets
      // "2".
      entry.key = std::to_string(position);
      entry.key = first_label(floor, entry.key, {"key", "id"}).value_or(entry.key);
    }
    entry.order = whole_number(
        floor, "order", "Die Angabe 'order' der Ebene '" + entry.key + "' muss eine Zahl sein.");
    entry.sort_order = entry.order.value_or(0);
    // The labels fall back in a chain: a floor that has nothing but the key "EG" gets "EG" as its
    // title and as its short title.
    entry.title = first_label(floor, entry.key, {"title", "label"}).value_or(entry.key);
    entry.short_title = first_label(floor, entry.key, {"short"}).value_or(entry.title);
    entries.push_back(std::move(entry));
    ++position;
  }
  return entries;
}

// Empty for a plan given as an object. floor_rows relies on that to keep such an object as the
// manifest wrote it.
std::string plan_text(const Json& floor) {
  const Json* plan = member(floor, "plan");
  return plan != nullptr && plan->is_string() ? plan->get<std::string>() : std::string();
}

// The site path of a floor's plan file: its "plan" text, or the "asset" of a plan object (the
// form the tour data itself uses, which site verification also reads).
std::string plan_asset(const Json& floor) {
  const Json* plan = member(floor, "plan");
  if (plan != nullptr && plan->is_object()) return text_or_empty(*plan, "asset");
  return plan_text(floor);
}

// Where an asset of the manifest lies below the asset root.
struct AssetLookup {
  std::optional<fs::path> file;  ///< The regular file, links resolved, inside the root.
  bool outside = false;          ///< The path leads out of the root through a link.
};

// Declared ahead because plan_object needs it before its definition further down.
AssetLookup find_asset(const fs::path& root, const std::vector<std::string>& parts);

// Pixel size from the file's header; nothing when it is not a readable image. Most headers lie
// in the first bytes; the whole file is read only when they do not (a TIFF with its directory
// at the end), and never beyond the size a floor plan may have.
std::optional<ImageHeader> plan_header(const fs::path& file) {
  // 1 << 20 is 1,048,576 bytes, or 1 MiB.
  constexpr std::size_t kLeading = 1 << 20;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(kLeading, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // The end-of-file flag is set only when more bytes were asked for than the file has. A file of
    // exactly 1 MiB leaves it unset and takes the second attempt below.
    const bool complete = in.eof();
    try {
      return read_image_header(bytes, true);
    } catch (const Error&) {
      // The whole file was already in the buffer, so reading it again would give the same result.
      if (complete) return std::nullopt;
    }
    return read_image_header(read_bounded_file(file, FLOORPLAN_MAX_FILE_BYTES), true);
  } catch (const Error&) {
    return std::nullopt;
  }
}

Json plan_object(const std::string& plan, const Json& floor, const std::string& title,
                 const fs::path& asset_root) {
  // The size comes from the file below the asset root, not from the copy in the site, so it does
  // not depend on the copy step. A missing or unreadable file leaves the header empty, whereas an
  // unsafe path still throws from safe_asset_path.
  std::optional<ImageHeader> header;
  if (const auto file = find_asset(asset_root, detail::safe_asset_path(plan)).file)
    header = plan_header(*file);
  Json object = Json::object();
  object["asset"] = plan;
  const std::string alt = text_or_empty(floor, "planAlt");
  object["alt"] = alt.empty() ? "Grundriss " + title : alt;
  object["note"] = text_or_empty(floor, "note");
  if (header) {
    object["width"] = header->width;
    object["height"] = header->height;
    // A plan of 1600 by 900 pixels gives 1.777778.
    object["aspectRatio"] =
        round_to(static_cast<double>(header->width) / static_cast<double>(header->height), 6);
  } else {
    // Written as null rather than left out, so that the plan object has the same members whether
    // or not its size is known.
    object["width"] = nullptr;
    object["height"] = nullptr;
    object["aspectRatio"] = nullptr;
  }
  return object;
}

// Compares texts only: for the key "1", an entry with the text "1" as its floor is counted and one
// with the number 1 is not.
std::int64_t count_on_floor(const Json& list, const std::string& key) {
  return std::count_if(list.begin(), list.end(), [&](const Json& entry) {
    const Json* floor = member(entry, "floor");
    return floor != nullptr && floor->is_string() && floor->get_ref<const std::string&>() == key;
  });
}

// ---- files ---------------------------------------------------------------------------------

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "/") + part;
  return text;
}

fs::path below(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path path = root;
  // The parts have to be relative, because appending an absolute path with /= would discard the
  // root and everything joined so far.
  for (const std::string& part : parts) path /= fs::path(part);
  return path;
}

// The entry of `folder` named `name`: the exact name when it exists, else the first entry (in
// name order) whose name equals it ignoring case.
std::optional<fs::path> entry_ignoring_case(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  const fs::path exact = folder / fs::path(name);
  // Asks for the status of the entry itself, so a dangling link counts as present; canonical() in
  // find_asset then fails on it and ends the search.
  if (fs::exists(fs::symlink_status(exact, ec))) return exact;
  const std::string folded = casefold(name);
  std::optional<fs::path> match;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The order of directory entries is unspecified. Keeping the smallest path makes the choice
    // between "Plan.png" and "PLAN.png" the same on each run when "plan.png" is asked for.
    if (casefold(path_text(it->path().filename())) == folded && (!match || it->path() < *match))
      match = it->path();
  }
  return match;
}

// The regular file at `parts` below `root`, each component matched ignoring letter case (the
// exact spelling first). Assets are read only from inside the root: every step is judged with
// its links resolved, so a link that leads elsewhere is never followed further.
AssetLookup find_asset(const fs::path& root, const std::vector<std::string>& parts) {
  // Returned unchanged, it means that nothing usable was found. `outside` is told apart from that
  // so that AssetCopier refuses the asset instead of turning to its fallback.
  AssetLookup lookup;
  std::error_code ec;
  // The root is resolved as well, because the containment test below compares resolved paths; a
  // root reached through a link would otherwise not match its own content.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return lookup;
  fs::path current = real_root;
  for (const std::string& part : parts) {
    const auto next = entry_ignoring_case(current, part);
    if (!next) return lookup;
    current = fs::canonical(*next, ec);
    if (ec) return lookup;  // a dangling link: nothing there
    // The second condition catches a link inside the root that leads back to the root itself.
    // Links to other places inside the root are accepted.
    if (!is_same_or_inside(current, real_root) || current == real_root) {
      lookup.outside = true;
      return lookup;
    }
  }
  // A folder at the end of the path sets neither member, so it is treated like a missing file.
  if (fs::is_regular_file(current, ec)) lookup.file = current;
  return lookup;
}

void copy_asset(const fs::path& source, const fs::path& destination, const std::string& label,
                const ProgressCallback& progress) {
  std::error_code ec;
  // Tested up front so that a missing source is reported as not found rather than as a failed
  // copy.
  if (!fs::is_regular_file(source, ec))
    fail_not_found(label + " nicht gefunden: " + path_text(source));
  try {
    fs::create_directories(destination.parent_path());
    report(progress, "Kopiere " + label + ": " + path_text(source.filename()));
    copy_file_with_time(source, destination);
  } catch (const fs::filesystem_error&) {
    fail_os(label + " konnte nicht kopiert werden: " + path_text(source));
  }
}

// Case-folded names of what is already in the site folder (the viewer's files).
std::vector<std::string> present_names(const fs::path& site) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(site, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(casefold(path_text(it->path().filename())));
  return names;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // equivalent() also recognises one file behind two different paths. When the files cannot be
  // compared, equal paths have to do.
  const bool same = fs::equivalent(a, b, ec);
  return ec ? a == b : same;
}

// Copies assets into one site and remembers across calls what it has copied and from where. It
// keeps references to the profile and the progress callback, so both must outlive it.
class AssetCopier {
 public:
  // The reserved names are read before the first copy. Taken later, they would include the folders
  // that the copier itself creates, and the second asset in such a folder would be refused.
  AssetCopier(const TourProfile& profile, const fs::path& site, const ProgressCallback& progress)
      : profile_(profile), site_(site), progress_(progress), reserved_(present_names(site)) {}

  void copy(const std::string& site_path, const std::string& label,
            const std::optional<fs::path>& fallback = std::nullopt) {
    const std::vector<std::string> parts = detail::safe_asset_path(site_path, reserved_);
    // Each spelling the manifest names is copied: the site is served from file systems that
    // tell letter case apart, where one copy would leave the other spelling missing.
    const std::string spelled = joined(parts);
    // Scenes or floors that name the same path share one copy.
    if (done_.contains(spelled)) return;
    const AssetLookup found = find_asset(profile_.asset_root, parts);
    // Decided before the fallback is considered, so a link that leads out of the asset root ends
    // the run even when the scanned photo could step in.
    if (found.outside) {
      fail_invalid(label + " liegt außerhalb des Asset-Ordners des Projektprofils: " +
                   path_text(below(profile_.asset_root, parts)));
    }
    fs::path source = below(profile_.asset_root, parts);
    if (found.file) {
      // The file on disk may be spelled differently from the manifest, but the destination keeps
      // the manifest's spelling: "Plan.PNG" is stored as "plan.png" when the manifest says so.
      source = *found.file;
    } else if (fallback && profile_.asset_policy != VERIFIED_PACKAGE_POLICY) {
      // Under VERIFIED_PACKAGE_POLICY the source stays at the missing path instead, and copy_asset
      // then reports it as not found.
      source = *fallback;
    }
    // Has to come before the copy, since on a file system that ignores case the second file would
    // already have replaced the first.
    check_other_spelling(spelled, source);
    copy_asset(source, below(site_, parts), label, progress_);
    done_.insert(spelled);
  }

 private:
  // Two spellings of one path that name different files would become one file wherever
  // letter case is ignored (Windows, macOS); such a profile is refused.
  void check_other_spelling(const std::string& spelled, const fs::path& source) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return;  // copy_asset names the missing file
    // The first spelling of a path stays registered together with its source. If "Plans/A.png" was
    // copied and "plans/a.png" follows, both fold to one key, and the second passes only when it
    // comes from the same file.
    const auto [it, added] = by_folded_.try_emplace(casefold(spelled), spelled, source);
    if (added || same_file(it->second.second, source)) return;
    fail_invalid("Die Asset-Pfade " + it->second.first + " und " + spelled +
                 " im Projektprofil unterscheiden sich nur in der Groß- und Kleinschreibung, "
                 "nennen aber verschiedene Dateien.");
  }

  const TourProfile& profile_;
  fs::path site_;
  const ProgressCallback& progress_;
  std::vector<std::string> reserved_;
  std::set<std::string> done_;
  // Keyed by the case-folded path; the value holds the first spelling used and the file it was
  // copied from.
  std::map<std::string, std::pair<std::string, fs::path>> by_folded_;
};

std::string first_paths(const std::set<std::string>& paths) {
  std::string text;
  std::size_t shown = 0;
  for (const std::string& path : paths) {
    // A longer set is cut off here without a mark. The paths come in the set's sorted order, so
    // the same folder gives the same message.
    if (shown++ == MESSAGE_PATHS) break;
    text += (text.empty() ? "" : ", ") + path;
  }
  return text;
}

std::string first_names(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < MESSAGE_NAMES; ++i)
    text += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > MESSAGE_NAMES) text += " ...";
  return text;
}

// Sizes and fingerprints of the private photos, to find copies under any name.
struct PrivatePhotos {
  // Compared first, so that a file with a private scene's name is found without reading its
  // content.
  std::unordered_set<std::string> folded_names;
  // Grouped by byte count, so that only site files of a matching size have to be hashed.
  std::unordered_map<std::uintmax_t, std::set<std::string>> signatures_by_size;
};

void add_private_photo(PrivatePhotos& photos, const ImageRecord& record) {
  std::string signature = record.file_signature;
  std::error_code ec;
  // Read from disk, because is_private_copy looks up each site file by its size on disk.
  const std::uintmax_t size = fs::file_size(record.source, ec);
  if (ec) return;
  // An empty signature in the record means that it was not computed, so it is made up for here.
  if (signature.empty()) {
    try {
      signature = file_signature(record.source);
    } catch (const Error&) {
      return;
    }
  }
  photos.signatures_by_size[size].insert(signature);
}

bool is_private_copy(const fs::directory_entry& entry, const PrivatePhotos& photos) {
  // The name alone is enough, whatever the file contains; size and signature below serve to find
  // copies under other names.
  if (photos.folded_names.contains(casefold(path_text(entry.path().filename())))) return true;
  std::error_code ec;
  const auto same_size = photos.signatures_by_size.find(entry.file_size(ec));
  if (ec || same_size == photos.signatures_by_size.end()) return false;
  try {
    return same_size->second.contains(file_signature(entry.path()));
  } catch (const Error&) {
    return false;
  }
}

// Every file of the site that is a private photo in clear form, as "/"-joined relative paths.
std::set<std::string> private_copies(const fs::path& site, const PrivatePhotos& photos) {
  std::set<std::string> found;
  // Without private scenes there is nothing to look for, so the site is not walked.
  if (photos.folded_names.empty() && photos.signatures_by_size.empty()) return found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(site, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    // A separate error code, so that an entry whose type cannot be read is skipped and does not
    // end the loop, which stops as soon as `ec` is set.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || !is_private_copy(*it, photos)) continue;
    found.insert(it->path().lexically_relative(site).generic_string());
  }
  return found;
}

}  // namespace

// ---- loading -------------------------------------------------------------------------------

TourProfile load_tour_profile(const fs::path& path) {
  TourProfile profile;
  profile.profile_path = resolve_user_path(path);
  std::error_code ec;
  if (!fs::is_regular_file(profile.profile_path, ec))
    fail_not_found("Projektprofil nicht gefunden: " + path_text(profile.profile_path));
  Json document =
      read_document(profile.profile_path, "Projektprofil ist kein gültiges UTF-8-JSON: ");
  if (!document.is_object()) fail_invalid("Projektprofil muss ein JSON-Objekt sein.");
  const fs::path profile_dir = profile.profile_path.parent_path();
  const std::string stem = path_text(profile.profile_path.stem());

  const Json* schema = member(document, "schema");
  // The schema value separates the two accepted forms. A document with PROFILE_SCHEMA refers to a
  // manifest in another file; one with a different schema, or with none, is taken to be the
  // manifest itself.
  if (schema != nullptr && *schema == PROFILE_SCHEMA) {
    const Json* reference = member(document, "manifest");
    if (reference == nullptr || !json_truthy(*reference))
      fail_invalid("Projektprofil enthält keinen Verweis 'manifest'.");
    if (!reference->is_string()) fail_invalid(profile_key_message("manifest"));
    // Relative references start at the folder of the profile, not at the current working
    // directory.
    profile.manifest_path = detail::resolve_reference(profile_dir, reference->get<std::string>());
    if (!fs::is_regular_file(profile.manifest_path, ec)) {
      fail_not_found("Tour-Manifest des Profils nicht gefunden: " +
                     path_text(profile.manifest_path));
    }
    profile.manifest =
        read_document(profile.manifest_path, "Tour-Manifest ist kein gültiges UTF-8-JSON: ");
    const auto asset_root = optional_text(document, "assetRoot", profile_key_message("assetRoot"));
    // Without "assetRoot" the assets are looked for beside the manifest, which may lie in another
    // folder than the profile.
    profile.asset_root = asset_root ? detail::resolve_reference(profile_dir, *asset_root)
                                    : profile.manifest_path.parent_path();
    const auto title = profile.manifest.is_object()
                           ? optional_text(profile.manifest, "title", manifest_key_message("title"))
                           : std::nullopt;
    // The name is the profile's own, else the manifest's title, else the file name without its
    // extension.
    profile.name =
        optional_text(document, "name", profile_key_message("name")).value_or(title.value_or(stem));
    profile.description = optional_text(document, "description", profile_key_message("description"))
                              .value_or("Verifiziertes Projektprofil");
    profile.start_scene = optional_text(document, "startScene", profile_key_message("startScene"));
    // A start scene in the profile takes precedence over the one in the manifest.
    if (!profile.start_scene && profile.manifest.is_object()) {
      profile.start_scene =
          optional_text(profile.manifest, "startScene", manifest_key_message("startScene"));
    }
    profile.expected_image_count =
        whole_number(document, "expectedImageCount",
                     "Der Eintrag 'expectedImageCount' im Projektprofil muss eine Zahl sein.");
    profile.asset_policy =
        optional_text(document, "assetPolicy", profile_key_message("assetPolicy"))
            .value_or(DEFAULT_POLICY);
  } else {
    // `document` is moved from here, so the code below reads profile.manifest only.
    profile.manifest = std::move(document);
    const Json& manifest = profile.manifest;
    profile.manifest_path = profile.profile_path;
    profile.asset_root = profile_dir;
    profile.name = optional_text(manifest, "title", manifest_key_message("title")).value_or(stem);
    profile.description = "Direkt geladenes Tour-Manifest";
    profile.start_scene = optional_text(manifest, "startScene", manifest_key_message("startScene"));
    profile.asset_policy = DEFAULT_POLICY;
  }

  const Json& manifest = profile.manifest;
  // Has to be the first check: the following ones reach "scenes" and "stations" with operator[] on
  // a constant value, which requires that these members exist.
  check_manifest_shape(manifest);
  check_scenes(manifest);
  check_other_entries(manifest);
  floor_entries(manifest);  // floors are objects with usable keys, labels and orders
  // The asset rules (safe paths, encrypted assets of private scenes, the verifier of a privacy
  // object, the site's own names) belong to the copy step: the scan with a profile reports its
  // selection whatever they say, and a build names missing photos first.

  const auto has_scene = [&](const std::string& id) {
    const Json& scenes = manifest["scenes"];
    return std::any_of(scenes.begin(), scenes.end(),
                       [&](const Json& scene) { return scene_id(scene) == id; });
  };
  const Json* tour_id = member(manifest, "tourId");
  // The built-in start scene applies to this one tour id only, and only when neither profile nor
  // manifest names a start and the tour has that scene.
  if (!profile.start_scene && tour_id != nullptr && *tour_id == MRH_TOUR_ID &&
      has_scene(MRH_START_SCENE)) {
    profile.start_scene = MRH_START_SCENE;
  }
  // Comes after all sources of a start scene were consulted, so one test covers a choice from the
  // profile as well as from the manifest.
  if (profile.start_scene && !has_scene(*profile.start_scene)) {
    fail_invalid("Startszene '" + *profile.start_scene + "' ist nicht im Tour-Manifest enthalten.");
  }
  return profile;
}

// ---- selection -----------------------------------------------------------------------------

ProfileSelection select_profile_records(const TourProfile& profile, const ScanResult& scan) {
  // These maps share the case-folded file name as their key: the usable record, the places where
  // it was found, and any file the scan saw. The pointers refer into `scan`, which stays unchanged
  // during the call.
  std::map<std::string, const ImageRecord*> accepted;
  std::map<std::string, std::vector<std::string>> accepted_places;
  std::map<std::string, fs::path> scanned;
  for (const ImageRecord& record : scan.accepted) {
    const std::string name = casefold(record.filename());
    // A second photo of the same name replaces the first here, but accepted_places keeps both, and
    // that is how the ambiguity is noticed below.
    accepted[name] = &record;
    accepted_places[name].push_back(record.relative_path.empty() ? record.filename()
                                                                 : record.relative_path);
    scanned[name] = record.source;
  }
  // An excluded file replaces the source of an accepted one with the same name, but `accepted` is
  // left as it is, so the name still counts as usable for a scene.
  for (const ExcludedImage& excluded : scan.excluded)
    scanned[casefold(path_text(excluded.source.filename()))] = excluded.source;

  const Json& scenes = list_member(profile.manifest, "scenes");
  std::vector<std::string> required;
  for (const Json& scene : scenes) {
    std::string name = trim(text_or_empty(scene, "file"));
    if (name.empty()) fail_invalid("Mindestens eine Profilszene besitzt keinen Dateinamen.");
    required.push_back(std::move(name));
  }
  std::set<std::string> required_keys;
  for (const std::string& name : required) {
    // "Hall.jpg" and "hall.JPG" fold to the same key and are refused, because two scenes would
    // otherwise show one photo.
    if (!required_keys.insert(casefold(name)).second)
      fail_invalid("Das Projektprofil weist eine Bilddatei mehrfach verschiedenen Szenen zu.");
  }

  std::vector<std::string> missing, rejected, ambiguous;
  for (const std::string& name : required) {
    const std::string key = casefold(name);
    // The tests go from not seen at all, through seen but not accepted, to accepted more than
    // once, so each name lands in at most one of the lists.
    if (!scanned.contains(key)) {
      missing.push_back(name);
    } else if (!accepted.contains(key)) {
      rejected.push_back(name);
    } else if (const auto& places = accepted_places[key]; places.size() > 1) {
      std::string text;
      for (const std::string& place : places) text += (text.empty() ? "" : ", ") + place;
      ambiguous.push_back(name + " (" + text + ")");
    }
  }
  if (!missing.empty()) {
    fail_invalid("Im Bilderordner fehlen " + std::to_string(missing.size()) +
                 " Profildateien: " + first_names(missing));
  }
  if (!rejected.empty()) {
    fail_invalid(std::to_string(rejected.size()) +
                 " Profildateien wurden von der Bildprüfung abgelehnt: " + first_names(rejected));
  }
  // A name found in several folders would otherwise put one of them into the tour at random.
  if (!ambiguous.empty()) {
    fail_invalid(std::to_string(ambiguous.size()) +
                 " Profildateien sind im Bilderordner nicht eindeutig: " + first_names(ambiguous));
  }
  // Compared with the accepted and the excluded files together, not with the number of scenes: 40
  // accepted and 2 excluded files satisfy an expected count of 42.
  if (profile.expected_image_count &&
      *profile.expected_image_count != static_cast<std::int64_t>(scan.total())) {
    fail_invalid("Das Profil erwartet " + std::to_string(*profile.expected_image_count) +
                 " Quelldateien, gefunden wurden " + std::to_string(scan.total()) + ".");
  }

  ProfileSelection selection;
  // `required` was filled in manifest order, so the records follow the order of the scenes. at()
  // finds each name, since missing and rejected ones have already ended the call.
  for (const std::string& name : required) {
    const ImageRecord& record = *accepted.at(casefold(name));
    selection.records.push_back(record);
    selection.record_by_file.emplace(casefold(name), record);
  }

  std::map<std::string, std::string> declared;
  for (const Json& entry : list_member(profile.manifest, "excluded")) {
    const std::string file = text_or_empty(entry, "file");
    if (file.empty()) continue;
    const std::string reason = text_or_empty(entry, "reason");
    // When a file is listed twice, the later entry decides; an entry without a reason gets the
    // general wording.
    declared[casefold(file)] = reason.empty() ? DECLARED_EXCLUSION : reason;
  }
  // The map is ordered by folded name, which gives the excluded list a stable order. It takes in
  // files the scan rejected as well as accepted photos that no scene uses.
  for (const auto& [name, source] : scanned) {
    if (required_keys.contains(name)) continue;
    const auto reason = declared.find(name);
    selection.excluded.push_back(
        {.source = source, .reason = reason == declared.end() ? NOT_IN_PROFILE : reason->second});
  }
  return selection;
}

// ---- assets --------------------------------------------------------------------------------

void copy_profile_assets(const TourProfile& profile, const ProfileSelection& selection,
                         const fs::path& output_dir, const ProgressCallback& progress) {
  const Json& manifest = profile.manifest;
  // One copier serves plans, panoramas and the verifier, so shared paths are copied once and
  // conflicting spellings are noticed across all of them.
  AssetCopier copier(profile, output_dir, progress);
  for (const FloorEntry& floor : floor_entries(manifest)) {
    const std::string plan = plan_asset(*floor.floor);
    if (!plan.empty()) copier.copy(plan, PLAN_LABEL);
  }
  for (const Json& scene : list_member(manifest, "scenes")) {
    if (scene_is_public(scene)) {
      const auto record = selection.record_by_file.find(scene_file_key(scene));
      std::optional<fs::path> photo;
      // Only a fallback: the copier uses this photo when the asset root has no file at the scene's
      // path and the policy allows it. A scene without a record leaves it empty.
      if (record != selection.record_by_file.end()) photo = record->second.source;
      copier.copy(scene_site_path(scene), PUBLIC_LABEL, photo);
    } else {
      // No fallback is passed, so the clear photo cannot take the place of a missing encrypted
      // file.
      copier.copy(encrypted_asset(scene), ENCRYPTED_LABEL);
    }
  }
  const Json* privacy = member(manifest, "privacy");
  // An empty object counts as no privacy data; any other has to name its verifier, or
  // verifier_asset ends the run.
  if (privacy != nullptr && privacy->is_object() && !privacy->empty())
    copier.copy(verifier_asset(*privacy), VERIFIER_LABEL);
}

// ---- tour data -----------------------------------------------------------------------------

Json build_profile_tour_data(const TourProfile& profile, const ProfileSelection& selection,
                             const std::optional<std::string>& title,
                             const Json& source_floorplan) {
  const Json& manifest = profile.manifest;
  Json scenes = Json::array();
  for (const Json& manifest_scene : list_member(manifest, "scenes")) {
    // Starts from a copy, so members this code does not know reach the tour data unchanged. The
    // access members below are overwritten, the others mostly filled in where they are absent.
    Json scene = manifest_scene;
    const bool is_public = scene_is_public(manifest_scene);
    scene["isPublic"] = is_public;
    scene["access"] = is_public ? "public" : "private";
    const Json* captured_at = member(manifest_scene, "capturedAt");
    const Json* captured = member(manifest_scene, "captured");
    // An empty "capturedAt" does not count; the value of "captured" then takes its place, and null
    // when that is missing too.
    if (captured_at != nullptr && json_truthy(*captured_at)) {
      scene["capturedAt"] = *captured_at;
    } else {
      scene["capturedAt"] = captured != nullptr ? *captured : Json(nullptr);
    }
    const auto found = selection.record_by_file.find(scene_file_key(manifest_scene));
    if (found != selection.record_by_file.end()) {
      const ImageRecord& record = found->second;
      auto add = [&](const char* key, Json value) {
        // The manifest has precedence over the scan: a member it already has stays, even when its
        // value is null.
        if (!scene.contains(key)) scene[key] = std::move(value);
      };
      add("width", record.width);
      add("height", record.height);
      add("brightness", round_to(record.brightness, 2));
      add("edgeScore", round_to(record.edge_score, 2));
      add("warnings", record.warnings);
    }
    if (!scene.contains("hotspots")) scene["hotspots"] = Json::array();
    if (found != selection.record_by_file.end() && !scene.contains("orientation")) {
      scene["orientation"] = orientation_row(found->second);
    }
    scenes.push_back(std::move(scene));
  }

  const Json stations = list_member(manifest, "stations");
  std::string start = profile.start_scene.value_or("");
  // Without a named start scene, the tour opens with the first scene of the manifest.
  if (start.empty() && !scenes.empty()) start = scene_id(scenes.front());
  // The title comes from the caller, else from the manifest, else from the profile's name; an
  // empty text is passed over like a missing one.
  std::string shown_title = title.value_or("");
  if (shown_title.empty()) shown_title = text_or_empty(manifest, "title");
  if (shown_title.empty()) shown_title = profile.name;

  Json excluded = Json::array();
  for (const ExcludedImage& entry : selection.excluded)
    excluded.push_back({{"file", path_text(entry.source.filename())}, {"reason", entry.reason}});

  const Json* tour_id = member(manifest, "tourId");
  const Json* edges = member(manifest, "edges");
  const Json* privacy = member(manifest, "privacy");
  Json doc = Json::object();
  doc["version"] = 2;
  doc["tourId"] = tour_id != nullptr ? *tour_id : Json(nullptr);
  doc["title"] = shown_title;
  // Must be read before `scenes` is moved into the document further down.
  doc["sceneCount"] = scenes.size();
  doc["stationCount"] = stations.size();
  doc["startScene"] = start;
  doc["floorplan"] = source_floorplan;
  doc["floors"] = detail::floor_rows(manifest, profile.asset_root);
  doc["stations"] = stations;
  doc["scenes"] = std::move(scenes);
  doc["edges"] = edges != nullptr ? *edges : Json::array();
  doc["excluded"] = std::move(excluded);
  doc["privacy"] = privacy != nullptr ? *privacy : Json(nullptr);
  doc["profile"] = {{"name", profile.name},
                    {"description", profile.description},
                    {"manifest", path_text(profile.manifest_path)},
                    {"assetPolicy", profile.asset_policy},
                    {"exactMapping", true}};
  doc["method"] = {
      {"stationGrouping", "verifiziertes Projektprofil"},
      {"mapPlacement", "kalibrierte Profilkoordinaten auf getrennten Etagenplänen"},
      {"floorGeometry", "nachgezeichnete Wandzüge und ausdrücklich markierte Fehlstellen"},
      {"photogrammetry", false},
      {"profile", profile.name}};
  return doc;
}

// ---- validation ----------------------------------------------------------------------------

Json validate_profile_output(const TourProfile& profile, const fs::path& output_dir,
                             const ProfileSelection& selection) {
  const Json& manifest = profile.manifest;
  std::set<std::string> missing;
  // Collects instead of failing at once, so that one message can name several missing files; the
  // set drops paths that are required twice.
  auto require = [&](const std::string& site_path) {
    // Spelled exactly, the way site verification looks for it.
    const std::vector<std::string> parts = detail::safe_asset_path(site_path);
    if (!site_file_exists(output_dir, joined(parts))) missing.insert(joined(parts));
  };

  std::int64_t public_count = 0, encrypted_count = 0, plan_count = 0;
  PrivatePhotos private_photos;
  for (const Json& scene : list_member(manifest, "scenes")) {
    if (scene_is_public(scene)) {
      ++public_count;
      require(scene_site_path(scene));
      continue;
    }
    ++encrypted_count;
    require(text_or_empty(scene, "encryptedAsset"));
    const std::string file = trim(text_or_empty(scene, "file"));
    if (file.empty()) continue;
    // The name is searched for even when the selection has no record of the photo; a record adds
    // size and signature to the search.
    private_photos.folded_names.insert(casefold(file));
    const auto record = selection.record_by_file.find(casefold(file));
    if (record != selection.record_by_file.end()) add_private_photo(private_photos, record->second);
  }
  for (const FloorEntry& floor : floor_entries(manifest)) {
    const std::string plan = plan_asset(*floor.floor);
    if (plan.empty()) continue;
    ++plan_count;
    require(plan);
  }
  const Json* privacy = member(manifest, "privacy");
  if (privacy != nullptr && privacy->is_object()) {
    const std::string verifier = text_or_empty(*privacy, "verifierAsset");
    if (!verifier.empty()) require(verifier);
  }

  if (!missing.empty()) fail_run("Profil-Ausgabe ist unvollständig: " + first_paths(missing));
  const std::set<std::string> copies = private_copies(output_dir, private_photos);
  if (!copies.empty()) {
    fail_run("Private Klartext-Panoramen wurden in der Webausgabe gefunden: " +
             first_paths(copies));
  }
  Json summary = Json::object();
  summary["status"] = "passed";
  summary["publicPanoramas"] = public_count;
  summary["encryptedPanoramas"] = encrypted_count;
  // Reached only when private_copies found nothing, hence the fixed 0.
  summary["privateCleartextPanoramas"] = 0;
  summary["floorPlans"] = plan_count;
  return summary;
}

// ---- helpers -------------------------------------------------------------------------------

namespace detail {

fs::path resolve_reference(const fs::path& base, const std::string& text) {
  fs::path path(text);
  // A text starting with "~" is passed on untouched, because putting the base in front would hide
  // the tilde from resolve_user_path.
  if (!text.starts_with("~") && path.is_relative()) path = base / path;
  return resolve_user_path(path);
}

std::vector<std::string> safe_asset_path(const std::string& text,
                                         const std::vector<std::string>& reserved) {
  std::vector<std::string> parts;
  try {
    // The qualified name reaches the function of the outer namespace, which this function would
    // otherwise hide. With an empty root the result holds only the asset's own components, which
    // are then split into parts.
    const fs::path joined_path = kalvo_tour::safe_asset_path(fs::path(), text);
    for (const fs::path& part : joined_path) parts.push_back(path_text(part));
  } catch (const Error&) {
    fail_invalid("Unsicherer Asset-Pfad im Projektprofil: " + shown_asset_path(text));
  }
  // Only the first component is compared with the reserved names: "INDEX.HTML" and
  // "rundgang-vorschlaege/plan.png" are refused, while "plans/index.html" is not.
  // PROFILE_FLOORPLAN_ASSET, in contrast, is compared with the whole path.
  const std::string first = casefold(parts.front());
  const bool own_name = std::any_of(std::begin(SITE_OWN_NAMES), std::end(SITE_OWN_NAMES),
                                    [&](const char* name) { return first == name; }) ||
                        std::find(reserved.begin(), reserved.end(), first) != reserved.end() ||
                        casefold(joined(parts)) == PROFILE_FLOORPLAN_ASSET;
  if (own_name) {
    fail_invalid("Asset-Pfad im Projektprofil würde eine Datei der Website überschreiben: " + text);
  }
  return parts;
}

Json floor_rows(const Json& manifest, const fs::path& asset_root) {
  std::vector<FloorEntry> entries = floor_entries(manifest);
  // A missing order sorts as 0, and the stable sort keeps floors of equal order as the manifest
  // lists them. Orders 2, missing and 1 come out as missing, 1 and 2.
  std::stable_sort(entries.begin(), entries.end(), [](const FloorEntry& a, const FloorEntry& b) {
    return a.sort_order < b.sort_order;
  });
  const Json& stations = list_member(manifest, "stations");
  const Json& scenes = list_member(manifest, "scenes");
  Json rows = Json::array();
  std::int64_t position = 0;
  for (const FloorEntry& entry : entries) {
    const Json& floor = *entry.floor;
    Json row = floor;
    const std::string plan = plan_text(floor);
    // Replaces a plan given as text with an object that carries its size; a plan that is already
    // an object stays as copied.
    if (!plan.empty()) row["plan"] = plan_object(plan, floor, entry.title, asset_root);
    // Set after the copy of the floor, so the derived key and labels replace what the manifest
    // wrote under these names.
    row["key"] = entry.key;
    row["title"] = entry.title;
    row["short"] = entry.short_title;
    // The position counts the sorted rows from 0: after floors with the orders -2 and -1, one
    // without an order gets 2.
    row["order"] = entry.order.value_or(position);
    row["stationCount"] = count_on_floor(stations, entry.key);
    row["sceneCount"] = count_on_floor(scenes, entry.key);
    rows.push_back(std::move(row));
    ++position;
  }
  return rows;
}

}  // namespace detail
}  // namespace kalvo_tour
