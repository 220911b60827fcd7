#include "kalvo_tour/proposal_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/folder_swap.hpp"
#include "support/fixed_clock.hpp"
#include "support/fake_writers.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

using testing::fixed_clock;
using testing::read_text;
using testing::fake_writers;
using testing::TempDir;
using testing::write_text;


// Lists ten ids, zero-padded to two digits: prefix "u" gives u01 to u09, then u10. They have to
// match the ids in sample_records() for a timelapse to count as complete. The asset starts as
// null, and the build fills it in when it writes a GIF.
Json timelapse(const std::string& id, const std::string& prefix) {
  Json ids = Json::array();
  for (int i = 1; i <= 10; ++i) ids.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i));
  return {{"id", id},          {"kind", "timelapse"}, {"sceneIds", ids},
          {"playbackFps", 0.0}, {"previewMode", "gif"}, {"asset", nullptr}};
}

// A small analysis document of the shape the route analysis writes. Proposal order: a
// timelapse with only half of its images among the records, a location, a full timelapse.
Json sample_analysis() {
  // Both timelapses appear twice below, under their station and among the proposals, because the
  // build has to set the asset in both places.
  const Json partial = timelapse("zeitraffer-punkt-001-01", "u");
  const Json full = timelapse("zeitraffer-punkt-002-01", "t");
  return {
      {"schemaVersion", 3},
      {"generatedAt", "2024-01-21T10:15:30+01:00"},
      {"method",
       {{"stationGapSeconds", 300.0},
        {"locationGapSeconds", 300.0},
        {"stationRadiusMeters", 12.0},
        {"sessionGapSeconds", 300.0},
        {"timelapseMinimumImages", 10},
        {"timelapseIntervalTolerancePercent", 50.0},
        {"timelapsePlaybackFps", 10.0},
        {"grouping", "Aufnahmeorte aus EXIF-Zeit & GPS"},
        {"gpsNote", "GPS in Gebäuden kann streuen und ist keine Vermessung."}}},
      {"stats",
       {{"images", 18},
        {"locationProposals", 1},
        {"timelapseProposals", 2},
        {"sessions", 1},
        {"gpsCoveragePercent", 42.9},
        {"duplicateImages", 2},
        {"derivedImages", 1}}},
      {"recommendedStrategy", "recommended"},
      {"stations",
       {{{"key", "punkt-001"}, {"timelapses", {partial}}},
        {{"key", "punkt-002"}, {"timelapses", {full}}}}},
      {"proposals",
       {partial,
        {{"id", "aufnahmeort-punkt-003-01"}, {"kind", "location"}, {"sceneIds", {"b", "a"}}},
        full}},
      {"excluded", Json::array()},
  };
}

// Of the partial timelapse, u01 to u05 exist and u06 to u10 do not. Record c belongs to no
// proposal, so it should get a thumbnail but no preview. That makes 3 + 10 + 5 = 18 records, the
// count the stats and the page facts use.
std::vector<ImageRecord> sample_records() {
  std::vector<std::string> ids = {"a", "b", "c"};
  for (int i = 1; i <= 10; ++i) ids.push_back((i < 10 ? "t0" : "t") + std::to_string(i));
  for (int i = 1; i <= 5; ++i) ids.push_back("u0" + std::to_string(i));
  std::vector<ImageRecord> records;
  for (const auto& id : ids) {
    records.push_back(ImageRecord{.source = "/fotos/" + id + ".JPG", .scene_id = id});
  }
  return records;
}

// A temporary output folder whose backups (below the source tree) are removed afterwards.
struct ReportFixture {
  // Must stay ahead of report_dir, whose initialiser uses it: members are initialised in the order
  // they are declared.
  TempDir dir;
  fs::path report_dir = dir / "rundgang-vorschlaege";
  // The body runs before dir is destroyed, so its path can still be used to find the backup root.
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~ReportFixture() {
    std::error_code ec;
    fs::remove_all(backup_root_for(dir.path()), ec);
  }
  // The photo folder is not created by these tests; its path just has to turn up in the report
  // data.
  ProposalReportOptions options() const {
    return {.report_dir = report_dir,
            .title = "Haus am See",
            .image_dir = dir / "Fotos",
            .clock = fixed_clock()};
  }
  // Feeds a fresh copy of the analysis and records into each build, so successive builds differ
  // only in the options and in what is already on disk. Without `lines` the progress text is
  // dropped.
  ProposalReportResult build(const ProposalReportOptions& options,
                             std::vector<std::string>* lines = nullptr) const {
    return detail::build_proposal_report(
        sample_analysis(), sample_records(), options, fake_writers(),
        [lines](const std::string& line) {
          if (lines) lines->push_back(line);
        });
  }
};

// Returns paths relative to root, hidden files included and directories left out. As a set, the
// result does not depend on the order in which the file system lists entries. The root must exist,
// or the iterator throws.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(root).string());
  }
  return files;
}

// Cuts at the last closing script tag, so the data block has to be the page's last script element.
// An unescaped closing tag inside the data would therefore stay in the returned text, where the
// escaping test can find it, instead of silently shortening the block.
std::string data_block(const std::string& html) {
  const std::string open = "<script id=\"route-data\" type=\"application/json\">";
  const auto start = html.find(open) + open.size();
  return html.substr(start, html.rfind("</script>") - start);
}

TEST(ProposalReport, WritesTheWholeFolderInOrder) {
  ReportFixture fx;
  // Calls the build directly, not through the fixture, to keep hold of the analysis passed in and
  // compare it with a copy afterwards. The assets must be set in the build's own data, not in the
  // caller's.
  const Json analysis = sample_analysis();
  const Json before = analysis;
  std::vector<std::string> lines;
  const auto result = detail::build_proposal_report(
      analysis, sample_records(), fx.options(), fake_writers(),
      [&](const std::string& line) { lines.push_back(line); });

  EXPECT_EQ(analysis, before);
  EXPECT_FALSE(result.backup_dir);
  EXPECT_EQ(result.index_file, fx.report_dir / "index.html");
  EXPECT_EQ(result.data_file, fx.report_dir / "route-proposals.json");

  std::set<std::string> expected = {
      ".kalvo-route-analysis.json", ".kalvo-scan-measures.json", "index.html", "route-proposals.json",
      "route-selection.json", "proposals-v2.css", "proposals-v2.js", "proposals-v3.css",
      "proposals-v3.js", "assets/report-logo.png", "previews/a.jpg", "previews/b.jpg",
      "timelapses/zeitraffer-punkt-002-01.gif"};
  // Every record has a thumbnail. The previews cover a and b from the location and the existing
  // images of both timelapses, the partial one included.
  for (const auto& record : sample_records()) {
    expected.insert("thumbnails/" + record.scene_id + ".jpg");
    if (record.scene_id[0] != 'c') expected.insert("previews/" + record.scene_id + ".jpg");
  }
  EXPECT_EQ(files_below(fx.report_dir), expected);  // no preview of c, no GIF of the partial one

  // Thumbnails in record order, previews by scene id, the skipped timelapse still counted.
  // The page's line is the caller's, once the report is where the user finds it.
  ASSERT_EQ(lines.size(), 18u + 17u + 1u);
  EXPECT_EQ(lines[0], "Erzeuge Vorschaubild 1/18: a.JPG");
  EXPECT_EQ(lines[18], "Erzeuge große Vorschau 1/17: a.JPG");
  EXPECT_EQ(lines[35], "Erzeuge Zeitraffer 2/2: t01.JPG");

  const Json data = read_json_file(result.data_file);
  // Compared as a vector because the order matters: the analysis keys come first in their own
  // order, followed by those the report adds.
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "generatedAt", "method", "stats",
                                            "recommendedStrategy", "stations", "proposals",
                                            "excluded", "title", "source", "selection",
                                            "selectionKey", "mapTiles", "floorplan"}));
  const std::string gif = "timelapses/zeitraffer-punkt-002-01.gif";
  EXPECT_EQ(data["proposals"][2]["asset"], gif);
  EXPECT_EQ(data["stations"][1]["timelapses"][0]["asset"], gif);
  EXPECT_TRUE(data["proposals"][0]["asset"].is_null());
  EXPECT_EQ(data["source"], (Json{{"imageDirectory", path_text(fx.dir / "Fotos")},
                                  {"floorplan", nullptr},
                                  {"floorplanPage", nullptr}}));
  EXPECT_TRUE(data["floorplan"].is_null());
  EXPECT_EQ(data["mapTiles"]["urlTemplate"], "https://tile.openstreetmap.org/{z}/{x}/{y}.png");
  EXPECT_EQ(data["mapTiles"]["attribution"], "© OpenStreetMap-Mitwirkende");
  EXPECT_EQ(data["selection"]["disabledImages"], Json::array());

  EXPECT_EQ(read_text(fx.report_dir / ".kalvo-route-analysis.json"),
            "{\n  \"generator\": \"kalvo-uebersicht\",\n"
            "  \"generatedAt\": \"2024-01-21T10:15:30+01:00\"\n}\n");
  // Equal times show that the copied asset keeps the modification time of its source instead of
  // getting the time of the copy.
  EXPECT_EQ(fs::last_write_time(fx.report_dir / "proposals-v2.js"),
            fs::last_write_time(report_asset_dir() / "proposals-v2.js"));
  // The page embeds the same document as the data file, so the two cannot drift apart.
  EXPECT_EQ(Json::parse(data_block(read_text(result.index_file))), data);
}

TEST(ProposalReport, RefusesAForeignFolderUntouched) {
  ReportFixture fx;
  write_text(fx.report_dir / "notizen.txt", "meins");
  try {
    fx.build(fx.options());
    FAIL() << "foreign folder accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Der Vorschlagsordner ist nicht leer und stammt nicht vom Kalvo-Generator: " +
                  path_text(fx.report_dir));
  }
  // The refusal has to come before any write: no marker, staged file or backup may appear next to
  // the user's note.
  EXPECT_EQ(files_below(fx.report_dir), std::set<std::string>{"notizen.txt"});
  EXPECT_FALSE(fs::exists(backup_root_for(fx.dir.path())));
}

TEST(ProposalReport, BacksUpEarlierReportsAndKeepsTheSelection) {
  ReportFixture fx;
  fx.build(fx.options());
  write_selection(fx.report_dir, {{"disabledProposals", {"aufnahmeort-punkt-003-01"}},
                                  {"disabledImages", {"t03"}}});
  // Read back through load_selection() so that later comparisons use the loaded form, not the
  // literal written above.
  const Json saved = load_selection(fx.report_dir);

  // Same second: the second backup gets the suffix -2.
  std::vector<std::string> lines;
  const auto second = fx.build(fx.options(), &lines);
  const fs::path root = backup_root_for(fx.dir.path()) / "route-proposals";
  ASSERT_TRUE(second.backup_dir);
  EXPECT_EQ(*second.backup_dir, root / backup_stamp(now_local(fixed_clock())));
  // Printed once the backup holds the previous report, as the run's last line.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Vorherige Rundgangsvorschläge gesichert: " +
                                         path_text(*second.backup_dir));
  EXPECT_EQ(load_selection(*second.backup_dir), saved);
  // Here just the two lists are compared, while the backup above must match the saved selection as
  // a whole.
  const Json kept = load_selection(fx.report_dir);
  EXPECT_EQ(kept["disabledProposals"], saved["disabledProposals"]);
  EXPECT_EQ(kept["disabledImages"], saved["disabledImages"]);
  EXPECT_EQ(read_json_file(second.data_file)["selection"]["disabledImages"], Json{"t03"});

  // A passed selection wins over the saved file.
  auto options = fx.options();
  // The passed selection replaces the saved one and is not merged with it: the proposal disabled
  // earlier is enabled again, and of the two image ids just "a" is kept.
  options.selection = Json{{"disabledImages", {"a", "a/b"}}};
  const auto third = fx.build(options);
  ASSERT_TRUE(third.backup_dir);
  EXPECT_EQ(third.backup_dir->filename(), backup_stamp(now_local(fixed_clock())) + "-2");
  EXPECT_EQ(load_selection(fx.report_dir)["disabledImages"], Json{"a"});
  EXPECT_EQ(load_selection(fx.report_dir)["disabledProposals"], Json::array());
}

// A run that fails, or is stopped at any step, leaves the previous report with the user's
// selection in place or the complete new one; the next run goes ahead and keeps the selection.
TEST(ProposalReport, InterruptedRunsKeepTheReportAndTheSelection) {
  ReportFixture fx;
  fx.build(fx.options());
  write_selection(fx.report_dir, {{"disabledImages", {"t03"}}});
  // The braces make a one-element array, not a string, so it can be compared with a loaded
  // disabledImages list.
  const Json kept = Json{"t03"};
  const fs::path root = backup_root_for(fx.dir.path()) / "route-proposals";
  const std::string stamp = backup_stamp(now_local(fixed_clock()));
  // Used just for the paths of the staging folder, the retired folder and the swap record; the
  // test sets up the interrupted states by hand at these places.
  const FolderReplacement names(fx.report_dir);
  auto no_leftovers = [&] {
    EXPECT_FALSE(fs::exists(names.staging()));
    EXPECT_FALSE(fs::exists(names.retired()));
  };

  // A failing image step: the earlier report stays as it was and no backup is left behind.
  const std::set<std::string> files_before = files_below(fx.report_dir);
  const std::string selection_before = read_text(fx.report_dir / SELECTION_FILENAME);
  ReportImageWriters failing = fake_writers();
  // Writes a partial thumbnail before failing, so the run has something to clear away.
  failing.write_images = [](const ReportImagePlan& plan, const ProgressCallback&) {
    write_text(plan.thumbnails.front().destination, "halb");
    fail_os("Der Datenträger ist voll.");
  };
  EXPECT_THROW(
      detail::build_proposal_report(sample_analysis(), sample_records(), fx.options(), failing, {}),
      Error);
  EXPECT_EQ(files_below(fx.report_dir), files_before);
  EXPECT_EQ(read_text(fx.report_dir / SELECTION_FILENAME), selection_before);
  no_leftovers();
  // The backup root may be missing or left empty; either way no backup remains from the failed
  // run.
  EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));

  // Stopped during the swap: part of the previous report already set aside, the complete new
  // one (with the selection it carries over) still staged, the swap record in its first phase.
  write_text(names.staging() / "index.html", "neu");
  write_text(names.staging() / REPORT_MARKER, "{}\n");
  fs::copy_file(fx.report_dir / SELECTION_FILENAME, names.staging() / SELECTION_FILENAME);
  fs::create_directories(names.retired());
  fs::rename(fx.report_dir / "index.html", names.retired() / "index.html");
  write_text(names.record(), "alt\n");
  std::vector<std::string> lines;
  auto result = fx.build(fx.options(), &lines);
  ASSERT_TRUE(result.backup_dir);
  EXPECT_EQ(lines.front(), "Vorherige Rundgangsvorschläge gesichert: " + path_text(root / stamp));
  EXPECT_EQ(load_selection(root / stamp)["disabledImages"], kept);
  EXPECT_TRUE(fs::is_regular_file(root / stamp / "index.html")) << "the swap was finished";
  EXPECT_EQ(read_text(root / (stamp + "-2") / "index.html"), "neu");
  EXPECT_EQ(*result.backup_dir, root / (stamp + "-2"));
  EXPECT_EQ(load_selection(fx.report_dir)["disabledImages"], kept);
  EXPECT_TRUE(fs::is_regular_file(fx.report_dir / REPORT_MARKER));
  EXPECT_FALSE(fs::exists(names.record()));
  no_leftovers();

  // Stopped after the swap, before the previous report reached its backup: it gets a backup of
  // its own before the run makes the usual one.
  write_text(names.retired() / "index.html", "alt");
  write_text(names.retired() / REPORT_MARKER, "{}\n");
  // Without this, lines[0] would still be the first line of the previous run.
  lines.clear();
  result = fx.build(fx.options(), &lines);
  ASSERT_TRUE(result.backup_dir);
  EXPECT_EQ(lines[0],
            "Vorherige Rundgangsvorschläge gesichert: " + path_text(root / (stamp + "-3")));
  EXPECT_EQ(read_text(root / (stamp + "-3") / "index.html"), "alt");
  EXPECT_EQ(lines.back(),
            "Vorherige Rundgangsvorschläge gesichert: " + path_text(*result.backup_dir));
  EXPECT_EQ(load_selection(*result.backup_dir)["disabledImages"], kept);
  EXPECT_EQ(load_selection(fx.report_dir)["disabledImages"], kept);
  no_leftovers();
}

TEST(ProposalReport, SelectionKeyIgnoresLetterCase) {
  const std::string key = selection_key("/Projekte/Straße/Fotos");
  EXPECT_EQ(key.size(), 20u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Plain lower-casing would keep "ß" and "ss" apart. The keys match only if the path is
  // case-folded, which turns both "ß" and "SS" into "ss".
  EXPECT_EQ(key, selection_key("/projekte/STRASSE/fotos"));
  EXPECT_NE(key, selection_key("/projekte/strasse/fotos2"));
}

TEST(ReportPage, EscapesTextsAndKeepsTheDataBlockClosed) {
  Json data = sample_analysis();
  data["title"] = "A & B <i>'x'</i>";
  data["source"] = {{"imageDirectory", "/fotos/\"Haus\" & Hof"}};
  // A file name with the sequences that matter to an HTML parser inside a script: a closing tag
  // would end the block early, and a comment opener followed by a script tag would keep the real
  // closing tag from ending it.
  data["excluded"] = {{{"file", "</script><!--<script>.jpg"}, {"reason", "x"}}};
  data["floorplan"] = nullptr;
  const std::string html = detail::report_page_html(data);

  EXPECT_NE(html.find("<title>A &amp; B &lt;i&gt;&#x27;x&#x27;&lt;/i&gt; – Rundgangsvorschläge"
                      "</title>"),
            std::string::npos);
  EXPECT_NE(html.find("<h1>A &amp; B &lt;i&gt;&#x27;x&#x27;&lt;/i&gt;</h1>"), std::string::npos);
  EXPECT_NE(html.find("<code>/fotos/&quot;Haus&quot; &amp; Hof</code>"), std::string::npos);
  EXPECT_NE(html.find("Aufnahmeorte aus EXIF-Zeit &amp; GPS. Ein Aufnahmeort"), std::string::npos);

  const std::string block = data_block(html);
  EXPECT_EQ(block.find("</"), std::string::npos);
  EXPECT_EQ(block.find("<!--"), std::string::npos);
  // JSON allows a slash to be written as \/, so the closing tag is broken up for the HTML parser
  // while a JSON parser still reads the original text.
  EXPECT_NE(block.find(R"("<\/script>)"), std::string::npos);
  // Browsers do not decode entities inside a script element, so an escaped ampersand would reach
  // the page's script as literal text.
  EXPECT_NE(block.find("\"A & B <i>'x'<\\/i>\""), std::string::npos);  // unescaped for HTML
  EXPECT_EQ(Json::parse(block), data);
}

TEST(ReportPage, ShowsFactsMethodAndFloorPlanVariants) {
  struct Case {
    const char* name;
    Json floorplan;
    const char* wrap;
    bool overlay;
    const char* note;
  };
  // The closing quote in the first wrap text matters: it keeps "map-wrap" from also matching the
  // class list of the page with a plan.
  const std::vector<Case> cases = {
      {"without plan", nullptr, "class=\"map-wrap\"", false,
       "OpenStreetMap bildet bei vorhandenen GPS-Daten den Hintergrund."},
      {"with plan", {{"asset", "assets/floorplan.png"}}, "class=\"map-wrap has-plan\"", true,
       "Der Grundriss wird halbtransparent darübergelegt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json data = sample_analysis();
    data["title"] = "";
    data["mapTiles"] = {{"copyrightUrl", "https://www.openstreetmap.org/copyright"}};
    data["floorplan"] = c.floorplan;
    const std::string html = detail::report_page_html(data);
    EXPECT_NE(html.find(std::string("id=\"route-map-wrap\" ") + c.wrap), std::string::npos);
    EXPECT_EQ(html.find("floorplan-overlay") != std::string::npos, c.overlay);
    EXPECT_NE(html.find(c.note), std::string::npos);
    EXPECT_NE(html.find("<title>Rundgangsvorschläge</title>"), std::string::npos);
    // The 3 hidden copies are the 2 duplicates plus the 1 derived image from the stats. Seconds
    // and metres keep their decimal (300.0, 12.0), while the tolerance and the playback rate,
    // stored as 50.0 and 10.0, are shown as whole numbers.
    for (const char* part : {
             "<div class=\"fact\"><strong>18</strong>eindeutige Bilder</div>",
             "<div class=\"fact\"><strong>42.9 %</strong>GPS-Abdeckung</div>",
             "<div class=\"fact\"><strong>3</strong>Kopien ausgeblendet</div>",
             "mit höchstens 300.0 Sekunden Abstand zwischen zwei Bildern und höchstens 12.0 "
             "Metern GPS-Abstand. Neuer Aufnahmeabschnitt nach 300.0 Sekunden.",
             "2 Dubletten und 1 Vorschau-/Exportbilder wurden ausgeblendet.",
             "Mindestens 10 Bilder desselben Blickwinkels. Das größte Aufnahmeintervall darf "
             "höchstens 50 % über dem kleinsten liegen. Das GIF läuft mit 10 Bildern pro Sekunde",
             "<p class=\"osm-attribution\">&copy; <a href=\"https://www.openstreetmap.org/"
             "copyright\" target=\"_blank\" rel=\"noopener\">OpenStreetMap-Mitwirkende</a></p>"}) {
      EXPECT_NE(html.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
}  // namespace kalvo_tour
