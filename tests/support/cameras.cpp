/*
 * Produces small test photos that carry the metadata of various 360-degree cameras. Each entry of
 * a table describes one camera file; write_camera_shot draws a picture for it, either an ordinary
 * photo or two fisheye discs, and has exiftool write the tags. Where the entry asks for it, a
 * second JPEG is attached last through an MPF index, because that index holds sizes and offsets
 * that a later rewrite of the file would make wrong. The exiftool program has to be installed; if
 * it is missing or fails, an exception is thrown.
 */
#include "support/cameras.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <vips/vips8>

#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/support/process.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kalvo_tour::testing {
namespace {

std::string jpeg_of(const std::vector<std::uint8_t>& rgb, int width, int height) {
  init_image_library();
  // Takes a copy of the pixels, so the image does not depend on the caller's buffer. The buffer
  // has to hold exactly width * height * 3 bytes.
  VipsImage* raw = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3,
                                                   VIPS_FORMAT_UCHAR);
  if (!raw) throw vips::VError();
  // The wrapper takes over the reference to the raw image and releases it, also when a later call
  // throws.
  vips::VImage image(raw);
  // Pixels from plain memory carry no colour meaning, so they are marked as sRGB before saving.
  image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // Stripping leaves the JPEG without metadata, so that the tags found later are those that were
  // written on purpose.
  return blob_bytes(image.jpegsave_buffer(vips::VImage::option()->set("Q", 90)->set("strip", true)));
}

std::filesystem::path exiftool() {
  const auto found = find_executable("exiftool");
  if (!found) throw std::runtime_error("exiftool not found (Debian package libimage-exiftool-perl)");
  return *found;
}

void put_u16(std::string& out, std::uint16_t v) {  // little endian
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first: the value 8 becomes 08 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Where the leading APPn segments of a JPEG end (the MPF index goes after Exif and XMP).
std::size_t after_app_segments(const std::string& jpeg) {
  // Skips the two bytes of the start-of-image marker, which has to be there; it is not checked.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker < 0xE0 || marker > 0xEF) break;
    // The length is stored high byte first. The casts matter where char is signed: a byte from
    // 0x80 up would otherwise become negative and spoil the sum.
    const std::size_t length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) |
                               static_cast<unsigned char>(jpeg[at + 3]);
    // The stored length counts its own two bytes but not the marker, hence the extra 2: a segment
    // at 2 with length 16 ends at 20.
    at += 2 + length;
  }
  return at;
}

// Writes the shortest text that reads back as the same number, so 99.1 stays "99.1" and is not
// padded with zeros.
std::string fmt_number(double value) { return fmt::format("{}", value); }

}  // namespace

const std::vector<CameraShot>& camera_shots() {
  // Built at the first call and kept until the program ends, so references to entries stay valid.
  // A pose or direction left out means that the tag is missing from the file, which is not the
  // same as 0.0.
  static const std::vector<CameraShot> shots = {
      {.name = "theta-v", .make = "RICOH", .model = "RICOH THETA V", .camera_width = 5376,
       .camera_height = 2688, .pose_pitch = 0.0, .pose_roll = 0.0, .gpano = true},
      {.name = "theta-z1", .make = "RICOH", .model = "RICOH THETA Z1", .camera_width = 6720,
       .camera_height = 3360, .pose_heading = 99.1, .gpano = true, .gps_direction = 99.11,
       .gps_direction_ref = "M"},
      {.name = "theta-x", .make = "RICOH", .model = "RICOH THETA X", .camera_width = 11008,
       .camera_height = 5504},
      {.name = "gopro-max", .make = "GoPro", .model = "GoPro Max", .camera_width = 5760,
       .camera_height = 2880, .pose_heading = 0.0, .pose_pitch = 0.0, .pose_roll = 0.0,
       .gpano = true, .mpf_preview = true},
      {.name = "gear-360", .make = "SAMSUNG", .model = "SM-C200", .camera_width = 7200,
       .camera_height = 3600, .pose_heading = 0.0, .pose_pitch = -2.67, .pose_roll = -3.74,
       .gpano = true},
      {.name = "insta360-titan", .make = "Insta360", .model = "Insta360 Titan",
       .camera_width = 10560, .camera_height = 5280},
      {.name = "insta360-x4", .make = "Arashi Vision", .model = "Insta360 X4",
       .camera_width = 11904, .camera_height = 5952},
      {.name = "pilot-one", .make = "Labpano", .model = "Pilot One", .camera_width = 8192,
       .camera_height = 4096, .pose_heading = 185.8, .gpano = true, .gps_direction = 186.0,
       .gps_direction_ref = "T"},
      // Unstitched: the Z1 only by its pixels, the V with a projection that says so, the X
      // with discs larger than its halves.
      {.name = "theta-z1-fisheye", .make = "RICOH", .model = "RICOH THETA Z1",
       .camera_width = 7296, .camera_height = 3648, .dual_fisheye = true},
      {.name = "theta-v-fisheye", .make = "RICOH", .model = "RICOH THETA V",
       .camera_width = 5792, .camera_height = 2896, .gpano = true, .dual_fisheye = true,
       .projection = "dual-fisheye"},
      {.name = "theta-x-fisheye", .make = "RICOH", .model = "RICOH THETA X",
       .camera_width = 5504, .camera_height = 2752, .dual_fisheye = true},
  };
  return shots;
}

void write_tags_with_exiftool(const std::filesystem::path& file,
                              const std::vector<std::string>& assignments) {
  // With -n exiftool takes numbers as they are, and -overwrite_original keeps it from leaving a
  // backup copy beside the photo.
  std::vector<std::string> argv{exiftool().string(), "-q", "-overwrite_original", "-n"};
  argv.insert(argv.end(), assignments.begin(), assignments.end());
  argv.push_back(file.string());
  const ProcessOutput out = run_captured(argv);
  // Any text on the error stream counts as a failure as well, because exiftool can warn about a
  // tag and still end with status 0.
  if (out.status != 0 || !out.err.empty()) {
    throw std::runtime_error("exiftool failed on " + file.string() + ": " + out.err);
  }
}

std::string read_tags_with_exiftool(const std::filesystem::path& file,
                                    const std::vector<std::string>& tags) {
  // With -s3 only the values are printed, one per line. A tag that the file lacks prints no line,
  // so the lines match the requested tags only when all of them exist.
  std::vector<std::string> argv{exiftool().string(), "-s3", "-n"};
  argv.insert(argv.end(), tags.begin(), tags.end());
  argv.push_back(file.string());
  const ProcessOutput out = run_captured(argv);
  if (out.status != 0) throw std::runtime_error("exiftool failed on " + file.string());
  return out.out;
}

std::string with_mpf_preview(const std::string& primary, const std::string& preview) {
  // APP2 "MPF\0", then a little-endian TIFF header; offsets count from that header. One IFD:
  // version, number of images, and the MP entries (16 bytes each) right after it.
  std::string tiff = "II*";
  // The zero byte is added by itself, because a string made from a plain literal would end before
  // it.
  tiff.push_back('\0');
  put_u32(tiff, 8);
  // Header 8, entry count 2, three entries of 12 and the link to the next IFD 4: the MP entries
  // start at offset 50.
  const std::uint32_t entries_at = 8 + 2 + 3 * 12 + 4;
  put_u16(tiff, 3);
  put_u16(tiff, 0xB000), put_u16(tiff, 7), put_u32(tiff, 4), tiff += "0100";
  put_u16(tiff, 0xB001), put_u16(tiff, 4), put_u32(tiff, 1), put_u32(tiff, 2);
  // Values of up to four bytes stand in the IFD entry itself; these 32 bytes do not fit, so the
  // entry holds their offset instead.
  put_u16(tiff, 0xB002), put_u16(tiff, 7), put_u32(tiff, 32), put_u32(tiff, entries_at);
  put_u32(tiff, 0);  // no further IFD
  // Has to be computed here, while tiff is 50 bytes long; the 32 stands for the two MP entries
  // added below. The result is 2 + 2 + 4 + 50 + 32 = 90.
  const std::size_t segment_size = 2 + 2 + 4 + tiff.size() + 32;
  const std::size_t insert_at = after_app_segments(primary);
  const std::size_t tiff_start = insert_at + 8;  // marker, length, "MPF\0"
  // The size of the primary image includes the new segment: 10,000 bytes become 10,090.
  const std::size_t primary_size = primary.size() + segment_size;
  // Primary: representative image, baseline MP primary. Preview: large thumbnail.
  put_u32(tiff, 0x20030000u), put_u32(tiff, static_cast<std::uint32_t>(primary_size));
  // The first image has offset 0 by definition, though it starts before the TIFF header.
  put_u32(tiff, 0), put_u16(tiff, 0), put_u16(tiff, 0);
  put_u32(tiff, 0x00010001u), put_u32(tiff, static_cast<std::uint32_t>(preview.size()));
  // Counts from the TIFF header, not from the start of the file: with a primary size of 10,090 and
  // the header at 28, the offset is 10,062.
  put_u32(tiff, static_cast<std::uint32_t>(primary_size - tiff_start));
  put_u16(tiff, 0), put_u16(tiff, 0);
  std::string segment = "\xFF\xE2";
  // The segment length leaves out the marker, so it is 88, and it is written high byte first,
  // unlike the little-endian content.
  const std::size_t length = segment_size - 2;
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xFF));
  segment.append("MPF\0", 4);
  segment += tiff;
  // The offsets above were computed from the predicted size, so a mismatch would mean that they
  // point to the wrong place.
  if (segment.size() != segment_size) throw std::logic_error("MPF segment size");
  return primary.substr(0, insert_at) + segment + primary.substr(insert_at) + preview;
}

std::string dual_fisheye_jpeg(int width, int height, std::uint32_t seed, double overfill) {
  const int half = width / 2;
  // At an overfill of 1.0 a disc just touches the edges of its half: 400 x 200 gives a radius of
  // 100. At 1.06 it is 106, and the disc is cut off at the edges.
  const double radius = std::min(half, height) / 2.0 * overfill;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int k = x < half ? 0 : 1;
      // Measures from the middle of the pixel to the middle of its own half; for a width of 400
      // the centres lie at x = 100 and x = 300.
      const double dx = x + 0.5 - (k * half + half / 2.0), dy = y + 0.5 - height / 2.0;
      const double r = std::hypot(dx, dy) / radius;
      std::uint8_t* px = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // The noise comes from the seed and the pixel's position, not from a random generator, so
      // that a photo can be made again.
      const std::uint32_t n = mix_bits(seed * 2654435761u ^ (y * 131071u + x));
      if (r > 1.0) {
        for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(n % 4);  // sensor noise
        continue;
      }
      // A lit room seen through the lens, a little darker towards the rim.
      const double wave = 40 * std::sin(x * 0.21 + seed) * std::cos(y * 0.17 + k);
      // Falls from 150 in the centre to 100 at the rim, plus a wave of up to 40 and noise from -8
      // to 8. Adding k to the phase of the wave makes the two discs differ.
      const double base = 150 - 50 * r * r + wave + static_cast<int>(n % 17) - 8;
      px[0] = static_cast<std::uint8_t>(std::clamp(base + 20, 0.0, 255.0));
      px[1] = static_cast<std::uint8_t>(std::clamp(base, 0.0, 255.0));
      px[2] = static_cast<std::uint8_t>(std::clamp(base - 20, 0.0, 255.0));
    }
  }
  return jpeg_of(rgb, width, height);
}

std::filesystem::path write_camera_shot(const std::filesystem::path& dir, const CameraShot& shot,
                                        const std::string& date_time, double latitude,
                                        double longitude, std::uint32_t seed) {
  const std::filesystem::path path = dir / (shot.name + ".JPG");
  // The size of the written picture; the camera's own size in the entry is not used here, which
  // keeps the files small.
  constexpr int width = 400, height = 200;
  // The larger discs are chosen by the entry's name, so renaming "theta-x-fisheye" in the table
  // would quietly bring back the normal radius.
  write_bytes(path, shot.dual_fisheye
                        ? dual_fisheye_jpeg(width, height, seed, shot.name == "theta-x-fisheye" ? 1.06 : 1.0)
                        : photo_bytes({.width = width, .height = height, .seed = seed}));
  // Exif stores coordinates without a sign and gives the direction as a letter: -33.5 degrees of
  // latitude become 33.5 with "S".
  std::vector<std::string> tags = {
      "-Make=" + shot.make,
      "-Model=" + shot.model,
      "-DateTimeOriginal=" + date_time,
      "-GPSLatitude=" + fmt_number(std::fabs(latitude)),
      std::string("-GPSLatitudeRef=") + (latitude < 0 ? "S" : "N"),
      "-GPSLongitude=" + fmt_number(std::fabs(longitude)),
      std::string("-GPSLongitudeRef=") + (longitude < 0 ? "W" : "E"),
  };
  if (shot.gps_direction) {
    tags.push_back("-GPSImgDirection=" + fmt_number(*shot.gps_direction));
    tags.push_back("-GPSImgDirectionRef=" + shot.gps_direction_ref);
  }
  if (shot.gpano) {
    tags.push_back("-XMP-GPano:UsePanoramaViewer=True");
    tags.push_back("-XMP-GPano:ProjectionType=" +
                   (shot.projection.empty() ? std::string("equirectangular") : shot.projection));
    // Has to describe the picture in this file, so it gives 400 x 200 and not the camera's size.
    tags.push_back("-XMP-GPano:FullPanoWidthPixels=" + std::to_string(width));
    tags.push_back("-XMP-GPano:FullPanoHeightPixels=" + std::to_string(height));
  }
  // Asks whether a value is present, not whether it differs from zero, so a heading of 0.0 is
  // written as a tag.
  if (shot.pose_heading) tags.push_back("-XMP-GPano:PoseHeadingDegrees=" + fmt_number(*shot.pose_heading));
  if (shot.pose_pitch) tags.push_back("-XMP-GPano:PosePitchDegrees=" + fmt_number(*shot.pose_pitch));
  if (shot.pose_roll) tags.push_back("-XMP-GPano:PoseRollDegrees=" + fmt_number(*shot.pose_roll));
  write_tags_with_exiftool(path, tags);
  if (shot.mpf_preview) {
    const std::string preview = photo_bytes({.width = width / 4, .height = height / 4, .seed = seed});
    // Comes after exiftool has finished: the index is placed behind the Exif and XMP segments, and
    // its offsets fit only the final bytes.
    write_bytes(path, with_mpf_preview(read_text(path), preview));
  }
  return path;
}

}  // namespace kalvo_tour::testing
