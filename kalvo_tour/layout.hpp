// Tour layout: capture points formed from capture time and GPS distance, their floors and plan
// positions, and the tour data document ("tour-data.json") of an automatic tour.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/json.hpp"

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

/// The compass heading of a photo's centre from true north, and where it came from.
struct CameraHeading {
  double degrees = 0.0;                   ///< 0 ≤ degrees < 360, clockwise from true north.
  std::string source;                     ///< "GPano" or "GPS".
  std::optional<double> declination;      ///< Added to a magnetic heading; absent when none was.
  bool operator==(const CameraHeading&) const = default;
};

/// The heading a photo states: its GPano PoseHeadingDegrees, else its GPSImgDirection. A
/// magnetic direction (reference "M") is turned to true north by the declination of the
/// capture's position and date; a GPano heading counts as magnetic when the same file has a
/// magnetic GPS direction within 1° of it (the camera wrote one compass reading twice). Without a
/// position a magnetic heading stays as it is. Nothing when the photo states no heading.
std::optional<CameraHeading> camera_heading(const ImageRecord& record);

/// The scene row's "orientation" object: "headingDegrees" (camera_heading, 2 decimals),
/// "headingSource", "declinationDegrees", "pitchDegrees" and "rollDegrees" (GPano as stored);
/// each null when unknown.
Json orientation_row(const ImageRecord& record);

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

/// What an automatic site build passes to build_tour_data.
struct TourDataOptions {
  std::string title = DEFAULT_TITLE;
  std::vector<std::string> floor_labels{"Ebene"};  ///< Blank labels are dropped.
  double gap_seconds = 300.0;                      ///< Station grouping: largest time gap.
  Json floorplan;              ///< The floor plan description ("width", "height" read), or null.
  double gps_radius_m = 12.0;  ///< Station grouping: largest GPS step in metres.
  /// Station keys of the chosen route ordering; the stations it does not name follow in
  /// chronological order. Unknown keys are skipped, a repeated key counts once.
  std::optional<std::vector<std::string>> station_order;
  std::string route_strategy = "recommended";  ///< Id of the ordering, written into "method".
};

/// The tour data document (version 1, without the run's own members) and its station count.
struct TourData {
  Json document;
  int station_count = 0;
};

/// Builds the tour data of an automatic tour: stations, floors split at the longest pauses,
/// plan positions (relative GPS or a serpentine grid), the route order with its numbering,
/// one scene per record and one chain of "Zurück"/"Weiter" hotspots through all scenes.
/// Non-finite numbers (broken EXIF) are written as null.
/// Throws Error(invalid_value) when `records` is empty.
TourData build_tour_data(const std::vector<ImageRecord>& records, const TourDataOptions& options);

/// Sets each member of `members` (an object) on `document`: an existing key keeps its place and
/// gets the new value, a new key is appended, in the order of `members`.
void complete_tour_data(Json& document, const Json& members);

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

/// Positions (ascending) of the stations that begin a new floor: the `floor_count` − 1 longest
/// pauses between the last record of a station and the first of the next; of equal pauses the
/// later one is taken. None for one floor or at most one station.
std::vector<std::size_t> floor_boundaries(const std::vector<Station>& stations, int floor_count);

/// Splits the chronological stations into consecutive floors, one per non-blank label (at most
/// one per station; "Ebene" when no label is left), sets each station's floor_index and returns
/// the floor rows ("key", "title", "short", "order", "stationCount", "sceneCount").
Json assign_floors(std::vector<Station>& stations, const std::vector<std::string>& labels);

/// Sets map_x and map_y of every station, floor by floor: stations with a GPS location are
/// spread over the band 8–92 % on each axis (north up), the others laid out as a serpentine
/// grid. Returns true when GPS positions were used on at least one floor.
bool assign_map_positions(std::vector<Station>& stations, int floor_count);

}  // namespace detail
}  // namespace kalvo_tour
