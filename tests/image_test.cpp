/*
 * Checks the image helpers on pictures made in memory: choosing a decoder from the bytes, turning
 * by EXIF orientation, converting to grey, finding where image data ends, and size arithmetic.
 * Expected values are either worked out by hand or come from a second route, such as the rotation
 * built into libvips or a colour decode converted afterwards. Code that builds images with libvips
 * directly calls init_image_library first. Refused input is checked by comparing the whole German
 * error text.
 */
#include "kalvo_tour/support/image.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "kalvo_tour/support/errors.hpp"
#include "support/fixtures.hpp"

namespace kalvo_tour {
namespace {

using testing::PhotoFormat;

// Only Error is caught; any other exception escapes and fails the test. Without an exception the
// fixed text comes back, so a missing error shows up as a readable mismatch.
std::string what_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "kein Fehler";
}

// A small non-symmetric image whose pixels tell where they came from.
vips::VImage numbered(int width, int height) {
  init_image_library();
  const vips::VImage xy = vips::VImage::xyz(width, height);
  // Each pixel holds x + y * width: in a 5 x 3 image the last one is 4 + 2 * 5 = 14. Values stay
  // distinct only up to 256 pixels, because the cast to 8 bits clips at 255.
  return (xy[0] + xy[1] * width).cast(VIPS_FORMAT_UCHAR);
}

// Sizes are compared first because libvips pads the smaller operand with zeros instead of failing.
// Subtracting 8-bit images gives a signed result, so abs sees differences in both directions.
bool same_pixels(const vips::VImage& a, const vips::VImage& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  return (a - b).abs().max() == 0;
}

TEST(Image, OrientationMatchesTheExifMeaning) {
  const vips::VImage stored = numbered(5, 3);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    // The tag is set on a copy, so each round starts from the untagged picture. Orientations 5 to
    // 8 turn 5 x 3 into 3 x 5, hence the width test below. The result must report 1, or a second
    // pass would turn it again.
    vips::VImage tagged = stored.copy();
    tagged.set("orientation", orientation);
    const vips::VImage ours = apply_exif_orientation(tagged);
    EXPECT_TRUE(same_pixels(ours, tagged.autorot()));
    EXPECT_EQ(exif_orientation(ours), 1);
    EXPECT_EQ(orientation_swaps_axes(orientation), ours.width() == 3);
  }
}

TEST(Image, DecoderChosenByTheBytes) {
  const std::string png = testing::photo_bytes({.format = PhotoFormat::png});
  const std::string jpeg = testing::photo_bytes({});
  EXPECT_EQ(sniff_image_format(png), ImageFormat::png);
  EXPECT_EQ(sniff_image_format(jpeg), ImageFormat::jpeg);
  EXPECT_EQ(sniff_image_format(testing::photo_bytes({.format = PhotoFormat::webp})), ImageFormat::webp);
  EXPECT_EQ(sniff_image_format("GIF89a......"), ImageFormat::unknown);

  // Shrinking by 4 turns the width of 400 into 100, while the header still reports the stored
  // size.
  const vips::VImage shrunk = load_image(jpeg, {.shrink = 4});
  EXPECT_EQ(shrunk.width(), 100);
  EXPECT_EQ(shrunk.height(), 50);
  EXPECT_EQ(read_image_header(jpeg).width, 400);

  // Formats outside the photo set are refused unless plan formats are allowed.
  init_image_library();
  const vips::VImage rgb = load_image(png);
  const std::string tiff_bytes = blob_bytes(rgb.tiffsave_buffer());
  EXPECT_EQ(what_of([&] { load_image(tiff_bytes); }),
            "Bildformat TIFF wird für Fotos nicht unterstützt (nur JPEG, PNG, WebP)");
  EXPECT_EQ(load_image(tiff_bytes, {.allow_plan_formats = true}).width(), 400);
  // SVG stays refused even with plan formats allowed, and with the general message, unlike TIFF
  // above, which is recognised and refused by name.
  EXPECT_EQ(what_of([&] { load_image("<svg xmlns='http://www.w3.org/2000/svg'/>", {.allow_plan_formats = true}); }),
            "kein unterstütztes Bildformat (JPEG, PNG, WebP, TIFF, BMP oder PPM)");
}

TEST(Image, PlanFormatsBmpAndPpm) {
  // 2 × 2, bottom-up 24-bit BMP: rows of blue-green-red triples padded to 4 bytes.
  std::string bmp = "BM";
  auto le32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // Two pixels of 3 bytes make 6, padded to 8 per row, so 16 bytes follow the 54 bytes of headers.
  // The positive height is what marks the rows as stored bottom-up.
  le32(bmp, 54 + 16), le32(bmp, 0), le32(bmp, 54), le32(bmp, 40), le32(bmp, 2), le32(bmp, 2);
  bmp += std::string("\x01\x00\x18\x00", 4);
  le32(bmp, 0), le32(bmp, 16), le32(bmp, 2835), le32(bmp, 2835), le32(bmp, 0), le32(bmp, 0);
  bmp += std::string("\x00\x00\xFF" "\x00\xFF\x00" "\x00\x00", 8);  // bottom row: red, green
  bmp += std::string("\xFF\x00\x00" "\xFF\xFF\xFF" "\x00\x00", 8);  // top row: blue, white
  const std::string ppm = std::string("P6\n# Plan\n2 1\n255\n") + std::string("\xFF\x00\x00\x00\x00\xFF", 6);

  const vips::VImage from_bmp = load_image(bmp, {.allow_plan_formats = true});
  ASSERT_EQ(from_bmp.width(), 2);
  EXPECT_EQ(from_bmp.getpoint(0, 0), (std::vector<double>{0, 0, 255}));    // blue, top left
  EXPECT_EQ(from_bmp.getpoint(0, 1), (std::vector<double>{255, 0, 0}));    // red, bottom left
  const vips::VImage from_ppm = load_image(ppm, {.allow_plan_formats = true});
  EXPECT_EQ(from_ppm.getpoint(1, 0), (std::vector<double>{0, 0, 255}));
  // Cutting two bytes leaves 4 of the 6 that a 2 x 1 picture needs.
  EXPECT_EQ(what_of([&] { load_image(ppm.substr(0, ppm.size() - 2), {.allow_plan_formats = true}); }),
            "PPM-Daten unvollständig oder beschädigt");
  EXPECT_EQ(what_of([&] { load_image(bmp); }),
            "Bildformat BMP wird für Fotos nicht unterstützt (nur JPEG, PNG, WebP)");
}

TEST(Image, GreyLumaAndReducedDecode) {
  init_image_library();
  std::vector<std::uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  VipsImage* raw = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), 3, 1, 3, VIPS_FORMAT_UCHAR);
  const GreyPixels grey = grey_pixels(to_grey8(vips::VImage(raw)));
  // Luma weights of 0.299, 0.587 and 0.114 times 255 give 76.2, 149.7 and 29.1, rounded to the
  // nearest integer.
  EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{76, 150, 29}));

  // The fast grey decode of a JPEG agrees with decoding in colour and converting.
  const std::string jpeg = testing::photo_bytes({.width = 800, .height = 400});
  const GreyPixels fast = load_grey_reduced(jpeg, 8);
  const GreyPixels slow = grey_pixels(to_grey8(load_image(jpeg, {.shrink = 8})));
  ASSERT_EQ(fast.width, 100);
  ASSERT_EQ(fast.pixels.size(), slow.pixels.size());
  double difference = 0;
  for (std::size_t i = 0; i < fast.pixels.size(); ++i) {
    difference += std::abs(fast.pixels[i] - slow.pixels[i]);
  }
  EXPECT_LT(difference / fast.pixels.size(), 1.5);
}

TEST(Image, EndOfTheImageDataIsFoundWhateverFollows) {
  init_image_library();
  const std::string jpeg = testing::photo_bytes({});
  const std::string progressive = blob_bytes(load_image(jpeg).jpegsave_buffer(
      vips::VImage::option()->set("interlace", true)->set("strip", true)));
  // An application segment that holds an end-of-image marker of its own (as an embedded
  // thumbnail does), and stray bytes between two segments.
  std::string inner_marker = jpeg;
  inner_marker.insert(2, std::string("\xFF\xE1\x00\x08Ex\xFF\xD9\x00\x00", 10));
  std::string stray = jpeg;
  // FF C4 opens a Huffman table segment, so the zeros land directly before a marker.
  stray.insert(stray.find("\xFF\xC4"), std::string(3, '\0'));
  const struct {
    std::string name, image;
    bool is_image;  ///< else nothing of the file is needed
  } cases[] = {
      {"JPEG", jpeg, true},
      {"progressive JPEG", progressive, true},
      {"JPEG with a marker inside a segment", inner_marker, true},
      {"JPEG with stray bytes", stray, true},
      {"PNG", testing::photo_bytes({.format = PhotoFormat::png}), true},
      {"WebP", testing::photo_bytes({.format = PhotoFormat::webp}), true},
      {"text", "Dies ist kein Bild, nur Text.", false},
  };
  // Bytes after the image: zeros, markers and chunk names that must not be taken for its end.
  const std::string trailer =
      std::string(5000, '\0') + "\xFF\xD9IEND\xFF\xD8" + std::string(70, '\xFF');
  for (const auto& c : cases) {
    const std::size_t end = c.is_image ? c.image.size() : 0;
    const std::string file = c.image + trailer;
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, file.size()}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(step) + " bytes at a time");
      // One finder serves a whole run and is given a longer prefix from the start of the file each
      // time, so its state must survive a cut at any byte. It answers with no value until the end
      // is certain; text that is no image gives 0.
      ImageDataEnd finder;
      std::optional<std::size_t> found;
      std::size_t seen = 0;
      while (!found && seen < file.size()) {
        seen = std::min(file.size(), seen + step);
        found = finder.find(std::string_view(file).substr(0, seen));
      }
      EXPECT_EQ(found, end);
    }
  }
  // A JPEG that never ends asks for more however much it is given.
  ImageDataEnd open_end;
  // Dropping the last two bytes removes the end-of-image marker, and the zeros after it must not
  // be taken for one.
  EXPECT_EQ(open_end.find(jpeg.substr(0, jpeg.size() - 2) + std::string(100000, '\0')),
            std::nullopt);
}

// The shrink factor is the largest up to 8 that still covers the box, with partial pixels counted
// as whole: 2559 / 8 = 319.9 counts as 320 and passes, 2552 / 8 = 319 falls short and drops to 4.
TEST(Image, ShrinkAndFitSizes) {
  const struct {
    int width, height, box_width, box_height, shrink;
  } cases[] = {
      {5376, 2688, 320, 160, 8}, {2048, 1024, 320, 160, 4}, {2560, 1280, 320, 160, 8},
      {2559, 1280, 320, 160, 8}, {2552, 1280, 320, 160, 4}, {300, 150, 320, 160, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(shrink_to_cover(c.width, c.height, c.box_width, c.box_height), c.shrink);
  }
  EXPECT_EQ(fit_size(5376, 2688, 320, 160).width, 320);
  // The tighter side sets the scale: 160 / 3000 is smaller than 320 / 4000, so the width becomes
  // 213.3, rounded to 213.
  EXPECT_EQ(fit_size(4000, 3000, 320, 160).width, 213);
  EXPECT_EQ(fit_size(4000, 3000, 320, 160).height, 160);
  EXPECT_EQ(fit_size(100, 50, 320, 160).width, 100);  // never enlarged
  EXPECT_EQ(fit_size(640, 5, 320, 160).height, 2);    // 2.5 rounds to even
  EXPECT_EQ(fit_size(640, 7, 320, 160).height, 4);    // 3.5 rounds to even
}

}  // namespace
}  // namespace kalvo_tour
