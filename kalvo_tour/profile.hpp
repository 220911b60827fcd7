// Project profiles: a curated tour given as a JSON profile and tour manifest, matched exactly to
// the scanned photos, its assets copied into the site, its version 2 tour data and the check of
// the finished site.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

/// "schema" of the wrapper form, which points to a separate tour manifest.
inline constexpr const char* PROFILE_SCHEMA = "kalvo-tour-profile-v1";
/// Tour id of the curated venue tour whose profile comes with the program.
inline constexpr const char* MRH_TOUR_ID = "mrh-marlenhof-360";
/// Start scene of that tour when its profile names none.
inline constexpr const char* MRH_START_SCENE = "r0010588";

/// Where a profile build puts the prepared source page of the floor plan, and the note it gives.
inline constexpr const char* PROFILE_FLOORPLAN_ASSET = "assets/floorplan-source.png";
inline constexpr const char* PROFILE_FLOORPLAN_NOTE =
    "Quellseite des Grundrisses. Die Darstellung verwendet die kalibrierten Etagenpläne aus dem "
    "Projektprofil.";

/// Asset policy that forbids taking a missing public panorama from the photo folder.
inline constexpr const char* VERIFIED_PACKAGE_POLICY = "verified-package";

/// A loaded project profile. Built once by load_tour_profile.
struct TourProfile {
  std::filesystem::path profile_path;   ///< Absolute, links resolved.
  std::filesystem::path manifest_path;  ///< The profile file itself in the direct form.
  std::filesystem::path asset_root;     ///< Folder of the profile's assets, absolute.
  std::string name;
  std::string description;
  std::optional<std::string> start_scene;            ///< A scene id of the manifest.
  std::optional<std::int64_t> expected_image_count;  ///< Files the scan must look at.
  std::string asset_policy = "profile-first";
  Json manifest = Json::object();  ///< The parsed, checked tour manifest.
};

/// The photos a profile uses, matched to its scenes.
struct ProfileSelection {
  std::vector<ImageRecord> records;     ///< One per manifest scene, in scene order.
  std::vector<ExcludedImage> excluded;  ///< Every other scanned name, by case-folded name.
  std::map<std::string, ImageRecord> record_by_file;  ///< Case-folded file name to record.
};

/// Loads a profile: the wrapper form (schema PROFILE_SCHEMA, "manifest" relative to the
/// profile's folder) or a tour manifest given directly, both read with the strict JSON reader
/// (at most JSON_FILE_MAX_BYTES and JSON_MAX_DEPTH levels); a leading byte order mark is
/// allowed. Throws Error(not_found) for a missing profile or manifest file and
/// Error(invalid_value) for unreadable JSON, a manifest without scenes, capture points or
/// floors, scene ids that are empty or repeated, entries of the wrong JSON type and an unknown
/// start scene. The asset rules are the copy step's (copy_profile_assets).
TourProfile load_tour_profile(const std::filesystem::path& path);

/// Matches the profile's scenes to the scan by file name (ignoring case). Throws
/// Error(invalid_value) for scenes without file name, a file given to two scenes, files the
/// folder lacks, files the scan refused, a file name found in several accepted places, and a
/// scan total other than the profile's expected count. Every scanned name no scene uses is
/// excluded with the profile's declared reason or "nicht im Projektprofil enthalten".
ProfileSelection select_profile_records(const TourProfile& profile, const ScanResult& scan);

/// Copies the floor plans (a "plan" text or the "asset" of a plan object), public panoramas,
/// encrypted private panoramas and the access-check file into `output_dir`, each spelling of a
/// path once, with "Kopiere {label}: {file}" per copy. Sources are found below the asset root
/// ignoring letter case (the exact spelling first) and only inside it, links resolved. A
/// public panorama missing in the asset folder comes from the scanned photo unless the policy
/// is "verified-package"; a private photo is never copied. Paths must be safe and may not
/// replace the site's own files (viewer, tour data, reports, markers, start helpers, nor
/// anything already in `output_dir`). Throws Error(invalid_value) for such paths, for a source
/// reached through a link out of the asset root, for two spellings of one path that name
/// different files, for a private scene without encrypted asset or a privacy object without
/// verifier; Error(not_found) "{label} nicht gefunden: {source}" and Error(os_error) when a
/// copy fails.
void copy_profile_assets(const TourProfile& profile, const ProfileSelection& selection,
                         const std::filesystem::path& output_dir,
                         const ProgressCallback& progress = {});

/// The version 2 tour data document, without the build's "generatedAt" and "source".
/// `title` wins over the manifest's title and the profile name when not empty;
/// `source_floorplan` is the prepared source page's description, or null.
Json build_profile_tour_data(const TourProfile& profile, const ProfileSelection& selection,
                             const std::optional<std::string>& title,
                             const Json& source_floorplan = nullptr);

/// Checks the finished site: every public panorama, encrypted panorama, floor plan and the
/// access-check file exists inside the site as spelled (as site verification looks for it),
/// and no file of the site is a private photo,
/// by name (ignoring case) or, for the photos of `selection`, by content. Returns {"status":
/// "passed", "publicPanoramas", "encryptedPanoramas", "privateCleartextPanoramas": 0,
/// "floorPlans"}. Throws Error(run_failure) "Profil-Ausgabe ist unvollständig: …" or
/// "Private Klartext-Panoramen wurden in der Webausgabe gefunden: …" (the first 12 paths,
/// sorted) and Error(invalid_value) for an unsafe path.
Json validate_profile_output(const TourProfile& profile, const std::filesystem::path& output_dir,
                             const ProfileSelection& selection = {});

namespace detail {

/// Expands a leading "~", joins a relative `text` to `base` and resolves links (the file need
/// not exist).
std::filesystem::path resolve_reference(const std::filesystem::path& base, const std::string& text);

/// A manifest's asset path as its components. Throws Error(invalid_value) "Unsicherer
/// Asset-Pfad im Projektprofil: {text}" for an absolute, empty or climbing path or one with a
/// colon, and "Asset-Pfad im Projektprofil würde eine Datei der Website überschreiben: {text}"
/// for the site's own files (see copy_profile_assets; `reserved` adds case-folded top-level
/// names).
std::vector<std::string> safe_asset_path(const std::string& text,
                                         const std::vector<std::string>& reserved = {});

/// The manifest's floors as tour data rows, sorted by "order", with plan objects whose size is
/// read from the plan file's header below `asset_root` (null when unreadable).
Json floor_rows(const Json& manifest, const std::filesystem::path& asset_root);

}  // namespace detail
}  // namespace kalvo_tour
