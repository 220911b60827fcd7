#include "kalvo_tour/support/image.hpp"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <turbojpeg.h>
#include <vips/vector.h>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/numbers.hpp"

namespace kalvo_tour {
namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

// Being [[noreturn]], it can end a branch of a value-returning function without a return statement
// after it.
[[noreturn]] void fail_damaged(ImageFormat format) {
  fail_invalid(fmt::format("{}-Daten unvollständig oder beschädigt", format_name(format)));
}

// A decode that failed: damaged data, unless the image library could not start the helper
// thread every pipeline needs (a process limit), which says nothing about the file.
[[noreturn]] void fail_decode(const vips::VError& error, ImageFormat format) {
  if (std::string_view(error.what()).find("Error creating thread") != std::string_view::npos) {
    fail_run("Das System lässt keine weiteren Threads zu (Prozessgrenze erreicht).");
  }
  fail_damaged(format);
}

// Big- and little-endian readers over a byte view; the caller checks the bounds.
std::uint32_t be32(std::string_view b, std::size_t at) {
  // The step through unsigned char prevents sign extension: a byte 0xFF has to widen to 255, not
  // to 0xFFFFFFFF, or it would overwrite the other bytes in the OR.
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}
std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// libjpeg-turbo decompressor, one per thread.
struct TurboHolder {
  // tjInitDecompress gives null on failure; turbo_handle tests for that at the time of use.
  tjhandle handle = tjInitDecompress();
  ~TurboHolder() {
    if (handle) tjDestroy(handle);
  }
};

// The holder is built at a thread's first call and destroyed when the thread ends. A TurboJPEG
// handle must not serve two threads at once, so keeping one per thread avoids a lock.
TurboHolder& turbo_holder() {
  thread_local TurboHolder holder;
  return holder;
}

// Fetch the handle anew for each call instead of keeping it: replace_turbo_handle destroys the old
// one. If the replacement could not be created, the failure shows up here as bad_alloc.
tjhandle turbo_handle() {
  TurboHolder& holder = turbo_holder();
  if (!holder.handle) throw std::bad_alloc();
  return holder.handle;
}

// A header read that fails leaves the decompressor in the middle of a header, and every later
// call on it would fail too; a fresh one takes its place.
void replace_turbo_handle() {
  TurboHolder& holder = turbo_holder();
  if (holder.handle) tjDestroy(holder.handle);
  holder.handle = tjInitDecompress();
}

// Width and height as the JPEG frame header (SOFn) states them; nothing when no frame header
// comes before the first scan.
std::optional<std::pair<int, int>> jpeg_frame_size(std::string_view b) {
  // Starts behind the two-byte start-of-image marker, which the caller has already matched.
  std::size_t at = 2;
  while (at + 1 < b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // From here on `at` points at the segment's length field, if the marker has one.
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length field
    if (marker == 0xD9 || marker == 0xDA || at + 2 > b.size()) return std::nullopt;
    // C4, C8 and CC lie within the SOF number range but do not introduce a frame.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
    if (frame) {
      // Two length bytes, one precision byte, two for the height and two for the width make seven.
      // Height is stored first, so the pair is filled in reverse order.
      if (at + 7 > b.size()) return std::nullopt;
      return std::pair<int, int>{be16(b, at + 5), be16(b, at + 3)};
    }
    // The length counts its own two bytes, so adding it lands on the next marker. A length of 0 or
    // 1 lands on a length byte that is not 0xFF, which ends the loop instead of letting it spin.
    at += be16(b, at);
  }
  return std::nullopt;
}

// ---- PPM (P4, P5, P6) ---------------------------------------------------------------------

struct PnmHeader {
  char kind = 0;  // '4', '5' or '6'
  int width = 0;
  int height = 0;
  // Stays 1 for P4, whose header has no such field.
  int maxval = 1;
  // Index of the first raster byte, counted from the start of the file.
  std::size_t data_offset = 0;
};

PnmHeader parse_pnm_header(std::string_view b) {
  PnmHeader h;
  if (b.size() < 3 || b[0] != 'P') fail_damaged(ImageFormat::ppm);
  h.kind = b[1];
  if (h.kind != '4' && h.kind != '5' && h.kind != '6') {
    fail_invalid("PPM-Variante nicht unterstützt (nur P4, P5 und P6)");
  }
  std::size_t at = 2;
  // Each call continues at the shared position `at`, so the calls below must follow the order of
  // the fields in the header.
  auto number = [&]() -> long {
    // Skip white space and comments, then read decimal digits.
    for (;;) {
      while (at < b.size() && std::isspace(static_cast<unsigned char>(b[at]))) ++at;
      if (at < b.size() && b[at] == '#') {
        while (at < b.size() && b[at] != '\n' && b[at] != '\r') ++at;
        continue;
      }
      break;
    }
    long value = 0;
    std::size_t digits = 0;
    // The limit of ten digits bounds the value at 9,999,999,999; the range checks further down
    // narrow it before the casts to int.
    while (at < b.size() && b[at] >= '0' && b[at] <= '9' && digits < 10) {
      value = value * 10 + (b[at] - '0');
      ++at;
      ++digits;
    }
    // Reached at the end of the data as well as at a character that is no digit, so a header cut
    // short fails here.
    if (digits == 0) fail_damaged(ImageFormat::ppm);
    return value;
  };
  long width = number();
  long height = number();
  // Reading a third number from a P4 file would consume raster bytes.
  long maxval = h.kind == '4' ? 1 : number();
  // Only one character may be skipped, because raster bytes can look like white space: a sample of
  // value 10 is the same byte as a line feed.
  if (at >= b.size() || !std::isspace(static_cast<unsigned char>(b[at]))) {
    fail_damaged(ImageFormat::ppm);
  }
  ++at;  // exactly one white-space character before the raster
  if (maxval < 1 || maxval > 65535) fail_damaged(ImageFormat::ppm);
  // Keeps the casts to int in range. A side of 0 still passes at this point and is refused by
  // check_size in read_image_header.
  if (width > 1'000'000'000 || height > 1'000'000'000) fail_invalid("ungültige Bildabmessungen");
  h.width = static_cast<int>(width);
  h.height = static_cast<int>(height);
  h.maxval = static_cast<int>(maxval);
  h.data_offset = at;
  return h;
}

// Expects a header that already went through check_size, as in load_image: the output buffer is
// sized from it before the raster length is compared.
vips::VImage decode_pnm(std::string_view b) {
  const PnmHeader h = parse_pnm_header(b);
  const int bands = h.kind == '6' ? 3 : 1;
  const std::size_t w = static_cast<std::size_t>(h.width), ht = static_cast<std::size_t>(h.height);
  std::vector<std::uint8_t> out(w * ht * bands);
  const std::string_view data = b.substr(h.data_offset);
  if (h.kind == '4') {
    // P4 rows are padded to whole bytes, with the leftmost pixel in the highest bit. A width of 10
    // takes 2 bytes per row, and pixel 9 is bit 6 of the second byte.
    const std::size_t stride = (w + 7) / 8;
    if (data.size() < stride * ht) fail_damaged(ImageFormat::ppm);
    for (std::size_t y = 0; y < ht; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const auto byte = static_cast<unsigned char>(data[y * stride + x / 8]);
        out[y * w + x] = (byte >> (7 - x % 8)) & 1 ? 0 : 255;  // 1 is black
      }
    }
  } else {
    // A maxval above 255 means two bytes per sample, the high byte first.
    const std::size_t sample = h.maxval > 255 ? 2 : 1;
    const std::size_t count = w * ht * bands;
    if (data.size() < count * sample) fail_damaged(ImageFormat::ppm);
    for (std::size_t i = 0; i < count; ++i) {
      unsigned v = static_cast<unsigned char>(data[i * sample]);
      if (sample == 2) v = (v << 8) | static_cast<unsigned char>(data[i * sample + 1]);
      // Scales to 0..255 with rounding: v = 100 with maxval 1023 gives (25500 + 511) / 1023 = 25.
      // Samples above maxval are capped at 255.
      out[i] = static_cast<std::uint8_t>(std::min<unsigned>(255, (v * 255 + h.maxval / 2) / h.maxval));
    }
  }
  // The copying variant is needed because `out` is freed on return while the image lives on.
  VipsImage* image = vips_image_new_from_memory_copy(out.data(), out.size(), h.width, h.height,
                                                     bands, VIPS_FORMAT_UCHAR);
  if (!image) throw vips::VError();
  // The VImage takes over the reference, so there is no unref here.
  vips::VImage result(image);
  return result;
}

// ---- BMP (uncompressed 1/4/8/16/24/32 bit and bit fields) --------------------------------

struct BmpHeader {
  int width = 0;
  int height = 0;  // positive
  // A negative height in the file means that the rows are stored from the top down;
  // parse_bmp_header splits the sign off into this flag.
  bool top_down = false;
  int bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t data_offset = 0;
  std::uint32_t info_size = 0;
};

BmpHeader parse_bmp_header(std::string_view b) {
  if (b.size() < 26) fail_damaged(ImageFormat::bmp);
  BmpHeader h;
  h.data_offset = le32(b, 10);
  h.info_size = le32(b, 14);
  // A 14-byte file header precedes the info header. The 40 bytes required here hold every field
  // read below, so the shorter core header is refused.
  if (h.info_size < 40 || b.size() < 14 + std::size_t{h.info_size} || b.size() < 54) {
    fail_invalid("BMP-Variante nicht unterstützt");
  }
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto height = static_cast<std::int32_t>(le32(b, 22));
  h.bits = le16(b, 28);
  h.compression = le32(b, 30);
  // INT32_MIN has no positive counterpart, so negating it below would overflow.
  if (width <= 0 || height == 0 || height == INT32_MIN) fail_invalid("ungültige Bildabmessungen");
  h.width = width;
  h.top_down = height < 0;
  h.height = height < 0 ? -height : height;
  const bool plain = h.compression == 0 &&
                     (h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 16 ||
                      h.bits == 24 || h.bits == 32);
  // Compression 3 stores uncompressed pixels along with explicit channel masks, which decode_bmp
  // reads.
  const bool fields = h.compression == 3 && (h.bits == 16 || h.bits == 32);
  if (!plain && !fields) fail_invalid("BMP-Variante nicht unterstützt (komprimiert)");
  return h;
}

vips::VImage decode_bmp(std::string_view b) {
  const BmpHeader h = parse_bmp_header(b);
  const std::size_t w = static_cast<std::size_t>(h.width), ht = static_cast<std::size_t>(h.height);
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 *
  // 4 = 16 bytes.
  const std::size_t stride = (w * h.bits + 31) / 32 * 4;
  // The offset is compared first so that the unsigned subtraction cannot wrap around.
  if (h.data_offset > b.size() || b.size() - h.data_offset < stride * ht) {
    fail_damaged(ImageFormat::bmp);
  }
  // Palette for indexed images (BGRx entries right after the info header).
  std::vector<std::uint32_t> palette;
  if (h.bits <= 8) {
    const std::size_t start = 14 + h.info_size;
    const std::size_t entries = std::size_t{1} << h.bits;
    // The table may be shorter than the bit depth allows. Reading stops at the pixel data, whose
    // offset was checked against the file size, so no entry is read past the end.
    for (std::size_t i = 0; i < entries && start + i * 4 + 3 < h.data_offset; ++i) {
      palette.push_back(le32(b, start + i * 4));
    }
  }
  // Channel masks for 16 and 32 bits.
  std::uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
  if (h.bits == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  if (h.compression == 3) {
    const std::size_t at = 54;  // right after the 40 bytes every info header starts with
    if (b.size() < at + 12) fail_damaged(ImageFormat::bmp);
    for (int i = 0; i < 3; ++i) masks[i] = le32(b, at + 4 * i);
  }
  // Extracts one channel and stretches it to 0..255, rounding down. With mask 0x7C00 the shift is
  // 10 and max is 31, so a stored 16 becomes 16 * 255 / 31 = 131. A zero mask has to leave early,
  // since the search for its lowest set bit would not end.
  auto channel = [](std::uint32_t value, std::uint32_t mask) -> std::uint8_t {
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const std::uint32_t max = mask >> shift;
    return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / max);
  };
  std::vector<std::uint8_t> out(w * ht * 3);
  for (std::size_t row = 0; row < ht; ++row) {
    // Output rows run top to bottom, so a bottom-up file is read in reverse: with 4 rows, output
    // row 0 takes stored row 3.
    const std::size_t src_row = h.top_down ? row : ht - 1 - row;
    const std::string_view line = b.substr(h.data_offset + src_row * stride, stride);
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* px = &out[(row * w + x) * 3];
      std::uint32_t bgr = 0;
      if (h.bits <= 8) {
        const std::size_t bit = x * h.bits;
        const unsigned byte = static_cast<unsigned char>(line[bit / 8]);
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12, which is
        // byte 1 with shift 8 - 4 - 4 = 0, the low half of that byte.
        const unsigned index = (byte >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
        // An index without a table entry becomes black. Entries stored as B, G, R, x and read
        // little-endian have red in bits 16 to 23.
        bgr = index < palette.size() ? palette[index] : 0;
        px[0] = (bgr >> 16) & 0xFF, px[1] = (bgr >> 8) & 0xFF, px[2] = bgr & 0xFF;
      } else if (h.bits == 24) {
        // 24-bit pixels are stored blue first, hence the reversed offsets.
        px[0] = static_cast<std::uint8_t>(line[x * 3 + 2]);
        px[1] = static_cast<std::uint8_t>(line[x * 3 + 1]);
        px[2] = static_cast<std::uint8_t>(line[x * 3]);
      } else {
        const std::uint32_t value = h.bits == 16 ? le16(line, x * 2) : le32(line, x * 4);
        for (int c = 0; c < 3; ++c) px[c] = channel(value, masks[c]);
      }
    }
  }
  VipsImage* image = vips_image_new_from_memory_copy(out.data(), out.size(), h.width, h.height,
                                                     3, VIPS_FORMAT_UCHAR);
  if (!image) throw vips::VError();
  return vips::VImage(image);
}

// ---- libvips loaders ----------------------------------------------------------------------

// Opens one of libvips' buffer loaders lazily (header only). The loader reads the caller's
// bytes in place (a photo's data are not copied once more), so every caller finishes with the
// image (decodes it into memory or drops it) before it returns; with the operation cache off,
// nothing in libvips keeps it longer.
vips::VImage open_with_vips(std::string_view bytes, ImageFormat format, int shrink,
                            bool sequential = false) {
  // The null free function means that the blob only points at the caller's bytes and does not
  // release them.
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  // Drops this function's own reference on every way out, exceptions included. The opened image
  // keeps the reference it needs.
  struct BlobRef {
    VipsBlob* blob;
    ~BlobRef() { vips_area_unref(VIPS_AREA(blob)); }
  } ref{blob};
  // Makes the loader raise an error on damaged data instead of handing back a partly decoded
  // picture.
  vips::VOption* options = vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR);
  // Sequential access allows a single pass from top to bottom, so it suits only pipelines that
  // read the rows in order.
  if (sequential) options->set("access", VIPS_ACCESS_SEQUENTIAL);
  // The loader call consumes the options object, which is why only the default branch deletes it.
  // PNG and TIFF get no reduction here and open at full size.
  switch (format) {
    case ImageFormat::jpeg:
      return vips::VImage::jpegload_buffer(blob, options->set("shrink", shrink));
    case ImageFormat::png:
      return vips::VImage::pngload_buffer(blob, options);
    case ImageFormat::webp:
      // WebP takes a factor instead of a divisor: shrink 4 becomes scale 0.25.
      return vips::VImage::webpload_buffer(blob, options->set("scale", 1.0 / shrink));
    case ImageFormat::tiff:
      return vips::VImage::tiffload_buffer(blob, options);
    default:
      delete options;
      fail_invalid("kein unterstütztes Bildformat");
  }
}

}  // namespace

// Takes over the caller's reference: the bytes are copied out before the unref, and the blob must
// not be used afterwards.
std::string blob_bytes(VipsBlob* blob) {
  std::size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string bytes(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return bytes;
}

namespace {

// Returns only for a permitted format. TIFF, BMP and PPM are recognised even where they are not
// permitted, so their message can name the format; an unknown one falls through to the general
// message.
void check_allowed(ImageFormat format, bool allow_plan_formats) {
  switch (format) {
    case ImageFormat::jpeg:
    case ImageFormat::png:
    case ImageFormat::webp:
      return;
    case ImageFormat::tiff:
    case ImageFormat::bmp:
    case ImageFormat::ppm:
      if (allow_plan_formats) return;
      fail_invalid(fmt::format("Bildformat {} wird für Fotos nicht unterstützt (nur JPEG, PNG, WebP)",
                               format_name(format)));
    case ImageFormat::unknown:
      break;
  }
  fail_invalid(allow_plan_formats
                   ? "kein unterstütztes Bildformat (JPEG, PNG, WebP, TIFF, BMP oder PPM)"
                   : "kein unterstütztes Bildformat (JPEG, PNG oder WebP)");
}

// The 64-bit parameters matter: the product of two int sides fits into 64 bits but could overflow
// an int.
void check_size(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) fail_invalid("ungültige Bildabmessungen");
  if (width * height > MAX_IMAGE_PIXELS) {
    fail_invalid(fmt::format("Bild zu groß ({} × {} Pixel, höchstens 250 Megapixel)", width,
                             height));
  }
}

// The reduction a loader can apply to this image. JPEG decoders round the reduced size up, so
// any factor leaves at least one pixel; the PNG and WebP paths would scale a side shorter than
// the factor down to nothing, so such tiny images and thin strips are decoded less reduced.
int loader_shrink(const ImageHeader& header, int shrink) {
  // For formats other than JPEG the factor is halved until the shorter side has at least that many
  // pixels: a side of 5 with shrink 8 ends at 4.
  shrink = std::clamp(shrink, 1, 8);
  if (header.format == ImageFormat::jpeg) return shrink;
  while (shrink > 1 && std::min(header.width, header.height) < shrink) shrink /= 2;
  return shrink;
}

// Works on a copy because set() changes the metadata of an image that other holders may share. The
// copy does not duplicate the pixels.
vips::VImage with_orientation_field(vips::VImage image, int orientation) {
  image = image.copy();
  image.set("orientation", orientation);
  return image;
}

}  // namespace

ImageFormat sniff_image_format(std::string_view b) {
  if (starts_with(b, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (starts_with(b, "\x89PNG\r\n\x1A\n")) return ImageFormat::png;
  // RIFF also wraps other kinds of media, so the tag at byte 8 has to match too.
  if (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP") {
    return ImageFormat::webp;
  }
  // The explicit length 4 is needed because these signatures contain a zero byte, at which a plain
  // literal would be cut off.
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4)) ||
      starts_with(b, std::string_view("II+\0", 4)) || starts_with(b, std::string_view("MM\0+", 4))) {
    return ImageFormat::tiff;
  }
  if (starts_with(b, "BM") && b.size() >= 26) return ImageFormat::bmp;
  // P1 to P3 count as PPM here although parse_pnm_header refuses them; that way they get its
  // specific message and not the one for unknown formats.
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' &&
      std::isspace(static_cast<unsigned char>(b[2]))) {
    return ImageFormat::ppm;
  }
  return ImageFormat::unknown;
}

// Resumable search for the end of the image data. Call it with a view that starts at the same byte
// each time and grows between calls; the position and scan state are kept, so earlier bytes are
// not scanned again. An empty result means more bytes are needed. Once found, the end is
// remembered, and it may lie beyond the bytes seen so far.
std::optional<std::size_t> ImageDataEnd::find(std::string_view b) {
  if (end_) return end_;
  if (!started_) {
    if (b.size() < 16) return std::nullopt;  // enough to tell the formats apart
    started_ = true;
    format_ = sniff_image_format(b);
    // Skips the signature: two bytes for JPEG, eight for PNG.
    at_ = format_ == ImageFormat::jpeg ? 2 : format_ == ImageFormat::png ? 8 : 0;
  }
  switch (format_) {
    case ImageFormat::jpeg:
      while (at_ < b.size()) {
        if (entropy_ || static_cast<unsigned char>(b[at_]) != 0xFF) {
          // Entropy-coded data, or stray bytes between segments that decoders skip: on to the
          // next 0xFF.
          const void* ff = std::memchr(b.data() + at_, 0xFF, b.size() - at_);
          if (!ff) {
            // Records that everything so far has been searched, so the next call looks only at new
            // bytes.
            at_ = b.size();
            return std::nullopt;
          }
          at_ = static_cast<std::size_t>(static_cast<const char*>(ff) - b.data());
        }
        // A 0xFF at the very end says nothing without its second byte; at_ stays on it for the
        // next call.
        if (at_ + 1 >= b.size()) return std::nullopt;
        const auto marker = static_cast<unsigned char>(b[at_ + 1]);
        if (marker == 0xFF) {  // fill byte
          ++at_;
          continue;
        }
        if (entropy_ && (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7))) {
          at_ += 2;  // a stuffed 0xFF or a restart marker inside the scan
          continue;
        }
        // Another marker ends the scan. Progressive files hold several scans, so this flag can be
        // set and cleared repeatedly.
        entropy_ = false;
        if (marker == 0xD9) return end_ = at_ + 2;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
          at_ += 2;  // markers without a length
          continue;
        }
        if (at_ + 4 > b.size()) return std::nullopt;
        const std::size_t length = be16(b, at_ + 2);
        // The length includes its own two bytes, so a value below 2 is impossible.
        if (length < 2) return end_ = at_;  // no decoder reads past this
        // Jumping over the whole segment also skips a thumbnail embedded in it, whose own end
        // marker would otherwise be taken for the end of the file. The new position may lie past
        // the available bytes; the next call resumes from there.
        at_ += 2 + length;
        // Compressed data follow directly only after a start-of-scan segment.
        entropy_ = marker == 0xDA;
      }
      return std::nullopt;
    case ImageFormat::png:
      // A chunk is 4 bytes of length, 4 of type, the data and a 4-byte checksum, hence 12 plus the
      // length. Eight bytes are enough to read the length and type.
      while (at_ + 8 <= b.size()) {
        const std::uint32_t length = be32(b, at_);
        // PNG limits a chunk length to 2^31 - 1, so the data are taken to end where this chunk
        // starts.
        if (length > 0x7FFFFFFFu) return end_ = at_;
        if (b.substr(at_ + 4, 4) == "IEND") return end_ = at_ + 12;
        at_ += 12 + std::size_t{length};
      }
      return std::nullopt;
    case ImageFormat::webp: {
      // The RIFF size leaves out the first 8 bytes, and an odd size is followed by a padding byte:
      // 101 gives 8 + 101 + 1 = 110.
      const std::uint32_t size = le32(b, 4);
      return end_ = 8 + std::size_t{size} + (size & 1);
    }
    default:
      // For other formats the answer is a stored 0 and not an empty result, so later calls return
      // it at once.
      return end_ = 0;
  }
}

const char* format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::jpeg: return "JPEG";
    case ImageFormat::png: return "PNG";
    case ImageFormat::webp: return "WebP";
    case ImageFormat::tiff: return "TIFF";
    case ImageFormat::bmp: return "BMP";
    case ImageFormat::ppm: return "PPM";
    case ImageFormat::unknown: break;
  }
  return "unbekannt";
}

namespace {
std::atomic<bool> image_library_started{false};
}  // namespace

void end_image_thread() {
  // Before the library is started there is nothing to release (and its shutdown would crash).
  if (image_library_started.load(std::memory_order_acquire)) vips_thread_shutdown();
}

void init_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kalvo_tour")) throw vips::VError();
    image_library_started.store(true, std::memory_order_release);
    // Callers parallelise over files; one thread per pipeline keeps results reproducible
    // and memory bounded.
    vips_concurrency_set(1);
    // Nothing is decoded twice; the cache would only keep file copies alive.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    // The vector path compiles SIMD code at run time for every resize or convolution it
    // builds; the compiler's code allocator releases that code without a lock, so workers
    // that drop resize operations at the same moment corrupted the heap (double frees in the
    // allocator's chunk list, then crashes far away). The plain C path is as fast here
    // (bench_report_images and bench_scan compare both; bench_stress_images shows the crash).
    vips_vector_set_enabled(FALSE);
    // Loaders are chosen by the file's leading bytes; the untrusted ones never run.
    vips_block_untrusted_set(TRUE);
    // Library warnings are English and go to stderr; failures reach callers as exceptions.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                          G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

ImageHeader read_image_header(std::string_view bytes, bool allow_plan_formats) {
  init_image_library();
  if (bytes.empty()) fail_invalid("leere Datei");
  ImageHeader header;
  header.format = sniff_image_format(bytes);
  check_allowed(header.format, allow_plan_formats);
  switch (header.format) {
    case ImageFormat::jpeg: {
      int width = 0, height = 0, subsampling = 0, colorspace = 0;
      if (tjDecompressHeader3(turbo_handle(), reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size(), &width, &height, &subsampling, &colorspace) != 0) {
        replace_turbo_handle();
      }
      // A complaint that still gave a size (stray bytes between segments, say) leaves the
      // verdict to the decoders, which read such files.
      if (width <= 0 || height <= 0) {
        // The header reader reports a frame of width or height 0 as damage, and a stream that
        // ends before its frame header as a frame of no size.
        const auto frame = jpeg_frame_size(bytes);
        if (frame && (frame->first == 0 || frame->second == 0)) {
          fail_invalid("ungültige Bildabmessungen");
        }
        fail_damaged(header.format);
      }
      header.width = width, header.height = height;
      break;
    }
    case ImageFormat::png:
      // IHDR is always the first chunk.
      if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") fail_damaged(header.format);
      header.width = static_cast<int>(std::min<std::uint32_t>(be32(bytes, 16), INT32_MAX));
      header.height = static_cast<int>(std::min<std::uint32_t>(be32(bytes, 20), INT32_MAX));
      break;
    case ImageFormat::bmp: {
      const BmpHeader h = parse_bmp_header(bytes);
      header.width = h.width, header.height = h.height;
      break;
    }
    case ImageFormat::ppm: {
      const PnmHeader h = parse_pnm_header(bytes);
      header.width = h.width, header.height = h.height;
      break;
    }
    default:
      try {
        const vips::VImage image = open_with_vips(bytes, header.format, 1);
        header.width = image.width(), header.height = image.height();
      } catch (const vips::VError& error) {
        fail_decode(error, header.format);
      }
  }
  check_size(header.width, header.height);
  return header;
}

vips::VImage load_image(std::string_view bytes, const LoadOptions& options) {
  const ImageHeader header = read_image_header(bytes, options.allow_plan_formats);
  const int shrink = loader_shrink(header, options.shrink);
  try {
    vips::VImage image;
    if (header.format == ImageFormat::bmp) {
      image = decode_bmp(bytes);
    } else if (header.format == ImageFormat::ppm) {
      image = decode_pnm(bytes);
    } else {
      image = open_with_vips(bytes, header.format, shrink).copy_memory();
    }
    if (image.width() <= 0 || image.height() <= 0) fail_invalid("ungültige Bildabmessungen");
    return image;
  } catch (const vips::VError& error) {
    fail_decode(error, header.format);
  }
}

// Picks the strongest reduction whose size, rounded up as JPEG decoders do, still covers the box.
// For 4000 × 3000 and a box of 800 × 600, 8 gives 500 × 375 and is too small, while 4 gives 1000 ×
// 750 and is returned.
int shrink_to_cover(int width, int height, int box_width, int box_height) {
  for (int shrink : {8, 4, 2}) {
    if ((width + shrink - 1) / shrink >= box_width && (height + shrink - 1) / shrink >= box_height) {
      return shrink;
    }
  }
  return 1;
}

// A missing, unreadable or out-of-range tag counts as 1, which means upright.
int exif_orientation(const vips::VImage& image) {
  if (image.get_typeof("orientation") == 0) return 1;
  try {
    const int value = image.get_int("orientation");
    return value >= 1 && value <= 8 ? value : 1;
  } catch (const vips::VError&) {
    return 1;
  }
}

// These four values include a quarter turn, so width and height change places.
bool orientation_swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

// Values 5 and 7 are a quarter turn followed by a mirror, and that order matters. Values outside
// 2..8 return the image untouched.
vips::VImage apply_exif_orientation(const vips::VImage& image, int orientation) {
  vips::VImage out = image;
  switch (orientation) {
    case 2: out = image.flip(VIPS_DIRECTION_HORIZONTAL); break;
    case 3: out = image.rot(VIPS_ANGLE_D180); break;
    case 4: out = image.flip(VIPS_DIRECTION_VERTICAL); break;
    case 5: out = image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL); break;
    case 6: out = image.rot(VIPS_ANGLE_D90); break;
    case 7: out = image.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL); break;
    case 8: out = image.rot(VIPS_ANGLE_D270); break;
    default: return image;
  }
  // Resetting the tag to 1 keeps a second call, or a viewer that honours the tag, from turning the
  // picture again.
  return with_orientation_field(out, 1);
}

vips::VImage apply_exif_orientation(const vips::VImage& image) {
  return apply_exif_orientation(image, exif_orientation(image));
}

namespace {

// 8-bit samples without alpha: CMYK and 16-bit/float images converted.
vips::VImage to_uchar_colour(vips::VImage image) {
  // Has to come before bands are dropped; otherwise cyan, magenta and yellow would pass for red,
  // green and blue.
  if (image.interpretation() == VIPS_INTERPRETATION_CMYK) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() == VIPS_FORMAT_USHORT) {
    // 65535 / 257 is exactly 255, so the full 16-bit range maps onto 8 bits. A bare cast would
    // clip everything above 255 to white.
    image = (image / 257.0).rint().cast(VIPS_FORMAT_UCHAR);
  } else if (image.format() != VIPS_FORMAT_UCHAR) {
    image = image.rint().cast(VIPS_FORMAT_UCHAR);  // cast clips to 0..255
  }
  // Counted after the CMYK conversion. Two bands are grey with alpha, more than three are colour
  // with extras; the surplus is cut off without blending.
  const int bands = image.bands();
  if (bands == 2) image = image.extract_band(0);
  if (bands > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  return image;
}

}  // namespace

vips::VImage to_srgb8(const vips::VImage& image) {
  init_image_library();
  vips::VImage out = to_uchar_colour(image);
  if (out.bands() == 1) out = vips::VImage::bandjoin({out, out, out});
  // Only relabels the colour space; the sample values stay as they are.
  return out.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

vips::VImage to_grey8(const vips::VImage& image) {
  init_image_library();
  vips::VImage out = to_uchar_colour(image);
  if (out.bands() == 1) {
    return out.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  }
  // These weights add up to 1 and are the ones JPEG uses for its luma, so this path and the
  // TurboJPEG path in load_grey_reduced use the same definition of grey.
  const vips::VImage weights = vips::VImage::new_matrixv(3, 1, 0.299, 0.587, 0.114);
  // The cast cuts off fractions, so adding 0.5 first rounds: pure red gives 76.245 + 0.5 and
  // becomes 76.
  out = (out.recomb(weights) + 0.5).cast(VIPS_FORMAT_UCHAR);
  return out.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
}

// Both axes are scaled independently to exactly the given size, so the caller is responsible for
// the aspect ratio, for example through fit_size.
vips::VImage resample_lanczos(const vips::VImage& image, int width, int height) {
  init_image_library();
  width = std::max(width, 1), height = std::max(height, 1);
  if (image.width() == width && image.height() == height) return image;
  vips::VImage out =
      image.resize(static_cast<double>(width) / image.width(),
                   vips::VImage::option()
                       ->set("vscale", static_cast<double>(height) / image.height())
                       ->set("kernel", VIPS_KERNEL_LANCZOS3));
  // Rounding inside the resampler can leave one pixel too many or too few.
  if (out.width() != width || out.height() != height) {
    // Placed at the top left corner, this crops a surplus row or column and fills a missing one by
    // repeating the edge.
    out = out.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return out;
}

// Fits the size into the box with its proportions kept and does not enlarge: 4000 × 3000 in 1000 ×
// 1000 scales by 0.25 to 1000 × 750.
FitSize fit_size(int width, int height, int box_width, int box_height) {
  if (width <= box_width && height <= box_height) return {std::max(width, 1), std::max(height, 1)};
  const double scale = std::min(static_cast<double>(box_width) / width,
                                static_cast<double>(box_height) / height);
  auto side = [scale](int length, int box) {
    // The lower bound keeps thin strips alive: a side of 1 scaled by 0.25 would otherwise round to
    // 0.
    return static_cast<int>(std::clamp<std::int64_t>(round_int(length * scale), 1, box));
  };
  return {side(width, box_width), side(height, box_height)};
}

GreyPixels grey_pixels(const vips::VImage& grey8) {
  init_image_library();
  vips::VImage image = grey8;
  if (image.bands() != 1 || image.format() != VIPS_FORMAT_UCHAR) image = to_grey8(image);
  std::size_t size = 0;
  // Runs the whole pipeline, so pending decoding errors surface here. The returned buffer belongs
  // to this function and is freed once its contents are in the vector.
  void* data = image.write_to_memory(&size);
  GreyPixels out{image.width(), image.height(), {}};
  out.pixels.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  g_free(data);
  return out;
}

vips::VImage grey_image(const GreyPixels& grey) {
  init_image_library();
  // Copies the pixels, so `grey` may be changed or destroyed afterwards.
  VipsImage* image = vips_image_new_from_memory_copy(grey.pixels.data(), grey.pixels.size(),
                                                     grey.width, grey.height, 1, VIPS_FORMAT_UCHAR);
  if (!image) throw vips::VError();
  return vips::VImage(image).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
}

namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  // The formula below would be 0 / 0 at the centre, where its limit is 1.
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of a one-dimensional Lanczos-3 resampling from `in` to `out` samples: output i reads
// `count` source samples from first[i] on; edge samples repeat where the kernel runs over.
struct Taps {
  // Also the distance between the rows of `weights`. It can exceed the number of source samples.
  int count = 0;
  std::vector<int> first;
  std::vector<float> weights;  // out × count, normalised per output
};

Taps lanczos_taps(int in, int out) {
  Taps taps;
  const double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel is widened by the scale so that it also smooths: 8 to 4 samples
  // gives stretch 2, support 6 and count 14. When enlarging it stays at three samples to each
  // side.
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  taps.count = static_cast<int>(std::ceil(2 * support)) + 2;
  taps.first.resize(out);
  taps.weights.assign(static_cast<std::size_t>(out) * taps.count, 0.0f);
  std::vector<double> w(taps.count);
  for (int i = 0; i < out; ++i) {
    // Samples sit at the middle of their pixels, hence the 0.5 here and in the kernel argument;
    // without it the picture would shift.
    const double centre = (i + 0.5) * scale;
    const int begin = static_cast<int>(std::floor(centre - support));
    double sum = 0;
    for (int k = 0; k < taps.count; ++k) {
      w[k] = lanczos3((begin + k + 0.5 - centre) / stretch);
      sum += w[k];
    }
    // Fold weights that fall outside the source onto the edge samples, so every output reads
    // one contiguous run [first, first + count) inside the source.
    const int first = std::clamp(begin, 0, std::max(in - taps.count, 0));
    taps.first[i] = first;
    float* row = &taps.weights[static_cast<std::size_t>(i) * taps.count];
    for (int k = 0; k < taps.count; ++k) {
      const int source = std::clamp(begin + k, 0, in - 1);
      const int slot = std::min(source - first, taps.count - 1);
      // Several positions can fold onto one edge slot, so weights are added, not assigned.
      // Dividing by the sum makes each output's weights total 1, which keeps a flat area at its
      // value.
      row[std::max(slot, 0)] += static_cast<float>(w[k] / sum);
    }
  }
  return taps;
}

}  // namespace

// Resamples in two passes, first along rows and then along columns, with weights computed once per
// axis. Unlike the libvips version it needs no library setup.
GreyPixels resample_lanczos(const GreyPixels& grey, int width, int height) {
  width = std::max(width, 1), height = std::max(height, 1);
  if (grey.width == width && grey.height == height) return grey;
  const Taps across = lanczos_taps(grey.width, width);
  const Taps down = lanczos_taps(grey.height, height);
  // When count exceeds the source side, the slots beyond that side hold weight 0. Leaving them out
  // keeps the reads inside the source.
  const int nx = std::min(across.count, grey.width), ny = std::min(down.count, grey.height);
  // Horizontal pass into floating point, then the vertical pass with rounding.
  std::vector<float> rows(static_cast<std::size_t>(grey.height) * width);
  // Each row is converted to float once, not again for every weight that touches it.
  std::vector<float> source(grey.width);
  for (int y = 0; y < grey.height; ++y) {
    const std::uint8_t* src = &grey.pixels[static_cast<std::size_t>(y) * grey.width];
    for (int x = 0; x < grey.width; ++x) source[x] = src[x];
    float* dst = &rows[static_cast<std::size_t>(y) * width];
    for (int x = 0; x < width; ++x) {
      const float* w = &across.weights[static_cast<std::size_t>(x) * across.count];
      const float* s = &source[across.first[x]];
      // Eight partial sums let the compiler use vector instructions.
      float lanes[8] = {};
      int k = 0;
      for (; k + 8 <= nx; k += 8) {
        for (int j = 0; j < 8; ++j) lanes[j] += w[k + j] * s[k + j];
      }
      float v = 0;
      for (; k < nx; ++k) v += w[k] * s[k];
      for (float lane : lanes) v += lane;
      dst[x] = v;
    }
  }
  GreyPixels out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
  std::vector<float> line(width);
  for (int y = 0; y < height; ++y) {
    std::fill(line.begin(), line.end(), 0.0f);
    const float* w = &down.weights[static_cast<std::size_t>(y) * down.count];
    // Adds whole weighted rows into `line`, so memory is walked row by row and not down the
    // columns.
    for (int k = 0; k < ny; ++k) {
      const float* src = &rows[static_cast<std::size_t>(down.first[y] + k) * width];
      for (int x = 0; x < width; ++x) line[x] += w[k] * src[x];
    }
    for (int x = 0; x < width; ++x) {
      // The kernel has negative lobes, so sums near sharp edges can leave 0..255 and must be
      // clamped before the cast.
      out.pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(line[x]), 0L, 255L));
    }
  }
  return out;
}

// GreyPixels carries no orientation tag, so a second call turns the picture again; the caller has
// to keep track.
GreyPixels apply_exif_orientation(const GreyPixels& grey, int orientation) {
  if (orientation < 2 || orientation > 8) return grey;
  const int w = grey.width, h = grey.height;
  const bool swap = orientation_swaps_axes(orientation);
  GreyPixels out{swap ? h : w, swap ? w : h, std::vector<std::uint8_t>(grey.pixels.size())};
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // For orientation 6 and a 3 × 2 source, the output is 2 × 3 and its pixel (0, 0) reads
      // source (0, 1): the bottom left corner moves to the top left, a clockwise quarter turn.
      int sx = x, sy = y;  // source pixel of output (x, y)
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
      }
      out.pixels[static_cast<std::size_t>(y) * out.width + x] =
          grey.pixels[static_cast<std::size_t>(sy) * w + sx];
    }
  }
  return out;
}

GreyPixels load_grey_reduced(std::string_view bytes, int shrink) {
  const ImageHeader header = read_image_header(bytes, false);
  shrink = loader_shrink(header, shrink);
  if (header.format == ImageFormat::jpeg && (shrink & (shrink - 1)) == 0) {
    // Straight to luma, the chroma planes are never reconstructed. Warnings (a truncated
    // file among them) and formats the fast path cannot convert go to libvips below, which
    // decides whether the data are usable.
    const tjscalingfactor factor{1, shrink};
    GreyPixels out;
    out.width = TJSCALED(header.width, factor);
    out.height = TJSCALED(header.height, factor);
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
    if (tjDecompress2(turbo_handle(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), out.pixels.data(), out.width, 0, out.height, TJPF_GRAY,
                      TJFLAG_LIMITSCANS) == 0) {
      return out;
    }
  }
  // Streamed top to bottom and reduced on the way, so even a large PNG never sits in memory
  // at full size.
  try {
    vips::VImage image = to_grey8(open_with_vips(bytes, header.format, shrink, true));
    if (header.format == ImageFormat::png && shrink > 1) image = image.shrink(shrink, shrink);
    return grey_pixels(image);
  } catch (const vips::VError& error) {
    fail_decode(error, header.format);
  }
}

// ---- photo files --------------------------------------------------------------------------

std::string file_error_reason(int error) {
  switch (error) {
    case ENOENT: return "Datei nicht gefunden";
    case EACCES:
    case EPERM: return "keine Leseberechtigung";
    case EISDIR: return "ist ein Ordner";
    case EIO: return "Ein-/Ausgabefehler beim Lesen";
    case ENOMEM: return "zu wenig Arbeitsspeicher";
    default: return "Datei kann nicht gelesen werden";
  }
}

namespace {

// Read buffers larger than this are not kept for the next file.
constexpr std::size_t RETAINED_READ_BUFFER = std::size_t{64} * 1024 * 1024;

// The leading bytes of a candidate live in a buffer that each worker thread reuses (fresh memory
// for every file would cost page faults and zero-filling that show in the scan's speed).
std::string& read_buffer() {
  thread_local std::string buffer;
  return buffer;
}


}  // namespace

void release_photo_read_buffer(bool all) {
  std::string& buffer = read_buffer();
  if (all || buffer.capacity() > RETAINED_READ_BUFFER) buffer = std::string();
}

PhotoFileBytes read_photo_file(const std::filesystem::path& path,
                               const std::function<void(std::string_view)>& on_block) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_os(file_error_reason(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail_os(file_error_reason(errno));
  if (S_ISDIR(info.st_mode)) fail_os(file_error_reason(EISDIR));

  std::string& buffer = read_buffer();
  // Room for an ordinary photo at once (one block more than its size, so that the read that
  // finds its end needs no growth); larger files grow the buffer only as their image needs.
  const auto expected = static_cast<std::size_t>(
      std::clamp<std::int64_t>(info.st_size, 0, static_cast<std::int64_t>(RETAINED_READ_BUFFER)));
  if (buffer.size() < expected + PHOTO_READ_BLOCK) buffer.resize(expected + PHOTO_READ_BLOCK);

  ImageDataEnd image_end;
  std::optional<std::size_t> end;
  std::size_t kept = 0;
  bool keeping = true;
  PhotoFileBytes content;
  for (;;) {
    if (buffer.size() < kept + PHOTO_READ_BLOCK) buffer.resize(kept + PHOTO_READ_BLOCK);
    const ssize_t got = ::read(fd, buffer.data() + kept, PHOTO_READ_BLOCK);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_os(file_error_reason(errno));
    }
    if (got == 0) break;
    if (on_block) on_block(std::string_view(buffer.data() + kept, static_cast<std::size_t>(got)));
    content.size += got;
    if (!keeping) continue;  // the block is hashed; its place is reused by the next one
    kept += static_cast<std::size_t>(got);
    if (!end) end = image_end.find(std::string_view(buffer.data(), kept));
    if (end && kept >= *end) {
      keeping = false;
    } else if (kept >= MAX_PHOTO_DATA_BYTES) {
      fail_invalid(
          fmt::format("Bilddaten größer als {} MB", MAX_PHOTO_DATA_BYTES / (1024 * 1024)));
    }
  }
  content.image = std::string_view(buffer.data(), kept);
  return content;
}


}  // namespace kalvo_tour
