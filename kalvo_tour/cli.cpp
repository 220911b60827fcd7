/*
 * Turns the command line into one run of the program. With no arguments at all it starts the
 * registered window or prints the help; otherwise a Parser holds the CLI11 app together with the
 * variables its options are bound to, parsing fills them, and a finishing step moves texts and
 * paired switches into CommandArgs. The command name stored during parsing then picks the handler.
 * Parse errors are translated into German and end with status 2, as do the program's own errors;
 * other exceptions reach the outermost main and give status 1.
 */
#include "kalvo_tour/cli.hpp"

#include <algorithm>
#include <iostream>
#include <regex>

#include <CLI/CLI.hpp>

#include "kalvo_tour/builder.hpp"
#include "kalvo_tour/profile.hpp"
#include "kalvo_tour/route_analysis.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/server.hpp"
#include "kalvo_tour/verify.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/process.hpp"
#include "kalvo_tour/support/text.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour {
namespace {

// Packaged, the program goes by the name of its executable file, so usage, errors and the example
// show what the user has to type.
std::string program_name() {
  if (is_frozen()) return path_text(current_executable().filename());
  return "kalvo_tour_app";
}

std::string description() {
  std::string sentence = "Ohne Unterbefehl startet die Windows-GUI.";
  if (is_frozen()) {
    const std::string stem = casefold(path_text(current_executable().stem()));
    // The name decides about the help sentence alone: an executable "Tour-CLI.exe" has the stem
    // "Tour-CLI", folded "tour-cli", and gets the CLI sentence. Whether a window opens is decided
    // by the registered window runner.
    if (stem.find("cli") != std::string::npos)
      sentence = "Ohne Unterbefehl zeigt die separate CLI ihre Hilfe.";
  }
  return "Erzeugt aus einem Ordner mit 360-Grad-Bildern einen lokalen virtuellen Rundgang. " +
         sentence;
}

std::string epilog(const std::string& program) {
  return "\nBeispiel: " + program +
         " analyze --images U:\\Kalvo\\20240121 --output output\\rundgang "
         "--station-gap-seconds 300 --station-radius-m 12 --session-gap-seconds 300 --open\n";
}

/// German labels for the help layout.
class GermanFormatter : public CLI::Formatter {
 public:
  // The keys are CLI11's own English label names. A label without an entry here is shown as its
  // key, so a misspelt key leaves the English word in the help.
  GermanFormatter() {
    label("Usage", "Aufruf");
    label("OPTIONS", "OPTIONEN");
    label("SUBCOMMAND", "UNTERBEFEHL");
    label("SUBCOMMANDS", "UNTERBEFEHLE");
    label("REQUIRED", "(erforderlich)");
    label("Positionals", "Argumente");
    label("TEXT", "TEXT");
    label("FLOAT", "ZAHL");
    label("INT", "GANZZAHL");
    label("Needs", "Benötigt");
    label("Excludes", "Schließt aus");
    column_width(44);
  }
};

// Number checks that run on the raw text, so that the parser's messages stay German.
CLI::Validator number_check() {
  // A CLI11 validator accepts with an empty string and refuses with a message text. The check sees
  // the text before CLI11 converts it, so this message comes up instead of the library's English
  // one.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        try {
          std::size_t used = 0;
          (void)std::stod(value, &used);
          // stod stops at the first character it cannot use: "12.5" is read to its full length and
          // passes, "12m" stops after 2 of 3 characters and is refused. Text without a leading
          // number and values beyond double throw and end in the same message.
          if (used == value.size()) return {};
        } catch (const std::exception&) {
        }
        return "ungültige Zahl: '" + value + "'";
      },
      "");
}

CLI::Validator integer_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        static const std::regex pattern(R"(\s*[+-]?\d+\s*)");
        // The pattern settles the form, so "12.5" and "3x" fail here; stoi then settles the range,
        // so "99999999999" matches the pattern but throws and is refused too. Whether the number
        // makes sense for its option is not judged here.
        if (std::regex_match(value, pattern)) {
          try {
            (void)std::stoi(value);
            return {};
          } catch (const std::exception&) {
          }
        }
        return "ungültige ganze Zahl: '" + value + "'";
      },
      "");
}

CLI::Validator strategy_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // The comparison is exact, including case, so "Short" is refused. The message below lists
        // the names as text and has to be kept in step with ROUTE_STRATEGIES.
        for (std::string_view s : ROUTE_STRATEGIES)
          if (value == s) return {};
        return "ungültige Auswahl: '" + value +
               "' (erlaubt: recommended, chronological, spatial, segments, short)";
      },
      "");
}

CLI::Validator floor_label_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // A text such as " , " holds no label and is refused. As finish_args splits the same text
        // again, the floor labels of a given option hold at least one entry.
        if (split_floor_labels(value).empty())
          return "Mindestens eine Ebenenbezeichnung ist erforderlich.";
        return {};
      },
      "");
}

// "--x" / "--no-x": two switches on one field.
struct FlagPair {
  const CLI::Option* on;
  const CLI::Option* off;
  bool* target;
};

// Options write through references into these fields, so a Parser must not be moved or copied once
// build_parser has run. The subcommands share the fields; that works because at most one
// subcommand is accepted.
struct Parser {
  CLI::App app;
  CommandArgs args;
  std::string floor_labels_text;
  std::string title_text;
  std::string profile_text;
  std::string floorplan_text;
  std::string images_text, output_text, site_text;
  std::vector<FlagPair> flag_pairs;
};

void add_flag_pair(Parser& p, CLI::App* sub, const std::string& on, const std::string& off,
                   bool& target, const std::string& help) {
  // Neither switch is bound to the field. The pair is noted and finish_args applies it, since two
  // flags bound separately could not tell which came last. With neither given, the field keeps its
  // default.
  p.flag_pairs.push_back({sub->add_flag(on)->description(help),
                          sub->add_flag(off)->description("Gegenteil von " + on + "."), &target});
}

void add_scan_group(Parser& p, CLI::App* sub, bool with_profile) {
  sub->add_option("--images", p.images_text, "Ordner mit Kalvo- oder anderen 2:1-Panoramabildern.")
      ->required()
      ->type_name("PFAD");
  if (with_profile)
    sub->add_option("--profile", p.profile_text,
                    "Optionales JSON-Projektprofil mit exakter Zuordnung von Bildern, Ebenen, "
                    "Punkten, Grundrissen, Wänden und Fehlstellen.")
        ->type_name("PFAD");
  add_flag_pair(p, sub, "--recursive", "--no-recursive", p.args.options.recursive,
                "Unterordner ebenfalls durchsuchen (Standard: ja).");
  sub->add_flag("--include-dark", p.args.options.include_dark, "Auch nahezu schwarze Bilder verwenden.");
  sub->add_flag("--include-non-panoramas", p.args.options.include_non_panoramas,
                "Auch Bilder verwenden, deren Seitenverhältnis nicht ungefähr 2:1 ist.");
  // The switch is worded the other way round from the field it clears, so it uses a callback that
  // sets false; without the switch the callback does not run and the default holds.
  sub->add_flag(
      "--include-derived-images",
      [&p](std::int64_t) { p.args.options.skip_derived_images = false; },
      "Auch Dateien aus erkannten Vorschau-, Thumbnail-, IrfanView- und Exportordnern einlesen "
      "(Standard: ausblenden).");
  sub->add_flag(
      "--no-deduplicate", [&p](std::int64_t) { p.args.options.deduplicate_images = false; },
      "Exakte Kopien und mehrfach belegte Aufnahmezeitpunkte nicht zusammenfassen.");
}

// The values go straight into BuildOptions, and a missing option leaves the default there. The
// parser checks the form alone: "--timelapse-min-images 3" is accepted here and raised to 10 by
// with_timelapse_bounds when the run starts.
void add_analysis_group(Parser& p, CLI::App* sub) {
  sub->add_option("--station-gap-seconds", p.args.options.station_gap_seconds,
                  "Maximaler Abstand zwischen zwei Bildern desselben Aufnahmeorts in Sekunden "
                  "(Standard: 300 = 5 Minuten).")
      ->check(number_check())
      ->type_name("ZAHL");
  sub->add_option("--station-radius-m", p.args.options.station_radius_m,
                  "Maximaler GPS-Abstand für Bilder desselben Aufnahmepunkts (Standard: 12).")
      ->check(number_check())
      ->type_name("ZAHL");
  sub->add_option("--session-gap-seconds", p.args.options.session_gap_seconds,
                  "Zeitlücke für einen neuen Aufnahmeabschnitt (Standard: 300).")
      ->check(number_check())
      ->type_name("ZAHL");
  add_flag_pair(p, sub, "--detect-timelapses", "--no-detect-timelapses",
                p.args.options.detect_timelapses,
                "Regelmäßige Bildfolgen desselben Blickwinkels als Zeitraffer-GIF erkennen "
                "(Standard: ja).");
  sub->add_option("--timelapse-min-images", p.args.options.timelapse_min_images,
                  "Mindestzahl gleichartiger Bilder für einen Zeitraffer (Standard und Minimum: "
                  "10).")
      ->check(integer_check())
      ->type_name("GANZZAHL");
  sub->add_option("--timelapse-interval-tolerance-percent",
                  p.args.options.timelapse_interval_tolerance_percent,
                  "Erlaubter Unterschied zwischen kleinstem und größtem Aufnahmeintervall in "
                  "Prozent (Standard: 50).")
      ->check(number_check())
      ->type_name("ZAHL");
}

void add_floorplan_options(Parser& p, CLI::App* sub) {
  sub->add_option("--floorplan", p.floorplan_text, "Optionaler Grundriss als PDF oder Bilddatei.")
      ->type_name("PFAD");
  sub->add_option("--floorplan-page", p.args.options.floorplan_page,
                  "Zu rendernde PDF-Seite, beginnend mit 1.")
      ->check(integer_check())
      ->type_name("GANZZAHL");
}

void build_parser(Parser& p) {
  CLI::App& app = p.app;
  const std::string program = program_name();
  app.name(program);
  app.description(description());
  app.footer(epilog(program));
  // Formatter and option defaults have to be set before the first add_subcommand, because CLI11
  // hands them to a subcommand when it is created. Set later, the subcommands would show English
  // labels.
  app.formatter(std::make_shared<GermanFormatter>());
  // An option given twice takes its later value.
  app.option_defaults()->group("Optionen")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("-h,--help", "Diese Hilfe anzeigen und beenden.");
  app.set_version_flag("--version", std::string(APP_TITLE) + " " + VERSION,
                       "Programmversion anzeigen und beenden.");
  app.require_subcommand(0, 1);

  auto sub = [&](const char* name, const char* help) {
    CLI::App* s = app.add_subcommand(name, help);
    s->group("Unterbefehle");
    s->set_help_flag("-h,--help", "Diese Hilfe anzeigen und beenden.");
    // Runs during parsing, after this lambda has returned. `name` is captured as a pointer, which
    // holds because the callers pass string literals. The name stored must be one that dispatch
    // knows.
    s->callback([&p, name] { p.args.command = name; });
    return s;
  };

  CLI::App* scan = sub("scan", "Bildordner prüfen, ohne eine Website zu erzeugen.");
  add_scan_group(p, scan, true);
  scan->add_flag("--json", p.args.json, "Ergebnis als JSON ausgeben.");

  CLI::App* analyze = sub(
      "analyze", "Zeit, GPS und Bildqualität auswerten und eine lokale Vorschlagsseite erzeugen.");
  add_scan_group(p, analyze, false);
  add_analysis_group(p, analyze);
  analyze->add_option("--output", p.output_text,
                      "Ausgabeordner; der Bericht liegt darin unter rundgang-vorschlaege.")
      ->required()
      ->type_name("PFAD");
  add_floorplan_options(p, analyze);
  analyze->add_option("--title", p.title_text, "Titel der Vorschlagsseite.");
  analyze->add_flag("--open", p.args.open, "Vorschlagsseite anschließend lokal öffnen.");
  analyze->add_flag("--json", p.args.json, "Zusammenfassung als JSON ausgeben.");

  CLI::App* build = sub("build", "Rundgang-Website erzeugen.");
  add_scan_group(p, build, true);
  build->add_option("--output", p.output_text, "Ausgabeordner für die fertige Website.")
      ->required()
      ->type_name("PFAD");
  add_floorplan_options(p, build);
  build->add_option("--title", p.title_text,
                    "Sichtbarer Titel der Website; ohne Angabe wird der Profiltitel oder der "
                    "Standardtitel verwendet.");
  build->add_option("--floor-labels", p.floor_labels_text,
                    "Kommagetrennte Ebenenbezeichnungen; Trennung erfolgt an den größten "
                    "Zeitlücken.")
      ->check(floor_label_check());
  add_analysis_group(p, build);
  build->add_option("--route-strategy", p.args.options.route_strategy,
                    "Zu verwendende globale Rundgangsreihenfolge (Standard: recommended).")
      ->check(strategy_check())
      ->type_name("{recommended,chronological,spatial,segments,short}");
  build->add_flag("--open", p.args.open, "Website nach dem Build im Standardbrowser öffnen.");

  CLI::App* serve = sub("serve", "Eine erzeugte Website lokal bereitstellen.");
  serve->add_option("--site", p.site_text, "Ordner der erzeugten Website.")
      ->required()
      ->type_name("PFAD");
  serve->add_option("--port", p.args.port, "Lokaler Port; 0 sucht automatisch einen freien Port.")
      ->check(integer_check())
      ->type_name("GANZZAHL");
  serve->add_flag("--open", p.args.open, "Website im Standardbrowser öffnen.");

  CLI::App* verify =
      sub("verify", "Erzeugte Website, Profilzählung und private Assets prüfen.");
  verify->add_option("--site", p.site_text, "Ordner der erzeugten Website.")
      ->required()
      ->type_name("PFAD");
  verify->add_flag("--json", p.args.json, "Prüfergebnis als JSON ausgeben.");

  sub("web-assets", "Frontend-Assets prüfen beziehungsweise neu bauen.");
}

// Must run after a successful parse. Paths and texts go through string fields first, since an
// optional one is to be set only when its option was given; a subcommand without "--images" leaves
// the image folder empty.
void finish_args(Parser& p, CLI::App* chosen) {
  CommandArgs& a = p.args;
  BuildOptions& o = a.options;
  o.image_dir = p.images_text;
  o.output_dir = p.output_text;
  a.site = p.site_text;
  // Not every subcommand has every option; CLI11's count() throws for an unknown name.
  auto given = [chosen](const char* name) {
    const CLI::Option* option = chosen->get_option_no_throw(name);
    return option != nullptr && option->count() > 0;
  };
  if (given("--profile")) o.profile = fs::path(p.profile_text);
  if (given("--floorplan")) o.floorplan = fs::path(p.floorplan_text);
  if (given("--title")) o.title = p.title_text;
  if (given("--floor-labels")) o.floor_labels = split_floor_labels(p.floor_labels_text);
  // Of two opposite switches the one given later wins.
  for (const CLI::Option* option : chosen->parse_order()) {
    // parse_order lists the switches as given, so "--recursive --no-recursive" sets true, then
    // false, and ends false. Options outside the pairs match nothing.
    for (const FlagPair& pair : p.flag_pairs) {
      if (option == pair.on) *pair.target = true;
      if (option == pair.off) *pair.target = false;
    }
  }
}

// The parser's own messages, in German. `extras` are the arguments nobody took, as given.
std::string german_parse_message(const CLI::ParseError& e, const std::vector<std::string>& extras) {
  // The patterns match CLI11's English wording, and the order of the tests counts: the specific
  // ones come first, the broad "expected" pattern near the end. A text that fits none is passed on
  // in English behind a German prefix.
  const std::string what = e.what();
  std::smatch m;
  static const std::regex required(R"(^(.*) is required$)");
  static const std::regex unexpected(
      R"(^The following arguments? (?:was|were) not expected: (.*)$)");
  static const std::regex missing(R"(^(\S+): \d+ required \S+ missing$)");
  static const std::regex no_value(R"(^(.*): (?:expected|Expected) .*$)");
  if (std::regex_match(what, m, required))
    return "Die Option " + m[1].str() + " ist erforderlich.";
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !extras.empty()) {
    std::string list;
    for (const auto& extra : extras) list += (list.empty() ? "" : " ") + extra;
    return "Unbekannte Argumente: " + list;
  }
  if (std::regex_match(what, m, unexpected)) return "Unbekannte Argumente: " + m[1].str();
  if (std::regex_match(what, m, missing)) return "Die Option " + m[1].str() + " erwartet einen Wert.";
  // The validators above already write German, and CLI11 puts the option name in front, so the
  // text stays as it is.
  if (e.get_name() == "ValidationError") return what;
  if (std::regex_match(what, m, no_value)) return "Ungültige Angabe bei " + m[1].str() + ".";
  return "Ungültige Argumente: " + what;
}

// The parser collects left-over arguments in an order of its own; they are named as given.
std::vector<std::string> in_given_order(std::vector<std::string> extras,
                                        const std::vector<std::string>& argv) {
  std::vector<std::string> ordered;
  for (const auto& arg : argv) {
    // Left-over arguments {"--foo", "x"} from the command line "scan x --foo" come out as "x",
    // "--foo". Each match is erased from `extras`, so an argument left over once is named once and
    // one left over twice is named twice.
    const auto found = std::find(extras.begin(), extras.end(), arg);
    if (found == extras.end()) continue;
    ordered.push_back(arg);
    extras.erase(found);
  }
  ordered.insert(ordered.end(), extras.begin(), extras.end());
  return ordered;
}

int parse_failure(const Parser& p, const CLI::ParseError& e, const std::vector<std::string>& argv) {
  const CLI::App* usage_app = &p.app;
  std::string name = p.app.get_name();
  if (!argv.empty()) {
    // With an empty filter CLI11 returns the registered subcommands, not just the parsed ones, so
    // the usage fits even when parsing failed early. It is picked by the first argument; with any
    // other first argument the general usage is shown.
    for (const CLI::App* s : p.app.get_subcommands({})) {
      if (s->get_name() == argv.front()) {
        usage_app = s;
        name += " " + s->get_name();
      }
    }
  }
  std::cerr << GermanFormatter().make_usage(usage_app, name);
  const std::vector<std::string> extras = in_given_order(p.app.remaining(true), argv);
  std::cerr << p.app.get_name() << ": Fehler: " << german_parse_message(e, extras) << std::endl;
  return 2;
}

[[noreturn]] void not_available(const std::string& command) {
  fail_run("Der Unterbefehl " + command + " ist in dieser Version noch nicht verfügbar.");
}

int run_scan_command(const CommandArgs& args) {
  // No progress callback is passed, so that with "--json" this command puts nothing but the
  // payload on standard output.
  const ScanResult scan = scan_images(args.options.image_dir, scan_options(args.options));
  // With a profile, the report shows what a build of that profile would use.
  std::vector<ImageRecord> records = scan.accepted;
  std::vector<ExcludedImage> exclusions = scan.excluded;
  Json profile_name = nullptr;
  if (args.options.profile) {
    const TourProfile profile = load_tour_profile(*args.options.profile);
    ProfileSelection selection = select_profile_records(profile, scan);
    records = std::move(selection.records);
    exclusions = std::move(selection.excluded);
    profile_name = profile.name;
  }
  const auto gps_images = std::count_if(records.begin(), records.end(),
                                        [](const ImageRecord& r) { return r.has_gps(); });
  Json excluded = Json::array();
  for (const ExcludedImage& e : exclusions)
    excluded.push_back({{"file", path_text(e.source.filename())}, {"reason", e.reason}});
  const Json payload = {{"source", path_text(resolve_user_path(args.options.image_dir))},
                        {"total", scan.total()},
                        {"profile", profile_name},
                        {"accepted", records.size()},
                        {"excluded", exclusions.size()},
                        {"gpsImages", gps_images},
                        {"excludedFiles", excluded}};
  if (args.json) {
    print_json(payload);
    return 0;
  }
  std::cout << "Gefunden: " << scan.total() << " | verwendbar: " << records.size()
            << " | ausgeschlossen: " << exclusions.size() << "\n";
  // File names may hold any bytes; what is printed stays UTF-8.
  for (const ExcludedImage& e : exclusions)
    std::cout << sanitize_utf8("- " + path_text(e.source.filename()) + ": " + e.reason) << "\n";
  std::cout << std::flush;
  return 0;
}

int dispatch(const CommandArgs& args) {
  if (args.command == "scan") return run_scan_command(args);
  // Each run's handler lives in the module that owns the run.
  if (args.command == "analyze") return run_analyze(args);
  if (args.command == "build") return run_build(args);
  if (args.command == "web-assets") return run_web_assets(args);
  if (args.command == "serve") return run_serve_command(args);
  if (args.command == "verify") return run_verify(args);
  // Reached by a command that is registered in build_parser but has no branch above. It throws,
  // and [[noreturn]] is why no return has to follow.
  not_available(args.command);
}

// Null until set_window_runner is called, which has to happen before main for the window to open.
WindowRunner window_runner = nullptr;

int run_without_arguments(Parser& p) {
  if (window_runner != nullptr) return window_runner();
  // A build without the window shows the help instead.
  std::cout << p.app.help();
  return 0;
}

}  // namespace

void set_window_runner(WindowRunner runner) { window_runner = runner; }

std::vector<std::string> split_floor_labels(const std::string& value) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    // For "EG, OG 1," the commas are at 2 and 8: the parts are "EG", " OG 1" and, from position 9,
    // the empty rest, so the result is "EG" and "OG 1". A start equal to the length is still valid
    // for substr.
    std::string part = trim(value.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start));
    if (!part.empty()) labels.push_back(std::move(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return labels;
}

void print_json(const Json& payload) {
  std::cout << json_text(payload, JsonStyle::Indented) << "\n" << std::flush;
}

ProgressCallback stdout_progress() {
  // Messages may contain file names with arbitrary bytes, hence the cleaning. std::endl flushes,
  // so a line shows up at once during a long run.
  return [](const std::string& message) { std::cout << sanitize_utf8(message) << std::endl; };
}

namespace detail {

// Yields the arguments for dispatch, or the exit status when the run is already over: 0 after help
// or version, 2 after a parse error.
std::variant<CommandArgs, int> parse_command_line(const std::vector<std::string>& argv) {
  Parser p;
  build_parser(p);
  // CLI11 parses a reversed list of arguments.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    // The catch order follows CLI11's class hierarchy: CallForVersion derives from Success, and
    // Success from ParseError. With ParseError first, version and help requests would be reported
    // as errors.
    p.app.parse(reversed);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const CLI::Success&) {
    std::cout << p.app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return parse_failure(p, e, argv);
  }
  const auto chosen = p.app.get_subcommands();
  if (chosen.empty()) {
    std::cout << p.app.help();
    return 0;
  }
  finish_args(p, chosen.front());
  return p.args;
}

}  // namespace detail

int main(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    Parser p;
    build_parser(p);
    return run_without_arguments(p);
  }
  auto parsed = detail::parse_command_line(argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  try {
    return dispatch(std::get<CommandArgs>(parsed));
  } catch (const Error& e) {
    // Flushes the pending output first, so the error follows it when both streams go to the same
    // console.
    std::cout << std::flush;
    std::cerr << "Fehler: " << sanitize_utf8(e.what()) << std::endl;
    return 2;
  }
}

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // Skips argv[0], the program itself, so an empty list means that the user gave no arguments.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Failures that are not ours end the process with status 1 and a diagnostic, not an abort.
  try {
    return main(args);
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "Unerwarteter Programmfehler: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace kalvo_tour
