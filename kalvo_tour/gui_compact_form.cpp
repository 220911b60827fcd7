/*
 * Carries the typed form values to a job and to disk, and back. Going out, options_from_form
 * applies the bounds a job needs, while settings_document stores the same fields without them;
 * both read numbers through parse_number, so they accept the same spellings. Coming back,
 * load_settings lays the stored JSON over a form the caller supplies, and apply_settings decides
 * per key whether the stored value wins. Typed input that can't be used throws with a German
 * message, whereas unusable stored values fall back quietly. The summary text, start-test delay
 * and logo helpers stand apart and share no changing state with the rest.
 */
#include "kalvo_tour/gui_compact_form.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "kalvo_tour/cli.hpp"
#include "kalvo_tour/route_analysis.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/support/text.hpp"

namespace fs = std::filesystem;

namespace kalvo_tour::gui {
namespace {

// The reference points into the constant table, so it stays valid for the whole run. An unknown id
// gets entry 0, which therefore has to stay the "recommended" one.
const RouteLabel& route_of_id(std::string_view id) {
  for (const RouteLabel& route : ROUTE_LABELS)
    if (route.id == id) return route;
  return ROUTE_LABELS[0];
}

std::string quoted(std::string_view text) { return "„" + std::string(text) + "“"; }

// Blank and malformed texts get separate messages. Both failures leave by exception, so the
// returned optional holds a value and callers dereference it without a check.
std::optional<double> read_number(std::string_view text, std::string_view label) {
  if (trim(text).empty()) fail_invalid("Im Feld " + quoted(label) + " steht keine Zahl.");
  const auto value = parse_number(text);
  if (!value)
    fail_invalid("Im Feld " + quoted(label) + " steht keine gültige Zahl: " + quoted(text) + ".");
  return value;
}

// A number value of a settings document as the form shows it.
std::string number_text(const Json& value) {
  // Integers are dumped directly, so a stored page 3 appears as "3" with no decimal part.
  if (value.is_number_integer()) return value.dump();
  return json_number_text(value.get<double>());
}

// The whole-number value of a stored number (a fraction cut toward zero), kept in int range.
int whole_value(const Json& value) {
  if (value.is_number_integer() || value.is_boolean()) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned values need their own branch: one above the signed 64-bit maximum would turn
    // negative in the signed read below. Here 3000000000 becomes 2147483647.
    if (value.is_number_unsigned())
      return static_cast<int>(
          std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<int>::max()));
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(),
                                                     std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
  }
  // The clamp has to precede the cast, because converting a double outside the int range is
  // undefined. 12.7 gives 12 and 1e12 gives 2147483647.
  const double d = std::trunc(value.get<double>());
  return static_cast<int>(
      std::clamp<double>(d, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Any value other than false, 0, null, an empty text, array or object.
bool is_set(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The pointer refers into `doc` and is valid only while that document lives unchanged. Null means
// the key is absent; a stored JSON null still gives a pointer.
const Json* member(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The last name of a folder path, also when the text ends with a separator.
std::string last_segment(const std::string& text) {
  // A path such as "/a/b/" has an empty file name, so the loop steps up to "/a/b" and the result
  // is "b". The has_relative_path test ends the loop at a root, whose parent is itself.
  fs::path p = utf8_path(text);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return path_text(p.filename());
}

// A missing or non-numeric statistic is shown as "0", so the summary sentence stays complete.
std::string count_text(const Json& stats, const char* key) {
  const Json* value = member(stats, key);
  if (value == nullptr || !value->is_number()) return "0";
  return number_text(*value);
}

// An id without a title is shown as it is instead of being replaced by a default.
std::string route_title(std::string_view id) {
  for (const RouteStrategy& strategy : ROUTE_TITLES)
    if (strategy.id == id) return std::string(strategy.title);
  return std::string(id);
}

// Copies the bytes without converting them, so the image must already be 8-bit with three bands to
// match RgbImage.
RgbImage rgb_pixels(const vips::VImage& image) {
  RgbImage out;
  out.width = image.width();
  out.height = image.height();
  std::size_t size = 0;
  // libvips allocates this buffer and leaves it to the caller, which is why it is copied into the
  // vector and then released with g_free.
  void* data = image.write_to_memory(&size);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.pixels.assign(bytes, bytes + size);
  g_free(data);
  return out;
}

}  // namespace

std::string route_id(std::string_view label) {
  for (const RouteLabel& route : ROUTE_LABELS)
    if (route.label == label) return std::string(route.id);
  return std::string(ROUTE_LABELS[0].id);
}

std::string route_label(std::string_view id) { return std::string(route_of_id(id).label); }

std::string route_description(std::string_view id) {
  return std::string(route_of_id(id).description);
}

FormValues initial_form(const fs::path& default_output) {
  FormValues form;
  form.output = path_text(default_output);
  return form;
}

std::optional<double> parse_number(std::string_view text) {
  std::string s = trim(text);
  // from_chars accepts no leading plus, so one is removed: "+5" reads as 5. "++5" still starts
  // with a plus and is refused below.
  if (!s.empty() && s.front() == '+') s.erase(0, 1);
  // A decimal comma as German users type it; "1,000.5" stays an error.
  if (s.find('.') == std::string::npos && std::count(s.begin(), s.end(), ',') == 1)
    std::replace(s.begin(), s.end(), ',', '.');
  if (s.empty() || s.front() == '+') return std::nullopt;
  // "12,5" has become "12.5" by now, and "1,000" has become "1.000", which reads as 1. In
  // "1.000,5" the comma was left alone because of the point, so it is refused here.
  for (char c : s) {
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E';
    if (!allowed) return std::nullopt;  // no "inf", "nan" or hexadecimal forms
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses leftovers, as in "1.2.3" or "5-2", where from_chars stops early and
  // still reports success. A value too large for a double, such as "1e999", fails through the
  // error code.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

double read_decimal(std::string_view text, std::string_view label) {
  return *read_number(text, label);
}

int read_whole(std::string_view text, std::string_view label) {
  // The fraction goes before the range check, so 2147483647.9 still passes as 2147483647. The
  // check in turn protects the cast, which is undefined outside the int range.
  const double value = std::trunc(*read_number(text, label));
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    fail_invalid("Im Feld " + quoted(label) + " steht eine zu große Zahl: " + quoted(text) + ".");
  return static_cast<int>(value);
}

BuildOptions options_from_form(const FormValues& form) {
  const std::string images = trim(form.images);
  const std::string output = trim(form.output);
  if (images.empty()) fail_invalid("Bitte einen Ordner mit KALVO-Bildern auswählen.");
  if (output.empty()) fail_invalid("Bitte einen Ausgabeordner auswählen.");
  const std::string floorplan = trim(form.floorplan);
  std::vector<std::string> labels = split_floor_labels(form.floors);
  // A floor text that yields no labels gives one floor, so a job has at least one label.
  if (labels.empty()) labels = {"Ebene"};
  const std::string title = trim(form.title);

  BuildOptions options;
  options.image_dir = utf8_path(images);
  options.output_dir = utf8_path(output);
  if (!floorplan.empty()) options.floorplan = utf8_path(floorplan);
  // Values below the bound are raised without a message, so page 0 becomes 1. The field is read
  // even when no floor plan is given, so a blank page text stops the job regardless.
  options.floorplan_page = std::max(1, read_whole(form.page, PAGE_LABEL));
  options.title = title.empty() ? std::string(DEFAULT_TITLE) : title;
  options.floor_labels = labels;
  options.station_gap_seconds = std::max(1.0, read_decimal(form.gap, GAP_LABEL));
  options.station_radius_m = std::max(0.5, read_decimal(form.radius, RADIUS_LABEL));
  options.session_gap_seconds = std::max(30.0, read_decimal(form.session_gap, SESSION_GAP_LABEL));
  // The form holds the visible label, not the id; a label missing from the table ends up as
  // "recommended".
  options.route_strategy = route_id(form.route_label);
  options.recursive = form.recursive;
  options.include_dark = form.include_dark;
  options.skip_derived_images = form.skip_derived;
  options.deduplicate_images = form.deduplicate;
  options.detect_timelapses = form.detect_timelapses;
  options.timelapse_min_images =
      std::max(10, read_whole(form.timelapse_min_images, MIN_IMAGES_LABEL));
  // Limited on both sides: 80 becomes 50 and -5 becomes 0.
  options.timelapse_interval_tolerance_percent =
      std::clamp(read_decimal(form.timelapse_tolerance, TOLERANCE_LABEL), 0.0, 50.0);
  return options;
}

bool is_pdf_path(std::string_view floorplan_text) {
  const std::string folded = casefold(trim(floorplan_text));
  // The length test comes first because size() is unsigned and subtracting 4 from a shorter text
  // would wrap around. " Plan.PDF " counts as a PDF.
  return folded.size() >= 4 && folded.compare(folded.size() - 4, 4, ".pdf") == 0;
}

fs::path proposal_dir(std::string_view output_text) {
  return resolve_user_path(utf8_path(trim(output_text))) / "rundgang-vorschlaege";
}

Json settings_document(const FormValues& form) {
  Json doc = Json::object();
  doc["images"] = form.images;
  doc["floorplan"] = form.floorplan;
  doc["page"] = read_whole(form.page, PAGE_LABEL);
  doc["output"] = form.output;
  doc["title"] = form.title;
  doc["floors"] = form.floors;
  // Stored without the job's lower bound: a typed 0.2 is saved as 0.2, although options_from_form
  // would run with 1.0.
  doc["gap"] = read_decimal(form.gap, GAP_LABEL);
  doc["gpsRadius"] = read_decimal(form.radius, RADIUS_LABEL);
  doc["sessionGap"] = read_decimal(form.session_gap, SESSION_GAP_LABEL);
  // apply_settings trusts a stored "gap" only when this number is at least 3. Writing a lower one
  // would reset the user's gap at the next load.
  doc["proposalSchema"] = 3;
  doc["timelapseMinImages"] = read_whole(form.timelapse_min_images, MIN_IMAGES_LABEL);
  doc["timelapseTolerance"] = read_decimal(form.timelapse_tolerance, TOLERANCE_LABEL);
  // Saved as the id, so settings still load after a label is reworded; apply_settings turns it
  // back into a label.
  doc["routeStrategy"] = route_id(form.route_label);
  doc["recursive"] = form.recursive;
  doc["includeDark"] = form.include_dark;
  doc["skipDerived"] = form.skip_derived;
  doc["deduplicate"] = form.deduplicate;
  doc["detectTimelapses"] = form.detect_timelapses;
  return doc;
}

std::string settings_text(const FormValues& form) {
  const std::string text = json_text(settings_document(form), JsonStyle::Indented) + "\n";
#ifdef _WIN32
  std::string crlf;
  for (char c : text) {
    // Line feeds inside JSON strings are escaped, so this loop meets only the line ends of the
    // layout.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
#else
  return text;
#endif
}

void save_settings(const fs::path& file, const FormValues& form) {
  // The text is built before the disk is touched. A field without a number therefore throws while
  // the old file is intact and no folder has been created.
  const std::string text = settings_text(form);
  std::error_code ec;
  // A bare file name has no parent, and creating an empty path would report an error. A folder
  // that already exists is not an error.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) fail_os("Ordner konnte nicht angelegt werden: " + path_text(file.parent_path()));
  atomic_write(file, text);
}

std::string repair_legacy_text(const Json* value, const std::string& fallback) {
  std::string text = fallback;
  if (value != nullptr && !value->is_null()) {
    if (!value->is_string()) return fallback;
    text = value->get<std::string>();
  }
  // "Ã" and "Â" are the bytes C3 and C2 seen as Latin-1, the UTF-8 lead bytes for U+0080 to
  // U+00FF, which include the umlauts and ß.
  if (text.find("Ã") == std::string::npos && text.find("Â") == std::string::npos) return text;
  std::string bytes;
  // Each character turns back into the byte it came from: "Ã" and "¼" give C3 BC, which is "ü" in
  // UTF-8. A character above 0xFF can't stem from a Latin-1 reading, so such a text is kept whole.
  for (const char32_t c : utf8_to_u32(text)) {
    if (c > 0xFF) return text;
    bytes += static_cast<char>(c);
  }
  // Bytes that sanitizing would alter are not valid UTF-8, so a text that really contains "Ã"
  // before a plain letter keeps it.
  if (sanitize_utf8(bytes) != bytes) return text;
  return bytes;
}

FormValues apply_settings(const Json& doc, FormValues form, const fs::path& default_output) {
  if (!doc.is_object()) return form;
  const auto text = [&](const char* key, std::string& target) {
    if (const Json* v = member(doc, key); v && v->is_string()) target = v->get<std::string>();
  };
  const auto number = [&](const char* key) -> const Json* {
    const Json* v = member(doc, key);
    return v && v->is_number() ? v : nullptr;
  };
  const auto flag = [&](const char* key, bool& target) {
    if (const Json* v = member(doc, key); v && v->is_boolean()) target = v->get<bool>();
  };
  const Json* profile = member(doc, "profile");
  // The two resets below apply only when the document carries a non-empty "profile"; a user's own
  // folder or title of that name is otherwise kept.
  const bool legacy_profile = profile != nullptr && is_set(*profile);

  text("images", form.images);
  text("floorplan", form.floorplan);
  if (const Json* v = number("page")) form.page = number_text(*v);

  text("output", form.output);
  // Tests the output after the stored value was applied, and only its last folder name, ignoring
  // case. The name elsewhere in the path doesn't trigger the reset.
  if (legacy_profile && casefold(last_segment(form.output)) == "marlenhof")
    form.output = path_text(default_output);

  form.title = repair_legacy_text(member(doc, "title"), form.title);
  // Runs after the repair so the search sees the readable title; here the name may stand anywhere
  // in it.
  if (legacy_profile && casefold(form.title).find("marlenhof") != std::string::npos)
    form.title = DEFAULT_TITLE;
  form.floors = repair_legacy_text(member(doc, "floors"), form.floors);

  const Json* schema = member(doc, "proposalSchema");
  // A boolean counts as 0 or 1 and so is never current; a missing or text schema is treated as old
  // too.
  const bool current_schema = schema != nullptr && (schema->is_number() || schema->is_boolean()) &&
                              whole_value(*schema) >= 3;
  // With an old schema the stored gap is ignored even if present: 45 saved under schema 2 loads as
  // 300.0.
  if (!current_schema) {
    form.gap = "300.0";
  } else if (const Json* v = number("gap")) {
    form.gap = number_text(*v);
  }
  if (const Json* v = number("gpsRadius")) form.radius = number_text(*v);
  if (const Json* v = number("sessionGap")) form.session_gap = number_text(*v);
  // Bounded already on loading, unlike page, gap and radius: a stored 4 appears as "10" and 12.7
  // as "12".
  if (const Json* v = number("timelapseMinImages"))
    form.timelapse_min_images = std::to_string(std::max(10, whole_value(*v)));
  if (const Json* v = number("timelapseTolerance"))
    form.timelapse_tolerance = json_number_text(std::clamp(v->get<double>(), 0.0, 50.0));

  const Json* strategy = member(doc, "routeStrategy");
  // Unlike the other fields, a missing or non-text strategy doesn't keep the form's choice but
  // selects "recommended".
  form.route_label =
      route_label(strategy && strategy->is_string() ? strategy->get<std::string>() : "recommended");
  // Only real JSON booleans are taken; a stored 0 or 1 leaves the checkbox value as it was.
  flag("recursive", form.recursive);
  flag("includeDark", form.include_dark);
  flag("skipDerived", form.skip_derived);
  flag("deduplicate", form.deduplicate);
  flag("detectTimelapses", form.detect_timelapses);
  return form;
}

FormValues load_settings(const fs::path& file, FormValues form, const fs::path& default_output) {
  std::error_code ec;
  // The error_code overload reports an inaccessible path as false instead of throwing, so it is
  // handled like a missing file.
  if (!fs::is_regular_file(file, ec)) return form;
  Json doc;
  try {
    doc = read_json_file(file);
  } catch (const std::exception&) {
    // An unreadable or broken file is ignored; the next job start writes a good one.
    return form;
  }
  return apply_settings(doc, std::move(form), default_output);
}

std::string analysis_summary(const AnalysisResult& result) {
  // Static so that the `stats` reference has a lasting object to bind to when the analysis has
  // none; each lookup then takes its default.
  static const Json empty = Json::object();
  const Json* found = result.analysis.is_object() ? member(result.analysis, "stats") : nullptr;
  const Json& stats = found && found->is_object() ? *found : empty;

  std::string coverage = "0.0";
  if (const Json* v = member(stats, "gpsCoveragePercent"); v && v->is_number()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v->get<double>());
    coverage = buf;
  }
  std::string step = "nicht verfügbar";
  if (const Json* v = member(stats, "gpsStepMedianMeters"); v && v->is_number())
    step = number_text(*v);

  return std::to_string(result.accepted_images) + " verwendbare Bilder, " +
         std::to_string(result.excluded_images) + " ausgeschlossen, " +
         count_text(stats, "locationProposals") + " Aufnahmeorte, " +
         count_text(stats, "timelapseProposals") + " Zeitraffer und " +
         count_text(stats, "sessions") + " Aufnahmeabschnitte.\n" +
         "Ausgeblendet: " + count_text(stats, "duplicateImages") + " Dubletten und " +
         count_text(stats, "derivedImages") +
         " Vorschau-/Exportbilder. Nicht als Vorschlag qualifiziert: " +
         count_text(stats, "unqualifiedImages") + " Bilder.\n" + "GPS-Abdeckung: " + coverage +
         " %. Mittlerer GPS-Schritt: " + step + " m.\n" +
         "Reihenfolge: " + route_title(result.recommended_strategy) +
         ". Die lokale Seite enthält " + std::to_string(result.proposal_count) +
         " anklickbare Vorschläge.";
}

std::optional<int> smoke_exit_delay(const char* value) {
  // Unset and empty mean no delay, but a text of blanks passes this test and is refused below as
  // not a number.
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string text = trim(value);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
    fail_invalid("KALVO_TOUR_SMOKE_EXIT_MS ist keine ganze Zahl: " + quoted(value) + ".");
  // On overflow from_chars leaves `ms` at 0 yet moves `end` past all digits, so the text passed
  // the check above and the sign picks the limit. The clamp then turns a huge negative number, or
  // 20, into 100.
  if (ec == std::errc::result_out_of_range) ms = text.front() == '-' ? 0 : INT32_MAX;
  return static_cast<int>(std::clamp<long long>(ms, 100, INT32_MAX));
}

std::optional<Logo> load_logo(const fs::path& assets_dir, std::array<std::uint8_t, 3> background) {
  // Tried in order of preference. Since the catch sits inside the loop, a damaged first file still
  // lets the second one be tried.
  for (const char* name : {"kalvo-tour-logo.png", "app-logo.jpg"}) {
    std::error_code ec;
    const fs::path file = assets_dir / name;
    if (!fs::is_regular_file(file, ec)) continue;
    try {
      vips::VImage image = load_image(read_file_bytes(file));
      if (image.has_alpha()) {
        // Transparent parts show the window's background, not whatever colour the file keeps
        // under them.
        const std::vector<double> fill(background.begin(), background.end());
        // The colour conversion comes first because `fill` holds three sRGB values, one for each
        // colour band that flatten blends. The cast brings the result back to 8 bits.
        image = image.colourspace(VIPS_INTERPRETATION_sRGB)
                    .flatten(vips::VImage::option()->set("background", fill))
                    .cast(VIPS_FORMAT_UCHAR);
      }
      image = to_srgb8(image);
      const int side = std::min(image.width(), image.height());
      // Cuts equal margins from the longer side: a 200 × 100 image has side 100 and starts at x =
      // 50, y = 0.
      const vips::VImage square =
          image.extract_area((image.width() - side) / 2, (image.height() - side) / 2, side, side);
      // Uses the whole image, not the square, so a 200 × 100 logo keeps its shape as 50 × 25. The
      // icon has a fixed size and may be enlarged.
      const FitSize fit = fit_size(image.width(), image.height(), 50, 50);
      return Logo{.icon = rgb_pixels(resample_lanczos(square, 64, 64)),
                  .header = rgb_pixels(resample_lanczos(image, fit.width, fit.height))};
    } catch (const std::exception&) {
      // A damaged logo file is treated like a missing one.
    }
  }
  return std::nullopt;
}

fs::path utf8_path(std::string_view text) {
  // The char8_t string makes the path constructor read the bytes as UTF-8 on every platform;
  // passing the narrow text directly would use the system's own encoding.
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace kalvo_tour::gui
