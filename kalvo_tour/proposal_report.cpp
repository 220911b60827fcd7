/*
 * Turns an analysis and its image records into a complete HTML report folder.
 * build_proposal_report settles paths and the user's selection, has write_report_files fill a
 * stage folder, swaps that in, and only then moves the previous report to its backup. Inside the
 * stage a single JSON copy of the analysis gathers title, source, selection, map tiles, floor plan
 * and GIF paths, then feeds both the data file and the page, so the images must be done before
 * either is written. report_image_plan only lists image jobs; the ReportImageWriters carry them
 * out. Small lookup helpers turn missing or mistyped JSON members into defaults, so an incomplete
 * analysis still yields a page.
 */
#include "kalvo_tour/proposal_report.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include "kalvo_tour/floorplan.hpp"
#include "kalvo_tour/output_folders.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/folder_swap.hpp"
#include "kalvo_tour/support/hash.hpp"
#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;

namespace {

// Compared with the members found among the given records, not with the ids a proposal lists: 12
// ids of which 3 have no record leave 9, and no GIF is planned. Independent of the minimum in the
// analysis "method", which is only printed on the page.
constexpr int TIMELAPSE_GIF_MIN_MEMBERS = 10;

// ---- number forms of the page ----

std::string to_chars_text(double value, std::chars_format format, int precision) {
  char buffer[64];
  // std::to_chars ignores the locale, so the decimal mark is always a point, and it writes no
  // terminating zero, which is why the text is cut at result.ptr. Fixed format with precision 1
  // turns 66.67 into 66.7 and 100 into 100.0.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
  return std::string(buffer, result.ptr);
}

// Shortest form of the value's own type: 300 for an integer, 300.0 for a double.
std::string plain_number(const Json& value, const std::string& fallback) {
  // The integer test comes first so that 300 stays "300" and does not gain a decimal part. Null,
  // text and other types give the caller's fallback unchanged, which therefore has to be written
  // in the wanted form already, such as "300.0" for seconds or "10" for a count.
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return json_number_text(value.get<double>());
  return fallback;
}

// At most 6 significant digits, no trailing zeros: 50, 12.5, 10.
std::string general_number(const Json& value, double fallback) {
  const double number = value.is_number() ? value.get<double>() : fallback;
  return to_chars_text(number, std::chars_format::general, 6);
}

// A number stored as text, such as "10", does not count as a number and gives the fallback too.
double number_or(const Json& value, double fallback) {
  return value.is_number() ? value.get<double>() : fallback;
}

// Member `key` of an object, or null.
const Json& member(const Json& object, const char* key) {
  // Static, because the function returns a reference that has to stay valid after the call. This
  // lets calls be nested: a missing outer member yields null, and looking inside null yields null
  // again. A found member is a reference into `object`, so `object` must outlive it and must not
  // be changed meanwhile.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Strings come back without quotes, null or a missing member as empty text, and other values as
// their compact JSON text, so a numeric id 7 reads as "7". The result is raw text: callers that
// put it into HTML escape it themselves.
std::string text_member(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json_text(value, JsonStyle::Compact);
}

// Integers are read directly, without a detour through double that could round large values.
// Fractions are cut towards zero, so 3.9 counts as 3; missing, null or text members count as 0.
std::int64_t count_member(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

// ---- preparation ----

void copy_keeping_time(const fs::path& from, const fs::path& to) {
  try {
    copy_file_with_time(from, to);
  } catch (const fs::filesystem_error& e) {
    // Passes the system's error code on with a message that names the source file. Only filesystem
    // errors are reworded here; other exceptions leave the function as they are.
    fail_file("Datei konnte nicht kopiert werden: " + path_text(from), e.code());
  }
}

// Maps each scene id to a pointer into `records`, so the vector must outlive the map and must not
// grow meanwhile. emplace leaves an existing entry alone: when two records share an id, the first
// one is used.
std::map<std::string, const ImageRecord*> records_by_scene(const std::vector<ImageRecord>& records) {
  std::map<std::string, const ImageRecord*> result;
  for (const auto& record : records) result.emplace(record.scene_id, &record);
  return result;
}

// Keeps the order and any repeats of the list, because a timelapse takes its frames in this order.
// Entries that are not strings are dropped, and a proposal without a list gives an empty result.
std::vector<std::string> scene_ids_of(const Json& proposal) {
  std::vector<std::string> ids;
  const Json& scenes = member(proposal, "sceneIds");
  if (!scenes.is_array()) return ids;
  for (const auto& scene : scenes) {
    if (scene.is_string()) ids.push_back(scene.get<std::string>());
  }
  return ids;
}

// The same timelapse can stand both in the top-level "proposals" and in the "timelapses" of a
// station, so both places are searched and every match gets the path. Id and kind must both fit,
// which leaves a proposal of another kind with the same id untouched.
void set_timelapse_asset(Json& data, const std::string& proposal_id, const std::string& asset) {
  auto set_in = [&](Json& list) {
    if (!list.is_array()) return;
    for (auto& proposal : list) {
      if (proposal.is_object() && text_member(proposal, "id") == proposal_id &&
          text_member(proposal, "kind") == "timelapse") {
        proposal["asset"] = asset;
      }
    }
  };
  // The contains test comes before the index, because indexing a changeable JSON object with an
  // absent key would add a null member, and that would end up in the written data file.
  if (data.contains("proposals")) set_in(data["proposals"]);
  if (data.contains("stations") && data["stations"].is_array()) {
    for (auto& station : data["stations"]) {
      if (station.is_object() && station.contains("timelapses")) set_in(station["timelapses"]);
    }
  }
}

}  // namespace

// Connects the two image steps to the functions that do the real work. The builder in `detail`
// takes them as a parameter, so a caller can supply others and run the rest of the build
// unchanged.
ReportImageWriters default_report_image_writers() {
  ReportImageWriters writers;
  writers.write_images = [](const ReportImagePlan& plan, const ProgressCallback& progress) {
    write_report_images(plan, progress);
  };
  writers.prepare_floorplan = [](const std::optional<fs::path>& source, int page,
                                 const fs::path& destination,
                                 const ProgressCallback& progress) -> Json {
    std::optional<Json> description = prepare_floorplan(source, page, destination, progress);
    // An absent description becomes JSON null. The page builder tests "floorplan" for null to
    // decide whether a plan is shown, so the two have to agree on this form.
    return description ? std::move(*description) : Json(nullptr);
  };
  return writers;
}

fs::path report_asset_dir() { return resource_root() / "kalvo_tour" / "proposal_assets"; }

fs::path report_logo_source() { return resource_root() / "assets" / "kalvo-tour-logo.png"; }

// Case is folded before hashing, so spellings of a folder that differ only in case share one key.
// The first 20 hex digits, 80 bits of the digest, are kept. Changing the folding or the length
// gives every folder a new key.
std::string selection_key(const fs::path& image_dir) {
  return sha256_hex(casefold(path_text(image_dir))).substr(0, 20);
}

ProposalReportResult build_proposal_report(const Json& analysis,
                                           const std::vector<ImageRecord>& records,
                                           const ProposalReportOptions& options,
                                           const ProgressCallback& progress) {
  return detail::build_proposal_report(analysis, records, options,
                                       default_report_image_writers(), progress);
}

namespace detail {

namespace {

// True when the report folder holds an earlier report that goes into a backup; false when it is
// absent or empty. A non-empty folder without the marker is refused and left as it is.
bool holds_earlier_report(const fs::path& report_dir) {
  std::error_code ec;
  // symlink_status looks at the link itself. A link whose target is gone thus counts as present
  // and fails the folder test below, where following it would make the path look absent.
  if (!fs::exists(fs::symlink_status(report_dir, ec))) return false;
  if (!fs::is_directory(report_dir, ec)) {
    fail_os("Der Vorschlagsordner ist kein Ordner: " + path_text(report_dir));
  }
  if (content_entries(report_dir).empty()) return false;
  if (!fs::is_regular_file(report_dir / REPORT_MARKER, ec)) {
    fail_run("Der Vorschlagsordner ist nicht leer und stammt nicht vom Kalvo-Generator: " +
             path_text(report_dir));
  }
  return true;
}

// What a report is made of, resolved.
struct ReportInputs {
  // Holds references only, so it must not outlive the objects it was built from.
  // build_proposal_report creates it as a temporary in the call, which lives until
  // write_report_files returns.
  const Json& analysis;
  const std::vector<ImageRecord>& records;
  const Json& selection;
  const fs::path& image_dir;
  const std::optional<fs::path>& floorplan;
  const fs::path& report_dir;  ///< Where the report will be (earlier images are kept from it).
};

// Writes the whole report into `stage`: data, images, page, assets, selection and marker.
void write_report_files(const fs::path& stage, const ReportInputs& in,
                        const ProposalReportOptions& options, const ReportImageWriters& writers,
                        const ProgressCallback& progress) {
  const Json& analysis = in.analysis;
  const Json& selection = in.selection;
  const fs::path& image_dir = in.image_dir;
  const std::optional<fs::path>& floorplan = in.floorplan;
  const fs::path& report_dir = in.report_dir;
  // The floor plan and the logo are both written into this folder further down, so it has to exist
  // first.
  make_folders(stage / "assets");

  // A copy, since the analysis is const and the image plan below still reads it in its original
  // form. The copy keeps growing until the GIF paths are entered, so nothing may be written from
  // it before that.
  Json data = analysis;
  data["title"] = options.title;
  Json source = Json::object();
  source["imageDirectory"] = path_text(image_dir);
  // Folder and page number are null together, so a page number never appears without a plan, even
  // though the option itself always holds a value.
  source["floorplan"] = floorplan ? Json(path_text(*floorplan)) : Json(nullptr);
  source["floorplanPage"] = floorplan ? Json(options.floorplan_page) : Json(nullptr);
  data["source"] = std::move(source);
  data["selection"] = selection;
  data["selectionKey"] = selection_key(image_dir);
  Json tiles = Json::object();
  // The braces are literal text, the usual placeholders for zoom, column and row of a map tile.
  // The server text is joined directly to the slash, so it should not end in one itself.
  tiles["urlTemplate"] = options.map_tiles.server + "/{z}/{x}/{y}.png";
  tiles["attribution"] = "© OpenStreetMap-Mitwirkende";
  tiles["copyrightUrl"] = options.map_tiles.copyright_url;
  data["mapTiles"] = std::move(tiles);
  Json floorplan_description = writers.prepare_floorplan(
      options.floorplan, options.floorplan_page, stage / "assets" / "floorplan.png", progress);
  data["floorplan"] = std::move(floorplan_description);

  // Planned against the stage, so all destinations lie there and the present report is not touched
  // while images are made.
  ReportImagePlan images = report_image_plan(analysis, in.records, stage);
  images.root = stage;
  // The old report stays in place until the commit, so its images can still be read from
  // report_dir here. An explicitly given folder takes precedence.
  images.earlier = options.earlier_images ? *options.earlier_images : report_dir;
  writers.write_images(images, progress);
  // The next build's scan takes the measures of unchanged photos from here.
  write_measure_memo(stage / SCAN_MEASURES_RECORD, in.records);
  for (const auto& job : images.timelapses) {
    // The plan names each GIF after its proposal id plus ".gif", so the stem gives the id back.
    // Only the last extension is removed: "a.b.gif" yields "a.b". Timelapses without a job are not
    // visited and get no path from this loop.
    const std::string id = job.destination.stem().string();
    set_timelapse_asset(data, id, "timelapses/" + id + ".gif");
  }

  // All page assets are checked before the first one is copied, so an incomplete installation is
  // reported once with the asset folder, rather than as a failed copy of some single file.
  const fs::path asset_dir = report_asset_dir();
  for (const char* name : REPORT_ASSET_FILES) {
    std::error_code ec;
    if (!fs::is_regular_file(asset_dir / name, ec)) {
      fail_not_found("Assets der Vorschlagsseite fehlen: " + path_text(asset_dir));
    }
  }
  for (const char* name : REPORT_ASSET_FILES) copy_keeping_time(asset_dir / name, stage / name);
  // The logo changes its name on the way: the page refers to it as assets/report-logo.png, both as
  // icon and as header image.
  copy_keeping_time(report_logo_source(), stage / "assets" / "report-logo.png");

  // From here on `data` is final. The data file and the page, which embeds the same JSON, are
  // written from it one after the other and therefore agree.
  write_json_file(stage / REPORT_DATA_FILENAME, data);
  write_selection(stage, selection, options.clock);
  atomic_write(stage / "index.html", report_page_html(data));

  // Written last, since holds_earlier_report takes this file as proof of an earlier report: a
  // stage that broke off halfway does not carry it. The time is copied from the analysis, not read
  // from the clock, and is null when the analysis has none.
  Json marker = Json::object();
  marker["generator"] = REPORT_GENERATOR;
  marker["generatedAt"] = member(analysis, "generatedAt");
  write_json_file(stage / REPORT_MARKER, marker);
}

}  // namespace

ProposalReportResult build_proposal_report(const Json& analysis,
                                           const std::vector<ImageRecord>& records,
                                           const ProposalReportOptions& options,
                                           const ReportImageWriters& writers,
                                           const ProgressCallback& progress) {
  const fs::path report_dir = resolve_user_path(options.report_dir);
  const fs::path image_dir = resolve_user_path(options.image_dir);
  const std::optional<fs::path> floorplan =
      options.floorplan ? std::optional<fs::path>(resolve_user_path(*options.floorplan))
                        : std::nullopt;

  // The new report is written beside the old one and swapped in when complete, so that an
  // interrupted run leaves the previous report, with the user's selection, where it was.
  finish_interrupted_swap(report_dir, FolderKind::report, options.clock, progress, true);
  // Only prepared here; begin() follows after the checks. Everything in between, reading the
  // selection and testing the folder, therefore still works on the present report.
  FolderReplacement replacement(report_dir);

  // Read before the folder moves away, so the user's choice survives a rebuild.
  const std::optional<std::string> saved =
      options.selection ? std::nullopt : saved_selection_bytes(report_dir);
  // The raw bytes in `saved` are the baseline the commit later hands to carry_newer_selection.
  // They are read before the selection is loaded, so a save that falls between the two reads
  // differs from them. A selection given in the options replaces the stored one, and then neither
  // the baseline nor the later comparison is used.
  const Json selection =
      options.selection ? normalize_selection(*options.selection) : load_selection(report_dir);

  // Refuses a folder that is not an earlier report, or whose backup could not be made, before
  // anything is written.
  if (holds_earlier_report(report_dir)) {
    check_backup_root(backup_root_of(report_dir, FolderKind::report));
  }
  const fs::path& stage = replacement.begin();
  // Messages about staged files name the report folder the user knows.
  const ProgressCallback staged_progress = [&](const std::string& line) {
    report(progress, replacement.as_final(line));
  };
  try {
    write_report_files(stage, ReportInputs{.analysis = analysis,
                                           .records = records,
                                           .selection = selection,
                                           .image_dir = image_dir,
                                           .floorplan = floorplan,
                                           .report_dir = report_dir},
                       options, writers, staged_progress);
  } catch (...) {
    replacement.rethrow_as_final();
  }

  // A choice the user saved on the page while this report was written is the newest one.
  bool carried = false;
  // `carried` is set inside the callback but reported only after the commit has returned, so the
  // message names the file at its final place. With a selection from the options it stays false
  // and no message appears.
  const auto previous = replacement.commit([&] {
    if (!options.selection) carried = carry_newer_selection(report_dir, stage, saved);
  });
  if (carried) {
    report(progress, "Während des Laufs gespeicherte Auswahl übernommen: " +
                         path_text(report_dir / SELECTION_FILENAME));
  }
  // The previous report reaches its backup only now, in one step: the backup line is true
  // when printed, and a stopped run leaves no empty backup folder.
  std::optional<fs::path> backup;
  if (previous) {
    const PreviousContents kept = back_up_previous(
        *previous, report_dir, FolderKind::report, backup_stamp(now_local(options.clock)), progress);
    // The new report is already in place at this point, so a failed backup gives a warning line
    // and not an error, and the result is still returned. Without a previous report `backup` stays
    // empty.
    if (!kept.failure.empty()) report(progress, backup_failure_warning(*previous, FolderKind::report, kept.failure));
    backup = kept.backup;
  }
  // Both paths are built from report_dir, not from the stage, because the files have their final
  // place after the commit.
  const fs::path index_file = report_dir / "index.html";
  const fs::path data_file = report_dir / REPORT_DATA_FILENAME;
  return ProposalReportResult{
      .index_file = index_file, .data_file = data_file, .backup_dir = backup};
}

// Only lists the work and touches no files: one thumbnail per record, one large preview per scene
// used by a proposal, one GIF per timelapse with enough members. Files are named after scene or
// proposal ids, so these must be unique or two jobs would share a destination.
ReportImagePlan report_image_plan(const Json& analysis, const std::vector<ImageRecord>& records,
                                  const fs::path& report_dir) {
  ReportImagePlan plan;
  const std::size_t n = records.size();
  for (std::size_t i = 0; i < n; ++i) {
    plan.thumbnails.push_back(ReportImageJob{
        .record = records[i],
        .destination = report_dir / "thumbnails" / (records[i].scene_id + ".jpg"),
        .message = "Erzeuge Vorschaubild " + std::to_string(i + 1) + "/" + std::to_string(n) +
                   ": " + records[i].filename()});
  }

  const auto by_scene = records_by_scene(records);
  const Json& proposals = member(analysis, "proposals");
  std::set<std::string> preview_ids;  // ascending as texts
  std::vector<const Json*> timelapses;
  if (proposals.is_array()) {
    for (const auto& proposal : proposals) {
      for (const auto& id : scene_ids_of(proposal)) {
        // An image used in several proposals gets a single preview thanks to the set, and ids
        // without a record are left out, which makes the lookup with at() below certain to
        // succeed.
        if (by_scene.count(id) != 0) preview_ids.insert(id);
      }
      if (text_member(proposal, "kind") == "timelapse") timelapses.push_back(&proposal);
    }
  }
  std::size_t i = 0;
  for (const auto& id : preview_ids) {
    const ImageRecord& record = *by_scene.at(id);
    plan.previews.push_back(ReportImageJob{
        .record = record,
        .destination = report_dir / "previews" / (id + ".jpg"),
        .message = "Erzeuge große Vorschau " + std::to_string(++i) + "/" +
                   std::to_string(preview_ids.size()) + ": " + record.filename()});
  }

  // Position and total count all timelapse proposals, including those without a GIF. If the second
  // of three has too few members, the messages read 1/3 and 3/3.
  for (std::size_t t = 0; t < timelapses.size(); ++t) {
    const Json& proposal = *timelapses[t];
    std::vector<ImageRecord> members;
    for (const auto& id : scene_ids_of(proposal)) {
      const auto found = by_scene.find(id);
      if (found != by_scene.end()) members.push_back(*found->second);
    }
    // Too few members among the given images: no GIF, the position still counts.
    if (members.size() < TIMELAPSE_GIF_MIN_MEMBERS) continue;
    double fps = number_or(member(proposal, "playbackFps"), 10.0);
    // A rate of zero gives no usable time per frame, so it is treated like a missing or
    // non-numeric one and becomes 10.
    if (fps == 0.0) fps = 10.0;
    // Must be built before the job, because the initializer moves `members` away first and front()
    // would then have nothing to read.
    std::string message = "Erzeuge Zeitraffer " + std::to_string(t + 1) + "/" +
                          std::to_string(timelapses.size()) + ": " + members.front().filename();
    plan.timelapses.push_back(TimelapseJob{
        .records = std::move(members),
        .destination = report_dir / "timelapses" / (text_member(proposal, "id") + ".gif"),
        .playback_fps = fps,
        .message = std::move(message)});
  }
  return plan;
}

// Prepares the JSON for a script element, whose content browsers do not decode as HTML entities,
// so html_escape would damage it. JSON's own escapes are used instead: parsing turns them back
// into the same characters.
std::string embedded_json(const Json& data) {
  const std::string compact = json_text(data, JsonStyle::Compact);
  std::string out;
  out.reserve(compact.size() + 64);
  // "<" only occurs inside JSON strings, so both replacements keep the same document.
  for (std::size_t i = 0; i < compact.size(); ++i) {
    // A "</script>" inside a text would end the element early. "</b>" becomes "<\/b>", and the
    // extra step of `i` skips the slash that has just been written.
    if (compact[i] == '<' && compact.compare(i, 2, "</") == 0) {
      out += "<\\/";
      ++i;
    } else if (compact[i] == '<' && compact.compare(i, 4, "<!--") == 0) {
      out += "\\u003c";
    } else {
      out += compact[i];
    }
  }
  return out;
}

std::string report_page_html(const Json& data) {
  const Json& stats = member(data, "stats");
  const Json& method = member(data, "method");
  const Json& source = member(data, "source");
  const Json& tiles = member(data, "mapTiles");
  const std::string title = text_member(data, "title");
  const bool has_plan = !member(data, "floorplan").is_null();
  // The escaped title is used for both the heading and the browser title. When it is empty, the
  // browser title is the fixed name alone, without a leading dash.
  const std::string esc_title = html_escape(title);
  const std::string page_title =
      title.empty() ? "Rundgangsvorschläge" : esc_title + " – Rundgangsvorschläge";
  const std::string copyright_url = html_escape(text_member(tiles, "copyrightUrl"));

  const std::int64_t hidden = count_member(stats, "duplicateImages") +
                              count_member(stats, "derivedImages");
  const std::string gps =
      to_chars_text(number_or(member(stats, "gpsCoveragePercent"), 0.0),
                    std::chars_format::fixed, 1);
  // Inserts `number` and `label` unescaped, so callers may only pass number forms and fixed
  // markup.
  auto fact = [](const std::string& number, const char* label) {
    return "        <div class=\"fact\"><strong>" + number + "</strong>" + label + "</div>\n";
  };

  // Prefers "locationGapSeconds" and falls back to "stationGapSeconds"; if both are missing,
  // plain_number prints 300.0. Only null counts as missing, so a gap of 0 is kept and shown.
  const Json& location_gap = member(method, "locationGapSeconds").is_null()
                                 ? member(method, "stationGapSeconds")
                                 : member(method, "locationGapSeconds");
  const std::string grouping =
      html_escape(text_member(method, "grouping")) +
      ". Ein Aufnahmeort benötigt mindestens zwei unterschiedliche Bilder mit höchstens " +
      plain_number(location_gap, "300.0") +
      " Sekunden Abstand zwischen zwei Bildern und höchstens " +
      plain_number(member(method, "stationRadiusMeters"), "12.0") +
      " Metern GPS-Abstand. Neuer Aufnahmeabschnitt nach " +
      plain_number(member(method, "sessionGapSeconds"), "300.0") + " Sekunden.";
  const std::string cleanup =
      std::to_string(count_member(stats, "duplicateImages")) + " Dubletten und " +
      std::to_string(count_member(stats, "derivedImages")) +
      " Vorschau-/Exportbilder wurden ausgeblendet. Pro sichtbarer Datums-/Uhrzeitsekunde bleibt "
      "genau ein kanonischer Dateiname.";
  // The tolerance goes through general_number, so 50.0 appears as 50. It means the same as in
  // regular_windows: with 50 percent and a smallest interval of 10 seconds, the largest may be 15
  // seconds.
  const std::string timelapse =
      "Mindestens " + plain_number(member(method, "timelapseMinimumImages"), "10") +
      " Bilder desselben Blickwinkels. Das größte Aufnahmeintervall darf höchstens " +
      general_number(member(method, "timelapseIntervalTolerancePercent"), 50.0) +
      " % über dem kleinsten liegen. Das GIF läuft mit " +
      general_number(member(method, "timelapsePlaybackFps"), 10.0) +
      " Bildern pro Sekunde und zeigt die Aufnahmezeit in jedem Bild.";
  const std::string map_note = html_escape(
      has_plan ? "OpenStreetMap bildet den Hintergrund. Der Grundriss wird halbtransparent "
                 "darübergelegt; seine automatische Ausrichtung ist nur ein Vorschlag."
               : "OpenStreetMap bildet bei vorhandenen GPS-Daten den Hintergrund. "
                 "Abschnittswechsel und unrealistische GPS-Sprünge werden nicht verbunden. Ohne "
                 "GPS erscheint eine relative Skizze.");

  std::string html;
  html.reserve(16384);
  // The style sheet and script are named literally here, and only the files in REPORT_ASSET_FILES
  // and the logo are copied, so a renamed asset has to be changed in both places.
  html +=
      "<!doctype html>\n"
      "<html lang=\"de\">\n"
      "<head>\n"
      "  <meta charset=\"utf-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <meta name=\"description\" content=\"Lokale Zeit- und GPS-Analyse mit vorgeschlagenen "
      "360-Grad-Rundgängen\">\n"
      "  <title>" + page_title + "</title>\n"
      "  <link rel=\"icon\" href=\"assets/report-logo.png\" type=\"image/png\">\n"
      "  <link rel=\"stylesheet\" href=\"proposals-v3.css\">\n"
      "  <script src=\"proposals-v3.js\" defer></script>\n"
      "</head>\n"
      "<body>\n"
      "  <header class=\"site-header\">\n"
      "    <img src=\"assets/report-logo.png\" alt=\"Logo des Kalvo-Rundgang Generators\">\n"
      "    <div>\n"
      "      <h1>" + esc_title + "</h1>\n"
      "      <p>Aufnahmeorte und Zeitraffer aus Aufnahmezeit, GPS und Bildvergleich</p>\n"
      "    </div>\n"
      "  </header>\n"
      "  <main class=\"shell\">\n"
      "    <section class=\"summary\">\n"
      "      <p class=\"eyebrow\">Analyseübersicht</p>\n"
      "      <h2>Vorschläge sind Aufnahmeorte oder Zeitraffer</h2>\n"
      "      <p>Ein Aufnahmeort enthält mindestens zwei unterschiedliche Blickwinkel innerhalb des "
      "eingestellten Zeitfensters. Ein Zeitraffer benötigt mindestens zehn gleichartige "
      "Blickwinkel mit regelmäßigem Aufnahmeintervall.</p>\n"
      "      <div class=\"facts\">\n";
  // plain_number keeps the stored type, so 12.0 would show as "12.0", while the counts through
  // count_member are always whole numbers.
  html += fact(plain_number(member(stats, "images"), "0"), "eindeutige Bilder");
  html += fact(std::to_string(count_member(stats, "locationProposals")), "Aufnahmeorte");
  html += fact(std::to_string(count_member(stats, "timelapseProposals")), "Zeitraffer");
  html += fact(plain_number(member(stats, "sessions"), "0"), "Aufnahmeabschnitte");
  html += fact(gps + " %", "GPS-Abdeckung");
  html += fact(std::to_string(hidden), "Kopien ausgeblendet");
  html +=
      "      </div>\n"
      "    </section>\n"
      "    <section class=\"selection-bar\" aria-labelledby=\"selection-heading\">\n"
      "      <div>\n"
      "        <p class=\"eyebrow\">Auswahl für den späteren Rundgang</p>\n"
      "        <h2 id=\"selection-heading\">Vorschläge und Bilder per Klick ein- oder "
      "ausgrauen</h2>\n"
      "        <p id=\"selection-summary\" class=\"selection-summary\" role=\"status\"></p>\n"
      "      </div>\n"
      "      <div class=\"selection-actions\">\n"
      "        <button id=\"undo-selection\" type=\"button\" disabled>Rückgängig</button>\n"
      "        <button id=\"reset-selection\" type=\"button\">Alles verwenden</button>\n"
      "        <span id=\"save-status\" class=\"save-status\">Auswahl wird lokal gespeichert</span>\n"
      "      </div>\n"
      "    </section>\n"
      "    <details id=\"ordering-disclosure\" class=\"ordering-disclosure\">\n"
      "      <summary>Globale Reihenfolge und Karte anzeigen</summary>\n"
      "      <div class=\"route-grid\">\n"
      "        <section class=\"route-panel\" aria-labelledby=\"routes-heading\">\n"
      "          <p class=\"eyebrow\">Reihenfolge, nicht Ortsvorschlag</p>\n"
      "          <h2 id=\"routes-heading\">Darstellung sortieren</h2>\n"
      "          <label for=\"ordering-select\">Globale Reihenfolge</label>\n"
      "          <select id=\"ordering-select\"></select>\n"
      "          <p id=\"route-description\" class=\"muted\"></p>\n"
      "        </section>\n"
      "        <section class=\"route-detail\">\n"
      "          <div class=\"map-panel\">\n"
      "            <p class=\"eyebrow\">Übersicht der Reihenfolge</p>\n"
      "            <h2 id=\"route-title\"></h2>\n"
      "            <div id=\"route-meta\" class=\"route-meta\"></div>\n"
      "            <div id=\"route-map-wrap\" class=\"" +
      std::string(has_plan ? "map-wrap has-plan" : "map-wrap") + "\">\n"
      "              <div id=\"osm-tiles\" class=\"osm-tiles\" aria-hidden=\"true\"></div>\n";
  // Without a plan there is no image file to point to, and the tag would show a broken picture.
  // The floor plan writer must therefore return a description only when it has written
  // assets/floorplan.png.
  if (has_plan) {
    html +=
        "              <img class=\"floorplan-overlay\" src=\"assets/floorplan.png\" "
        "alt=\"Optionaler Grundriss als Kartenüberlagerung\">\n";
  }
  // The download links near the end name the data and selection files literally, whereas the files
  // are written under names held in constants. Both must match, or the links lead nowhere.
  html +=
      "              <canvas id=\"route-map\" aria-label=\"OpenStreetMap-Karte der "
      "vorgeschlagenen Aufnahmereihenfolge\"></canvas>\n"
      "              <div id=\"map-markers\" class=\"map-markers\"></div>\n"
      "              <p class=\"osm-attribution\">&copy; <a href=\"" + copyright_url +
      "\" target=\"_blank\" rel=\"noopener\">OpenStreetMap-Mitwirkende</a></p>\n"
      "            </div>\n"
      "            <p class=\"map-note\">" + map_note + "</p>\n"
      "          </div>\n"
      "        </section>\n"
      "      </div>\n"
      "    </details>\n"
      "    <section class=\"proposal-panel\">\n"
      "      <p class=\"eyebrow\">Getrennt nach Datum, Abschnitt und Vorschlagstyp</p>\n"
      "      <h2 id=\"proposal-heading\">Aufnahmeorte und Zeitraffer ansehen</h2>\n"
      "      <p class=\"muted\">Öffnen Sie jeden Vorschlag per Klick. Zeitraffer erscheinen groß; "
      "für Aufnahmeorte lädt die Seite die Bilder mit Fortschrittsbalken und berechnet weiche "
      "Übergänge. Die separate Auswahl-Schaltfläche graut einen Vorschlag aus.</p>\n"
      "      <div id=\"date-sections\" class=\"date-sections\"></div>\n"
      "    </section>\n"
      "    <section class=\"method-panel\">\n"
      "      <p class=\"eyebrow\">Nachvollziehbarkeit</p>\n"
      "      <h2>Methode und Quelldaten</h2>\n"
      "      <p><strong>Bilderordner:</strong> <code>" +
      html_escape(text_member(source, "imageDirectory")) + "</code></p>\n"
      "      <p><strong>Gruppierung:</strong> " + grouping + "</p>\n"
      "      <p><strong>Bereinigung:</strong> " + cleanup + "</p>\n"
      "      <p><strong>Zeitraffer:</strong> " + timelapse + "</p>\n"
      "      <p>" + html_escape(text_member(method, "gpsNote")) + "</p>\n"
      "      <div class=\"footer-links\">\n"
      "        <a href=\"route-proposals.json\" download>Analysedaten als JSON</a>\n"
      "        <a href=\"route-selection.json\" download>Aktuelle Auswahl als JSON</a>\n"
      "        <a href=\"#recommended\">Empfohlene Reihenfolge anzeigen</a>\n"
      "      </div>\n"
      "    </section>\n"
      "  </main>\n"
      "  <dialog id=\"proposal-viewer\" class=\"proposal-viewer\" "
      "aria-labelledby=\"viewer-title\">\n"
      "    <div class=\"viewer-header\">\n"
      "      <div>\n"
      "        <p id=\"viewer-kind\" class=\"eyebrow\"></p>\n"
      "        <h2 id=\"viewer-title\">Vorschau</h2>\n"
      "      </div>\n"
      "      <button id=\"viewer-close\" type=\"button\" title=\"Große Vorschau schließen\">"
      "Schließen</button>\n"
      "    </div>\n"
      "    <div id=\"viewer-progress-wrap\" class=\"viewer-progress-wrap\">\n"
      "      <label id=\"viewer-progress-label\" for=\"viewer-progress\">Vorschau wird vorbereitet "
      "…</label>\n"
      "      <progress id=\"viewer-progress\" max=\"100\" value=\"0\"></progress>\n"
      "    </div>\n"
      "    <div id=\"viewer-stage\" class=\"viewer-stage\" aria-live=\"polite\"></div>\n"
      "    <div id=\"viewer-controls\" class=\"viewer-controls\" hidden>\n"
      "      <button id=\"viewer-previous\" type=\"button\">Zurück</button>\n"
      "      <button id=\"viewer-play\" type=\"button\">Pause</button>\n"
      "      <button id=\"viewer-next\" type=\"button\">Weiter</button>\n"
      "      <span id=\"viewer-caption\"></span>\n"
      "    </div>\n"
      "  </dialog>\n"
      "  <script id=\"route-data\" type=\"application/json\">" + embedded_json(data) +
      "</script>\n"
      "</body>\n"
      "</html>\n";
  return html;
}

}  // namespace detail
}  // namespace kalvo_tour
