/*
 * Checks how a saved selection of disabled proposals and images is normalised, written, read back
 * and applied to image records. The tests go from the in-memory document to the file on disk and
 * then to the filter, with one full analyze and build run in between. Results are mostly compared
 * whole, as serialised text or complete lists, so a changed order or an extra key fails too. Tests
 * that touch the disk work in their own temporary folders and share no state. A fixed clock is
 * passed wherever the tests call write_selection directly.
 */
#include "kalvo_tour/selection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kalvo_tour/runtime_paths.hpp"
#include "support/fixed_clock.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

using testing::fixed_clock;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A missing key or a non-string element throws here, so a malformed document fails the test
// instead of passing as an empty list.
std::vector<std::string> list_of(const Json& selection, const char* key) {
  return selection.at(key).get<std::vector<std::string>>();
}


TEST(Selection, NormalisesListsByTheIdRule) {
  const std::string id160(160, 'x');
  // The limit counts raw elements, not accepted ones. Indices 0 to 99998 hold "/", index 99999
  // becomes "letztes", and "spaet" and "zu-spaet" sit at 100000 and 100001. If rejected entries
  // did not count, both of those would show up in the result.
  Json window = Json::array();
  for (int i = 0; i < 100000; ++i) window.push_back("/");  // all invalid
  window.push_back("spaet");
  window.push_back("zu-spaet");
  window[99999] = "letztes";

  struct Case {
    const char* name;
    Json list;
    std::vector<std::string> expected;
  };
  // In the first case " b " is trimmed to "b", so the later "b" is a duplicate, while "A" and "a"
  // differ as ids but tie when sorted and keep their input order. "ä" plus 159 x is 161 bytes but
  // 160 code points and stays; id160 plus "y" has 161 and goes. Numbers sort as text, hence "12"
  // before "7". The "\x83" literal ends before "eingerückt" because the letter e would otherwise
  // be read as another hex digit.
  const std::vector<Case> cases = {
      {"trim, duplicates, invalid entries, folded stable order",
       Json::array({" b ", "A", "a", "b", "", "x/y", "B"}),
       {"A", "a", "b", "B"}},
      {"length in code points", Json::array({id160, id160 + "y", "ä" + std::string(159, 'x')}),
       {id160, "ä" + std::string(159, 'x')}},
      {"whole numbers become their digits", Json::array({12, 7.0, -3}), {"-3", "12", "7"}},
      {"letters of any script and the three marks",
       Json::array({"Küche_1.2-a", "Ωmega", "\xE2\x80\x83" "eingerückt", "mit leer", "a+b"}),
       {"eingerückt", "Küche_1.2-a", "Ωmega"}},
      {"values that are no ids", Json::array({true, nullptr, Json::array({"a"}), Json::object()}),
       {}},
      {"rejected elements are not seen as duplicates", Json::array({"a b", "a", "a"}), {"a"}},
      {"only the first 100000 elements", window, {"letztes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same input goes into both lists, which must follow the same rule.
    const Json doc = normalize_selection({{"disabledProposals", c.list}, {"disabledImages", c.list}});
    EXPECT_EQ(list_of(doc, "disabledProposals"), c.expected);
    EXPECT_EQ(list_of(doc, "disabledImages"), c.expected);
  }
}

TEST(Selection, NormalisesTheDocumentShape) {
  struct Case {
    const char* name;
    Json payload;
    Json updated_at;
  };
  // A payload that is no object, or a list that is no array, yields the empty document instead of
  // an error. An empty or zero-like updatedAt becomes null, a time text keeps its own offset, and
  // 17 becomes the text "17".
  const std::vector<Case> cases = {
      {"array", Json::array({"a"}), nullptr},
      {"string", "a", nullptr},
      {"number", 5, nullptr},
      {"null", nullptr, nullptr},
      {"object without lists", {{"extra", 1}}, nullptr},
      {"list given as text", {{"disabledProposals", "a"}}, nullptr},
      {"empty time", {{"updatedAt", ""}}, nullptr},
      {"false", {{"updatedAt", false}}, nullptr},
      {"zero", {{"updatedAt", 0}}, nullptr},
      {"empty array", {{"updatedAt", Json::array()}}, nullptr},
      {"time text kept", {{"updatedAt", "2024-01-21T14:03:05+01:00"}}, "2024-01-21T14:03:05+01:00"},
      {"other value as text", {{"updatedAt", 17}}, "17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json doc = normalize_selection(c.payload);
    // Comparing the text also pins the key order and the difference between null, a number and a
    // string.
    EXPECT_EQ(json_text(doc, JsonStyle::Compact),
              json_text(Json{{"schemaVersion", 1},
                             {"disabledProposals", Json::array()},
                             {"disabledImages", Json::array()},
                             {"updatedAt", c.updated_at}},
                        JsonStyle::Compact));
  }
  // schemaVersion is forced and unknown keys are dropped.
  const Json doc = normalize_selection(
      {{"schemaVersion", 9}, {"foo", 1}, {"disabledImages", {"r1"}}, {"disabledProposals", {}}});
  EXPECT_EQ(json_text(doc, JsonStyle::Compact),
            R"({"schemaVersion": 1, "disabledProposals": [], "disabledImages": ["r1"], )"
            R"("updatedAt": null})");
}

TEST(Selection, WriteStampsTimeAndReplacesTheFileWhole) {
  TempDir dir;
  // Neither "neu" nor its subfolder is made here, so the save has to create the missing parents
  // itself.
  const fs::path report = dir / "neu" / "rundgang-vorschlaege";
  const Json written = write_selection(
      report, {{"disabledProposals", {"zeitraffer-punkt-001-01", "a/b"}},
               {"updatedAt", "1999-01-01T00:00:00+00:00"}},
      fixed_clock());

  // The file must be exactly the returned document plus one newline, with no carriage returns and
  // no temporary file left beside it.
  const std::string text = read_text(report / SELECTION_FILENAME);
  EXPECT_EQ(text, json_text(written) + "\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_FALSE(fs::exists(report / SELECTION_TEMP_FILENAME));
  // A time supplied by the caller must not survive; the save puts its own in place.
  EXPECT_NE(written["updatedAt"], "1999-01-01T00:00:00+00:00");
  EXPECT_EQ(written["updatedAt"].get<std::string>().size(), 25u);  // ...THH:MM:SS+HH:MM
  EXPECT_EQ(list_of(written, "disabledProposals"),
            std::vector<std::string>{"zeitraffer-punkt-001-01"});
  // Loading normalises again, so this also requires that normalising a finished document changes
  // nothing.
  EXPECT_EQ(load_selection(report), written);
}

TEST(Selection, LoadFallsBackToTheEmptySelection) {
  const Json empty = empty_selection();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Most inputs carry the id "a" in readable form, so a loader that salvaged part of a damaged
  // file would return it and fail the comparison. 1e400 is valid JSON grammar but exceeds the
  // range of a double. The 100000 nested arrays would strain the stack of a parser that recurses
  // once per level.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{\"disabledImages\": [\"a\"]}"},
      {"invalid JSON", "{\"disabledImages\": [\"a\"]"},
      {"invalid UTF-8", "{\"disabledImages\": [\"a\xFF\"]}"},
      {"wrong shape", "[\"a\"]"},
      {"number out of range", "{\"disabledImages\": [\"a\"], \"updatedAt\": 1e400}"},
      {"nested far too deep", "{\"disabledImages\": [\"a\"], \"updatedAt\": " +
                                  std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / SELECTION_FILENAME, c.bytes);
    EXPECT_EQ(load_selection(dir.path()), empty);
  }
  TempDir dir;
  EXPECT_EQ(load_selection(dir.path()), empty);  // no file
  // A missing file is the normal state before the first save, so it gives no problem text.
  EXPECT_EQ(read_stored_selection(dir.path()).problem, "");
  fs::create_directory(dir / SELECTION_FILENAME);
  EXPECT_EQ(load_selection(dir.path()), empty);  // not a regular file
}

TEST(Selection, StoredFileThatCannotBeUsedIsNamed) {
  const std::string usable = R"({"disabledImages": ["a"]})";
  TempDir outside;
  write_text(outside / "fremd.json", usable);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string problem;  ///< "{file}" stands for the selection file's path.
  };
  // The lambdas hold references to usable and outside, which must therefore outlive this table.
  // Each case starts from content that would be accepted by itself, so the rejection must come
  // from the link, the size or the trailing bytes. A reader that stopped at the NUL would see
  // valid JSON in the last case.
  const Case cases[] = {
      {"a link to a file elsewhere",
       [&](const fs::path& file) { fs::create_symlink(outside / "fremd.json", file); },
       "Die gespeicherte Auswahl ist keine gewöhnliche Datei und wird nicht verwendet. ({file})"},
      {"2.5 GiB (a sparse file)",
       [&](const fs::path& file) {
         write_text(file, usable);
         // The first factor is widened because the product, 2684354560, does not fit a 32-bit int.
         // Growing the file appends zero bytes without the test having to write them.
         fs::resize_file(file, std::uintmax_t{5} * 512 * 1024 * 1024);
       },
       "Die gespeicherte Auswahl ist größer als 16 MiB und wird nicht verwendet. ({file})"},
      {"garbage after a NUL",
       [&](const fs::path& file) { write_text(file, usable + std::string(1, '\0') + "]]"); },
       "Die gespeicherte Auswahl ist kein gültiges JSON und wird nicht verwendet. ({file})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / SELECTION_FILENAME;
    c.make(file);
    const StoredSelection stored = read_stored_selection(dir.path());
    EXPECT_EQ(stored.document, empty_selection());
    std::string problem = c.problem;
    // 6 is the length of "{file}". A problem text without that marker would make replace throw, as
    // find would return npos.
    problem.replace(problem.find("{file}"), 6, file.string());
    EXPECT_EQ(stored.problem, problem);
    EXPECT_EQ(load_selection(dir.path()), empty_selection());
  }
  // Counter-check: the same content in a plain file is accepted without a problem text.
  TempDir dir;
  write_text(dir / SELECTION_FILENAME, usable);
  EXPECT_EQ(read_stored_selection(dir.path()).problem, "");
  EXPECT_EQ(list_of(read_stored_selection(dir.path()).document, "disabledImages"),
            std::vector<std::string>{"a"});
}

TEST(Selection, BuildSaysWhyAHugeSelectionFileIsNotUsed) {
  // 2.5 GiB in the place of the saved selection: the build names it, uses none, and its
  // memory stays small.
  TempDir dir;
  const fs::path shoot = dir / "Fotos";
  testing::write_photos(
      shoot, {{"R0010001.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
              {"R0010002.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:00:20"}}});
  // The output folder's own name: in development mode its backups live below the source tree
  // under that name, and go with the test.
  const fs::path site = dir / ("Rundgang-" + dir.path().filename().string());
  // A destructor does the cleanup because a failing ASSERT returns early from the test. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  struct Backups {
    fs::path root;
    ~Backups() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } backups{backup_root_for(site)};
  // ASSERT rather than EXPECT, since the steps below build on the result of a successful analyze.
  ASSERT_EQ(testing::run_app({"analyze", "--images", shoot.string(), "--output", site.string()})
                .status,
            0);
  const fs::path file = site / "rundgang-vorschlaege" / SELECTION_FILENAME;
  write_text(file, R"({"disabledImages": ["r0010001"]})");
  fs::resize_file(file, std::uintmax_t{5} * 512 * 1024 * 1024);
  const auto run = testing::run_app_raw(
      {"build", "--images", shoot.string(), "--output", site.string()});
  // An unusable selection is reported on standard output but does not make the build fail.
  EXPECT_EQ(run.status, 0) << run.err;
  // The message carries the resolved path, so the expectation needs canonical in case the
  // temporary folder is itself reached through a link.
  EXPECT_NE(run.out.find("Die gespeicherte Auswahl ist größer als 16 MiB und wird nicht "
                         "verwendet. (" + fs::canonical(file).string() + ")\n"),
            std::string::npos)
      << run.out;
  // The limit is 400 MiB in kilobytes, far below the 2.5 GiB that reading the file whole would
  // take.
  EXPECT_LT(run.peak_memory_kb, 400 * 1024);
}

TEST(Selection, WriteNeverFollowsALinkOutOfTheFolder) {
  // Links planted at the temporary and at the final name: the save replaces them with files
  // of the folder, and the files they point to stay as they were.
  TempDir outside;
  write_text(outside / "a.txt", "fremd a");
  write_text(outside / "b.txt", "fremd b");
  TempDir dir;
  // Opening this name for plain writing would follow the link and overwrite a.txt.
  fs::create_symlink(outside / "a.txt", dir / SELECTION_TEMP_FILENAME);
  fs::create_symlink(outside / "b.txt", dir / SELECTION_FILENAME);
  const Json written = write_selection(dir.path(), Json::parse(R"({"disabledImages": ["x"]})"),
                                       fixed_clock());
  EXPECT_EQ(read_text(outside / "a.txt"), "fremd a");
  EXPECT_EQ(read_text(outside / "b.txt"), "fremd b");
  EXPECT_FALSE(fs::is_symlink(dir / SELECTION_FILENAME));
  // symlink_status looks at the name itself. Plain exists would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / SELECTION_TEMP_FILENAME)));
  EXPECT_EQ(load_selection(dir.path()), written);
}

TEST(Selection, FilterAppliesProposalRulesBeforeImageRules) {
  // "shared" belongs to both named proposals. The other entries are edge cases: an empty id, an
  // element that is no object, and a proposal without sceneIds.
  const Json analysis = {
      {"proposals",
       {{{"id", "aufnahmeort-punkt-001-01"}, {"sceneIds", {"a", "b", "shared"}}},
        {{"id", "zeitraffer-punkt-002-01"}, {"sceneIds", {"c", "d", "shared"}}},
        {{"id", ""}, {"sceneIds", {"e"}}},
        "not an object",
        {{"id", "ohne-bilder"}}}}};
  std::vector<ImageRecord> records;
  for (const char* id : {"a", "b", "c", "d", "e", "shared", "lonely"}) {
    records.push_back(ImageRecord{.source = std::string("/fotos/") + id + ".jpg", .scene_id = id});
  }
  // "c" is hit by both rules, by its own id and through its proposal. The empty string must not
  // disable the proposal whose id is empty.
  const Json selection = {{"disabledProposals", {"zeitraffer-punkt-002-01", ""}},
                          {"disabledImages", {"b", "c", "e"}}};

  const SelectionFilterResult result = filter_records_by_selection(analysis, records, selection);

  std::vector<std::string> kept;
  for (const auto& record : result.kept) kept.push_back(record.scene_id);
  // "shared" stays because one of its two proposals is still enabled.
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "shared"}));
  // Entries follow the order of the records. "c" gets the proposal reason because that rule comes
  // first, whereas "e" gets the image reason, which shows that the empty id disabled nothing.
  const std::vector<ExcludedImage> expected = {
      {"/fotos/b.jpg", "Bild wurde im Vorschlag ausgegraut"},
      {"/fotos/c.jpg", "ganzer Vorschlag wurde ausgegraut"},
      {"/fotos/d.jpg", "ganzer Vorschlag wurde ausgegraut"},
      {"/fotos/e.jpg", "Bild wurde im Vorschlag ausgegraut"},
      {"/fotos/lonely.jpg", "kein qualifizierter Aufnahmeort oder Zeitraffer"},
  };
  EXPECT_EQ(result.excluded, expected);

  // An empty selection removes exactly the images outside every proposal.
  const auto open = filter_records_by_selection(analysis, records, nullptr);
  // The six are a, b, c, d, e and shared; "e" counts as covered although its proposal has an empty
  // id.
  EXPECT_EQ(open.kept.size(), 6u);
  ASSERT_EQ(open.excluded.size(), 1u);
  EXPECT_EQ(open.excluded[0].reason, "kein qualifizierter Aufnahmeort oder Zeitraffer");
}

}  // namespace
}  // namespace kalvo_tour
