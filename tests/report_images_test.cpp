#include "kalvo_tour/report_images.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include <vips/vips8>

#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/support/json.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using vips::VImage;

struct Rgb {
  int r, g, b;
};
// The colours lie much further apart than the tolerance of expect_near: red and green differ by
// 190 in the red channel alone. JPEG loss can therefore not turn one into another.
constexpr Rgb kRed{220, 30, 30}, kGreen{30, 200, 60}, kBlue{30, 40, 220};

// A JPEG of `width` × `height` filled with `fill`, with rectangles painted over it, carrying an
// EXIF orientation when `orientation` is not 1.
struct Paint {
  int left, top, width, height;
  Rgb color;
};
fs::path write_jpeg(const fs::path& path, int width, int height, Rgb fill,
                    const std::vector<Paint>& paints = {}, int orientation = 1) {
  // Called before the first libvips operation, since a test may reach this helper before any
  // function under test has set the library up.
  init_image_library();
  VImage image =
      VImage::black(width, height, VImage::option()->set("bands", 3))
          .new_from_image(std::vector<double>{double(fill.r), double(fill.g), double(fill.b)});
  // Drawing changes an image in place, so it needs pixels in memory of its own rather than a
  // pipeline that is computed on demand.
  image = image.cast(VIPS_FORMAT_UCHAR).copy_memory();
  for (const Paint& p : paints) {
    image.draw_rect({double(p.color.r), double(p.color.g), double(p.color.b)}, p.left, p.top,
                    p.width, p.height, VImage::option()->set("fill", true));
  }
  // The tag is set without turning any pixels, so the writer under test has to do the turning.
  // Stripping is switched off below in that case, because it would remove the tag again.
  if (orientation != 1) image.set("orientation", orientation);
  fs::create_directories(path.parent_path());
  image.jpegsave(path.c_str(), VImage::option()->set("Q", 95)->set("strip", orientation == 1));
  return path;
}

// A detailed photo-like JPEG: colour gradients with a per-seed pattern.
fs::path write_textured_jpeg(const fs::path& path, int width, int height, int seed) {
  init_image_library();
  // Yields an image whose two bands hold the x and y coordinate of each pixel; the gradients are
  // computed from them.
  VImage xy = VImage::xyz(width, height);
  VImage x = xy[0], y = xy[1];
  // libvips takes angles in degrees, so these small factors give slow, smooth waves. Amplitude and
  // offset keep the channels inside 0 to 255 (here 28 to 228), so the cast to bytes clips nothing.
  VImage r = ((x * (0.05 + 0.01 * seed)).sin() * 100 + 128);
  VImage g = ((y * 0.07 + seed).cos() * 90 + 120);
  VImage b = (((x + y) * 0.02 * seed).sin() * 110 + 120);
  VImage image = r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR);
  fs::create_directories(path.parent_path());
  image.jpegsave(path.c_str(), VImage::option()->set("Q", 90));
  return path;
}

// The scene id is the file name without its extension, so sources in one plan need different
// names. The second sets the capture time and must stay within 0 to 59.
ImageRecord record_for(const fs::path& source, int second = 0) {
  ImageRecord record;
  record.source = source;
  record.scene_id = source.stem().string();
  record.captured_at = make_local_time(2024, 1, 21, 10, 15, second);
  return record;
}

// Reads the first three bands and cuts off fractions; an image with fewer bands would be read past
// its end.
Rgb pixel(const VImage& image, int x, int y) {
  const std::vector<double> p = image.getpoint(x, y);
  return {int(p[0]), int(p[1]), int(p[2])};
}

void expect_near(Rgb actual, Rgb expected, int tolerance = 40) {
  EXPECT_NEAR(actual.r, expected.r, tolerance);
  EXPECT_NEAR(actual.g, expected.g, tolerance);
  EXPECT_NEAR(actual.b, expected.b, tolerance);
}

std::string file_bytes(const fs::path& path) { return testing::read_text(path); }

// First luminance quantisation table of a JPEG (zig-zag order) and whether it is progressive.
struct JpegMarkers {
  std::vector<int> luma_table;
  bool progressive = false;
};
// Walks the header segments and needs a string that starts with the two-byte start marker. A
// segment is FF, a marker byte and a big-endian length that counts itself but not the marker,
// hence the step of 2 + length.
JpegMarkers jpeg_markers(const std::string& jpeg) {
  JpegMarkers markers;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[i]) == 0xFF) {
    const unsigned marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker == 0xC2) markers.progressive = true;
    // The byte at i + 4 holds precision and table id, so the 64 entries start at i + 5. They are
    // read as one byte each, and the first table found is kept as the luminance one.
    if (marker == 0xDB && markers.luma_table.empty()) {
      for (std::size_t k = 0; k < 64; ++k) {
        markers.luma_table.push_back(static_cast<unsigned char>(jpeg[i + 5 + k]));
      }
    }
    // Compressed image data follows the scan header and has no length to step over. The frame and
    // table segments needed here come before it.
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  return markers;
}

// The libjpeg luminance table entry at zig-zag position 0 (16) and 1 (11) for a quality.
int scaled_entry(int base, int quality) {
  // Follows the libjpeg quality formula. Quality 82 gives a scale of 36, so 16 becomes 626 / 100 =
  // 6 and 11 becomes 4; quality 86 gives 28 and the entries 4 and 3. The two settings can thus be
  // told apart. Quality must be at least 1 because of the division.
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  return std::clamp((base * scale + 50) / 100, 1, 255);
}

TEST(ReportImages, ThumbnailAndPreviewSizeAndJpegSettings) {
  TempDir dir;
  // The source is already 2:1, so cropping plays no part and the sizes follow from scaling alone.
  const ImageRecord record = record_for(write_textured_jpeg(dir / "in" / "r1.jpg", 1600, 800, 1));
  const struct {
    const char* name;
    void (*write)(const ImageRecord&, const fs::path&);
    int width, height, quality;
  } cases[] = {
      {"thumbnail", thumbnail, 520, 260, 82},
      {"preview", proposal_preview, 1200, 600, 86},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "report" / c.name / "r1.jpg";  // parent folders are created
    testing::write_text(out, "old content");                  // and a file is replaced
    c.write(record, out);
    const VImage image = VImage::new_from_file(out.c_str());
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    EXPECT_EQ(image.bands(), 3);
    const JpegMarkers markers = jpeg_markers(file_bytes(out));
    EXPECT_TRUE(markers.progressive);
    ASSERT_EQ(markers.luma_table.size(), 64u);
    EXPECT_EQ(markers.luma_table[0], scaled_entry(16, c.quality));
    EXPECT_EQ(markers.luma_table[1], scaled_entry(11, c.quality));
  }
}

TEST(ReportImages, UprightCentreCropBeforeScaling) {
  TempDir dir;
  // The sources are written while this table is built. In the 4:3 case rows 75 to 374 remain, and
  // the stripes end at row 69 and begin at 380; in the 3:1 case columns 150 to 749 remain, with
  // stripes up to 139 and from 760. The gaps keep colour from bleeding over the cut, yet a crop
  // shifted by more than a few pixels shows up.
  const struct {
    const char* name;
    fs::path source;
    Rgb top_left, top_right, bottom_left, bottom_right;
  } cases[] = {
      // 4:3: the upper and lower sixths (red, blue) are cut away.
      {"4:3",
       write_jpeg(dir / "a.jpg", 600, 450, kGreen,
                  {{0, 0, 600, 70, kRed}, {0, 380, 600, 70, kBlue}}),
       kGreen, kGreen, kGreen, kGreen},
      // 3:1: equal strips left and right are cut away.
      {"3:1",
       write_jpeg(dir / "b.jpg", 900, 300, kGreen,
                  {{0, 0, 140, 300, kRed}, {760, 0, 140, 300, kBlue}}),
       kGreen, kGreen, kGreen, kGreen},
      // Stored 300 × 600 on its side, orientation 6 (turn clockwise): the stored top (red)
      // ends up on the right.
      {"orientation 6, tall",
       write_jpeg(dir / "c.jpg", 300, 600, kBlue, {{0, 0, 300, 300, kRed}}, 6), kBlue, kRed, kBlue,
       kRed},
      // Stored 1600 × 800 with orientation 6: upright 800 × 1600, whose middle 800 × 400 holds
      // the stored left (red) above the stored right (blue). Reduced less than the stored
      // shape would allow.
      {"orientation 6, wide",
       write_jpeg(dir / "d.jpg", 1600, 800, kBlue, {{0, 0, 800, 800, kRed}}, 6), kRed, kRed, kBlue,
       kBlue},
      // Orientation 3 (upside down): the stored left (red) ends up on the right.
      {"orientation 3", write_jpeg(dir / "e.jpg", 800, 400, kBlue, {{0, 0, 400, 400, kRed}}, 3),
       kBlue, kRed, kBlue, kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so names must be unique and free of slashes.
    const fs::path out = dir / "out" / (std::string(c.name) + ".jpg");
    thumbnail(record_for(c.source), out);
    const VImage image = VImage::new_from_file(out.c_str());
    ASSERT_EQ(image.width(), 520);
    ASSERT_EQ(image.height(), 260);
    // Samples lie 5 pixels inside each corner (514 = 519 - 5, 254 = 259 - 5), away from edge
    // effects but close enough to reveal a wrong crop or turn.
    expect_near(pixel(image, 5, 5), c.top_left);
    expect_near(pixel(image, 514, 5), c.top_right);
    expect_near(pixel(image, 5, 254), c.bottom_left);
    expect_near(pixel(image, 514, 254), c.bottom_right);
  }
}

TEST(ReportImages, UnreadableSourceFailsWithItsPath) {
  TempDir dir;
  // Starts with the bytes of a JPEG, so the file can be taken for one by its signature and fails
  // later, when the rest is read.
  testing::write_text(dir / "broken.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "not a photo");
  try {
    thumbnail(record_for(dir / "broken.jpg"), dir / "t.jpg");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("broken.jpg"), std::string::npos) << e.what();
  }
  // A failed decode must not leave an empty or partial thumbnail behind.
  EXPECT_FALSE(fs::exists(dir / "t.jpg"));
  EXPECT_THROW(thumbnail(record_for(dir / "missing.jpg"), dir / "t.jpg"), Error);
}

TEST(ReportImages, FrameDurations) {
  // The duration is 1000 / fps, rounded and held between 20 and 10000 ms. So 60 fps gives 16.7 and
  // is raised to 20, 0.05 fps gives 20000 and is lowered to 10000, and 0 fps ends at the upper
  // limit too.
  const struct {
    double fps;
    int ms;
  } cases[] = {{10, 100}, {3, 333},      {7, 143},   {24, 42},   {60, 20},
               {100, 20}, {0.05, 10000}, {0, 10000}, {1.6, 625}, {16, 62}};  // 62.5 rounds to even
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(timelapse_frame_ms(c.fps), c.ms);
  }
}

// Frame facts read from the GIF's block structure.
struct GifFacts {
  int frames = 0;
  std::set<int> delays;     // hundredths of a second
  std::set<int> disposals;  // per graphic control extension
  int loop_count = -1;      // from the NETSCAPE2.0 block; -1 when there is none
  int width = 0, height = 0;
};
// Steps through the blocks from the header to the trailer byte without decoding pixels. Delays and
// disposals are sets, so a single expected value also proves that no frame differs.
GifFacts gif_facts(const std::string& gif) {
  GifFacts facts;
  // Uses at(), so a truncated file throws and fails the test instead of being read past its end.
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(gif.at(i)); };
  facts.width = u8(6) | (u8(7) << 8);
  facts.height = u8(8) | (u8(9) << 8);
  // The header takes 13 bytes, followed by an optional colour table of 3 bytes per entry. Its size
  // is stored as an exponent: a field of 7 means 3 << 8 = 768 bytes, or 256 colours.
  std::size_t i = 13 + ((u8(10) & 0x80) ? 3u << ((u8(10) & 7) + 1) : 0);
  // Data comes in chunks led by a length byte, and a zero length ends the chain. Returns the
  // position after that zero.
  auto skip_sub_blocks = [&](std::size_t at) {
    while (u8(at) != 0) at += 1 + u8(at);
    return at + 1;
  };
  while (i < gif.size() && u8(i) != 0x3B) {
    if (u8(i) == 0x21) {
      const int label = u8(i + 1);
      if (label == 0xF9) {
        // The label is followed by a size byte, then the packed flags with the disposal method in
        // bits 2 to 4, then the delay with its low byte first.
        facts.disposals.insert((u8(i + 3) >> 2) & 7);
        facts.delays.insert(u8(i + 4) | (u8(i + 5) << 8));
      } else if (label == 0xFF && gif.compare(i + 3, 11, "NETSCAPE2.0") == 0) {
        // The 11-byte name ends at i + 13; a length byte and a sub-block id follow, which puts the
        // loop count at i + 16.
        facts.loop_count = u8(i + 16) | (u8(i + 17) << 8);
      }
      i = skip_sub_blocks(i + 2);
    } else if (u8(i) == 0x2C) {
      ++facts.frames;
      const int packed = u8(i + 9);
      // The image descriptor is 10 bytes long and may bring its own colour table. After it comes
      // one byte for the code size, skipped by the + 1 below, and then the data chunks.
      i += 10 + ((packed & 0x80) ? 3u << ((packed & 7) + 1) : 0);
      i = skip_sub_blocks(i + 1);
    } else {
      ADD_FAILURE() << "unexpected GIF block " << int(u8(i));
      // Without a known block type there is no length to step over, so going on would loop forever
      // or read nonsense.
      break;
    }
  }
  return facts;
}

TEST(ReportImages, TimelapseGifFramesTimingLoopPaletteAndOverlay) {
  TempDir dir;
  std::vector<ImageRecord> records;
  for (int i = 0; i < 11; ++i) {
    records.push_back(record_for(
        write_textured_jpeg(dir / "in" / ("t" + std::to_string(i) + ".jpg"), 800, 400, i + 1), i));
  }
  // A flat grey last frame shows the overlay against a known background.
  records.push_back(record_for(write_jpeg(dir / "in" / "grey.jpg", 800, 400, {128, 128, 128}), 59));
  const fs::path out = dir / "report" / "timelapses" / "zeitraffer.gif";
  timelapse_gif(records, out, 7.0, 2);

  const GifFacts facts = gif_facts(file_bytes(out));
  EXPECT_EQ(facts.width, 600);
  EXPECT_EQ(facts.height, 300);
  EXPECT_EQ(facts.frames, 12);
  // GIF delays count hundredths of a second, so 143 ms is stored as 14. A loop count of 0, checked
  // below, means endless repetition.
  EXPECT_EQ(facts.delays, std::set<int>{14});  // 143 ms
  EXPECT_EQ(facts.disposals, std::set<int>{2});
  EXPECT_EQ(facts.loop_count, 0);

  // With n set to -1 libvips loads all frames stacked in one tall image, so frame f starts at row
  // f * 300.
  const VImage all = VImage::new_from_file(out.c_str(), VImage::option()->set("n", -1));
  ASSERT_EQ(all.height(), 12 * 300);
  for (int f = 0; f < 12; ++f) {
    SCOPED_TRACE(f);
    // Keeps red, green and blue and drops an alpha band, if the loader added one, so the loop
    // below can step by three bytes.
    const VImage frame =
        all.extract_area(0, f * 300, 600, 300).extract_band(0, VImage::option()->set("n", 3));
    std::size_t size = 0;
    void* data = frame.cast(VIPS_FORMAT_UCHAR).write_to_memory(&size);
    std::set<int> colors;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k + 2 < size; k += 3)
      colors.insert((p[k] << 16) | (p[k + 1] << 8) | p[k + 2]);
    // write_to_memory hands over a buffer allocated by GLib, and the caller has to release it.
    g_free(data);
    EXPECT_LE(colors.size(), 96u);
    EXPECT_GT(colors.size(), 1u);
  }

  // Last frame: the box (10, 40, 46) blended at 218/255 over grey 128, white text inside it,
  // the photo untouched outside.
  const VImage last =
      all.extract_area(0, 11 * 300, 600, 300).extract_band(0, VImage::option()->set("n", 3));
  // The red value is 10 * 218/255 + 128 * 37/255 = 8.5 + 18.6, about 27; green and blue come to 53
  // and 58 in the same way. The tolerance of 6 leaves room for palette rounding.
  expect_near(pixel(last, 17, 283), {27, 53, 58}, 6);
  expect_near(pixel(last, 500, 100), {128, 128, 128}, 6);
  expect_near(pixel(last, 13, 266), {128, 128, 128}, 6);      // left of the box
  expect_near(pixel(last, 100, 288), {128, 128, 128}, 6);     // below the box
  EXPECT_GE(last.extract_area(24, 252, 280, 30).max(), 240);  // text
  EXPECT_LE(last.extract_area(0, 0, 600, 240).max(), 140);    // no text above the box
}

TEST(ReportImages, TimelapseWithoutRecordsWritesNothing) {
  TempDir dir;
  const fs::path out = dir / "timelapses" / "leer.gif";
  timelapse_gif({}, out);
  // The target folder is created even without records, but no empty GIF appears in it.
  EXPECT_TRUE(fs::is_directory(out.parent_path()));
  EXPECT_FALSE(fs::exists(out));
}

// A report's worth of images: thumbnails for all, previews for some (shared decodes), one GIF.
ReportImagePlan sample_plan(const fs::path& sources, const fs::path& report) {
  ReportImagePlan plan;
  std::vector<ImageRecord> records;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "r" + std::to_string(i);
    records.push_back(
        record_for(write_textured_jpeg(sources / (id + ".jpg"), 1280, 640, i + 1), i));
    plan.thumbnails.push_back({records.back(), report / "thumbnails" / (id + ".jpg"),
                               "Vorschaubild " + std::to_string(i + 1)});
  }
  // Deliberately out of record order, so the tests notice if previews are reported by record
  // instead of by their place in the plan.
  for (int i : {7, 2, 5}) {
    plan.previews.push_back({records[i], report / "previews" / (records[i].scene_id + ".jpg"),
                             "Vorschau " + records[i].scene_id});
  }
  plan.timelapses.push_back({records, report / "timelapses" / "z.gif", 10.0, "Zeitraffer 1"});
  return plan;
}

// The callback appends to a plain vector without a lock, so write_report_images must not call it
// from several threads at once.
std::vector<std::string> run_plan(const ReportImagePlan& plan, int workers) {
  std::vector<std::string> lines;
  write_report_images(
      plan, [&](const std::string& line) { lines.push_back(line); }, workers);
  return lines;
}

TEST(ReportImages, BatchIsTheSameForAnyNumberOfWorkers) {
  TempDir dir;
  ReportImagePlan one = sample_plan(dir / "in", dir / "one");
  // Copying the plan keeps the same source files and labels; just the destinations are moved to a
  // second folder, so a difference can come from the worker count alone.
  ReportImagePlan three = one;
  for (auto* jobs : {&three.thumbnails, &three.previews}) {
    for (auto& job : *jobs)
      job.destination = dir / "three" / fs::relative(job.destination, dir / "one");
  }
  three.timelapses[0].destination = dir / "three" / "timelapses" / "z.gif";

  const std::vector<std::string> lines_one = run_plan(one, 1);
  const std::vector<std::string> lines_three = run_plan(three, 3);
  EXPECT_EQ(lines_one, lines_three);
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) expected.push_back("Vorschaubild " + std::to_string(i));
  for (const char* id : {"r7", "r2", "r5"}) expected.push_back(std::string("Vorschau ") + id);
  expected.push_back("Zeitraffer 1");
  EXPECT_EQ(lines_one, expected);

  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "one")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const fs::path twin = dir / "three" / fs::relative(entry.path(), dir / "one");
    SCOPED_TRACE(twin.string());
    ASSERT_TRUE(fs::exists(twin));
    // Compares with EXPECT_TRUE because EXPECT_EQ would print both binary files on failure.
    EXPECT_TRUE(file_bytes(entry.path()) == file_bytes(twin));
  }
  // Also guards the loop above, which would pass without checking anything if the folder were
  // empty.
  EXPECT_EQ(files, 10 + 3 + 1);
  const VImage preview = VImage::new_from_file((dir / "three" / "previews" / "r2.jpg").c_str());
  EXPECT_EQ(preview.width(), 1200);
}

TEST(ReportImages, BatchFailureStopsAtTheFailedFileForAnyNumberOfWorkers) {
  TempDir dir;
  ReportImagePlan plan = sample_plan(dir / "in", dir / "out");
  // Thumbnails and previews are enough here; the GIF would read the damaged source as well.
  plan.timelapses.clear();
  // Index 3 is r3.jpg, the fourth thumbnail. It is not among the previews, so the error can come
  // from the thumbnail step alone.
  testing::write_text(plan.thumbnails[3].record.source, "kaputt");
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    std::vector<std::string> lines;
    try {
      write_report_images(
          plan, [&](const std::string& line) { lines.push_back(line); }, workers);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("r3.jpg"), std::string::npos) << e.what();
    }
    // A label is reported before its image is known to work, so the fourth one appears although it
    // fails. Nothing later may be announced, even if other workers have already started on the
    // next images.
    EXPECT_EQ(lines, (std::vector<std::string>{"Vorschaubild 1", "Vorschaubild 2", "Vorschaubild 3",
                                               "Vorschaubild 4"}));
  }
}


// Many workers over a few hundred tiny photos, twice: every file is written, whole and the same
// as with one worker. Under many threads this is where a library or a shared buffer that
// corrupts the heap shows (bench/stress_images is the long run).
TEST(ReportImages, ManyWorkersOverHundredsOfTinyPhotos) {
  TempDir dir;
  constexpr int kPhotos = 300, kDistinct = 6;
  std::vector<fs::path> bases;
  for (int seed = 0; seed < kDistinct; ++seed) {
    bases.push_back(write_textured_jpeg(dir / "bases" / (std::to_string(seed) + ".jpg"),
                                        96 + seed * 8, 48 + seed * 4, seed + 1));
  }
  // Photo i is a copy of base i % kDistinct; every third one also gets a preview.
  auto plan_into = [&](const fs::path& out, int photos) {
    ReportImagePlan plan;
    for (int i = 0; i < photos; ++i) {
      const fs::path source = dir / "in" / ("p" + std::to_string(i) + ".jpg");
      if (!fs::exists(source)) {
        fs::create_directories(source.parent_path());
        fs::copy_file(bases[i % kDistinct], source);
      }
      const ImageRecord record = record_for(source, i % 60);
      plan.thumbnails.push_back({record, out / "thumbnails" / (record.scene_id + ".jpg"), "t"});
      if (i % 3 == 0)
        plan.previews.push_back({record, out / "previews" / (record.scene_id + ".jpg"), ""});
    }
    return plan;
  };
  const ReportImagePlan reference = plan_into(dir / "one", 2 * kDistinct);
  write_report_images(reference, {}, 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const ReportImagePlan plan = plan_into(dir / ("many-" + std::to_string(round)), kPhotos);
    std::size_t lines = 0;
    write_report_images(plan, [&](const std::string&) { ++lines; }, 24);
    EXPECT_EQ(lines, std::size_t(kPhotos));
    int differing = 0;
    for (std::size_t i = 0; i < plan.thumbnails.size(); ++i) {
      const auto& twin = reference.thumbnails[i % kDistinct].destination;
      if (file_bytes(plan.thumbnails[i].destination) != file_bytes(twin)) ++differing;
    }
    for (std::size_t k = 0; k < plan.previews.size(); ++k) {
      // Preview k belongs to photo 3k, a copy of base 3k % kDistinct (0 or 3).
      const auto& twin = reference.previews[(3 * k) % kDistinct / 3].destination;
      if (file_bytes(plan.previews[k].destination) != file_bytes(twin)) ++differing;
    }
    EXPECT_EQ(differing, 0);
    const VImage preview = VImage::new_from_file(plan.previews.back().destination.c_str());
    EXPECT_EQ(preview.width(), PREVIEW_WIDTH);
    EXPECT_EQ(preview.height(), PREVIEW_HEIGHT);
  }
}

// A batch keeps the thumbnails, previews and timelapse GIFs an earlier batch recorded for the
// same source fingerprints (and capture times) and settings, and makes anew whatever is in
// doubt; either way the files are byte-for-byte those of a fresh batch.
TEST(ReportImages, EarlierImagesAreKeptOnlyWhenExact) {
  TempDir dir;
  ReportImagePlan plan;
  std::vector<ImageRecord> records;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "r" + std::to_string(i);
    ImageRecord record =
        record_for(write_textured_jpeg(dir / "in" / (id + ".jpg"), 640, 320, i + 1), i);
    record.file_signature = file_signature(record.source);
    records.push_back(record);
  }
  auto plan_into = [&](const fs::path& root, std::optional<fs::path> earlier) {
    ReportImagePlan p;
    for (const auto& r : records) {
      p.thumbnails.push_back({r, root / "thumbnails" / (r.scene_id + ".jpg"), ""});
      p.previews.push_back({r, root / "previews" / (r.scene_id + ".jpg"), ""});
    }
    p.timelapses.push_back({records, root / "timelapses" / "z.gif", 10.0, ""});
    p.root = root;
    p.earlier = std::move(earlier);
    return p;
  };
  write_report_images(plan_into(dir / "first", std::nullopt), {}, 3);
  ASSERT_TRUE(fs::exists(dir / "first" / REPORT_IMAGES_RECORD));

  // Kept: the sources are gone, yet every file is written, identical to the first batch.
  const fs::path saved = dir / "saved-sources";
  fs::rename(dir / "in", saved);
  const ReportImagePlan kept = plan_into(dir / "second", dir / "first");
  write_report_images(kept, {}, 3);
  for (const auto* jobs : {&kept.thumbnails, &kept.previews}) {
    for (const auto& job : *jobs) {
      SCOPED_TRACE(job.destination.string());
      EXPECT_TRUE(file_bytes(job.destination) ==
                  file_bytes(dir / "first" / job.destination.lexically_relative(dir / "second")));
    }
  }
  EXPECT_TRUE(file_bytes(dir / "second" / "timelapses" / "z.gif") ==
              file_bytes(dir / "first" / "timelapses" / "z.gif"));
  EXPECT_TRUE(file_bytes(dir / "second" / REPORT_IMAGES_RECORD) ==
              file_bytes(dir / "first" / REPORT_IMAGES_RECORD));
  fs::rename(saved, dir / "in");

  // In doubt: a changed photo (new fingerprint), a kept file damaged at its size, a missing
  // one, a record without fingerprint. Each of those is made anew from its source.
  write_textured_jpeg(records[1].source, 640, 320, 40);
  records[1].file_signature = file_signature(records[1].source);
  {
    std::string damaged = file_bytes(dir / "second" / "thumbnails" / "r2.jpg");
    damaged[damaged.size() / 2] ^= 0x55;
    testing::write_text(dir / "second" / "thumbnails" / "r2.jpg", damaged);
  }
  fs::remove(dir / "second" / "previews" / "r3.jpg");
  records[4].file_signature.clear();
  write_report_images(plan_into(dir / "third", dir / "second"), {}, 3);
  write_report_images(plan_into(dir / "fresh", std::nullopt), {}, 1);
  int compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "fresh")) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    ++compared;
    EXPECT_TRUE(file_bytes(entry.path()) ==
                file_bytes(dir / "third" / entry.path().lexically_relative(dir / "fresh")));
  }
  EXPECT_EQ(compared, 6 * 2 + 1 + 1);  // thumbnails, previews, the GIF, the record
  EXPECT_FALSE(file_bytes(dir / "third" / "thumbnails" / "r1.jpg") ==
               file_bytes(dir / "first" / "thumbnails" / "r1.jpg"));

  // Another record of settings keeps nothing: without sources the batch fails.
  Json record = parse_json(file_bytes(dir / "third" / REPORT_IMAGES_RECORD));
  record["settings"] = "thumbnail 1x1";
  testing::write_text(dir / "third" / REPORT_IMAGES_RECORD, json_text(record));
  fs::rename(dir / "in", saved);
  EXPECT_THROW(write_report_images(plan_into(dir / "fourth", dir / "third"), {}, 2), Error);
  // A record that is not JSON at all: the same.
  testing::write_text(dir / "second" / REPORT_IMAGES_RECORD, "{kaputt");
  EXPECT_THROW(write_report_images(plan_into(dir / "fifth", dir / "second"), {}, 2), Error);
}


// Several timelapses are written side by side: the same files and lines for any number of
// workers, and a broken frame stops at its GIF with the lines up to its own.
TEST(ReportImages, SeveralTimelapsesAreTheSameForAnyNumberOfWorkers) {
  TempDir dir;
  std::vector<ImageRecord> records;
  for (int i = 0; i < 9; ++i) {
    records.push_back(record_for(
        write_textured_jpeg(dir / "in" / ("f" + std::to_string(i) + ".jpg"), 320, 160, i + 1), i));
  }
  auto plan_into = [&](const fs::path& out) {
    ReportImagePlan plan;
    for (int t = 0; t < 3; ++t) {
      std::vector<ImageRecord> members(records.begin() + 3 * t, records.begin() + 3 * t + 3);
      plan.timelapses.push_back({members, out / ("z" + std::to_string(t) + ".gif"), 5.0 + t,
                                 "Zeitraffer " + std::to_string(t + 1)});
    }
    return plan;
  };
  const std::vector<std::string> expected = {"Zeitraffer 1", "Zeitraffer 2", "Zeitraffer 3"};
  EXPECT_EQ(run_plan(plan_into(dir / "one"), 1), expected);
  EXPECT_EQ(run_plan(plan_into(dir / "five"), 5), expected);
  for (int t = 0; t < 3; ++t) {
    const std::string name = "z" + std::to_string(t) + ".gif";
    EXPECT_TRUE(file_bytes(dir / "one" / name) == file_bytes(dir / "five" / name)) << name;
  }

  testing::write_text(records[4].source, "kaputt");
  for (int workers : {1, 5}) {
    SCOPED_TRACE(workers);
    std::vector<std::string> lines;
    try {
      write_report_images(
          plan_into(dir / ("broken-" + std::to_string(workers))),
          [&](const std::string& line) { lines.push_back(line); }, workers);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("f4.jpg"), std::string::npos) << e.what();
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Zeitraffer 1", "Zeitraffer 2"}));
  }
}

}  // namespace
}  // namespace kalvo_tour
