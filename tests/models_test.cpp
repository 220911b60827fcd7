/*
 * Checks the small values that the model types derive from their fields, and the defaults a run
 * gets when only its two folders are set.
 */
#include <gtest/gtest.h>

#include "kalvo_tour/models.hpp"

namespace kalvo_tour {
namespace {

// The asset name is the scene id plus the last extension in lower case, or .jpg without one:
// foo.bar.PNG with scene foo-bar gives foo-bar.png.
TEST(Models, DerivedValues) {
  const struct {
    const char* file;
    const char* scene;
    const char* asset;
  } cases[] = {
      {"/fotos/Bild.Jpeg", "bild", "bild.jpeg"},
      {"/fotos/R0010001.JPG", "r0010001", "r0010001.jpg"},
      {"/fotos/ohne_punkt", "ohne-punkt", "ohne-punkt.jpg"},
      {"/fotos/foo.bar.PNG", "foo-bar", "foo-bar.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ImageRecord r{.source = c.file, .scene_id = c.scene};
    EXPECT_EQ(r.asset_name(), c.asset);
  }
  ImageRecord r{.source = "/fotos/R0010001.JPG", .latitude = 52.5};
  EXPECT_EQ(r.filename(), "R0010001.JPG");
  // A latitude alone is not a position.
  EXPECT_FALSE(r.has_gps());
  r.longitude = 13.4;
  EXPECT_TRUE(r.has_gps());
}

TEST(Models, ScanTotalAndOptionDefaults) {
  ScanResult scan;
  EXPECT_EQ(scan.total(), 0u);
  scan.accepted.resize(12);
  scan.excluded.resize(3);
  EXPECT_EQ(scan.total(), 15u);

  const BuildOptions o{.image_dir = "/bilder", .output_dir = "/aus"};
  EXPECT_EQ(o.floor_labels, std::vector<std::string>{"Ebene"});
  EXPECT_EQ(o.station_gap_seconds, 300.0);
  EXPECT_EQ(o.station_radius_m, 12.0);
  EXPECT_EQ(o.session_gap_seconds, 300.0);
  EXPECT_EQ(o.route_strategy, "recommended");
  EXPECT_EQ(o.timelapse_min_images, 10);
  EXPECT_EQ(o.timelapse_playback_fps, 10.0);
  EXPECT_TRUE(o.recursive && o.skip_derived_images && o.deduplicate_images && o.detect_timelapses);
  // The optional members count as true once set, so this also proves them empty.
  EXPECT_FALSE(o.include_dark || o.include_non_panoramas || o.profile || o.title || o.floorplan);
}

}  // namespace
}  // namespace kalvo_tour
