#include <gtest/gtest.h>

#include "kalvo_tour/cli.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour {
namespace {

using testing::run_app;

TEST(Cli, VersionHelpAndSeparator) {
  auto r = run_app({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Kalvo-Rundgang Generator 1.3.1\n");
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
    EXPECT_EQ(r.out, "");
  }
  EXPECT_NE(run_app(cases[0]).err.find("Mindestens eine Ebenenbezeichnung ist erforderlich."),
            std::string::npos);
}

TEST(Cli, FloorLabelsAreSplitAndTrimmed) {
  EXPECT_EQ(split_floor_labels(" EG , , OG "), (std::vector<std::string>{"EG", "OG"}));
  EXPECT_EQ(split_floor_labels("Keller"), (std::vector<std::string>{"Keller"}));
  EXPECT_TRUE(split_floor_labels(" , ,").empty());
}

}  // namespace
}  // namespace kalvo_tour
