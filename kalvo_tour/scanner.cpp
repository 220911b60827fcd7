#include "kalvo_tour/scanner.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <jpeglib.h>  // for the library's version in the measures' revision

#include "kalvo_tour/image_filter.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/hash.hpp"
#include "kalvo_tour/support/json.hpp"
#include "kalvo_tour/support/parallel.hpp"
#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;
using detail::ExifValue;

namespace {

constexpr int QUALITY_BOX_WIDTH = 320;
constexpr int QUALITY_BOX_HEIGHT = 160;
constexpr std::size_t SIGNATURE_BLOCK = PHOTO_READ_BLOCK;

// ---- reading ------------------------------------------------------------------------------

// What the scan takes from a candidate file in one pass.
struct FileContent {
  std::string_view image;  ///< The leading bytes up to the end of the image (thread's buffer).
  std::int64_t size = 0;   ///< All bytes of the file.
  std::string signature;   ///< SHA-256 of all bytes.
};

// One pass of the photo block reader: every block goes into the signature.
FileContent read_candidate(const fs::path& path) {
  Sha256 digest;
  const PhotoFileBytes bytes =
      read_photo_file(path, [&](std::string_view block) { digest.add(block); });
  return {bytes.image, bytes.size, digest.hex()};
}

// ---- EXIF ---------------------------------------------------------------------------------

void init_metadata_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    // Keys below name the panorama namespace by this prefix, whatever prefix a file uses.
    Exiv2::XmpProperties::registerNs("http://ns.google.com/photos/1.0/panorama/", "GPano");
  });
}

ExifValue convert(const Exiv2::Value& value) {
  ExifValue out;
  const long count = value.count();
  switch (value.typeId()) {
    case Exiv2::asciiString:
    case Exiv2::string: {
      out.kind = ExifValue::Kind::text;
      out.text = value.toString();
      const auto nul = out.text.find('\0');
      if (nul != std::string::npos) out.text.resize(nul);
      break;
    }
    case Exiv2::unsignedByte:
    case Exiv2::undefined:
      out.kind = ExifValue::Kind::bytes;
      for (long i = 0; i < count; ++i) out.integers.push_back(value.toLong(i));
      break;
    case Exiv2::signedByte:
    case Exiv2::unsignedShort:
    case Exiv2::signedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedLong:
    case Exiv2::tiffIfd:
      out.kind = ExifValue::Kind::integer;
      for (long i = 0; i < count; ++i) out.integers.push_back(value.toLong(i));
      break;
    case Exiv2::unsignedRational:
    case Exiv2::signedRational:
      out.kind = ExifValue::Kind::rational;
      for (long i = 0; i < count; ++i) {
        const Exiv2::Rational r = value.toRational(i);
        // Unsigned rationals come back as signed pairs; take the stored 32-bit values.
        if (value.typeId() == Exiv2::unsignedRational) {
          out.rationals.emplace_back(static_cast<std::uint32_t>(r.first),
                                     static_cast<std::uint32_t>(r.second));
        } else {
          out.rationals.emplace_back(r.first, r.second);
        }
      }
      break;
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble: {
      out.kind = ExifValue::Kind::real;
      // toFloat() would round doubles to single precision.
      const auto* doubles = dynamic_cast<const Exiv2::ValueType<double>*>(&value);
      for (long i = 0; i < count; ++i) {
        out.reals.push_back(doubles ? doubles->value_.at(static_cast<std::size_t>(i))
                                    : value.toFloat(i));
      }
      break;
    }
    default:
      out.kind = ExifValue::Kind::other;
  }
  return out;
}

// The tags the scanner reads, looked up in their directories.
struct Metadata {
  std::optional<ExifValue> captured_at, modified_at, subseconds;
  bool has_gps = false;
  std::optional<ExifValue> lat_ref, lat, lon_ref, lon, alt_ref, alt, direction, direction_ref;
  int orientation = 1;
  std::string model;  ///< IFD0 Model, trimmed.
  // GPano XMP: the projection as stored, and the pose (finite numbers only).
  std::optional<std::string> projection;
  std::optional<double> pose_heading, pose_pitch, pose_roll;
};

std::optional<ExifValue> lookup(const Exiv2::ExifData& exif, int tag, const char* group) {
  const auto it = exif.findKey(Exiv2::ExifKey(static_cast<std::uint16_t>(tag), group));
  if (it == exif.end()) return std::nullopt;
  return convert(it->value());
}

std::optional<std::string> xmp_text(const Exiv2::XmpData& xmp, const char* key) {
  const auto it = xmp.findKey(Exiv2::XmpKey(key));
  if (it == xmp.end()) return std::nullopt;
  return trim(it->toString());
}

// A GPano angle: a number covering the whole text, finite and within one turn either way.
std::optional<double> xmp_angle(const Exiv2::XmpData& xmp, const char* key) {
  const auto text = xmp_text(xmp, key);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size() || !std::isfinite(value) || std::fabs(value) > 360.0) {
    return std::nullopt;
  }
  return value;
}

void read_gpano(const Exiv2::XmpData& xmp, Metadata& m) {
  m.projection = xmp_text(xmp, "Xmp.GPano.ProjectionType");
  m.pose_heading = xmp_angle(xmp, "Xmp.GPano.PoseHeadingDegrees");
  m.pose_pitch = xmp_angle(xmp, "Xmp.GPano.PosePitchDegrees");
  m.pose_roll = xmp_angle(xmp, "Xmp.GPano.PoseRollDegrees");
  if (m.pose_pitch && std::fabs(*m.pose_pitch) > 90.0) m.pose_pitch.reset();
  if (m.pose_roll && std::fabs(*m.pose_roll) > 180.0) m.pose_roll.reset();
}

// EXIF of an in-memory file. A damaged EXIF block counts as no metadata: the photo itself is
// still usable, with the file time and without GPS.
Metadata read_metadata(std::string_view bytes) {
  init_metadata_library();
  Metadata m;
  Exiv2::ExifData exif;
  try {
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(
        reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    if (!image.get()) return m;
    image->readMetadata();
    exif = image->exifData();
    read_gpano(image->xmpData(), m);
  } catch (const Exiv2::AnyError&) {
    return m;
  } catch (const std::exception&) {
    return m;
  }
  m.captured_at = lookup(exif, EXIF_CAPTURED_AT, "Photo");
  m.modified_at = lookup(exif, EXIF_MODIFIED_AT, "Image");
  m.subseconds = lookup(exif, EXIF_SUBSECOND_AT, "Photo");
  if (const auto o = lookup(exif, 274, "Image"); o && !o->integers.empty()) {
    const auto value = o->integers.front();
    if (value >= 1 && value <= 8) m.orientation = static_cast<int>(value);
  }
  if (const auto model = lookup(exif, 272, "Image"); model && model->kind == ExifValue::Kind::text) {
    m.model = trim(model->text);
  }
  for (const auto& datum : exif) {
    if (datum.groupName() == "GPSInfo") {
      m.has_gps = true;
      break;
    }
  }
  if (m.has_gps) {
    m.lat_ref = lookup(exif, 1, "GPSInfo");
    m.lat = lookup(exif, 2, "GPSInfo");
    m.lon_ref = lookup(exif, 3, "GPSInfo");
    m.lon = lookup(exif, 4, "GPSInfo");
    m.alt_ref = lookup(exif, 5, "GPSInfo");
    m.alt = lookup(exif, 6, "GPSInfo");
    m.direction = lookup(exif, 17, "GPSInfo");
    m.direction_ref = lookup(exif, 16, "GPSInfo");
  }
  return m;
}

std::string bytes_as_ascii(const std::vector<std::int64_t>& bytes) {
  std::string out;
  for (auto b : bytes) {
    if (b >= 0 && b < 128) out += static_cast<char>(b);
  }
  return out;
}

std::string value_text(const std::optional<ExifValue>& value) {
  if (!value) return {};
  switch (value->kind) {
    case ExifValue::Kind::text: return value->text;
    case ExifValue::Kind::bytes: return bytes_as_ascii(value->integers);
    case ExifValue::Kind::integer:
      return value->integers.size() == 1 ? std::to_string(value->integers.front()) : std::string{};
    default: return {};
  }
}

struct CaptureTime {
  LocalTime time;
  bool from_exif = false;
};

LocalTime file_time(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) fail_os(file_error_reason(ec.value()));
  return to_local(std::chrono::file_clock::to_sys(
      std::chrono::time_point_cast<std::chrono::microseconds>(written)));
}

CaptureTime capture_time(const Metadata& m, const fs::path& path) {
  std::optional<ExifValue> value = m.captured_at;
  const bool original_empty =
      !value || (value->kind == ExifValue::Kind::text && value->text.empty()) ||
      (value->kind == ExifValue::Kind::bytes && value->integers.empty());
  if (original_empty) value = m.modified_at;
  if (value && value->kind == ExifValue::Kind::text) {
    if (auto parsed = detail::parse_exif_time(value->text, value_text(m.subseconds))) {
      return {*parsed, true};
    }
  }
  return {file_time(path), false};
}

struct Gps {
  std::optional<double> latitude, longitude, altitude, direction;
  std::string direction_ref;  ///< "T", "M" or empty
};

Gps gps_metadata(const Metadata& m) {
  Gps gps;
  if (!m.has_gps) return gps;
  gps.latitude = detail::gps_coordinate(m.lat, m.lat_ref, 'S');
  gps.longitude = detail::gps_coordinate(m.lon, m.lon_ref, 'W');
  if (m.alt) gps.altitude = detail::as_float(*m.alt);
  std::int64_t reference = 0;
  if (m.alt_ref && (m.alt_ref->kind == ExifValue::Kind::bytes ||
                    m.alt_ref->kind == ExifValue::Kind::integer)) {
    reference = m.alt_ref->integers.empty() ? 0 : m.alt_ref->integers.front();
  }
  if (gps.altitude && reference == 1) gps.altitude = -*gps.altitude;
  if (m.direction) gps.direction = detail::as_float(*m.direction);
  if (m.direction_ref) {
    const char ref = detail::gps_reference(m.direction_ref, ' ');
    if (ref == 'T' || ref == 'M') gps.direction_ref = std::string(1, ref);
  }
  return gps;
}

// ---- capture time text ----------------------------------------------------------------------

// Reads "Y{sep}M{sep}D H:M:S" over the whole text, field by field and without backtracking, so
// that any text from a photo costs one pass: a four-digit year; month 1..12, day 1..31 (also as
// a blank and one digit), hour 0..23, minute 0..59 and second 0..61 with one or two digits;
// one or more blanks (any ASCII white space) between date and time. Only the field syntax is
// checked here; the caller checks the calendar.
struct ExifTimeFields {
  int year, month, day, hour, minute, second;
};

std::optional<ExifTimeFields> exif_time_fields(std::string_view text, char separator) {
  std::size_t at = 0;
  auto is_digit = [&](std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
  };
  auto is_blank = [&](std::size_t i) {
    return i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'));
  };
  // The run of digits from `at` on: its length, 0 when it is empty or longer than max_digits.
  auto number = [&](std::size_t max_digits, int& value) -> std::size_t {
    std::size_t count = 0;
    value = 0;
    while (is_digit(at) && count <= max_digits) {
      value = value * 10 + (text[at] - '0');
      ++at;
      ++count;
    }
    return count > max_digits ? 0 : count;
  };
  auto literal = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  // One or two digits whose value lies in [low, high]; two digits may start with 0.
  auto field = [&](int low, int high, int& value) {
    const std::size_t count = number(2, value);
    return count >= 1 && value >= low && value <= high;
  };
  ExifTimeFields f{};
  if (number(4, f.year) != 4 || !literal(separator)) return std::nullopt;
  if (!field(1, 12, f.month) || !literal(separator)) return std::nullopt;
  // The day may be written as a blank and one digit (" 5").
  if (at < text.size() && text[at] == ' ' && is_digit(at + 1) && !is_digit(at + 2)) ++at;
  if (!field(1, 31, f.day) || !is_blank(at)) return std::nullopt;
  while (is_blank(at)) ++at;
  if (!field(0, 23, f.hour) || !literal(':')) return std::nullopt;
  if (!field(0, 59, f.minute) || !literal(':')) return std::nullopt;
  if (!field(0, 61, f.second) || at != text.size()) return std::nullopt;
  return f;
}

// ---- pixels -------------------------------------------------------------------------------

struct Measures {
  double brightness = 0;
  double edge_score = 0;
  std::string hash;
  bool dual_fisheye = false;  ///< Only when asked for.
};

// One reduced decode serves both quality measures, the difference hash and, when asked for,
// the test for two fisheye discs.
Measures measure(std::string_view bytes, const ImageHeader& header, int orientation,
                 bool test_fisheye) {
  const bool swap = orientation_swaps_axes(orientation);
  const int upright_w = swap ? header.height : header.width;
  const int upright_h = swap ? header.width : header.height;
  const FitSize fit = fit_size(upright_w, upright_h, QUALITY_BOX_WIDTH, QUALITY_BOX_HEIGHT);
  const int shrink = shrink_to_cover(header.width, header.height, swap ? fit.height : fit.width,
                                     swap ? fit.width : fit.height);
  // The reduced copy is small: plain loops beat setting up image pipelines here.
  const GreyPixels upright = apply_exif_orientation(load_grey_reduced(bytes, shrink), orientation);
  const auto [brightness, edge] =
      detail::grey_quality(resample_lanczos(upright, fit.width, fit.height));
  return {brightness, edge, difference_hash(upright),
          test_fisheye && detail::looks_dual_fisheye(upright)};
}

// ---- unstitched pictures --------------------------------------------------------------------

// Sizes in which these cameras store their two fisheye pictures side by side, unstitched. Their
// own marks of such files lie in maker notes and trailers that the metadata library does not
// read; the model name and the size are what it reads.
struct UnstitchedSize {
  const char* model;
  int width, height;
};
constexpr UnstitchedSize UNSTITCHED_SIZES[] = {
    {"RICOH THETA Z1", 7296, 3648},
    {"RICOH THETA V", 5792, 2896},
    {"RICOH THETA X", 5504, 2752},
};

enum class Stitching { panorama, dual_fisheye, unknown };

// What the metadata say, in their order of weight: a GPano projection, then the maker's model
// and one of its unstitched sizes. Unknown sends the question to the pixels.
Stitching stitching_of(const Metadata& m, const ImageHeader& header) {
  if (m.projection && !m.projection->empty()) {
    return casefold(*m.projection) == "equirectangular" ? Stitching::panorama
                                                        : Stitching::dual_fisheye;
  }
  const std::string model = casefold(m.model);
  for (const UnstitchedSize& size : UNSTITCHED_SIZES) {
    if (model == casefold(size.model) && header.width == size.width &&
        header.height == size.height) {
      return Stitching::dual_fisheye;
    }
  }
  return Stitching::unknown;
}

// The measures an earlier scan took of the same bytes, else the decode's own.
// A memo holds accepted photos only: the same bytes were judged no pair of fisheye discs then.
Measures known_or_measured(const ScanOptions& options, const std::string& signature,
                           std::string_view bytes, const ImageHeader& header, int orientation,
                           bool test_fisheye) {
  if (options.known_measures) {
    const auto found = options.known_measures->find(signature);
    if (found != options.known_measures->end()) {
      return {found->second.brightness, found->second.edge_score, found->second.perceptual_hash,
              false};
    }
  }
  return measure(bytes, header, orientation, test_fisheye);
}

// Everything besides the bytes that decides the measures; a memo of another revision is not used.
std::string measure_revision() {
  return fmt::format(
      "measures 1; box {}x{}; luma 0.299/0.587/0.114; dhash 9x8; fisheye 1; vips {}; jpeg {}",
                     QUALITY_BOX_WIDTH, QUALITY_BOX_HEIGHT, vips_version_string(),
                     LIBJPEG_TURBO_VERSION_NUMBER);
}

// ---- rules --------------------------------------------------------------------------------

std::string ratio_text(const ImageRecord& r) {
  return fmt::format("Seitenverhältnis {:.2f}:1 statt ungefähr 2:1",
                     static_cast<double>(r.width) / r.height);
}

std::string generic_relative(const fs::path& path, const fs::path& root) {
  return path.lexically_relative(root).generic_string();
}

// ---- walking ------------------------------------------------------------------------------

bool is_candidate_name(const fs::path& path) {
  const std::string extension = casefold(path.extension().string());
  return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), extension) !=
         IMAGE_EXTENSIONS.end();
}

[[noreturn]] void fail_walk(const fs::path& folder) {
  fail_os(fmt::format("Ordner kann nicht gelesen werden: {}", path_text(folder)));
}

}  // namespace

// ---- public -------------------------------------------------------------------------------

std::size_t ExifValue::count() const {
  switch (kind) {
    case Kind::text: return text.empty() ? 0 : 1;
    case Kind::bytes:
    case Kind::integer: return integers.size();
    case Kind::rational: return rationals.size();
    case Kind::real: return reals.size();
    case Kind::other: break;
  }
  return 0;
}

namespace detail {

// Entry `index` as stored, finite or not.
std::optional<double> stored_number(const ExifValue& value, std::size_t index) {
  auto parse_text = [](const std::string& raw) -> std::optional<double> {
    const std::string text = trim(raw);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
  };
  switch (value.kind) {
    case ExifValue::Kind::text:
      return index == 0 ? parse_text(value.text) : std::nullopt;
    case ExifValue::Kind::bytes:
      return index == 0 ? parse_text(bytes_as_ascii(value.integers)) : std::nullopt;
    case ExifValue::Kind::integer:
      if (index < value.integers.size()) return static_cast<double>(value.integers[index]);
      return std::nullopt;
    case ExifValue::Kind::rational:
      if (index < value.rationals.size() && value.rationals[index].second != 0) {
        return static_cast<double>(value.rationals[index].first) /
               static_cast<double>(value.rationals[index].second);
      }
      return std::nullopt;
    case ExifValue::Kind::real:
      if (index < value.reals.size()) return value.reals[index];
      return std::nullopt;
    case ExifValue::Kind::other: break;
  }
  return std::nullopt;
}

std::optional<double> as_float(const ExifValue& value, std::size_t index) {
  // A value that is not a finite number ("inf", a NaN double) is as good as none: it would
  // only spread into distances and documents.
  const std::optional<double> number = stored_number(value, index);
  if (number && !std::isfinite(*number)) return std::nullopt;
  return number;
}

char gps_reference(const std::optional<ExifValue>& reference, char fallback) {
  std::string text = value_text(reference);
  if (text.empty()) return fallback;
  text = trim(text);
  if (text.empty()) return fallback;
  const char first = text.front();
  return first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
}

std::optional<double> gps_coordinate(const std::optional<ExifValue>& values,
                                     const std::optional<ExifValue>& reference,
                                     char negative_reference) {
  if (!values) return std::nullopt;
  const bool sequence = values->kind == ExifValue::Kind::rational ||
                        values->kind == ExifValue::Kind::integer ||
                        values->kind == ExifValue::Kind::real;
  if (!sequence || values->count() < 3) return std::nullopt;
  const auto degrees = as_float(*values, 0);
  const auto minutes = as_float(*values, 1);
  const auto seconds = as_float(*values, 2);
  if (!degrees || !minutes || !seconds) return std::nullopt;
  double coordinate = *degrees + *minutes / 60.0 + *seconds / 3600.0;
  if (!std::isfinite(coordinate)) return std::nullopt;
  if (gps_reference(reference, 'N') == negative_reference) coordinate = -coordinate;
  return coordinate;
}

std::optional<LocalTime> parse_exif_time(std::string_view text, std::string_view subseconds) {
  // The two accepted forms differ only in the date separator. Each covers the whole text.
  for (const char separator : {':', '-'}) {
    const auto fields = exif_time_fields(text, separator);
    if (!fields) continue;
    const auto [year, month, day, hour, minute, second] = *fields;
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month(month),
                                           std::chrono::day(day)};
    if (year < 1 || !date.ok() || second > 59) continue;
    std::string digits;
    for (char c : trim(subseconds)) {
      if (c >= '0' && c <= '9' && digits.size() < 6) digits += c;
    }
    int micro = 0;
    if (!digits.empty()) {
      digits.resize(6, '0');
      micro = std::atoi(digits.c_str());
    }
    return make_local_time(year, month, day, hour, minute, second, micro);
  }
  return std::nullopt;
}

std::pair<double, double> grey_quality(const GreyPixels& grey) {
  const int w = grey.width, h = grey.height;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  if (n == 0) return {0.0, 0.0};
  const std::uint8_t* p = grey.pixels.data();
  std::uint64_t sum = 0, edge_sum = 0, edge_sum2 = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      sum += p[i];
      int v = p[i];
      if (x > 0 && y > 0 && x < w - 1 && y < h - 1) {
        const int around = p[i - w - 1] + p[i - w] + p[i - w + 1] + p[i - 1] + p[i + 1] +
                           p[i + w - 1] + p[i + w] + p[i + w + 1];
        v = std::clamp(8 * p[i] - around, 0, 255);
      }
      edge_sum += static_cast<std::uint64_t>(v);
      edge_sum2 += static_cast<std::uint64_t>(v) * v;
    }
  }
  const double count = static_cast<double>(n);
  const double edge_mean = static_cast<double>(edge_sum) / count;
  const double variance = static_cast<double>(edge_sum2) / count - edge_mean * edge_mean;
  return {static_cast<double>(sum) / count, std::max(variance, 0.0)};
}

bool looks_dual_fisheye(const GreyPixels& grey) {
  const int w = grey.width, h = grey.height;
  const int half = w / 2;
  if (half < 16 || h < 16) return false;
  // Per half: the disc of diameter min(half, h) centred in it. Outside 1.08 radii lies the
  // black surround (JPEG ringing stays inside that margin); the ring from 0.80 to 0.95 radii
  // is the rim of the picture, read in eight sectors.
  const double radius = std::min(half, h) / 2.0;
  const double outer2 = (1.08 * radius) * (1.08 * radius);
  const double rim_in2 = (0.80 * radius) * (0.80 * radius);
  const double rim_out2 = (0.95 * radius) * (0.95 * radius);
  const double cy = h / 2.0;
  // The columns [first, last) of a half's row inside 1.08 radii (empty when the row misses it).
  auto chord = [&](int y, double cx) {
    const double dy = y + 0.5 - cy;
    const double rest = outer2 - dy * dy;
    if (rest < 0) return std::pair<int, int>{0, 0};
    const double c = std::sqrt(rest);
    return std::pair<int, int>{std::clamp(static_cast<int>(std::ceil(cx - c - 0.5)), 0, half),
                               std::clamp(static_cast<int>(std::floor(cx + c - 0.5)) + 1, 0, half)};
  };
  // First the surround, which ends the test within a few rows for an ordinary photo: its
  // corners are not black.
  double surround[2];
  for (int k = 0; k < 2; ++k) {
    const double cx = half / 2.0;
    std::uint64_t outside = 0;
    for (int y = 0; y < h; ++y) {
      const auto [first, last] = chord(y, cx);
      outside += static_cast<std::uint64_t>(half - (last - first));
    }
    if (outside < 8) return false;
    const std::uint64_t bright_allowed = outside * 3 / 100, sum_allowed = outside * 10;
    std::uint64_t bright = 0, sum = 0;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = grey.pixels.data() + static_cast<std::size_t>(y) * w + k * half;
      const auto [first, last] = chord(y, cx);
      auto take = [&](int from, int to) {
        for (int x = from; x < to; ++x) {
          sum += row[x];
          bright += row[x] > 24;
        }
      };
      take(0, first);
      take(std::max(first, last), half);
      if (bright > bright_allowed || sum > sum_allowed) return false;
    }
    surround[k] = static_cast<double>(sum) / outside;
  }
  // Then the rim: lit all round, where an equirectangular picture would be as dark as its
  // corners at the same elevations.
  for (int k = 0; k < 2; ++k) {
    const double cx = k * half + half / 2.0;
    std::uint64_t sector_count[8] = {}, sector_sum[8] = {};
    for (int y = 0; y < h; ++y) {
      const double dy = y + 0.5 - cy;
      if (dy * dy > rim_out2) continue;
      const std::uint8_t* row = grey.pixels.data() + static_cast<std::size_t>(y) * w;
      for (int x = k * half; x < (k + 1) * half; ++x) {
        const double dx = x + 0.5 - cx;
        const double d2 = dx * dx + dy * dy;
        if (d2 < rim_in2 || d2 > rim_out2) continue;
        // Eight 45-degree wedges: the quadrant, and whether nearer the x or the y axis.
        const int sector = (dy < 0 ? 4 : 0) + (dx < 0 ? 2 : 0) +
                           (std::fabs(dx) < std::fabs(dy) ? 1 : 0);
        ++sector_count[sector];
        sector_sum[sector] += row[x];
      }
    }
    int lit = 0;
    for (int i = 0; i < 8; ++i) {
      if (sector_count[i] > 0 &&
          static_cast<double>(sector_sum[i]) / sector_count[i] >= surround[k] + 20.0) {
        ++lit;
      }
    }
    if (lit < 6) return false;
  }
  return true;
}

std::vector<std::string> record_warnings(const ImageRecord& r) {
  std::vector<std::string> warnings;
  if (r.capture_time_source != "exif") warnings.push_back("keine EXIF-Aufnahmezeit; Dateizeit verwendet");
  if (!r.has_gps()) warnings.push_back("keine GPS-Koordinaten");
  if (!r.is_panorama) warnings.push_back(ratio_text(r));
  if (r.brightness < 2.0) {
    warnings.push_back("nahezu schwarzes Bild");
  } else if (r.brightness < 12.0) {
    warnings.push_back("sehr dunkles Bild");
  }
  if (r.edge_score < 22.0) warnings.push_back("geringe erkennbare Detailschärfe");
  return warnings;
}

std::optional<std::string> exclusion_reason(const ImageRecord& r, const ScanOptions& options) {
  if (!r.is_panorama && !options.include_non_panoramas) return ratio_text(r);
  if (r.is_nearly_black && !options.include_dark) return "nahezu schwarzes Bild";
  return std::nullopt;
}

FileOutcome examine_file(const fs::path& path, const fs::path& root, const ScanOptions& options) {
  if (options.skip_derived_images) {
    if (auto reason = derived_image_reason(path, root)) return {std::nullopt, *reason};
  }
  ImageRecord r;
  bool dual_fisheye = false;
  struct ReleaseBuffer {
    ~ReleaseBuffer() { release_photo_read_buffer(); }
  } release;
  try {
    const FileContent content = read_candidate(path);
    const std::string_view bytes = content.image;
    const ImageHeader header = read_image_header(bytes);
    const Metadata metadata = read_metadata(bytes);
    const double ratio = static_cast<double>(header.width) / header.height;
    const bool two_to_one = ratio >= 1.85 && ratio <= 2.15;
    const Stitching stitching = two_to_one ? stitching_of(metadata, header) : Stitching::unknown;
    const Measures measures =
        known_or_measured(options, content.signature, bytes, header, metadata.orientation,
                          two_to_one && stitching == Stitching::unknown);
    dual_fisheye = stitching == Stitching::dual_fisheye || measures.dual_fisheye;
    const CaptureTime time = capture_time(metadata, path);
    const Gps gps = gps_metadata(metadata);
    r = ImageRecord{
        .source = path,
        .scene_id = "",
        .captured_at = time.time,
        .width = header.width,
        .height = header.height,
        .brightness = measures.brightness,
        .edge_score = measures.edge_score,
        .is_panorama = false,
        .is_nearly_black = measures.brightness < 2.0,
        .latitude = gps.latitude,
        .longitude = gps.longitude,
        .altitude_m = gps.altitude,
        .gps_direction = gps.direction,
        .warnings = {},
        .relative_path = generic_relative(path, root),
        .capture_time_source = time.from_exif ? "exif" : "file",
        .file_size = content.size,
        .file_signature = content.signature,
        .perceptual_hash = measures.hash,
        .gps_direction_ref = gps.direction_ref,
        .pose_heading = metadata.pose_heading,
        .pose_pitch = metadata.pose_pitch,
        .pose_roll = metadata.pose_roll,
    };
    r.is_panorama = two_to_one;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::run_failure) throw;  // the run's failure, not the file's
    return {std::nullopt, fmt::format("nicht lesbar: {}", e.what())};
  } catch (const vips::VError&) {
    return {std::nullopt, "nicht lesbar: Bilddaten können nicht verarbeitet werden"};
  }
  // Two fisheye discs side by side are never shown as a panorama, whatever the options keep.
  if (dual_fisheye) return {std::nullopt, DUAL_FISHEYE_REASON};
  r.warnings = record_warnings(r);
  if (auto reason = exclusion_reason(r, options)) return {std::nullopt, *reason};
  return {std::move(r), {}};
}

std::vector<fs::path> collect_candidates(const fs::path& root, bool recursive) {
  std::vector<fs::path> found;
  std::vector<fs::path> pending{root};
  // Real folders already walked: a linked folder is walked once, and links that point back
  // up the tree do not loop.
  std::set<fs::path> visited;
  std::error_code ec;
  visited.insert(fs::canonical(root, ec));
  while (!pending.empty()) {
    const fs::path folder = pending.back();
    pending.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) fail_walk(folder);
    // Entries in name order, so that the first visit of a linked folder is always the same.
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) fail_walk(folder);
      entries.push_back(*it);
    }
    if (ec) fail_walk(folder);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    std::vector<fs::path> subfolders;
    for (const fs::directory_entry& entry : entries) {
      std::error_code entry_ec;
      if (entry.is_directory(entry_ec)) {
        if (!recursive) continue;
        const fs::path real = fs::canonical(entry.path(), entry_ec);
        if (entry_ec || !visited.insert(real).second) continue;
        subfolders.push_back(entry.path());
      } else if (entry.is_regular_file(entry_ec) && is_candidate_name(entry.path())) {
        found.push_back(entry.path());
      }
    }
    pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
  }
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(found.size());
  for (fs::path& path : found) {
    keyed.emplace_back(casefold(path.lexically_relative(root).native()), std::move(path));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, path] : keyed) sorted.push_back(std::move(path));
  return sorted;
}

}  // namespace detail

ScanOptions scan_options(const BuildOptions& options) {
  return ScanOptions{.recursive = options.recursive,
                     .include_dark = options.include_dark,
                     .include_non_panoramas = options.include_non_panoramas,
                     .skip_derived_images = options.skip_derived_images,
                     .deduplicate_images = options.deduplicate_images,
                     .workers = 0};
}

void write_measure_memo(const fs::path& file, const std::vector<ImageRecord>& records) {
  Json measures = Json::object();
  for (const ImageRecord& record : records) {
    if (record.file_signature.empty()) continue;
    measures[record.file_signature] =
        Json::array({record.brightness, record.edge_score, record.perceptual_hash});
  }
  Json memo = Json::object();
  memo["revision"] = measure_revision();
  memo["measures"] = std::move(measures);
  write_json_file(file, memo);
}

MeasureMemo read_measure_memo(const fs::path& file) {
  MeasureMemo memo;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return memo;
  try {
    const Json doc = read_json_file(file);
    if (!doc.is_object() || doc.value("revision", Json()) != Json(measure_revision())) return {};
    for (const auto& [signature, entry] : doc.at("measures").items()) {
      if (!entry.is_array() || entry.size() != 3 || !entry[0].is_number() ||
          !entry[1].is_number() || !entry[2].is_string()) {
        return {};
      }
      memo.emplace(signature, KnownMeasures{entry[0].get<double>(), entry[1].get<double>(),
                                            entry[2].get<std::string>()});
    }
  } catch (...) {
    return {};  // any doubt: every photo is measured anew
  }
  return memo;
}

std::string file_signature(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_os(fmt::format("Datei kann nicht gelesen werden: {}", path_text(path)));
  Sha256 digest;
  std::vector<char> block(SIGNATURE_BLOCK);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    digest.add(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) fail_os(fmt::format("Datei kann nicht gelesen werden: {}", path_text(path)));
  return digest.hex();
}

std::string difference_hash(const vips::VImage& image) {
  return difference_hash(grey_pixels(to_grey8(image)));
}

std::string difference_hash(const GreyPixels& grey) {
  const GreyPixels cells = resample_lanczos(grey, 9, 8);
  std::uint64_t value = 0;
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 8; ++column) {
      const std::uint8_t left = cells.pixels[static_cast<std::size_t>(row) * 9 + column];
      const std::uint8_t right = cells.pixels[static_cast<std::size_t>(row) * 9 + column + 1];
      value = (value << 1) | (left > right ? 1u : 0u);
    }
  }
  return fmt::format("{:016x}", value);
}

std::vector<ImageRecord> assign_scene_ids(const std::vector<ImageRecord>& records) {
  std::set<std::string> given;
  std::vector<ImageRecord> out;
  out.reserve(records.size());
  for (const ImageRecord& record : records) {
    const std::string base = slug(fs::path(record.filename()).stem().string(), "panorama");
    std::string id = base;
    for (int n = 2; given.count(id); ++n) id = fmt::format("{}-{}", base, n);
    given.insert(id);
    ImageRecord copy = record;
    copy.scene_id = id;
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// Runs examine_file over all candidates with `workers` threads. Results are delivered on the
// calling thread in candidate order; progress for a candidate is sent before its result is
// taken. An exception that is not a per-file problem stops the pool and reaches the caller.
template <typename Deliver>
void examine_all(const std::vector<fs::path>& candidates, const fs::path& root,
                 const ScanOptions& options, const ProgressCallback& progress,
                 Deliver deliver) {
  const std::size_t count = candidates.size();
  auto announce = [&](std::size_t i) {
    report(progress, fmt::format("Prüfe Bild {}/{}: {}", i + 1, count,
                                 path_text(candidates[i].filename())));
  };
  // More than 64 readers at once only adds seeks on one disk.
  const int workers = worker_count(options.workers, count, 64);
  // The caller's read buffer (single worker) would otherwise outlive the scan.
  struct ReleaseBuffer {
    ~ReleaseBuffer() { release_photo_read_buffer(/*all=*/true); }
  } release;
  run_ordered<detail::FileOutcome>(
      count, workers,
      [&](std::size_t i) {
        // The workers' read buffers end with their threads.
        return detail::examine_file(candidates[i], root, options);
      },
      [&](std::size_t i, detail::FileOutcome& outcome) {
        announce(i);
        deliver(i, std::move(outcome));
      });
}

}  // namespace

ScanResult scan_images(const fs::path& image_dir, const ScanOptions& options,
                       const ProgressCallback& progress) {
  init_image_library();
  init_metadata_library();
  const fs::path root = resolve_user_path(image_dir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    fail_not_found(fmt::format("Bilderordner nicht gefunden: {}", path_text(root)));
  }
  const std::vector<fs::path> candidates = detail::collect_candidates(root, options.recursive);
  if (candidates.empty()) {
    fail_invalid(fmt::format("Keine unterstützten Bilddateien in {} gefunden.", path_text(root)));
  }

  ScanResult result;
  examine_all(candidates, root, options, progress,
              [&](std::size_t i, detail::FileOutcome outcome) {
                if (outcome.record) {
                  result.accepted.push_back(std::move(*outcome.record));
                } else {
                  result.excluded.push_back({candidates[i], std::move(outcome.reason)});
                }
              });

  struct Keyed {
    LocalTime time;
    std::string path_key, name_key;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  for (std::size_t i = 0; i < result.accepted.size(); ++i) {
    const ImageRecord& r = result.accepted[i];
    keys.push_back({r.captured_at, casefold(r.relative_path), casefold(r.filename()), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.time, a.path_key, a.name_key) < std::tie(b.time, b.path_key, b.name_key);
  });
  std::vector<ImageRecord> ordered;
  ordered.reserve(keys.size());
  for (const Keyed& k : keys) ordered.push_back(std::move(result.accepted[k.index]));
  result.accepted = std::move(ordered);

  if (options.deduplicate_images) {
    DeduplicationResult merged = deduplicate_records(result.accepted);
    result.accepted = std::move(merged.kept);
    for (ExcludedImage& e : merged.excluded) result.excluded.push_back(std::move(e));
  }
  result.accepted = assign_scene_ids(result.accepted);
  if (result.accepted.empty()) fail_invalid("Nach der Prüfung ist kein verwendbares Panorama übrig.");
  return result;
}

}  // namespace kalvo_tour
