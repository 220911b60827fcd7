// The image layer: safe decoding of photo and floor-plan files from memory with libvips,
// EXIF orientation, grey conversion and Lanczos resampling. Every module that handles pixels
// goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vips/vips8>

namespace kalvo_tour {

/// Largest image the loader accepts, checked on the header before any pixel is decoded.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 250'000'000;

/// File formats recognised by their leading bytes (never by the file name).
enum class ImageFormat { unknown, jpeg, png, webp, tiff, bmp, ppm };

/// The format that `bytes` start with; `unknown` for anything else.
ImageFormat sniff_image_format(std::string_view bytes);

/// Finds where the image in a photo file ends, from the file's leading bytes as they are read:
/// a JPEG at its end-of-image marker, a PNG after its IEND chunk, a WebP at the end its RIFF
/// header states. Decoders and EXIF readers never look past that point, so bytes appended
/// after it (trailers, garbage) need not be kept. For other content the end is 0: nothing
/// beyond the leading bytes that identify the format is needed. A structure that makes no
/// sense ends the image where it breaks. Walks every byte once, however often it is asked.
class ImageDataEnd {
 public:
  /// The offset just past the image, once `prefix` (the file's first bytes, longer on every
  /// call) shows it; nothing while more bytes are needed.
  std::optional<std::size_t> find(std::string_view prefix);

 private:
  ImageFormat format_ = ImageFormat::unknown;
  bool started_ = false;
  bool entropy_ = false;  // JPEG: inside entropy-coded data after a scan header
  std::size_t at_ = 0;    // next byte to look at
  std::optional<std::size_t> end_;
};

/// "JPEG", "PNG", "WebP", "TIFF", "BMP", "PPM"; "unbekannt" for `unknown`.
const char* format_name(ImageFormat format);

/// Stored size of an image as its header gives it (before any EXIF orientation).
struct ImageHeader {
  ImageFormat format = ImageFormat::unknown;
  int width = 0;
  int height = 0;
};

/// Starts libvips once per process: one thread per pipeline (callers run their own workers,
/// see support/parallel.hpp), no operation cache, no run-time compiled vector code, untrusted
/// loaders blocked. Every function below calls it; calling it again is cheap.
void init_image_library();

/// Releases what libvips keeps for the calling thread (its per-thread buffers). Every worker
/// thread that ran image work calls it once before it ends; harmless when it did none.
void end_image_thread();

/// Reads format and size from the header only. Photos may be JPEG, PNG or WebP; with
/// `allow_plan_formats` also TIFF, BMP and PPM.
/// Throws Error(invalid_value) with a German sentence for an empty or unsupported file, a
/// damaged header, a width or height of 0 or less ("ungültige Bildabmessungen") and images
/// over MAX_IMAGE_PIXELS.
ImageHeader read_image_header(std::string_view bytes, bool allow_plan_formats = false);

struct LoadOptions {
  /// Reduction on load: 1, 2, 4 or 8. JPEG decodes at 1/shrink (the size becomes
  /// ceil(width / shrink) × ceil(height / shrink)), WebP is scaled likewise (less when a side
  /// is shorter than the factor, so that nothing vanishes); the other formats ignore it and
  /// decode at full size. Use shrink_to_cover() to choose it.
  int shrink = 1;
  /// Also accept TIFF, BMP and PPM (floor plans); photos are JPEG, PNG or WebP only.
  bool allow_plan_formats = false;
};

/// Decodes an image from memory with the loader that matches its leading bytes. The result is
/// fully decoded into memory (it does not refer to `bytes`), with the stored orientation
/// (apply_exif_orientation turns it upright) and the bands and format of the file (for
/// example 3 × uchar sRGB, 4 with alpha, 1 for grey, 16-bit PNG as ushort; to_srgb8 and
/// to_grey8 normalise). The EXIF orientation is kept in the image's "orientation" field.
/// Throws Error(invalid_value) with a German sentence when the format is not allowed, the
/// header is unusable or too large (see read_image_header) or the data are truncated or damaged;
/// nothing is ever filled in with grey.
vips::VImage load_image(std::string_view bytes, const LoadOptions& options = {});

/// The bytes of an encoded image as a libvips save_buffer call returns them; releases `blob`.
std::string blob_bytes(VipsBlob* blob);

/// Largest shrink of 1, 2, 4 or 8 after which a width × height image still covers
/// box_width × box_height (ceil(width / shrink) >= box_width and likewise for the height).
/// 1 when the image is already smaller than the box.
int shrink_to_cover(int width, int height, int box_width, int box_height);

/// The EXIF orientation 1..8 that the loader found in the image's metadata; 1 when none.
int exif_orientation(const vips::VImage& image);

/// Turns an image upright for an EXIF orientation 1..8 (rotations and mirrorings); other
/// values leave it as it is. The result carries orientation 1.
vips::VImage apply_exif_orientation(const vips::VImage& image, int orientation);
/// Same, with the orientation read from the image itself (exif_orientation).
vips::VImage apply_exif_orientation(const vips::VImage& image);

/// True when an orientation swaps width and height (5 to 8).
bool orientation_swaps_axes(int orientation);

/// 3-band 8-bit sRGB: grey is widened, alpha dropped, CMYK and 16-bit converted.
vips::VImage to_srgb8(const vips::VImage& image);

/// 1-band 8-bit luma 0.299 R + 0.587 G + 0.114 B of the 8-bit sRGB values, rounded.
/// Grey input passes through (alpha dropped).
vips::VImage to_grey8(const vips::VImage& image);

/// Resamples to exactly width × height with Lanczos-3, the kernel stretched by the
/// reduction so every source pixel contributes; aspect ratio is not kept. Format is kept.
vips::VImage resample_lanczos(const vips::VImage& image, int width, int height);

/// Size of an image of `width` × `height` fitted into box_width × box_height keeping its
/// aspect ratio; never enlarged; each side at least 1, rounded to the nearest pixel with ties to
/// even.
struct FitSize {
  int width = 0;
  int height = 0;
};
FitSize fit_size(int width, int height, int box_width, int box_height);

/// An 8-bit single-channel image in a plain buffer, row by row.
struct GreyPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  ///< width * height values.
};

/// Copies a 1-band uchar image out of libvips (to_grey8 first for other images).
GreyPixels grey_pixels(const vips::VImage& grey8);

/// Wraps grey pixels as a libvips image (copied).
vips::VImage grey_image(const GreyPixels& grey);

/// Resamples grey pixels to exactly width × height with Lanczos-3, the kernel stretched by the
/// reduction on each axis so that every source pixel contributes (edges extended); aspect
/// ratio is not kept. A plain-buffer twin of resample_lanczos for small images, where the
/// set-up of a libvips pipeline would cost more than the work.
GreyPixels resample_lanczos(const GreyPixels& grey, int width, int height);

/// Grey pixels turned upright for an EXIF orientation 1..8 (same meaning as for images).
GreyPixels apply_exif_orientation(const GreyPixels& grey, int orientation);

/// Decodes a photo (JPEG, PNG or WebP) straight to reduced 8-bit luma at 1/shrink (the grey
/// counterpart of load_image, for measures and hashes; PNG and WebP are reduced less when a
/// side is shorter than the factor): JPEGs through libjpeg-turbo without colour conversion,
/// the rest through libvips and to_grey8. Same failures as load_image.
GreyPixels load_grey_reduced(std::string_view bytes, int shrink);

/// Block size of read_photo_file.
inline constexpr std::size_t PHOTO_READ_BLOCK = 1'048'576;
/// The image data of a photo (everything before its end marker) are read into memory for
/// decoding; beyond this a file is not taken as a photo. 250 megapixels compress far below it.
inline constexpr std::size_t MAX_PHOTO_DATA_BYTES = std::size_t{512} * 1024 * 1024;

/// What one pass of read_photo_file keeps.
struct PhotoFileBytes {
  /// The leading bytes up to the end of the image data, in the calling thread's read buffer:
  /// valid until the thread reads its next file or releases the buffer.
  std::string_view image;
  std::int64_t size = 0;  ///< All bytes of the file.
};

/// Reads a photo file once in blocks of PHOTO_READ_BLOCK bytes: every block is passed to
/// `on_block` (when set; for example to hash the whole file), and the blocks up to the end of
/// the image data (see ImageDataEnd) are kept for decoding and EXIF. Bytes after the image (a
/// trailer, or gigabytes of anything) are read but not kept, so memory follows the image, not
/// the file. Throws Error(os_error) with a German reason (file_error_reason) when the file
/// cannot be read, and Error(invalid_value) when the image data do not end within
/// MAX_PHOTO_DATA_BYTES.
PhotoFileBytes read_photo_file(const std::filesystem::path& path,
                               const std::function<void(std::string_view)>& on_block = {});

/// Gives back the calling thread's read buffer when one unusually large image made it grow
/// beyond what is kept between files; with `all`, whatever its size.
void release_photo_read_buffer(bool all = false);

/// A short German reason for a failed file access (errno value): "Datei nicht gefunden",
/// "keine Leseberechtigung", "ist ein Ordner", …
std::string file_error_reason(int error);

}  // namespace kalvo_tour
