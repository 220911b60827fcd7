/*
 * Checks how a floor plan, given as a PDF page or an image file, becomes an RGB picture at the
 * destination plus a JSON description. The inputs are made at run time by make_pdf, make_bmp and
 * write_plan_image; prepare then runs detail::prepare_floorplan, reads the written picture back
 * and returns it with the description and the reported lines. Refused inputs go through
 * expect_error instead. The destination folder is also searched for leftover working folders,
 * whose names begin with "floorplan-". The Poppler cases need pdftoppm on the PATH, except in the
 * test that hides it.
 */
#include "kalvo_tour/floorplan.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>
#include <vips/vips8>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/image.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using detail::PdfRenderer;
using testing::TempDir;
using vips::VImage;

// A PDF whose pages have the given sizes in points; each page shows a black 50 × 20 point
// rectangle whose lower left corner is at (10, 10).
std::string make_pdf(const std::vector<std::pair<int, int>>& pages) {
  // Objects are numbered by their place in this list, from 1: catalog, page tree, then a page and
  // its content stream by turns. Page i is therefore object 3 + 2i and its stream 4 + 2i; two
  // pages give pages 3 and 5 with streams 4 and 6. Another order of pushing would break these
  // references.
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string content = "0 0 0 rg 10 10 50 20 re f";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                      std::to_string(pages[i].first) + " " + std::to_string(pages[i].second) +
                      "] /Contents " + std::to_string(4 + 2 * i) + " 0 R /Resources << >> >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's number; the
    // first is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // There is one more entry than there are objects, because the table starts with the free entry
  // 0.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    // A cross-reference entry is exactly 20 bytes long, which is why a space stands before the
    // line break; the 21st byte holds the terminating null.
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
  // Rows are padded to a multiple of four bytes: a width of 31 needs 93 bytes and gets 96.
  const int stride = (width * 3 + 3) / 4 * 4;
  const std::uint32_t data_size = std::uint32_t(stride) * height;
  std::string bmp;
  auto u16 = [&](std::uint32_t v) { bmp += char(v & 0xFF), bmp += char((v >> 8) & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  bmp += "BM";
  // The pixels begin after 14 bytes of file header and 40 of image header, which makes 54.
  u32(54 + data_size), u32(0), u32(54);
  u32(40), u32(width), u32(height), u16(1), u16(24), u32(0), u32(data_size), u32(2835), u32(2835),
      u32(0), u32(0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) bmp += char(b), bmp += char(g), bmp += char(r);
    bmp.append(std::size_t(stride - width * 3), '\0');
  }
  return bmp;
}

// A light grey image with a dark bar across its upper third, saved by libvips in the format
// of the file name.
fs::path write_plan_image(const fs::path& path, int width, int height, int orientation = 1) {
  init_image_library();
  // Adding 200 turns the pixels into floating point, hence the cast back to bytes. The copy in
  // memory gives draw_rect pixels that it may change in place.
  VImage image = (VImage::black(width, height, VImage::option()->set("bands", 3)) + 200)
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy_memory();
  // For a height of 5, height / 20 is 0; the max keeps the bar at least one row high.
  image.draw_rect({20, 20, 20}, 0, height / 3, width, std::max(1, height / 20),
                  VImage::option()->set("fill", true));
  // This sets only the tag; the stored pixels stay unturned, so the code under test has to turn
  // them.
  if (orientation != 1) image.set("orientation", orientation);
  fs::create_directories(path.parent_path());
  image.write_to_file(path.c_str());
  return path;
}

// The hyphen keeps the finished floorplan.png out of the match. The folder must exist, since
// directory_iterator throws otherwise.
std::vector<std::string> leftover_working_folders(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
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
  // ASSERT macros need a function that returns void, so this one goes on after a failure and must
  // test the optional again before reading it.
  EXPECT_TRUE(description.has_value());
  if (description) result.description = *description;
  // copy_memory decodes the picture at once, so the result does not depend on the file when a
  // later case writes to the same destination.
  result.image = VImage::new_from_file(destination.c_str()).copy_memory();
  EXPECT_TRUE(leftover_working_folders(destination.parent_path()).empty());
  return result;
}

TEST(Floorplan, PdfPageWithEitherRenderer) {
  TempDir dir;
  // The pages differ in width, so rendering page 1 by mistake would show in the size. The
  // upper-case ending must be recognised as PDF too.
  testing::write_text(dir / "Plan.PDF", make_pdf({{100, 100}, {300, 100}}));
  // The page is 300 × 100 points, at 72 points to the inch. Zoom 2 gives 600 × 200; 150 dpi gives
  // 300 × 150 / 72 = 625 and 208.33, rounded up to 209.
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
    // PDF measures y from the bottom, the picture from the top. The middle of the rectangle, (35,
    // 20), is thus 80 points down, which at zoom 2 is pixel (70, 160).
    const int x = int(35 * scale), y = int((100 - 20) * scale);
    EXPECT_LT(p.image.getpoint(x, y)[0], 40);
    EXPECT_GT(p.image.getpoint(int(200 * scale), int(20 * scale))[0], 240);
  }
}

// The message is compared as a prefix, so a case may leave out the renderer's own words that
// follow it. An exception of another type is not caught here and fails the test by itself.
void expect_error(const std::function<void()>& call, ErrorKind kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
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
  // Page 3 of the two-page file gives invalid_value with MuPDF but run_failure with Poppler. Page
  // 0 is refused even for an image.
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
    // A case may fail before the folder is created, and listing a missing folder would throw.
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
  // getenv returns a pointer into the environment that setenv may invalidate, so the value is
  // copied before PATH changes.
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
  // The image succeeds under the same empty PATH and with the same renderer, so pdftoppm is needed
  // for PDFs alone. PATH applies to the whole process and is therefore restored right after this
  // call, ahead of the checks.
  const Prepared p = prepare(dir / "plan.jpg", 1, dir / "out" / "b.png", PdfRenderer::poppler);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(p.image.width(), 120);
  EXPECT_FALSE(fs::exists(dir / "out" / "a.png"));
}

TEST(Floorplan, ImagesAreUprightRgbAndBounded) {
  TempDir dir;
  // The source files are written while this table is built. The longer side is limited to 3200:
  // 6400 × 2000 halves to 3200 × 1000, and 900 × 4000 shrinks by 0.8 to 720 × 3200, while 1200 ×
  // 800 is not enlarged.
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
         testing::write_text(dir / "plan.bmp", make_bmp(31, 17, 10, 200, 30));
         return dir / "plan.bmp";
       }(),
       31, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one destination, so from the second on an existing picture has to be
    // replaced.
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
  rgba.draw_rect({255, 0, 0, 128}, 20, 70, 40, 10, VImage::option()->set("fill", true));
  rgba.pngsave((dir / "plan.png").c_str());
  const Prepared p = prepare(dir / "plan.png", 1, dir / "floorplan.png");
  ASSERT_EQ(p.image.bands(), 3);
  // The hidden colour of the transparent parts is black, so simply dropping the alpha band would
  // give 0 here instead of 255.
  EXPECT_EQ(p.image.getpoint(5, 5), (std::vector<double>{255, 255, 255}));
  EXPECT_EQ(p.image.getpoint(100, 42), (std::vector<double>{0, 0, 0}));
  const std::vector<double> half_red = p.image.getpoint(30, 75);
  EXPECT_NEAR(half_red[0], 255, 2);
  // Alpha 128 over white leaves 255 × (1 − 128/255) = 127 for green, which starts at 0; red is 255
  // in both layers.
  EXPECT_NEAR(half_red[1], 127, 2);
}

TEST(Floorplan, AbsentSourceDoesNothing) {
  TempDir dir;
  std::vector<std::string> lines;
  // Page 0 would be refused with a source, but without one nothing is reported or created, not
  // even the folder.
  EXPECT_FALSE(prepare_floorplan(std::nullopt, 0, dir / "assets" / "floorplan.png",
                                 [&](const std::string& l) { lines.push_back(l); })
                   .has_value());
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::exists(dir / "assets"));
}

}  // namespace
}  // namespace kalvo_tour
