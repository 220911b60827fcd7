/*
 * Builds photo files in memory from a PhotoSpec and writes them to disk with the folders and file
 * times a test asks for. Pixels are computed from seeds alone, so equal specs give equal pixels.
 * They are then encoded without metadata, and EXIF is added to the encoded bytes in a second pass
 * only when the spec has a field for it. Broken inputs come from the same helpers: a photo cut
 * short, a small JPEG with a patched frame header, and a PNG assembled chunk by chunk. File times
 * are set last, after the content is on disk.
 */
#include "support/fixtures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "kalvo_tour/support/image.hpp"

namespace kalvo_tour::testing {
namespace {

// Alternating shifts and odd multipliers make each step reversible, so two different inputs never
// share a result. Zero maps to zero.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Rows run top to bottom with three interleaved bytes per pixel. Each value depends only on the
// spec and the position, so there is no random state to reset between photos.
std::vector<std::uint8_t> render_pixels(const PhotoSpec& spec) {
  const int w = spec.width, h = spec.height;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  const double phase = (mix(spec.seed) % 1000) / 1000.0 * 6.283;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double v[3];
      if (spec.pattern == Pattern::flat) {
        v[0] = v[1] = v[2] = spec.level;
      } else {
        // Coarse cells with seeded levels make distinct seeds hash differently; waves and
        // fine grain give the detail a real photo has.
        const int cx = x * 9 / w, cy = y * 8 / h;
        // Levels run from 60 to 199. In a 400 × 200 picture, cell column 0 covers x 0 to 44 and
        // each cell row is 25 pixels high. The factor 16 exceeds the highest column index, 8, so
        // no two cells share an input.
        const double cell = 60 + mix(spec.seed * 7919u + cy * 16u + cx) % 140;
        const double wave = 30 * std::sin(x * 0.31 + phase) * std::cos(y * 0.23 + phase);
        const double grain = static_cast<int>(mix(spec.seed ^ (y * 65537u + x)) % 21) - 10;
        const double base = cell + wave + grain;
        v[0] = base + 25 * std::sin(phase + cx);
        v[1] = base;
        v[2] = base - 25 * std::cos(phase + cy);
        for (double& c : v) c *= spec.gain;
      }
      // The remainder is taken unsigned and shifted afterwards: noise 3 gives 0 to 6, then -3 to
      // 3. All three channels get the same offset, so noise changes brightness but not tint. It
      // applies to flat pictures too, and after the gain, so a dark photo keeps its full noise.
      if (spec.noise > 0) {
        const std::uint32_t r = mix(spec.noise_seed * 2654435761u ^ (y * 131071u + x));
        const double n = static_cast<int>(r % (2 * spec.noise + 1)) - spec.noise;
        for (double& c : v) c += n;
      }
      std::uint8_t* px = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      for (int c = 0; c < 3; ++c) {
        // Waves, tint, gain and noise can leave the byte range, so values are clamped before the
        // cast, which would otherwise wrap around.
        px[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v[c]), 0L, 255L));
      }
    }
  }
  return rgb;
}

std::string encode(const PhotoSpec& spec) {
  init_image_library();
  const std::vector<std::uint8_t> rgb = render_pixels(spec);
  // The copying constructor detaches the image from the local pixel buffer.
  VipsImage* raw = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), spec.width,
                                                   spec.height, 3, VIPS_FORMAT_UCHAR);
  if (!raw) throw vips::VError();
  vips::VImage image(raw);
  image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  VipsBlob* blob = nullptr;
  switch (spec.format) {
    case PhotoFormat::jpeg:
      // Stripping metadata leaves the EXIF to add_exif alone, so a spec without such fields gives
      // a photo with none.
      blob = image.jpegsave_buffer(
          vips::VImage::option()->set("Q", spec.quality)->set("strip", true));
      break;
    case PhotoFormat::png:
      blob = image.pngsave_buffer(vips::VImage::option()->set("strip", true));
      break;
    case PhotoFormat::webp:
      blob = image.webpsave_buffer(
          vips::VImage::option()->set("Q", spec.quality)->set("strip", true));
      break;
  }
  return blob_bytes(blob);
}

// The sign is dropped here and carried by the reference tag instead. 48.1375 becomes 48/1, 8/1 and
// 15000/1000: 0.1375 × 60 = 8.25 minutes, and 0.25 × 60 = 15 seconds. Thousandths of a second keep
// the position to about 3 cm.
Exiv2::URationalValue dms(double decimal) {
  decimal = std::fabs(decimal);
  const auto degrees = static_cast<std::uint32_t>(decimal);
  const double rest = (decimal - degrees) * 60;
  const auto minutes = static_cast<std::uint32_t>(rest);
  const auto seconds_milli = static_cast<std::uint32_t>(std::lround((rest - minutes) * 60 * 1000));
  Exiv2::URationalValue value;
  value.value_ = {{degrees, 1}, {minutes, 1}, {seconds_milli, 1000}};
  return value;
}

void set_reference(Exiv2::ExifData& exif, const char* key, const std::string& text, bool bytes) {
  if (text.empty()) return;
  if (bytes) {
    Exiv2::DataValue value(Exiv2::unsignedByte);
    value.read(reinterpret_cast<const Exiv2::byte*>(text.data()), static_cast<long>(text.size()),
               Exiv2::littleEndian);
    exif.add(Exiv2::ExifKey(key), &value);
  } else {
    exif[key] = text;
  }
}

// Tests whether a field is present, not its value: latitude 0 or an empty reference still counts.
// The byte switch for references and the modification time are left out because neither writes a
// tag by itself.
bool has_exif(const PhotoSpec& s) {
  return s.date_time_original || s.date_time || s.subsec_time_original || s.orientation ||
         s.make || s.model ||
         s.latitude || s.longitude || s.altitude_m || s.gps_direction || s.latitude_ref ||
         s.longitude_ref || s.altitude_ref || !s.extra_exif.empty();
}

void add_tag(Exiv2::ExifData& exif, const PhotoSpec::Tag& tag) {
  const Exiv2::TypeId type = Exiv2::TypeInfo::typeId(tag.type);
  if (type == Exiv2::tiffDouble) {
    Exiv2::ValueType<double> value(Exiv2::tiffDouble);
    const char* at = tag.value.c_str();
    // Each pass starts where the last number ended. When strtod consumes nothing, at the end of
    // the text or at something that is no number, the loop stops.
    for (char* end = nullptr;; at = end) {
      const double number = std::strtod(at, &end);
      if (end == at) break;
      value.value_.push_back(number);
    }
    exif.add(Exiv2::ExifKey(tag.key), &value);
    return;
  }
  const Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
  value->read(tag.value);
  exif.add(Exiv2::ExifKey(tag.key), value.get());
}


// Computes the checksum PNG requires, one bit at a time. Subtracting the low bit from zero gives a
// mask of all ones or all zeros, which applies the polynomial without a branch. Reading bytes as
// unsigned keeps values from 0x80 up from being sign-extended into the checksum.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data only, while the checksum covers type and data. An empty chunk
// therefore has length 0 and a checksum over its four type letters.
void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_be32(out, crc32(body));
}

}  // namespace

std::uint32_t mix_bits(std::uint32_t x) { return mix(x); }

std::string add_exif(const std::string& bytes, const PhotoSpec& spec) {
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(
      reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
  image->readMetadata();
  // Starts empty and replaces the whole EXIF set below, so tags already in the input do not
  // survive.
  Exiv2::ExifData exif;
  if (spec.date_time_original) exif["Exif.Photo.DateTimeOriginal"] = *spec.date_time_original;
  if (spec.date_time) exif["Exif.Image.DateTime"] = *spec.date_time;
  if (spec.subsec_time_original) exif["Exif.Photo.SubSecTimeOriginal"] = *spec.subsec_time_original;
  if (spec.orientation) exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(*spec.orientation);
  if (spec.make) exif["Exif.Image.Make"] = *spec.make;
  if (spec.model) exif["Exif.Image.Model"] = *spec.model;
  const bool gps = spec.latitude || spec.longitude || spec.altitude_m || spec.gps_direction ||
                   spec.latitude_ref || spec.longitude_ref || spec.altitude_ref;
  if (gps) {
    Exiv2::DataValue version(Exiv2::unsignedByte);
    version.read("2 2 0 0");
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSVersionID"), &version);
  }
  if (spec.latitude) {
    const Exiv2::URationalValue value = dms(*spec.latitude);
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &value);
  }
  if (spec.latitude || spec.latitude_ref) {
    // An explicit reference wins over the sign. Without one, -33.9 is stored as 33, 54, 0 with
    // "S", and 0 counts as north.
    const std::string ref = spec.latitude_ref.value_or(spec.latitude.value_or(0) < 0 ? "S" : "N");
    set_reference(exif, "Exif.GPSInfo.GPSLatitudeRef", ref, spec.gps_refs_as_bytes);
  }
  if (spec.longitude) {
    const Exiv2::URationalValue value = dms(*spec.longitude);
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &value);
  }
  if (spec.longitude || spec.longitude_ref) {
    const std::string ref = spec.longitude_ref.value_or(spec.longitude.value_or(0) < 0 ? "W" : "E");
    set_reference(exif, "Exif.GPSInfo.GPSLongitudeRef", ref, spec.gps_refs_as_bytes);
  }
  if (spec.altitude_m) {
    Exiv2::URationalValue value;
    // Stored in centimetres over 100: -12.34 m becomes 1234/100, with reference 1 below marking it
    // as below sea level.
    value.value_ = {{static_cast<std::uint32_t>(std::lround(std::fabs(*spec.altitude_m) * 100)), 100}};
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitude"), &value);
  }
  if (spec.altitude_m || spec.altitude_ref) {
    const int ref = spec.altitude_ref.value_or(spec.altitude_m.value_or(0) < 0 ? 1 : 0);
    Exiv2::DataValue value(Exiv2::unsignedByte);
    value.read(std::to_string(ref));
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitudeRef"), &value);
  }
  if (spec.gps_direction) {
    Exiv2::URationalValue value;
    value.value_ = {{static_cast<std::uint32_t>(std::lround(*spec.gps_direction * 100)), 100}};
    exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSImgDirection"), &value);
    exif["Exif.GPSInfo.GPSImgDirectionRef"] = "T";
  }
  // These are appended without a check for duplicates, so a key already set above is not replaced.
  for (const PhotoSpec::Tag& tag : spec.extra_exif) add_tag(exif, tag);
  image->setExifData(exif);
  image->writeMetadata();
  // The image lives in memory, so the finished file is read back from its own buffer, from the
  // start.
  Exiv2::BasicIo& io = image->io();
  io.open();
  io.seek(0, Exiv2::BasicIo::beg);
  const Exiv2::DataBuf buffer = io.read(static_cast<long>(io.size()));
  io.close();
  return std::string(reinterpret_cast<const char*>(buffer.pData_), buffer.size_);
}

std::string photo_bytes(const PhotoSpec& spec) {
  std::string bytes = encode(spec);
  if (has_exif(spec)) bytes = add_exif(bytes, spec);
  return bytes;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path write_photo(const std::filesystem::path& path, const PhotoSpec& spec) {
  write_bytes(path, photo_bytes(spec));
  // Has to follow the write, which would otherwise reset the time to now.
  if (spec.modified) set_modified_time(path, *spec.modified);
  return path;
}

void write_photos(const std::filesystem::path& root,
                  const std::vector<std::pair<std::string, PhotoSpec>>& photos) {
  for (const auto& [relative, spec] : photos) write_photo(root / relative, spec);
}

// mktime reads the fields in the process's time zone: with UTC+1, 13:03:05 becomes the instant
// 12:03:05 UTC. Flooring, unlike truncation, also splits times before 1970 correctly.
void set_modified_time(const std::filesystem::path& path, LocalTime time) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(time);
  const year_month_day date{days};
  const hh_mm_ss clock{floor<seconds>(time - days)};
  std::tm parts{};
  parts.tm_year = static_cast<int>(date.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  parts.tm_hour = static_cast<int>(clock.hours().count());
  parts.tm_min = static_cast<int>(clock.minutes().count());
  parts.tm_sec = static_cast<int>(clock.seconds().count());
  // Lets mktime decide whether summer time applies on that date.
  parts.tm_isdst = -1;
  const std::time_t seconds_since_epoch = std::mktime(&parts);
  // The calendar fields hold whole seconds, so the fraction is split off and added back
  // afterwards.
  const auto fraction = time - floor<seconds>(time);
  const auto system = system_clock::from_time_t(seconds_since_epoch) + fraction;
  std::filesystem::last_write_time(path, file_clock::from_sys(system));
}

std::string truncated(const std::string& bytes, double keep_fraction) {
  return bytes.substr(0, static_cast<std::size_t>(bytes.size() * keep_fraction));
}

// Only the header changes; the compressed data still describes 16 × 16 pixels. Both sizes must fit
// in 16 bits. For 5376 × 2688 the patched bytes are 0A 80 for the height, then 15 00 for the
// width.
std::string jpeg_with_header_size(int width, int height) {
  PhotoSpec small;
  small.width = small.height = 16;
  std::string bytes = encode(small);
  // Patch the frame header (SOF0 or SOF2): FF C0/C2, length, precision, height, width.
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
    const auto marker = static_cast<unsigned char>(bytes[i + 1]);
    if (static_cast<unsigned char>(bytes[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      bytes[i + 5] = static_cast<char>((height >> 8) & 0xFF);
      bytes[i + 6] = static_cast<char>(height & 0xFF);
      bytes[i + 7] = static_cast<char>((width >> 8) & 0xFF);
      bytes[i + 8] = static_cast<char>(width & 0xFF);
      return bytes;
    }
  }
  throw std::runtime_error("no frame header in test JPEG");
}

std::string png_header_only(int width, int height) {
  std::string out = "\x89PNG\r\n\x1A\n";
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(width));
  put_be32(ihdr, static_cast<std::uint32_t>(height));
  // The explicit length is needed because the text contains zero bytes, at which a plain
  // conversion would stop after two. With width and height this makes the 13 bytes an IHDR must
  // have.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bit RGB, no interlace
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IEND", "");
  return out;
}

}  // namespace kalvo_tour::testing
