// The output folder under faults: every call of the swap and the backup made to fail once (an
// input/output error, a full disk, a kill), and what the next run makes of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kalvo_tour/builder.hpp"
#include "kalvo_tour/output_folders.hpp"
#include "kalvo_tour/proposal_report.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/folder_swap.hpp"
#include "kalvo_tour/support/json.hpp"
#include "kalvo_tour/support/process.hpp"
#include "kalvo_tour/verify.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

using testing::PhotoSpec;
using testing::TempDir;

ProcessOutput run_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KALVO_APP_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_captured(argv);
}

// The program whose `fail_at`-th call of the swap's file system fails with `fault`.
ProcessOutput run_faulty(long fail_at, const std::string& fault,
                         const std::optional<fs::path>& cross_device,
                         const std::vector<std::string>& args,
                         const std::optional<fs::path>& calls_file = std::nullopt) {
  std::vector<std::string> argv{KALVO_FAULT_RUNNER_PATH, "--fail-at", std::to_string(fail_at),
                                "--fault", fault};
  if (cross_device) argv.insert(argv.end(), {"--cross-device", path_text(*cross_device)});
  if (calls_file) argv.insert(argv.end(), {"--calls-file", path_text(*calls_file)});
  argv.push_back("--");
  argv.insert(argv.end(), args.begin(), args.end());
  return run_captured(argv);
}

// Two places of two and three views, and the fifth photo of the second greyed out by the user.
void write_shoot(const fs::path& shoot) {
  auto at = [](int seed, const char* time) {
    return PhotoSpec{.width = 256,
                     .height = 128,
                     .seed = static_cast<std::uint32_t>(seed),
                     .date_time_original = time};
  };
  testing::write_photos(shoot, {{"R0010001.JPG", at(1, "2024:01:21 10:00:00")},
                                {"R0010002.JPG", at(2, "2024:01:21 10:00:20")},
                                {"R0010003.JPG", at(3, "2024:01:21 11:00:00")},
                                {"R0010004.JPG", at(4, "2024:01:21 11:00:20")},
                                {"R0010005.JPG", at(5, "2024:01:21 11:00:40")}});
}

const Json GREYED = Json{"r0010005"};

std::set<std::string> internal_entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (FolderReplacement::is_internal_name(name) || name.find(".kalvo-neu") != std::string::npos ||
        name.find(".kalvo-alt") != std::string::npos)
      names.insert(name);
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + " ";
  return text;
}

std::set<std::string> scene_ids(const fs::path& site) {
  std::set<std::string> ids;
  const Json tour = read_json_file(site / TOUR_DATA_FILENAME);
  for (const Json& scene : tour["scenes"]) ids.insert(scene.value("id", std::string()));
  return ids;
}

enum class Run { build, analyze };

struct FaultCase {
  Run run;
  const char* fault;
  bool cross_device;  // the backup lies on another drive
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << (c.run == Run::build ? "build" : "analyze") << " " << c.fault
      << (c.cross_device ? " (backup on another drive)" : "");
}

std::string case_name(const ::testing::TestParamInfo<FaultCase>& info) {
  return std::string(info.param.run == Run::build ? "Build" : "Analyze") +
         (info.param.cross_device ? "CrossDrive" : "") + "_" + info.param.fault;
}

// An output folder as the user left it: for a build a site built with the saved selection, for
// an analysis a report with it; copied afresh for every case.
class OutputFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    write_shoot(shoot_);
    const fs::path out = dir_ / "Vorlage";
    const bool build = GetParam().run == Run::build;
    ASSERT_EQ(run_program(args_for(out)).status, 0);
    write_selection(out / REPORT_DIRNAME, {{"disabledImages", GREYED}});
    if (build) {
      const auto again = run_program(args_for(out));
      ASSERT_EQ(again.status, 0) << again.err;
      ASSERT_TRUE(scene_ids(out).count("r0010003"));
      ASSERT_FALSE(scene_ids(out).count("r0010005"));
    }
    template_ = out;
    cleanup_.push_back(backup_root_for(out));
  }
  void TearDown() override {
    std::error_code ec;
    for (const fs::path& root : cleanup_) fs::remove_all(root, ec);
  }

  std::vector<std::string> args_for(const fs::path& out) const {
    return {GetParam().run == Run::build ? "build" : "analyze", "--images", path_text(shoot_),
            "--output", path_text(out)};
  }

  // A fresh copy of the template under a name of its own (its own backups).
  fs::path fresh_output(const std::string& label) {
    const fs::path out = dir_ / ("Rundgang-" + dir_.path().filename().string() + "-" + label);
    fs::copy(template_, out, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    cleanup_.push_back(backup_root_for(out));
    return out;
  }

  std::optional<fs::path> cross_device_root(const fs::path& out) const {
    if (!GetParam().cross_device) return std::nullopt;
    return backup_root_for(out);
  }

  // After the next run: the folder is exactly the new site or report, the selection the user
  // saved applies, every backup is complete, nothing of the swap is left.
  void expect_settled(const fs::path& out) {
    const fs::path report = out / REPORT_DIRNAME;
    EXPECT_EQ(load_selection(report)["disabledImages"], GREYED);
    EXPECT_TRUE(internal_entries(out).empty()) << joined(internal_entries(out));
    EXPECT_TRUE(internal_entries(report).empty()) << joined(internal_entries(report));
    const bool build = GetParam().run == Run::build;
    if (build) {
      EXPECT_NO_THROW(verify_site(out));
      const auto ids = scene_ids(out);
      EXPECT_TRUE(ids.count("r0010003") && !ids.count("r0010005")) << joined(ids);
      const Json named = read_json_file(out / BUILD_REPORT_FILENAME)["backup"];
      if (named.is_string()) EXPECT_TRUE(fs::is_directory(named.get<std::string>())) << named;
    } else {
      EXPECT_TRUE(fs::is_regular_file(report / "index.html"));
      EXPECT_TRUE(fs::is_regular_file(report / REPORT_MARKER));
    }
    const fs::path root = backup_root_for(out);
    std::error_code ec;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = path_text(it->path().filename());
      EXPECT_NE(name.front(), '.') << "partial backup " << name;
      if (name == "route-proposals") {
        for (const auto& kept : fs::directory_iterator(it->path())) {
          EXPECT_NE(path_text(kept.path().filename()).front(), '.') << kept.path();
          EXPECT_TRUE(fs::is_regular_file(kept.path() / REPORT_MARKER)) << kept.path();
          EXPECT_EQ(load_selection(kept.path())["disabledImages"], GREYED) << kept.path();
        }
      } else {
        EXPECT_NO_THROW(verify_site(it->path())) << name;
        EXPECT_TRUE(internal_entries(it->path()).empty()) << name;
      }
    }
  }

  TempDir dir_;
  const fs::path shoot_ = dir_ / "Fotos";
  fs::path template_;
  std::vector<fs::path> cleanup_;
};

TEST_P(OutputFaults, EveryCallOfTheSwapAndTheBackupFailsOnceAndTheNextRunSettlesIt) {
  const FaultCase& param = GetParam();
  // How many calls a run makes without faults.
  const fs::path counted = fresh_output("zaehlung");
  const fs::path calls_file = dir_ / "aufrufe.txt";
  const auto clean = run_faulty(0, param.fault, cross_device_root(counted), args_for(counted),
                                calls_file);
  ASSERT_EQ(clean.status, 0) << clean.err;
  const long calls = std::stol(testing::read_text(calls_file));
  ASSERT_GT(calls, 10);
  std::printf("%s: %ld Aufrufe\n", case_name({param, 0}).c_str(), calls);

  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
    const fs::path out = fresh_output(std::to_string(n));
    const auto faulty = run_faulty(n, param.fault, cross_device_root(out), args_for(out));
    if (faulty.status == 0) {
      // A passing fault was overcome at once: the run says nothing else than usual.
      EXPECT_EQ(faulty.err, "");
    } else if (std::string(param.fault) != "kill") {
      EXPECT_EQ(faulty.status, 2) << faulty.err;
      EXPECT_EQ(faulty.err.rfind("Fehler: ", 0), 0u) << faulty.err;
    }
    const auto next = run_program(args_for(out));
    ASSERT_EQ(next.status, 0) << faulty.out << faulty.err << next.out << next.err;
    SCOPED_TRACE("faulty run: " + faulty.err + "\nnext run: " + next.out);
    expect_settled(out);
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::remove_all(backup_root_for(out), ec);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OutputFaults,
    ::testing::Values(FaultCase{Run::build, "eio", false}, FaultCase{Run::build, "enospc", false},
                      FaultCase{Run::build, "kill", false}, FaultCase{Run::build, "eio", true},
                      FaultCase{Run::build, "kill", true}, FaultCase{Run::analyze, "eio", false},
                      FaultCase{Run::analyze, "enospc", false},
                      FaultCase{Run::analyze, "kill", false}),
    case_name);


// The calls that a run of the program makes to the swap's file system, one line each
// ("rename /path/to", "write_file /path" …), from a clean run on a copy of `out`.
std::vector<std::string> calls_of(const std::vector<std::string>& args, const fs::path& calls_file,
                                  const std::optional<fs::path>& cross_device = std::nullopt) {
  const auto run = run_faulty(0, "eio", cross_device, args, calls_file);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream in(testing::read_text(calls_file));
  std::string line;
  std::getline(in, line);  // the count
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The number (from 1) of the first call that starts with `prefix`, at or after call `from`.
long call_number(const std::vector<std::string>& calls, const std::string& prefix,
                 long from = 1) {
  for (long i = from - 1; i < static_cast<long>(calls.size()); ++i) {
    if (calls[i].rfind(prefix, 0) == 0) return i + 1;
  }
  ADD_FAILURE() << "no call " << prefix;
  return 0;
}

// A site built with the user's selection, for runs that stop at chosen moments.
class SavedSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_shoot(shoot_);
    ASSERT_EQ(run_program(build_args()).status, 0);
    write_selection(out_ / REPORT_DIRNAME, {{"disabledImages", GREYED}});
    ASSERT_EQ(run_program(build_args()).status, 0);
    twin_ = dir_ / ("Zwilling-" + dir_.path().filename().string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(backup_root_for(out_), ec);
    fs::remove_all(backup_root_for(twin_), ec);
  }
  std::vector<std::string> build_args(const fs::path& out) const {
    return {"build", "--images", path_text(shoot_), "--output", path_text(out)};
  }
  std::vector<std::string> build_args() const { return build_args(out_); }
  // The calls of a build over an identical site (a twin under another name, so that its own
  // swap and backup leave `out_` as it is), with `out_`'s paths in them.
  std::vector<std::string> calls_of_build(bool cross_device = false) {
    fs::remove_all(twin_);
    fs::copy(out_, twin_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::vector<std::string> calls =
        calls_of(build_args(twin_), dir_ / "aufrufe.txt", cross_device ? std::optional(backup_root_for(twin_)) : std::nullopt);
    for (std::string& call : calls) {
      for (const auto& [from, to] : {std::pair{path_text(backup_root_for(twin_)), path_text(backup_root_for(out_))},
                                     std::pair{path_text(twin_), path_text(out_)}}) {
        for (auto at = call.find(from); at != std::string::npos; at = call.find(from, at + to.size()))
          call.replace(at, from.size(), to);
      }
    }
    return calls;
  }

  TempDir dir_;
  const fs::path shoot_ = dir_ / "Fotos";
  const fs::path out_ = dir_ / ("Rundgang-" + dir_.path().filename().string());
  fs::path twin_;
};

// Stopped in the middle of the swap, then an analysis, then a new choice on the page: the
// analysis finishes the swap and keeps the choice, and the next build applies the new one.
TEST_F(SavedSiteTest, AnAnalysisAfterAStoppedSwapKeepsTheChoiceAndTheBuildAppliesTheNewOne) {
  const auto calls = calls_of_build();
  const long record = call_number(calls, "write_file " + path_text(out_ / ".kalvo-tausch"));
  const long third_raise = call_number(calls, "rename " + path_text(out_ / "tour-data.json"), record);
  const auto stopped = run_faulty(third_raise, "kill", std::nullopt, build_args());
  ASSERT_NE(stopped.status, 0);
  ASSERT_TRUE(FolderReplacement::swap_interrupted(out_));

  const auto analysis = run_program(
      {"analyze", "--images", path_text(shoot_), "--output", path_text(out_)});
  ASSERT_EQ(analysis.status, 0) << analysis.err;
  EXPECT_FALSE(FolderReplacement::swap_interrupted(out_));
  EXPECT_EQ(load_selection(out_ / REPORT_DIRNAME)["disabledImages"], GREYED);

  write_selection(out_ / REPORT_DIRNAME, {{"disabledImages", Json{"r0010004"}}});
  const auto build = run_program(build_args());
  ASSERT_EQ(build.status, 0) << build.err;
  const auto ids = scene_ids(out_);
  EXPECT_TRUE(ids.count("r0010005") && !ids.count("r0010004")) << joined(ids);
  EXPECT_FALSE(fs::exists(out_ / (std::string(REPORT_DIRNAME) + "-2")));
  EXPECT_EQ(load_selection(out_ / REPORT_DIRNAME)["disabledImages"], Json{"r0010004"});
}

// Stopped in the middle of the swap: verify and serve finish it before they look; while another
// run holds the folder they refuse, naming the command that repairs it.
TEST_F(SavedSiteTest, VerifyFinishesAStoppedSwapOrRefusesIt) {
  const auto calls = calls_of_build();
  const long record = call_number(calls, "write_file " + path_text(out_ / ".kalvo-tausch"));
  for (const long stop : {record + 1, record + 5, record + 20}) {
    SCOPED_TRACE(stop);
    ASSERT_NE(run_faulty(stop, "kill", std::nullopt, build_args()).status, 0);
    ASSERT_TRUE(FolderReplacement::swap_interrupted(out_));
    {
      const FolderLock other(out_, "Website-Erzeugung");
      for (const char* command : {"verify", "serve"}) {
        std::vector<std::string> args = {command, "--site", path_text(out_)};
        if (std::string(command) == "serve") args.insert(args.end(), {"--port", "0"});
        const auto refused = run_program(args);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err.rfind("Fehler: Der Ordner wurde von einem abgebrochenen Lauf nur zum "
                                    "Teil ausgetauscht", 0),
                  0u)
            << refused.err;
      }
    }
    const auto verified = run_program({"verify", "--site", path_text(out_)});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("Vorherige Ausgabe gesichert: "), std::string::npos);
    EXPECT_TRUE(internal_entries(out_).empty()) << joined(internal_entries(out_));
    EXPECT_EQ(load_selection(out_ / REPORT_DIRNAME)["disabledImages"], GREYED);
  }
}

// A full drive, or a link in the old site on another drive, when the new site is live already:
// the run ends with its usual lines, a warning says where the previous site lies, the build
// report names the backup that exists, and the next run backs it up.
TEST_F(SavedSiteTest, AFailedBackupAfterTheSwapIsAWarningAndLinksAreKeptAsLinks) {
  fs::create_symlink("index.html", out_ / "verweis.html");
  const auto calls = calls_of_build(true);
  const long backup = call_number(calls, "make_folder " + path_text(backup_root_for(out_)));
  const auto full = run_faulty(backup, "enospc", backup_root_for(out_), build_args());
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.err, "");
  EXPECT_NE(full.out.find("Warnung: Die vorherige Ausgabe konnte nicht gesichert werden (auf dem "
                          "Datenträger der Sicherung ist kein Platz mehr: " +
                          path_text(backup_root_for(out_)) + "). Sie liegt unverändert in " +
                          path_text(out_ / ".kalvo-alt")),
            std::string::npos)
      << full.out;
  EXPECT_NE(full.out.find("Website erfolgreich erzeugt.\nFertig: "), std::string::npos);
  EXPECT_TRUE(read_json_file(out_ / BUILD_REPORT_FILENAME)["backup"].is_null());
  EXPECT_TRUE(fs::is_symlink(out_ / ".kalvo-alt" / "verweis.html"));

  const auto next = run_faulty(0, "eio", backup_root_for(out_), build_args());
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_TRUE(internal_entries(out_).empty());
  int with_link = 0;
  for (const auto& kept : fs::directory_iterator(backup_root_for(out_))) {
    if (kept.path().filename() == "route-proposals") continue;
    EXPECT_NO_THROW(verify_site(kept.path())) << kept.path();
    if (fs::is_symlink(kept.path() / "verweis.html")) {
      ++with_link;
      EXPECT_EQ(fs::read_symlink(kept.path() / "verweis.html"), "index.html");
    }
  }
  EXPECT_EQ(with_link, 1);
  const Json named = read_json_file(out_ / BUILD_REPORT_FILENAME)["backup"];
  ASSERT_TRUE(named.is_string());
  EXPECT_TRUE(fs::is_directory(named.get<std::string>()));
}

// What the earlier version left beside the folder (its whole previous site set aside, an
// unfinished staging folder) is recognised: the previous site goes into a backup.
TEST_F(SavedSiteTest, LeftoversOfTheEarlierVersionBesideTheFolderAreFinished) {
  const fs::path legacy_retired = out_.parent_path() / ("." + path_text(out_.filename()) + ".kalvo-alt");
  const fs::path legacy_staging = out_.parent_path() / ("." + path_text(out_.filename()) + ".kalvo-neu");
  fs::copy(out_, legacy_retired, fs::copy_options::recursive);
  testing::write_text(legacy_retired / "nur-im-alten.txt", "alt");
  testing::write_text(legacy_staging / "index.html", "halb");
  const auto build = run_program(build_args());
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_FALSE(fs::exists(legacy_retired));
  EXPECT_FALSE(fs::exists(legacy_staging));
  bool found = false;
  for (const auto& kept : fs::directory_iterator(backup_root_for(out_)))
    found = found || fs::exists(kept.path() / "nur-im-alten.txt");
  EXPECT_TRUE(found);
}

// One run per output folder: a second one refuses at once, naming the first; a lock that a
// killed run left is taken over.
TEST_F(SavedSiteTest, OneRunPerOutputFolder) {
  {
    const FolderLock first(out_, "Analyse");
    for (const char* command : {"build", "analyze"}) {
      const auto second = run_program(
          {command, "--images", path_text(shoot_), "--output", path_text(out_)});
      EXPECT_EQ(second.status, 2);
      EXPECT_EQ(second.err.rfind("Fehler: Im Ausgabeordner läuft bereits ein anderer Lauf (Analyse, "
                                 "Prozess " + std::to_string(::getpid()) + ", gestartet ", 0),
                0u)
          << second.err;
    }
  }
  testing::write_text(out_ / ".kalvo-lauf", R"({"run": "Analyse", "pid": 1})");
  const auto after_kill = run_program(build_args());
  EXPECT_EQ(after_kill.status, 0) << after_kill.err;
  EXPECT_FALSE(fs::exists(out_ / ".kalvo-lauf"));
}

}  // namespace
}  // namespace kalvo_tour
