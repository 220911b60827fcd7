// The files of consumer 360-degree cameras, end to end with the real program: one small shot
// per camera with the maker's metadata layout (written by exiftool) through scan, analyze,
// build and verify.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/support/json.hpp"
#include "support/cameras.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

using testing::camera_shots;
using testing::CameraShot;
using testing::read_text;
using testing::run_app;
using testing::TempDir;

// Munich, spring 2024: capture points ten minutes and 50 m apart.
constexpr double LATITUDE = 48.137154, LONGITUDE = 11.576124;

class CameraShoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two shots per capture point, twenty seconds apart, so that the analysis finds places
    // with several viewpoints to propose.
    int index = 0;
    for (const CameraShot& shot : camera_shots()) {
      const int point = index / 2;
      testing::write_camera_shot(
          shoot, shot, fmt::format("2024:05:10 10:{:02}:{:02}", 10 * point, 20 * (index % 2)),
          LATITUDE + 0.00045 * point, LONGITUDE, 100 + index);
      ++index;
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(backup_root_for(output), ec);
  }
  TempDir dir;
  const fs::path shoot = dir / "Kameras";
  const fs::path output = dir / ("Rundgang-" + dir.path().filename().string());
};

std::map<std::string, Json> scenes_by_file(const Json& doc) {
  std::map<std::string, Json> scenes;
  for (const Json& scene : doc["scenes"]) scenes[scene["file"].get<std::string>()] = scene;
  return scenes;
}

TEST_F(CameraShoot, EveryCameraGoesThroughScanAnalyzeBuildAndVerify) {
  // The fixture is what a camera writes: exiftool reads the maker's tags back, and the GoPro's
  // file holds two pictures by its MPF index.
  const fs::path gopro = shoot / "gopro-max.JPG";
  EXPECT_EQ(testing::read_tags_with_exiftool(gopro, {"-MPF:NumberOfImages"}), "2\n");
  EXPECT_EQ(testing::read_tags_with_exiftool(shoot / "theta-z1.JPG",
                                             {"-GPSImgDirectionRef", "-XMP-GPano:PoseHeadingDegrees"}),
            "M\n99.1\n");
  const std::string gopro_bytes = read_text(gopro);

  const auto scanned = run_app({"scan", "--images", shoot.string(), "--json"});
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  const Json scan = Json::parse(scanned.out);
  EXPECT_EQ(scan["total"], camera_shots().size()) << "the MPF preview is no photo of its own";
  std::map<std::string, std::string> reasons;
  for (const Json& e : scan["excludedFiles"]) reasons[e["file"]] = e["reason"];
  const std::map<std::string, std::string> fisheyes = {
      {"theta-v-fisheye.JPG", DUAL_FISHEYE_REASON},
      {"theta-x-fisheye.JPG", DUAL_FISHEYE_REASON},
      {"theta-z1-fisheye.JPG", DUAL_FISHEYE_REASON}};
  EXPECT_EQ(reasons, fisheyes);

  const auto analyzed = run_app({"analyze", "--images", shoot.string(), "--output", output.string()});
  ASSERT_EQ(analyzed.status, 0) << analyzed.err;
  const auto built = run_app({"build", "--images", shoot.string(), "--output", output.string()});
  ASSERT_EQ(built.status, 0) << built.err;
  const auto verified = run_app({"verify", "--site", output.string()});
  ASSERT_EQ(verified.status, 0) << verified.out << verified.err;

  const Json doc = Json::parse(read_text(output / "tour-data.json"));
  const auto scenes = scenes_by_file(doc);
  ASSERT_EQ(scenes.size(), camera_shots().size() - fisheyes.size());
  for (const CameraShot& shot : camera_shots()) {
    SCOPED_TRACE(shot.name);
    const std::string file = shot.name + ".JPG";
    if (shot.dual_fisheye) {
      EXPECT_FALSE(scenes.count(file));
      continue;
    }
    ASSERT_TRUE(scenes.count(file));
    // The scan reads the primary picture, not the preview behind it.
    EXPECT_EQ(scenes.at(file)["width"], 400);
    EXPECT_EQ(scenes.at(file)["height"], 200);
    // The pose as the camera wrote it; the heading from true north: the Z1's magnetic compass
    // is turned by Munich's declination in May 2024 (4.07° east).
    const Json& orientation = scenes.at(file)["orientation"];
    auto stored = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
    EXPECT_EQ(orientation["pitchDegrees"], stored(shot.pose_pitch));
    EXPECT_EQ(orientation["rollDegrees"], stored(shot.pose_roll));
    const std::optional<double> heading = shot.pose_heading ? shot.pose_heading : shot.gps_direction;
    if (!heading) {
      EXPECT_EQ(orientation["headingDegrees"], nullptr);
      continue;
    }
    const double turn = shot.gps_direction_ref == "M" ? 4.07 : 0.0;
    EXPECT_NEAR(orientation["headingDegrees"].get<double>(), *heading + turn, 0.015);
  }
  // The copied panorama is the file as it is, preview and all.
  EXPECT_EQ(read_text(output / scenes.at("gopro-max.JPG")["asset"].get<std::string>()), gopro_bytes);
}

}  // namespace
}  // namespace kalvo_tour
