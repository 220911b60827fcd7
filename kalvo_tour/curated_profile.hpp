// The curated venue tour whose project profile ships with the program: its tour id, its start
// scene and the counts that a correct build of it reaches. The profile run and site
// verification both use these values.
#pragma once

#include <array>
#include <string_view>

namespace kalvo_tour {

/// Tour id of the curated venue tour.
inline constexpr std::string_view MRH_TOUR_ID = "mrh-marlenhof-360";
/// Its start scene when the manifest names none.
inline constexpr std::string_view MRH_START_SCENE = "r0010588";

/// Counts of a complete build of the curated tour.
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

}  // namespace kalvo_tour
