// The desktop window's form model without any widget: the values as the user typed them, the
// options a job takes from them, the settings file that remembers them, the route labels and
// the texts and images the window derives for display.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour::gui {

/// A route order as the window offers it: its label, the strategy id and the description shown
/// under the choice.
struct RouteLabel {
  std::string_view label;
  std::string_view id;
  std::string_view description;
};

/// The route choices in the order of the drop-down list.
inline constexpr std::array<RouteLabel, 5> ROUTE_LABELS = {{
    {"Empfohlen (Zeit und GPS)", "recommended",
     "Die App wägt Aufnahmezeit, GPS-Abstand und Kamerareihenfolge gemeinsam ab."},
    {"Ursprüngliche Aufnahmeroute", "chronological",
     "Die Reihenfolge folgt unverändert den EXIF-Aufnahmezeiten."},
    {"Räumlich kurzer Rundgang", "spatial",
     "Innerhalb eines Aufnahmeabschnitts wird jeweils die räumlich nächste Station bevorzugt."},
    {"In Aufnahmeabschnitten", "segments",
     "Längere Pausen teilen den Rundgang in getrennt betrachtbare Aufnahmeabschnitte."},
    {"Kurzer Überblick", "short",
     "Räumlich verteilte, detailreiche Stationen ergeben einen schnellen Überblick."},
}};

/// The strategy id of a label; a label that is not offered gives "recommended".
std::string route_id(std::string_view label);
/// The label of a strategy id; an unknown id gives the label of "recommended".
std::string route_label(std::string_view id);
/// The description of a strategy id; an unknown id gives that of "recommended".
std::string route_description(std::string_view id);

inline constexpr const char* INITIAL_SUMMARY =
    "Noch keine Analyse. Wählen Sie einen Bilderordner und erzeugen Sie die Vorschläge.";

/// Every input of the window. Texts and numbers are held exactly as typed; numbers are judged
/// only when a job starts (options_from_form).
struct FormValues {
  std::string images;
  std::string floorplan;
  std::string page = "1";
  std::string output;
  std::string title = DEFAULT_TITLE;
  std::string floors = "Ebene";
  std::string gap = "300.0";
  std::string radius = "12.0";
  std::string session_gap = "300.0";
  std::string timelapse_min_images = "10";
  std::string timelapse_tolerance = "50.0";
  std::string route_label = std::string(ROUTE_LABELS[0].label);
  bool recursive = true;
  bool include_dark = false;
  bool skip_derived = true;
  bool deduplicate = true;
  bool detect_timelapses = true;

  bool operator==(const FormValues&) const = default;
};

/// The start values of the form; the output folder is `default_output`.
FormValues initial_form(const std::filesystem::path& default_output);

/// The field labels that number failures name.
inline constexpr const char* PAGE_LABEL = "PDF-Seite";
inline constexpr const char* GAP_LABEL = "Bildabstand am Ort";
inline constexpr const char* RADIUS_LABEL = "Maximaler GPS-Abstand";
inline constexpr const char* SESSION_GAP_LABEL = "Neuer Abschnitt nach";
inline constexpr const char* MIN_IMAGES_LABEL = "Mindestbilder Zeitraffer";
inline constexpr const char* TOLERANCE_LABEL = "Intervallabweichung";

/// A typed number: surrounding blanks ignored, a decimal point or a decimal comma, an optional
/// exponent. Nothing for anything else, also for infinities and NaN.
std::optional<double> parse_number(std::string_view text);

/// The value of a decimal field. Throws Error(invalid_value) naming `label` when the text is
/// not a number.
double read_decimal(std::string_view text, std::string_view label);
/// The value of a whole-number field: a decimal text is cut toward zero (2.9 gives 2). Throws
/// Error(invalid_value) naming `label` when the text is not a number or too large.
int read_whole(std::string_view text, std::string_view label);

/// The options of a job: folders checked first, then the numbers in the order of the
/// BuildOptions fields, each with its lower (and upper) bound. The form itself is not changed.
/// Throws Error(invalid_value) for a missing folder text or a field without a number.
BuildOptions options_from_form(const FormValues& form);

/// True when the floor plan text, trimmed and case-folded, ends with ".pdf".
bool is_pdf_path(std::string_view floorplan_text);

/// The report folder of an output folder text: trimmed, "~" expanded, made absolute, with
/// "rundgang-vorschlaege" appended.
std::filesystem::path proposal_dir(std::string_view output_text);

/// The settings document of a form: texts untrimmed, numbers as typed without bounds (whole
/// numbers cut toward zero). Throws Error(invalid_value) like options_from_form for a number
/// field without a number.
Json settings_document(const FormValues& form);

/// The settings file's text: indented JSON with a final line feed, in the platform's line ends.
std::string settings_text(const FormValues& form);

/// Writes the settings file, creating its folder; the old file is replaced atomically, so an
/// interruption never leaves a broken file. Throws Error(os_error) or Error(invalid_value).
void save_settings(const std::filesystem::path& file, const FormValues& form);

/// `form` with the values of a settings document applied, with every rule for settings of
/// earlier versions: repaired texts, bounds, the schema rule for "gap", the legacy profile
/// rules. A value of the wrong type keeps the form's value; a document that is not an object
/// changes nothing.
FormValues apply_settings(const Json& doc, FormValues form,
                          const std::filesystem::path& default_output);

/// Reads the settings file into `form`; a missing, unreadable or broken file changes nothing.
FormValues load_settings(const std::filesystem::path& file, FormValues form,
                         const std::filesystem::path& default_output);

/// Repairs a text that was stored as UTF-8 and read back as Latin-1 ("GemÃ¼se" gives
/// "Gemüse"). A missing value or null gives `fallback`; texts without "Ã" or "Â", and texts
/// that do not decode, are returned unchanged.
std::string repair_legacy_text(const Json* value, const std::string& fallback);

/// The four lines of the "Letzte Analyse" summary.
std::string analysis_summary(const AnalysisResult& result);

/// The delay of the start test from KALVO_TOUR_SMOKE_EXIT_MS: nothing when unset or empty,
/// at least 100 milliseconds otherwise. Throws Error(invalid_value) for a value that is not a
/// whole number.
std::optional<int> smoke_exit_delay(const char* value);

/// 8-bit RGB pixels, three bytes per pixel, row by row.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

/// The logo in the two sizes the window shows: a 64 × 64 window icon cropped to a square
/// around the centre, and the header logo fitted into 50 × 50 (never enlarged).
struct Logo {
  RgbImage icon;
  RgbImage header;
};

/// The logo from "kalvo-tour-logo.png" in `assets_dir`, else "app-logo.jpg"; nothing when
/// neither is there or readable. Both sizes are Lanczos-resampled from the RGB image; parts
/// the file leaves transparent show `background` (RGB).
std::optional<Logo> load_logo(const std::filesystem::path& assets_dir,
                              std::array<std::uint8_t, 3> background);

/// A UTF-8 text as a path (also on Windows, where a narrow string is not UTF-8).
std::filesystem::path utf8_path(std::string_view text);

}  // namespace kalvo_tour::gui
