#include <gtest/gtest.h>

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
  Project() : output(dir / ("Rundgang-" + dir.path().filename().string())) {}
  ~Project() {
    std::error_code ec;
    fs::remove_all(backup_root_for(output), ec);
  }
  TempDir dir;
  const fs::path shoot = dir / "Fotos";
  const fs::path output;

  BuildOptions options() const { return {.image_dir = shoot, .output_dir = output}; }
};

// Two places (capture points an hour apart) of two and three views, and an exact copy that the
// scan excludes.
void write_shoot(const fs::path& shoot) {
  auto at = [](int seed, const char* time) {
    return PhotoSpec{.seed = static_cast<std::uint32_t>(seed), .date_time_original = time};
  };
  testing::write_photos(shoot, {{"R0010001.JPG", at(1, "2024:01:21 10:00:00")},
                                {"R0010002.JPG", at(2, "2024:01:21 10:00:20")},
                                {"R0010003.JPG", at(3, "2024:01:21 11:00:00")},
                                {"R0010004.JPG", at(4, "2024:01:21 11:00:20")},
                                {"R0010005.JPG", at(5, "2024:01:21 11:00:40")},
                                {"kopie/R0010001.JPG", at(1, "2024:01:21 10:00:00")}});
}

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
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
    files.insert(entry.is_regular_file() ? rel + "=" + read_text(entry.path()) : rel + "/");
  }
  return files;
}

BuildResult build(const BuildOptions& options, std::vector<std::string>* lines = nullptr) {
  ProgressCallback progress;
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
            (std::set<std::string>{"r0010001.jpg", "r0010002.jpg"}));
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
  for (const auto& line : lines) EXPECT_EQ(line.find(".kalvo-"), std::string::npos) << line;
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

TEST(SiteBuild, AFailureAfterTheStartLeavesThePreviousSiteInPlace) {
  Project p;
  write_shoot(p.shoot);
  build(p.options());
  write_selection(p.output / "rundgang-vorschlaege", {{"disabledImages", {"r0010005"}}});
  const auto before = snapshot(p.output);
  const auto backups_before = entries_of(backup_root_for(p.output));
  write_text(p.dir / "plan.png", "png");

  ReportImageWriters failing = fake_writers();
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
  write_text(profile.parent_path() / "enc" / "b.bin", "verschlüsselt");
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
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Projektprofil geprüft: Kuratiert - 2 Panoramen, 3 ausgeschlossen"),
            lines.end());
  const Json tour = read_json_file(p.output / "tour-data.json");
  EXPECT_EQ(tour["version"], 2);
  EXPECT_FALSE(tour.contains("routeAnalysis"));
  EXPECT_EQ(tour["source"]["profile"], path_text(resolve_user_path(profile)));
  EXPECT_EQ(tour["excluded"][0], Json({{"file", "R0010002.JPG"}, {"reason", "verwackelt"}}));
  const Json report = read_json_file(p.output / "build-report.json");
  EXPECT_EQ(report["profile"], "Kuratiert");
  EXPECT_EQ(report["profileValidation"]["status"], "passed");
  EXPECT_EQ(report["generatedAt"], tour["generatedAt"]);
  // The private photo never reaches the site in clear form.
  for (const auto& entry : fs::recursive_directory_iterator(p.output)) {
    EXPECT_NE(casefold(path_text(entry.path().filename())), "r0010003.jpg");
  }
  const auto verified = testing::run_app({"verify", "--site", p.output.string(), "--json"});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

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

  const auto missing = testing::run_app(
      {"build", "--images", (p.dir / "fehlt").string(), "--output", p.output.string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "Fehler: Bilderordner nicht gefunden: " + path_text(p.dir / "fehlt") + "\n");
}

}  // namespace
}  // namespace kalvo_tour
