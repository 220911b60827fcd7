// The route selection file "route-selection.json": which proposals and single images the user
// greyed out on the report page, how any incoming value is cleaned, read, written and applied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

inline constexpr const char* SELECTION_FILENAME = "route-selection.json";
/// Temporary file used while replacing the selection file, in the same folder.
inline constexpr const char* SELECTION_TEMP_FILENAME = ".route-selection.json.tmp";

/// Longest id (in code points) a selection list keeps.
inline constexpr std::size_t SELECTION_ID_MAX_CODE_POINTS = 160;
/// Only this many leading elements of a list are looked at.
inline constexpr std::size_t SELECTION_LIST_WINDOW = 100000;

/// {"schemaVersion": 1, "disabledProposals": [], "disabledImages": [], "updatedAt": null};
/// a fresh document on every call.
Json empty_selection();

/// Cleans any decoded JSON value into a normalised selection document (the four keys in their
/// order). Never fails. List elements: strings as they are, whole numbers as their decimal
/// digits, other numbers in their JSON text; true, false, null, arrays and objects are dropped.
Json normalize_selection(const Json& payload);

/// Largest selection file that is read. What this program writes stays below a few MB (the
/// report page sends at most 1 MB); anything larger is not a selection it saved.
inline constexpr std::uintmax_t SELECTION_FILE_MAX_BYTES = std::uintmax_t{16} * 1024 * 1024;

/// The normalised selection stored in `report_dir`, or the empty selection when the file is
/// missing, not a regular file of the folder (a link counts as none), larger than
/// SELECTION_FILE_MAX_BYTES, unreadable, not UTF-8, not JSON (parse_json: a byte-order mark,
/// nesting deeper than JSON_MAX_DEPTH or a number out of range count as not JSON). Never fails.
Json load_selection(const std::filesystem::path& report_dir);

/// load_selection with the reason why a file that is there was not used.
struct StoredSelection {
  Json document;        ///< Normalised; the empty selection when the file was not used.
  std::string problem;  ///< A German sentence naming the file; empty when none or usable.
};
StoredSelection read_stored_selection(const std::filesystem::path& report_dir);

/// Normalises `payload`, stamps "updatedAt" with the clock's local time and offset, and replaces
/// `report_dir`/route-selection.json atomically (through ".route-selection.json.tmp").
/// Creates `report_dir` when missing. Returns the document exactly as written.
/// Throws Error(os_error) when the folder or the file cannot be written; the earlier file then
/// stays as it was. Callers that may save concurrently into one folder serialise the calls.
Json write_selection(const std::filesystem::path& report_dir, const Json& payload,
                     const Clock& clock = system_clock());

/// Outcome of applying a selection to the accepted images; both lists keep the input order.
struct SelectionFilterResult {
  std::vector<ImageRecord> kept;
  std::vector<ExcludedImage> excluded;  ///< One entry per removed record, with its reason.
};

/// Removes the images that belong to no proposal, whose proposals are all greyed out, or that
/// are greyed out themselves. Reads only "proposals" (their "id" and "sceneIds") of `analysis`.
/// `selection` may be any JSON value; it is normalised first. Never fails.
SelectionFilterResult filter_records_by_selection(const Json& analysis,
                                                  const std::vector<ImageRecord>& records,
                                                  const Json& selection);

}  // namespace kalvo_tour
