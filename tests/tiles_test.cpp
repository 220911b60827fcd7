#include "kalvo_tour/tiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>
#include <vips/vips8>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/verify.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

// While a test sets it, every allocation of a power of two from 64 KB up made on that test's
// thread fails (the sizes an encoder's output buffer grows through, not those of pixels),
// and that thread's frees are only noted, so that a block freed twice is seen, not a corrupted
// heap later on.
namespace {
thread_local bool t_fail_middle_allocations = false;
thread_local std::array<void*, 8192> t_freed{};
thread_local std::size_t t_freed_count = 0;
thread_local bool t_double_free = false;
}  // namespace
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* pointer);
extern "C" void* malloc(std::size_t size) {
  if (t_fail_middle_allocations && size >= 64 * 1024 && (size & (size - 1)) == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
extern "C" void free(void* pointer) {
  if (!t_fail_middle_allocations || !pointer) return __libc_free(pointer);
  for (std::size_t i = 0; i < t_freed_count; ++i) {
    if (t_freed[i] == pointer) {
      t_double_free = true;
      return;
    }
  }
  if (t_freed_count < t_freed.size()) t_freed[t_freed_count++] = pointer;
}

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using vips::VImage;

// A panorama with a red left half and a blue right half, optionally with an XMP heading.
std::string panorama_jpeg(int width, int height, int quality = 92, const std::string& xmp = {}) {
  init_image_library();
  VImage left = VImage::black(width / 2, height, VImage::option()->set("bands", 3))
                    .new_from_image(std::vector<double>{220, 30, 30});
  VImage right = VImage::black(width - width / 2, height, VImage::option()->set("bands", 3))
                     .new_from_image(std::vector<double>{30, 40, 220});
  VImage image = left.join(right, VIPS_DIRECTION_HORIZONTAL).cast(VIPS_FORMAT_UCHAR).copy_memory();
  if (!xmp.empty()) vips_image_set_blob_copy(image.get_image(), "xmp-data", xmp.data(), xmp.size());
  return blob_bytes(
      image.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", xmp.empty())));
}

VImage load_file(const fs::path& path) { return load_image(read_file_bytes(path)); }

// Mean of a band over a whole image.
double band_mean(const VImage& image, int band) { return image[band].avg(); }

TEST(Tiles, GeometryFollowsTheAdapterRules) {
  struct Case {
    int width, height;
    int full_width, tile_size;
    std::vector<TileLevel> levels;
    int base_width;
  };
  const std::vector<Case> cases = {
      // The narrowest level is the base.
      {11904, 5952, 11904, 372, {{2976, 8, 4}, {5952, 16, 8}, {11904, 32, 16}}, 2976},
      {5376, 2688, 5376, 672, {{2688, 4, 2}, {5376, 8, 4}}, 2688},
      // Not 2:1: wider panoramas keep their width, taller ones get the sphere of twice the height.
      {6000, 2800, 6000, 375, {{3000, 8, 4}, {6000, 16, 8}}, 3000},
      {3000, 2000, 4000, 500, {{4000, 8, 4}}, 4000},
      // Odd sizes: the widest level is rounded to whole tiles.
      {5377, 2689, 5378, 672, {{2688, 4, 2}, {5376, 8, 4}}, 2688},
      // No wider than the base: no levels, the base at the panorama's own width.
      {2048, 1024, 2048, 512, {}, 2048},
      {1024, 512, 1024, 512, {}, 1024},
      {1001, 500, 1002, 501, {}, 1002},
      {400, 200, 400, 200, {}, 400},
      {3, 1, 4, 2, {}, 4},
      // Just wider than the base: one level.
      {2050, 1025, 2050, 513, {{2052, 4, 2}}, 2052},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const TileGeometry geometry = tile_geometry(c.width, c.height);
    EXPECT_EQ(geometry.full_width, c.full_width);
    EXPECT_EQ(geometry.tile_size, c.tile_size);
    EXPECT_EQ(geometry.levels, c.levels);
    EXPECT_EQ(geometry.base_width, c.base_width);
    EXPECT_LE(geometry.thumb_width, 320);
    for (const TileLevel& level : geometry.levels) {
      EXPECT_EQ(level.cols & (level.cols - 1), 0);
      EXPECT_LE(level.cols, 64);
      EXPECT_EQ(level.rows * 2, level.cols);
      EXPECT_EQ(level.width, level.cols * geometry.tile_size);
    }
  }
  // Every size a camera may write keeps tiles of a few hundred pixels within the column limit.
  for (int width = 2100; width <= 22000; width += 977) {
    const TileGeometry geometry = tile_geometry(width, width / 2);
    EXPECT_GE(geometry.tile_size, 340) << width;
    EXPECT_LE(geometry.tile_size, 730) << width;
    EXPECT_LT(std::abs(geometry.levels.back().width - geometry.full_width), 64) << width;
  }
}

// The pictures 360° cameras write (stitched): levels the viewer's tile adapter takes (columns a
// power of two, rows half of them, whole tiles), tiles of at most 1024 pixels, the widest level
// the photo's full resolution, and a narrowest level a phone can show (no texture above 4096).
TEST(Tiles, LevelsSuitEveryCameraSize) {
  const struct {
    const char* camera;
    int width, height;
  } cameras[] = {
      {"Ricoh Theta V", 5376, 2688},    {"Ricoh Theta Z1", 6720, 3360},
      {"Ricoh Theta X", 11008, 5504},   {"GoPro Max", 5760, 2880},
      {"Samsung Gear 360", 7200, 3600}, {"Insta360 Titan", 10560, 5280},
      {"Insta360 X4", 11904, 5952},     {"Labpano Pilot One", 8192, 4096},
  };
  constexpr int PHONE_TEXTURE_LIMIT = 4096;
  for (const auto& c : cameras) {
    SCOPED_TRACE(c.camera);
    const TileGeometry geometry = tile_geometry(c.width, c.height);
    ASSERT_FALSE(geometry.levels.empty());
    EXPECT_LE(geometry.tile_size, 1024);
    EXPECT_EQ(geometry.levels.back().width, c.width);  // no resampling: the photo as it is
    EXPECT_LE(geometry.levels.front().width, PHONE_TEXTURE_LIMIT);
    EXPECT_GE(geometry.levels.front().width, geometry.base_width);
    EXPECT_LE(geometry.base_width, PHONE_TEXTURE_LIMIT);
    for (std::size_t l = 0; l < geometry.levels.size(); ++l) {
      const TileLevel& level = geometry.levels[l];
      EXPECT_EQ(level.cols & (level.cols - 1), 0);
      EXPECT_LE(level.cols, 64);
      EXPECT_EQ(level.rows * 2, level.cols);
      EXPECT_EQ(level.width, level.cols * geometry.tile_size);
      if (l > 0) EXPECT_EQ(level.width, 2 * geometry.levels[l - 1].width);
    }
  }
}

TEST(Tiles, WritesEveryFileWithTheRightPixels) {
  TempDir dir;
  const std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\" "
      "GPano:PoseHeadingDegrees=\"42.5\"/></rdf:RDF></x:xmpmeta>";
  const TileSet set = write_tile_set(panorama_jpeg(2400, 1200, 92, xmp), dir / "p.jpg.tiles",
                                     "panoramas/p.jpg.tiles");
  EXPECT_FALSE(fs::exists(dir / "p.jpg.tiles.part"));
  EXPECT_EQ(set.width, 2400);
  EXPECT_EQ(set.height, 1200);
  ASSERT_TRUE(set.pose_heading.has_value());
  EXPECT_DOUBLE_EQ(*set.pose_heading, 42.5);
  const TileGeometry& geometry = set.geometry;
  ASSERT_EQ(geometry.levels.back(), (TileLevel{2400, 4, 2}));
  for (const std::string& file : tile_set_files(geometry)) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::is_regular_file(dir / "p.jpg.tiles" / file));
  }
  const VImage base = load_file(dir / "p.jpg.tiles/base.jpg");  // the narrowest level
  EXPECT_EQ(base.width(), 2400);
  EXPECT_EQ(base.height(), 1200);
  const VImage thumb = load_file(dir / "p.jpg.tiles/thumb.jpg");
  EXPECT_EQ(thumb.width(), 320);
  EXPECT_EQ(thumb.height(), 160);
  // Reduced, not shifted: the halves keep their colours up to the middle.
  EXPECT_NEAR(band_mean(thumb.crop(0, 0, 156, 160), 0), 220, 4);
  EXPECT_NEAR(band_mean(thumb.crop(164, 0, 156, 160), 2), 220, 4);
  EXPECT_NEAR(band_mean(thumb.crop(164, 0, 156, 160), 0), 30, 4);
  // Each tile shows its part of the photo: red in the left half, blue in the right one.
  const TileLevel& top = geometry.levels.back();
  const std::size_t top_index = geometry.levels.size() - 1;
  for (int col = 0; col < top.cols; ++col) {
    for (int row = 0; row < top.rows; ++row) {
      const VImage tile = load_file(dir / "p.jpg.tiles" / std::to_string(top_index) /
                                    (std::to_string(col) + "_" + std::to_string(row) + ".jpg"));
      EXPECT_EQ(tile.width(), geometry.tile_size);
      EXPECT_EQ(tile.height(), geometry.tile_size);
      const bool left = col < top.cols / 2;
      EXPECT_NEAR(band_mean(tile, 0), left ? 220 : 30, 6) << col << "_" << row;
      EXPECT_NEAR(band_mean(tile, 2), left ? 30 : 220, 6) << col << "_" << row;
    }
  }
  // The same photo gives the same bytes again.
  const TileSet again = write_tile_set(panorama_jpeg(2400, 1200, 92, xmp), dir / "q.jpg.tiles",
                                       "panoramas/q.jpg.tiles");
  EXPECT_EQ(again.digest, set.digest);
  EXPECT_EQ(tile_set_digest(dir / "p.jpg.tiles", geometry), set.digest);
}

// Memory running out while a tile is encoded (its output outgrew the first buffer) fails the
// set like any other failure: no crash, nothing left behind, and the next set is written.
// A photo no wider than the base is shown whole: its set is the base at its own width and the
// thumbnail, no levels.
TEST(Tiles, PanoramaNoWiderThanTheBaseGetsBaseAndThumbnailOnly) {
  TempDir dir;
  const TileSet set = write_tile_set(panorama_jpeg(1024, 512), dir / "s.tiles", "s.tiles");
  EXPECT_TRUE(set.geometry.levels.empty());
  EXPECT_EQ(tile_set_files(set.geometry), (std::vector<std::string>{"thumb.jpg", "base.jpg"}));
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "s.tiles")) {
    written.push_back(entry.path().filename().string());
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"base.jpg", "thumb.jpg"}));
  EXPECT_EQ(load_file(dir / "s.tiles/base.jpg").width(), 1024);
  EXPECT_EQ(load_file(dir / "s.tiles/thumb.jpg").width(), 320);
  EXPECT_EQ(tile_set_from_json(tile_set_json(set)).geometry.levels.size(), 0u);
  EXPECT_EQ(tile_set_digest(dir / "s.tiles", set.geometry), set.digest);
}

TEST(Tiles, AllocationFailureInsideATileEncodeFailsTheSet) {
  TempDir dir;
  // Noise makes every 512-pixel tile larger than the encoder's first output buffer.
  const std::string bytes = testing::photo_bytes({.width = 2048, .height = 1024, .noise = 60});
  t_fail_middle_allocations = true;
  bool failed = false;
  try {
    write_tile_set(bytes, dir / "p.jpg.tiles", "panoramas/p.jpg.tiles");
  } catch (const std::exception& e) {
    failed = true;
  }
  t_fail_middle_allocations = false;
  EXPECT_TRUE(failed);
  EXPECT_FALSE(t_double_free);
  EXPECT_FALSE(fs::exists(dir / "p.jpg.tiles"));
  EXPECT_FALSE(fs::exists(dir / "p.jpg.tiles.part"));
  const TileSet set = write_tile_set(bytes, dir / "p.jpg.tiles", "panoramas/p.jpg.tiles");
  EXPECT_TRUE(fs::is_regular_file(dir / "p.jpg.tiles" / tile_set_files(set.geometry).back()));
}

TEST(Tiles, PanoramaNotTwoToOneIsCentredOnTheSphere) {
  TempDir dir;
  const TileSet set = write_tile_set(panorama_jpeg(4096, 1024), dir / "wide.tiles", "wide.tiles");
  ASSERT_EQ(set.geometry.levels.front(), (TileLevel{2048, 4, 2}));
  const fs::path level = dir / "wide.tiles" / "0";
  // Rows 0 and 1 of the 1024-high first level: the photo covers y 256..768, the rest is black.
  const VImage above = load_file(level / "0_0.jpg").crop(0, 0, 512, 240);
  const VImage photo = load_file(level / "0_0.jpg").crop(0, 280, 512, 200);
  EXPECT_LT(above.avg(), 3);
  EXPECT_NEAR(band_mean(photo, 0), 220, 6);
}

// A plain JPEG is cut while it is decoded; the same pixels as a PNG take the path through the
// whole decoded image. Both sets are the same files (two levels, tiles of an odd 513 pixels).
TEST(Tiles, CuttingWhileDecodingGivesTheSameFilesAsTheWholeImage) {
  TempDir dir;
  const std::string jpeg = testing::photo_bytes({.width = 4104, .height = 2052, .noise = 30});
  const std::string png =
      blob_bytes(load_image(jpeg).pngsave_buffer(VImage::option()->set("compression", 1)));
  const TileSet streamed = write_tile_set(jpeg, dir / "j.tiles", "j.tiles");
  const TileSet whole = write_tile_set(png, dir / "p.tiles", "p.tiles");
  ASSERT_EQ(streamed.geometry.tile_size, 513);
  EXPECT_EQ(streamed.geometry.levels, whole.geometry.levels);
  EXPECT_EQ(streamed.digest, whole.digest);
}

// Cut off data are refused with the image layer's reason, whether the photo is cut while it is
// decoded (a plain JPEG of its widest level's size) or decoded whole first.
TEST(Tiles, UndecodableDataLeaveNoFolder) {
  for (const auto& [width, height] : {std::pair(800, 400), std::pair(4096, 2048)}) {
    SCOPED_TRACE(width);
    TempDir dir;
    std::string bytes = testing::photo_bytes({.width = width, .height = height, .noise = 20});
    bytes.resize(bytes.size() / 3);
    try {
      write_tile_set(bytes, dir / "bad.tiles", "bad.tiles");
      ADD_FAILURE() << "no refusal";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
      EXPECT_STREQ(e.what(), "JPEG-Daten unvollständig oder beschädigt");
    }
    EXPECT_FALSE(fs::exists(dir / "bad.tiles"));
    EXPECT_FALSE(fs::exists(dir / "bad.tiles.part"));
  }
}

// A site with two public panoramas, a private scene and a broken file.
struct Site {
  TempDir dir;
  fs::path root = dir / "site";
  Json tour = Json::parse(R"({"scenes": [
      {"id": "a", "asset": "panoramas/a.jpg"},
      {"id": "b", "file": "b.jpg"},
      {"id": "secret", "isPublic": false, "encryptedAsset": "assets/secret.bin", "file": "s.jpg"},
      {"id": "broken", "asset": "panoramas/broken.jpg"},
      {"id": "gone", "asset": "panoramas/gone.jpg"}]})");
  Site() {
    testing::write_text(root / "panoramas/a.jpg", panorama_jpeg(2400, 1200));
    testing::write_text(root / "panoramas/b.jpg", panorama_jpeg(2200, 1100, 80));
    testing::write_text(root / "assets/secret.bin", "encrypted");
    testing::write_text(root / "panoramas/broken.jpg", "not an image");
  }
  std::vector<std::string> build(const fs::path& into, const std::optional<fs::path>& previous,
                                 const TileSettings& settings = {}) {
    std::vector<std::string> lines;
    if (into != root) {
      fs::create_directories(into / "panoramas");
      for (const char* name : {"a.jpg", "b.jpg", "broken.jpg"}) {
        fs::copy_file(root / "panoramas" / name, into / "panoramas" / name,
                      fs::copy_options::overwrite_existing);
      }
    }
    write_site_tiles(
        into, tour, previous, [&](const std::string& line) { lines.push_back(line); }, settings, 2);
    return lines;
  }
};

TEST(Tiles, SiteGetsSetsForPublicPanoramasAndAManifestNamingOnlyThem) {
  Site site;
  const std::vector<std::string> lines = site.build(site.root, std::nullopt);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Kacheln erzeugt 1/3: a.jpg", "Kacheln erzeugt 2/3: b.jpg",
                                      "Keine Kacheln für broken.jpg: kein unterstütztes "
                                      "Bildformat (JPEG, PNG oder WebP)"}))
      << "(the refusal text is the image layer's)";
  const Json manifest = parse_json(read_file_bytes(site.root / TILES_MANIFEST_FILENAME));
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["tileTarget"], 512);  // the wish; each set names the edge it uses
  EXPECT_FALSE(manifest.contains("tileSize"));
  ASSERT_EQ(manifest["scenes"].size(), 2u);
  const Json& a = manifest["scenes"]["panoramas/a.jpg"];
  EXPECT_EQ(a["folder"], "panoramas/a.jpg.tiles");
  EXPECT_EQ(a["thumb"], "thumb.jpg");
  EXPECT_EQ(a["base"], "base.jpg");
  EXPECT_EQ(a["width"], 2400);
  EXPECT_TRUE(manifest["scenes"].contains("panoramas/b.jpg"));
  EXPECT_FALSE(fs::exists(site.root / "assets/secret.bin.tiles"));
  EXPECT_FALSE(fs::exists(site.root / "panoramas/broken.jpg.tiles"));
  EXPECT_TRUE(tile_set_findings(site.root, site.tour["scenes"]).empty());
}

TEST(Tiles, RebuildKeepsOnlySetsThatWouldComeOutTheSame) {
  Site site;
  site.build(site.root, std::nullopt);
  const Json first = parse_json(read_file_bytes(site.root / TILES_MANIFEST_FILENAME));

  // Unchanged: both kept, the same bytes.
  TempDir next;
  auto lines = site.build(next.path(), site.root);
  EXPECT_EQ(lines[0], "Kacheln übernommen 1/3: a.jpg");
  EXPECT_EQ(lines[1], "Kacheln übernommen 2/3: b.jpg");
  EXPECT_EQ(parse_json(read_file_bytes(next / TILES_MANIFEST_FILENAME)), first);

  // A tile damaged in the old site, and a panorama replaced by other bytes: both made anew.
  testing::write_text(site.root / "panoramas/a.jpg.tiles/0/0_0.jpg", "damaged");
  testing::write_text(site.root / "panoramas/b.jpg", panorama_jpeg(2200, 1100, 70));
  TempDir third;
  lines = site.build(third.path(), site.root);
  EXPECT_EQ(lines[0], "Kacheln erzeugt 1/3: a.jpg");
  EXPECT_EQ(lines[1], "Kacheln erzeugt 2/3: b.jpg");
  const Json remade = parse_json(read_file_bytes(third / TILES_MANIFEST_FILENAME));
  EXPECT_EQ(remade["scenes"]["panoramas/a.jpg"]["digest"],
            first["scenes"]["panoramas/a.jpg"]["digest"]);
  EXPECT_NE(remade["scenes"]["panoramas/b.jpg"]["digest"],
            first["scenes"]["panoramas/b.jpg"]["digest"]);

  // Other settings: nothing is kept.
  TempDir fourth;
  lines = site.build(fourth.path(), third.path(), TileSettings{.quality = 70});
  EXPECT_EQ(lines[0], "Kacheln erzeugt 1/3: a.jpg");
  EXPECT_EQ(lines[1], "Kacheln erzeugt 2/3: b.jpg");
}

TEST(Tiles, EarlierSetReachingOutOfItsSiteIsNotCopied) {
  Site site;
  site.build(site.root, std::nullopt);
  // The same tiles, but the level folder is a link to a folder outside the earlier site: the
  // digest matches, yet nothing may be read through the link.
  const fs::path outside = site.dir / "outside";
  fs::copy(site.root / "panoramas/a.jpg.tiles/0", outside, fs::copy_options::recursive);
  fs::remove_all(site.root / "panoramas/a.jpg.tiles/0");
  fs::create_directory_symlink(outside, site.root / "panoramas/a.jpg.tiles/0");
  TempDir next;
  const auto lines = site.build(next.path(), site.root);
  EXPECT_EQ(lines[0], "Kacheln erzeugt 1/3: a.jpg");
  EXPECT_EQ(lines[1], "Kacheln übernommen 2/3: b.jpg");
  EXPECT_FALSE(fs::is_symlink(next / "panoramas/a.jpg.tiles/0"));
}

TEST(Tiles, FindingsNameScenesWithIncompleteSets) {
  Site site;
  site.build(site.root, std::nullopt);
  fs::remove(site.root / "panoramas/b.jpg.tiles/0/1_0.jpg");
  EXPECT_EQ(tile_set_findings(site.root, site.tour["scenes"]),
            std::vector<std::string>{"Kachelsatz unvollständig: b"});
  fs::remove_all(site.root / "panoramas/a.jpg.tiles");
  EXPECT_EQ(
      tile_set_findings(site.root, site.tour["scenes"]),
      (std::vector<std::string>{"Kachelsatz unvollständig: a", "Kachelsatz unvollständig: b"}));
  testing::write_text(site.root / TILES_MANIFEST_FILENAME, "{\"scenes\": [");
  EXPECT_EQ(tile_set_findings(site.root, site.tour["scenes"]),
            std::vector<std::string>{"panorama-tiles.json ist ungültig"});
  fs::remove(site.root / TILES_MANIFEST_FILENAME);
  EXPECT_TRUE(tile_set_findings(site.root, site.tour["scenes"]).empty());
}

TEST(Tiles, VerifyReportsAnIncompleteSetAfterTheOtherFindings) {
  TempDir dir;
  const fs::path site = dir / "site";
  testing::write_text(site / "panoramas/a.jpg", panorama_jpeg(800, 400));
  const Json tour = Json::parse(R"({"sceneCount": 2, "stationCount": 0, "startScene": "a",
      "scenes": [{"id": "a", "asset": "panoramas/a.jpg"}, {"id": "b", "asset": "panoramas/b.jpg"}]})");
  write_site_tiles(site, tour, std::nullopt);
  fs::remove(site / "panoramas/a.jpg.tiles/base.jpg");
  write_json_file(site / "tour-data.json", tour);
  try {
    verify_site(site);
    FAIL() << "verify passed";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Website-Prüfung fehlgeschlagen:\n- Öffentliches Panorama fehlt: b\n"
              "- Kachelsatz unvollständig: a");
  }
}

TEST(Tiles, ManyWorkersWriteTheSameSetsAsOne) {
  TempDir dir;
  Json tour = Json::parse(R"({"scenes": []})");
  for (int i = 0; i < 24; ++i) {
    const std::string name = "panoramas/p" + std::to_string(i) + ".jpg";
    // Every other one wider than the base: cut while it is decoded.
    const int width = (i % 2 == 0 ? 2100 : 800) + 64 * (i % 5);
    testing::write_text(dir / "one" / name, panorama_jpeg(width, width / 2, 60 + i));
    testing::write_text(dir / "many" / name, read_file_bytes(dir / "one" / name));
    tour["scenes"].push_back(Json{{"id", "p" + std::to_string(i)}, {"asset", name}});
  }
  write_site_tiles(dir / "one", tour, std::nullopt, {}, {}, 1);
  write_site_tiles(dir / "many", tour, std::nullopt, {}, {}, 16);
  EXPECT_EQ(read_file_bytes(dir / "many" / TILES_MANIFEST_FILENAME),
            read_file_bytes(dir / "one" / TILES_MANIFEST_FILENAME));
  EXPECT_EQ(parse_json(read_file_bytes(dir / "one" / TILES_MANIFEST_FILENAME))["scenes"].size(),
            24u);
}

}  // namespace
}  // namespace kalvo_tour
