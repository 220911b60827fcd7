// The output folder under faults: every call of the swap and the backup made to fail once (an
// input/output error, a full disk, a kill), and what the next run makes of it.
#include <gtest/gtest.h>

#include <cstdio>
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

}  // namespace
}  // namespace kalvo_tour
