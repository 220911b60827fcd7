// Verification of a finished site: the tour data's counts and start scene, every file it names,
// labelled floor plan gaps, no private panorama in clear form, and the expected counts of the
// curated tour (its tour id and start scene live in profile.hpp).
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "kalvo_tour/cli.hpp"
#include "kalvo_tour/profile.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

/// Counts of a complete build of the curated tour (MRH_TOUR_ID).
inline constexpr int MRH_SCENE_COUNT = 109;
inline constexpr int MRH_STATION_COUNT = 66;
inline constexpr int MRH_EXCLUDED_COUNT = 8;
/// Stations holding more than one perspective on the four building floors ("aussen" excluded).
inline constexpr int MRH_MULTI_PERSPECTIVE_STATIONS = 25;
inline constexpr std::array<std::string_view, 4> MRH_BUILDING_FLOORS = {"dg", "eg", "og", "ug"};

/// Scenes and stations expected on one floor of the curated tour.
struct FloorCounts {
  std::string_view key;
  int scenes = 0;
  int stations = 0;
};

inline constexpr std::array<FloorCounts, 5> MRH_FLOOR_COUNTS = {{
    {"ug", 27, 17},
    {"eg", 28, 16},
    {"og", 35, 23},
    {"dg", 15, 9},
    {"aussen", 4, 1},
}};

/// Checks the site folder `site` against its "tour-data.json" and returns the result object
/// ("status" "passed", "site", "scenes", "stations", "floors", "floorPlans",
/// "publicPanoramas", "encryptedPanoramas", "privateCleartextPanoramas", "startScene").
/// Writes nothing into a finished site; a folder that a run left half swapped is first finished
/// (settle_folder_for_reading, with its lines through `progress`) or refused with
/// Error(run_failure). Throws Error(not_found) for a missing folder or document,
/// Error(invalid_value) for a document that cannot be read or an unsafe asset path (at once,
/// without the findings so far), and Error(run_failure) "Website-Prüfung fehlgeschlagen:" with
/// every finding on its own line after "- ", in the order of the checks.
Json verify_site(const std::filesystem::path& site, const ProgressCallback& progress = {});

/// The "verify" command: prints the result as JSON with "--json", else one summary line.
/// Returns 0.
int run_verify(const CommandArgs& args);

}  // namespace kalvo_tour
