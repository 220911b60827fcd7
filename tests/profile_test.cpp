/*
 * Exercises a tour profile from its JSON text to a checked site folder. Small manifests are built
 * in memory, bent by a callback, written to a temporary folder and loaded; the loaded profile is
 * matched against scan results, its assets are copied, the tour data is built and the finished
 * folder is validated. Loading and matching run before copying, and validation expects the copied
 * files to be there. Expected failures are turned into plain values, so that the kind and the full
 * German message can be compared. Some tests go through the command line instead, to pin exit
 * codes, printed text and which failure is reported first.
 */
#include "kalvo_tour/profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/process.hpp"
#include "kalvo_tour/support/text.hpp"
#include "support/fixtures.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The default kind is also a real error kind, so it says nothing by itself: a test that expects
// success has to look at the message, which stays empty.
struct Failure {
  ErrorKind kind = ErrorKind::os_error;
  std::string message;  ///< Empty when nothing was thrown.
};

// Catches Error and nothing else: another exception type passes through and fails the test by
// itself, instead of being mistaken for a refusal. The message is copied into the result, because
// the exception object is gone once the handler ends.
Failure failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  return {};
}

// Returns the keys in the order in which the object yields them, so that a comparison pins their
// positions as well as their names. Tests use it where completed rows must keep the manifest's own
// key order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A small valid manifest: scenes a, b, c on the floor "eg" at two capture points.
Json valid_manifest() {
  // The tests rely on details of this text: the scene order a, b, c for index access such as
  // scenes[1], the title as the fallback for a name, and the absence of startScene, tourId,
  // privacy and excluded, which the cases add themselves.
  return Json::parse(R"({
    "title": "Haus am See",
    "scenes": [{"id": "a", "file": "R1.JPG", "floor": "eg"},
               {"id": "b", "file": "R2.JPG", "floor": "eg"},
               {"id": "c", "file": "R3.JPG", "floor": "eg"}],
    "stations": [{"key": "p1", "floor": "eg", "sceneIds": ["a"]},
                 {"key": "p2", "floor": "eg", "sceneIds": ["b", "c"]}],
    "floors": {"eg": {"title": "Erdgeschoss"}}
  })");
}

// Each call starts from a new valid manifest, so a change made for one case cannot leak into the
// next. The result is not checked here; most callers break it on purpose.
std::string manifest_with(const std::function<void(Json&)>& change) {
  Json manifest = valid_manifest();
  change(manifest);
  return manifest.dump();
}

// A record of a scanned photo at `relative` below /fotos (no file needed).
ImageRecord scanned(const std::string& relative) {
  // The source lies below /fotos, which need not exist, so such a record serves for matching and
  // tour data. A test that copies or compares contents must first set a real source and signature,
  // as AssetFixture does.
  ImageRecord record = testing::make_record({.id = "x"});
  record.source = fs::path("/fotos") / relative;
  record.relative_path = relative;
  return record;
}

ExcludedImage refused(const std::string& relative, const std::string& reason = "Dateikopie") {
  return {.source = fs::path("/fotos") / relative, .reason = reason};
}

// Bypasses load_tour_profile and therefore its checks, so manifests without stations or floors can
// be used. Start scene and expected image count stay unset and the asset policy keeps its default,
// "profile-first".
TourProfile profile_of(const Json& manifest) {
  return TourProfile{.name = "Testprofil", .description = "Beschreibung", .manifest = manifest};
}

// The ids s0, s1 and so on are distinct by construction, so a failure with these scenes can come
// from the file names alone.
Json scenes_for(const std::vector<std::string>& files) {
  Json scenes = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i)
    scenes.push_back({{"id", "s" + std::to_string(i)}, {"file", files[i]}});
  return scenes;
}

// ---- loading -------------------------------------------------------------------------------

TEST(Profile, LoadsTheWrapperWithPathsFromItsFolder) {
  TempDir dir;
  // The loader reports resolved paths, while the temporary folder may itself be reached through a
  // link. Comparing with the canonical folder keeps the test independent of where temporary files
  // live.
  const fs::path root = fs::canonical(dir.path());
  write_text(dir / "daten/tour.json", manifest_with([](Json& m) { m["startScene"] = "b"; }));
  // Written by an editor that puts a byte order mark first.
  write_text(dir / "profil.json",
             "\xEF\xBB\xBF"
             R"({"schema": "kalvo-tour-profile-v1", "manifest": "daten/tour.json",
                 "assetRoot": "medien", "name": "", "description": false,
                 "expectedImageCount": 117.9})");
  // The wrapper's values are unusable or odd on purpose. The empty name gives way to the
  // manifest's title, the description false to the standard text, and 117.9 is cut to 117 rather
  // than rounded. The start scene "b" comes from the manifest, since the wrapper names none.
  TourProfile profile = load_tour_profile(dir / "profil.json");
  EXPECT_EQ(profile.profile_path, root / "profil.json");
  EXPECT_EQ(profile.manifest_path, root / "daten/tour.json");
  EXPECT_EQ(profile.asset_root, root / "medien");
  EXPECT_EQ(profile.name, "Haus am See");
  EXPECT_EQ(profile.description, "Verifiziertes Projektprofil");
  EXPECT_EQ(profile.start_scene, "b");
  EXPECT_EQ(profile.expected_image_count, 117);
  EXPECT_EQ(profile.asset_policy, "profile-first");
  EXPECT_EQ(profile.manifest["scenes"].size(), 3u);

  // Without asset root, title and start scene: the manifest's folder, the file's name, none.
  write_text(dir / "daten/tour.json", manifest_with([](Json& m) { m.erase("title"); }));
  // The manifest was just rewritten from the valid one and has no startScene any more, so the "c"
  // expected below can come from the wrapper alone.
  write_text(dir / "profil.json",
             R"({"schema": "kalvo-tour-profile-v1", "manifest": "daten/tour.json",
                 "startScene": "c", "assetPolicy": "verified-package"})");
  profile = load_tour_profile(dir / "profil.json");
  EXPECT_EQ(profile.asset_root, root / "daten");
  EXPECT_EQ(profile.name, "profil");
  EXPECT_EQ(profile.start_scene, "c");
  EXPECT_EQ(profile.expected_image_count, std::nullopt);
  EXPECT_EQ(profile.asset_policy, "verified-package");
}

TEST(Profile, LoadsAManifestGivenDirectly) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // Another schema makes the document a manifest of its own.
  write_text(dir / "tour.json", manifest_with([](Json& m) { m["schema"] = "anderes-schema"; }));
  // Without a wrapper the document is its own manifest: manifest path and asset root follow from
  // the file itself, and the description is a different standard text than for a wrapper.
  TourProfile profile = load_tour_profile(dir / "tour.json");
  EXPECT_EQ(profile.manifest_path, root / "tour.json");
  EXPECT_EQ(profile.asset_root, root);
  EXPECT_EQ(profile.name, "Haus am See");
  EXPECT_EQ(profile.description, "Direkt geladenes Tour-Manifest");
  EXPECT_EQ(profile.start_scene, std::nullopt);

  write_text(dir / "rundgang.json", manifest_with([](Json& m) { m.erase("title"); }));
  EXPECT_EQ(load_tour_profile(dir / "rundgang.json").name, "rundgang");
}

TEST(Profile, VenueTourStartsAtItsKnownScene) {
  TempDir dir;
  // The callback runs last, after the tour id and the scene id are in place, so a case can
  // override either of them or add a start scene.
  auto start_of = [&](const std::function<void(Json&)>& change) {
    write_text(dir / "tour.json", manifest_with([&](Json& m) {
                 m["tourId"] = "mrh-marlenhof-360";
                 m["scenes"][1]["id"] = "r0010588";
                 change(m);
               }));
    return load_tour_profile(dir / "tour.json").start_scene;
  };
  // The known scene is a fallback tied to the tour id. An explicit startScene wins over it, and
  // with another tour id there is no start scene, although a scene with the id r0010588 is still
  // in the manifest.
  EXPECT_EQ(start_of([](Json&) {}), "r0010588");
  EXPECT_EQ(start_of([](Json& m) { m["startScene"] = "c"; }), "c");
  EXPECT_EQ(start_of([](Json& m) { m["tourId"] = "andere-tour"; }), std::nullopt);
}

// The order of the checks matters where a document breaks several rules. The "other schema" case
// has no scenes, stations or floors, yet the missing scene list is what gets reported. A new check
// placed earlier in the loader can change which message these cases see.
TEST(Profile, LoadFailuresInOrderWithTheirMessages) {
  const std::string schema = R"("schema": "kalvo-tour-profile-v1")";
  const std::string wrapper = "{" + schema + R"(, "manifest": "daten/tour.json"})";
  struct Case {
    const char* name;
    std::string profile;
    std::string manifest;  ///< Written to daten/tour.json when not empty.
    ErrorKind kind;
    std::string message;  ///< "{dir}" stands for the folder; "…" at the end means a prefix.
  };
  const ErrorKind invalid = ErrorKind::invalid_value;
  // For the nesting case, the text before the brackets takes 11 columns and its object is level 1.
  // The 512th bracket therefore opens level 513 and stands in column 11 + 512 = 523. In the code
  // page case the literal is split after \xFC, because the following "c" is a hexadecimal digit
  // and would be read as part of the escape.
  const Case cases[] = {
      {"list", "[1, 2]", "", invalid, "Projektprofil muss ein JSON-Objekt sein."},
      {"code page",
       "{\"title\": \"K\xFC"
       "che\"}",
       "", invalid, "Projektprofil ist kein gültiges UTF-8-JSON: {dir}/profil.json: …"},
      {"nested too deep", "{\"scenes\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
       "", invalid,
       "Projektprofil ist kein gültiges UTF-8-JSON: {dir}/profil.json: JSON zu tief verschachtelt "
       "(mehr als 512 Ebenen) in Zeile 1, Spalte 523"},
      {"garbage after a NUL", valid_manifest().dump() + std::string(1, '\0') + "{]", "", invalid,
       "Projektprofil ist kein gültiges UTF-8-JSON: {dir}/profil.json: NUL-Zeichen im JSON-Text "
       "in Zeile 1, Spalte …"},
      {"empty manifest", "{" + schema + R"(, "manifest": ""})", "", invalid,
       "Projektprofil enthält keinen Verweis 'manifest'."},
      {"manifest as number", "{" + schema + R"(, "manifest": 7})", "", invalid,
       "Der Eintrag 'manifest' im Projektprofil muss ein Text sein."},
      {"manifest missing", wrapper, "", ErrorKind::not_found,
       "Tour-Manifest des Profils nicht gefunden: {dir}/daten/tour.json"},
      {"manifest broken", wrapper, "{\"scenes\": [", invalid,
       "Tour-Manifest ist kein gültiges UTF-8-JSON: {dir}/daten/tour.json: …"},
      {"manifest list", wrapper, "[]", invalid, "Das Tour-Manifest muss ein JSON-Objekt sein."},
      {"other schema", R"({"schema": "kalvo-tour-profile-v2", "manifest": "daten/tour.json"})", "",
       invalid, "Das Tour-Manifest enthält keine Szenenliste."},
      {"no stations", manifest_with([](Json& m) { m["stations"] = Json::array(); }), "", invalid,
       "Das Tour-Manifest enthält keine Aufnahmepunkte."},
      {"empty floors", manifest_with([](Json& m) { m["floors"] = Json::object(); }), "", invalid,
       "Das Tour-Manifest enthält keine Ebenen."},
      {"unknown start", manifest_with([](Json& m) { m["startScene"] = "nirgends"; }), "", invalid,
       "Startszene 'nirgends' ist nicht im Tour-Manifest enthalten."},
      {"count as text", "{" + schema + R"(, "manifest": "daten/tour.json",
         "expectedImageCount": "117"})",
       valid_manifest().dump(), invalid,
       "Der Eintrag 'expectedImageCount' im Projektprofil muss eine Zahl sein."},
      {"scene not an object", manifest_with([](Json& m) { m["scenes"][1] = 5; }), "", invalid,
       "Jede Szene im Tour-Manifest muss ein JSON-Objekt sein."},
      {"scene without id", manifest_with([](Json& m) { m["scenes"][1].erase("id"); }), "", invalid,
       "Szene 2 im Tour-Manifest besitzt keine gültige Szenen-ID."},
      {"numeric id", manifest_with([](Json& m) { m["scenes"][2]["id"] = 3; }), "", invalid,
       "Szene 3 im Tour-Manifest besitzt keine gültige Szenen-ID."},
      {"repeated id", manifest_with([](Json& m) { m["scenes"][2]["id"] = "a"; }), "", invalid,
       "Die Szenen-ID 'a' kommt im Tour-Manifest mehrfach vor."},
      {"asset as list", manifest_with([](Json& m) { m["scenes"][0]["asset"] = {"x"}; }), "",
       invalid, "Der Eintrag 'asset' der Szene 'a' muss ein Text sein."},
      {"order as text", manifest_with([](Json& m) { m["floors"]["eg"]["order"] = "zwei"; }), "",
       invalid, "Die Angabe 'order' der Ebene 'eg' muss eine Zahl sein."},
      {"privacy as list", manifest_with([](Json& m) { m["privacy"] = Json::array(); }), "", invalid,
       "Der Eintrag 'privacy' im Tour-Manifest muss ein JSON-Objekt sein."},
      {"excluded entry", manifest_with([](Json& m) { m["excluded"] = {"R9.JPG"}; }), "", invalid,
       "Jeder Eintrag der Liste 'excluded' im Tour-Manifest muss ein JSON-Objekt sein."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "profil.json", c.profile);
    // An empty manifest text means that no file is written. That is how the same wrapper yields
    // not_found in one case and a parse failure in another.
    if (!c.manifest.empty()) write_text(dir / "daten/tour.json", c.manifest);
    const Failure failure = failure_of([&] { load_tour_profile(dir / "profil.json"); });
    std::string expected = c.message;
    // Replaces the first placeholder, which is enough because no message holds two; 5 is the
    // length of "{dir}". The folder is known only now, since each case has a temporary folder of
    // its own.
    if (const auto at = expected.find("{dir}"); at != std::string::npos)
      expected.replace(at, 5, fs::canonical(dir.path()).string());
    EXPECT_EQ(failure.kind, c.kind);
    if (expected.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured instead of assumed to
      // be one.
      expected.resize(expected.size() - std::string("…").size());
      EXPECT_TRUE(failure.message.starts_with(expected)) << failure.message;
      // The expected text was shortened above, so this demands that something follows the prefix:
      // a message that ends before the parser's own detail fails.
      EXPECT_GT(failure.message.size(), expected.size());
    } else {
      EXPECT_EQ(failure.message, expected);
    }
  }

  TempDir dir;
  // Even though the file does not exist, the message shows its full path with the folder resolved.
  const Failure missing = failure_of([&] { load_tour_profile(dir / "fehlt.json"); });
  EXPECT_EQ(missing.kind, ErrorKind::not_found);
  EXPECT_EQ(missing.message,
            "Projektprofil nicht gefunden: " + (fs::canonical(dir.path()) / "fehlt.json").string());
}

// ---- selection -----------------------------------------------------------------------------

TEST(Profile, SelectionFailuresWithTheirMessages) {
  // Yields M101.JPG to M112.JPG. The message counts all twelve but lists the first eight, M101 to
  // M108, and then " ...".
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("M" + std::to_string(100 + i) + ".JPG");
  // One accepted and 115 refused photos make 116, one short of the 117 the profile expects. The
  // expected count is thus compared with every file the scan found, not with the usable ones.
  ScanResult of_116{.accepted = {scanned("R1.JPG")}};
  for (int i = 0; i < 115; ++i)
    of_116.excluded.push_back(refused("x" + std::to_string(i) + ".jpg"));

  struct Case {
    const char* name;
    Json scenes;
    ScanResult scan;
    // Empty means that the profile states no number and the count is not compared.
    std::optional<std::int64_t> expected_count;
    std::string message;
  };
  const Case cases[] = {
      {"blank file name",
       scenes_for({"R1.JPG", "  "}),
       {.accepted = {scanned("R1.JPG")}},
       {},
       "Mindestens eine Profilszene besitzt keinen Dateinamen."},
      {"same file twice",
       scenes_for({"R0010001.JPG", "r0010001.jpg"}),
       {.accepted = {scanned("R0010001.JPG")}},
       {},
       "Das Projektprofil weist eine Bilddatei mehrfach verschiedenen Szenen zu."},
      {"twelve missing",
       scenes_for(twelve),
       {.accepted = {scanned("R1.JPG")}},
       {},
       "Im Bilderordner fehlen 12 Profildateien: M101.JPG, M102.JPG, M103.JPG, M104.JPG, "
       "M105.JPG, M106.JPG, M107.JPG, M108.JPG ..."},
      {"refused by the scan",
       scenes_for({"R1.JPG", "R2.JPG"}),
       {.accepted = {scanned("R1.JPG")}, .excluded = {refused("R2.JPG")}},
       {},
       "1 Profildateien wurden von der Bildprüfung abgelehnt: R2.JPG"},
      {"in two folders",
       scenes_for({"R1.JPG"}),
       {.accepted = {scanned("a/R1.JPG"), scanned("b/r1.jpg")}},
       {},
       "1 Profildateien sind im Bilderordner nicht eindeutig: R1.JPG (a/R1.JPG, b/r1.jpg)"},
      {"count", scenes_for({"R1.JPG"}), of_116, 117,
       "Das Profil erwartet 117 Quelldateien, gefunden wurden 116."},
  };
  // Names are matched without regard to letter case: R0010001.JPG and r0010001.jpg are one file
  // given to two scenes, and a/R1.JPG and b/r1.jpg both answer to R1.JPG. The last case has its
  // one scene matched, so the count is the only thing left to fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TourProfile profile = profile_of({{"scenes", c.scenes}});
    profile.expected_image_count = c.expected_count;
    const Failure failure = failure_of([&] { select_profile_records(profile, c.scan); });
    EXPECT_EQ(failure.kind, ErrorKind::invalid_value);
    EXPECT_EQ(failure.message, c.message);
  }
}

TEST(Profile, SelectionTakesScenesInOrderAndExcludesEveryOtherName) {
  // The scene name " r1.jpg " has to match R1.JPG after trimming and case folding. Among the
  // exclusions, an empty reason is replaced by a standard one, and an entry without a file name is
  // passed over.
  const Json manifest = {
      {"scenes", scenes_for({"R2.JPG", " r1.jpg "})},
      {"excluded", Json::parse(R"([{"file": "Kappe.JPG", "reason": "Objektivdeckel"},
                                  {"file": "B.jpg", "reason": ""}, {"reason": "ohne Datei"}])")}};
  // The refused thumbnails/R1.JPG shares its name with a selected photo. It neither makes the
  // selection fail, because an accepted R1.JPG exists, nor turns up among the exclusions. R3.JPG
  // and Sicherung/r3.jpg fold to one name and give one entry, here the refused file.
  ScanResult scan{
      .accepted = {scanned("R1.JPG"), scanned("R2.JPG"), scanned("Kappe.JPG"), scanned("R3.JPG")},
      .excluded = {refused("thumbnails/R1.JPG", "abgeleitete Vorschau"), refused("b.jpg"),
                   refused("A.jpg"), refused("Sicherung/r3.jpg")}};
  TourProfile profile = profile_of(manifest);
  // The four accepted and four refused files together; any other number would stop the selection
  // before it starts to pay off.
  profile.expected_image_count = 8;
  const ProfileSelection selection = select_profile_records(profile, scan);

  // The records follow the scene order of the profile, R2 before R1, and not the order of the
  // scan. The map beside them is keyed by the folded file name.
  ASSERT_EQ(selection.records.size(), 2u);
  EXPECT_EQ(selection.records[0].source, "/fotos/R2.JPG");
  EXPECT_EQ(selection.records[1].source, "/fotos/R1.JPG");
  EXPECT_EQ(selection.record_by_file.at("r1.jpg").source, "/fotos/R1.JPG");
  EXPECT_EQ(selection.record_by_file.size(), 2u);
  // Sorted by folded name, one entry per name; the scan's own reasons are not reported.
  const std::vector<ExcludedImage> expected = {
      {"/fotos/A.jpg", "nicht im Projektprofil enthalten"},
      {"/fotos/b.jpg", "im Projektprofil ausgeschlossen"},
      {"/fotos/Kappe.JPG", "Objektivdeckel"},
      {"/fotos/Sicherung/r3.jpg", "nicht im Projektprofil enthalten"},
  };
  EXPECT_EQ(selection.excluded, expected);
}

// ---- asset paths ---------------------------------------------------------------------------

TEST(Profile, SafeAssetPathAcceptsRelativePaths) {
  // Both slashes separate parts, while "." and empty parts drop out, so "./plaene//eg.png" becomes
  // two parts. index.html is allowed below assets because the reserved page is the one at the top
  // of the site.
  const std::pair<const char*, std::vector<std::string>> accepted[] = {
      {"panoramas\\r0010001.jpg", {"panoramas", "r0010001.jpg"}},
      {"panoramas/r0010001.jpg", {"panoramas", "r0010001.jpg"}},
      {"./plaene//eg.png", {"plaene", "eg.png"}},
      {"assets/index.html", {"assets", "index.html"}},
      {"assets/floorplan.png", {"assets", "floorplan.png"}},
  };
  for (const auto& [text, parts] : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::safe_asset_path(text), parts);
  }
}

TEST(Profile, SafeAssetPathRefusesEscapesAndTheSitesOwnFiles) {
  // Besides climbing and absolute paths, this covers a drive letter with and without a slash, and
  // texts from which no part is left: the empty one and "./".
  const char* const unsafe[] = {"panoramas/../x.jpg", "/etc/x", "C:/x.jpg", "C:x.jpg", "", "./"};
  for (const char* text : unsafe) {
    SCOPED_TRACE(text);
    const Failure failure = failure_of([&] { detail::safe_asset_path(text); });
    EXPECT_EQ(failure.kind, ErrorKind::invalid_value);
    EXPECT_EQ(failure.message, std::string("Unsicherer Asset-Pfad im Projektprofil: ") + text);
  }
  // A NUL would cut the path where the system reads it: "index.html\0.jpg" would replace the
  // site's own page. Control characters are shown escaped.
  const std::pair<std::string, std::string> controls[] = {
      {std::string("index.html\0.jpg", 15), "index.html\\u0000.jpg"},
      {"panoramas/a\nb.jpg", "panoramas/a\\u000Ab.jpg"},
      {"a\x7f.jpg", "a\\u007F.jpg"},
      {"a\xc2\x85.jpg", "a\\u0085.jpg"},
  };
  for (const auto& [text, shown] : controls) {
    SCOPED_TRACE(shown);
    const Failure failure = failure_of([&] { detail::safe_asset_path(text); });
    EXPECT_EQ(failure.kind, ErrorKind::invalid_value);
    EXPECT_EQ(failure.message, "Unsicherer Asset-Pfad im Projektprofil: " + shown);
  }
  // Reserved names are compared without regard to letter case and after backslashes are turned
  // into separators. For the report folder, a path deep inside it is refused too, not just the
  // folder's own name.
  const char* const own[] = {"index.html",
                             "Tour-Data.json",
                             "build-report.json",
                             ".kalvo-tour-output.json",
                             "serve_site.py",
                             "RUNDGANG_STARTEN.BAT",
                             "rundgang-starten.sh",
                             "rundgang-vorschlaege/bilder/a.jpg",
                             "assets\\Floorplan-Source.png",
                             "viewer/app.js"};
  for (const char* text : own) {
    SCOPED_TRACE(text);
    // The second argument reserves further top-level names, here the viewer folder for the last
    // entry of the list.
    const Failure failure = failure_of([&] { detail::safe_asset_path(text, {"viewer"}); });
    EXPECT_EQ(failure.kind, ErrorKind::invalid_value);
    EXPECT_EQ(failure.message,
              std::string("Asset-Pfad im Projektprofil würde eine Datei der Website "
                          "überschreiben: ") +
                  text);
  }
}

// ---- floors and scene rows -----------------------------------------------------------------

TEST(Profile, FloorRowsSortByOrderAndTakeKeysFromObjectsOrLists) {
  const Json listed = {{"floors", Json::parse(R"([
      {"key": "dg", "order": 2},
      {"id": "eg", "order": 0, "label": "Erdgeschoss"},
      {"key": "", "id": 0, "order": 1.9, "title": "Zwischenebene", "short": "ZE"}])")}};
  // No floor has a plan, so the asset folder is not needed and may be a path that does not exist.
  Json rows = detail::floor_rows(listed, "/nirgends");
  ASSERT_EQ(rows.size(), 3u);
  // The third floor has an empty key and the id 0, which both count as missing, so its key becomes
  // its position in the list, "2". Its order 1.9 is cut to 1 and places it between 0 and 2. A
  // missing title falls back to the label and then to the key, a missing short title to the title.
  const std::vector<std::tuple<std::string, std::string, std::string, int>> expected = {
      {"eg", "Erdgeschoss", "Erdgeschoss", 0},
      {"2", "Zwischenebene", "ZE", 1},
      {"dg", "dg", "dg", 2}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [key, title, short_title, order] = expected[i];
    EXPECT_EQ(rows[i]["key"], key);
    EXPECT_EQ(rows[i]["title"], title);
    EXPECT_EQ(rows[i]["short"], short_title);
    EXPECT_EQ(rows[i]["order"], order);
  }

  // Without "order", manifest order and positions.
  const Json keyed = {{"floors", Json::parse(R"({"ug": {}, "eg": {}, "og": {}})")}};
  rows = detail::floor_rows(keyed, "/nirgends");
  ASSERT_EQ(rows.size(), 3u);
  // The keys ug, eg, og are deliberately not in alphabetical order: a container that sorts its
  // keys would fail here. Each floor gets its position, 0 to 2, as its order.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i]["key"], std::vector<std::string>({"ug", "eg", "og"})[i]);
    EXPECT_EQ(rows[i]["order"], i);
  }
}

TEST(Profile, FloorRowsReadPlanSizesAndKeepTheManifestsKeyOrder) {
  TempDir dir;
  testing::write_photo(dir / "plaene/eg.png",
                       {.width = 1200, .height = 800, .format = testing::PhotoFormat::png});
  // This file exists but is no image. Its floor must still get a row, with null sizes, just like
  // the floor whose plan file is missing.
  write_text(dir / "plaene/kaputt.png", "kein Bild");
  const Json manifest = Json::parse(R"({
    "scenes": [{"id": "a", "floor": "eg"}, {"id": "b", "floor": "eg"}, {"id": "c", "floor": "og"}],
    "stations": [{"floor": "eg"}, {"floor": "og"}, {"floor": "og"}],
    "floors": {
      "eg": {"title": "Erdgeschoss", "plan": "Plaene/EG.png", "walls": [], "order": 0},
      "og": {"stationCount": 99, "plan": "plaene/kaputt.png", "planAlt": "Plan oben",
             "note": "skizziert"},
      "dg": {"plan": "plaene/fehlt.png"}}
  })");
  const Json rows = detail::floor_rows(manifest, dir.path());
  ASSERT_EQ(rows.size(), 3u);

  const Json& eg = rows[0];
  // Keys that the manifest has keep their place even when their value is replaced, and computed
  // ones are appended. "plan" therefore stays second although its text has become an object.
  EXPECT_EQ(keys_of(eg), (std::vector<std::string>{"title", "plan", "walls", "order", "key",
                                                   "short", "stationCount", "sceneCount"}));
  // The manifest says Plaene/EG.png while the file is plaene/eg.png. The size is still found, and
  // the row keeps the manifest's spelling. The aspect ratio is 1200 / 800 = 1.5.
  EXPECT_EQ(eg["plan"], Json::parse(R"({"asset": "Plaene/EG.png", "alt": "Grundriss Erdgeschoss",
      "note": "", "width": 1200, "height": 800, "aspectRatio": 1.5})"));
  EXPECT_EQ(eg["stationCount"], 1);
  EXPECT_EQ(eg["sceneCount"], 2);

  const Json& og = rows[1];
  EXPECT_EQ(keys_of(og), (std::vector<std::string>{"stationCount", "plan", "planAlt", "note", "key",
                                                   "title", "short", "order", "sceneCount"}));
  // The manifest claims 99 stations for this floor. The number is counted anew from the stations
  // that name it, which are two, and written over the claim in its old position.
  EXPECT_EQ(og["stationCount"], 2);
  EXPECT_EQ(og["plan"], Json::parse(R"({"asset": "plaene/kaputt.png", "alt": "Plan oben",
      "note": "skizziert", "width": null, "height": null, "aspectRatio": null})"));
  EXPECT_TRUE(rows[2]["plan"]["aspectRatio"].is_null());
}

TEST(Profile, TourDataCompletesScenesWithoutMovingTheirKeys) {
  const Json manifest = Json::parse(R"({
    "scenes": [
      {"id": "a", "file": "R1.JPG", "width": 999, "access": "private",
       "encryptedAsset": "enc/a.bin", "hotspots": [{"target": "b"}], "captured": "gestern"},
      {"id": "b", "file": "R2.JPG", "isPublic": 1, "access": "private", "capturedAt": "",
       "captured": "2024-01-21T10:00:00"},
      {"id": "c", "file": "R3.JPG", "isPublic": false, "access": "public",
       "capturedAt": "2024-01-21T11:00:00"}],
    "stations": [{"key": "p1"}],
    "floors": [{"key": "eg"}]
  })");
  ProfileSelection selection;
  for (const char* name : {"R1.JPG", "R2.JPG", "R3.JPG"}) {
    ImageRecord record = scanned(name);
    // Chosen to show the rounding to two decimals: 101.236 becomes 101.24. The edge score 7.0 is a
    // whole number on purpose and must still be written as a floating-point value.
    record.brightness = 101.236;
    record.edge_score = 7.0;
    record.warnings = {"Keine GPS-Position"};
    // The map has to be keyed by the folded name, since the scenes look up their photo that way.
    selection.record_by_file.emplace(casefold(name), record);
  }
  const Json doc = build_profile_tour_data(profile_of(manifest), selection, std::nullopt);
  const Json& scenes = doc["scenes"];

  // The manifest's width 999 wins over the photo's, while the missing height is taken from the
  // record. "isPublic" is absent and follows from the private access, and "capturedAt" takes over
  // the text of "captured" as it stands, without checking that it is a date.
  EXPECT_EQ(keys_of(scenes[0]),
            (std::vector<std::string>{"id", "file", "width", "access", "encryptedAsset", "hotspots",
                                      "captured", "isPublic", "capturedAt", "height", "brightness",
                                      "edgeScore", "warnings", "orientation"}));
  EXPECT_EQ(scenes[0]["width"], 999);
  EXPECT_EQ(scenes[0]["height"], 2688);
  EXPECT_EQ(scenes[0]["isPublic"], false);
  EXPECT_EQ(scenes[0]["access"], "private");
  EXPECT_EQ(scenes[0]["capturedAt"], "gestern");
  EXPECT_EQ(scenes[0]["brightness"], 101.24);
  EXPECT_EQ(scenes[0]["warnings"], Json({"Keine GPS-Position"}));

  // Here isPublic and access contradict each other. The 1 counts as true and wins, so access is
  // rewritten to "public"; scene c shows the reverse, where false turns "public" into "private".
  // An empty capturedAt counts as missing and is filled from "captured" in its old position.
  EXPECT_EQ(keys_of(scenes[1]),
            (std::vector<std::string>{"id", "file", "isPublic", "access", "capturedAt", "captured",
                                      "width", "height", "brightness", "edgeScore", "warnings",
                                      "hotspots", "orientation"}));
  EXPECT_EQ(scenes[1]["isPublic"], true);
  EXPECT_EQ(scenes[1]["access"], "public");
  EXPECT_EQ(scenes[1]["capturedAt"], "2024-01-21T10:00:00");
  EXPECT_EQ(scenes[1]["hotspots"], Json::array());
  EXPECT_TRUE(scenes[1]["edgeScore"].is_number_float());

  EXPECT_EQ(scenes[2]["isPublic"], false);
  EXPECT_EQ(scenes[2]["access"], "private");
  EXPECT_EQ(scenes[2]["capturedAt"], "2024-01-21T11:00:00");
}

TEST(Profile, TourDataDocumentHasTheVersionTwoKeys) {
  Json manifest = valid_manifest();
  TourProfile profile = profile_of(manifest);
  profile.manifest_path = "/profile/tour.json";
  // No records are given, only an exclusion: the document's counts come from the manifest's own
  // lists, three scenes and two stations.
  ProfileSelection selection;
  selection.excluded = {refused("R9.JPG", "Objektivdeckel")};
  const Json plan = {{"asset", "assets/floorplan-source.png"}};

  Json doc = build_profile_tour_data(profile, selection, std::string("Lauf"), plan);
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{"version", "tourId", "title", "sceneCount", "stationCount",
                                      "startScene", "floorplan", "floors", "stations", "scenes",
                                      "edges", "excluded", "privacy", "profile", "method"}));
  EXPECT_EQ(doc["version"], 2);
  // Absent optional values still have their key, so readers of the document find the same shape
  // every time: tourId and privacy become null, edges an empty list. The start scene falls back to
  // the first scene.
  EXPECT_TRUE(doc["tourId"].is_null());
  EXPECT_EQ(doc["title"], "Lauf");
  EXPECT_EQ(doc["sceneCount"], 3);
  EXPECT_EQ(doc["stationCount"], 2);
  EXPECT_EQ(doc["startScene"], "a");
  EXPECT_EQ(doc["floorplan"], plan);
  EXPECT_EQ(doc["stations"], manifest["stations"]);
  EXPECT_EQ(doc["edges"], Json::array());
  EXPECT_EQ(doc["excluded"], Json::parse(R"([{"file": "R9.JPG", "reason": "Objektivdeckel"}])"));
  EXPECT_TRUE(doc["privacy"].is_null());
  EXPECT_EQ(doc["profile"], Json::parse(R"({"name": "Testprofil", "description": "Beschreibung",
      "manifest": "/profile/tour.json", "assetPolicy": "profile-first", "exactMapping": true})"));
  EXPECT_EQ(doc["method"]["profile"], "Testprofil");
  EXPECT_EQ(keys_of(doc["method"]),
            (std::vector<std::string>{"stationGrouping", "mapPlacement", "floorGeometry",
                                      "photogrammetry", "profile"}));

  // Title: the run's, else the manifest's, else the profile's name; start scene from the profile.
  profile.start_scene = "c";
  // An empty title counts as no title, so the manifest's is used; a null plan gives a null
  // floorplan. Once the manifest's title is erased as well, the profile's name is what remains.
  doc = build_profile_tour_data(profile, selection, std::string(), nullptr);
  EXPECT_EQ(doc["title"], "Haus am See");
  EXPECT_EQ(doc["startScene"], "c");
  EXPECT_TRUE(doc["floorplan"].is_null());
  profile.manifest.erase("title");
  EXPECT_EQ(build_profile_tour_data(profile, selection, std::nullopt)["title"], "Testprofil");
}

// ---- assets and validation -----------------------------------------------------------------

// A profile with a plan used by two floors, a panorama in the asset folder named in two
// letter cases, one taken from the photo folder, a private scene and an access check.
struct AssetFixture {
  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // it is destroyed after them.
  TempDir dir;
  fs::path assets = dir / "profil";
  fs::path photos = dir / "fotos";
  fs::path site = dir / "site";
  TourProfile profile;
  ProfileSelection selection;

  AssetFixture() {
    testing::write_photo(assets / "plaene/eg.png", {.format = testing::PhotoFormat::png});
    // Stored as R1.jpg, while the scenes below name it r1.jpg and R1.JPG, so neither finds it by
    // its exact spelling. The seed differs from that of the photo R1.JPG, which keeps the two
    // pictures apart.
    testing::write_photo(assets / "panoramas/R1.jpg", {.seed = 11});
    write_text(assets / "enc/c.bin", "verschlüsselt");
    write_text(assets / "pruefung/zugriff.json", "{}");
    for (int i = 1; i <= 4; ++i) {
      const std::string name = "R" + std::to_string(i) + ".JPG";
      testing::write_photo(photos / name, {.seed = static_cast<std::uint32_t>(i)});
      // The helper's made-up source and signature are replaced by those of the real file, because
      // copying and the content check read the photos.
      ImageRecord record = scanned(name);
      record.source = photos / name;
      record.file_signature = file_signature(record.source);
      selection.records.push_back(record);
      selection.record_by_file.emplace(casefold(name), record);
    }
    // The four scenes cover the ways a panorama gets into the site: from the asset folder, from
    // the photo folder for "b", which names no asset, in encrypted form for the private "c", and
    // once more from the asset folder under another spelling.
    profile = profile_of(Json::parse(R"({
      "scenes": [
        {"id": "a", "file": "R1.JPG", "asset": "panoramas/r1.jpg"},
        {"id": "b", "file": "R2.JPG"},
        {"id": "c", "file": "R3.JPG", "access": "private", "encryptedAsset": "enc/c.bin"},
        {"id": "d", "file": "R4.JPG", "asset": "PANORAMAS\\R1.JPG"}],
      "stations": [{"key": "p1"}],
      "floors": {"eg": {"plan": "plaene/eg.png"}, "og": {"plan": "Plaene/EG.png"}},
      "privacy": {"verifierAsset": "pruefung/zugriff.json"}
    })"));
    profile.asset_root = assets;
    fs::create_directories(site);
  }

  // Copies with the profile as it is at the time of the call, so tests change the members first. A
  // refusal is passed on to the caller, and the progress messages gathered so far are lost with
  // it.
  std::vector<std::string> copy() {
    std::vector<std::string> messages;
    copy_profile_assets(profile, selection, site,
                        [&](const std::string& m) { messages.push_back(m); });
    return messages;
  }
};

// Sorted, because a directory iterator promises no order. Folders are left out, so a folder
// without files does not show up in the comparison.
std::vector<std::string> site_files(const fs::path& site) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(site))
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(site).string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Profile, CopiesEachSpellingOnceAndNeverAPrivatePhoto) {
  AssetFixture f;
  // Spellings that differ only in letter case are each copied: on a file system that tells
  // case apart one copy would leave the other missing.
  f.profile.manifest["scenes"].push_back(
      {{"id", "e"}, {"file", "R1.JPG"}, {"asset", "panoramas/r1.jpg"}});
  // A plan given as an object (the tour data's own form) is a plan like a text one.
  f.profile.manifest["floors"]["ug"] = {{"plan", {{"asset", "plaene/eg.png"}}}};
  // Seven copies for three floors and five scenes. The plan of "ug" repeats the path of "eg" and
  // scene "e" repeats that of "a", so neither is copied again. The messages name the source file,
  // which is why the two spellings of a path look alike here.
  EXPECT_EQ(f.copy(), (std::vector<std::string>{
                          "Kopiere Etagenplan: eg.png",
                          "Kopiere Etagenplan: eg.png",
                          "Kopiere freigegebenes Panorama: R1.jpg",
                          "Kopiere freigegebenes Panorama: R2.JPG",
                          "Kopiere verschlüsseltes Panorama: c.bin",
                          "Kopiere freigegebenes Panorama: R1.jpg",
                          "Kopiere Zugriffsprüfung: zugriff.json",
                      }));
  // R3.JPG belongs to the private scene and must be missing from this list; its encrypted form
  // stands in its place.
  EXPECT_EQ(site_files(f.site),
            (std::vector<std::string>{"PANORAMAS/R1.JPG", "Plaene/EG.png", "enc/c.bin",
                                      "panoramas/R2.JPG", "panoramas/r1.jpg", "plaene/eg.png",
                                      "pruefung/zugriff.json"}));
  EXPECT_EQ(fs::last_write_time(f.site / "panoramas/R2.JPG"),
            fs::last_write_time(f.photos / "R2.JPG"));

  // The finished site passes, with each spelling where the tour data names it.
  const Json summary = validate_profile_output(f.profile, f.site, f.selection);
  // The numbers count scenes and floors, not files: a, b, d and e are four public panoramas in
  // three files, and the three floors share two plan files.
  EXPECT_EQ(summary, Json::parse(R"({"status": "passed", "publicPanoramas": 4,
      "encryptedPanoramas": 1, "privateCleartextPanoramas": 0, "floorPlans": 3})"));
  // The check looks for the spelling that is named, the way site verification does.
  fs::remove(f.site / "PANORAMAS/R1.JPG");
  EXPECT_EQ(failure_of([&] { validate_profile_output(f.profile, f.site, f.selection); }).message,
            "Profil-Ausgabe ist unvollständig: PANORAMAS/R1.JPG");
}

TEST(Profile, CopyRefusals) {
  {
    SCOPED_TRACE("verified package");
    AssetFixture f;
    // This policy shuts off the fallback to the photo folder. Scene "b" names no asset, so its
    // panorama is looked for in the asset folder under the photo's name and is missing there,
    // although the photo itself exists.
    f.profile.asset_policy = "verified-package";
    const Failure failure = failure_of([&] { f.copy(); });
    EXPECT_EQ(failure.kind, ErrorKind::not_found);
    EXPECT_EQ(failure.message,
              "freigegebenes Panorama nicht gefunden: " + (f.assets / "panoramas/R2.JPG").string());
  }
  {
    SCOPED_TRACE("missing plan");
    AssetFixture f;
    fs::remove(f.assets / "plaene/eg.png");
    EXPECT_EQ(failure_of([&] { f.copy(); }).message,
              "Etagenplan nicht gefunden: " + (f.assets / "plaene/eg.png").string());
  }
  {
    SCOPED_TRACE("viewer files already in the site");
    AssetFixture f;
    // The folder is already in the site as "Viewer", and the scene asks for "viewer/r2.jpg".
    // Top-level names found in the site before the copy are reserved too, whatever their letter
    // case.
    write_text(f.site / "Viewer/app.js", "// Betrachter");
    f.profile.manifest["scenes"][1]["asset"] = "viewer/r2.jpg";
    const Failure failure = failure_of([&] { f.copy(); });
    EXPECT_EQ(failure.kind, ErrorKind::invalid_value);
    EXPECT_EQ(failure.message,
              "Asset-Pfad im Projektprofil würde eine Datei der Website überschreiben: "
              "viewer/r2.jpg");
    EXPECT_EQ(read_text(f.site / "Viewer/app.js"), "// Betrachter");
  }
  {
    SCOPED_TRACE("privacy without verifier");
    AssetFixture f;
    f.profile.manifest["privacy"] = {{"mode", "passwort"}};
    EXPECT_EQ(failure_of([&] { f.copy(); }).message,
              "Datenschutzprofil enthält kein verifierAsset.");
  }
  {
    SCOPED_TRACE("two spellings, two different files");
    AssetFixture f;
    // Now a second file really exists under the other spelling. Where the file system ignores
    // letter case, one copy would replace the other, so this is refused, whereas two spellings of
    // one and the same file are allowed.
    testing::write_photo(f.assets / "panoramas/r1.JPG", {.seed = 12});
    f.profile.manifest["scenes"][3]["asset"] = "panoramas/r1.JPG";
    const Failure failure = failure_of([&] { f.copy(); });
    EXPECT_EQ(failure.kind, ErrorKind::invalid_value);
    EXPECT_EQ(failure.message,
              "Die Asset-Pfade panoramas/r1.jpg und panoramas/r1.JPG im Projektprofil "
              "unterscheiden sich nur in der Groß- und Kleinschreibung, nennen aber verschiedene "
              "Dateien.");
  }
}

TEST(Profile, AssetsAreReadOnlyFromInsideTheAssetFolder) {
  // Links that lead out of the asset folder: a panorama, an encrypted panorama, a plans
  // sub-folder. None is followed, and nothing of the outside reaches the site.
  const struct {
    const char* name;
    const char* link;    ///< Below the asset folder.
    const char* target;  ///< Below the test folder, outside the asset folder.
    const char* label;
    const char* asset_path;
  } cases[] = {
      {"panorama", "panoramas/R2.JPG", "geheim/R2.JPG", "freigegebenes Panorama",
       "panoramas/R2.JPG"},
      {"encrypted", "enc/c.bin", "geheim/c.bin", "verschlüsseltes Panorama", "enc/c.bin"},
      {"plans folder", "plaene", "geheim", "Etagenplan", "plaene/eg.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetFixture f;
    // The outside files are real, so a refusal is due to where they lie and not to a broken link.
    testing::write_photo(f.dir / "geheim/R2.JPG", {.seed = 21});
    testing::write_photo(f.dir / "geheim/eg.png", {.format = testing::PhotoFormat::png});
    write_text(f.dir / "geheim/c.bin", "fremd");
    // A link cannot be created over an existing entry. For the panorama there is nothing to
    // remove, which is no error; for the plans the whole folder gives way to the link.
    fs::remove_all(f.assets / c.link);
    fs::create_symlink(f.dir / c.target, f.assets / c.link);
    const Failure failure = failure_of([&] { f.copy(); });
    EXPECT_EQ(failure.kind, ErrorKind::invalid_value);
    // The message names the path inside the asset folder, not the place the link leads to. In the
    // panorama case the copy also stops instead of falling back to the photo folder, where an
    // R2.JPG is available.
    EXPECT_EQ(failure.message, std::string(c.label) +
                                   " liegt außerhalb des Asset-Ordners des Projektprofils: " +
                                   (f.assets / c.asset_path).string());
    EXPECT_FALSE(fs::exists(f.site / c.asset_path));
    // The plan size is not read through the link either.
    const Json rows = detail::floor_rows(f.profile.manifest, f.assets);
    if (std::string(c.name) == "plans folder") EXPECT_TRUE(rows[0]["plan"]["width"].is_null());
  }
  // A link that stays inside the asset folder is fine.
  AssetFixture f;
  fs::rename(f.assets / "enc/c.bin", f.assets / "enc/echt.bin");
  fs::create_symlink(f.assets / "enc/echt.bin", f.assets / "enc/c.bin");
  f.copy();
  EXPECT_EQ(read_text(f.site / "enc/c.bin"), "verschlüsselt");
}

// The rules about asset paths belong to the copy step: loading and matching take such a
// profile (so that scanning with it reports its selection), and the copy refuses it.
TEST(Profile, AssetRulesAreCheckedWhenCopying) {
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;
  } cases[] = {
      {"unsafe plan", [](Json& m) { m["floors"]["eg"]["plan"] = "../eg.png"; },
       "Unsicherer Asset-Pfad im Projektprofil: ../eg.png"},
      {"unsafe plan object", [](Json& m) { m["floors"]["eg"]["plan"] = {{"asset", "../x"}}; },
       "Unsicherer Asset-Pfad im Projektprofil: ../x"},
      {"NUL in a scene asset",
       [](Json& m) { m["scenes"][0]["asset"] = std::string("index.html\0.jpg", 15); },
       "Unsicherer Asset-Pfad im Projektprofil: index.html\\u0000.jpg"},
      {"the site's own page", [](Json& m) { m["scenes"][0]["asset"] = "Index.html"; },
       "Asset-Pfad im Projektprofil würde eine Datei der Website überschreiben: Index.html"},
      {"private without encrypted asset", [](Json& m) { m["scenes"][2]["access"] = "private"; },
       "Private Profilszene c besitzt kein verschlüsseltes Asset; private Rohbilder werden nicht "
       "in die Webausgabe kopiert."},
      {"privacy without verifier", [](Json& m) { m["privacy"] = {{"mode", "passwort"}}; },
       "Datenschutzprofil enthält kein verifierAsset."},
  };
  TempDir dir;
  const fs::path photos = dir / "fotos";
  testing::write_photos(photos,
                        {{"R1.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
                         {"R2.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:01:00"}},
                         {"R3.JPG", {.seed = 3, .date_time_original = "2024:01:21 10:02:00"}}});
  // One scan serves all cases, since they differ in the manifest and leave the photos alone.
  const ScanResult scan = scan_images(photos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "tour.json", manifest_with(c.change));
    // Load and selection run outside failure_of, so a rule that moved forward into either of them
    // would end the test here with an exception.
    const TourProfile profile = load_tour_profile(dir / "tour.json");
    const ProfileSelection selection = select_profile_records(profile, scan);
    EXPECT_EQ(selection.records.size(), 3u);
    const fs::path site = dir / c.name;
    fs::create_directories(site);
    const Failure failure = failure_of([&] { copy_profile_assets(profile, selection, site); });
    EXPECT_EQ(failure.kind, ErrorKind::invalid_value);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_FALSE(fs::exists(site / "index.html"));
  }

  // The command line: the scan reports the selection; a build names the missing photo first.
  write_text(dir / "tour.json", manifest_with(cases[2].change));
  auto r = testing::run_app({"scan", "--images", photos.string(), "--profile",
                             (dir / "tour.json").string(), "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  write_text(dir / "tour.json", manifest_with([&](Json& m) {
               // Combines an unsafe plan path with a missing photo. Matching runs before copying,
               // so the photo is reported; with the photo back in place, the same plan path is
               // what stops the build.
               cases[0].change(m);
               m["scenes"][1]["file"] = "R9.JPG";
             }));
  r = testing::run_app({"build", "--images", photos.string(), "--profile",
                        (dir / "tour.json").string(), "--output", (dir / "site").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Im Bilderordner fehlen 1 Profildateien: R9.JPG\n");
  write_text(dir / "tour.json", manifest_with(cases[0].change));
  r = testing::run_app({"build", "--images", photos.string(), "--profile",
                        (dir / "tour.json").string(), "--output", (dir / "site").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Unsicherer Asset-Pfad im Projektprofil: ../eg.png\n");
  EXPECT_FALSE(fs::exists(dir / "site"));
}

TEST(Profile, ValidationListsMissingPathsSortedAndCut) {
  TempDir dir;
  Json scenes = Json::array();
  // Counts down, so the ascending list in the message proves the sorting. The leading zero makes
  // text order and number order agree.
  for (int i = 15; i >= 1; --i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    scenes.push_back(
        {{"id", "s" + number}, {"file", number + ".JPG"}, {"asset", "p\\" + number + ".jpg"}});
  }
  // Names the same path as scene s01, with a slash instead of a backslash. It must not be listed
  // twice: fifteen distinct paths are missing, and the message stops after twelve.
  scenes.push_back({{"id", "z"}, {"file", "Z.JPG"}, {"asset", "p/01.jpg"}});
  const TourProfile profile =
      profile_of({{"scenes", scenes}, {"floors", {{"eg", Json::object()}}}});
  const Failure failure = failure_of([&] { validate_profile_output(profile, dir.path()); });
  EXPECT_EQ(failure.kind, ErrorKind::run_failure);
  EXPECT_EQ(failure.message,
            "Profil-Ausgabe ist unvollständig: p/01.jpg, p/02.jpg, p/03.jpg, p/04.jpg, p/05.jpg, "
            "p/06.jpg, p/07.jpg, p/08.jpg, p/09.jpg, p/10.jpg, p/11.jpg, p/12.jpg");
}

TEST(Profile, ValidationFindsPrivatePhotosByNameAndByContent) {
  struct Case {
    const char* copy_as;
    bool with_selection;
    const char* expected;  ///< Empty: passes.
  };
  // The first two copies give themselves away by the private photo's name, in any letter case and
  // also inside a hidden folder. The renamed one is recognised by its content, which needs the
  // records of the selection; without them the same file passes, as the last case shows.
  const Case cases[] = {
      {"rundgang-vorschlaege/bilder/r3.jpg", false, "rundgang-vorschlaege/bilder/r3.jpg"},
      {".versteckt/R3.jpg", false, ".versteckt/R3.jpg"},
      {"panoramas/anders.bin", true, "panoramas/anders.bin"},
      {"panoramas/anders.bin", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy_as);
    AssetFixture f;
    f.copy();
    fs::create_directories((f.site / c.copy_as).parent_path());
    fs::copy_file(f.photos / "R3.JPG", f.site / c.copy_as);
    const ProfileSelection none;
    const Failure failure = failure_of(
        [&] { validate_profile_output(f.profile, f.site, c.with_selection ? f.selection : none); });
    // The kind is not compared here, since without an exception it is merely the default.
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(failure.message, "");
    } else {
      EXPECT_EQ(failure.kind, ErrorKind::run_failure);
      EXPECT_EQ(failure.message,
                std::string("Private Klartext-Panoramen wurden in der Webausgabe gefunden: ") +
                    c.expected);
    }
  }

  // A missing file wins over a clear copy.
  AssetFixture f;
  f.copy();
  // Both faults are present at once, a clear copy and a missing encrypted file. The check for
  // completeness runs first and decides the message.
  fs::copy_file(f.photos / "R3.JPG", f.site / "R3.JPG");
  fs::remove(f.site / "enc/c.bin");
  EXPECT_EQ(failure_of([&] { validate_profile_output(f.profile, f.site); }).message,
            "Profil-Ausgabe ist unvollständig: enc/c.bin");
}

// ---- the command line and the example profile ----------------------------------------------

TEST(Profile, ScanCommandReportsTheProfileSelection) {
  TempDir dir;
  const fs::path photos = dir / "fotos";
  testing::write_photos(photos,
                        {
                            {"R1.JPG",
                             {.seed = 1,
                              .date_time_original = "2024:01:21 10:00:00",
                              .latitude = 52.5,
                              .longitude = 13.4}},
                            {"R2.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:01:00"}},
                            {"R3.JPG", {.seed = 3, .date_time_original = "2024:01:21 10:02:00"}},
                        });
  write_text(dir / "tour.json", manifest_with([](Json& m) {
               // R3.JPG now belongs to no scene and is listed as excluded under another letter
               // case. Station p2 still names scene "c", which does not keep the profile from
               // loading.
               m["scenes"].erase(2);
               m["excluded"] = Json::parse(R"([{"file": "r3.jpg", "reason": "unscharf"}])");
             }));
  const std::string profile = (dir / "tour.json").string();

  auto r = testing::run_app({"scan", "--images", photos.string(), "--profile", profile, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The excluded entry shows the file's real name with the profile's reason. One photo has a
  // position, hence gpsImages 1; the source is printed as a resolved path.
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"source": ")" + fs::canonical(photos).string() +
                                            R"(", "total": 3, "profile": "Haus am See",
      "accepted": 2, "excluded": 1, "gpsImages": 1,
      "excludedFiles": [{"file": "R3.JPG", "reason": "unscharf"}]})"));

  r = testing::run_app({"scan", "--images", photos.string(), "--profile", profile});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Gefunden: 3 | verwendbar: 2 | ausgeschlossen: 1\n- R3.JPG: unscharf\n");

  write_text(dir / "tour.json", manifest_with([](Json& m) { m["scenes"][2]["file"] = "R9.JPG"; }));
  r = testing::run_app({"scan", "--images", photos.string(), "--profile", profile});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Im Bilderordner fehlen 1 Profildateien: R9.JPG\n");
}

// The site that a profile build makes passes verification; one it cannot make safely is not
// made at all.
TEST(Profile, BuildMakesOnlySitesThatVerify) {
  TempDir dir;
  const fs::path photos = dir / "fotos";
  testing::write_photos(photos,
                        {{"R1.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
                         {"R2.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:01:00"}},
                         {"R3.JPG", {.seed = 3, .date_time_original = "2024:01:21 10:02:00"}}});
  testing::write_photo(dir / "pano" / "x.jpg", {.seed = 9});
  // The manifest lies directly in the test folder, which makes that folder the asset root, so
  // "pano/x.jpg" refers to the picture written above. Scenes without an asset take their photo
  // from the photo folder.
  auto build = [&](const std::function<void(Json&)>& change, const std::string& name) {
    write_text(dir / "tour.json", manifest_with(change));
    return testing::run_app({"build", "--images", photos.string(), "--profile",
                             (dir / "tour.json").string(), "--output", (dir / name).string()});
  };
  // Two scenes name one panorama in two spellings: each spelling is in the site.
  auto r = build(
      [](Json& m) {
        m["scenes"][0]["asset"] = "pano/x.jpg";
        m["scenes"][1]["asset"] = "PANO/X.JPG";
      },
      "zwei-schreibweisen");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "zwei-schreibweisen" / "PANO" / "X.JPG"));
  // Runs the separate verify command on the result, so the build is not judged by its own checks
  // alone.
  r = testing::run_app({"verify", "--site", (dir / "zwei-schreibweisen").string()});
  EXPECT_EQ(r.status, 0) << r.err;

  // A NUL in an asset path would have replaced the site's own page: refused, nothing built.
  r = build([](Json& m) { m["scenes"][0]["asset"] = std::string("index.html\0.jpg", 15); },
            "nul");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Unsicherer Asset-Pfad im Projektprofil: index.html\\u0000.jpg\n");
  EXPECT_FALSE(fs::exists(dir / "nul"));
}

// The shipped example fits the demo shoot: its selection, assets, tour data and check.
TEST(Profile, ExampleProfileFitsTheDemoShoot) {
  const fs::path generator = current_executable().parent_path() / "make_demo_shoot";
  // The generator is looked for beside the test program. Without it the test is skipped, not
  // failed.
  if (!fs::exists(generator)) GTEST_SKIP() << "make_demo_shoot fehlt";
  TempDir dir;
  const fs::path shoot = dir / "shoot";
  ASSERT_EQ(run_captured({generator.string(), shoot.string(), "--width", "256"}).status, 0);
  const fs::path example = resource_root() / "profiles" / "demo-haus.json";

  const auto r = testing::run_app(
      {"scan", "--images", shoot.string(), "--profile", example.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json payload = Json::parse(r.out);
  EXPECT_EQ(payload["profile"], "Demo-Haus");
  // The total counts files, whereas the exclusions hold one entry per name. So 16 and 17 need not
  // add up to 37: files that repeat the name of a selected or listed photo are counted in the
  // total alone.
  EXPECT_EQ(payload["total"], 37);
  EXPECT_EQ(payload["accepted"], 16);
  EXPECT_EQ(payload["excluded"], 17);

  const TourProfile profile = load_tour_profile(example);
  const ProfileSelection selection = select_profile_records(profile, scan_images(shoot));
  const fs::path site = dir / "site";
  fs::create_directories(site);
  // The site folder has to exist and be filled before the check at the end. The tour data in
  // between is built from the profile and the selection and does not need the site.
  copy_profile_assets(profile, selection, site);
  const Json doc = build_profile_tour_data(profile, selection, std::nullopt);
  EXPECT_EQ(doc["startScene"], "r0010001");
  EXPECT_EQ(doc["floors"][0]["plan"]["width"], 884);
  EXPECT_EQ(doc["floors"][1]["key"], "garten");
  const Json summary = validate_profile_output(profile, site, selection);
  // The 15 public and the one encrypted panorama together make up the 16 photos accepted by the
  // scan above.
  EXPECT_EQ(summary["publicPanoramas"], 15);
  EXPECT_EQ(summary["encryptedPanoramas"], 1);
  EXPECT_EQ(summary["floorPlans"], 2);
  EXPECT_FALSE(fs::exists(site / "panoramas" / "r0010006.jpg"));
}

}  // namespace
}  // namespace kalvo_tour
