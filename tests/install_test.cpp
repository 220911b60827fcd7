// The program as "cmake --install" lays it out: installed once per run of the test program into
// a temporary prefix, then started from there in packaged mode.
#include <gtest/gtest.h>

#include <memory>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/process.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using testing::TempDir;
using testing::write_text;

const fs::path kResourceDir = fs::path("share") / "kalvo-rundgang-generator";

// One installation of this build tree, removed when the test program ends.
class Installation {
 public:
  Installation() {
    const ProcessOutput out = run_captured(
        {KALVO_CMAKE_COMMAND, "--install", KALVO_BUILD_DIR, "--prefix", prefix_.path().string()});
    log_ = out.out + out.err;
    ok_ = out.status == 0 && fs::is_regular_file(program());
    // A checkout without the viewer's sources cannot have built it; a stand-in start page lets
    // the installed program run all the same. Where the sources exist, the real viewer must
    // have been installed.
    const fs::path index = resources() / "webapp" / "dist" / "index.html";
    if (ok_ && !fs::exists(fs::path(KALVO_SOURCE_DIR) / "webapp" / "package.json") &&
        !fs::exists(index))
      write_text(index, "<!doctype html><title>Rundgang</title>\n");
  }

  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  fs::path prefix() const { return prefix_.path(); }
  fs::path program() const { return prefix_.path() / "bin" / "Kalvo-Rundgang-Generator"; }
  fs::path resources() const { return prefix_.path() / kResourceDir; }

 private:
  TempDir prefix_;
  bool ok_ = false;
  std::string log_;
};

/// The installation of this run of the test program, made on first use.
const Installation& installation() {
  static const auto installed = std::make_unique<Installation>();
  return *installed;
}

/// Runs the installed program with `args`.
CommandResult run_installed(const std::vector<std::string>& args) {
  std::vector<std::string> argv{installation().program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessOutput out = run_captured(argv);
  return {out.status, out.out, out.err};
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(installation().ok()) << installation().log(); }
};

TEST_F(Installed, ProgramAndResourcesLieWherePackagedModeLooks) {
  const fs::path res = installation().resources();
  for (const fs::path& file :
       {fs::path("kalvo_tour/proposal_assets/proposals-v3.js"),
        fs::path("kalvo_tour/proposal_assets/proposals-v3.css"),
        fs::path("kalvo_tour/proposal_assets/proposals-v2.js"), fs::path("assets/app-logo.jpg"),
        fs::path("assets/kalvo-tour-logo.png"), fs::path("webapp/dist/index.html")}) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(fs::is_regular_file(res / file));
  }
  if (fs::is_directory(fs::path(KALVO_SOURCE_DIR) / "profiles"))
    EXPECT_TRUE(fs::is_directory(res / "profiles"));
  const auto perms = fs::status(installation().program()).permissions();
  EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);

  const CommandResult version = run_installed({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find(VERSION), std::string::npos) << version.out;

  // Only packaged mode answers this way; a development run would build the viewer with npm.
  const CommandResult assets = run_installed({"web-assets"});
  EXPECT_EQ(assets.status, 0) << assets.err;
  EXPECT_EQ(assets.out, "Die eingebetteten Web-Assets sind vorhanden.\n");
  EXPECT_EQ(assets.err, "");
}

TEST_F(Installed, BuildsASiteThatVerifies) {
  TempDir dir;
  testing::write_photos(
      dir / "Fotos",
      {{"R0010001.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
       {"R0010002.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:00:20"}}});
  const fs::path site = dir / "Rundgang";
  const CommandResult built =
      run_installed({"build", "--images", (dir / "Fotos").string(), "--output", site.string()});
  ASSERT_EQ(built.status, 0) << built.err;
  for (const char* file : {"index.html", "tour-data.json", "serve_site.py", "RUNDGANG_STARTEN.bat",
                           "rundgang-vorschlaege/proposals-v3.js",
                           "rundgang-vorschlaege/assets/report-logo.png"}) {
    EXPECT_TRUE(fs::is_regular_file(site / file)) << file;
  }
  const CommandResult verified = run_installed({"verify", "--site", site.string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

// The Debian package holds the same tree below /usr, so that the program finds its resources.
TEST(Installation, DebianPackageHoldsTheProgramAndItsResources) {
  const auto dpkg_deb = find_executable("dpkg-deb");
  if (!dpkg_deb) GTEST_SKIP() << "dpkg-deb fehlt";
  TempDir out;
  const ProcessOutput packed = run_captured({KALVO_CPACK_COMMAND, "--config",
                                             std::string(KALVO_BUILD_DIR) + "/CPackConfig.cmake",
                                             "-G", "DEB", "-B", out.path().string()});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(out.path()))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << packed.out;

  const ProcessOutput fields =
      run_captured({path_text(*dpkg_deb), "--field", deb.string(), "Package", "Version"});
  EXPECT_EQ(fields.out,
            "Package: kalvo-rundgang-generator\nVersion: " + std::string(VERSION) + "\n");
  const ProcessOutput listing = run_captured({path_text(*dpkg_deb), "--contents", deb.string()});
  for (const char* entry :
       {"./usr/bin/Kalvo-Rundgang-Generator",
        "./usr/share/kalvo-rundgang-generator/kalvo_tour/proposal_assets/proposals-v3.js",
        "./usr/share/kalvo-rundgang-generator/assets/kalvo-tour-logo.png"}) {
    SCOPED_TRACE(entry);
    EXPECT_NE(listing.out.find(std::string(entry) + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace kalvo_tour
