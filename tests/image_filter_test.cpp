/*
 * Checks how preview images are told apart by their path, and how a scan is thinned by dropping
 * duplicate records. The path tests write real files into a temporary folder, because links are
 * resolved on disk; the deduplication tests work on records built in memory. Records with an equal
 * signature or capture second are joined into groups, a preference order picks the one to keep,
 * and the others come back as exclusions whose German reason is compared word for word.
 */
#include "kalvo_tour/image_filter.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;

// A record at `relative` under /fotos, taken `seconds` after 10:00:00.
ImageRecord record(const std::string& relative, double seconds, std::string signature = {},
                   std::string hash = "0000000000000000", std::string time_source = "exif",
                   double edge_score = 50.0) {
  ImageRecord r;
  r.source = fs::path("/fotos") / relative;
  r.relative_path = relative;
  // The fraction survives the cast, 0.2 becoming 200000 microseconds, so tests can place two
  // records within one second or just across its border.
  r.captured_at = make_local_time(2024, 1, 21, 10, 0, 0) +
                  std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
  r.file_signature = std::move(signature);
  r.perceptual_hash = std::move(hash);
  r.capture_time_source = std::move(time_source);
  r.edge_score = edge_score;
  r.brightness = 100.0;
  return r;
}

// Folder names are compared whole and without case: Thumbnails is reported as 'thumbnails', while
// exporte passes. In a file name the word must stand apart, bounded by separators or the ends of
// the stem: R0010001-thumb and thumb-nail count, mythumbnail and previewR0010001 do not.
TEST(ImageFilter, DerivedFoldersAndNames) {
  testing::TempDir dir;
  const fs::path root = dir / "export";  // the root's own name never counts
  const struct {
    std::string relative;
    std::optional<std::string> reason;
  } cases[] = {
      {"R0010001.JPG", std::nullopt},
      {"Thumbnails/R0010001.JPG", "abgeleitete Vorschau in Ordner 'thumbnails'"},
      {"preview/export/R0010001.JPG", "abgeleitete Vorschau in Ordner 'export'"},
      {"a/.cache/b/x.jpg", "abgeleitete Vorschau in Ordner '.cache'"},
      {"Rundgang-Vorschlaege/img/x.jpg", "abgeleitete Vorschau in Ordner 'rundgang-vorschlaege'"},
      {"R0010001_preview.jpg", "Dateiname kennzeichnet eine Vorschau"},
      {"R0010001-thumb.jpg", "Dateiname kennzeichnet eine Vorschau"},
      {"Vorschau 3.jpg", "Dateiname kennzeichnet eine Vorschau"},
      {"pano.thumbnail.jpg", "Dateiname kennzeichnet eine Vorschau"},
      {"THUMB.png", "Dateiname kennzeichnet eine Vorschau"},
      {"thumb-nail.jpg", "Dateiname kennzeichnet eine Vorschau"},
      {"Bild.VORSCHAU.jpg", "Dateiname kennzeichnet eine Vorschau"},
      {"previewR0010001.jpg", std::nullopt},
      {"mythumbnail.jpg", std::nullopt},
      {"thumbnails.jpg", std::nullopt},
      {"exporte/x.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // The file has to exist: an unresolvable path is judged with its root folders included, and
    // this root is called export, so even the first case would get a reason.
    testing::write_bytes(root / c.relative, "x");
    EXPECT_EQ(derived_image_reason(root / c.relative, root), c.reason);
  }
}

// The whole name has to match, ignoring case: R, at least seven digits, then jpg, jpeg, png or
// webp. The flag is element 0 of the preference.
TEST(ImageFilter, CameraFileNames) {
  const struct {
    std::string name;
    int camera;
  } cases[] = {
      {"R0010001.JPG", 1},
      {"r0010001.jpeg", 1},
      {"R12345678901.WebP", 1},
      {"R" + std::string(240, '7') + ".png", 1},
      {"R001001.JPG", 0},  // six digits
      {"R0010001.JPG.bak", 0},
      {"R0010001.tif", 0},
      {"XR0010001.JPG", 0},
      {"R0010001a.jpg", 0},
      {"R0010001.jpgx", 0},
      {"R0010001.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::get<0>(detail::preference(record(c.name, 0))), c.camera);
  }
}

TEST(ImageFilter, DerivedTestResolvesLinksAgainstTheRoot) {
  testing::TempDir dir;
  const fs::path root = dir / "Fotos";
  testing::write_bytes(root / "thumbs" / "a.jpg", "x");
  testing::write_bytes(dir / "elsewhere" / "b.jpg", "x");
  fs::create_directory_symlink(dir / "elsewhere", root / "linked");
  // Found through the root: the folder between root and file counts.
  EXPECT_EQ(derived_image_reason(root / "thumbs" / "a.jpg", root),
            "abgeleitete Vorschau in Ordner 'thumbs'");
  // A link that leads outside the root: the path as found is judged, all of it.
  EXPECT_EQ(derived_image_reason(root / "linked" / "b.jpg", root), std::nullopt);
  // Here the root itself is the link. Root and file both resolve into elsewhere, no folder lies
  // between them, and the name Vorschau is not judged.
  fs::create_directory_symlink(dir / "elsewhere", dir / "Vorschau");
  EXPECT_EQ(derived_image_reason(dir / "Vorschau" / "b.jpg", dir / "Vorschau"), std::nullopt);
  // A file that cannot be resolved is judged by the path as found, root folders included.
  EXPECT_EQ(derived_image_reason("/fehlt/export/x.jpg", "/fehlt/export"),
            "abgeleitete Vorschau in Ordner 'export'");
}

// ff against 0f differs in the upper four bits, giving 4. Empty or non-hex text yields 64, the
// greatest distance, so an unusable hash does not pass for a similar picture. Case is ignored and
// short text counts as zero-padded on the left.
TEST(ImageFilter, HammingDistance) {
  const struct {
    std::string a, b;
    int distance;
  } cases[] = {
      {"ff", "0f", 4},
      {"", "ff", 64},
      {"ff", "", 64},
      {"zz", "00", 64},
      {"ffffffffffffffff", "0000000000000000", 64},
      {"8000000000000001", "0000000000000000", 2},
      {"00000000000000FF", "ff", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(hamming_distance(c.a, c.b), c.distance);
  }
}

TEST(ImageFilter, FewerThanTwoRecordsPassUnchanged) {
  EXPECT_TRUE(deduplicate_records({}).kept.empty());
  const auto one = deduplicate_records({record("a.jpg", 0)});
  ASSERT_EQ(one.kept.size(), 1u);
  EXPECT_TRUE(one.excluded.empty());
}

// The first pair lies 50 seconds apart and is joined by its signature alone; the last four share
// only a second. For those the hashes choose the wording: endings 00 and 07 differ in 3 bits and
// read as the same look, 00 and 0f differ in 4 and do not. A camera-style name outweighs an edge
// score of 500 against 50, and an EXIF time one of 500 against 1.
TEST(ImageFilter, EachDuplicateReasonAndTheKeptRecord) {
  const struct {
    std::string name;
    std::vector<ImageRecord> records;
    std::string kept;
    std::string reason;
  } cases[] = {
      {"shallower copy wins",
       {record("fotos/R0010001.JPG", 0, "aa"), record("R0010001.JPG", 50, "aa")},
       "R0010001.JPG",
       "exakte Dateikopie von R0010001.JPG"},
      {"later path text wins among equals",
       {record("a/R0010001.JPG", 0, "aa"), record("b/R0010001.JPG", 0.5, "aa")},
       "b/R0010001.JPG",
       "exakte Dateikopie von b/R0010001.JPG"},
      {"same second, same look",
       {record("x.jpg", 0.2, "s1", "ff00000000000000", "exif", 90),
        record("y.jpg", 0.9, "s2", "ff00000000000007", "exif", 10)},
       "x.jpg",
       "gleicher Aufnahmezeitpunkt und visuell gleiche Aufnahme wie x.jpg"},
      {"same second, different look",
       {record("x.jpg", 0.2, "s1", "ff00000000000000", "exif", 10),
        record("y.jpg", 0.9, "s2", "ff0000000000000f", "exif", 90)},
       "y.jpg",
       "mehrere Dateien am selben Aufnahmezeitpunkt; verwendet wird y.jpg"},
      {"camera name beats quality",
       {record("IMG_0001.jpg", 0.1, "s1", "ffff", "exif", 500), record("R0010001.JPG", 0.2, "s2")},
       "R0010001.JPG",
       "mehrere Dateien am selben Aufnahmezeitpunkt; verwendet wird R0010001.JPG"},
      {"EXIF time beats file time",
       {record("a.jpg", 0.1, "s1", "ffff", "file", 500),
        record("b.jpg", 0.2, "s2", "0", "exif", 1)},
       "b.jpg",
       "mehrere Dateien am selben Aufnahmezeitpunkt; verwendet wird b.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeduplicationResult result = deduplicate_records(c.records);
    // ASSERT leaves the test at once, which protects the index access below but also skips the
    // remaining cases.
    ASSERT_EQ(result.kept.size(), 1u);
    EXPECT_EQ(result.kept[0].relative_path, c.kept);
    ASSERT_EQ(result.excluded.size(), 1u);
    EXPECT_EQ(result.excluded[0].reason, c.reason);
  }
}

// Times are cut to the whole second, not compared by distance: 0.9 and 1.1 fall into seconds 0 and
// 1, while 0.2 and 0.9 share second 0. The hashes here are equal, so a similar look alone does not
// join records.
TEST(ImageFilter, NeighbouringSecondsStaySeparate) {
  const auto result = deduplicate_records({record("a.jpg", 0.9, "s1"), record("b.jpg", 1.1, "s2")});
  EXPECT_EQ(result.kept.size(), 2u);
  EXPECT_TRUE(result.excluded.empty());
}

TEST(ImageFilter, GroupsChainThroughCopiesAndSeconds) {
  // X and Y are byte copies at different times; Z shares Y's second only. X is preferred
  // (camera name), so Z joined through Y and reads "Dateikopie".
  const ImageRecord x = record("R0010001.JPG", 0, "same");
  const ImageRecord y = record("kopie/bild.jpg", 100, "same");
  const ImageRecord z = record("anders.jpg", 100.5, "other");
  const ImageRecord w = record("R0010009.JPG", 500, "w");
  const DeduplicationResult result = deduplicate_records({x, y, w, z});
  ASSERT_EQ(result.kept.size(), 2u);
  EXPECT_EQ(result.kept[0].relative_path, "R0010001.JPG");
  EXPECT_EQ(result.kept[1].relative_path, "R0010009.JPG");
  ASSERT_EQ(result.excluded.size(), 2u);
  // Exclusions are sorted by full path after case folding.
  EXPECT_EQ(result.excluded[0].source, fs::path("/fotos/anders.jpg"));
  EXPECT_EQ(result.excluded[0].reason, "Dateikopie von R0010001.JPG");
  EXPECT_EQ(result.excluded[1].source, fs::path("/fotos/kopie/bild.jpg"));
  EXPECT_EQ(result.excluded[1].reason, "exakte Dateikopie von R0010001.JPG");
}

TEST(ImageFilter, KeptRecordsFollowTheScanOrder) {
  // The winner of the first group is later than the lone record in between.
  const DeduplicationResult result = deduplicate_records({
      record("b.jpg", 10, "copy"),
      record("c.jpg", 20, "c"),
      record("a.jpg", 30, "copy", "0", "exif", 80),
  });
  // a.jpg beats b.jpg by its edge score, 80 against 50, and keeps its own third place in the input
  // instead of moving up to b's.
  ASSERT_EQ(result.kept.size(), 2u);
  EXPECT_EQ(result.kept[0].relative_path, "c.jpg");
  EXPECT_EQ(result.kept[1].relative_path, "a.jpg");
}

TEST(ImageFilter, EmptySignaturesNeverMatch) {
  // At 60 seconds apart only the signature could join these two; if empty counted as equal, all
  // files without a signature would merge into one group.
  const auto result = deduplicate_records({record("a.jpg", 0, ""), record("b.jpg", 60, "")});
  EXPECT_EQ(result.kept.size(), 2u);
}

}  // namespace
}  // namespace kalvo_tour
