/*
 * Builds small site folders in temporary directories and checks what verify_site reports for them,
 * first by direct call and then through the verify command. Site writes tour-data.json and
 * placeholder files, and failure() turns a thrown Error into a kind and message that can be
 * compared. Findings about the content are collected into one run_failure message, while an unsafe
 * asset path or an unusable document ends the run with a message of its own. The expected texts
 * are matched in full, so wording, order and line breaks of the German messages are part of what
 * is tested.
 */
#include "kalvo_tour/verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/json.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {
namespace fs = std::filesystem;
using testing::run_app;
using testing::TempDir;
using testing::write_text;

/// A site folder written by hand: the document and the files it names.
class Site {
 public:
  // Resolved, because the expected messages contain absolute paths: a temporary directory reached
  // through a link would otherwise give a different spelling of the same folder.
  fs::path root() const { return fs::canonical(dir_.path()); }
  // The content is a single "x" whatever the extension, so sites that pass with these files show
  // that presence counts, not valid image or encrypted data.
  void files(std::initializer_list<const char*> paths) const {
    for (const char* path : paths) write_text(dir_ / path, "x");
  }
  void document(const Json& doc) const { write_json_file(dir_ / "tour-data.json", doc); }
  // Writes the text as it stands, which allows documents that are not valid JSON. The text is a C
  // string and ends at its first NUL, so the test for an embedded NUL writes its file directly.
  void document(const char* text) const { write_text(dir_ / "tour-data.json", text); }

 private:
  TempDir dir_;
};

/// The failure of verify_site as kind and message; fails the test when it passes.
std::pair<ErrorKind, std::string> failure(const fs::path& site) {
  try {
    verify_site(site);
  } catch (const Error& e) {
    // Other exception types are not caught here; they leave the helper and GoogleTest reports them
    // as a failure of the running test.
    return {e.kind(), e.what()};
  }
  // Not fatal: the caller goes on with an empty message, and its own comparison then fails as
  // well.
  ADD_FAILURE() << "site passed";
  return {};
}

// Mixes the accepted spellings. The count 3.0 equals three scenes, and a plan may be an object, a
// plain string or null, which makes two plans on three floors. The doubled backslash is one
// backslash after JSON decoding and has to lead to assets/og.png. For r3, isPublic false outweighs
// access "public", so it counts as encrypted.
const char* const kGoodDocument = R"({
  "version": 2,
  "sceneCount": 3.0,
  "stationCount": 2,
  "startScene": "r2",
  "floors": [
    {"key": "eg", "plan": {"asset": "assets/eg.png"}, "gaps": [{"label": "Tür"}]},
    {"key": "og", "plan": "assets\\og.png", "gaps": []},
    {"key": "dg", "plan": null}
  ],
  "stations": [{"floor": "eg", "sceneIds": ["r1", "r2"]}, {"floor": "og", "sceneIds": ["r3"]}],
  "scenes": [
    {"id": "r1", "file": "R1.JPG", "asset": "panoramas/r1.jpg"},
    {"id": "r2", "file": "R2.JPG"},
    {"id": "r3", "file": "R3.JPG", "isPublic": false, "access": "public",
     "encryptedAsset": "private/r3.enc"}
  ],
  "privacy": {"verifierAsset": "private/check.json"}
})";

TEST(Verify, HandBuiltSitePasses) {
  Site site;
  site.document(kGoodDocument);
  // r2 has no "asset": it lives at panoramas/{file}, where the build copies it.
  site.files({"panoramas/r1.jpg", "panoramas/R2.JPG", "private/r3.enc", "private/check.json",
              "assets/eg.png", "assets/og.png", "R3.JPG.bak"});
  // R3.JPG.bak is in the site although r3 is private, yet the cleartext count stays 0: the whole
  // file name has to match, not just its beginning.
  const Json expected = {{"status", "passed"},
                         {"site", site.root().string()},
                         {"scenes", 3},
                         {"stations", 2},
                         {"floors", 3},
                         {"floorPlans", 2},
                         {"publicPanoramas", 2},
                         {"encryptedPanoramas", 1},
                         {"privateCleartextPanoramas", 0},
                         {"startScene", "r2"}};
  // Compared as written text, so the result has to agree in its printed form too.
  EXPECT_EQ(json_text(verify_site(site.root())), json_text(expected));

  // An automatic tour without privacy, tour id or plans passes as well.
  Site automatic;
  // There is no "stations" list here, and a stationCount of 0 agrees with that.
  automatic.document(R"({"sceneCount": 1, "stationCount": 0, "startScene": "a",
                         "floorplan": null, "privacy": null,
                         "scenes": [{"id": "a", "file": "A.JPG", "asset": "panoramas/a.jpg"}]})");
  automatic.files({"panoramas/a.jpg"});
  EXPECT_EQ(verify_site(automatic.root())["floorPlans"], 0);
}

TEST(Verify, ReportsEveryFindingInOrder) {
  Site site;
  // Four scenes stand against a sceneCount of 5, and the absent stationCount is a finding even
  // without a station list. isPublic 0 makes v2 private, as the hit on .cache/OTHER.JPG shows.
  // Floor eg has two gaps without a label but gets one line, and og without a plan gets none.
  site.document(R"({
    "sceneCount": 5,
    "startScene": "nope",
    "scenes": [
      {"id": "p1", "asset": "panoramas/fehlt.jpg"},
      {"id": "p2", "asset": "panoramas/link.jpg"},
      {"id": "v1", "access": "private", "file": "Geheim.JPG"},
      {"id": "v2", "isPublic": 0, "file": "other.jpg", "encryptedAsset": "private/v2.enc"}
    ],
    "floors": [
      {"key": "eg", "plan": {"asset": "assets/fehlt.png"}, "gaps": [{"label": ""}, {}]},
      {"key": "og", "gaps": [{"label": "Tür"}]}
    ],
    "privacy": {"verifierAsset": "private/check.json"}
  })");
  // Private names are looked for without regard to case, in the whole tree including hidden
  // folders.
  site.files(
      {"private/v2.enc", ".cache/OTHER.JPG", "a/GEHEIM.JPG", "rundgang-vorschlaege/geheim.jpg"});
  // Nine more copies bring the cleartext hits to 3 + 9 = 12. The message lists the first ten in
  // path order, so z/08 and z/09 do not appear in it.
  for (int i = 1; i <= 9; ++i) write_text(site.root() / fmt::format("z/{:02d}/Geheim.JPG", i), "x");
  // A link that leads out of the site does not count as a file of the site.
  TempDir outside;
  // The target has to exist. With a dangling link, p2 would be missing in any case and the test
  // would not show that the link's destination matters.
  write_text(outside / "p2.jpg", "x");
  // create_symlink does not create parent folders.
  fs::create_directories(site.root() / "panoramas");
  fs::create_symlink(outside / "p2.jpg", site.root() / "panoramas/link.jpg");

  const auto [kind, message] = failure(site.root());
  EXPECT_EQ(kind, ErrorKind::run_failure);
  EXPECT_EQ(message,
            "Website-Prüfung fehlgeschlagen:\n"
            "- sceneCount stimmt nicht mit der Szenenliste überein\n"
            "- stationCount stimmt nicht mit der Punkteliste überein\n"
            "- startScene fehlt in der Szenenliste\n"
            "- Öffentliches Panorama fehlt: p1\n"
            "- Öffentliches Panorama fehlt: p2\n"
            "- Verschlüsseltes Panorama fehlt: v1\n"
            "- Etagenplan fehlt: eg\n"
            "- Unbeschriftete Fehlstelle: eg\n"
            "- Private Klartext-Panoramen gefunden: .cache/OTHER.JPG, a/GEHEIM.JPG, "
            "rundgang-vorschlaege/geheim.jpg, z/01/Geheim.JPG, z/02/Geheim.JPG, z/03/Geheim.JPG, "
            "z/04/Geheim.JPG, z/05/Geheim.JPG, z/06/Geheim.JPG, z/07/Geheim.JPG\n"
            "- Zugriffsprüfung für private Panoramen fehlt");
}

// The sites hold nothing but the document, so the path is judged before its file is looked for.
// The second case shows that the prefix panoramas/ is joined on first and that ".." is refused
// even where the result, x.jpg, would still be inside the site. The message repeats the path with
// its backslashes, but control characters are written as escapes.
TEST(Verify, UnsafePathEndsTheRunAtOnce) {
  // Each document also has a wrong scene count, a finding that is not reported.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"scenes": [{"id": "a", "asset": "panoramas/../../x.jpg"}]})", "panoramas/../../x.jpg"},
      {R"({"scenes": [{"id": "a", "file": "../x.jpg"}]})", "panoramas/../x.jpg"},
      {R"({"scenes": [{"id": "a", "access": "private", "encryptedAsset": "C:/x.enc"}]})",
       "C:/x.enc"},
      {R"({"floors": [{"key": "eg", "plan": "/etc/passwd"}]})", "/etc/passwd"},
      {R"({"privacy": {"verifierAsset": "a\\..\\..\\b"}})", "a\\..\\..\\b"},
      // A NUL would cut the path where the system reads it; it names no real file.
      {R"({"scenes": [{"id": "a", "asset": "index.html\u0000.jpg"}]})", "index.html\\u0000.jpg"},
      {R"({"floors": [{"key": "eg", "plan": {"asset": "assets/eg\u001b.png"}}]})",
       "assets/eg\\u001B.png"},
  };
  for (const auto& [document, value] : cases) {
    SCOPED_TRACE(document);
    Site site;
    site.document(Json::parse(document));
    const auto [kind, message] = failure(site.root());
    // invalid_value instead of run_failure tells this immediate stop from the collected findings.
    EXPECT_EQ(kind, ErrorKind::invalid_value);
    EXPECT_EQ(message, std::string("Unsicherer Asset-Pfad: ") + value);
  }
}

TEST(Verify, MissingOrUnreadableDocument) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  write_text(root / "datei", "x");
  fs::create_directories(root / "leer");
  EXPECT_EQ(failure(root / "fehlt"),
            std::make_pair(ErrorKind::not_found,
                           "Website-Ordner nicht gefunden: " + (root / "fehlt").string()));
  // A plain file in place of the folder gets the same message as a missing folder.
  EXPECT_EQ(failure(root / "datei"),
            std::make_pair(ErrorKind::not_found,
                           "Website-Ordner nicht gefunden: " + (root / "datei").string()));
  EXPECT_EQ(failure(root / "leer"),
            std::make_pair(ErrorKind::not_found,
                           "tour-data.json fehlt: " + (root / "leer/tour-data.json").string()));

  const std::pair<const char*, const char*> invalid[] = {
      {"{\n  \"a\": ,\n}", "kein gültiges JSON (Zeile 2, Spalte 8)"},
      {"", "kein gültiges JSON (Zeile 1, Spalte 1)"},
      {"{\"title\": \"\xff\"}", "kein gültiger UTF-8-Text"},
      {"[1]", "das Dokument ist kein JSON-Objekt"},
      {R"({"scenes": {}})", "„scenes“ ist keine Liste"},
      {R"({"floors": ["eg"]})", "ein Eintrag von „floors“ ist kein Objekt"},
      // The parser ends its input at a NUL; what follows is not a second chance to pass.
      {"{\"sceneCount\": 0, \"stationCount\": 0}\n\x01garbage", "kein gültiges JSON (Zeile 2, Spalte 1)"},
  };
  for (const auto& [text, reason] : invalid) {
    SCOPED_TRACE(text);
    Site site;
    site.document(text);
    EXPECT_EQ(failure(site.root()),
              std::make_pair(ErrorKind::invalid_value,
                             std::string("tour-data.json ist ungültig: ") + reason));
  }
  // Nesting far beyond any tour document is refused on reading, never followed into the stack.
  Site deep;
  // The opening part is 11 characters long, so column 523 is the 512th bracket. With the outer
  // object it would be the 513th level, and reading stops there, long before the 100000th.
  const std::string nested =
      "{\"scenes\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  deep.document(nested.c_str());
  // The explicit std::string gives both pairs the same type, which the comparison needs.
  EXPECT_EQ(failure(deep.root()),
            std::make_pair(ErrorKind::invalid_value,
                           std::string("tour-data.json ist ungültig: kein gültiges JSON (Zeile 1, "
                                       "Spalte 523)")));
}

TEST(Verify, DocumentFollowedByANulAndGarbageIsRefused) {
  Site site;
  // The NUL is added as a string of length one, since a literal converted to std::string would end
  // at it. The invalid bytes after it decide the message, so the UTF-8 check covers the whole file
  // and comes before parsing.
  write_text(site.root() / "tour-data.json",
             std::string(R"({"sceneCount": 0, "stationCount": 0, "scenes": []})") +
                 std::string(1, '\0') + "\xff\xfe garbage ]]");
  EXPECT_EQ(failure(site.root()),
            std::make_pair(ErrorKind::invalid_value,
                           std::string("tour-data.json ist ungültig: kein gültiger UTF-8-Text")));
  // Overwrites the same file, now with valid UTF-8 after the NUL. The JSON object is 50 characters
  // long, so the error is at column 51, the NUL itself.
  write_text(site.root() / "tour-data.json",
             std::string(R"({"sceneCount": 0, "stationCount": 0, "scenes": []})") +
                 std::string(1, '\0') + "garbage");
  EXPECT_EQ(failure(site.root()),
            std::make_pair(ErrorKind::invalid_value,
                           std::string("tour-data.json ist ungültig: kein gültiges JSON (Zeile 1, "
                                       "Spalte 51)")));
}

TEST(Verify, DocumentIsJudgedInsideTheSite) {
  // A document that is a link to a file elsewhere (which would pass) is not this site's.
  TempDir outside;
  write_text(outside / "tour-data.json",
             R"({"sceneCount": 0, "stationCount": 0, "startScene": null})");
  Site site;
  fs::create_symlink(outside / "tour-data.json", site.root() / "tour-data.json");
  // The message names the link inside the site, not the file it leads to.
  EXPECT_EQ(failure(site.root()),
            std::make_pair(ErrorKind::invalid_value,
                           "tour-data.json verweist auf eine Datei außerhalb des Website-Ordners: " +
                               (site.root() / "tour-data.json").string()));
}

TEST(Verify, HugeDocumentIsRefusedWithoutReadingIt) {
  // 600 MiB of a valid beginning and spaces (a sparse file): refused by its size, in German,
  // with a small peak.
  Site site;
  const fs::path document = site.root() / "tour-data.json";
  write_text(document, R"({"sceneCount": 0, "stationCount": 0, "scenes": [)");
  fs::resize_file(document, std::uintmax_t{600} * 1024 * 1024);
  const auto run = testing::run_app_raw({"verify", "--site", site.root().string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "Fehler: tour-data.json ist ungültig: Datei ist größer als 64 MiB: " +
                         document.string() + "\n");
  // The limit is 200 MiB in units of KiB, a third of the file's size, so loading the whole
  // document would exceed it.
  EXPECT_LT(run.peak_memory_kb, 200 * 1024);
}

/// A profile tour document that meets every expectation of the curated tour.
Json curated_document(Site& site) {
  Json doc = {{"version", 2}, {"tourId", MRH_TOUR_ID}};
  Json scenes = Json::array();
  for (int i = 0; i < MRH_SCENE_COUNT; ++i) {
    // The first scene takes the required start id and the others become s1, s2 and so on.
    const std::string id = i == 0 ? std::string(MRH_START_SCENE) : fmt::format("s{}", i);
    scenes.push_back({{"id", id}, {"file", id + ".JPG"}, {"isPublic", true}});
    write_text(site.root() / "panoramas" / (id + ".JPG"), "x");
  }
  Json floors = Json::array();
  Json stations = Json::array();
  int multi = 0;
  for (const FloorCounts& floor : MRH_FLOOR_COUNTS) {
    floors.push_back(
        {{"key", floor.key}, {"sceneCount", floor.scenes}, {"stationCount", floor.stations}});
    for (int i = 0; i < floor.stations; ++i) {
      // Gives two scene ids to the first stations outside "aussen" until the required number is
      // reached. The ids "a" and "b" are in no scene, and the tour still passes.
      const bool several = floor.key != "aussen" && multi < MRH_MULTI_PERSPECTIVE_STATIONS;
      if (several) ++multi;
      stations.push_back({{"floor", floor.key},
                          {"sceneIds", several ? Json::array({"a", "b"}) : Json::array({"a"})}});
    }
  }
  // Taken from the finished lists, so the general count checks hold whatever the table contains.
  doc["sceneCount"] = scenes.size();
  doc["stationCount"] = stations.size();
  doc["startScene"] = MRH_START_SCENE;
  doc["floors"] = floors;
  doc["stations"] = stations;
  doc["scenes"] = scenes;
  doc["excluded"] = Json::array();
  for (int i = 0; i < MRH_EXCLUDED_COUNT; ++i) doc["excluded"].push_back({{"file", "x"}});
  return doc;
}

TEST(Verify, CuratedTourExpectations) {
  Site site;
  Json doc = curated_document(site);
  doc["floors"][0]["sceneCount"] = 27.0;  // compared as a number
  site.document(doc);
  EXPECT_EQ(verify_site(site.root())["scenes"], 109);

  // One scene more, a floor off by one station, a floor listed twice (the later counts, in
  // the earlier place), another start scene and one multi-perspective station fewer.
  doc["scenes"].push_back({{"id", "extra"}, {"file", "extra.JPG"}});
  // The new scene needs its file and the raised sceneCount below; otherwise general findings would
  // join the curated ones.
  site.files({"panoramas/extra.JPG"});
  doc["sceneCount"] = 110;
  doc["floors"][1]["stationCount"] = 99;
  // The second eg entry replaces the 99 set above. The other floors have 17 + 23 + 9 + 1 = 50
  // stations, which leaves 16 of the 66 for eg, so 15 is one too few.
  doc["floors"].push_back({{"key", "eg"}, {"sceneCount", 28}, {"stationCount", 15}});
  // s1 is in the scene list, so only the curated start scene check objects.
  doc["startScene"] = "s1";
  // This station had two scene ids; emptying it lowers the multi-perspective count from 25 to 24.
  doc["stations"][0]["sceneIds"] = Json::array();
  site.document(doc);
  // The counts appear as the document wrote them, hence 27.0 for ug. That value is equal to the
  // expected one and is shown because the whole table is printed once a floor differs.
  EXPECT_EQ(failure(site.root()).second,
            "Website-Prüfung fehlgeschlagen:\n"
            "- MrH-Sollwerte 109 Szenen, 66 Punkte und 8 Ausschluesse werden nicht erreicht\n"
            "- MrH-Startszene ist nicht r0010588\n"
            "- MrH-Etagenzählung weicht ab: {'ug': (27.0, 17), 'eg': (28, 15), 'og': (35, 23), "
            "'dg': (15, 9), 'aussen': (4, 1)}\n"
            "- MrH-Foto-3D erwartet 25 mehrfach belegte Punkte, gefunden: 24");
}

TEST(Verify, CommandPrintsResult) {
  Site site;
  site.document(kGoodDocument);
  site.files({"panoramas/r1.jpg", "panoramas/R2.JPG", "private/r3.enc", "private/check.json",
              "assets/eg.png", "assets/og.png"});
  const std::string root = site.root().string();
  auto r = run_app({"verify", "--site", root, "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, json_text(verify_site(root)) + "\n");
  r = run_app({"verify", "--site", root});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Prüfung bestanden: 3 Panoramen, 2 Punkte, 2 Pläne, keine privaten "
            "Klartext-Panoramen.\n");

  // The document still names this plan as assets\og.png. The finding gives the floor key, not the
  // path.
  fs::remove(site.root() / "assets/og.png");
  r = run_app({"verify", "--site", root, "--json"});
  EXPECT_EQ(r.status, 2);
  // Standard output stays empty on failure even with --json; the message goes to the error stream
  // and the status is 2.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Fehler: Website-Prüfung fehlgeschlagen:\n- Etagenplan fehlt: og\n");
}

}  // namespace
}  // namespace kalvo_tour
