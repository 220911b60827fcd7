/*
 * Tests the support helpers, from numbers, text and JSON to file writing, folder swaps, child
 * processes and the ordered worker pool. Most tests run a table of cases and name the current one
 * with SCOPED_TRACE. Where the result on disk cannot show what happened, the tests step in
 * between: a replacement fsync records which paths were flushed, a substitute swap file system
 * records its calls and fails at a chosen one, and a hook refuses new threads. Tests that alter
 * the signal mask or set that hook put them back, since later tests run in the same process.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/declination.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/folder_swap.hpp"
#include "kalvo_tour/support/hash.hpp"
#include "kalvo_tour/support/json.hpp"
#include "kalvo_tour/support/numbers.hpp"
#include "kalvo_tour/support/parallel.hpp"
#include "kalvo_tour/support/process.hpp"
#include "kalvo_tour/support/text.hpp"
#include "support/temp_dir.hpp"

// Every fsync of this test program passes through here on its way to the C library, so that a
// test can see which files and folders were made durable.
namespace {
// fsync can be called from several threads at once, so both the recording and the reading of the
// list take this lock.
std::mutex g_synced_mutex;
std::vector<std::string> g_synced;  // paths of the synced descriptors, in order

// Returns a copy, so the caller can examine it without the lock while later flushes go on being
// recorded.
std::vector<std::string> synced_paths() {
  std::lock_guard<std::mutex> guard(g_synced_mutex);
  return g_synced;
}
}  // namespace

// A definition in the executable is found before the one in the shared C library. It needs C
// linkage and exactly this signature to take that place.
extern "C" int fsync(int fd) {
  // RTLD_NEXT looks up the definition that follows this one; calling fsync by name here would
  // recurse without end. The lookup is done once.
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
  // readlink writes no final NUL, so the length it returns is used. If it fails nothing is
  // recorded, but the flush below still takes place.
  if (length > 0) {
    std::lock_guard<std::mutex> guard(g_synced_mutex);
    g_synced.emplace_back(target, static_cast<std::size_t>(length));
  }
  return real(fd);
}

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reference values of the World Magnetic Model 2025 (its published coefficients evaluated by an
// independent implementation), in degrees east.
TEST(Declination, MatchesTheWorldMagneticModel) {
  const struct {
    double year, latitude, longitude, declination;
  } cases[] = {
      {2025.0, 52.52, 13.405, 4.94},   // Berlin
      {2026.0, 47.37, 8.54, 3.55},     // Zürich
      {2027.5, 53.55, 9.99, 4.42},     // Hamburg
      {2025.5, 40.71, -74.0, -12.52},  // New York
      {2025.5, -33.87, 151.2, 12.80},  // Sydney
      {2028.0, 64.15, -21.94, -10.69}, // Reykjavík
      {2025.0, 0.0, 0.0, -4.02},
      {2029.9, -60.0, -70.0, 15.61},
      {2024.36, 48.137, 11.576, 4.07},  // before the model's epoch: its yearly change goes back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.latitude << ", " << c.longitude << " in " << c.year);
    // The reference values are rounded to two decimals, which alone allows a difference of 0.005;
    // the tolerance leaves just a little more.
    EXPECT_NEAR(magnetic_declination(c.latitude, c.longitude, c.year), c.declination, 0.006);
  }
  // At the pole no direction is north, so a declination has no meaning there, and exactly 0.0 is
  // expected instead of some arbitrary angle.
  EXPECT_EQ(magnetic_declination(90.0, 0.0, 2026.0), 0.0);
}

TEST(Json, NumberForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {300.0, "300.0"},
      {0.753, "0.753"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.0001, "0.0001"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {2.675, "2.675"},
      {0.1 + 0.2, "0.30000000000000004"},
      // JSON has no such numbers: strict readers (browsers among them) refuse the token.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_number_text(c.value), c.text);
  }
}

TEST(Json, IndentedAndCompactLayout) {
  Json doc = Json::object();
  // The same number once as an integer and once as a double: the first is written "300", the
  // second "300.0". The keys are not in alphabetical order, so the expected text also shows that
  // insertion order is kept.
  doc["zahl"] = 300;
  doc["wert"] = 300.0;
  doc["name"] = "Küche \"A\"\n";
  doc["leer"] = Json::object();
  doc["liste"] = Json::array({1, true, nullptr, Json::array()});
  EXPECT_EQ(json_text(doc),
            "{\n"
            "  \"zahl\": 300,\n"
            "  \"wert\": 300.0,\n"
            "  \"name\": \"Küche \\\"A\\\"\\n\",\n"
            "  \"leer\": {},\n"
            "  \"liste\": [\n"
            "    1,\n"
            "    true,\n"
            "    null,\n"
            "    []\n"
            "  ]\n"
            "}");
  // Compact drops the line breaks and the indentation but keeps one space after each colon and
  // comma.
  EXPECT_EQ(json_text(doc, JsonStyle::Compact),
            "{\"zahl\": 300, \"wert\": 300.0, \"name\": \"Küche \\\"A\\\"\\n\", \"leer\": {}, "
            "\"liste\": [1, true, null, []]}");
}

// Depth 3 gives "[[[]]]": the innermost array is empty, and `depth` counts it.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(Json, ParseRefusesWhatIsNotStrictJson) {
  // `byte` counts from 1 over the whole text, line and column from 1 as well. In "very deep" the
  // text before the arrays has 14 bytes and its object is level 1, so the 512th bracket opens
  // level 513 and stands at byte 14 + 512 = 526. Input that ends too early is reported one past
  // its last byte.
  const struct {
    std::string name, text, message;
    std::size_t byte;
  } refused[] = {
      {"byte order mark", "\xEF\xBB\xBF{}",
       "Byte-Order-Markierung vor dem JSON-Text in Zeile 1, Spalte 1", 1},
      {"too deep", nested_arrays(JSON_MAX_DEPTH + 1),
       "JSON zu tief verschachtelt (mehr als 512 Ebenen) in Zeile 1, Spalte 513", 513},
      {"very deep", "{\"updatedAt\": " + nested_arrays(23000) + "}",
       "JSON zu tief verschachtelt (mehr als 512 Ebenen) in Zeile 1, Spalte 526", 526},
      {"number overflow", "{\"a\":\n 1e400}",
       "Zahl außerhalb des darstellbaren Bereichs in Zeile 2, Spalte 2", 8},
      {"negative overflow", "[-1e400]",
       "Zahl außerhalb des darstellbaren Bereichs in Zeile 1, Spalte 2", 2},
      {"syntax", "{\"a\" 1}", "JSON-Syntaxfehler in Zeile 1, Spalte 6", 6},
      {"end of input", "{\"a\": [1,", "unerwartetes Ende des JSON-Textes in Zeile 1, Spalte 10",
       10},
      {"second value", "{} {}", "JSON-Syntaxfehler in Zeile 1, Spalte 4", 4},
      {"comment", "// x\n{}", "JSON-Syntaxfehler in Zeile 1, Spalte 1", 1},
      {"invalid UTF-8", "[\"\xff\"]", "ungültiges UTF-8 im JSON-Text in Zeile 1, Spalte 3", 3},
      {"empty", "", "unerwartetes Ende des JSON-Textes in Zeile 1, Spalte 1", 1},
      // The library's parser stops at a NUL as if the text ended there.
      {"NUL and garbage", std::string("{}\n", 3) + '\0' + "]]", "NUL-Zeichen im JSON-Text in Zeile 2, Spalte 1", 4},
      {"NUL inside a string", std::string("[\"a") + '\0' + "\"]", "NUL-Zeichen im JSON-Text in Zeile 1, Spalte 4", 4},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      parse_json(c.text);
      // Reached only when the parser threw nothing. An exception of another type passes the
      // handler below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const JsonParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.byte(), c.byte);
      EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
    }
  }
  // The limit itself is fine, and brackets inside strings are no nesting.
  EXPECT_EQ(parse_json(nested_arrays(JSON_MAX_DEPTH)).dump(), nested_arrays(JSON_MAX_DEPTH));
  // Far more brackets than the nesting limit, followed by an escaped quote: code that counts
  // levels must not take that quote for the end of the string.
  const std::string brackets(5000, '[');
  EXPECT_EQ(parse_json("[\"" + brackets + "\\\"\"]")[0], brackets + "\"");
  EXPECT_EQ(parse_json(" {\"b\": 1e300, \"a\": [true]}\n").dump(), R"({"b":1e+300,"a":[true]})");
}

TEST(Json, WrittenTextIsAlwaysStrictJson) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Json doc = Json::object();
  doc["altitude"] = inf;
  doc["values"] = Json::array({nan, -inf, 1.5});
  // The name is split into two literals because a hex escape takes every hex digit that follows;
  // in one piece the "1" would become part of "\xfe".
  doc["file"] =
      "R00\xff\xfe"
      "1.jpg";
  doc["Bad\xc3"] = "Küche";
  // These three bytes encode a surrogate, which UTF-8 does not allow. Each byte is replaced on its
  // own, hence three replacement characters in the expected text.
  doc["surrogate"] = "\xED\xA0\x80";
  const std::string text = json_text(doc, JsonStyle::Compact);
  EXPECT_EQ(text,
            "{\"altitude\": null, \"values\": [null, null, 1.5], \"file\": \"R00\uFFFD\uFFFD"
            "1.jpg\", "
            "\"Bad\uFFFD\": \"Küche\", \"surrogate\": \"\uFFFD\uFFFD\uFFFD\"}");
  EXPECT_NO_THROW(parse_json(text));
  EXPECT_NO_THROW(parse_json(json_text(doc)));

  // Nesting is bounded on writing too: the deepest readable document is writable, one level
  // more is refused instead of running the stack out.
  Json deep = Json::array();
  // `deep` starts with one level and the loop adds JSON_MAX_DEPTH - 1, which reaches the limit
  // exactly; the array wrapped around it afterwards is the one level too many.
  for (int i = 1; i < JSON_MAX_DEPTH; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(json_text(deep, JsonStyle::Compact), nested_arrays(JSON_MAX_DEPTH));
  deep = Json::array({std::move(deep)});
  EXPECT_THROW(json_text(deep), Error);
}

TEST(Json, FileHasFinalLineFeedAndRoundTrips) {
  TempDir dir;
  Json doc = {{"b", 1}, {"a", "Straße"}};
  write_json_file(dir / "x.json", doc);
  EXPECT_EQ(testing::read_text(dir / "x.json"), "{\n  \"b\": 1,\n  \"a\": \"Straße\"\n}\n");
  EXPECT_EQ(read_json_file(dir / "x.json"), doc);
  // write_json_file does not create missing parent folders, unlike the test helper write_text.
  EXPECT_THROW(write_json_file(dir / "missing" / "x.json", doc), Error);
}

TEST(Json, FilesAreReadOnlyUpToTheirLimit) {
  TempDir dir;
  testing::write_text(dir / "klein.json", "[1, 2]");
  // "[1, 2]" has six bytes, so a limit of 6 still admits it; the loop below uses 5 to see it
  // refused.
  EXPECT_EQ(read_json_file(dir / "klein.json", 6), Json({1, 2}));
  EXPECT_EQ(read_bounded_file(dir / "klein.json", 6), "[1, 2]");
  // A sparse file far beyond the limit is refused by its size, without being read.
  testing::write_text(dir / "gross.json", "[");
  std::filesystem::resize_file(dir / "gross.json", std::uintmax_t{3} * 1024 * 1024 * 1024);
  for (const char* name : {"klein.json", "gross.json"}) {
    SCOPED_TRACE(name);
    const std::uintmax_t limit = std::string(name) == "klein.json" ? 5 : JSON_FILE_MAX_BYTES;
    try {
      read_json_file(dir / name, limit);
      ADD_FAILURE() << "read";
    } catch (const FileTooLargeError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
      // The limit is shown in whole MiB by integer division, so the limit of 5 bytes appears as "0
      // MiB" in the expected message.
      EXPECT_EQ(std::string(e.what()), "Datei ist größer als " +
                                           std::to_string(limit / (1024 * 1024)) +
                                           " MiB: " + (dir / name).string());
    }
  }
  EXPECT_THROW(read_bounded_file(dir / "fehlt.json", 10), Error);
}

TEST(Hash, Sha256InOneGoAndInBlocks) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a') + std::string("\0x", 2),
       "" /* compared with the blockwise digest only */},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    const std::string whole = sha256_hex(c.input);
    // The third input has no fixed digest; it is there for its length and its NUL byte, and only
    // the two ways of hashing are compared.
    if (*c.hex) EXPECT_EQ(whole, c.hex);
    Sha256 blocks;
    // Pieces of 7 bytes do not fit evenly into SHA-256's blocks of 64, so bytes must be carried
    // over between calls. The input of 1002 bytes ends with a piece of a single byte, and the
    // empty input is hashed without any add().
    for (std::size_t at = 0; at < c.input.size(); at += 7) {
      blocks.add(std::string_view(c.input).substr(at, 7));
    }
    EXPECT_EQ(blocks.hex(), whole);
  }
}

TEST(Numbers, RoundingTiesToEvenOnTheExactDouble) {
  EXPECT_EQ(round_to(2.675, 2), 2.67);  // 2.675 is stored just below the tie
  EXPECT_EQ(round_to(0.125, 2), 0.12);  // an exact tie goes to even
  // 0.375 is stored exactly, so 37.5 is a true tie and goes up to the even 38, where 12.5 above
  // goes down to 12.
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(round_to(1.0383333, 4), 1.0383);
  // The double nearest to -1.005 lies slightly closer to zero, so this is no tie and it rounds to
  // -1.0.
  EXPECT_EQ(round_to(-1.005, 2), -1.0);
  EXPECT_EQ(round_int(2.5), 2);
  EXPECT_EQ(round_int(3.5), 4);
  EXPECT_EQ(round_int(-0.5), 0);
  EXPECT_EQ(round_int(2.51), 3);
}

TEST(Text, SlugCasefoldTrim) {
  // The second argument is the fallback for a name of which nothing usable remains, as with "---"
  // below. A letter such as "ü" becomes a hyphen, while "ß" is folded to "ss" and survives.
  EXPECT_EQ(slug("Küche 1", "x"), "k-che-1");
  EXPECT_EQ(slug("Straße", "x"), "strasse");
  EXPECT_EQ(slug("---", "ebene"), "ebene");
  EXPECT_EQ(slug("  R0010001 ", "x"), "r0010001");
  EXPECT_EQ(casefold("ÄÖÜ Straße"), "äöü strasse");
  // The no-break space takes two bytes in UTF-8, so trimming has to work on characters rather than
  // single bytes.
  EXPECT_EQ(trim("\u00a0 EG \t"), "EG");
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(is_letter_or_digit(U'ß'));
  // An Arabic-Indic digit: the test goes by Unicode classes, not by ASCII ranges.
  EXPECT_TRUE(is_letter_or_digit(U'٣'));
  EXPECT_FALSE(is_letter_or_digit(U'-'));
  EXPECT_EQ(code_point_count("Küche"), 5u);
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
  EXPECT_EQ(sanitize_utf8("a\xff"), "a\xEF\xBF\xBD");
}

TEST(Clock, Forms) {
  // The last argument is in microseconds. 123987 must be cut to ".123" for milliseconds; rounding
  // would give ".124".
  const LocalTime t = make_local_time(2024, 1, 21, 14, 3, 5, 123987);
  EXPECT_EQ(iso_millis(t), "2024-01-21T14:03:05.123");
  EXPECT_EQ(iso_seconds(t), "2024-01-21T14:03:05");
  // iso_auto writes the fraction only when there is one, as the next line shows with zero
  // microseconds.
  EXPECT_EQ(iso_auto(t), "2024-01-21T14:03:05.123987");
  EXPECT_EQ(iso_auto(make_local_time(2024, 1, 21, 14, 3, 5)), "2024-01-21T14:03:05");
  EXPECT_EQ(german_date(t), "21.01.2024");
  EXPECT_EQ(clock_time(t), "14:03:05");
  EXPECT_EQ(backup_stamp(t), "20240121-140305");
  EXPECT_DOUBLE_EQ(seconds_between(t, make_local_time(2024, 1, 21, 14, 4, 5, 123987)), 60.0);
  EXPECT_EQ(parse_iso_local("2024-01-21T14:03:05.123987"), t);
  // A day the month does not have is refused instead of being carried over into March.
  EXPECT_FALSE(parse_iso_local("2024-02-30T00:00:00").has_value());
}

TEST(Clock, NowWithOffsetFromAFixedClock) {
  // The zone is fixed so that the expected offsets hold on every machine; tzset makes the C
  // library take up the changed variable.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2024-01-21T13:03:05Z is 14:03:05 in Berlin (winter time), 2024-07-01T10:00:00Z is 12:00.
  const auto winter = std::chrono::sys_days{std::chrono::year{2024} / 1 / 21} +
                      std::chrono::hours{13} + std::chrono::minutes{3} + std::chrono::seconds{5};
  const auto summer = std::chrono::sys_days{std::chrono::year{2024} / 7 / 1} + std::chrono::hours{10};
  EXPECT_EQ(now_iso_offset([&] { return winter; }), "2024-01-21T14:03:05+01:00");
  EXPECT_EQ(now_iso_offset([&] { return summer; }), "2024-07-01T12:00:00+02:00");
  EXPECT_EQ(backup_stamp(now_local([&] { return winter; })), "20240121-140305");
  unsetenv("TZ");
  tzset();
}

TEST(Files, AtomicWriteMoveCopy) {
  TempDir dir;
  atomic_write(dir / "a.txt", "eins");
  // The optional third argument sets the temporary name, which the checks below need to know in
  // order to look for leftovers there.
  atomic_write(dir / "a.txt", "zwei", ".a.tmp");
  EXPECT_EQ(testing::read_text(dir / "a.txt"), "zwei");
  EXPECT_FALSE(fs::exists(dir / ".a.tmp"));
  // A link planted at the temporary name leaves its target alone.
  testing::write_text(dir / "fremd.txt", "fremd");
  fs::create_symlink(dir / "fremd.txt", dir / ".a.tmp");
  atomic_write(dir / "a.txt", "drei", ".a.tmp");
  EXPECT_EQ(testing::read_text(dir / "a.txt"), "drei");
  EXPECT_EQ(testing::read_text(dir / "fremd.txt"), "fremd");
  // symlink_status asks about the entry itself instead of following it, so a link still lying
  // there would be noticed whatever it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".a.tmp")));

  testing::write_text(dir / "src" / "sub" / "b.txt", "bild");
  // A time two days back cannot be mistaken for the moment of copying, so equality shows that the
  // copy took over the original time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(dir / "src" / "sub" / "b.txt", old_time);
  copy_tree(dir / "src", dir / "copy");
  EXPECT_EQ(fs::last_write_time(dir / "copy" / "sub" / "b.txt"), old_time);
  fs::rename(dir / "src", dir / "moved");

  // The plain name is taken if it is free, otherwise numbering starts at 2 and goes on past names
  // already in use.
  EXPECT_EQ(first_free_name(dir.path(), "moved"), dir / "moved-2");
  fs::create_directory(dir / "moved-2");
  EXPECT_EQ(first_free_name(dir.path(), "moved"), dir / "moved-3");
  EXPECT_EQ(first_free_name(dir.path(), "frei"), dir / "frei");
}

// A replaced file survives a power cut only when its folder, which holds the new name, is
// flushed after the rename as well.
TEST(Files, AtomicWriteFlushesTheFileAndThenItsFolder) {
  TempDir dir;
  // The recorded paths come from links in /proc, which are fully resolved; without canonical() the
  // comparison would fail where the temporary folder is reached through a link.
  const fs::path folder = fs::canonical(dir.path());
  // The list is shared by all tests and only grows, so the entries from this position on are the
  // ones made by this write.
  const std::size_t before = synced_paths().size();
  atomic_write(folder / "auswahl.json", "{}\n", ".auswahl.json.tmp");
  const auto synced = synced_paths();
  const std::vector<std::string> ours(synced.begin() + static_cast<std::ptrdiff_t>(before),
                                      synced.end());
  // The file must be recorded under its temporary name: had it been flushed after the rename, its
  // final name would stand here.
  EXPECT_EQ(ours,
            (std::vector<std::string>{(folder / ".auswahl.json.tmp").string(), folder.string()}));
}

// Names and contents of the files directly in `folder` (without the swap's own entries).
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : content_entries(folder))
    files[entry.filename().string()] = testing::read_text(entry);
  return files;
}

void write_files(const fs::path& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) testing::write_text(folder / name, text);
}

// The staging and swap of a folder's entries: the folder itself stays (same inode and mode).
TEST(Files, FolderReplacementSwapsTheEntriesAndKeepsTheFolder) {
  TempDir dir;
  const fs::path target = dir / "bericht";
  {
    // The block matters: leaving it runs the destructor, which clears away the staging folder if
    // commit() has not been called.
    FolderReplacement fresh(target);
    EXPECT_EQ(fresh.staging(), target / ".kalvo-neu");
    EXPECT_EQ(fresh.retired(), target / ".kalvo-alt");
    EXPECT_TRUE(fresh.recover().empty());
    testing::write_text(fresh.begin() / "a.txt", "eins");
    EXPECT_FALSE(fs::exists(target / "a.txt"));
    EXPECT_FALSE(fresh.commit());  // nothing was there before
  }
  EXPECT_EQ(contents_of(target), (std::map<std::string, std::string>{{"a.txt", "eins"}}));
  // contents_of() leaves the swap's own entries out, so the raw entries are counted here as well:
  // just "a.txt", with no staging folder, retired folder or record beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
  {
    FolderReplacement first(dir / "neu");
    testing::write_text(first.begin() / "a.txt", "halb");
  }  // a first run ended before commit(): not even the folder it made is left
  EXPECT_FALSE(fs::exists(dir / "neu"));
  {
    FolderReplacement failed(target);
    testing::write_text(failed.begin() / "a.txt", "halb");
  }  // ended before commit(): the entries stay, the staging folder goes
  EXPECT_EQ(contents_of(target), (std::map<std::string, std::string>{{"a.txt", "eins"}}));
  EXPECT_FALSE(fs::exists(target / ".kalvo-neu"));

  // Includes the set-group-ID bit, which a newly made folder in place of this one would not get by
  // itself.
  fs::permissions(target, fs::perms(02770));
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  {
    FolderReplacement second(target);
    testing::write_text(second.begin() / "a.txt", "zwei");
    testing::write_text(second.staging() / "sub" / "b.txt", "b");
    // commit() hands out the folder with the previous entries, which stays until the caller has
    // dealt with it.
    const auto previous = second.commit();
    ASSERT_TRUE(previous);
    EXPECT_EQ(testing::read_text(*previous / "a.txt"), "eins");
    EXPECT_EQ(testing::read_text(target / "a.txt"), "zwei");
    EXPECT_EQ(testing::read_text(target / "sub" / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(second.staging()));
    EXPECT_FALSE(fs::exists(second.record()));
  }
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The same inode shows that this is still the same folder and not a new one renamed into its
  // place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 02770u);
}

// Leftovers of a run stopped at each moment of writing and swapping, and what recover() makes of
// them: afterwards the folder holds exactly the previous entries or exactly the new ones, and
// the previous ones are handed out for their backup.
TEST(Files, FolderReplacementRecoversFromEveryMoment) {
  using Files = std::map<std::string, std::string>;
  // The second form of record lists the new entries. Together with the staging folder it settles
  // what an entry in the target is: a listed name no longer in staging is already the new one,
  // anything else is still the old one.
  static constexpr const char* NAMED = R"({"version": 2, "entries": ["f.txt", "nur-neu.txt"]})";
  const Files old_files = {{"f.txt", "alt"}, {"nur-alt.txt", "alt"}};
  const Files new_files = {{"f.txt", "neu"}, {"nur-neu.txt", "neu"}};
  struct Case {
    const char* moment;
    Files target, staging, retired;
    const char* record;  // the swap record (a phase of the earlier version, or JSON), or none
    bool new_in_place;   // else the previous entries are in place
  };
  // The one-word records tell what the target still holds. With "alt" its remaining entries are
  // old: in "halfway retiring", f.txt has to join nur-alt.txt in the retired folder before both
  // staged files move up. With "neu" they are already new, so in "halfway raising" f.txt stays and
  // only nur-neu.txt follows. Without any record a staging folder is an unfinished run and is
  // dropped.
  const std::vector<Case> cases = {
      {"while writing", old_files, {{"f.txt", "ne"}}, {}, nullptr, false},
      {"record written, nothing moved", old_files, new_files, {}, "alt", true},
      {"halfway retiring", {{"f.txt", "alt"}}, new_files, {{"nur-alt.txt", "alt"}}, "alt", true},
      {"all retired", {}, new_files, old_files, "alt", true},
      {"halfway raising", {{"f.txt", "neu"}}, {{"nur-neu.txt", "neu"}}, old_files, "neu", true},
      {"all raised", new_files, {}, old_files, "neu", true},
      {"after the swap, before the backup", new_files, {}, old_files, nullptr, true},
      {"a broken record", old_files, new_files, {}, "", true},
      // The record names the new entries, so an entry is new once it left the staging folder.
      {"named: nothing moved", old_files, new_files, {}, NAMED, true},
      {"named: one retired", {{"f.txt", "alt"}}, new_files, {{"nur-alt.txt", "alt"}}, NAMED,
       true},
      {"named: one raised beside an old one",
       {{"f.txt", "alt"}, {"nur-neu.txt", "neu"}},
       {{"f.txt", "neu"}},
       {{"nur-alt.txt", "alt"}},
       NAMED,
       true},
      {"named: all raised", new_files, {}, old_files, NAMED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    TempDir root;
    FolderReplacement replacement(root / "ziel");
    fs::create_directories(replacement.target());
    write_files(replacement.target(), c.target);
    // write_files makes no folder for an empty map, but while a record exists the staging folder
    // does too, even with nothing left in it.
    if (!c.staging.empty() || c.record) fs::create_directories(replacement.staging());
    write_files(replacement.staging(), c.staging);
    write_files(replacement.retired(), c.retired);
    if (c.record) testing::write_text(replacement.record(), std::string(c.record) + "\n");

    const auto left = replacement.recover();
    EXPECT_EQ(contents_of(replacement.target()), c.new_in_place ? new_files : old_files);
    EXPECT_FALSE(fs::exists(replacement.staging()));
    EXPECT_FALSE(fs::exists(replacement.record()));
    // The previous entries are handed out only when the new ones took their place; otherwise they
    // are still in the target and nothing needs a backup.
    ASSERT_EQ(left.size(), c.new_in_place ? 1u : 0u);
    if (!left.empty()) EXPECT_EQ(contents_of(left.front()), old_files);
  }
  // An empty retired folder is tidied away.
  TempDir root;
  FolderReplacement replacement(root / "ziel");
  fs::create_directories(replacement.retired());
  EXPECT_TRUE(replacement.recover().empty());
  EXPECT_FALSE(fs::exists(replacement.retired()));
}

// What an earlier version left beside the folder: its staging folder is an unfinished run; its
// retired folder holds the previous site, put back when the folder lost its entries, else
// handed out for the backup.
TEST(Files, FolderReplacementFinishesWhatTheEarlierVersionLeftBesideTheFolder) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* moment;
    // A missing folder and an empty one are separate cases, so the optional must not be replaced
    // by an empty map.
    std::optional<Files> target;  // none: the folder itself is missing
    Files expected;
    bool handed_out;
  };
  const Files old_files = {{"index.html", "alt"}};
  const Files new_files = {{"index.html", "neu"}};
  const std::vector<Case> cases = {
      {"renamed aside, the new one not yet in place", std::nullopt, old_files, false},
      {"renamed aside, an empty folder in its place", Files{}, old_files, false},
      {"the swap done, the backup not", new_files, new_files, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    TempDir root;
    FolderReplacement replacement(root / "ziel");
    // These names lie in the parent folder and contain the target's own name, unlike ".kalvo-alt"
    // and ".kalvo-neu" inside the target.
    write_files(root / ".ziel.kalvo-alt", old_files);
    write_files(root / ".ziel.kalvo-neu", new_files);
    if (c.target) {
      fs::create_directories(replacement.target());
      write_files(replacement.target(), *c.target);
    }
    EXPECT_TRUE(replacement.needs_recovery());
    const auto left = replacement.recover();
    EXPECT_EQ(contents_of(replacement.target()), c.expected);
    EXPECT_FALSE(fs::exists(root / ".ziel.kalvo-neu"));
    ASSERT_EQ(left.size(), c.handed_out ? 1u : 0u);
    // Handing out means that the folder stays where it is for the caller to back up; when its
    // content was put back, nothing may remain of it.
    if (c.handed_out) {
      EXPECT_EQ(left.front(), root / ".ziel.kalvo-alt");
    } else {
      EXPECT_FALSE(fs::exists(root / ".ziel.kalvo-alt"));
    }
  }
}

// What the user reads about sizes and full disks.
TEST(Files, SizesAndFullDisks) {
  // Units change at every factor of 1024, with one decimal and a German comma from KB on: 1536 /
  // 1024 is "1,5 KB", while 1023 stays in whole bytes.
  const std::vector<std::pair<std::uintmax_t, std::string>> sizes = {
      {0, "0 Byte"}, {1023, "1023 Byte"}, {1536, "1,5 KB"},
      {5u * 1024 * 1024, "5,0 MB"}, {std::uintmax_t{40} * 1024 * 1024 * 1024, "40,0 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;

  const auto full = std::make_error_code(std::errc::no_space_on_device);
  EXPECT_TRUE(is_disk_full_failure(FileError("Datei konnte nicht geschrieben werden: x", full)));
  EXPECT_TRUE(is_disk_full_failure(fs::filesystem_error("copy", full)));
  // An error from an image library arrives as text without a code, so here the system's wording
  // has to be recognised.
  EXPECT_TRUE(is_disk_full_failure(std::runtime_error("VipsJpeg: No space left on device")));
  EXPECT_FALSE(is_disk_full_failure(
      FileError("x", std::make_error_code(std::errc::permission_denied))));
  EXPECT_FALSE(is_disk_full_failure(Error(ErrorKind::os_error, "x")));

  TempDir dir;
  testing::write_text(dir / "a" / "b.txt", "12345");
  testing::write_text(dir / "c.txt", "123");
  fs::create_symlink(dir / "c.txt", dir / "a" / "link");
  // 5 + 3 bytes: the link inside "a" must not be followed, or c.txt would count twice and give 11.
  EXPECT_EQ(tree_size(dir.path()), 8u);
  EXPECT_EQ(tree_size(dir / "fehlt"), 0u);
  // Neither level of this path exists, yet an answer is required, so that the space can be checked
  // before a folder is created.
  EXPECT_TRUE(available_bytes(dir / "fehlt" / "tiefer"));
}

// The small helpers keep the system's error code beside their German message: a full disk
// (/dev/full answers every write with ENOSPC) stays recognisable as one.
TEST(Files, SmallHelpersKeepTheErrorCode) {
  TempDir dir;
  write_file(dir / "a.bin", std::string("ab\0c", 4));
  EXPECT_EQ(read_file_bytes(dir / "a.bin"), std::string("ab\0c", 4));
  // The shorter text must replace the longer one completely, with none of the old bytes left
  // behind it.
  write_file(dir / "a.bin", "x");
  EXPECT_EQ(read_file_bytes(dir / "a.bin"), "x");
  make_folders(dir / "b" / "c");
  // Repeating make_folders, and remove_entry below, must be no error: the wanted state already
  // holds.
  make_folders(dir / "b" / "c");
  EXPECT_TRUE(fs::is_directory(dir / "b" / "c"));
  remove_entry(dir / "b");
  remove_entry(dir / "b");
  EXPECT_FALSE(fs::exists(dir / "b"));

  // An action that does not throw gives an empty code and message, which match no row of the
  // table, so a missing failure is noticed.
  const auto code_of = [](auto&& action) {
    try {
      action();
    } catch (const FileError& e) {
      return std::pair(e.code(), std::string(e.what()));
    }
    return std::pair(std::error_code(), std::string());
  };
  // The failures are real ones from the system: /dev/full accepts the open and refuses the write,
  // a folder cannot be read as a file, and no folder can be made below "a.bin" because that is a
  // file.
  const struct {
    std::function<void()> action;
    std::errc code;
    std::string message;
  } failures[] = {
      {[&] { write_file("/dev/full", "x"); }, std::errc::no_space_on_device,
       "Datei konnte nicht geschrieben werden: /dev/full"},
      {[&] { write_file(dir / "fehlt" / "a", "x"); }, std::errc::no_such_file_or_directory,
       "Datei konnte nicht geschrieben werden: " + (dir / "fehlt" / "a").string()},
      {[&] { read_file_bytes(dir / "fehlt"); }, std::errc::no_such_file_or_directory,
       "Datei konnte nicht gelesen werden: " + (dir / "fehlt").string()},
      {[&] { read_file_bytes(dir.path()); }, std::errc::is_a_directory,
       "Datei konnte nicht gelesen werden: " + dir.path().string()},
      {[&] { make_folders(dir / "a.bin" / "d"); }, std::errc::not_a_directory,
       "Ordner konnte nicht angelegt werden: " + (dir / "a.bin" / "d").string()},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.message);
    const auto [code, message] = code_of(f.action);
    EXPECT_EQ(code, std::make_error_code(f.code));
    EXPECT_EQ(message, f.message);
  }
  // The first action runs again to get a code from a real failed write, which shows that it passes
  // through FileError and is still recognised.
  EXPECT_TRUE(is_disk_full_failure(FileError("x", code_of(failures[0].action).first)));
}

TEST(Files, ResolveAndContainment) {
  // The value is copied into a string at once, because the pointer from getenv may no longer be
  // valid after setenv.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  setenv("HOME", "/home/nutzer", 1);
  // ".." is resolved and the final slash dropped although none of these folders needs to exist.
  EXPECT_EQ(resolve_user_path("~/Bilder/../Touren/"), fs::path("/home/nutzer/Touren"));
  setenv("HOME", home.c_str(), 1);
  EXPECT_TRUE(is_same_or_inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(is_same_or_inside("/a/b", "/a/b"));
  // "/a/bc" begins with the text "/a/b" but is a sibling, so whole path components have to be
  // compared.
  EXPECT_FALSE(is_same_or_inside("/a/bc", "/a/b"));
  EXPECT_FALSE(is_same_or_inside("/a", "/a/b"));
}

TEST(Process, ChildrenStartWithoutTheCallersBlockedSignals) {
  TempDir dir;
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // A new program inherits the signal mask of the thread that starts it, so without a reset in the
  // helpers both children would begin with SIGINT blocked.
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  // No shell in between: a shell may clear the mask itself.
  const ProcessOutput captured = run_captured({"/bin/grep", "SigBlk", "/proc/self/status"});
  spawn_detached({"/bin/cp", "/proc/self/status", (dir / "status.txt").string()});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(captured.status, 0);
  // The field is a hexadecimal bit mask in which signal n has bit n - 1; a blocked SIGINT, signal
  // 2, would end it in 2.
  EXPECT_EQ(captured.out, "SigBlk:\t0000000000000000\n");
  std::string status;
  // Nobody waits for a detached child, so its output file is polled for at most 100 x 20 ms, about
  // two seconds. Until the file exists, read_text returns an empty string.
  for (int i = 0; i < 100 && status.find("SigBlk") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = testing::read_text(dir / "status.txt");
  }
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
}


// Results reach the consumer in index order for any number of workers; the first failure in
// index order is rethrown after everything before it was consumed, and tasks beyond the
// consumer's window (2 x workers ahead) never start.
TEST(Parallel, OrderedResultsAndFirstFailure) {
  // 0 asks for the default number of workers.
  for (int workers : {1, 2, 7, 0}) {
    SCOPED_TRACE(workers);
    std::vector<std::size_t> seen;
    run_ordered<std::size_t>(
        200, workers, [](std::size_t i) { return i * i; },
        [&](std::size_t i, std::size_t& square) {
          EXPECT_EQ(square, i * i);
          // `seen` has no lock: this relies on the consumer never being called twice at the same
          // time, while the producer function runs on several threads.
          seen.push_back(i);
        });
    ASSERT_EQ(seen.size(), 200u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);

    std::mutex mutex;
    std::size_t highest = 0;
    seen.clear();
    try {
      run_ordered<int>(
          500, workers,
          [&](std::size_t i) {
            {
              std::lock_guard lock(mutex);
              highest = std::max(highest, i);
            }
            // Task 45 may well fail before task 40 does; the error of the lower index must be
            // rethrown all the same.
            if (i == 40 || i == 45) throw std::runtime_error("task " + std::to_string(i));
            return 1;
          },
          [&](std::size_t i, int&) { seen.push_back(i); });
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 40");
    }
    // Tasks 0 to 39 come before the failing one and must all have been consumed.
    EXPECT_EQ(seen.size(), 40u);
    // With 7 workers the window allows indexes up to 40 + 14 - 1 = 53, far from the 500 tasks
    // asked for; a pool that ran on after the failure would go past it.
    EXPECT_LT(highest, 40u + 2u * std::size_t(worker_count(workers, 500)));
  }
  // There is at least one worker even without tasks, no more workers than tasks, and no more than
  // the optional third argument.
  EXPECT_EQ(worker_count(0, 0), 1);
  EXPECT_EQ(worker_count(5, 3), 3);
  EXPECT_EQ(worker_count(500, 1000, 64), 64);
  // By default one worker per processor the process may use (taskset), not per processor of
  // the machine.
  std::thread([] {
    // The restriction applies to the calling thread alone, so it is set in a thread of its own and
    // disappears with it. The processor it is running on is certainly one it may use.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_processors(), 1);
    EXPECT_EQ(worker_count(0, 100), 1);
  }).join();
}

// A thread the system refuses (a process limit) does not end the run: the pool goes on with the
// workers that started, or on the calling thread when none did, with the same ordered results;
// a task's own failure is still the one rethrown.
TEST(Parallel, GoesOnWithTheThreadsThatStarted) {
  // A destructor clears the hook even when an ASSERT leaves the test early; otherwise later tests
  // would go on without their threads.
  struct Reset {
    ~Reset() { detail::before_thread_start = nullptr; }
  } reset;
  for (int refused : {0, 1, 3}) {
    SCOPED_TRACE(refused);
    detail::before_thread_start = [refused](int worker) {
      // A worker whose index is `refused` or higher cannot start, so the number says how many do:
      // 3 lets workers 0, 1 and 2 run, and 0 leaves everything to the calling thread. The error is
      // the one std::thread throws when the system has no thread to give.
      if (worker >= refused) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
    };
    std::mutex mutex;
    std::set<std::thread::id> producers;
    std::vector<std::size_t> seen;
    run_ordered<std::size_t>(
        100, 6,
        [&](std::size_t i) {
          std::lock_guard lock(mutex);
          producers.insert(std::this_thread::get_id());
          return i + 1;
        },
        [&](std::size_t i, std::size_t& value) {
          EXPECT_EQ(value, i + 1);
          seen.push_back(i);
        });
    ASSERT_EQ(seen.size(), 100u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
    // An upper bound only, because a worker that started may find no task left.
    EXPECT_LE(producers.size(), std::size_t(std::max(refused, 1)));
    if (refused == 0) EXPECT_EQ(producers.count(std::this_thread::get_id()), 1u);

    EXPECT_THROW(run_ordered<int>(
                     50, 6,
                     [](std::size_t i) -> int {
                       if (i == 7) throw std::invalid_argument("task 7");
                       return 0;
                     },
                     [](std::size_t, int&) {}),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace kalvo_tour

namespace kalvo_tour {
namespace {

// The swap's file system failing once, at the call whose description starts with `when`.
class FailOnce : public SwapFileSystem {
 public:
  explicit FailOnce(std::string when) : when_(std::move(when)) {}
  // Every attempted call in order, including the one that fails.
  std::vector<std::string> calls;
  // In each override step() comes first, so a call chosen to fail throws before it has changed
  // anything on disk.
  void flush(const fs::path& path) override {
    step("flush " + path.string());
    SwapFileSystem::flush(path);
  }
  void flush_tree(const fs::path& root) override {
    step("flush_tree " + root.string());
    SwapFileSystem::flush_tree(root);
  }
  void write_file(const fs::path& path, std::string_view bytes) override {
    step("write_file " + path.string());
    SwapFileSystem::write_file(path, bytes);
  }
  void remove(const fs::path& path) override {
    step("remove " + path.string());
    SwapFileSystem::remove(path);
  }
  bool rename(const fs::path& from, const fs::path& to) override {
    step("rename " + from.string());
    return SwapFileSystem::rename(from, to);
  }

 private:
  // `when` may end in "#n": the n-th call of that description.
  void step(const std::string& call) {
    // The current call is added before the count below, so the first call of a description has a
    // count of 1. For "flush X#2", `wanted` is "flush X" and the second such call throws.
    calls.push_back(call);
    const auto hash = when_.find('#');
    const std::string wanted = when_.substr(0, hash);
    const long nth = hash == std::string::npos ? 1 : std::stol(when_.substr(hash + 1));
    // The whole description has to be equal. An empty `when_` never fails, which gives the run
    // without a fault, and `failed_` lets a repeated attempt through.
    if (!failed_ && !wanted.empty() && call == wanted &&
        std::count(calls.begin(), calls.end(), call) == nth) {
      failed_ = true;
      throw FileError("Testfehler", std::error_code(EIO, std::generic_category()));
    }
  }
  std::string when_;
  bool failed_ = false;
};

TEST(Files, FolderReplacementFlushesBeforeTheRecordAndRollsForwardAfterAFault) {
  using Files = std::map<std::string, std::string>;
  TempDir root;
  const fs::path target = root / "ziel";
  // Before the record; raising an entry; after raising; removing the record.
  const std::vector<std::string> faults = {"", "flush_tree " + (target / ".kalvo-neu").string(),
                                           "rename " + (target / ".kalvo-neu" / "b.txt").string(),
                                           "flush " + target.string(),
                                           "remove " + (target / ".kalvo-tausch").string(),
                                           "flush " + target.string() + "#2"};
  for (const std::string& when : faults) {
    SCOPED_TRACE(when);
    // Each fault starts from the same old entries; otherwise the result of the round before would
    // be replaced.
    fs::remove_all(target);
    write_files(target, {{"a.txt", "alt"}, {"nur-alt.txt", "alt"}});
    // The order of these three objects matters: `files` must outlive the scope that installs it,
    // and the replacement must be destroyed first, while that file system is still in use.
    FailOnce files(when);
    ScopedSwapFileSystem scoped(files);
    FolderReplacement replacement(target);
    write_files(replacement.begin(), {{"a.txt", "neu"}, {"b.txt", "neu"}});
    // flush_tree is the one fault before the record exists, so commit() gives up and the old
    // entries stay. Every later fault finds a record, and commit() has to finish the swap in spite
    // of it.
    const bool before_record = when.rfind("flush_tree", 0) == 0;
    if (before_record) {
      EXPECT_THROW(replacement.commit(), Error);
    } else {
      EXPECT_TRUE(replacement.commit());
    }
    // The staged entries reach the disk before the record names them.
    const auto flushed = std::find(files.calls.begin(), files.calls.end(),
                                   "flush_tree " + replacement.staging().string());
    const auto recorded = std::find(files.calls.begin(), files.calls.end(),
                                    "write_file " + replacement.record().string());
    // When commit() stopped at flush_tree, no record was written and `recorded` is the end of the
    // list, so the comparison holds in that round too.
    EXPECT_LT(flushed, recorded);
    const Files old_files = {{"a.txt", "alt"}, {"nur-alt.txt", "alt"}};
    const Files new_files = {{"a.txt", "neu"}, {"b.txt", "neu"}};
    EXPECT_EQ(contents_of(target), before_record ? old_files : new_files);
    if (!before_record) {
      // After a completed swap the retired folder must still hold the previous entries in full,
      // ready for their backup.
      EXPECT_EQ(contents_of(replacement.retired()), old_files);
    }
    EXPECT_FALSE(fs::exists(replacement.record()));
  }
}

}  // namespace
}  // namespace kalvo_tour
