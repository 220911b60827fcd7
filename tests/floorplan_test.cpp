/*
 * Feeds generated PDFs and images to the floor plan preparation and checks the PNG it writes, the
 * JSON description it returns and the errors it raises. Small writers at the top build the inputs
 * byte by byte or through libvips. Accepted inputs go through prepare, which reads the written PNG
 * back and makes sure that no working folder stays behind; refused ones go through expect_error,
 * which compares kind and message. The later tests bound rendering cost, file size and the memory
 * of a whole build run.
 */
#include "kalvo_tour/floorplan.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>
#include <vips/vips8>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/image.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using detail::PdfRenderer;
using testing::TempDir;
using vips::VImage;

// A PDF whose pages have the given sizes in points; each page shows `content`, by default a
// black 50 × 20 point rectangle whose lower left corner is at (10, 10).
std::string make_pdf(const std::vector<std::pair<int, int>>& pages,
                     const std::string& content = "0 0 0 rg 10 10 50 20 re f") {
  // Objects are numbered by their place in this list: 1 is the catalog, 2 the page tree, then page
  // i at 3 + 2i and its content at 4 + 2i. Two pages thus give the kids 3 and 5, and the push
  // order below must keep to that.
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                      std::to_string(pages[i].first) + " " + std::to_string(pages[i].second) +
                      "] /Contents " + std::to_string(4 + 2 * i) + " 0 R /Resources << >> >>");
    // The length counts the content alone; the line break before endstream is not part of it.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte position of its first digit, which
    // the cross-reference table needs.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The table counts one more than the objects, because entry 0 is the head of the free list.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    // An entry is exactly 20 bytes: ten digits, blank, five digits, blank, n, blank and line feed.
    // The buffer has one more for the terminator.
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A 24-bit BMP of one colour.
std::string make_bmp(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
  // Rows are padded to a multiple of four bytes: 31 pixels take 93 bytes, and (93 + 3) / 4 * 4
  // gives 96, so three zero bytes end each row.
  const int stride = (width * 3 + 3) / 4 * 4;
  const std::uint32_t data_size = std::uint32_t(stride) * height;
  std::string bmp;
  // Both helpers write the low byte first, as BMP requires, independent of the byte order of the
  // machine.
  auto u16 = [&](std::uint32_t v) { bmp += char(v & 0xFF), bmp += char((v >> 8) & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  bmp += "BM";
  // The pixels start at 54, after the 14-byte file header and the 40-byte info header that
  // follows.
  u32(54 + data_size), u32(0), u32(54);
  u32(40), u32(width), u32(height), u16(1), u16(24), u32(0), u32(data_size), u32(2835), u32(2835),
      u32(0), u32(0);
  for (int y = 0; y < height; ++y) {
    // The format stores blue, green and red in this order. Rows run from the bottom up, which a
    // single colour makes irrelevant.
    for (int x = 0; x < width; ++x) bmp += char(b), bmp += char(g), bmp += char(r);
    bmp.append(std::size_t(stride - width * 3), '\0');
  }
  return bmp;
}

// A light grey image with a dark bar across its upper third, saved by libvips in the format
// of the file name.
fs::path write_plan_image(const fs::path& path, int width, int height, int orientation = 1) {
  init_image_library();
  // Adding 200 leaves the 8-bit format, so the cast returns to it, and copy_memory gives an image
  // in memory that draw_rect can change in place.
  VImage image = (VImage::black(width, height, VImage::option()->set("bands", 3)) + 200)
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy_memory();
  // A plan only 5 pixels high would give a bar of 5 / 20 = 0 rows; the lower bound keeps one.
  image.draw_rect({20, 20, 20}, 0, height / 3, width, std::max(1, height / 20),
                  VImage::option()->set("fill", true));
  // Only the orientation tag is set; the pixels stay as drawn, so turning them upright is left to
  // the code under test.
  if (orientation != 1) image.set("orientation", orientation);
  fs::create_directories(path.parent_path());
  image.write_to_file(path.c_str());
  return path;
}

std::vector<std::string> leftover_working_folders(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The dash matters: the finished floorplan.png must not count as a leftover. The directory
    // iterator throws when the folder is absent, so callers need an existing one.
    if (name.rfind("floorplan-", 0) == 0) names.push_back(name);
  }
  return names;
}

struct Prepared {
  Json description;
  VImage image;
  std::vector<std::string> lines;
};

Prepared prepare(const fs::path& source, int page, const fs::path& destination,
                 PdfRenderer renderer = PdfRenderer::mupdf) {
  Prepared result;
  const auto description = detail::prepare_floorplan(
      source, page, destination, [&](const std::string& l) { result.lines.push_back(l); },
      renderer);
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // result.
  EXPECT_TRUE(description.has_value());
  if (description) result.description = *description;
  // libvips reads files lazily. Copying to memory decodes the pixels now, before a later case
  // overwrites the same destination.
  result.image = VImage::new_from_file(destination.c_str()).copy_memory();
  EXPECT_TRUE(leftover_working_folders(destination.parent_path()).empty());
  return result;
}

TEST(Floorplan, PdfPageWithEitherRenderer) {
  TempDir dir;
  testing::write_text(dir / "Plan.PDF", make_pdf({{100, 100}, {300, 100}}));
  // The second page is 300 × 100 points. Zoom 2 gives 600 × 200 pixels; 150 dpi gives 300 * 150 /
  // 72 = 625 and 100 * 150 / 72 = 208.3, rounded up to 209.
  const struct {
    const char* name;
    PdfRenderer renderer;
    int width, height;
  } cases[] = {
      {"MuPDF, zoom 2", PdfRenderer::mupdf, 600, 200},
      {"pdftoppm, 150 dpi", PdfRenderer::poppler, 625, 209},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / c.name / "assets" / "floorplan.png";
    const Prepared p = prepare(dir / "Plan.PDF", 2, out, c.renderer);
    EXPECT_EQ(p.description.dump(),
              Json({{"asset", "assets/floorplan.png"},
                    {"sourceName", "Plan.PDF"},
                    {"page", 2},
                    {"width", c.width},
                    {"height", c.height},
                    {"note",
                     "Automatisch gerenderter Grundriss; Markerpositionen sind eine "
                     "editierbare Erstzuordnung."}})
                  .dump());
    EXPECT_NEAR(p.image.width(), c.width, 1);
    EXPECT_NEAR(p.image.height(), c.height, 1);
    EXPECT_EQ(p.image.bands(), 3);
    EXPECT_EQ(p.lines, std::vector<std::string>{"Bereite Grundriss vor: Plan.PDF"});
    // The rectangle at (10..60, 10..30) points from the lower left; white elsewhere.
    const double scale = c.width / 300.0;
    // PDF counts y from the bottom, the image from the top. The centre of the rectangle is at (35,
    // 20) points, so with scale 2 the dark pixel is looked up at (70, 160).
    const int x = int(35 * scale), y = int((100 - 20) * scale);
    EXPECT_LT(p.image.getpoint(x, y)[0], 40);
    EXPECT_GT(p.image.getpoint(int(200 * scale), int(20 * scale))[0], 240);
  }
}

void expect_error(const std::function<void()>& call, ErrorKind kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    // Only the beginning is compared, so a row may leave out what the renderer adds behind the
    // colon.
    EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message);
  }
}

TEST(Floorplan, RefusedInputsLeaveNothingBehind) {
  TempDir dir;
  testing::write_text(dir / "zwei.pdf", make_pdf({{100, 100}, {100, 100}}));
  testing::write_text(dir / "kaputt.pdf", "Dies ist kein PDF.\n");
  testing::write_text(dir / "abgeschnitten.pdf", "%PDF-1.4\n1 0 obj\n");
  write_plan_image(dir / "plan.png", 120, 80);
  testing::write_text(dir / "plan.gif", "GIF89a");
  testing::write_text(dir / "falsch.png", "kein Bild");
  const fs::path out = dir / "site" / "assets" / "floorplan.png";
  // Page 0 is refused even for an image, which uses no page. The missing page 3 is a wrong value
  // with MuPDF, whose message names the page count, but a failed run with pdftoppm.
  const struct {
    const char* file;
    int page;
    PdfRenderer renderer;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"fehlt.pdf", 1, PdfRenderer::mupdf, ErrorKind::not_found,
       "Grundrissdatei nicht gefunden: " + (dir / "fehlt.pdf").string()},
      {"plan.png", 0, PdfRenderer::mupdf, ErrorKind::invalid_value,
       "Die PDF-Seite muss mindestens 1 sein."},
      {"plan.gif", 1, PdfRenderer::mupdf, ErrorKind::invalid_value,
       "Grundriss muss PDF, PNG, JPG, WEBP, BMP oder TIFF sein."},
      {"zwei.pdf", 3, PdfRenderer::mupdf, ErrorKind::invalid_value,
       "PDF-Seite 3 existiert nicht; die Datei hat 2 Seiten."},
      // MuPDF's own finding, not that of the repair it tries afterwards ("no objects found").
      {"kaputt.pdf", 1, PdfRenderer::mupdf, ErrorKind::run_failure,
       "PDF-Seite 1 konnte nicht gerendert werden: cannot recognize version marker"},
      {"abgeschnitten.pdf", 1, PdfRenderer::mupdf, ErrorKind::run_failure,
       "PDF-Seite 1 konnte nicht gerendert werden: cannot find startxref"},
      {"zwei.pdf", 3, PdfRenderer::poppler, ErrorKind::run_failure,
       "PDF-Seite 3 konnte nicht gerendert werden: "},
      {"falsch.png", 1, PdfRenderer::mupdf, ErrorKind::invalid_value,
       "Grundriss konnte nicht gelesen werden: " + (dir / "falsch.png").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.page));
    expect_error([&] { detail::prepare_floorplan(dir / c.file, c.page, out, {}, c.renderer); },
                 c.kind, c.message);
    EXPECT_FALSE(fs::exists(out));
    // Whether a refusal creates the destination folder is left open; if it exists, it must hold no
    // working folder.
    if (fs::exists(out.parent_path())) {
      EXPECT_TRUE(leftover_working_folders(out.parent_path()).empty());
    }
  }
}

TEST(Floorplan, WithoutAnyPdfRendererImagesStillWork) {
  TempDir dir;
  testing::write_text(dir / "plan.pdf", make_pdf({{100, 100}}));
  write_plan_image(dir / "plan.jpg", 120, 80);
  const char* saved = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer from getenv.
  const std::string old_path = saved ? saved : "";
  fs::create_directories(dir / "empty-bin");
  ::setenv("PATH", (dir / "empty-bin").c_str(), 1);
  expect_error(
      [&] {
        detail::prepare_floorplan(dir / "plan.pdf", 1, dir / "out" / "a.png", {},
                                  PdfRenderer::poppler);
      },
      ErrorKind::run_failure,
      "PDF-Grundrisse benötigen pdftoppm. Alternativ kann eine PNG- oder JPG-Datei gewählt "
      "werden.");
  // PATH still names the empty folder here, so this shows that a JPG needs no external program.
  const Prepared p = prepare(dir / "plan.jpg", 1, dir / "out" / "b.png", PdfRenderer::poppler);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(p.image.width(), 120);
  EXPECT_FALSE(fs::exists(dir / "out" / "a.png"));
}

TEST(Floorplan, ImagesAreUprightRgbAndBounded) {
  TempDir dir;
  // The longer side is capped at 3200 with the ratio kept: 900 × 4000 shrinks by 0.8 to 720 ×
  // 3200, while 1200 × 800 is not enlarged. Orientation 6 means a quarter turn, so 400 × 200
  // becomes 200 × 400.
  const struct {
    const char* name;
    fs::path source;
    int width, height;
  } cases[] = {
      {"large PNG shrinks", write_plan_image(dir / "gross.png", 6400, 2000), 3200, 1000},
      {"tall TIFF shrinks", write_plan_image(dir / "hoch.tif", 900, 4000), 720, 3200},
      // 5 × 0.5 = 2.5 pixels: a tie rounds to the even side.
      {"half pixel rounds to even", write_plan_image(dir / "schmal.png", 6400, 5), 3200, 2},
      {"JPEG keeps its size", write_plan_image(dir / "PLAN.JPEG", 1200, 800), 1200, 800},
      {"WebP", write_plan_image(dir / "plan.webp", 300, 200), 300, 200},
      {"orientation 6 turns upright", write_plan_image(dir / "gedreht.jpg", 400, 200, 6), 200, 400},
      {"BMP",
       [&] {
         // The lambda writes the file while the table is built, so it exists before the loop; the
         // odd width gives rows with padding bytes.
         testing::write_text(dir / "plan.bmp", make_bmp(31, 17, 10, 200, 30));
         return dir / "plan.bmp";
       }(),
       31, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "site" / "assets" / "floorplan.png";
    const Prepared p = prepare(c.source, 3, out);  // the page number is not used for images
    EXPECT_EQ(p.image.width(), c.width);
    EXPECT_EQ(p.image.height(), c.height);
    EXPECT_EQ(p.image.bands(), 3);
    EXPECT_EQ(p.image.format(), VIPS_FORMAT_UCHAR);
    EXPECT_TRUE(p.description["page"].is_null());
    EXPECT_EQ(p.description["width"], c.width);
    EXPECT_EQ(p.description["height"], c.height);
    EXPECT_EQ(p.description["sourceName"], c.source.filename().string());
  }
}

TEST(Floorplan, TransparentPartsBecomeWhite) {
  TempDir dir;
  init_image_library();
  // Fully transparent black with an opaque black line: dark lines on a transparent plan.
  VImage rgba = VImage::black(200, 100, VImage::option()->set("bands", 4))
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy_memory();
  rgba.draw_rect({0, 0, 0, 255}, 20, 40, 160, 6, VImage::option()->set("fill", true));
  // Alpha 128 over white lets 127 / 255 of the white through: red stays 255 and green becomes
  // about 127, as checked below.
  rgba.draw_rect({255, 0, 0, 128}, 20, 70, 40, 10, VImage::option()->set("fill", true));
  rgba.pngsave((dir / "plan.png").c_str());
  const Prepared p = prepare(dir / "plan.png", 1, dir / "floorplan.png");
  ASSERT_EQ(p.image.bands(), 3);
  // This pixel is stored as black with alpha 0. Dropping the alpha channel without blending would
  // leave it black.
  EXPECT_EQ(p.image.getpoint(5, 5), (std::vector<double>{255, 255, 255}));
  EXPECT_EQ(p.image.getpoint(100, 42), (std::vector<double>{0, 0, 0}));
  const std::vector<double> half_red = p.image.getpoint(30, 75);
  EXPECT_NEAR(half_red[0], 255, 2);
  EXPECT_NEAR(half_red[1], 127, 2);
}

TEST(Floorplan, LargePagesAreRenderedAtThePlanSizeOnly) {
  // The page size decides the zoom before any pixel is made: 2.0 up to 1600 points, above that
  // the zoom whose longer side is 3200 pixels (never a 28800 × 28800 rendering first).
  TempDir dir;
  // 1600 points are the last size with zoom 2. For 14400 × 900 the zoom is 3200 / 14400 = 0.222,
  // which leaves 200 pixels of height.
  const struct {
    int width, height;
    int expected_width, expected_height;
  } cases[] = {
      {300, 100, 600, 200},
      {1600, 800, 3200, 1600},
      {14400, 14400, 3200, 3200},
      {14400, 900, 3200, 200},
      {500, 14400, 112, 3200},  // 111.1 pixels, rounded out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
    testing::write_text(dir / (name + ".pdf"), make_pdf({{c.width, c.height}}));
    const Prepared p = prepare(dir / (name + ".pdf"), 1, dir / name / "floorplan.png");
    EXPECT_EQ(p.description["width"], c.expected_width);
    EXPECT_EQ(p.description["height"], c.expected_height);
    EXPECT_EQ(p.image.width(), c.expected_width);
    EXPECT_EQ(p.image.height(), c.expected_height);
  }
}

TEST(Floorplan, RenderingStaysWithinItsBudget) {
  // A page of many drawing steps ends in German once the budget is spent; nothing is written.
  TempDir dir;
  // 20000 strokes exceed the budget of 1000 used first, yet stay far below the default of 20
  // million, so the same file also renders at the end: 600 points at zoom 2 give 1200 pixels.
  std::string steps;
  for (int i = 0; i < 20000; ++i) steps += "0 0 m 10 10 l S\n";
  testing::write_text(dir / "aufwendig.pdf", make_pdf({{600, 400}}, steps));
  const fs::path out = dir / "site" / "floorplan.png";
  expect_error(
      [&] {
        detail::prepare_floorplan(dir / "aufwendig.pdf", 1, out, {}, PdfRenderer::mupdf,
                                  {.time_budget = std::chrono::seconds(60),
                                   .operation_budget = 1000});
      },
      ErrorKind::run_failure,
      "PDF-Seite 1 ist zu aufwendig zum Rendern (mehr als 60 Sekunden oder 1.000 "
      "Zeichenschritte). Bitte den Grundriss als PNG- oder JPG-Datei wählen.");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(leftover_working_folders(out.parent_path()).empty());
  // No time at all: refused however fast the page would be.
  expect_error(
      [&] {
        // The step budget is left at its default, which the message shows as 20.000.000; the zero
        // time budget alone must refuse the page.
        detail::prepare_floorplan(dir / "aufwendig.pdf", 1, out, {}, PdfRenderer::mupdf,
                                  {.time_budget = std::chrono::milliseconds(0)});
      },
      ErrorKind::run_failure,
      "PDF-Seite 1 ist zu aufwendig zum Rendern (mehr als 0 Sekunden oder 20.000.000 "
      "Zeichenschritte).");
  EXPECT_FALSE(fs::exists(out));
  // Within the budget the same page renders.
  EXPECT_EQ(prepare(dir / "aufwendig.pdf", 1, out).description["width"], 1200);

}

TEST(Floorplan, HugeFilesAreRefusedUnread) {
  // 2 GiB: a valid PNG followed by zeros (a sparse file). Refused by its size in the checks a
  // run makes before anything changes, and by the preparation itself.
  TempDir dir;
  const fs::path plan = write_plan_image(dir / "plan.png", 120, 80);
  fs::resize_file(plan, std::uintmax_t{2} * 1024 * 1024 * 1024);
  const std::string message =
      "Grundrissdatei ist größer als 256 MiB; bitte eine kleinere PNG-, JPG- oder PDF-Datei "
      "wählen: " + plan.string();
  expect_error([&] { detail::checked_floorplan_source(plan, 1); }, ErrorKind::invalid_value,
               message);
  const fs::path out = dir / "site" / "floorplan.png";
  expect_error([&] { prepare_floorplan(plan, 1, out); }, ErrorKind::invalid_value, message);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(leftover_working_folders(out.parent_path()).empty());
}

// The build command with a hostile floor plan, as a child process whose peak memory counts.
TEST(Floorplan, BuildWithHostilePlansStaysSmall) {
  TempDir dir;
  const fs::path shoot = dir / "Fotos";
  testing::write_photos(
      shoot, {{"R0010001.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
              {"R0010002.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:00:20"}}});
  // A 474-byte PDF with a 14400 × 14400 point page builds with a plan of 3200 × 3200.
  testing::write_text(dir / "riesig.pdf", make_pdf({{14400, 14400}}));
  const fs::path site = dir / "Rundgang";
  auto run = testing::run_app_raw({"build", "--images", shoot.string(), "--output",
                                   site.string(), "--floorplan", (dir / "riesig.pdf").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const VImage plan = VImage::new_from_file((site / "assets" / "floorplan.png").c_str());
  EXPECT_EQ(plan.width(), 3200);
  EXPECT_EQ(plan.height(), 3200);
  // At zoom 2 this page would be 28800 × 28800 pixels, about 2.3 GiB as RGB. The 400 MiB limit
  // therefore fails if such an image is ever held, while the 3200 × 3200 plan needs about 29 MiB.
  EXPECT_LT(run.peak_memory_kb, 400 * 1024);

  // 2 GiB of PNG and zeros: a German message before anything is written.
  const fs::path huge = write_plan_image(dir / "gross.png", 120, 80);
  fs::resize_file(huge, std::uintmax_t{2} * 1024 * 1024 * 1024);
  // A second output folder, so that its absence proves that nothing was written; the first one
  // exists from the run above.
  run = testing::run_app_raw({"build", "--images", shoot.string(), "--output",
                              (dir / "Zweiter").string(), "--floorplan", huge.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "Fehler: Grundrissdatei ist größer als 256 MiB; bitte eine kleinere PNG-, JPG- oder "
            "PDF-Datei wählen: " + huge.string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "Zweiter"));
  // Lower than the 256 MiB allowed for a plan, so reading the refused file into memory would show.
  EXPECT_LT(run.peak_memory_kb, 200 * 1024);
}

TEST(Floorplan, AbsentSourceDoesNothing) {
  TempDir dir;
  std::vector<std::string> lines;
  // Page 0 is no error here: without a source nothing is checked, reported or created.
  EXPECT_FALSE(prepare_floorplan(std::nullopt, 0, dir / "assets" / "floorplan.png",
                                 [&](const std::string& l) { lines.push_back(l); })
                   .has_value());
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::exists(dir / "assets"));
}

}  // namespace
}  // namespace kalvo_tour
