/*
 * Checks the scanner by writing small photos into temporary folders, running scans over them and
 * comparing the accepted records and the German exclusion texts word for word. Tests of one rule,
 * such as date parsing, GPS conversion or scene ids, call the detail functions or public helpers
 * directly and touch no folder. Scans merge pictures that share a capture second or carry
 * identical bytes, so tests give each photo its own seed and minute, or switch deduplication off,
 * when every file has to survive. Many tables list the inputs next to the expected outcome: the
 * files are written in one loop, scanned once, and looked up by name in a second loop.
 */
#include "kalvo_tour/scanner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "kalvo_tour/proposal_report.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/json.hpp"
#include "support/cameras.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using testing::PhotoFormat;
using testing::PhotoSpec;
using testing::TempDir;
using testing::write_photo;

// Overrides whatever worker count the caller passed and leaves the other options alone. Taking the
// options by value lets a test write serial({.include_dark = true}) in place; with no argument the
// scan runs on its defaults.
ScanOptions serial(ScanOptions options = {}) {
  options.workers = 1;
  return options;
}

// A distinct EXIF capture time per file, so that files do not merge as same-second shots.
std::string exif_minute(int minute) { return fmt::format("2023:07:14 09:{:02}:00", minute); }

// The pointer refers into result.accepted, so the scan result has to outlive it. Matching uses the
// bare file name: with equal names in two folders the first accepted one is returned, and tests
// with such files compare relative_path instead.
const ImageRecord* find_record(const ScanResult& result, const std::string& name) {
  for (const ImageRecord& r : result.accepted) {
    if (r.filename() == name) return &r;
  }
  return nullptr;
}

std::string reason_of(const ScanResult& result, const std::string& name) {
  for (const ExcludedImage& e : result.excluded) {
    if (e.source.filename() == name) return e.reason;
  }
  // A visible placeholder instead of an empty string: when a file was accepted against
  // expectation, the failed comparison says so in its message.
  return "(nicht ausgeschlossen)";
}

TEST(Scanner, AspectRatioDecidesPanorama) {
  TempDir dir;
  // Both limits belong to the accepted range: 370/200 = 1.85 and 430/200 = 2.15 pass. The check
  // works on the unrounded ratio, so 739/400 = 1.8475 is refused although its text prints 1.85,
  // the very value that passes in the first row.
  const struct {
    int width, height;
    std::string reason;  // empty: accepted as a panorama
  } cases[] = {
      {370, 200, ""},  // 1.85
      {430, 200, ""},  // 2.15
      {200, 100, ""},
      {739, 400, "Seitenverhältnis 1.85:1 statt ungefähr 2:1"},  // 1.8475, shown rounded
      {400, 300, "Seitenverhältnis 1.33:1 statt ungefähr 2:1"},
      {440, 200, "Seitenverhältnis 2.20:1 statt ungefähr 2:1"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    write_photo(dir / fmt::format("fall{}.jpg", i),
                {.width = cases[i].width,
                 .height = cases[i].height,
                 .seed = static_cast<std::uint32_t>(i + 1),
                 .date_time_original = exif_minute(static_cast<int>(i))});
  }
  const ScanResult result = scan_images(dir.path(), serial());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = fmt::format("fall{}.jpg", i);
    SCOPED_TRACE(name);
    // An accepted file must also report the dimensions it was written with; a refused one is only
    // looked up by its reason.
    if (cases[i].reason.empty()) {
      const ImageRecord* r = find_record(result, name);
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(r->is_panorama);
      EXPECT_EQ(r->width, cases[i].width);
      EXPECT_EQ(r->height, cases[i].height);
    } else {
      EXPECT_EQ(reason_of(result, name), cases[i].reason);
    }
  }
}

TEST(Scanner, NonPanoramaKeptWithWarningsInOrder) {
  TempDir dir;
  // Date and coordinates are both set, so this picture has nothing to be warned about and its
  // warning list can be expected empty.
  write_photo(dir / "pano.jpg",
              {.date_time_original = exif_minute(1), .latitude = 1, .longitude = 2});
  // Neither date, position nor a 2:1 shape: 400/300 = 1.33. When the picture is kept, each of
  // these gaps turns into one warning.
  write_photo(dir / "foto.jpg", {.width = 400, .height = 300, .seed = 2});

  const ScanResult strict = scan_images(dir.path(), serial());
  EXPECT_EQ(reason_of(strict, "foto.jpg"), "Seitenverhältnis 1.33:1 statt ungefähr 2:1");
  EXPECT_TRUE(find_record(strict, "pano.jpg")->warnings.empty());

  // The option changes the outcome from exclusion to warning, but the picture is not relabelled:
  // is_panorama stays false, and the text that was the exclusion reason now stands last in the
  // warnings, after capture time and GPS.
  const ScanResult kept = scan_images(dir.path(), serial({.include_non_panoramas = true}));
  const ImageRecord* r = find_record(kept, "foto.jpg");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->is_panorama);
  EXPECT_EQ(r->capture_time_source, "file");
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"keine EXIF-Aufnahmezeit; Dateizeit verwendet",
                                                   "keine GPS-Koordinaten",
                                                   "Seitenverhältnis 1.33:1 statt ungefähr 2:1"}));
}

TEST(Scanner, DarknessAndDetailThresholds) {
  // Records built by hand keep the limits exact, since no image has to be encoded to hit a
  // brightness of 11.99. The base has position, shape and sharpness in order, so a row's warnings
  // come only from what that row changes.
  ImageRecord base;
  base.width = 400, base.height = 200, base.is_panorama = true;
  base.latitude = 1, base.longitude = 2;
  base.edge_score = 100;
  // Below 2.0 a picture counts as nearly black, from 2.0 up to but not including 12.0 as very
  // dark, and an edge score below 22.0 as lacking detail. Only the first of these excludes; the
  // other two just warn. The last row breaks several rules at once and fixes their order: shape is
  // reported before blackness, and blackness takes over as the reason once non-panoramas are
  // allowed.
  const struct {
    double brightness, edge_score;
    bool panorama;
    std::vector<std::string> warnings;
    // Expected exclusion reason under three option sets: the defaults, dark images allowed,
    // non-panoramas allowed. An empty optional means the picture is kept.
    std::optional<std::string> strict, include_dark, include_non_panoramas;
  } cases[] = {
      {1.9,
       100,
       true,
       {"nahezu schwarzes Bild"},
       "nahezu schwarzes Bild",
       std::nullopt,
       "nahezu schwarzes Bild"},
      {2.0, 100, true, {"sehr dunkles Bild"}, std::nullopt, std::nullopt, std::nullopt},
      {11.99, 100, true, {"sehr dunkles Bild"}, std::nullopt, std::nullopt, std::nullopt},
      {12.0, 100, true, {}, std::nullopt, std::nullopt, std::nullopt},
      {100,
       21.99,
       true,
       {"geringe erkennbare Detailschärfe"},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {100, 22.0, true, {}, std::nullopt, std::nullopt, std::nullopt},
      {1.0,
       0,
       false,
       {"Seitenverhältnis 1.50:1 statt ungefähr 2:1", "nahezu schwarzes Bild",
        "geringe erkennbare Detailschärfe"},
       "Seitenverhältnis 1.50:1 statt ungefähr 2:1",
       "Seitenverhältnis 1.50:1 statt ungefähr 2:1",
       "nahezu schwarzes Bild"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("brightness {} edge {}", c.brightness, c.edge_score));
    ImageRecord r = base;
    r.brightness = c.brightness;
    r.edge_score = c.edge_score;
    // A scan would fill this flag from the pixels. These records never went through one, so the
    // flag has to be set here to agree with the brightness.
    r.is_nearly_black = c.brightness < 2.0;
    r.is_panorama = c.panorama;
    // With the height still 200, a width of 300 gives the ratio 1.50 that the expected text names.
    if (!c.panorama) r.width = 300;
    EXPECT_EQ(detail::record_warnings(r), c.warnings);
    EXPECT_EQ(detail::exclusion_reason(r, {}), c.strict);
    EXPECT_EQ(detail::exclusion_reason(r, {.include_dark = true}), c.include_dark);
    EXPECT_EQ(detail::exclusion_reason(r, {.include_non_panoramas = true}),
              c.include_non_panoramas);
  }
}

TEST(Scanner, MeasuresFollowThePixels) {
  TempDir dir;
  // PNG stores pixels without loss, so a flat picture of level 1 or 100 comes back with exactly
  // that mean brightness. JPEG would not allow such exact expectations.
  const PhotoSpec flat{.format = PhotoFormat::png, .pattern = testing::Pattern::flat};
  PhotoSpec black = flat, grey = flat, textured;
  black.level = 1, black.date_time_original = exif_minute(1);
  grey.level = 100, grey.date_time_original = exif_minute(2);
  textured.date_time_original = exif_minute(3);
  write_photo(dir / "schwarz.png", black);
  write_photo(dir / "grau.png", grey);
  write_photo(dir / "foto.jpg", textured);

  const ScanResult strict = scan_images(dir.path(), serial());
  EXPECT_EQ(reason_of(strict, "schwarz.png"), "nahezu schwarzes Bild");

  // Allowing dark images turns the black picture into an accepted record, which is the only way to
  // look at its measures.
  const ScanResult all = scan_images(dir.path(), serial({.include_dark = true}));
  const ImageRecord* dark = find_record(all, "schwarz.png");
  ASSERT_NE(dark, nullptr);
  EXPECT_TRUE(dark->is_nearly_black);
  EXPECT_DOUBLE_EQ(dark->brightness, 1.0);
  const ImageRecord* plain = find_record(all, "grau.png");
  EXPECT_DOUBLE_EQ(plain->brightness, 100.0);
  // The edge filter leaves the outermost pixels as they are: on a flat 320 × 160 copy only
  // those 956 border pixels keep a value, which gives the variance.
  const double border = 956.0 / (320 * 160);
  // Values that are L on a share p of the pixels and 0 elsewhere have the variance L² · p · (1 −
  // p). The border has 2 · 320 + 2 · 158 = 956 pixels, so p is about 0.0187. Level 100 gives about
  // 183, well above the detail limit of 22; level 1 gives about 0.018, which is why the black
  // picture is also warned about for lack of detail.
  EXPECT_NEAR(plain->edge_score, 100.0 * 100.0 * border * (1 - border), 1e-6);
  EXPECT_NEAR(dark->edge_score, border * (1 - border), 1e-6);
  EXPECT_EQ(dark->warnings, (std::vector<std::string>{"keine GPS-Koordinaten", "nahezu schwarzes Bild",
                                                      "geringe erkennbare Detailschärfe"}));
  // The textured JPEG is only held to ranges, because lossy coding and the generated pattern give
  // no exact figure. Its size and signature, on the other hand, are compared exactly with the file
  // on disk.
  const ImageRecord* photo = find_record(all, "foto.jpg");
  EXPECT_GT(photo->edge_score, 22.0);
  EXPECT_GT(photo->brightness, 60.0);
  EXPECT_LT(photo->brightness, 200.0);
  // Sixteen hexadecimal digits hold the 64 bits of the difference hash.
  EXPECT_EQ(photo->perceptual_hash.size(), 16u);
  EXPECT_EQ(photo->file_signature, file_signature(photo->source));
  EXPECT_EQ(photo->file_size, static_cast<std::int64_t>(fs::file_size(photo->source)));
}

TEST(Scanner, ExifTimeForms) {
  // The last argument is in microseconds, so a fraction of .07 seconds is written as 70000.
  const auto t = [](int h, int m, int s, int us) {
    return make_local_time(2023, 7, 14, h, m, s, us);
  };
  // Subsecond text is read as the digits after a decimal point: "07" is 70000 µs and "5" is 500000
  // µs. Digits past the sixth are cut, not rounded, so "1234567" gives 123456. Other characters
  // are dropped, so " 12a3 " reads as 123 and gives 123000. In the date, colons or hyphens may
  // separate the parts but not mixed, blanks after the seconds are refused, and a day missing from
  // the calendar, such as 30 February, gives no time at all.
  const struct {
    std::string text, subseconds;
    std::optional<LocalTime> expected;
  } cases[] = {
      {"2023:07:14 09:30:05", "", t(9, 30, 5, 0)},
      {"2023:07:14 09:30:05", "07", t(9, 30, 5, 70000)},
      {"2023:07:14 09:30:05", "5", t(9, 30, 5, 500000)},
      {"2023:07:14 09:30:05", "1234567", t(9, 30, 5, 123456)},
      {"2023:07:14 09:30:05", " 12a3 ", t(9, 30, 5, 123000)},
      {"2023-07-14 09:30:05", "", t(9, 30, 5, 0)},
      {"2023:7:14 9:30:5", "", t(9, 30, 5, 0)},
      {"2023:07:14 09:30", "", std::nullopt},
      {"2023:07:14 09:30:05 ", "", std::nullopt},
      {"0000:00:00 00:00:00", "", std::nullopt},
      {"2023:02:30 10:00:00", "", std::nullopt},
      {"2023:07:14T09:30:05", "", std::nullopt},
      // Field syntax: a blank-padded day, one- and two-digit fields in range, nothing else.
      {"2023:07: 4 09:30:05", "", make_local_time(2023, 7, 4, 9, 30, 5)},
      {"2023:07:14 \t\n 09:30:05", "", t(9, 30, 5, 0)},
      {"2023:07:14" + std::string(26000, ' ') + "09:30:05", "", t(9, 30, 5, 0)},
      {"2023:07:14 09:30:05" + std::string(26000, '\t'), "", std::nullopt},
      {"2023:07:14" + std::string(26000, ' ') + "x", "", std::nullopt},
      {"2023:00:14 09:30:05", "", std::nullopt},
      {"2023:13:14 09:30:05", "", std::nullopt},
      {"2023:07:014 09:30:05", "", std::nullopt},
      {"2023:07: 14 09:30:05", "", std::nullopt},
      {"02023:07:14 09:30:05", "", std::nullopt},
      {"2023:07:14 24:00:00", "", std::nullopt},
      {"2023:07:14 09:60:00", "", std::nullopt},
      {"2023:07:14 09:30:60", "", std::nullopt},
      {"2023:07-14 09:30:05", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " | " + c.subseconds);
    EXPECT_EQ(detail::parse_exif_time(c.text, c.subseconds), c.expected);
  }
}

TEST(Scanner, CaptureTimeFromExifOrFile) {
  TempDir dir;
  // The quarter second shows that the file's modification time reaches the record with its
  // fraction intact.
  const LocalTime file_time = make_local_time(2022, 1, 2, 3, 4, 5, 250000);
  // The original date wins over the plain one. An original that is present but malformed, as in
  // kaputt.jpg, does not fall back to the valid second date; the file time is used instead. The
  // subsecond field for the original date is also applied when only the plain date exists, so
  // datetime.jpg ends at 10:00:00.5.
  const struct {
    std::string name;
    PhotoSpec spec;
    LocalTime expected;
    std::string source;
  } cases[] = {
      {"original.jpg",
       {.seed = 1, .date_time_original = "2023:07:14 09:30:05", .subsec_time_original = "07"},
       make_local_time(2023, 7, 14, 9, 30, 5, 70000),
       "exif"},
      {"datetime.jpg",
       {.seed = 2, .date_time = "2023:07:14 10:00:00", .subsec_time_original = "5"},
       make_local_time(2023, 7, 14, 10, 0, 0, 500000),
       "exif"},
      {"kaputt.jpg",
       {.seed = 3, .date_time_original = "2023:07:14 09:30", .date_time = "2023:07:14 11:00:00"},
       file_time,
       "file"},
      {"ohne.png",
       {.format = PhotoFormat::png, .seed = 4},
       file_time + std::chrono::minutes(1),
       "file"},
      {"original.webp",
       {.format = PhotoFormat::webp, .seed = 5, .date_time_original = "2023:07:14 12:00:00"},
       make_local_time(2023, 7, 14, 12, 0, 0),
       "exif"},
  };
  for (const auto& c : cases) {
    PhotoSpec spec = c.spec;
    // ohne.png is stamped 03:05:05.25 and the others 03:04:05.25, so the two records that fall
    // back to file time must each show their own file's value.
    spec.modified = c.name == "ohne.png" ? file_time + std::chrono::minutes(1) : file_time;
    write_photo(dir / c.name, spec);
  }
  const ScanResult result = scan_images(dir.path(), serial({.deduplicate_images = false}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageRecord* r = find_record(result, c.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(iso_auto(r->captured_at), iso_auto(c.expected));
    EXPECT_EQ(r->capture_time_source, c.source);
    // Compares two truth values: the file-time warning stands first exactly when the time came
    // from the file. Calling front() needs a non-empty list, which holds because no photo here has
    // coordinates and each therefore carries at least the GPS warning.
    EXPECT_EQ(r->warnings.front() == "keine EXIF-Aufnahmezeit; Dateizeit verwendet",
              c.source == "file");
  }
}

TEST(Scanner, LongBlankRunsInExifDatesAreRead) {
  // A date whose blank run between day and time is tens of thousands of characters long is an
  // ordinary date; reading it must not depend on the stack.
  TempDir dir;
  // The run mixes 13000 spaces with 13000 tabs, 26000 blanks in all, and both kinds must be
  // skipped before the hour.
  const std::string long_date =
      "2023:07:14" + std::string(13000, ' ') + std::string(13000, '\t') + "09:30:05";
  const struct {
    std::string name;
    PhotoSpec spec;
  } cases[] = {
      {"original.jpg", {.seed = 1, .date_time_original = long_date}},
      {"datetime.jpg", {.seed = 2, .date_time = long_date}},
      {"original.png", {.format = PhotoFormat::png, .seed = 3, .date_time_original = long_date}},
      {"datetime.png", {.format = PhotoFormat::png, .seed = 4, .date_time = long_date}},
  };
  for (const auto& c : cases) write_photo(dir / c.name, c.spec);
  // All four files carry the same capture second, so deduplication would merge them. This scan
  // keeps the default worker count instead of going through serial().
  const ScanResult result = scan_images(dir.path(), {.deduplicate_images = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageRecord* r = find_record(result, c.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->capture_time_source, "exif");
    EXPECT_EQ(r->captured_at, make_local_time(2023, 7, 14, 9, 30, 5));
  }
}

TEST(Scanner, GpsReferencesStoredAsTextOrBytes) {
  TempDir dir;
  using O = std::optional<double>;
  // The reference letter decides the sign, not the stored number: bytes.jpg holds +52.5 with "s "
  // and must come out as −52.5, whatever the case and the blanks around the letter. An empty
  // reference leaves the value positive. A negative altitude has to survive the round trip as
  // well.
  const struct {
    std::string name;
    PhotoSpec spec;
    // An empty optional means the field must be absent, which differs from a measured 0.
    O latitude, longitude, altitude, direction;
  } cases[] = {
      {"nord.jpg", {.latitude = 52.5, .longitude = 13.25}, 52.5, 13.25, {}, {}},
      {"ohne-ref.jpg",
       {.latitude = 52.5, .longitude = 13.25, .latitude_ref = "", .longitude_ref = ""},
       52.5,
       13.25,
       {},
       {}},
      {"sued-west.jpg", {.latitude = -52.5, .longitude = -13.25}, -52.5, -13.25, {}, {}},
      {"bytes.jpg",
       {.latitude = 52.5,
        .longitude = 13.25,
        .latitude_ref = "s ",
        .longitude_ref = " w",
        .gps_refs_as_bytes = true},
       -52.5,
       -13.25,
       {},
       {}},
      {"hoehe.jpg",
       {.latitude = 1, .longitude = 2, .altitude_m = -35, .gps_direction = 123.5},
       1.0,
       2.0,
       -35.0,
       123.5},
      {"hoehe-plus.png",
       {.format = PhotoFormat::png, .latitude = 1, .longitude = 2, .altitude_m = 35},
       1.0,
       2.0,
       35.0,
       {}},
      {"nur-breite.jpg", {.latitude = 48.0}, 48.0, {}, {}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    PhotoSpec spec = cases[i].spec;
    spec.seed = static_cast<std::uint32_t>(i + 1);
    spec.date_time_original = exif_minute(static_cast<int>(i));
    write_photo(dir / cases[i].name, spec);
  }
  const ScanResult result = scan_images(dir.path(), serial());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageRecord* r = find_record(result, c.name);
    ASSERT_NE(r, nullptr);
    // Presence is compared first, so once actual has a value, expected has one too and may be
    // dereferenced. Coordinates are stored as fractions, hence the tolerance of 1e-9 instead of
    // equality. The −999 in the messages below stands for an absent value.
    auto near = [](O actual, O expected) {
      return actual.has_value() == expected.has_value() &&
             (!actual || std::abs(*actual - *expected) < 1e-9);
    };
    EXPECT_TRUE(near(r->latitude, c.latitude)) << r->latitude.value_or(-999);
    EXPECT_TRUE(near(r->longitude, c.longitude)) << r->longitude.value_or(-999);
    EXPECT_TRUE(near(r->altitude_m, c.altitude)) << r->altitude_m.value_or(-999);
    EXPECT_TRUE(near(r->gps_direction, c.direction)) << r->gps_direction.value_or(-999);
    const bool gps_warning = std::find(r->warnings.begin(), r->warnings.end(),
                                       "keine GPS-Koordinaten") != r->warnings.end();
    // A latitude without a longitude is no position: nur-breite.jpg keeps its 48.0 but is still
    // warned about. Every row has a latitude, so the longitude alone decides the expectation.
    EXPECT_EQ(gps_warning, !c.longitude.has_value());
  }
}

TEST(Scanner, GpsValueConversions) {
  using detail::ExifValue;
  // Degrees, minutes and seconds as fractions: 52 + 30/60 + 0/3600 = 52.5. The last argument of
  // gps_coordinate is the letter that makes the result negative, here S.
  const ExifValue dms{.kind = ExifValue::Kind::rational, .rationals = {{52, 1}, {30, 1}, {0, 1}}};
  // One zero denominator, even in the minutes, voids the whole coordinate; it is not read as 52
  // degrees. The same goes for a value with two entries instead of three.
  const ExifValue zero_denominator{.kind = ExifValue::Kind::rational,
                                   .rationals = {{52, 1}, {30, 0}, {0, 1}}};
  const ExifValue two_entries{.kind = ExifValue::Kind::rational, .rationals = {{52, 1}, {30, 1}}};
  // After the blank is skipped only the first letter counts, in either case, so this word works
  // like a plain S.
  const ExifValue south{.kind = ExifValue::Kind::text, .text = " south"};
  // A blank followed by a byte outside ASCII contains no S, so the coordinate keeps its positive
  // sign and is not rejected.
  const ExifValue blank_bytes{.kind = ExifValue::Kind::bytes, .integers = {' ', 0xC3}};
  EXPECT_EQ(detail::gps_coordinate(dms, std::nullopt, 'S'), 52.5);
  EXPECT_EQ(detail::gps_coordinate(dms, south, 'S'), -52.5);
  EXPECT_EQ(detail::gps_coordinate(dms, blank_bytes, 'S'), 52.5);
  EXPECT_EQ(detail::gps_coordinate(zero_denominator, std::nullopt, 'S'), std::nullopt);
  EXPECT_EQ(detail::gps_coordinate(two_entries, std::nullopt, 'S'), std::nullopt);
  EXPECT_EQ(detail::as_float({.kind = ExifValue::Kind::text, .text = " 35.5 "}), 35.5);
  // The number has to fill the text apart from surrounding blanks. A unit after it makes the value
  // absent, not 35.
  EXPECT_EQ(detail::as_float({.kind = ExifValue::Kind::text, .text = "35 m"}), std::nullopt);
  // Numbers that are not finite are no measurement: absent, like unreadable ones.
  for (const char* text : {"inf", "-Infinity", "nan", "1e400"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::as_float({.kind = ExifValue::Kind::text, .text = text}), std::nullopt);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(detail::as_float({.kind = ExifValue::Kind::real, .reals = {nan}}), std::nullopt);
  // Each entry is finite, yet the sum is not: 1.79e308 + 1.79e308/60 is about 1.82e308, above the
  // largest double of about 1.80e308. So the result needs a check of its own, besides the checks
  // on the inputs.
  const ExifValue overflowing{.kind = ExifValue::Kind::real, .reals = {1.79e308, 1.79e308, 0}};
  EXPECT_EQ(detail::gps_coordinate(overflowing, std::nullopt, 'S'), std::nullopt);
}

TEST(Scanner, NonFiniteExifNumbersCountAsAbsent) {
  TempDir dir;
  using Tag = PhotoSpec::Tag;
  // The same bad numbers as real tags in a file, once each as text, as floating point and as a
  // fraction over zero. This covers the path through the metadata reader, which calls on hand-made
  // values leave out.
  const struct {
    std::string name;
    std::vector<Tag> tags;
  } cases[] = {
      {"text.jpg",
       {{"Exif.GPSInfo.GPSAltitude", "Ascii", "inf"},
        {"Exif.GPSInfo.GPSImgDirection", "Ascii", "nan"}}},
      {"double.jpg",
       {{"Exif.GPSInfo.GPSAltitude", "Double", "nan"},
        {"Exif.GPSInfo.GPSImgDirection", "Double", "-inf"}}},
      {"division.jpg",
       {{"Exif.GPSInfo.GPSAltitude", "Rational", "35/0"},
        {"Exif.GPSInfo.GPSImgDirection", "SRational", "-1/0"}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    write_photo(dir / cases[i].name, {.seed = static_cast<std::uint32_t>(i + 1),
                                      .date_time_original = exif_minute(static_cast<int>(i)),
                                      .latitude = 52.5,
                                      .longitude = 13.25,
                                      .extra_exif = cases[i].tags});
  }
  // The latitude comes only from the raw tag, whose two huge entries overflow when added up; the
  // longitude is valid. The picture must stay accepted, just without a usable position.
  write_photo(dir / "breite.jpg",
              {.seed = 9,
               .date_time_original = exif_minute(9),
               .longitude = 13.25,
               .extra_exif = {{"Exif.GPSInfo.GPSLatitude", "Double", "1.79e308 1.79e308 0"}}});
  const ScanResult result = scan_images(dir.path(), serial());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageRecord* r = find_record(result, c.name);
    ASSERT_NE(r, nullptr);
    // The sound latitude next to the bad tags must be untouched: a field that is not finite is
    // dropped by itself and takes no neighbour with it.
    EXPECT_DOUBLE_EQ(r->latitude.value_or(0), 52.5);
    EXPECT_EQ(r->altitude_m, std::nullopt);
    EXPECT_EQ(r->gps_direction, std::nullopt);
  }
  const ImageRecord* overflow = find_record(result, "breite.jpg");
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->latitude, std::nullopt);
  EXPECT_FALSE(overflow->has_gps());
}

TEST(Scanner, SceneIds) {
  // Ids are lower case, ß becomes ss, and other characters outside the plain alphabet, such as ü,
  // turn into a hyphen. A name with nothing left falls back to "panorama". Repeated names are
  // numbered in list order, skipping ids already taken: for a, a-2, a the third file cannot become
  // a-2 and gets a-3.
  const struct {
    std::vector<std::string> files;
    std::vector<std::string> ids;
  } cases[] = {
      {{"R0010001.JPG", "Küche 1.jpg", "Straße.jpg", "---.jpg"},
       {"r0010001", "k-che-1", "strasse", "panorama"}},
      {{"a/Flur.jpg", "b/Flur.jpg"}, {"flur", "flur-2"}},
      {{"a.jpg", "a-2.jpg", "x/a.jpg"}, {"a", "a-2", "a-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front());
    std::vector<ImageRecord> records;
    // Only the source path is filled in, since the ids are expected to follow from file names and
    // their order alone.
    for (const auto& f : c.files) records.push_back(ImageRecord{.source = fs::path("/f") / f});
    const auto named = assign_scene_ids(records);
    ASSERT_EQ(named.size(), c.ids.size());
    for (std::size_t i = 0; i < named.size(); ++i) {
      EXPECT_EQ(named[i].scene_id, c.ids[i]);
      // The records must come back in the order they went in; the expected ids are matched by
      // index.
      EXPECT_EQ(named[i].source, records[i].source);
    }
  }
}

// The leading part of a JPEG up to its frame header (SOF0 or SOF2).
std::string before_frame_header(const std::string& jpeg) {
  // When a marker is missing, find returns npos, the largest possible value, so the minimum picks
  // the marker that is present. With neither present the whole input would be returned.
  const std::size_t sof0 = jpeg.find("\xFF\xC0"), sof2 = jpeg.find("\xFF\xC2");
  return jpeg.substr(0, std::min(sof0, sof2));
}

TEST(Scanner, BadFilesAreExcludedAndTheScanGoesOn) {
  TempDir dir;
  const std::string jpeg = testing::photo_bytes({});
  // The names begin with rising letters so that the table order is also the scan order, which the
  // index comparison at the end depends on. Endings do not decide the format: i-tiff.jpg is
  // recognised by its leading bytes, given with an explicit length because they contain zeros. The
  // size limit is judged from the header alone: 20000 × 20000 is 400 megapixels, above 250, so the
  // header-only PNG is reported as too large and not as incomplete.
  const struct {
    std::string name, bytes, reason;
  } cases[] = {
      {"a-leer.jpg", "", "nicht lesbar: leere Datei"},
      {"b-text.jpg", "Dies ist kein Bild.\n",
       "nicht lesbar: kein unterstütztes Bildformat (JPEG, PNG oder WebP)"},
      {"c-halb.jpg", testing::truncated(jpeg),
       "nicht lesbar: JPEG-Daten unvollständig oder beschädigt"},
      {"c-kopf.jpg", before_frame_header(jpeg),
       "nicht lesbar: JPEG-Daten unvollständig oder beschädigt"},
      {"d-halb.png", testing::truncated(testing::photo_bytes({.format = PhotoFormat::png})),
       "nicht lesbar: PNG-Daten unvollständig oder beschädigt"},
      {"e-halb.webp", testing::truncated(testing::photo_bytes({.format = PhotoFormat::webp})),
       "nicht lesbar: WebP-Daten unvollständig oder beschädigt"},
      {"f-riesig.jpg", testing::jpeg_with_header_size(65000, 65000),
       "nicht lesbar: Bild zu groß (65000 × 65000 Pixel, höchstens 250 Megapixel)"},
      {"g-riesig.png", testing::png_header_only(20000, 20000),
       "nicht lesbar: Bild zu groß (20000 × 20000 Pixel, höchstens 250 Megapixel)"},
      // The JPEG decoder refuses this header; the photos after it must still be readable.
      {"h-null.jpg", testing::jpeg_with_header_size(0, 100),
       "nicht lesbar: ungültige Bildabmessungen"},
      {"h-null.png", testing::png_header_only(0, 100), "nicht lesbar: ungültige Bildabmessungen"},
      {"i-tiff.jpg", std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\0'),
       "nicht lesbar: Bildformat TIFF wird für Fotos nicht unterstützt (nur JPEG, PNG, WebP)"},
  };
  for (const auto& c : cases) testing::write_bytes(dir / c.name, c.bytes);
  // The good photo sorts last, so it is read after every failure and shows that none of them
  // disturbs the following files.
  write_photo(dir / "z-gut.jpg", {.seed = 9});

  const ScanResult result = scan_images(dir.path(), serial());
  ASSERT_EQ(result.accepted.size(), 1u);
  EXPECT_EQ(result.accepted[0].filename(), "z-gut.jpg");
  ASSERT_EQ(result.excluded.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(result.excluded[i].source, dir / cases[i].name);  // candidate order
    EXPECT_EQ(result.excluded[i].reason, cases[i].reason);
  }
}

TEST(Scanner, TinyImagesAndStripsGetTheAspectRatioReason) {
  // However small or thin, a readable image is judged by its aspect ratio, not as damaged.
  TempDir dir;
  // An empty ratio marks the one picture expected to be accepted: 2 × 1 pixels is exactly 2:1. The
  // others print their ratio with two decimals, so 1/65535 appears as 0.00. WebP cannot store a
  // side longer than 16383 pixels, which is why its strip is shorter than the PNG ones.
  const struct {
    std::string name;
    PhotoSpec spec;
    std::string ratio;
  } cases[] = {
      {"a.jpg", {.width = 1, .height = 1}, "1.00"},
      {"b.png", {.width = 1, .height = 1, .format = PhotoFormat::png}, "1.00"},
      {"c.webp", {.width = 1, .height = 1, .format = PhotoFormat::webp}, "1.00"},
      {"d.png", {.width = 65535, .height = 1, .format = PhotoFormat::png}, "65535.00"},
      {"e.png", {.width = 1, .height = 65535, .format = PhotoFormat::png}, "0.00"},
      {"f.webp", {.width = 16383, .height = 1, .format = PhotoFormat::webp}, "16383.00"},
      {"g.jpg", {.width = 65500, .height = 1}, "65500.00"},
      {"h.jpg", {.width = 2, .height = 1, .pattern = testing::Pattern::flat}, ""},
  };
  for (const auto& c : cases) write_photo(dir / c.name, c.spec);
  // Dark pictures are let through and duplicates kept, so shape remains the deciding rule for
  // these few pixels.
  const ScanResult result =
      scan_images(dir.path(), serial({.include_dark = true, .deduplicate_images = false}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ratio.empty()) {
      EXPECT_NE(find_record(result, c.name), nullptr) << reason_of(result, c.name);
    } else {
      EXPECT_EQ(reason_of(result, c.name), "Seitenverhältnis " + c.ratio + ":1 statt ungefähr 2:1");
    }
  }
}

TEST(Scanner, BytesAfterTheImageAreHashedButNotDecoded) {
  // Trailers after the end of the image (other programs append previews, or anything at all):
  // size and signature cover the whole file, the image is read as without them.
  TempDir dir;
  std::string trailer(3 * 1024 * 1024 + 17, '\0');
  // Scatters 0xFF bytes through the zeros, so the trailer is not uniform and holds bytes that
  // could be taken for the start of a JPEG marker.
  for (std::size_t i = 0; i < trailer.size(); i += 4099) trailer[i] = '\xFF';
  const struct {
    std::string name;
    PhotoSpec spec;
  } cases[] = {
      {"a.jpg", {.seed = 1}},
      {"b.png", {.format = PhotoFormat::png, .seed = 2}},
      {"c.webp", {.format = PhotoFormat::webp, .seed = 3}},
  };
  for (const auto& c : cases) {
    PhotoSpec spec = c.spec;
    // All photos share one capture second, so both scans below switch deduplication off; otherwise
    // the formats would merge into one record.
    spec.date_time_original = "2023:07:14 09:30:05";
    const std::string photo = testing::photo_bytes(spec);
    testing::write_bytes(dir / "plain" / c.name, photo);
    testing::write_bytes(dir / "trailer" / c.name, photo + trailer);
  }
  const ScanResult plain = scan_images(dir / "plain", {.deduplicate_images = false});
  const ScanResult trailing = scan_images(dir / "trailer", {.deduplicate_images = false});
  ASSERT_EQ(trailing.accepted.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Both folders hold the same names and capture times, so records at the same index belong to
    // the same photo.
    const ImageRecord& a = plain.accepted[i];
    const ImageRecord& b = trailing.accepted[i];
    // The measures are compared with plain equality, not a tolerance: the pixels decoded must be
    // identical, while the size grows by exactly the trailer's length.
    EXPECT_EQ(b.file_size, a.file_size + static_cast<std::int64_t>(trailer.size()));
    EXPECT_EQ(b.file_signature, file_signature(b.source));
    EXPECT_EQ(b.perceptual_hash, a.perceptual_hash);
    EXPECT_EQ(b.brightness, a.brightness);
    EXPECT_EQ(b.captured_at, a.captured_at);
  }
}

TEST(Scanner, MemoryDoesNotGrowWithTheFileSize) {
  // A small photo followed by 2 GiB of zeros (a sparse file, so it costs no disk space).
  TempDir dir;
  const fs::path photo =
      write_photo(dir / "Fotos" / "R0010001.JPG", {.date_time_original = "2023:07:14 09:30:05"});
  fs::resize_file(photo, std::uintmax_t{2} * 1024 * 1024 * 1024);
  // Runs the program as a command, because the result of such a run carries its own peak memory,
  // apart from what the tests themselves have used.
  const auto run = testing::run_app_raw({"scan", "--images", (dir / "Fotos").string(), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out)["accepted"], 1);
  // The limit is 300 MiB, counted in KiB. The file is 2 GiB, so reading or mapping it in full into
  // memory would exceed the limit about seven times over.
  EXPECT_LT(run.peak_memory_kb, 300 * 1024);
  // The report images read the photo the same way.
  const auto analyze = testing::run_app_raw(
      {"analyze", "--images", (dir / "Fotos").string(), "--output", (dir / "Analyse").string()});
  ASSERT_EQ(analyze.status, 0) << analyze.err;
  EXPECT_TRUE(fs::exists(dir / "Analyse" / REPORT_DIRNAME / "thumbnails" / "r0010001.jpg"));
  EXPECT_LT(analyze.peak_memory_kb, 300 * 1024);
}

TEST(Scanner, JpegWithStrayBytesBetweenSegmentsIsRead) {
  // Some writers leave bytes between two segments; decoders skip them with a warning.
  TempDir dir;
  std::string bytes = testing::photo_bytes({.date_time_original = exif_minute(1)});
  // FF C4 starts a Huffman table segment. The three zeros go directly before it, so the segments
  // themselves stay intact and only the gap between them is unexpected.
  bytes.insert(bytes.find("\xFF\xC4"), std::string(3, '\0'));
  testing::write_bytes(dir / "R0010001.JPG", bytes);
  const detail::FileOutcome outcome = detail::examine_file(dir / "R0010001.JPG", dir.path(), {});
  // An empty reason is how examine_file reports success. The edge score below confirms that real
  // picture content was decoded, not just the header.
  EXPECT_EQ(outcome.reason, "");
  ASSERT_TRUE(outcome.record.has_value());
  EXPECT_EQ(outcome.record->width, 400);
  EXPECT_GT(outcome.record->edge_score, 22.0);
}

TEST(Scanner, UnreadableFilesAreExcluded) {
  TempDir dir;
  // A folder may carry an image ending, so the name alone must not lead to an attempt to read it.
  // In both cases examine_file hands back a reason and does not throw.
  fs::create_directories(dir / "ordner.jpg");
  EXPECT_EQ(detail::examine_file(dir / "weg.jpg", dir.path(), {}).reason,
            "nicht lesbar: Datei nicht gefunden");
  EXPECT_EQ(detail::examine_file(dir / "ordner.jpg", dir.path(), {}).reason,
            "nicht lesbar: ist ein Ordner");
}

TEST(Scanner, CandidatesAndTheirOrder) {
  TempDir dir;
  int minute = 0;
  // The counter supplies both seed and minute, and rises with each call, so no two photos look
  // alike or share a capture second.
  auto photo = [&](const std::string& relative, PhotoFormat format = PhotoFormat::jpeg) {
    write_photo(dir / relative, {.format = format,
                                 .seed = static_cast<std::uint32_t>(minute + 1),
                                 .date_time_original = exif_minute(minute)});
    ++minute;
  };
  photo("R0010001.JPG");
  photo("b.jpeg");
  photo("c.PNG", PhotoFormat::png);
  photo("d.webp", PhotoFormat::webp);
  photo("Sub/e.jpg");
  // Only the last ending counts, so this valid JPEG is no candidate. Like the two files after it,
  // it is left out silently: it appears neither in the total nor among the exclusions.
  photo("bild.jpg.bak");
  testing::write_bytes(dir / "x.tif", "II*");
  testing::write_bytes(dir / "notes.txt", "x");

  std::vector<std::string> lines;
  const ScanResult result =
      scan_images(dir.path(), serial(), [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(result.total(), 5u);
  // The order ignores case: R0010001.JPG follows d.webp, whereas plain byte order would put the
  // capital R first. Progress lines show the bare file name, while the record keeps the path with
  // its subfolder.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Prüfe Bild 1/5: b.jpeg", "Prüfe Bild 2/5: c.PNG", "Prüfe Bild 3/5: d.webp",
                       "Prüfe Bild 4/5: R0010001.JPG", "Prüfe Bild 5/5: e.jpg"}));
  EXPECT_EQ(find_record(result, "e.jpg")->relative_path, "Sub/e.jpg");

  // Without recursion Sub/e.jpg drops out and four of the five candidates remain.
  EXPECT_EQ(scan_images(dir.path(), serial({.recursive = false})).total(), 4u);
}

TEST(Scanner, FolderFailures) {
  TempDir dir;
  testing::write_bytes(dir / "plan.tif", "II*");
  testing::write_bytes(dir / "liesmich.txt", "x");
  // Packs the error kind and its text into one string, so a single comparison checks both. A scan
  // that does not throw yields a text that matches no expectation.
  const auto message = [](const fs::path& root) {
    try {
      scan_images(root, serial());
    } catch (const Error& e) {
      return fmt::format("{}|{}", static_cast<int>(e.kind()), e.what());
    }
    return std::string("kein Fehler");
  };
  const std::string invalid = std::to_string(static_cast<int>(ErrorKind::invalid_value));
  EXPECT_EQ(message(dir.path()),
            invalid + "|Keine unterstützten Bilddateien in " + dir.path().string() + " gefunden.");
  EXPECT_EQ(message(dir / "fehlt"),
            std::to_string(static_cast<int>(ErrorKind::not_found)) +
                "|Bilderordner nicht gefunden: " + (dir / "fehlt").string());
  // Written only now, because its ending makes it a candidate: from here on the folder is no
  // longer without images, and the scan fails later, after every candidate has been excluded.
  testing::write_bytes(dir / "kaputt.jpg", "kein Bild");
  EXPECT_EQ(message(dir.path()),
            invalid + "|Nach der Prüfung ist kein verwendbares Panorama übrig.");
}

TEST(Scanner, LinkedFoldersAreWalkedOnce) {
  TempDir dir;
  const fs::path root = dir / "fotos";
  write_photo(root / "a" / "p.jpg", {.date_time_original = exif_minute(1)});
  write_photo(dir / "draussen" / "q.jpg", {.seed = 2, .date_time_original = exif_minute(2)});
  fs::create_directory_symlink(root, root / "a" / "zurueck");  // a loop
  fs::create_directory_symlink(dir / "draussen", root / "b");
  fs::create_directory_symlink(root / "a", root / "c");  // the same folder again
  const ScanResult result = scan_images(root, serial());
  // Two photos, although the links offer more ways to reach them. The link back to the root must
  // not start the walk again, and c leads to a folder already visited as a. Files found through a
  // link keep the path they were reached by, so q.jpg is listed under b and not under its real
  // folder.
  ASSERT_EQ(result.total(), 2u);
  EXPECT_EQ(result.accepted[0].relative_path, "a/p.jpg");
  EXPECT_EQ(result.accepted[1].relative_path, "b/q.jpg");
}

TEST(Scanner, DerivedFilesAndDuplicatesInTheScan) {
  TempDir dir;
  // Both files are written from this one description and are therefore identical byte for byte,
  // which makes the second an exact copy and not merely a similar shot.
  const PhotoSpec pano{.date_time_original = exif_minute(1)};
  write_photo(dir / "R0010001.JPG", pano);
  write_photo(dir / "kopie" / "R0010001.JPG", pano);
  write_photo(dir / "Thumbnails" / "t.jpg", {.seed = 3});
  write_photo(dir / "x_preview.jpg", {.seed = 4});
  testing::write_bytes(dir / "bad.jpg", "kein Bild");

  const ScanResult result = scan_images(dir.path(), serial());
  ASSERT_EQ(result.accepted.size(), 1u);
  EXPECT_EQ(result.accepted[0].relative_path, "R0010001.JPG");
  // Files refused on their own account come first, in path order; duplicates follow, since they
  // can only be settled by comparing the files that are left. That is why kopie stands last
  // although it sorts before Thumbnails. The copy in the top folder is the one that is kept.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bad.jpg", "nicht lesbar: kein unterstütztes Bildformat (JPEG, PNG oder WebP)"},
      {"Thumbnails/t.jpg", "abgeleitete Vorschau in Ordner 'thumbnails'"},
      {"x_preview.jpg", "Dateiname kennzeichnet eine Vorschau"},
      {"kopie/R0010001.JPG", "exakte Dateikopie von R0010001.JPG"},
  };
  ASSERT_EQ(result.excluded.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result.excluded[i].source, dir / expected[i].first);
    EXPECT_EQ(result.excluded[i].reason, expected[i].second);
  }

  // With both filters off, the two copies and the two previews are accepted, while the unreadable
  // file stays out. Scene ids follow the order of the accepted list, so the copy under kopie takes
  // the plain id and the other gets the suffix.
  const ScanResult everything =
      scan_images(dir.path(), serial({.skip_derived_images = false, .deduplicate_images = false}));
  std::vector<std::string> ids;
  for (const ImageRecord& r : everything.accepted)
    ids.push_back(r.relative_path + "=" + r.scene_id);
  EXPECT_EQ(ids[0], "kopie/R0010001.JPG=r0010001");
  EXPECT_EQ(ids[1], "R0010001.JPG=r0010001-2");
  EXPECT_EQ(everything.accepted.size(), 4u);
}

TEST(Scanner, WorkerCountDoesNotChangeTheResult) {
  TempDir dir;
  // The integer division gives the minutes 0, 0, 1, 1, 2, 2, 3, 3, 4: four pairs and a single,
  // hence five survivors. The small step in latitude within a pair does not keep it from merging.
  for (int i = 0; i < 9; ++i) {
    write_photo(dir / fmt::format("R00100{:02}.JPG", i),
                {.seed = static_cast<std::uint32_t>(i + 1),
                 .date_time_original = exif_minute(i / 2),  // pairs share a second
                 .latitude = 48 + i * 0.001,
                 .longitude = 11});
  }
  // Adds one picture that is too dark, one truncated file and one exact copy. Together with the
  // nine photos that makes the twelve in the total, and several kinds of exclusion whose order
  // must not depend on the workers.
  write_photo(dir / "dunkel.png", {.format = PhotoFormat::png, .gain = 0.005});
  testing::write_bytes(dir / "kaputt.jpg", testing::truncated(testing::photo_bytes({})));
  fs::copy_file(dir / "R0010003.JPG", dir / "R0010003-kopie.jpg");

  std::vector<std::string> serial_lines, pooled_lines;
  const ScanResult one =
      scan_images(dir.path(), serial(), [&](const std::string& l) { serial_lines.push_back(l); });
  const ScanResult four = scan_images(dir.path(), {.workers = 4},
                                      [&](const std::string& l) { pooled_lines.push_back(l); });
  // Compares whole records and their order, then the progress lines, so results may not be listed
  // in the order in which the workers happen to finish.
  EXPECT_EQ(one.accepted, four.accepted);
  EXPECT_EQ(one.excluded, four.excluded);
  EXPECT_EQ(serial_lines, pooled_lines);
  EXPECT_EQ(one.total(), 12u);
  EXPECT_EQ(one.accepted.size(), 5u);  // five capture seconds
}

// A later scan takes the measures an earlier one kept for the same bytes instead of decoding
// again, and gets the same records; a memo of other bytes or another revision changes nothing.
TEST(Scanner, KeptMeasuresSpareTheDecodeOfUnchangedPhotos) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    write_photo(dir / "Fotos" / fmt::format("R00100{:02}.JPG", i),
                {.seed = static_cast<std::uint32_t>(i + 1), .date_time_original = exif_minute(i)});
  }
  const ScanResult first = scan_images(dir / "Fotos", serial());
  ASSERT_EQ(first.accepted.size(), 3u);
  // The memo is keyed by file signature, that is by content and not by name or path. Three
  // different photos therefore give three entries after reading it back.
  write_measure_memo(dir / "memo.json", first.accepted);
  const MeasureMemo memo = read_measure_memo(dir / "memo.json");
  ASSERT_EQ(memo.size(), 3u);
  ScanOptions with_memo = serial();
  // The options hold a pointer and not the memo itself, so the memo has to stay alive for as long
  // as scans run with them.
  with_memo.known_measures = &memo;
  // Full equality also requires that the measures survive being written to JSON and read back
  // without losing digits.
  EXPECT_EQ(scan_images(dir / "Fotos", with_memo).accepted, first.accepted);

  // The memo is what the scan uses: a marked value shows up, for that file only.
  MeasureMemo marked = memo;
  // An edge score the pixels would not give: if the scan decoded the photo again, the altered
  // number would vanish. Using at() keeps this from quietly adding an entry under a wrong key.
  marked.at(first.accepted[1].file_signature).edge_score = 77.25;
  // An entry whose signature belongs to no photo in the folder must have no effect on any record.
  marked["0000"] = {1, 2, "ffffffffffffffff"};
  with_memo.known_measures = &marked;
  const ScanResult again = scan_images(dir / "Fotos", with_memo);
  EXPECT_EQ(again.accepted[0], first.accepted[0]);
  EXPECT_EQ(again.accepted[1].edge_score, 77.25);

  // Another revision, damaged or missing files: nothing is kept.
  std::string text = testing::read_text(dir / "memo.json");
  // Both texts are ten characters long, so only the revision changes and the file remains valid
  // JSON. The other two files cover text that breaks off and a path that does not exist; each
  // gives an empty memo and no exception.
  text.replace(text.find("measures 1"), 10, "measures 0");
  testing::write_text(dir / "other.json", text);
  testing::write_text(dir / "damaged.json", "{\"revision\": ");
  for (const char* name : {"other.json", "damaged.json", "missing.json"}) {
    EXPECT_TRUE(read_measure_memo(dir / name).empty()) << name;
  }
}

TEST(Scanner, SignatureOfAFile) {
  TempDir dir;
  testing::write_bytes(dir / "abc", "abc");
  // The well-known SHA-256 digest of these three bytes, in lower-case hexadecimal.
  EXPECT_EQ(file_signature(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Here a missing file is an exception, whereas examine_file turns it into an exclusion reason.
  EXPECT_THROW(file_signature(dir / "fehlt"), Error);
}

TEST(Scanner, DifferenceHashBitOrder) {
  // The image library has to be set up before the first vips call below.
  init_image_library();
  // A ramp that falls from left to right: every cell is brighter than its right neighbour.
  const vips::VImage falling = (255 - vips::VImage::xyz(90, 80)[0] * 2).cast(VIPS_FORMAT_UCHAR);
  // The ramp runs from 255 down to 255 − 2 · 89 = 77, so it fits into eight bits without clipping.
  // A set bit means that a cell is brighter than its right neighbour, which holds everywhere here;
  // mirrored, it holds nowhere.
  EXPECT_EQ(difference_hash(falling), "ffffffffffffffff");
  EXPECT_EQ(difference_hash(falling.flip(VIPS_DIRECTION_HORIZONTAL)), "0000000000000000");
  // Eight rows, only row 0 falls: the top byte is set.
  const vips::VImage rows = vips::VImage::xyz(90, 8);
  // Every row but the first is a constant 100. Equal neighbours must give 0 bits, so the
  // comparison is strict, and the first row's eight bits land in the highest byte of the hash.
  const vips::VImage top =
      (rows[1] < 1)
          .ifthenelse(falling.crop(0, 0, 90, 8), vips::VImage::black(90, 8) + 100)
          .cast(VIPS_FORMAT_UCHAR);
  EXPECT_EQ(difference_hash(top), "ff00000000000000");
}


// A 2:1 picture whose top and bottom are black around a lit band along the horizon (a night
// shot): its corners are as black as a dual-fisheye picture's, its rim is not lit all round.
std::string night_band_jpeg() {
  // Starts from level 1 everywhere. The band covers rows 60 to 139 with values from 90 to 149,
  // which lifts the mean to about 48, so the picture is not refused for darkness and only the
  // dual-fisheye rule is put to the test.
  GreyPixels grey{400, 200, std::vector<std::uint8_t>(400 * 200, 1)};
  for (int y = 60; y < 140; ++y) {
    for (int x = 0; x < 400; ++x) grey.pixels[y * 400 + x] = static_cast<std::uint8_t>(90 + (x * 7 + y * 3) % 60);
  }
  return blob_bytes(grey_image(grey).jpegsave_buffer(vips::VImage::option()->set("Q", 90)));
}

TEST(Scanner, DualFisheyeJudgedByProjectionThenModelThenPixels) {
  TempDir dir;
  using testing::write_tags_with_exiftool;
  const std::string gpano = "-XMP-GPano:ProjectionType=";
  // All of these have a 2:1 shape, so the aspect ratio cannot tell them apart. The two Z1 pictures
  // are flat and show no discs: 7296 × 3648 is refused and 6720 × 3360 passes on model and size
  // alone. The two contradictory rows, discs tagged equirectangular and a panorama tagged
  // dual-fisheye, show that the tag outranks the pixels.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> tags;  // written by exiftool
    bool dual_fisheye;
  } cases[] = {
      {"discs.jpg", testing::dual_fisheye_jpeg(400, 200, 1), {}, true},
      {"discs-cut.jpg", testing::dual_fisheye_jpeg(400, 200, 2, 1.08), {}, true},
      {"discs-small.jpg", testing::dual_fisheye_jpeg(400, 200, 3, 0.85), {}, true},
      {"panorama.jpg", testing::photo_bytes({.seed = 4}), {}, false},
      {"night.jpg", night_band_jpeg(), {}, false},
      // A projection settles it either way, before the pixels are asked.
      {"discs-equirect.jpg", testing::dual_fisheye_jpeg(400, 200, 5), {gpano + "equirectangular"}, false},
      {"panorama-fisheye.jpg", testing::photo_bytes({.seed = 6}), {gpano + "dual-fisheye"}, true},
      // The model with its unstitched size, whatever the pixels show; the stitched size passes.
      {"z1-unstitched.jpg", testing::photo_bytes({.width = 7296, .height = 3648, .pattern = testing::Pattern::flat}),
       {"-Model=RICOH THETA Z1"}, true},
      {"z1-stitched.jpg", testing::photo_bytes({.width = 6720, .height = 3360, .pattern = testing::Pattern::flat}),
       {"-Model=RICOH THETA Z1"}, false},
  };
  int minute = 0;
  for (const auto& c : cases) {
    testing::write_bytes(dir / c.name, c.bytes);
    std::vector<std::string> tags = c.tags;
    // Each file gets its own capture minute, because the scans below run with deduplication on and
    // would otherwise merge pictures.
    tags.push_back("-DateTimeOriginal=" + exif_minute(minute++));
    write_tags_with_exiftool(dir / c.name, tags);
  }
  // Keeping non-panoramas does not keep unstitched pictures.
  for (const bool keep_all : {false, true}) {
    const ScanResult result = scan_images(
        dir.path(), serial({.include_dark = keep_all, .include_non_panoramas = keep_all}));
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} keep_all={}", c.name, keep_all));
      // The expectation does not depend on keep_all: the same files must be refused with the same
      // reason in both runs.
      if (c.dual_fisheye) {
        EXPECT_EQ(reason_of(result, c.name), DUAL_FISHEYE_REASON);
      } else {
        EXPECT_NE(find_record(result, c.name), nullptr) << reason_of(result, c.name);
      }
    }
  }
}

TEST(Scanner, CameraPoseAndDirectionReference) {
  TempDir dir;
  // A heading of 0 is a valid angle and must not be taken for a missing one. In true.jpg the GPS
  // direction is present but the heading stays absent, so the one is not filled in from the other.
  // Each pose angle is optional by itself, as z1.jpg with its heading alone shows.
  const struct {
    const char* name;
    std::vector<std::string> tags;
    std::optional<double> heading, pitch, roll;
    std::string direction_ref;
  } cases[] = {
      {"gear.jpg",
       {"-XMP-GPano:PoseHeadingDegrees=0", "-XMP-GPano:PosePitchDegrees=-2.67",
        "-XMP-GPano:PoseRollDegrees=-3.74"},
       0.0, -2.67, -3.74, ""},
      {"z1.jpg",
       {"-XMP-GPano:PoseHeadingDegrees=99.1", "-GPSLatitude=48.1", "-GPSLongitude=11.5",
        "-GPSImgDirection=99.11", "-GPSImgDirectionRef=M"},
       99.1, std::nullopt, std::nullopt, "M"},
      {"true.jpg", {"-GPSLatitude=48.1", "-GPSImgDirection=186", "-GPSImgDirectionRef=T"},
       std::nullopt, std::nullopt, std::nullopt, "T"},
      // Angles out of their range count as absent.
      {"bad.jpg",
       {"-XMP-GPano:PoseHeadingDegrees=400", "-XMP-GPano:PosePitchDegrees=120",
        "-XMP-GPano:PoseRollDegrees=1e9"},
       std::nullopt, std::nullopt, std::nullopt, ""},
      {"plain.jpg", {}, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    // The seed is raised after use, so the first file has seed 1 and minute 2, and each following
    // file one more of both. That keeps the pictures distinct for deduplication.
    write_photo(dir / c.name, {.seed = seed++});
    std::vector<std::string> tags = c.tags;
    tags.push_back("-DateTimeOriginal=" + exif_minute(static_cast<int>(seed)));
    testing::write_tags_with_exiftool(dir / c.name, tags);
  }
  const ScanResult result = scan_images(dir.path(), serial());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageRecord* r = find_record(result, c.name);
    ASSERT_NE(r, nullptr);
    // The optionals are compared exactly, without a tolerance, so the decimal text of a tag must
    // turn into the same double as the literal in the table.
    EXPECT_EQ(r->pose_heading, c.heading);
    EXPECT_EQ(r->pose_pitch, c.pitch);
    EXPECT_EQ(r->pose_roll, c.roll);
    EXPECT_EQ(r->gps_direction_ref, c.direction_ref);
  }
}

}  // namespace
}  // namespace kalvo_tour
