// Tile sets of a site's panoramas: a small thumbnail, a base image for the first view and tile
// levels up to the full width, cut from one decode of each panorama, so that the viewer shows a
// scene at once and sharpens where the visitor looks; and the check that a site's sets are whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

/// The site-root file that lists every tile set of a site. Its format (strict JSON, one line):
///
///   {"version": 1, "tileTarget": 512, "scenes": {
///     "<key>": {"folder": "panoramas/IMG_1.jpg.tiles",
///               "width": 11904, "height": 5952,      the panorama's own size (upright)
///               "fullWidth": 11904,                  the 2:1 sphere it is shown on (below)
///               "tileSize": 372,                     edge of every tile in pixels, all levels
///               "thumb": "thumb.jpg", "thumbWidth": 320,
///               "base": "base.jpg", "baseWidth": 2976,   the narrowest level
///               "levels": [{"width": 2976, "cols": 8, "rows": 4},
///                          {"width": 5952, "cols": 16, "rows": 8},
///                          {"width": 11904, "cols": 32, "rows": 16}],
///               "poseHeading": 12.5,                 only when the photo's XMP names a heading
///               "source": {"sha256": "<hex>", "bytes": 20480000},
///               "generator": "<format and encoder signature>",
///               "digest": "<SHA-256 over the set's files>"}}}
///
/// "tileTarget" is the wished tile edge the sets were cut for (TileSettings::tile_target); the
/// edge a set really uses is its own "tileSize".
/// The key is the scene's panorama path in the site as the viewer resolves it: the scene's
/// "asset" (or "panoramas/{file}"), backslashes as slashes, empty and "." segments dropped, not
/// percent-encoded. "folder", "thumb" and "base" are relative (to the site root, to the folder).
/// Every image is a baseline JPEG in sRGB without metadata; base, thumb and every level are 2:1.
/// Level files: "{folder}/{index into levels}/{col}_{row}.jpg"; levels ascend in width (none for
/// a panorama no wider than the wished base: its set is base and thumbnail), each has
/// cols × rows tiles of tileSize × tileSize, cols a power of two up to 64, rows = cols / 2 (so a
/// level's height is width / 2). The widest level is the panorama at full resolution.
/// A panorama that is not 2:1 is placed on a sphere of fullWidth = max(width, 2 × height),
/// centred, the rest black: the placement the viewer gives such a file without tiles.
/// "source", "generator" and "digest" let a later build keep an unchanged set.
inline constexpr const char* TILES_MANIFEST_FILENAME = "panorama-tiles.json";
inline constexpr int TILES_FORMAT_VERSION = 1;
/// The folder of a panorama's tile set: its site path with this suffix.
inline constexpr const char* TILE_FOLDER_SUFFIX = ".tiles";

struct TileSettings {
  int tile_target = 512;  ///< Wished tile edge; the real edge lies between 0.7 and 1.4 times it.
  int base_width = 2048;  ///< The narrowest level is the first at least this wide (it is the
                          ///< base image); panoramas no wider get only a base at their width.
  int thumb_width = 320;  ///< Widest thumbnail.
  int quality = 85;       ///< JPEG quality of tiles, base and thumbnail.
  bool operator==(const TileSettings&) const = default;
};

struct TileLevel {
  int width = 0;  ///< Pixels; the height is width / 2.
  int cols = 0;
  int rows = 0;
  bool operator==(const TileLevel&) const = default;
};

/// Sizes of a panorama's tile set.
struct TileGeometry {
  int full_width = 0;             ///< max(width, 2 × height), made even.
  int tile_size = 0;              ///< Edge of every tile.
  std::vector<TileLevel> levels;  ///< Ascending; the last one is full_width rounded to tiles;
                                  ///< none for a panorama no wider than the base.
  int base_width = 0;
  int thumb_width = 0;
};

/// The levels for an upright panorama of width × height: the widest level has 2^n columns
/// (nearest to full_width / tile_target, 2 to 64) of round(full_width / cols) pixels, every lower
/// level half the one above with half the columns, down to the last level that is still at least
/// the base width (or has 2 columns); the narrowest level is the base. A panorama whose full_width
/// is no wider than the wished base gets no levels: its base at full_width (made even) and its
/// thumbnail are its whole set. Width and height must be positive.
TileGeometry tile_geometry(int width, int height, const TileSettings& settings = {});

/// One scene's entry of the manifest.
struct TileSet {
  std::string folder;  ///< Site-relative, "/" separated.
  int width = 0;
  int height = 0;
  TileGeometry geometry;
  std::optional<double> pose_heading;
  std::string source_sha256;
  std::int64_t source_bytes = 0;
  std::string generator;
  std::string digest;
};

/// Relative paths of every file of a set ("thumb.jpg", "base.jpg", "0/0_0.jpg" …), in a fixed
/// order.
std::vector<std::string> tile_set_files(const TileGeometry& geometry);

/// The manifest entry of a set, and back. tile_set_from_json throws Error(invalid_value) for an
/// entry that is not one this program writes (missing members, sizes out of range, unsafe paths).
Json tile_set_json(const TileSet& set);
TileSet tile_set_from_json(const Json& entry);

/// Signature of everything besides the source bytes that decides the files' bytes: the format
/// version, the settings and the image library's and JPEG encoder's versions.
std::string tile_generator(const TileSettings& settings = {});

/// Writes the tile set of the encoded panorama `bytes` (JPEG, PNG or WebP) into `folder`, which
/// must not exist yet: everything goes into "{folder}.part" first, which is renamed to `folder`
/// when complete, so the folder is never half written. `site_folder` is the set's "folder" entry.
/// The panorama is decoded once; EXIF orientation is applied. Throws Error(invalid_value) for an
/// image that cannot be decoded and Error(os_error) when a file cannot be written (the partial
/// folder is removed).
TileSet write_tile_set(std::string_view bytes, const std::filesystem::path& folder,
                       const std::string& site_folder, const TileSettings& settings = {});

/// SHA-256 over the files of a set in tile_set_files order (each file's name, length and
/// bytes); empty when a file is missing or unreadable.
std::string tile_set_digest(const std::filesystem::path& folder, const TileGeometry& geometry);

/// The manifest key of a site path (see TILES_MANIFEST_FILENAME); empty when the path is unsafe.
std::string tile_key(const std::string& site_path);

/// Writes a tile set for every public scene of `tour_data` whose panorama file lies in `site`
/// (private and encrypted scenes are left as they are), then the manifest, which is written last
/// and only names complete sets. A set of `previous_site` (the site this build replaces) is
/// copied instead of made again when its manifest entry has the same source SHA-256, the same
/// generator and a digest that its files still match; anything else is made anew.
/// Panoramas are worked on by `workers` threads (0: one per processor, fewer for very large
/// panoramas); one progress line per panorama, in scene order, on the calling thread:
/// "Kacheln erzeugt {i}/{n}: {file}", "Kacheln übernommen {i}/{n}: {file}", or for a panorama
/// that cannot be decoded "Keine Kacheln für {file}: {reason}" (the scene then keeps its full
/// file only). Throws Error(os_error) when a file cannot be written.
void write_site_tiles(const std::filesystem::path& site, const Json& tour_data,
                      const std::optional<std::filesystem::path>& previous_site,
                      const ProgressCallback& progress = {}, const TileSettings& settings = {},
                      int workers = 0);

/// Findings about the tile sets of a site, in scene order: "Kachelsatz unvollständig: {id}" for
/// a public scene whose manifest entry names files that are missing, and one finding
/// "panorama-tiles.json ist ungültig" for a manifest that cannot be read. A site without a
/// manifest, and scenes without an entry, have none.
std::vector<std::string> tile_set_findings(const std::filesystem::path& site, const Json& scenes);

namespace detail {
/// CPU seconds that write_tile_set spent on the calling thread in each of its steps, added up
/// while `tile_phase_times` points here (the build's phase bench; null otherwise).
struct TilePhaseTimes {
  double decode = 0;   ///< Decoding the photo.
  double levels = 0;   ///< Converting, resampling and halving into the levels, base, thumbnail.
  double encodes = 0;  ///< JPEG encoding of every file.
  double writes = 0;   ///< Writing the files and taking the set's digest.
};
extern thread_local TilePhaseTimes* tile_phase_times;
}  // namespace detail

}  // namespace kalvo_tour
