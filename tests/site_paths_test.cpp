/*
 * Checks the rules that turn untrusted text and scene JSON into paths below a site root. The first
 * tests cover joining a relative path to the root and refusing it with an error that quotes the
 * value. The scene test then derives visibility and a relative path from JSON, and the last one
 * asks the disk whether such a path names a file inside the site. Only that last test touches the
 * file system; the others use "/site" purely as text.
 */
#include "kalvo_tour/site_paths.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "kalvo_tour/support/errors.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {
namespace fs = std::filesystem;

TEST(SitePaths, SafeAssetPathJoinsRelativeSegments) {
  const fs::path root = "/site";
  // Both slash styles separate segments, while empty and "." segments vanish. Only a segment that
  // is exactly ".." is special, so "..foo" stays an ordinary name.
  const std::pair<const char*, const char*> accepted[] = {
      {"panoramas/a.jpg", "/site/panoramas/a.jpg"},
      {"panoramas\\a.jpg", "/site/panoramas/a.jpg"},
      {"./assets//plan.png", "/site/assets/plan.png"},
      {"a/./b/", "/site/a/b"},
      {"..foo/bar", "/site/..foo/bar"},
  };
  for (const auto& [value, expected] : accepted) {
    SCOPED_TRACE(value);
    // Paths compare element by element, so a trailing slash kept from "a/./b/" would add an empty
    // last element and fail here.
    EXPECT_EQ(safe_asset_path(root, value), fs::path(expected));
  }
}

TEST(SitePaths, SafeAssetPathRefusesEscapes) {
  // "a\..\b" would still end inside the root, yet any ".." segment is refused. "" and "./" leave
  // no segment to name an asset.
  const char* const refused[] = {"/etc/passwd", "\\\\server\\share", "C:/x.jpg", "a/b:c",
                                 "", "./", "a/../../b", "..", "a\\..\\b"};
  for (const char* value : refused) {
    SCOPED_TRACE(value);
    try {
      safe_asset_path("/site", value);
      FAIL() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
      EXPECT_EQ(std::string(e.what()), std::string("Unsicherer Asset-Pfad: ") + value);
    }
  }
}

// The explicit length 15 (10 + 1 + 4) keeps the text after the NUL, which a plain literal would
// lose.
TEST(SitePaths, ControlCharactersMakeAPathUnsafe) {
  // The message shows them escaped: a NUL or a line feed would cut or garble it.
  const std::pair<std::string, const char*> refused[] = {
      {std::string("index.html\0.jpg", 15), "Unsicherer Asset-Pfad: index.html\\u0000.jpg"},
      {"panoramas/a\tb.jpg", "Unsicherer Asset-Pfad: panoramas/a\\u0009b.jpg"},
      {"a\rb/c.jpg", "Unsicherer Asset-Pfad: a\\u000Db/c.jpg"},
      {"a\x7f", "Unsicherer Asset-Pfad: a\\u007F"},
      {"a\xc2\x9b[2J", "Unsicherer Asset-Pfad: a\\u009B[2J"},
  };
  for (const auto& [value, message] : refused) {
    SCOPED_TRACE(message);
    EXPECT_TRUE(has_control_character(value));
    try {
      safe_asset_path("/site", value);
      FAIL() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Letters beyond ASCII are no control characters.
  EXPECT_EQ(safe_asset_path("/site", "panoramas/Küche ©.jpg"), fs::path("/site/panoramas/Küche ©.jpg"));
  // U+00A0 shares its lead byte C2 with the refused U+009B, so the second byte has to decide.
  EXPECT_FALSE(has_control_character("Küche \xc2\xa0©"));
}

TEST(SitePaths, VisibilityAndSitePath) {
  struct Case {
    const char* scene;
    bool is_public;
    const char* site_path;
  };
  // A present isPublic overrides access and counts by truthiness: "false" and [0] are true, null
  // and {} are false. A private scene without encryptedAsset yields an empty path instead of
  // exposing its asset. For public scenes, an empty or non-string asset falls back to file under
  // panoramas/.
  const Case cases[] = {
      {R"({"file":"A.JPG"})", true, "panoramas/A.JPG"},
      {R"({"file":"A.JPG","asset":""})", true, "panoramas/A.JPG"},
      {R"({"file":"A.JPG","asset":"pano/a.jpg"})", true, "pano/a.jpg"},
      {R"({"access":"private","encryptedAsset":"enc/a.bin"})", false, "enc/a.bin"},
      {R"({"isPublic":false,"access":"public","encryptedAsset":"e"})", false, "e"},
      {R"({"isPublic":0,"asset":"a"})", false, ""},
      {R"({"isPublic":0.0,"asset":"a"})", false, ""},
      {R"({"isPublic":null,"asset":"a"})", false, ""},
      {R"({"isPublic":"","asset":"a"})", false, ""},
      {R"({"isPublic":[],"asset":"a"})", false, ""},
      {R"({"isPublic":{},"asset":"a"})", false, ""},
      {R"({"isPublic":"false","access":"private","asset":"a"})", true, "a"},
      {R"({"isPublic":[0],"asset":"a"})", true, "a"},
      {R"({"access":"PRIVATE","asset":"a"})", true, "a"},
      {R"({"asset":7,"file":"x.jpg"})", true, "panoramas/x.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    const Json scene = Json::parse(c.scene);
    EXPECT_EQ(scene_is_public(scene), c.is_public);
    EXPECT_EQ(scene_site_path(scene), c.site_path);
  }
}

TEST(SitePaths, FileExistsOnlyInsideTheSite) {
  testing::TempDir dir;
  const fs::path site = dir.path() / "site";
  fs::create_directories(site / "panoramas");
  std::ofstream(site / "panoramas" / "a.jpg") << "x";
  // The target must exist, so that the refusal of out.jpg comes from where the link leads and not
  // from a dangling link.
  std::ofstream(dir.path() / "outside.jpg") << "x";
  fs::create_symlink(dir.path() / "outside.jpg", site / "panoramas" / "out.jpg");
  fs::create_symlink(site / "panoramas" / "a.jpg", site / "panoramas" / "in.jpg");
  EXPECT_TRUE(site_file_exists(site, "panoramas/a.jpg"));
  EXPECT_TRUE(site_file_exists(site, "panoramas/in.jpg"));
  EXPECT_FALSE(site_file_exists(site, "panoramas/out.jpg"));
  // A directory exists but does not count as a file.
  EXPECT_FALSE(site_file_exists(site, "panoramas"));
  EXPECT_FALSE(site_file_exists(site, "panoramas/missing.jpg"));
}

}  // namespace
}  // namespace kalvo_tour
