// A site folder laid out for tests of the local servers, and the checks that every server of
// such a site passes, whichever program it is.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kalvo_tour::testing {

/// Endpoint of the report folder of a served site.
inline constexpr const char* SITE_SELECTION_ENDPOINT = "/rundgang-vorschlaege/_kalvo-selection";

/// A site with "index.html" ("<h1>Rundgang</h1>"), the report folder with its marker and page,
/// a folder without marker ("plain"), a folder without "index.html" ("bare"), a link that stays
/// inside ("inner-link.html"), and two that lead out: "escape.txt" to a file holding "geheim"
/// and "linked-report" to a report folder elsewhere.
class ServedSite {
 public:
  ServedSite();
  const std::filesystem::path& root() const { return root_; }  ///< Absolute, links resolved.
  std::filesystem::path report() const;
  const std::filesystem::path& outside() const { return outside_.path(); }

 private:
  TempDir site_;
  TempDir outside_;
  std::filesystem::path root_;
};

/// Names of temporary selection files left in `folder`.
std::vector<std::string> selection_temp_leftovers(const std::filesystem::path& folder);

/// Static files of `site` as served on 127.0.0.1:`port`: found by their real path inside the
/// root only, folders redirected to their form with a final slash and answered with their
/// "index.html" (never a listing), "nosniff" on every answer, and a foreign Host refused.
void expect_static_files_stay_inside(int port, const ServedSite& site);

/// `writers` clients that each save `saves_each` selections of different lengths at the same
/// time while the stored file is read all along: every save is answered with 200, the file
/// parses at every moment, and no temporary file is left.
void expect_parallel_saves_never_tear(int port, const ServedSite& site, int writers,
                                      int saves_each);

/// Caching and compression of the static files of `site` as served on 127.0.0.1:`port` (the
/// check adds the files it needs): text comes as gzip when the client takes it and decodes to
/// the file; every file carries an ETag and Last-Modified, and a request that names them gets
/// 304; the viewer's hashed files and tile images asked for with their version ("?v=") may be
/// kept for good, data files and pages are asked again; the selection endpoint is never cached.
void expect_caching_and_compression(int port, const ServedSite& site);

}  // namespace kalvo_tour::testing
