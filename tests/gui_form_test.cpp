// The window's form model: numbers as typed, options with their bounds, the settings file and
// the texts derived from results.
#include <gtest/gtest.h>

#include "gui_print.hpp"
#include "kalvo_tour/gui_compact_form.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/json.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour::gui {
namespace {

// The initial form has an output folder but no image folder, and options_from_form refuses a blank
// one; this adds the missing piece.
FormValues filled_form() {
  FormValues form = initial_form("/daten/ausgabe");
  form.images = "/daten/fotos";
  return form;
}

// Returns the message of the refusal, or an empty text if the form was accepted, so a comparison
// with a message also fails when no error came. An exception other than Error is not caught.
std::string failure_of(const FormValues& form) {
  try {
    options_from_form(form);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
    return e.what();
  }
  return {};
}

TEST(GuiForm, NumbersAreReadAsTyped) {
  // Spaces around the number are allowed, and a single comma counts as the decimal point.
  const std::vector<std::pair<std::string, double>> accepted = {
      {"12.5", 12.5}, {" 300 ", 300.0}, {"12,5", 12.5}, {"+3", 3.0},
      {"-5", -5.0},   {"1e3", 1000.0},  {".5", 0.5},    {"7.", 7.0}};
  for (const auto& [text, value] : accepted) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(parse_number(text).has_value());
    EXPECT_DOUBLE_EQ(*parse_number(text), value);
  }
  // "inf", "nan" and "0x10" are refused although the C library's strtod would read them, and
  // "1e999" is beyond the range of a double. "1.000,5" mixes both separators.
  for (const std::string text :
       {"", " ", "abc", "12 m", "1,2,3", "1.000,5", "inf", "nan", "0x10", "1e999", "++1", "--1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_number(text).has_value());
  }
  // Fractions are cut off towards zero; rounding down would make the second one -3.
  EXPECT_EQ(read_whole("2.9", PAGE_LABEL), 2);
  EXPECT_EQ(read_whole("-2.9", PAGE_LABEL), -2);
}

TEST(GuiForm, FoldersComeFirstThenNumbersInFieldOrder) {
  // Three fields are wrong at once, so the message shows which check comes first: images, then
  // output, then the numbers. A text of spaces counts as empty.
  FormValues form = filled_form();
  form.images = " ";
  form.output = "";
  form.page = "x";
  EXPECT_EQ(failure_of(form), "Bitte einen Ordner mit KALVO-Bildern auswählen.");
  form.images = "/fotos";
  EXPECT_EQ(failure_of(form), "Bitte einen Ausgabeordner auswählen.");

  // Every number field from the first to the last holds a wrong text: the first one is named.
  std::vector<std::pair<std::string FormValues::*, std::string>> fields = {
      {&FormValues::page, "„PDF-Seite“"},
      {&FormValues::gap, "„Bildabstand am Ort“"},
      {&FormValues::radius, "„Maximaler GPS-Abstand“"},
      {&FormValues::session_gap, "„Neuer Abschnitt nach“"},
      {&FormValues::timelapse_min_images, "„Mindestbilder Zeitraffer“"},
      {&FormValues::timelapse_tolerance, "„Intervallabweichung“"}};
  // Each round spoils the fields from first to the end and leaves those before it good. With first
  // = 2, page and gap are valid, and the message must name the radius although three later fields
  // are wrong too.
  for (std::size_t first = 0; first < fields.size(); ++first) {
    SCOPED_TRACE(fields[first].second);
    FormValues bad = filled_form();
    for (std::size_t i = first; i < fields.size(); ++i) bad.*fields[i].first = "zehn";
    EXPECT_EQ(failure_of(bad),
              "Im Feld " + fields[first].second + " steht keine gültige Zahl: „zehn“.");
  }
  FormValues empty = filled_form();
  empty.radius = "";
  EXPECT_EQ(failure_of(empty), "Im Feld „Maximaler GPS-Abstand“ steht keine Zahl.");
  // "1e12" is a well-formed number, so the complaint is about its size and not its form.
  FormValues huge = filled_form();
  huge.page = "1e12";
  EXPECT_EQ(failure_of(huge), "Im Feld „PDF-Seite“ steht eine zu große Zahl: „1e12“.");
}

TEST(GuiForm, OptionsTakeTheBoundsOfTheJob) {
  struct Case {
    std::string FormValues::*field;
    std::string typed;
    double expected;
  };
  // Values beyond a bound are moved to it rather than refused, and whole-number fields lose their
  // fraction: 12.7 images become 12, page 2.9 becomes 2.
  const std::vector<Case> cases = {
      {&FormValues::gap, "0.5", 1.0},
      {&FormValues::radius, "0.1", 0.5},
      {&FormValues::radius, "300", 300.0},  // the arrows stop at 250, typing does not
      {&FormValues::session_gap, "10", 30.0},
      {&FormValues::timelapse_min_images, "3", 10},
      {&FormValues::timelapse_min_images, "12.7", 12},
      {&FormValues::timelapse_tolerance, "80", 50.0},
      {&FormValues::timelapse_tolerance, "-5", 0.0},
      {&FormValues::page, "0", 1},
      {&FormValues::page, "2.9", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    FormValues form = filled_form();
    form.*c.field = c.typed;
    const BuildOptions o = options_from_form(form);
    // The last branch treats a field not named before it as the page, so a case for a new field
    // needs a branch of its own or it would be compared with the wrong option.
    const double got = c.field == &FormValues::gap                    ? o.station_gap_seconds
                       : c.field == &FormValues::radius               ? o.station_radius_m
                       : c.field == &FormValues::session_gap          ? o.session_gap_seconds
                       : c.field == &FormValues::timelapse_min_images ? o.timelapse_min_images
                       : c.field == &FormValues::timelapse_tolerance
                           ? o.timelapse_interval_tolerance_percent
                           : o.floorplan_page;
    EXPECT_EQ(got, c.expected);
  }
}

TEST(GuiForm, OptionsFromTextsAndChoices) {
  FormValues form = filled_form();
  form.images = "  /daten/fotos  ";
  form.floors = "UG, ,EG,";
  form.title = "   ";
  // A blank text must give no floor plan at all, not one with an empty path.
  form.floorplan = " ";
  form.route_label = "In Aufnahmeabschnitten";
  form.include_dark = true;
  form.deduplicate = false;
  BuildOptions o = options_from_form(form);
  EXPECT_EQ(o.image_dir, fs::path("/daten/fotos"));
  EXPECT_EQ(o.output_dir, fs::path("/daten/ausgabe"));
  EXPECT_EQ(o.floor_labels, (std::vector<std::string>{"UG", "EG"}));
  EXPECT_EQ(o.title, "Virtueller 360-Grad-Rundgang");
  EXPECT_FALSE(o.floorplan.has_value());
  EXPECT_FALSE(o.profile.has_value());
  EXPECT_EQ(o.route_strategy, "segments");
  EXPECT_TRUE(o.include_dark);
  EXPECT_FALSE(o.deduplicate_images);
  EXPECT_TRUE(o.skip_derived_images);
  EXPECT_FALSE(o.include_non_panoramas);
  EXPECT_EQ(o.timelapse_playback_fps, 10.0);

  // The same text that makes the command line's build exit with 2 falls back to the label "Ebene"
  // here. An unknown route label likewise falls back to the recommended route.
  form.floors = " , ,";
  form.floorplan = " Plan.pdf ";
  form.route_label = "Unbekannt";
  o = options_from_form(form);
  EXPECT_EQ(o.floor_labels, (std::vector<std::string>{"Ebene"}));
  EXPECT_EQ(o.floorplan, fs::path("Plan.pdf"));
  EXPECT_EQ(o.route_strategy, "recommended");
}

TEST(GuiForm, PdfRuleAndRouteTexts) {
  // Case and a space at the end do not matter, and just the last ending counts: "plan.pdf.png" is
  // an image, and "pdf" has no ending at all.
  for (const auto& [text, pdf] :
       std::vector<std::pair<std::string, bool>>{{"C:/Pläne/Plan.PDF ", true},
                                                 {"plan.pdf", true},
                                                 {"", false},
                                                 {"plan.png", false},
                                                 {"plan.pdf.png", false},
                                                 {"pdf", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_pdf_path(text), pdf);
  }
  EXPECT_EQ(route_id("Kurzer Überblick"), "short");
  EXPECT_EQ(route_id(""), "recommended");
  EXPECT_EQ(route_label("spatial"), "Räumlich kurzer Rundgang");
  EXPECT_EQ(route_label("zickzack"), "Empfohlen (Zeit und GPS)");
  EXPECT_EQ(route_description("segments"),
            "Längere Pausen teilen den Rundgang in getrennt betrachtbare Aufnahmeabschnitte.");
}

TEST(GuiSettings, FileTextOfTheInitialForm) {
  // The text is compared byte for byte, with key order, indent and final line break. Page and
  // minimum images are whole numbers, while gap, radius, session gap and tolerance keep a decimal
  // point, 300.0 rather than 300. The proposalSchema entry tells a later load that the stored gap
  // may be kept.
  EXPECT_EQ(settings_text(initial_form("/daten/ausgabe")),
            "{\n"
            "  \"images\": \"\",\n"
            "  \"floorplan\": \"\",\n"
            "  \"page\": 1,\n"
            "  \"output\": \"/daten/ausgabe\",\n"
            "  \"title\": \"Virtueller 360-Grad-Rundgang\",\n"
            "  \"floors\": \"Ebene\",\n"
            "  \"gap\": 300.0,\n"
            "  \"gpsRadius\": 12.0,\n"
            "  \"sessionGap\": 300.0,\n"
            "  \"proposalSchema\": 3,\n"
            "  \"timelapseMinImages\": 10,\n"
            "  \"timelapseTolerance\": 50.0,\n"
            "  \"routeStrategy\": \"recommended\",\n"
            "  \"recursive\": true,\n"
            "  \"includeDark\": false,\n"
            "  \"skipDerived\": true,\n"
            "  \"deduplicate\": true,\n"
            "  \"detectTimelapses\": true\n"
            "}\n");
}

TEST(GuiSettings, SaveAndLoadRoundTrip) {
  testing::TempDir dir;
  const fs::path file = dir / "nicht-da" / "gui-settings.json";
  FormValues form = initial_form("/daten/ausgabe");
  // Spaces are saved as typed; the path is trimmed later, when options_from_form makes the
  // options.
  form.images = " /daten/Küche ";
  form.title = "  Haus am Sée ";
  form.floors = "UG, EG";
  form.gap = "0.5";  // saved as typed although a job uses 1.0
  form.page = "3";
  form.radius = "300";
  form.timelapse_tolerance = "12,5";
  form.route_label = "Kurzer Überblick";
  form.include_dark = true;
  save_settings(file, form);
  const std::string first = testing::read_text(file);
  const Json doc = Json::parse(first);
  EXPECT_EQ(doc["gap"].get<double>(), 0.5);
  // Typed with a comma, the tolerance is stored as a JSON number and comes back with a point.
  EXPECT_EQ(doc["timelapseTolerance"].get<double>(), 12.5);
  EXPECT_EQ(doc["routeStrategy"], "short");
  EXPECT_EQ(doc["title"], "  Haus am Sée ");

  FormValues loaded = load_settings(file, initial_form("/anders"), "/anders");
  EXPECT_EQ(loaded.images, form.images);
  EXPECT_EQ(loaded.title, form.title);
  EXPECT_EQ(loaded.gap, "0.5");
  // "300" returns as "300.0" because it went through a floating-point number. The text settles
  // after one round, which is why the second save below can be compared byte for byte.
  EXPECT_EQ(loaded.radius, "300.0");
  EXPECT_EQ(loaded.timelapse_tolerance, "12.5");
  EXPECT_EQ(loaded.route_label, "Kurzer Überblick");
  EXPECT_TRUE(loaded.include_dark);

  // Saving what was loaded gives the same file; no temporary file stays behind.
  save_settings(file, loaded);
  EXPECT_EQ(testing::read_text(file), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(GuiSettings, LoadRules) {
  const fs::path default_output = "/standard/ausgabe";
  // Each case is a settings text, applied to a fresh initial form, with a check of the fields it
  // should or should not change.
  struct Case {
    const char* name;
    const char* json;
    std::function<void(const FormValues&)> check;
  };
  // The gap is kept only from proposalSchema 3 on: a missing schema, or true read as 1, resets it
  // to 300.0, and 3.7 is cut to 3. Limits apply to loaded values too: 4 images become 10, 1e300
  // becomes the largest 32-bit int, a tolerance of 75 becomes 50.0. An output or title with the
  // legacy name, whatever its case, gives way to the default if profile holds something: true and
  // {"a": 1} count, "" does not.
  const std::vector<Case> cases = {
      {"schema before 3 resets the gap", R"({"gap": 60})",
       [](const FormValues& f) { EXPECT_EQ(f.gap, "300.0"); }},
      {"schema 3 keeps the gap", R"({"gap": 60, "proposalSchema": 3})",
       [](const FormValues& f) { EXPECT_EQ(f.gap, "60"); }},
      {"schema true counts as 1", R"({"gap": 60.5, "proposalSchema": true})",
       [](const FormValues& f) { EXPECT_EQ(f.gap, "300.0"); }},
      {"schema 3.7 counts as 3", R"({"gap": 60.5, "proposalSchema": 3.7})",
       [](const FormValues& f) { EXPECT_EQ(f.gap, "60.5"); }},
      {"minimum images", R"({"timelapseMinImages": 4})",
       [](const FormValues& f) { EXPECT_EQ(f.timelapse_min_images, "10"); }},
      {"minimum images fraction", R"({"timelapseMinImages": 12.7})",
       [](const FormValues& f) { EXPECT_EQ(f.timelapse_min_images, "12"); }},
      {"minimum images huge", R"({"timelapseMinImages": 1e300})",
       [](const FormValues& f) { EXPECT_EQ(f.timelapse_min_images, "2147483647"); }},
      {"tolerance above", R"({"timelapseTolerance": 75})",
       [](const FormValues& f) { EXPECT_EQ(f.timelapse_tolerance, "50.0"); }},
      {"tolerance below", R"({"timelapseTolerance": -1})",
       [](const FormValues& f) { EXPECT_EQ(f.timelapse_tolerance, "0.0"); }},
      {"unknown strategy", R"({"routeStrategy": "zickzack"})",
       [](const FormValues& f) { EXPECT_EQ(f.route_label, "Empfohlen (Zeit und GPS)"); }},
      {"known strategy", R"({"routeStrategy": "chronological"})",
       [](const FormValues& f) { EXPECT_EQ(f.route_label, "Ursprüngliche Aufnahmeroute"); }},
      {"legacy profile output", R"({"profile": true, "output": "D:/Projekte/MARLENHOF/"})",
       [&](const FormValues& f) { EXPECT_EQ(f.output, default_output.string()); }},
      {"output without profile stays", R"({"profile": "", "output": "D:/Projekte/Marlenhof"})",
       [](const FormValues& f) { EXPECT_EQ(f.output, "D:/Projekte/Marlenhof"); }},
      {"legacy profile title", R"({"profile": {"a": 1}, "title": "Rundgang marlenHof 2"})",
       [](const FormValues& f) { EXPECT_EQ(f.title, "Virtueller 360-Grad-Rundgang"); }},
      {"title without the name stays", R"({"profile": 1, "title": "Gutshof"})",
       [](const FormValues& f) { EXPECT_EQ(f.title, "Gutshof"); }},
      {"broken umlauts repaired",
       "{\"title\": \"GemÃ¼segarten\", \"floors\": \"KÃ¼che, Au\u00c3\u009fen\"}",
       [](const FormValues& f) {
         // "ü" is C3 BC in UTF-8; read as Latin-1 that gives "Ã¼", and the repair turns the two
         // characters back into the two bytes.
         EXPECT_EQ(f.title, "Gemüsegarten");
         EXPECT_EQ(f.floors, "Küche, Außen");
       }},
      {"null title keeps the current one", R"({"title": null})",
       [](const FormValues& f) { EXPECT_EQ(f.title, "Virtueller 360-Grad-Rundgang"); }},
      {"stored values", R"({"images": "/fotos", "page": 2.5, "gpsRadius": 7, "recursive": false})",
       [](const FormValues& f) {
         // The page keeps its fraction as text here; it is cut to a whole number when the options
         // are made. The JSON integer 7 is shown without a decimal point.
         EXPECT_EQ(f.images, "/fotos");
         EXPECT_EQ(f.page, "2.5");
         EXPECT_EQ(f.radius, "7");
         EXPECT_FALSE(f.recursive);
       }},
      {"wrong types keep the form",
       R"({"images": null, "page": "zwei", "output": 5, "gap": "x", "proposalSchema": 3,
           "title": ["a"], "recursive": "nein", "detectTimelapses": null, "routeStrategy": 3,
           "timelapseTolerance": {}})",
       [&](const FormValues& f) {
         // The whole form is compared, so one misread value is enough to fail. Schema 3 is given
         // so that the gap is rejected for its type and not reset for its schema.
         FormValues expected = initial_form(default_output);
         EXPECT_EQ(f, expected);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(apply_settings(Json::parse(c.json), initial_form(default_output), default_output));
  }
}

TEST(GuiSettings, UnusableFilesChangeNothing) {
  testing::TempDir dir;
  const FormValues initial = initial_form("/standard");
  // Besides an empty and a truncated file these are valid JSON that is no object, and an object
  // whose string is not UTF-8.
  const std::vector<std::string> contents = {"", "{\"title\": ", "[1, 2]", "\"Titel\"",
                                             "{\"title\": \"\xff\xfe\"}"};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    testing::write_text(dir / "gui-settings.json", content);
    EXPECT_EQ(load_settings(dir / "gui-settings.json", initial, "/standard"), initial);
    // Loading must leave even an unusable file as it was.
    EXPECT_EQ(testing::read_text(dir / "gui-settings.json"), content);
  }
  EXPECT_EQ(load_settings(dir / "fehlt.json", initial, "/standard"), initial);
  EXPECT_EQ(load_settings(dir.path(), initial, "/standard"), initial);  // a folder
}

TEST(GuiSettings, LegacyTextRepair) {
  // Taken back to Latin-1 bytes, "Ã " is C3 20, which is not valid UTF-8, so the text has to stay
  // as it is.
  const Json broken = "Ã la carte";  // "Ã" that is no broken umlaut
  const Json wide = "Ã– und mehr";   // a character beyond Latin-1 (Windows-1252's reading)
  const Json plain = "Küche";
  // The characters U+00C3 and U+0096 give the bytes C3 96, the UTF-8 form of Ö.
  const Json repaired = "\u00c3\u0096ffnungszeiten";  // Ö read back as Latin-1
  const Json null_value = nullptr;
  EXPECT_EQ(repair_legacy_text(&broken, "x"), "Ã la carte");
  EXPECT_EQ(repair_legacy_text(&wide, "x"), "Ã– und mehr");
  EXPECT_EQ(repair_legacy_text(&plain, "x"), "Küche");
  EXPECT_EQ(repair_legacy_text(&repaired, "x"), "Öffnungszeiten");
  // A JSON null and a missing value, passed as a null pointer, both give the fallback.
  EXPECT_EQ(repair_legacy_text(&null_value, "Ersatz"), "Ersatz");
  EXPECT_EQ(repair_legacy_text(nullptr, "Ersatz"), "Ersatz");
}

TEST(GuiForm, AnalysisSummary) {
  // The two image counts, the number of proposals and the strategy come from the result itself,
  // the remaining figures from its stats. The 4 proposals match the 3 places plus 1 time-lapse
  // given below.
  AnalysisResult result{.accepted_images = 12,
                        .excluded_images = 3,
                        .proposal_count = 4,
                        .recommended_strategy = "recommended"};
  result.analysis = Json::parse(R"({"stats": {"locationProposals": 3, "timelapseProposals": 1,
      "sessions": 2, "duplicateImages": 5, "derivedImages": 1, "unqualifiedImages": 6,
      "gpsCoveragePercent": 66.65, "gpsStepMedianMeters": 4.0}})");
  EXPECT_EQ(analysis_summary(result),
            "12 verwendbare Bilder, 3 ausgeschlossen, 3 Aufnahmeorte, 1 Zeitraffer und 2 "
            "Aufnahmeabschnitte.\n"
            "Ausgeblendet: 5 Dubletten und 1 Vorschau-/Exportbilder. Nicht als Vorschlag "
            "qualifiziert: 6 Bilder.\n"
            "GPS-Abdeckung: 66.7 %. Mittlerer GPS-Schritt: 4.0 m.\n"
            "Reihenfolge: Empfohlener Zeit-/GPS-Rundgang. Die lokale Seite enthält 4 anklickbare "
            "Vorschläge.");
  // Counts missing from stats read as 0. A coverage of 0.0 is a real value and is shown as such,
  // while the null median is shown as not available.
  result.analysis = Json::parse(R"({"stats": {"sessions": 1, "gpsCoveragePercent": 0.0,
      "gpsStepMedianMeters": null}})");
  result.recommended_strategy = "chronological";
  const std::string summary = analysis_summary(result);
  EXPECT_NE(summary.find("0 Aufnahmeorte, 0 Zeitraffer und 1 Aufnahmeabschnitte."),
            std::string::npos);
  EXPECT_NE(summary.find("Ausgeblendet: 0 Dubletten und 0 Vorschau-/Exportbilder."),
            std::string::npos);
  EXPECT_NE(summary.find("GPS-Abdeckung: 0.0 %. Mittlerer GPS-Schritt: nicht verfügbar m."),
            std::string::npos);
  EXPECT_NE(summary.find("Reihenfolge: Ursprüngliche Aufnahmeroute."), std::string::npos);
}

TEST(GuiForm, SmokeExitDelay) {
  EXPECT_EQ(smoke_exit_delay(nullptr), std::nullopt);
  EXPECT_EQ(smoke_exit_delay(""), std::nullopt);
  // Delays under 100, even negative ones, are raised to 100.
  EXPECT_EQ(smoke_exit_delay("50"), 100);
  EXPECT_EQ(smoke_exit_delay("-5"), 100);
  EXPECT_EQ(smoke_exit_delay(" 800 "), 800);
  // Twenty digits overflow a 64-bit integer as well, so the value has to be capped at the largest
  // 32-bit int instead of failing. Text that is not a whole number is an error.
  EXPECT_EQ(smoke_exit_delay("99999999999999999999"), 2147483647);
  EXPECT_THROW(smoke_exit_delay("bald"), Error);
  EXPECT_THROW(smoke_exit_delay("1.5"), Error);
}

TEST(GuiForm, LogoSizesAndFallback) {
  testing::TempDir dir;
  const std::array<std::uint8_t, 3> grey{239, 239, 239};
  EXPECT_FALSE(load_logo(dir.path(), grey).has_value());
  // The picture is three times as wide as high. The icon is a square of 64 all the same, while the
  // header keeps the shape: 50 wide and 50 / 3 = 16.67, rounded to 17, high.
  testing::write_bytes(dir / "app-logo.jpg", testing::photo_bytes({.width = 300, .height = 100}));
  auto logo = load_logo(dir.path(), grey);
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->icon.width, 64);
  EXPECT_EQ(logo->icon.height, 64);
  EXPECT_EQ(logo->header.width, 50);
  EXPECT_EQ(logo->header.height, 17);
  EXPECT_EQ(logo->header.pixels.size(), 50u * 17u * 3u);
  // A damaged first choice falls back to the second.
  testing::write_bytes(dir / "kalvo-tour-logo.png", "kein Bild");
  // The app-logo.jpg written above is still in the folder and is what gets loaded here.
  EXPECT_TRUE(load_logo(dir.path(), grey).has_value());

  // The shipped logo has transparent corners: they show the background.
  logo = load_logo(resource_root() / "assets", grey);
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->header.width, 50);
  EXPECT_EQ(logo->header.height, 50);
  // The first three bytes are the top left pixel, which must be the grey passed in.
  EXPECT_EQ(std::vector<std::uint8_t>(logo->icon.pixels.begin(), logo->icon.pixels.begin() + 3),
            (std::vector<std::uint8_t>{239, 239, 239}));
}

}  // namespace
}  // namespace kalvo_tour::gui
