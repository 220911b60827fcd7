// Tour layout: capture points formed from capture time and GPS distance. Floors, plan
// positions and the tour data document build on the stations made here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kalvo_tour/models.hpp"

namespace kalvo_tour {

/// One capture point ("Aufnahmepunkt"): consecutive photos taken close together in time and place.
struct Station {
  std::string key;                   ///< "punkt-001", "punkt-042", "punkt-1000"; never changes.
  int number = 0;                    ///< Position from 1; chronological until a route renumbers it.
  std::vector<ImageRecord> records;  ///< Capture order, never empty.
  int floor_index = 0;               ///< Floor the station is assigned to, from 0.
  double map_x = 50.0;               ///< Percent of the plan width, 0 = left edge.
  double map_y = 50.0;               ///< Percent of the plan height, 0 = top.

  bool operator==(const Station&) const = default;
};

/// Representative position of a station: the upper-middle value of each coordinate.
struct StationLocation {
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<double> altitude_m;

  bool operator==(const StationLocation&) const = default;
};

/// Groups `records` (capture order) into stations. Each record is compared with the record
/// before it: a gap above `gap_seconds` or a GPS distance above `gps_radius_m` (both known)
/// opens a new station; without GPS on either side only time decides. Keys and numbers follow
/// the chronological order, so the same input always gives the same keys.
std::vector<Station> group_stations(const std::vector<ImageRecord>& records, double gap_seconds,
                                    double gps_radius_m = 12.0);

/// "punkt-" and `number` with at least three digits.
std::string station_key(int number);

/// Haversine distance in metres between two positions in degrees, on a sphere of radius
/// 6,371,000 m; 0.0 for a point with itself. Shared by the grouping and the route analysis.
double haversine_m(double latitude_a, double longitude_a, double latitude_b, double longitude_b);

// Floor keys made by this module use the shared slug rule, kalvo_tour::slug (support/text.hpp).

namespace detail {

/// cos of a latitude in degrees, as haversine_m uses it.
double latitude_cosine(double latitude);
/// haversine_m with both latitude cosines already at hand (pair loops compute them once).
double haversine_with_cosines(double latitude_a, double longitude_a, double cosine_a,
                              double latitude_b, double longitude_b, double cosine_b);

/// Great-circle distance in metres (sphere of 6,371 km), altitude ignored; nullopt when either
/// record lacks latitude or longitude.
std::optional<double> record_distance(const ImageRecord& a, const ImageRecord& b);

/// Element ⌊n/2⌋ of the sorted latitudes, longitudes and altitudes, each collected on its own
/// (the upper middle for an even count, nothing averaged); nullopt when no record has a
/// latitude or none has a longitude.
std::optional<StationLocation> station_location(const Station& station);

}  // namespace detail
}  // namespace kalvo_tour
