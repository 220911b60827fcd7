/*
 * Tests the analyze and build path at three levels: folder and statistics helpers called directly,
 * the option checks called in-process, and the whole program run on generated photos. The folder
 * tests share one pattern: an output folder is filled, a run moves its earlier content below
 * backup_root_for, and both places are compared. Those backups can lie outside the TempDir, so
 * tests that expect them take an output name of their own and declare a BackupCleanup before the
 * first run. The end-to-end tests run repeatedly into one folder, so later steps depend on the
 * report, selection or image record left by earlier ones.
 */
#include "kalvo_tour/builder.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/folder_swap.hpp"
#include "kalvo_tour/support/hash.hpp"
#include "kalvo_tour/support/json.hpp"
#include "support/fixtures.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

using testing::fixed_clock;
using testing::read_text;
using testing::TempDir;
using testing::write_text;


// Looks one level deep and includes hidden files such as markers. The set makes comparisons
// independent of directory order. A missing folder throws, so a caller that may meet one checks
// fs::exists first.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// An output folder name of its own: in development mode backups of all output folders with the
// same name share one folder below the source tree.
fs::path own_output(const TempDir& dir, const std::string& prefix) {
  return dir / (prefix + "-" + dir.path().filename().string());
}

// Removes the backups that runs below `folder` leave in the source tree.
struct BackupCleanup {
  // Computed before the run; the folder need not exist when the guard is destroyed.
  fs::path root;
  ~BackupCleanup() {
    // With an error code a failed removal does not throw out of the destructor, which would end
    // the whole test program. A folder that was never created is no error either.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The six entries differ only in their reason, so the counts follow from the German wording:
// rewording a reason in the scanner can change them. Two count as duplicates and two as derived,
// so at least two show up in the total alone.
TEST(Builder, ScanStatisticsCountCopiesAndPreviews) {
  ScanResult scan;
  for (const char* reason :
       {"exakte Dateikopie von R0010001.JPG", "Dateiname kennzeichnet eine Vorschau",
        "nahezu schwarzes Bild", "abgeleitete Vorschau in Ordner 'Thumbs'",
        "Mehrere Dateien am selben Aufnahmezeitpunkt; verwendet wird R1.JPG",
        "nicht lesbar: kaputt"}) {
    scan.excluded.push_back(ExcludedImage{.source = "/x.jpg", .reason = reason});
  }
  // The statistics are added to an existing "stats" object, whose "images" value must stay as it
  // is.
  Json analysis = {{"stats", {{"images", 4}}}, {"orderings", Json::array()}};
  detail::add_scan_statistics(analysis, scan);
  // Comparing the text instead of single values also fixes the key order: the old key first, the
  // new ones after it.
  EXPECT_EQ(json_text(analysis["stats"], JsonStyle::Compact),
            R"({"images": 4, "excludedImages": 6, "duplicateImages": 2, "derivedImages": 2})");
}

// A folder is cleared only if it shows a sign of the generator: the output marker, or a report
// folder that holds its own marker and is the sole entry. In the other cases the run must be
// refused with nothing moved.
TEST(Builder, PrepareOutputClearsOnlyFoldersItWrote) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative paths to create
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"unrelated file", {"notiz.txt"}, false},
      {"report folder without marker", {"rundgang-vorschlaege/index.html"}, false},
      {"report folder plus another entry",
       {"rundgang-vorschlaege/.kalvo-route-analysis.json", "notiz.txt"}, false},
      {"report folder with marker", {"rundgang-vorschlaege/.kalvo-route-analysis.json"}, true},
      {"marker with broken content", {".kalvo-tour-output.json", "index.html"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path out = own_output(dir, "Haus");
    // Declared after the TempDir and inside the loop, so the backups of one case are gone before
    // the next case starts.
    BackupCleanup cleanup{backup_root_for(out)};
    std::set<std::string> top;
    for (const auto& file : c.files) {
      // Markers get the same broken JSON as the other files, so the allowed cases pass only if a
      // marker counts by its presence and not by its content.
      write_text(out / file, "{kaputt");
      // Keeps the first path component, as entries_of sees it: "rundgang-vorschlaege/index.html"
      // is recorded as "rundgang-vorschlaege".
      top.insert(fs::path(file).begin()->string());
    }
    if (c.allowed) {
      const auto backup = detail::prepare_output(out, fixed_clock());
      ASSERT_TRUE(backup);
      // is_empty throws for a missing path, so this also requires that the output folder itself is
      // still there.
      EXPECT_TRUE(fs::is_empty(out));
      EXPECT_EQ(entries_of(*backup), top);
    } else {
      try {
        detail::prepare_output(out, fixed_clock());
        FAIL() << "folder accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::run_failure);
        EXPECT_EQ(std::string(e.what()),
                  "Der Ausgabeordner ist nicht leer und stammt nicht vom Kalvo-Generator: " +
                      path_text(out));
      }
      // The refusal has to come before the first move: the content is complete and not even an
      // empty backup folder exists.
      EXPECT_EQ(entries_of(out), top);
      EXPECT_FALSE(fs::exists(backup_root_for(out)));
    }
  }
}

TEST(Builder, PrepareOutputBacksUpWithStampsAndLegacyFolder) {
  TempDir dir;
  // The parent "neu" does not exist yet, so it has to be created as well. The last component keeps
  // the unique name, because the backup folder is named after it.
  const fs::path out = dir / "neu" / own_output(dir, "Haus").filename();
  BackupCleanup cleanup{backup_root_for(out)};
  EXPECT_FALSE(detail::prepare_output(out, fixed_clock()));  // created, nothing to back up
  EXPECT_TRUE(fs::is_directory(out));

  // The fixed clock makes the stamp predictable and gives both later runs the same one, which
  // forces the name collision tested below.
  const std::string stamp = backup_stamp(now_local(fixed_clock()));
  write_text(out / OUTPUT_MARKER, "{}");
  write_text(out / "index.html", "alt");
  write_text(out / "_backup" / "alt.txt", "sehr alt");
  const auto first = detail::prepare_output(out, fixed_clock());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, backup_root_for(out) / stamp);
  // "_backup" is absent here: a backup folder inside the output is moved to a legacy folder of its
  // own beside the stamped backup, not nested into it.
  EXPECT_EQ(entries_of(*first), (std::set<std::string>{OUTPUT_MARKER, "index.html"}));
  EXPECT_EQ(read_text(backup_root_for(out) / ("legacy-inside-output-" + stamp) / "alt.txt"),
            "sehr alt");

  // Same stamp again: the earlier backup must not be overwritten or merged, so the stamped folder
  // and the legacy folder both get the suffix "-2".
  write_text(out / OUTPUT_MARKER, "{}");
  write_text(out / "_backup" / "b.txt", "b");
  const auto second = detail::prepare_output(out, fixed_clock());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), stamp + "-2");
  EXPECT_TRUE(fs::exists(backup_root_for(out) / ("legacy-inside-output-" + stamp + "-2")));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(Builder, AnalyzeRefusesBadOptionsBeforeReading) {
  TempDir dir;
  struct Case {
    const char* name;
    BuildOptions options;
    std::string message;
  };
  // None of these folders exists, so the comparison cannot rely on the file system: "Fotos/." must
  // still count as "Fotos". In the first case the image folder is missing too, yet the profile is
  // reported, which shows that the options are checked first.
  const std::vector<Case> cases = {
      {"profile",
       {.image_dir = dir / "fehlt", .output_dir = dir / "out", .profile = dir / "p.json"},
       "Die automatische Zeit-/GPS-Analyse arbeitet ohne Projektprofil."},
      {"output is the image folder",
       {.image_dir = dir / "Fotos", .output_dir = dir / "Fotos" / "."},
       "Der Ausgabeordner darf nicht im Bilderordner liegen."},
      {"output inside the image folder",
       {.image_dir = dir / "Fotos", .output_dir = dir / "Fotos" / "Ausgabe"},
       "Der Ausgabeordner darf nicht im Bilderordner liegen."},
      // Allowed: the image folder below the output folder; the scan then finds no folder.
      {"image folder inside the output",
       {.image_dir = dir / "Projekt" / "Fotos", .output_dir = dir / "Projekt"},
       "Bilderordner nicht gefunden: " + path_text(dir / "Projekt" / "Fotos")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      analyze_project(c.options);
      FAIL() << "run accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A refused run must not leave an output folder behind. The cases share one TempDir, so a
    // folder made by an earlier case would show here as well.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "Fotos" / "Ausgabe"));
  }
}

TEST(Builder, AnalyzeCommandAppliesLowerBounds) {
  CommandArgs args;
  args.command = "analyze";
  // Each value lies below its limit and must come back as the limit itself, without an error: a
  // session gap of 5 becomes 30, a tolerance of -5 becomes 0.
  args.options.floorplan_page = 0;
  args.options.station_radius_m = 0;
  args.options.session_gap_seconds = 5;
  args.options.station_gap_seconds = 0;
  args.options.timelapse_min_images = 3;
  args.options.timelapse_interval_tolerance_percent = -5;
  const BuildOptions options = analyze_command_options(args);
  EXPECT_EQ(options.floorplan_page, 1);
  EXPECT_EQ(options.station_radius_m, 0.5);
  EXPECT_EQ(options.session_gap_seconds, 30.0);
  EXPECT_EQ(options.station_gap_seconds, 1.0);
  EXPECT_EQ(options.timelapse_min_images, 10);
  EXPECT_EQ(options.timelapse_interval_tolerance_percent, 0.0);
  // The remaining options were not given: the title falls back to the default, and the profile
  // stays empty, which analyze_project requires.
  EXPECT_EQ(options.title, std::optional<std::string>(DEFAULT_TITLE));
  EXPECT_EQ(options.timelapse_playback_fps, 10.0);
  EXPECT_FALSE(options.profile);
}

// Two capture points with two different views each, 20 s apart, plus an exact copy.
void write_demo_shoot(const fs::path& shoot) {
  using testing::PhotoSpec;
  // The copy repeats seed and capture time of the first photo, so the five files come down to four
  // images and one exclusion.
  testing::write_photos(
      shoot, {{"R0010001.JPG", PhotoSpec{.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
              {"R0010002.JPG", PhotoSpec{.seed = 2, .date_time_original = "2024:01:21 10:00:20"}},
              {"R0010003.JPG", PhotoSpec{.seed = 3, .date_time_original = "2024:01:21 11:00:00"}},
              {"R0010004.JPG", PhotoSpec{.seed = 4, .date_time_original = "2024:01:21 11:00:20"}},
              {"kopie/R0010001.JPG",
               PhotoSpec{.seed = 1, .date_time_original = "2024:01:21 10:00:00"}}});
}

TEST(Builder, AnalyzeCommandWritesTheReportAndKeepsTheSelectionOnRerun) {
  TempDir dir;
  const fs::path shoot = dir / "Fotos";
  const fs::path out = own_output(dir, "Ausgabe");
  const fs::path report = out / "rundgang-vorschlaege";
  BackupCleanup cleanup{backup_root_for(out)};
  write_demo_shoot(shoot);
  const std::vector<std::string> args = {"analyze", "--images", shoot.string(), "--output",
                                         out.string(), "--json"};

  const auto first = testing::run_app(args);
  ASSERT_EQ(first.status, 0) << first.err;
  // Progress lines first, the JSON block last.
  EXPECT_EQ(first.out.rfind("Scanne Aufnahmezeit, GPS und Bildqualität ...\n", 0), 0u);
  // The first brace at a line end opens the JSON block. Parsing from there to the end of the
  // output also proves that nothing is printed after it.
  const auto json_start = first.out.find("{\n");
  ASSERT_NE(json_start, std::string::npos);
  // rfind searches backwards from json_start, so the line is found only if it stands before the
  // JSON block.
  EXPECT_NE(first.out.rfind("Lokale Vorschlagsseite erzeugt: ", json_start), std::string::npos);
  const Json payload = Json::parse(first.out.substr(json_start));
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "images", "excluded", "stations",
                                            "proposals", "recommendedStrategy", "report"}));
  EXPECT_EQ(payload["status"], "passed");
  EXPECT_EQ(payload["images"], 4);
  EXPECT_EQ(payload["excluded"], 1);
  EXPECT_EQ(payload["report"], path_text(report / "index.html"));

  for (const char* file : {"index.html", "route-proposals.json", "route-selection.json",
                           ".kalvo-route-analysis.json", "proposals-v2.css", "proposals-v2.js",
                           "proposals-v3.css", "proposals-v3.js", "assets/report-logo.png",
                           "thumbnails/r0010004.jpg"}) {
    EXPECT_TRUE(fs::is_regular_file(report / file)) << file;
  }
  const Json data = read_json_file(report / "route-proposals.json");
  EXPECT_EQ(data["stats"]["excludedImages"], 1);
  EXPECT_EQ(data["stats"]["duplicateImages"], 1);
  EXPECT_EQ(data["excluded"][0]["file"], "R0010001.JPG");
  EXPECT_EQ(data["title"], DEFAULT_TITLE);
  // Previews exist exactly for the images in proposals.
  std::set<std::string> in_proposals;
  // One image may appear in several proposals; the set counts it once.
  for (const auto& proposal : data["proposals"]) {
    for (const auto& id : proposal["sceneIds"]) in_proposals.insert(id.get<std::string>() + ".jpg");
  }
  std::set<std::string> previews;
  // Without previews the folder may be missing, which then counts as an empty set.
  if (fs::exists(report / "previews")) previews = entries_of(report / "previews");
  EXPECT_EQ(previews, in_proposals);

  // Disabling an image makes the selection recognisable, so a kept one can be told from a newly
  // written default.
  write_selection(report, {{"disabledImages", {"r0010002"}}});
  const auto second = testing::run_app(args);
  ASSERT_EQ(second.status, 0) << second.err;
  const fs::path backups = backup_root_for(out) / "route-proposals";
  ASSERT_TRUE(fs::is_directory(backups));
  const auto stamps = entries_of(backups);
  // Exactly one backup, from the second run: the first found no earlier report to save.
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(backups.parent_path(), resource_root() / "Internal" / "output-backups" / out.filename());
  EXPECT_TRUE(fs::is_regular_file(backups / *stamps.begin() / "index.html"));
  EXPECT_EQ(load_selection(report)["disabledImages"], Json{"r0010002"});
  EXPECT_NE(second.out.find("Vorherige Rundgangsvorschläge gesichert: "), std::string::npos);
  // The user learns what the kept reports take and where.
  EXPECT_NE(second.out.find("\nSicherungen dieses Ausgabeordners belegen jetzt " +
                            size_text(tree_size(backup_root_for(out))) + " in " +
                            path_text(backup_root_for(out)) + "\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(first.out.find("Sicherungen dieses"), std::string::npos) << "no backup, no line";
}

// A real run killed at several moments (Ctrl+C or a kill while the report is written) leaves a
// report folder that the next run accepts, and the user's selection survives every time.
TEST(Builder, AnalyzeKilledAtAnyMomentKeepsTheReportAndTheSelection) {
  TempDir dir;
  const fs::path shoot = dir / "Fotos";
  const fs::path out = own_output(dir, "Abbruch");
  const fs::path report = out / "rundgang-vorschlaege";
  BackupCleanup cleanup{backup_root_for(out)};
  // Enough photos that the image stage takes a while after the first of its lines.
  std::vector<std::pair<std::string, testing::PhotoSpec>> photos;
  // Gives R0010001.JPG to R0010024.JPG, twenty seconds apart: i = 23 becomes 10:07:40. Each has
  // its own seed, so none is excluded as a copy.
  for (int i = 0; i < 24; ++i) {
    char name[32], time[32];
    std::snprintf(name, sizeof(name), "R00100%02d.JPG", i + 1);
    std::snprintf(time, sizeof(time), "2024:01:21 10:%02d:%02d", i / 3, (i % 3) * 20);
    photos.push_back({name, testing::PhotoSpec{.width = 800,
                                               .height = 400,
                                               .seed = static_cast<std::uint32_t>(i + 1),
                                               .date_time_original = std::string(time)}});
  }
  testing::write_photos(shoot, photos);
  const std::vector<std::string> args = {"analyze", "--images", shoot.string(), "--output",
                                         out.string()};
  ASSERT_EQ(testing::run_app(args).status, 0);
  write_selection(report, {{"disabledImages", {"r0010002"}}});
  const FolderReplacement names(report);

  struct Moment {
    // Compared as a prefix, so "Erzeuge Vorschaubild 1/" matches whatever total follows the slash.
    const char* line;  // the run is stopped as soon as a line starting with this is printed
    int signal;
  };
  // The moments follow the course of a run, from the saved backup to the closing line. SIGINT can
  // be handled by the program; SIGKILL cannot, so no cleanup code runs and the folders on disk
  // must suffice for recovery.
  const std::vector<Moment> moments = {
      {"Vorherige Rundgangsvorschläge gesichert: ", SIGINT},
      {"Erzeuge Vorschaubild 1/", SIGKILL},
      {"Erzeuge große Vorschau", SIGINT},
      {"Lokale Vorschlagsseite erzeugt: ", SIGKILL},
  };
  // The rounds build on each other in one output folder, so each also starts from what the
  // previous recovery left.
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.line);
    {
      testing::AppProcess run(args);
      bool reached = false;
      // The loop also ends when the output does; reached then stays false, and the check below
      // reports a line that was never printed.
      while (const auto line = run.read_line()) {
        if (line->rfind(moment.line, 0) == 0) {
          reached = true;
          break;
        }
      }
      EXPECT_TRUE(reached);
      // The run goes on until the signal arrives, so the exact point of the stop varies. The
      // checks below therefore accept the old report or the new one.
      run.end(moment.signal);
    }
    // Either the previous report or the complete new one is in place, with the selection.
    EXPECT_TRUE(fs::is_regular_file(report / REPORT_MARKER));
    EXPECT_EQ(load_selection(report)["disabledImages"], Json{"r0010002"});

    const auto next = testing::run_app(args);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(load_selection(report)["disabledImages"], Json{"r0010002"});
    // The thumbnail of the last photo shows that the follow-up run got through all images.
    EXPECT_TRUE(fs::is_regular_file(report / "thumbnails" / "r0010024.jpg"));
    // Working folders left by the stopped run must be gone after the next complete one.
    EXPECT_FALSE(fs::exists(names.staging()));
    EXPECT_FALSE(fs::exists(names.retired()));
    // Every backup holds a whole earlier report; a stopped run leaves no empty one.
    const fs::path backups = backup_root_for(out) / "route-proposals";
    for (const auto& entry : fs::directory_iterator(backups)) {
      EXPECT_TRUE(fs::is_regular_file(entry.path() / REPORT_MARKER)) << entry.path();
    }
  }
}

TEST(Builder, AnalyzeCommandReportsFailuresInGerman) {
  TempDir dir;
  const auto result = testing::run_app(
      {"analyze", "--images", (dir / "fehlt").string(), "--output", (dir / "out").string()});
  EXPECT_EQ(result.status, 2);
  // The failure goes to the error stream with the prefix "Fehler: " and exit status 2, not as an
  // uncaught exception.
  EXPECT_EQ(result.err, "Fehler: Bilderordner nicht gefunden: " + path_text(dir / "fehlt") + "\n");
}


// An analysis or a build into the folder of an analysis keeps the analysis' thumbnails and
// previews of the same photos instead of making them again, and makes anew those of a changed
// photo; every file is byte-for-byte what a fresh analysis writes.
TEST(Builder, BuildAfterAnalyzeKeepsTheReportImagesOfUnchangedPhotos) {
  TempDir dir;
  const fs::path shoot = dir / "Fotos";
  const fs::path out = own_output(dir, "Ausgabe");
  const fs::path fresh = own_output(dir, "Frisch");
  BackupCleanup cleanup{backup_root_for(out)};
  BackupCleanup cleanup_fresh{backup_root_for(fresh)};
  write_demo_shoot(shoot);
  const fs::path report = out / "rundgang-vorschlaege";
  ASSERT_EQ(testing::run_app({"analyze", "--images", shoot.string(), "--output", out.string()})
                .status,
            0);
  // Marks one kept file: its bytes are replaced and its record entry follows them, so only a
  // build that keeps it can show these bytes.
  const std::string marked = "kept thumbnail";
  Json record = read_json_file(report / ".kalvo-report-images.json");
  bool found = false;
  for (auto& entry : record["images"]) {
    if (entry["path"] != "thumbnails/r0010004.jpg") continue;
    // Size and hash must describe the replaced bytes, here 14 characters of plain text, so that
    // the record and the file agree.
    entry["size"] = marked.size();
    entry["sha256"] = sha256_hex(marked);
    found = true;
  }
  ASSERT_TRUE(found);
  testing::write_text(report / "thumbnails" / "r0010004.jpg", marked);
  write_json_file(report / ".kalvo-report-images.json", record);
  // A second analysis into the same folder keeps them as well.
  ASSERT_EQ(testing::run_app({"analyze", "--images", shoot.string(), "--output", out.string()})
                .status,
            0);
  EXPECT_EQ(testing::read_text(report / "thumbnails" / "r0010004.jpg"), marked);
  // A changed photo.
  testing::write_photo(shoot / "R0010002.JPG",
                       testing::PhotoSpec{.seed = 9, .date_time_original = "2024:01:21 10:00:20"});

  // The changed photo keeps its name and capture time and differs only in its picture, so neither
  // of those can reveal the change.
  const auto built =
      testing::run_app({"build", "--images", shoot.string(), "--output", out.string()});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(testing::read_text(report / "thumbnails" / "r0010004.jpg"), marked);

  ASSERT_EQ(testing::run_app({"analyze", "--images", shoot.string(), "--output", fresh.string()})
                .status,
            0);
  int compared = 0;
  for (const char* folder : {"thumbnails", "previews"}) {
    if (!fs::exists(fresh / "rundgang-vorschlaege" / folder)) continue;
    for (const auto& entry : fs::directory_iterator(fresh / "rundgang-vorschlaege" / folder)) {
      const fs::path built_file = report / folder / entry.path().filename();
      // The marked thumbnail differs from a fresh one by design. A preview of the same name is
      // still compared.
      if (built_file.filename() == "r0010004.jpg" && std::string(folder) == "thumbnails") continue;
      SCOPED_TRACE(built_file.string());
      ASSERT_TRUE(fs::exists(built_file));
      // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing binary image data; the
      // trace above names the file.
      EXPECT_TRUE(testing::read_text(built_file) == testing::read_text(entry.path()));
      ++compared;
    }
  }
  // Guards against a loop that compared nothing: four photos give four thumbnails, and without the
  // marked one three remain, plus any previews.
  EXPECT_GE(compared, 3);
}

}  // namespace
}  // namespace kalvo_tour
