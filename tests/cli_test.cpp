/*
 * Checks the command line at two levels. Whole commands go through run_app and its relatives,
 * which hand back exit status, standard output and standard error, while argument precedence and
 * floor label splitting are checked by calling the parser functions directly. Scan and analyze
 * tests first write photos into a temporary folder, then compare the printed text, the JSON or the
 * report files made from them. The expected statuses follow one scheme: 0 for success and help, 2
 * for wrong arguments or a missing image folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <variant>

#include "kalvo_tour/cli.hpp"
#include "kalvo_tour/support/json.hpp"
#include "kalvo_tour/support/text.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {

namespace fs = std::filesystem;
using testing::run_app;

TEST(Cli, VersionHelpAndSeparator) {
  auto r = run_app({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Kalvo-Rundgang Generator 1.3.1\n");
  // A lone separator leaves no subcommand, and that counts as a request for the general help with
  // status 0, not as a parser error with status 2.
  r = run_app({"--"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Ohne Unterbefehl startet die Windows-GUI."), std::string::npos);
  EXPECT_NE(r.out.find("Beispiel: kalvo_tour_app analyze --images U:\\"), std::string::npos);
  r = run_app({"analyze", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Ausgabeordner; der Bericht liegt darin unter rundgang-vorschlaege."),
            std::string::npos);
}

TEST(Cli, ParserErrorsExitWithTwo) {
  // Each row breaks one rule: a label list that is empty after trimming, an unknown switch, a
  // missing --output, an unknown subcommand, text instead of a number, a strategy that is not
  // offered, a fractional port.
  const std::vector<std::vector<std::string>> cases = {
      {"build", "--images", "a", "--output", "b", "--floor-labels", " , ,"},
      {"scan", "--images", "a", "--unbekannt"},
      {"analyze", "--images", "a"},
      {"unbekannt"},
      {"analyze", "--images", "a", "--output", "b", "--station-radius-m", "weit"},
      {"build", "--images", "a", "--output", "b", "--route-strategy", "random"},
      {"serve", "--site", "x", "--port", "1.5"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const auto r = run_app(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Aufruf: kalvo_tour_app"), std::string::npos);
    // Errors and usage belong on standard error alone, so a caller that captures standard output
    // gets no stray text.
    EXPECT_EQ(r.out, "");
  }
  // Needs the floor label case to stay first in the table, because it is picked by index.
  EXPECT_NE(run_app(cases[0]).err.find("Mindestens eine Ebenenbezeichnung ist erforderlich."),
            std::string::npos);
}

// The later of two opposite switches wins, and a value option given twice takes its later
// value, as in most command-line programs.
TEST(Cli, LaterArgumentsWin) {
  struct Case {
    std::vector<std::string> argv;
    bool recursive;
    bool detect_timelapses;
    int port;
  };
  const std::vector<std::string> analyze = {"analyze", "--images", "a", "--output", "b"};
  // Extras go behind the base arguments, so an --output c given here comes after --output b and
  // has to win.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = analyze;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  // Fields a row does not set must hold their defaults: both flags true and port 8765. The flags
  // are independent, so in the last analyze row --recursive restores only its own flag.
  const std::vector<Case> cases = {
      {with({}), true, true, 8765},
      {with({"--no-recursive"}), false, true, 8765},
      {with({"--no-recursive", "--recursive"}), true, true, 8765},
      {with({"--recursive", "--no-recursive"}), false, true, 8765},
      {with({"--recursive", "--no-recursive", "--recursive"}), true, true, 8765},
      {with({"--no-detect-timelapses", "--detect-timelapses"}), true, true, 8765},
      {with({"--detect-timelapses", "--no-detect-timelapses"}), true, false, 8765},
      {with({"--no-recursive", "--no-detect-timelapses", "--recursive"}), true, false, 8765},
      {{"serve", "--site", "s", "--port", "1", "--port", "2"}, true, true, 2},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& arg : c.argv) joined += arg + " ";
    SCOPED_TRACE(joined);
    const auto parsed = detail::parse_command_line(c.argv);
    // The parser answers with a variant; std::get would throw if it held something other than
    // CommandArgs, so the test stops here first.
    ASSERT_TRUE(std::holds_alternative<CommandArgs>(parsed));
    const auto& args = std::get<CommandArgs>(parsed);
    EXPECT_EQ(args.options.recursive, c.recursive);
    EXPECT_EQ(args.options.detect_timelapses, c.detect_timelapses);
    EXPECT_EQ(args.port, c.port);
  }

  const auto twice = detail::parse_command_line(
      with({"--station-gap-seconds", "60", "--title", "Alt", "--station-gap-seconds", "120",
            "--title", "Neu", "--output", "c"}));
  ASSERT_TRUE(std::holds_alternative<CommandArgs>(twice));
  const auto& args = std::get<CommandArgs>(twice);
  EXPECT_EQ(args.options.station_gap_seconds, 120.0);
  EXPECT_EQ(args.options.title, "Neu");
  EXPECT_EQ(args.options.output_dir, fs::path("c"));
}

TEST(Cli, UnknownArgumentsAreListedInTheGivenOrder) {
  // The bare word zwei must be reported too, in its place between the two unknown switches, even
  // though it could be read as the value of --eins.
  const auto r = run_app({"scan", "--images", "a", "--eins", "zwei", "--drei"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Fehler: Unbekannte Argumente: --eins zwei --drei\n"), std::string::npos)
      << r.err;
}

TEST(Cli, FloorLabelsAreSplitAndTrimmed) {
  EXPECT_EQ(split_floor_labels(" EG , , OG "), (std::vector<std::string>{"EG", "OG"}));
  EXPECT_EQ(split_floor_labels("Keller"), (std::vector<std::string>{"Keller"}));
  EXPECT_TRUE(split_floor_labels(" , ,").empty());
}

TEST(Cli, ScanPrintsSummaryOrPayload) {
  testing::TempDir dir;
  const auto shoot = dir / "Fotos";
  // Sizes not given come from the fixture and pass as 2:1 panoramas. The third photo sets 400 ×
  // 300, a ratio of 1.33, so the scan must exclude it.
  testing::write_photos(shoot, {
      {"R0010001.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00",
                        .latitude = 52.5, .longitude = 13.4}},
      {"R0010002.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:01:00"}},
      {"Foto.jpg", {.width = 400, .height = 300, .seed = 3}},
  });
  auto r = run_app({"scan", "--images", shoot.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Gefunden: 3 | verwendbar: 2 | ausgeschlossen: 1\n"
            "- Foto.jpg: Seitenverhältnis 1.33:1 statt ungefähr 2:1\n");

  r = run_app({"scan", "--images", shoot.string(), "--json"});
  ASSERT_EQ(r.status, 0);
  const Json payload = Json::parse(r.out);
  // Collecting the keys in a vector makes their order part of the check, which works because
  // iteration yields them in document order rather than alphabetically.
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "total", "profile", "accepted", "excluded",
                                            "gpsImages", "excludedFiles"}));
  EXPECT_EQ(payload["source"], shoot.string());
  EXPECT_EQ(payload["total"], 3);
  EXPECT_TRUE(payload["profile"].is_null());
  EXPECT_EQ(payload["accepted"], 2);
  EXPECT_EQ(payload["gpsImages"], 1);
  EXPECT_EQ(payload["excludedFiles"][0]["file"], "Foto.jpg");
  EXPECT_EQ(r.out.back(), '\n');

  r = run_app({"scan", "--images", (dir / "fehlt").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("Fehler: ", 0), 0u) << r.err;
}

// Under a process limit the system refuses some of the scan's worker threads (here all but one;
// an ordinary user's limit, so root runs it as "nobody"): the scan goes on with the workers it
// got and prints what it prints without the limit.
TEST(Cli, ScanFinishesWhenTheSystemRefusesThreads) {
  const fs::path prlimit = "/usr/bin/prlimit", setpriv = "/usr/bin/setpriv";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "prlimit fehlt";
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) {
    if (!fs::exists(setpriv)) GTEST_SKIP() << "setpriv fehlt";
    // The user change has to stand in front of the program, and later of prlimit too, so that
    // limit and scan both apply to the unprivileged user.
    wrapper = {setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // A trial run without the limit separates a program the unprivileged user cannot reach, which
  // skips the test, from a scan that fails under the limit.
  if (testing::run_app_through(wrapper, {"--version"}).status != 0) {
    GTEST_SKIP() << "das Programm ist für den Benutzer ohne Rechte nicht erreichbar";
  }
  testing::TempDir dir;
  const auto shoot = dir / "Fotos";
  testing::write_photos(shoot, {
      {"R0010001.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
      {"R0010002.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:01:00"}},
      {"R0010003.JPG", {.seed = 3, .date_time_original = "2024:01:21 10:02:00"}},
      {"R0010004.JPG", {.seed = 4, .date_time_original = "2024:01:21 10:03:00"}},
  });
  // The scan may run as another user here, who needs the execute bit to enter the temporary folder
  // and the read bit to list it.
  fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const auto expected = run_app({"scan", "--images", shoot.string()});
  ASSERT_EQ(expected.status, 0) << expected.err;
  wrapper.insert(wrapper.end(), {prlimit.string(), "--nproc=2"});
  const auto limited = testing::run_app_through(wrapper, {"scan", "--images", shoot.string()});
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(limited.out, expected.out);
}

TEST(Cli, OutputStaysUtf8WhateverBytesTheFileNamesHold) {
  // File names on Linux are bytes. Such files are read under their real names; everything the
  // program prints or writes shows the bytes that are not UTF-8 as U+FFFD.
  testing::TempDir dir;
  const auto shoot = dir / "Fotos";
  // Kept apart from the digits that follow: in one literal, \xff001 would be read as a single hex
  // escape.
  const std::string latin1 = "R\xff";  // not UTF-8
  // Of the four files two stay: the one under kopie has the seed and time of the first photo and
  // counts as its exact copy, and the 400 × 300 photo has the wrong ratio.
  testing::write_photos(shoot, {
      {latin1 + "001.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
      {latin1 + "002.JPG", {.seed = 2, .date_time_original = "2024:01:21 10:00:20"}},
      {"kopie/" + latin1 + "001.JPG", {.seed = 1, .date_time_original = "2024:01:21 10:00:00"}},
      {"Foto\xfe.jpg", {.width = 400, .height = 300, .seed = 3}},
  });
  const std::string first = "R\uFFFD001.JPG";

  auto r = testing::run_app_raw({"scan", "--images", shoot.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_valid_utf8(r.out)) << r.out;
  EXPECT_NE(r.out.find("- Foto\uFFFD.jpg: Seitenverhältnis 1.33:1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("exakte Dateikopie von " + first), std::string::npos) << r.out;

  r = testing::run_app_raw({"scan", "--images", shoot.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json payload = parse_json(r.out);
  EXPECT_EQ(payload["accepted"], 2);
  EXPECT_EQ(payload["excludedFiles"][0]["file"], "Foto\uFFFD.jpg");

  const auto out = dir / "Ausgabe";
  r = testing::run_app_raw({"analyze", "--images", shoot.string(), "--output", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_valid_utf8(r.out)) << r.out;
  // Position 2 of 4 shows that files the scan excludes are counted in the progress as well.
  EXPECT_NE(r.out.find("Prüfe Bild 2/4: " + first), std::string::npos) << r.out;
  const auto report = out / "rundgang-vorschlaege";
  for (const char* file : {"route-proposals.json", "index.html"}) {
    SCOPED_TRACE(file);
    const std::string bytes = testing::read_text(report / file);
    EXPECT_TRUE(is_valid_utf8(bytes));
    EXPECT_NE(bytes.find(first), std::string::npos);
  }
  EXPECT_EQ(parse_json(testing::read_text(report / "route-proposals.json"))["stats"]["images"], 2);

  r = testing::run_app_raw({"scan", "--images", (dir / "fehlt\xff").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Fehler: Bilderordner nicht gefunden: " + (dir / "fehlt\uFFFD").string() + "\n");
}

}  // namespace
}  // namespace kalvo_tour
