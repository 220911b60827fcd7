#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kalvo_tour/builder.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/folder_swap.hpp"
#include "kalvo_tour/support/process.hpp"
#include "kalvo_tour/support/text.hpp"
#include "support/fake_writers.hpp"
#include "support/fixed_clock.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

using testing::fake_writers;
using testing::fixed_clock;
using testing::PhotoSpec;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A project folder with its own name: in development mode the backups of an output folder live
// below the source tree under the folder's name, and are removed when the test ends.
class Project {
 public:
  // Members are initialised in declaration order, so dir must stay declared above output, whose
  // name is built from it. Taking the temp folder's own name into the output name keeps the backup
  // folders of different projects apart.
  Project() : output(dir / ("Rundgang-" + dir.path().filename().string())) {}
  ~Project() {
    // The body runs before the members are destroyed, so output is still usable here. The
    // error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(backup_root_for(output), ec);
  }
  TempDir dir;
  const fs::path shoot = dir / "Fotos";
  const fs::path output;

  // Only the two folders are set and the other options keep their defaults. Each call returns a
  // fresh object that a test can change without affecting later calls.
  BuildOptions options() const { return {.image_dir = shoot, .output_dir = output}; }
};

// Two places (capture points an hour apart) of two and three views, and an exact copy that the
// scan excludes.
void write_shoot(const fs::path& shoot) {
  // The seed tells the pictures apart. The entry under kopie repeats both seed 1 and the time of
  // the first photo, which makes it the exact copy; changing either value in only one of the two
  // entries would break that.
  auto at = [](int seed, const char* time) {
    return PhotoSpec{.seed = static_cast<std::uint32_t>(seed), .date_time_original = time};
  };
  // Within a place the photos are 20 seconds apart, while 10:00:20 to 11:00:00 leaves a gap of 59
  // minutes 40 seconds that splits the five photos into groups of two and three. The counts
  // expected throughout the tests rest on these times.
  testing::write_photos(shoot, {{"R0010001.JPG", at(1, "2024:01:21 10:00:00")},
                                {"R0010002.JPG", at(2, "2024:01:21 10:00:20")},
                                {"R0010003.JPG", at(3, "2024:01:21 11:00:00")},
                                {"R0010004.JPG", at(4, "2024:01:21 11:00:20")},
                                {"R0010005.JPG", at(5, "2024:01:21 11:00:40")},
                                {"kopie/R0010001.JPG", at(1, "2024:01:21 10:00:00")}});
}

// The swap's own entries left in `folder`.
std::set<std::string> internal_entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (FolderReplacement::is_internal_name(entry.path().filename()))
      names.insert(path_text(entry.path().filename()));
  }
  return names;
}

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  // A missing folder gives an empty set, because directory_iterator would throw on it. This lets a
  // test list the backup folder before any backup has been made. Only direct children are listed,
  // files and folders alike.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(path_text(entry.path().filename()));
  return names;
}

// The site folder as names with a hash of each file's text, to see that a refused build left it
// exactly as it was.
std::set<std::string> snapshot(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string rel = path_text(fs::relative(entry.path(), folder));
    // The file's full text follows its relative name, so a changed byte shows up as well as an
    // added or lost file. Folders get a trailing slash, so an empty folder left behind is noticed
    // too.
    files.insert(entry.is_regular_file() ? rel + "=" + read_text(entry.path()) : rel + "/");
  }
  return files;
}

BuildResult build(const BuildOptions& options, std::vector<std::string>* lines = nullptr) {
  ProgressCallback progress;
  // The lambda holds the caller's pointer, so the vector has to outlive the build. Without a
  // vector the callback stays empty and the build runs with no progress receiver.
  if (lines) progress = [lines](const std::string& line) { lines->push_back(line); };
  return detail::build_site(options, progress, fake_writers(), fixed_clock());
}

void analyze(const BuildOptions& options) { detail::analyze_project(options, {}, fake_writers()); }

TEST(SiteBuild, ReportOnlyFolderWithSelectionBecomesASiteWithTheSameSelection) {
  Project p;
  write_shoot(p.shoot);
  analyze(p.options());
  const fs::path old_report = p.output / "rundgang-vorschlaege";
  const Json old_data = read_json_file(old_report / "route-proposals.json");
  ASSERT_EQ(old_data["proposals"].size(), 2u) << "both capture points are places";
  const std::string place = old_data["proposals"][1]["id"];
  write_selection(old_report, {{"disabledProposals", {place}}});

  std::vector<std::string> lines;
  const BuildResult result = build(p.options(), &lines);

  // Only the first capture point's two photos remain; the place is greyed out.
  EXPECT_EQ(result.accepted_images, 2);
  EXPECT_EQ(result.excluded_images, 4);
  EXPECT_EQ(result.station_count, 1);
  EXPECT_EQ(result.floor_count, 1);
  EXPECT_EQ(result.output_dir, p.output);
  ASSERT_TRUE(result.backup_dir);
  EXPECT_EQ(entries_of(*result.backup_dir), std::set<std::string>{"rundgang-vorschlaege"});
  EXPECT_EQ(load_selection(*result.backup_dir / "rundgang-vorschlaege")["disabledProposals"],
            Json{place});
  EXPECT_EQ(result.proposal_index, p.output / "rundgang-vorschlaege" / "index.html");
  ASSERT_EQ(result.warnings.size(), 4u);
  EXPECT_EQ(result.warnings[0].rfind("R0010001.JPG: ", 0), 0u) << "scan exclusions first";

  for (const char* file :
       {"index.html", "tour-data.json", "build-report.json", ".kalvo-tour-output.json",
        "serve_site.py", "RUNDGANG_STARTEN.bat", "panoramas/r0010001.jpg", "panoramas/r0010002.jpg",
        "rundgang-vorschlaege/index.html", "rundgang-vorschlaege/.kalvo-route-analysis.json"}) {
    EXPECT_TRUE(fs::is_regular_file(p.output / file)) << file;
  }
  EXPECT_EQ(entries_of(p.output / "panoramas"),
            (std::set<std::string>{"r0010001.jpg", "r0010001.jpg.tiles", "r0010002.jpg",
                                   "r0010002.jpg.tiles"}));
  EXPECT_TRUE(fs::is_regular_file(p.output / "panorama-tiles.json"));
  EXPECT_FALSE(fs::exists(FolderReplacement(p.output).staging()));
  EXPECT_FALSE(fs::exists(FolderReplacement(p.output).retired()));

  // The refreshed report keeps every photo and proposal and the saved selection.
  const fs::path report = p.output / "rundgang-vorschlaege";
  EXPECT_EQ(load_selection(report)["disabledProposals"], Json{place});
  const Json data = read_json_file(report / "route-proposals.json");
  EXPECT_EQ(data["proposals"].size(), 2u);
  EXPECT_EQ(data["excluded"].size(), 4u);

  const Json tour = read_json_file(p.output / "tour-data.json");
  const Json build_report = read_json_file(p.output / "build-report.json");
  const Json marker = read_json_file(p.output / ".kalvo-tour-output.json");
  EXPECT_EQ(tour["generatedAt"], build_report["generatedAt"]);
  EXPECT_EQ(tour["generatedAt"], marker["generatedAt"]);
  EXPECT_EQ(marker["generator"], "kalvo-uebersicht");
  EXPECT_EQ(tour["sceneCount"], 2);
  EXPECT_EQ(tour["excluded"], build_report["excluded"]);
  EXPECT_EQ(tour["excluded"][1]["file"], "R0010003.JPG");
  std::vector<std::string> keys;
  for (const auto& [key, value] : tour.items()) keys.push_back(key);
  const std::vector<std::string> tail(keys.end() - 4, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"routeAnalysis", "generatedAt", "source", "excluded"}));
  const Json& route = tour["routeAnalysis"];
  EXPECT_EQ(route["selectedStrategy"], "recommended");
  EXPECT_EQ(route["proposalCount"], 2) << "counts of the analysis the user saw";
  EXPECT_EQ(route["locationProposalCount"], 2);
  EXPECT_EQ(route["selectedImageCount"], 2);
  ASSERT_EQ(route["orderings"].size(), 5u);
  EXPECT_EQ(route["orderings"][0]["imageCount"], 2) << "orderings of the final analysis";
  EXPECT_EQ(tour["source"]["imageDirectory"], path_text(resolve_user_path(p.shoot)));
  EXPECT_TRUE(tour["source"]["floorplan"].is_null());

  keys.clear();
  for (const auto& [key, value] : build_report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "acceptedImages", "excludedImages",
                                            "stations", "floors", "profile", "startScene",
                                            "profileValidation", "output", "backup", "excluded"}));
  EXPECT_EQ(build_report["backup"], path_text(*result.backup_dir));

  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "Scanne Kalvo-Bilder ...");
  EXPECT_EQ(lines.back(), "Website erfolgreich erzeugt.");
  const auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
  };
  const std::size_t ordered = at("Ordne Aufnahmepunkte");
  EXPECT_EQ(lines.at(ordered + 1),
            "Gespeicherte Auswahl angewendet: " +
                path_text(p.output / "rundgang-vorschlaege" / "route-selection.json") +
                " (1 Vorschläge und 0 Bilder ausgegraut)");
  EXPECT_LT(ordered, at("Kopiere Panorama 1/2: R0010001.JPG"));
  EXPECT_LT(at("Kopiere Panorama 2/2: R0010002.JPG"), lines.size());
  // The lines that say something exists come once it does: after the swap and the backup.
  const std::size_t page =
      at("Lokale Vorschlagsseite erzeugt: " + path_text(p.output / "rundgang-vorschlaege"));
  EXPECT_LT(at("Kopiere Panorama 2/2: R0010002.JPG"), page);
  EXPECT_LT(page, lines.size()) << "progress names the site folder, not the staging folder";
  const std::size_t saved = at("Vorherige Ausgabe gesichert: " + path_text(*result.backup_dir));
  EXPECT_LT(page, saved);
  EXPECT_EQ(lines.at(saved + 1).rfind("Sicherungen dieses Ausgabeordners belegen jetzt ", 0), 0u);
  EXPECT_NE(lines.at(saved + 1).find(" in " + path_text(backup_root_for(p.output))),
            std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find(".kalvo-neu"), std::string::npos) << line;
}

TEST(SiteBuild, RefusalsLeaveTheOldSiteExactlyAsItWas) {
  Project p;
  write_shoot(p.shoot);
  build(p.options());
  write_selection(p.output / "rundgang-vorschlaege", {{"disabledImages", {"r0010002"}}});
  const auto before = snapshot(p.output);
  const auto backups_before = entries_of(backup_root_for(p.output));
  write_text(p.dir / "plan.gif", "GIF89a");
  write_text(p.dir / "plan.png", "png");
  write_text(p.output / "eigene-plaene" / "plan.png", "png");

  struct Case {
    const char* name;
    BuildOptions options;
    std::string message;
  };
  std::vector<Case> cases;
  auto with = [&](auto change) {
    BuildOptions o = p.options();
    change(o);
    return o;
  };
  cases.push_back({"plan missing", with([&](BuildOptions& o) { o.floorplan = p.dir / "x.pdf"; }),
                   "Grundrissdatei nicht gefunden: " + path_text(p.dir / "x.pdf")});
  cases.push_back({"plan of an unknown kind",
                   with([&](BuildOptions& o) { o.floorplan = p.dir / "plan.gif"; }),
                   "Grundriss muss PDF, PNG, JPG, WEBP, BMP oder TIFF sein."});
  cases.push_back({"page below 1", with([&](BuildOptions& o) {
                     o.floorplan = p.dir / "plan.png";
                     o.floorplan_page = 0;
                   }),
                   "Die PDF-Seite muss mindestens 1 sein."});
  cases.push_back({"plan inside the output", with([&](BuildOptions& o) {
                     o.floorplan = p.output / "eigene-plaene" / "plan.png";
                   }),
                   "Der Grundriss darf nicht im Ausgabeordner liegen."});
  // A profile whose tour manifest or asset folder lies in the output folder: the first build
  // would move them into the backup together with the old site.
  const std::string manifest = R"({"scenes": [{"id": "a", "file": "R0010001.JPG", "floor": "eg"}],
    "stations": [{"key": "p1", "floor": "eg", "sceneIds": ["a"]}],
    "floors": {"eg": {"title": "Erdgeschoss", "order": 0}}})";
  const fs::path inside = p.output / "eigene-plaene";
  write_text(inside / "tour.json", manifest);
  write_text(p.dir / "profil" / "tour.json", manifest);
  const auto wrapper = [&](const std::string& name, const fs::path& tour, const fs::path& assets) {
    const fs::path file = p.dir / "profil" / name;
    write_text(file, Json{{"schema", "kalvo-tour-profile-v1"},
                          {"manifest", path_text(tour)},
                          {"assetRoot", path_text(assets)}}
                         .dump());
    return file;
  };
  const fs::path manifest_inside = wrapper("a.json", inside / "tour.json", p.dir / "profil");
  const fs::path assets_inside = wrapper("b.json", p.dir / "profil" / "tour.json", inside);
  cases.push_back({"profile manifest inside the output",
                   with([&](BuildOptions& o) { o.profile = manifest_inside; }),
                   "Das Tour-Manifest des Projektprofils darf nicht im Ausgabeordner liegen."});
  cases.push_back({"profile assets inside the output",
                   with([&](BuildOptions& o) { o.profile = assets_inside; }),
                   "Der Asset-Ordner des Projektprofils darf nicht im Ausgabeordner liegen."});
  cases.push_back({"image folder inside the output",
                   with([&](BuildOptions& o) { o.image_dir = p.output / "panoramas"; }),
                   "Der Bilderordner darf nicht im Ausgabeordner liegen."});
  cases.push_back({"output inside the image folder",
                   with([&](BuildOptions& o) { o.output_dir = p.shoot / "site"; }),
                   "Der Ausgabeordner darf nicht im Bilderordner liegen."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      build(c.options);
      FAIL() << "build accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  fs::remove_all(p.output / "eigene-plaene");
  EXPECT_EQ(snapshot(p.output), before);

  // Everything greyed out: every photo of the shoot disabled.
  write_selection(
      p.output / "rundgang-vorschlaege",
      {{"disabledImages", {"r0010001", "r0010002", "r0010003", "r0010004", "r0010005"}}});
  const auto greyed = snapshot(p.output);
  try {
    build(p.options());
    FAIL() << "build accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
    EXPECT_EQ(std::string(e.what()),
              "Alle qualifizierten Vorschläge oder Bilder sind ausgegraut. Bitte mindestens einen "
              "Aufnahmeort oder Zeitraffer wieder aktivieren.");
  }
  EXPECT_EQ(snapshot(p.output), greyed);
  EXPECT_EQ(entries_of(backup_root_for(p.output)), backups_before);
}

// Covers a failure inside a writer, after the option checks have passed. The plan is an existing
// PNG outside the output folder, so none of the refusals tested above applies. The build must then
// throw, keep the old site with its saved selection, and leave neither a staging folder nor an
// additional backup.
TEST(SiteBuild, AFailureAfterTheStartLeavesThePreviousSiteInPlace) {
  Project p;
  write_shoot(p.shoot);
  build(p.options());
  write_selection(p.output / "rundgang-vorschlaege", {{"disabledImages", {"r0010005"}}});
  const auto before = snapshot(p.output);
  const auto backups_before = entries_of(backup_root_for(p.output));
  write_text(p.dir / "plan.png", "png");

  ReportImageWriters failing = fake_writers();
  // Only this writer is replaced and the others stay the working fakes. The return type is spelled
  // out because a body without a return statement would be deduced as void.
  failing.prepare_floorplan = [](const std::optional<fs::path>&, int, const fs::path&,
                                 const ProgressCallback&) -> Json {
    fail_run("PDF-Seite 1 konnte nicht gerendert werden: kaputt");
  };
  BuildOptions options = p.options();
  options.floorplan = p.dir / "plan.png";
  EXPECT_THROW(detail::build_site(options, {}, failing, fixed_clock()), Error);
  EXPECT_EQ(snapshot(p.output), before);
  EXPECT_FALSE(fs::exists(FolderReplacement(p.output).staging()));
  EXPECT_EQ(entries_of(backup_root_for(p.output)), backups_before);
}

// A failure after the report is written but before the swap: the previous site stays, and no
// line claims a report page or a backup that never came to be; the message names the folder the
// user chose, not the staging folder.
TEST(SiteBuild, AFailureLateInTheRunClaimsNothing) {
  Project p;
  write_shoot(p.shoot);
  build(p.options());
  const auto before = snapshot(p.output);
  const auto backups_before = entries_of(backup_root_for(p.output));
  ReportImageWriters blocking = fake_writers();
  blocking.write_images = [](const ReportImagePlan& plan, const ProgressCallback& progress) {
    fake_writers().write_images(plan, progress);
    // thumbnails/ in the report's staging folder, in the site's staging folder
    fs::path site = plan.thumbnails.front().destination;
    for (int i = 0; i < 4; ++i) site = site.parent_path();
    fs::create_directories(site / "build-report.json" / "im-weg");
  };
  std::vector<std::string> lines;
  try {
    detail::build_site(p.options(), [&](const std::string& l) { lines.push_back(l); }, blocking,
                       fixed_clock());
    FAIL() << "build accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Datei konnte nicht geschrieben werden: " +
                                         path_text(p.output / "build-report.json"));
  }
  for (const auto& line : lines) {
    EXPECT_NE(line.rfind("Lokale Vorschlagsseite erzeugt: ", 0), 0u) << line;
    EXPECT_NE(line.rfind("Vorherige Ausgabe gesichert: ", 0), 0u) << line;
  }
  EXPECT_EQ(snapshot(p.output), before);
  EXPECT_EQ(entries_of(backup_root_for(p.output)), backups_before);
}

// What the build says about the choice it applied and about shoots without any proposal.
TEST(SiteBuild, SaysWhichSelectionItUsedAndWhenNothingQualified) {
  Project p;
  write_shoot(p.shoot);
  std::vector<std::string> lines;
  build(p.options(), &lines);
  const auto ordered = std::find(lines.begin(), lines.end(),
                                 "Ordne Aufnahmepunkte mit Zeit und GPS zu ...");
  ASSERT_NE(ordered, lines.end());
  ASSERT_NE(ordered + 1, lines.end());
  EXPECT_EQ(*(ordered + 1), "Keine gespeicherte Auswahl in " +
                                path_text(p.output / "rundgang-vorschlaege") +
                                "; alle qualifizierten Vorschläge werden übernommen.");
  for (const auto& line : lines) {
    EXPECT_NE(line.rfind("Vorherige Ausgabe gesichert: ", 0), 0u) << "nothing to back up";
    EXPECT_NE(line.rfind("Sicherungen dieses", 0), 0u) << line;
  }

  // One photo per capture point: no place has two views, no series is long enough.
  Project lone;
  testing::write_photos(lone.shoot,
                        {{"R0010001.JPG", PhotoSpec{.seed = 1, .date_time_original =
                                                                   "2024:01:21 10:00:00"}},
                         {"R0010002.JPG", PhotoSpec{.seed = 2, .date_time_original =
                                                                   "2024:01:21 12:00:00"}}});
  try {
    build(lone.options());
    FAIL() << "build accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
    EXPECT_EQ(std::string(e.what()),
              "Kein Aufnahmeort und kein Zeitraffer hat sich qualifiziert, daher gibt es nichts zu "
              "erzeugen. Ein Aufnahmeort braucht mindestens zwei Bilder aus verschiedenen "
              "Blickwinkeln am selben Aufnahmepunkt, ein Zeitraffer mindestens 10 Bilder vom "
              "selben Standpunkt in gleichmäßigen Abständen.");
  }
  EXPECT_FALSE(fs::exists(lone.output)) << "nothing written";
}

// Backups are kept and the user is told what they take: after each rebuild how much and where,
// and once they pass three times the new site a warning.
TEST(SiteBuild, TellsHowMuchSpaceTheBackupsTake) {
  Project p;
  write_shoot(p.shoot);
  build(p.options());
  auto warnings = [&] {
    std::vector<std::string> lines;
    build(p.options(), &lines);
    std::vector<std::string> about;
    for (const auto& line : lines)
      if (line.rfind("Sicherungen dieses", 0) == 0 || line.rfind("Achtung: Die", 0) == 0)
        about.push_back(line);
    return about;
  };
  struct stat in_site {};
  ASSERT_EQ(::stat((p.output / "panoramas" / "r0010001.jpg").c_str(), &in_site), 0);
  const auto second = warnings();
  // On the same file system the old site reaches its backup by a rename, not a copy.
  const fs::path kept = backup_root_for(p.output) / backup_stamp(now_local(fixed_clock())) /
                        "panoramas" / "r0010001.jpg";
  struct stat in_backup {};
  ASSERT_EQ(::stat(kept.c_str(), &in_backup), 0);
  if (in_backup.st_dev == in_site.st_dev) EXPECT_EQ(in_backup.st_ino, in_site.st_ino);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], "Sicherungen dieses Ausgabeordners belegen jetzt " +
                           size_text(tree_size(backup_root_for(p.output))) + " in " +
                           path_text(backup_root_for(p.output)));
  warnings();
  warnings();
  const auto fifth = warnings();
  ASSERT_EQ(fifth.size(), 2u);
  EXPECT_EQ(fifth[1].rfind("Achtung: Die Sicherungen sind mehr als dreimal so groß wie die neue "
                           "Ausgabe (" + size_text(tree_size(p.output)) + ").",
                           0),
            0u)
      << fifth[1];
  EXPECT_EQ(entries_of(backup_root_for(p.output)).size(), 4u) << "nothing deleted";
}

// A build stopped during its swap (the new site complete in the staging folder, the old one
// partly set aside) is finished by the next build, which backs up both sites; the user's saved
// selection survives and no staging folder, record or empty backup folder is left.
TEST(SiteBuild, ABuildInterruptedDuringTheSwapIsFinishedByTheNextOne) {
  for (const char* phase : {"alt", "neu"}) {
    SCOPED_TRACE(phase);
    Project p;
    write_shoot(p.shoot);
    build(p.options());
    write_selection(p.output / "rundgang-vorschlaege", {{"disabledImages", {"r0010005"}}});
    const FolderReplacement names(p.output);
    // The new site: a copy of the old one with the same selection.
    fs::create_directories(names.staging());
    for (const auto& entry : content_entries(p.output))
      fs::copy(entry, names.staging() / entry.filename(), fs::copy_options::recursive);
    write_text(names.staging() / "index.html", "neu");
    fs::create_directories(names.retired());
    fs::rename(p.output / "panoramas", names.retired() / "panoramas");
    if (std::string(phase) == "neu") {
      for (const auto& entry : content_entries(p.output))
        fs::rename(entry, names.retired() / entry.filename());
      fs::rename(names.staging() / "tour-data.json", p.output / "tour-data.json");
    }
    write_text(names.record(), std::string(phase) + "\n");
    const auto backups_before = entries_of(backup_root_for(p.output));

    std::vector<std::string> lines;
    const BuildResult result = build(p.options(), &lines);
    EXPECT_EQ(result.accepted_images, 4) << "the saved selection still applies";
    EXPECT_EQ(load_selection(p.output / "rundgang-vorschlaege")["disabledImages"],
              Json{"r0010005"});
    EXPECT_TRUE(fs::is_regular_file(p.output / OUTPUT_MARKER));
    for (const fs::path& leftover : {names.staging(), names.retired(), names.record()})
      EXPECT_FALSE(fs::exists(leftover)) << leftover;
    // One backup of the old site (finished swap) and one of the finished new site.
    const auto backups = entries_of(backup_root_for(p.output));
    ASSERT_EQ(backups.size(), backups_before.size() + 2);
    for (const auto& name : backups) {
      if (backups_before.count(name)) continue;
      const fs::path folder = backup_root_for(p.output) / name;
      EXPECT_FALSE(fs::is_empty(folder)) << name;
      EXPECT_TRUE(fs::is_regular_file(folder / OUTPUT_MARKER)) << name;
      EXPECT_TRUE(fs::is_directory(folder / "panoramas")) << name;
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.rfind("Vorherige Ausgabe gesichert: ", 0) == 0;
                            }),
              2);
  }
}

// An analysis stopped during its swap: the new report is complete in the staging folder of the
// report folder; a build into that output folder finishes the swap and keeps the user's choice.
TEST(SiteBuild, AReportSwapStoppedByAnAnalysisKeepsItsSelection) {
  Project p;
  write_shoot(p.shoot);
  analyze(p.options());
  const fs::path report = p.output / "rundgang-vorschlaege";
  write_selection(report, {{"disabledImages", {"r0010005"}}});
  const FolderReplacement names(report);
  fs::create_directories(names.staging());
  for (const auto& entry : content_entries(report))
    fs::copy(entry, names.staging() / entry.filename(), fs::copy_options::recursive);
  fs::create_directories(names.retired());
  fs::rename(report / "index.html", names.retired() / "index.html");
  write_text(names.record(), "alt\n");

  const BuildResult result = build(p.options());
  EXPECT_EQ(result.accepted_images, 4) << "the saved selection still applies";
  EXPECT_EQ(load_selection(report)["disabledImages"], Json{"r0010005"});
  for (const fs::path& leftover : {names.staging(), names.retired(), names.record()})
    EXPECT_FALSE(fs::exists(leftover)) << leftover;
}

TEST(SiteBuild, ProfileBuildTakesTheCuratedTourWithoutReportOrRouteAnalysis) {
  Project p;
  write_shoot(p.shoot);
  const fs::path profile = p.dir / "profil" / "tour.json";
  // The asset is written beside the profile because the profile names it as enc/b.bin, relative to
  // its own folder.
  write_text(profile.parent_path() / "enc" / "b.bin", "verschlüsselt");
  // The second scene spells its file in lower case although the photo on disk is R0010003.JPG, so
  // the build must match names without regard to case. That scene is also private and takes its
  // content from encryptedAsset.
  write_text(profile, R"({
    "title": "Kuratiert",
    "scenes": [
      {"id": "a", "file": "R0010001.JPG", "floor": "eg"},
      {"id": "b", "file": "r0010003.jpg", "floor": "eg", "access": "private",
       "encryptedAsset": "enc/b.bin"}
    ],
    "stations": [{"key": "p1", "floor": "eg", "sceneIds": ["a"]},
                 {"key": "p2", "floor": "eg", "sceneIds": ["b"]}],
    "floors": {"eg": {"title": "Erdgeschoss", "order": 0}},
    "excluded": [{"file": "R0010002.JPG", "reason": "verwackelt"}]
  })");
  BuildOptions options = p.options();
  options.profile = profile;
  std::vector<std::string> lines;
  const BuildResult result = build(options, &lines);

  EXPECT_EQ(result.accepted_images, 2);
  EXPECT_EQ(result.station_count, 2);
  EXPECT_FALSE(result.proposal_index);
  EXPECT_FALSE(fs::exists(p.output / "rundgang-vorschlaege"));
  // The shoot has five distinct file names, as the copy repeats one. Two are scenes, which leaves
  // 3 excluded, although the profile itself lists only R0010002.JPG.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Projektprofil geprüft: Kuratiert - 2 Panoramen, 3 ausgeschlossen"),
            lines.end());
  const Json tour = read_json_file(p.output / "tour-data.json");
  EXPECT_EQ(tour["version"], 2);
  EXPECT_FALSE(tour.contains("routeAnalysis"));
  EXPECT_EQ(tour["source"]["profile"], path_text(resolve_user_path(profile)));
  // The profile's own exclusion comes first and keeps its reason word for word.
  EXPECT_EQ(tour["excluded"][0], Json({{"file", "R0010002.JPG"}, {"reason", "verwackelt"}}));
  const Json report = read_json_file(p.output / "build-report.json");
  EXPECT_EQ(report["profile"], "Kuratiert");
  EXPECT_EQ(report["profileValidation"]["status"], "passed");
  EXPECT_EQ(report["generatedAt"], tour["generatedAt"]);
  // The private photo never reaches the site in clear form.
  for (const auto& entry : fs::recursive_directory_iterator(p.output)) {
    // Names are compared after case folding and at every depth, so the photo would be found under
    // its original spelling or in a subfolder as well.
    EXPECT_NE(casefold(path_text(entry.path().filename())), "r0010003.jpg");
  }
  const auto verified = testing::run_app({"verify", "--site", p.output.string(), "--json"});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

// The two timelapse values are raised to their lower bounds, 3 to 10 images and -5 to 0 percent.
// The other numbers pass through unchanged, even a page of 0, which the build itself refuses when
// a floor plan is given. A title that was not set stays empty.
TEST(SiteBuild, CommandBoundsOnlyTheTimelapseOptions) {
  CommandArgs args;
  args.command = "build";
  args.options.floorplan_page = 0;
  args.options.station_radius_m = 0;
  args.options.session_gap_seconds = 5;
  args.options.station_gap_seconds = 0;
  args.options.timelapse_min_images = 3;
  args.options.timelapse_interval_tolerance_percent = -5;
  const BuildOptions options = build_command_options(args);
  EXPECT_EQ(options.floorplan_page, 0);
  EXPECT_EQ(options.station_radius_m, 0.0);
  EXPECT_EQ(options.session_gap_seconds, 5.0);
  EXPECT_EQ(options.station_gap_seconds, 0.0);
  EXPECT_EQ(options.timelapse_min_images, 10);
  EXPECT_EQ(options.timelapse_interval_tolerance_percent, 0.0);
  EXPECT_FALSE(options.title);
}

// Runs build and verify as commands on the same folder, so the site written by one must satisfy
// the other. The 5 panoramas and 2 capture points are the whole shoot without the copy, as no
// selection was saved.
TEST(SiteBuild, CommandBuildsASiteThatVerifies) {
  Project p;
  write_shoot(p.shoot);
  const auto built = testing::run_app(
      {"build", "--images", p.shoot.string(), "--output", p.output.string(), "--title", "Haus"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find("\nFertig: 5 Panoramen, 2 Aufnahmepunkte, 1 Ebenen. Ausgabe: " +
                           path_text(p.output) + "\n"),
            std::string::npos)
      << built.out;
  EXPECT_EQ(read_json_file(p.output / "tour-data.json")["title"], "Haus");
  const auto verified = testing::run_app({"verify", "--site", p.output.string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out.rfind("Prüfung bestanden: 5 Panoramen, 2 Punkte, 0 Pläne", 0), 0u)
      << verified.out;

  // The output folder already holds a valid site, so the missing image folder is what makes this
  // run fail. Status 2 and the exact error text are both part of the expected command behaviour.
  const auto missing = testing::run_app(
      {"build", "--images", (p.dir / "fehlt").string(), "--output", p.output.string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "Fehler: Bilderordner nicht gefunden: " + path_text(p.dir / "fehlt") + "\n");
}

// The program as a separate process, for runs in a mount namespace of their own.
fs::path app_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "kalvo_tour_app"; }

// Runs the shell script `script` with `args` ($1, $2 ...) in a private mount namespace: the
// mounts it makes vanish with it. Nothing when this machine permits no such namespace (as the
// root of a user namespace, or as root).
std::optional<ProcessOutput> in_mount_namespace(const std::string& script,
                                                const std::vector<std::string>& args) {
  const auto unshare = find_executable("unshare");
  if (!unshare) return std::nullopt;
  TempDir probe;
  for (const char* flags : {"-rm", "-m"}) {
    const ProcessOutput tried = run_captured(
        {path_text(*unshare), flags, "/bin/sh", "-c", "mount -t tmpfs kalvo \"$1\"", "sh",
         path_text(probe.path())});
    if (tried.status != 0) continue;
    std::vector<std::string> argv = {path_text(*unshare), flags, "/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(argv);
  }
  return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// A drive's root as output folder (a mount point), inside a folder that is read-only: the
// rebuild swaps the site's entries, so the output folder keeps its inode and its mode 2770, and
// the old site reaches its backup on another drive as a copy.
TEST(SiteBuild, RebuildsIntoAMountPointBelowAReadOnlyFolder) {
  Project p;
  write_shoot(p.shoot);
  const fs::path drive = p.dir / "Laufwerk";
  const fs::path output = drive / p.output.filename();
  fs::create_directories(drive);
  const std::string script = R"sh(
P="$1"; APP="$2"; SHOOT="$3"; OUT="$4"
mount -t tmpfs -o size=64m kalvo "$P" || exit 90
mkdir "$OUT" && mount -t tmpfs -o size=64m kalvo "$OUT" || exit 91
chmod 2770 "$OUT" || exit 92
"$APP" build --images "$SHOOT" --output "$OUT" >/dev/null || exit 93
mount -o remount,ro "$P" || exit 94
if touch "$P/probe" 2>/dev/null; then exit 95; fi
echo "vorher $(stat -c '%i %a' "$OUT")"
"$APP" build --images "$SHOOT" --output "$OUT" || exit 96
echo "nachher $(stat -c '%i %a' "$OUT")"
ls -A "$OUT" | sed 's/^/eintrag /'
"$APP" verify --site "$OUT" >/dev/null || exit 97
)sh";
  const auto run = in_mount_namespace(
      script, {path_text(drive), path_text(app_path()), path_text(p.shoot), path_text(output)});
  if (!run) GTEST_SKIP() << "no private mount namespace permitted on this machine";
  ASSERT_EQ(run->status, 0) << run->out << run->err;

  std::string before, after;
  std::set<std::string> entries;
  for (const std::string& line : lines_of(run->out)) {
    if (line.rfind("vorher ", 0) == 0) before = line.substr(7);
    if (line.rfind("nachher ", 0) == 0) after = line.substr(8);
    if (line.rfind("eintrag ", 0) == 0) entries.insert(line.substr(8));
    EXPECT_EQ(line.find(".kalvo-neu"), std::string::npos) << line;
  }
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(after, before) << "same inode and mode";
  EXPECT_EQ(before.substr(before.find(' ') + 1), "2770");
  EXPECT_TRUE(entries.count("index.html") && entries.count(OUTPUT_MARKER));
  for (const char* internal : {".kalvo-neu", ".kalvo-alt", ".kalvo-tausch"})
    EXPECT_FALSE(entries.count(internal)) << internal;
  EXPECT_NE(run->out.find("Vorherige Ausgabe gesichert: "), std::string::npos);
  // The backup lies on another drive (below the source tree): one complete folder.
  const auto backups = entries_of(backup_root_for(output));
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(backup_root_for(output) / *backups.begin() / OUTPUT_MARKER));
  EXPECT_TRUE(fs::is_regular_file(backup_root_for(output) / *backups.begin() / "index.html"));
}

// A drive that fills up during a rebuild: the user reads that the disk is full, with the folder
// they chose, and the previous site stays exactly as it was.
TEST(SiteBuild, AFullDiskIsReportedAsSuchAndKeepsThePreviousSite) {
  Project p;
  write_shoot(p.shoot);
  const fs::path drive = p.dir / "Stick";
  const fs::path output = drive / p.output.filename();
  fs::create_directories(drive);
  const std::string script = R"sh(
P="$1"; APP="$2"; SHOOT="$3"; OUT="$4"; LEFT="$5"
mount -t tmpfs -o size=6m kalvo "$P" || exit 90
"$APP" build --images "$SHOOT" --output "$OUT" >/dev/null || exit 91
sum() { (cd "$OUT" && find . -print -type f -exec md5sum {} + | sort | md5sum); }
echo "vorher $(sum)"
dd if=/dev/zero of="$P/fueller" bs=64k 2>/dev/null
truncate -s "-$LEFT" "$P/fueller" || exit 92
"$APP" build --images "$SHOOT" --output "$OUT" >/dev/null 2>"$P/../fehler.txt"
echo "status $?"
echo "nachher $(sum)"
ls -A "$OUT" | sed 's/^/eintrag /'
)sh";
  // Room for nothing, for part of the viewer, for the viewer but not the panoramas.
  for (const char* left : {"0", "200K", "1200K"}) {
    SCOPED_TRACE(left);
    const auto run = in_mount_namespace(script, {path_text(drive), path_text(app_path()),
                                                 path_text(p.shoot), path_text(output), left});
    if (!run) GTEST_SKIP() << "no private mount namespace permitted on this machine";
    ASSERT_EQ(run->status, 0) << run->out << run->err;
    std::string before, after, status;
    for (const std::string& line : lines_of(run->out)) {
      if (line.rfind("vorher ", 0) == 0) before = line.substr(7);
      if (line.rfind("nachher ", 0) == 0) after = line.substr(8);
      if (line.rfind("status ", 0) == 0) status = line.substr(7);
      if (line.rfind("eintrag ", 0) == 0) EXPECT_EQ(line.find(".kalvo-neu"), std::string::npos);
    }
    EXPECT_EQ(status, "2");
    EXPECT_EQ(read_text(p.dir / "fehler.txt"),
              "Fehler: Auf dem Datenträger ist kein Platz mehr: " + path_text(output) + "\n");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(after, before) << "the previous site is untouched";
  }
}

// A user who owns the site but may not write where its backups go: the build refuses before
// anything changes, naming that place, and the previous site stays as it was (not hidden in a
// folder of the swap).
TEST(SiteBuild, ABackupPlaceThatCannotBeWrittenIsRefusedBeforeAnythingChanges) {
  Project p;
  write_shoot(p.shoot);
  ASSERT_EQ(testing::run_app({"build", "--images", path_text(p.shoot), "--output",
                              path_text(p.output)})
                .status,
            0);
  const fs::path root = backup_root_for(p.output);
  const std::string script = R"sh(
P="$1"; APP="$2"; SHOOT="$3"; OUT="$4"; ROOT="$5"
mkdir -p "$ROOT" && mount -t tmpfs -o ro,size=1m kalvo "$ROOT" || exit 90
sum() { (cd "$OUT" && find . -print -type f -exec md5sum {} + | sort | md5sum); }
echo "vorher $(sum)"
"$APP" build --images "$SHOOT" --output "$OUT" >/dev/null 2>"$P/fehler.txt"
echo "status $?"
echo "nachher $(sum)"
)sh";
  const auto run = in_mount_namespace(script, {path_text(p.dir.path()), path_text(app_path()),
                                               path_text(p.shoot), path_text(p.output),
                                               path_text(root)});
  if (!run) GTEST_SKIP() << "no private mount namespace permitted on this machine";
  ASSERT_EQ(run->status, 0) << run->out << run->err;
  const auto tagged = [&](const std::string& tag) {
    for (const std::string& line : lines_of(run->out))
      if (line.rfind(tag + " ", 0) == 0) return line.substr(tag.size() + 1);
    return std::string();
  };
  const std::string before = tagged("vorher"), after = tagged("nachher");
  EXPECT_EQ(tagged("status"), "2");
  EXPECT_EQ(read_text(p.dir / "fehler.txt"),
            "Fehler: Die Sicherung der vorherigen Ausgabe kann nicht angelegt werden, weil dieser "
            "Ordner nicht beschreibbar ist: " +
                path_text(root) +
                ". Es wurde nichts verändert. Bitte Schreibrechte dafür geben oder einen "
                "Ausgabeordner an einem beschreibbaren Ort wählen.\n");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(after, before);
  EXPECT_TRUE(internal_entries_of(p.output).empty());
}

// Real builds stopped at several moments (a kill or Ctrl+C while panoramas are copied, while the
// report's images are made, right after the swap, during the backup): the folder always holds a
// complete site with the user's selection, and the next build leaves no staging folder, no swap
// record and no empty backup folder behind.
TEST(SiteBuild, BuildKilledAtAnyMomentKeepsASiteAndTheSelection) {
  Project p;
  std::vector<std::pair<std::string, PhotoSpec>> photos;
  for (int i = 0; i < 24; ++i) {
    char name[32], time[32];
    std::snprintf(name, sizeof(name), "R00100%02d.JPG", i + 1);
    std::snprintf(time, sizeof(time), "2024:01:21 10:%02d:%02d", i / 3, (i % 3) * 20);
    photos.push_back({name, PhotoSpec{.width = 800,
                                      .height = 400,
                                      .seed = static_cast<std::uint32_t>(i + 1),
                                      .date_time_original = std::string(time)}});
  }
  testing::write_photos(p.shoot, photos);
  const std::vector<std::string> args = {"build", "--images", p.shoot.string(), "--output",
                                         p.output.string()};
  ASSERT_EQ(testing::run_app(args).status, 0);
  const fs::path report = p.output / "rundgang-vorschlaege";
  write_selection(report, {{"disabledImages", {"r0010002"}}});
  const FolderReplacement names(p.output);

  struct Moment {
    const char* line;  // the run is stopped as soon as a line starting with this is printed
    int signal;
  };
  const std::vector<Moment> moments = {
      {"Kopiere Panorama 3/", SIGKILL},
      {"Erzeuge Vorschaubild 1/", SIGINT},
      {"Lokale Vorschlagsseite erzeugt: ", SIGKILL},
      {"Vorherige Ausgabe gesichert: ", SIGKILL},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.line);
    {
      testing::AppProcess run(args);
      bool reached = false;
      while (const auto line = run.read_line()) {
        EXPECT_EQ(line->find(".kalvo-neu"), std::string::npos) << *line;
        if (line->rfind(moment.line, 0) == 0) {
          reached = true;
          break;
        }
      }
      EXPECT_TRUE(reached);
      run.end(moment.signal);
    }
    // A kill during the swap itself may leave the record for the next start to finish; the site
    // as the user sees it is the previous or the new one, with the selection.
    if (!fs::exists(names.record())) {
      EXPECT_TRUE(fs::is_regular_file(p.output / OUTPUT_MARKER));
      EXPECT_EQ(load_selection(report)["disabledImages"], Json{"r0010002"});
    }

    const auto next = testing::run_app(args);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out.find(".kalvo-neu"), std::string::npos) << next.out;
    EXPECT_EQ(load_selection(report)["disabledImages"], Json{"r0010002"});
    EXPECT_TRUE(fs::is_regular_file(p.output / "panoramas" / "r0010024.jpg"));
    for (const fs::path& leftover : {names.staging(), names.retired(), names.record()})
      EXPECT_FALSE(fs::exists(leftover)) << leftover;
    for (const auto& name : entries_of(backup_root_for(p.output))) {
      const fs::path folder = backup_root_for(p.output) / name;
      if (name == "route-proposals") continue;
      EXPECT_FALSE(fs::is_empty(folder)) << "empty backup folder " << name;
      EXPECT_TRUE(fs::is_regular_file(folder / OUTPUT_MARKER)) << name;
    }
  }
}

}  // namespace
}  // namespace kalvo_tour
