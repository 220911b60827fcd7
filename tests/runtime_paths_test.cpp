/*
 * Checks which folders and which command line the program derives from its run mode and
 * environment. The fixture points HOME into a temporary folder and clears LOCALAPPDATA before each
 * test, so expected packaged-mode paths can be built from that folder; a test that needs
 * LOCALAPPDATA sets it afterwards. Development-mode paths are built from KALVO_SOURCE_ROOT
 * instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kalvo_tour/runtime_paths.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using detail::backup_root_for;

class RuntimePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before HOME is changed, because setenv may invalidate the pointer that
    // getenv returned.
    home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("LOCALAPPDATA");
  }
  void TearDown() override {
    setenv("HOME", home_.c_str(), 1);
    unsetenv("LOCALAPPDATA");
  }
  testing::TempDir dir_;
  std::string home_;
};

TEST_F(RuntimePaths, PackagedModeWithoutLocalAppData) {
  const fs::path local = dir_ / "home" / "AppData" / "Local";
  EXPECT_EQ(detail::user_data_root(RunMode::packaged), local / "KalvoRundgangGenerator");
  EXPECT_EQ(installed_gui_executable(),
            local / "OlvenkoSoftware" / "KalvoRundgangGenerator" / "Kalvo-Rundgang-Generator.exe");
  EXPECT_EQ(detail::default_output_dir(RunMode::packaged),
            local / "KalvoRundgangGenerator" / "Ausgaben" / "generierter-rundgang");
  // An empty LOCALAPPDATA counts like an unset one, so the path still comes from HOME. A set value
  // replaces the whole AppData/Local part.
  setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(detail::user_data_root(RunMode::packaged), local / "KalvoRundgangGenerator");
  setenv("LOCALAPPDATA", (dir_ / "lad").c_str(), 1);
  EXPECT_EQ(detail::user_data_root(RunMode::packaged), dir_ / "lad" / "KalvoRundgangGenerator");
}

TEST_F(RuntimePaths, BackupRootsInPackagedMode) {
  setenv("LOCALAPPDATA", (dir_ / "lad").c_str(), 1);
  const fs::path data = dir_ / "lad" / "KalvoRundgangGenerator";
  const fs::path p = dir_ / "Projekte";
  // The position of the output decides. Inside the data folder, or equal to it, backups go to
  // output-backups there. If the parent is named Output, in whatever letter case, they go to
  // Internal beside that parent; "Outputs" does not match. Otherwise they go to a backup folder
  // beside the output. The row ending in "" has a trailing separator and must still yield "Haus",
  // not an empty name.
  const struct {
    fs::path output;
    fs::path backups;
  } cases[] = {
      {detail::default_output_dir(RunMode::packaged), data / "output-backups" / "generierter-rundgang"},
      {data / "x" / "Haus", data / "output-backups" / "Haus"},
      {data, data / "output-backups" / "KalvoRundgangGenerator"},
      {p / "Output" / "Haus", p / "Internal" / "output-backups" / "Haus"},
      {p / "OUTPUT" / "Haus", p / "Internal" / "output-backups" / "Haus"},
      {p / "output" / "Haus" / "", p / "Internal" / "output-backups" / "Haus"},
      {p / "Haus", p / "KalvoRundgangGenerator-Backups" / "Haus"},
      {p / "Outputs" / "Haus", p / "Outputs" / "KalvoRundgangGenerator-Backups" / "Haus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.string());
    EXPECT_EQ(backup_root_for(c.output, RunMode::packaged), c.backups);
  }
}

TEST_F(RuntimePaths, BackupRootsInDevelopmentMode) {
  const fs::path internal = fs::path(KALVO_SOURCE_ROOT) / "Internal" / "output-backups";
  EXPECT_EQ(detail::resource_root(RunMode::development), fs::path(KALVO_SOURCE_ROOT));
  EXPECT_EQ(detail::user_data_root(RunMode::development), fs::path(KALVO_SOURCE_ROOT) / ".cache");
  EXPECT_EQ(detail::default_output_dir(RunMode::development),
            fs::path(KALVO_SOURCE_ROOT) / "output" / "generated-tour");
  // Two output folders with the same last name share one backup folder.
  EXPECT_EQ(backup_root_for(dir_ / "a" / "Output" / "Haus", RunMode::development), internal / "Haus");
  EXPECT_EQ(backup_root_for(dir_ / "b" / "Haus", RunMode::development), internal / "Haus");
  EXPECT_EQ(backup_root_for("~/Haus", RunMode::development), internal / "Haus");
}

TEST_F(RuntimePaths, LaunchCommandStartsTheProgramAgain) {
  // The command is the program path followed by the arguments unchanged, hence four entries for
  // three arguments.
  const auto cmd = detail::launch_command({"serve", "--site", "x"}, true, RunMode::packaged);
  ASSERT_EQ(cmd.size(), 4u);
  EXPECT_TRUE(fs::exists(cmd[0]));
  EXPECT_EQ((std::vector<std::string>(cmd.begin() + 1, cmd.end())),
            (std::vector<std::string>{"serve", "--site", "x"}));
  // From the test program in the build tree, development mode starts the program beside it.
  EXPECT_EQ(fs::path(detail::launch_command({}, false, RunMode::development)[0]).filename(),
            "kalvo_tour_app");
}

}  // namespace
}  // namespace kalvo_tour
