/*
 * Turns capture-ordered photo records into the JSON document of a tour, and works out the compass
 * heading each photo states. build_tour_data runs the steps in a fixed order: group records into
 * stations, split the stations into floors, place them on the plan floor by floor, then apply the
 * route order and write station and scene rows. The Station objects are the shared state: each
 * step fills in floor_index, map_x, map_y or number for the next one to read. Row builders only
 * read them, and scenes are linked last because a link needs both neighbours. Numbers that broken
 * photo data can spoil pass through number_or_null.
 */
#include "kalvo_tour/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <unordered_map>
#include <utility>

#include "kalvo_tour/support/declination.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/numbers.hpp"
#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {
namespace {

constexpr double kEarthRadiusM = 6371000.0;

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

/// Element ⌊n/2⌋ of the sorted values: the upper middle for an even count, nothing averaged.
std::optional<double> upper_middle(std::vector<double> values) {
  // An empty list has no middle element, so the dereference below would read past the end.
  if (values.empty()) return std::nullopt;
  // Four values give index 2, so 1, 2, 3, 4 yields 3; three values give index 1, the true median.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // Only the element at `middle` has to end up in its sorted place, so a full sort is not needed.
  // The list is reordered, which is harmless because the function owns its copy.
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

/// A computed double as the document holds it: null when broken input made it non-finite.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The finiteness check comes after rounding, so whatever the rounding returns is what gets judged.
Json rounded(double value, int digits) { return number_or_null(round_to(value, digits)); }

// An absent value and a non-finite one both end up as null, so a reader of the document cannot
// tell them apart.
Json rounded(const std::optional<double>& value, int digits) {
  return value ? rounded(*value, digits) : Json(nullptr);
}

/// The first `count` code points of UTF-8 text (never a cut through a character).
std::string first_code_points(const std::string& text, std::size_t count) {
  // Counting is done on UTF-32, where one element is one code point; cutting the UTF-8 bytes
  // directly could split an umlaut in two.
  const std::u32string code_points = utf8_to_u32(text);
  if (code_points.size() <= count) return text;
  return u32_to_utf8(std::u32string_view(code_points).substr(0, count));
}

/// Width of a floor on the viewer's plan: 18 times the plan's aspect ratio, clamped.
double plan_width(const Json& floorplan) {
  // A missing key or a value that is not a number takes the fallback instead of throwing.
  const auto dimension = [&](const char* key, double fallback) {
    const auto it = floorplan.find(key);
    return it != floorplan.end() && it->is_number() ? it->get<double>() : fallback;
  };
  // The height is raised to at least 1, so a zero or negative height cannot cause a division by
  // zero. With neither dimension given the ratio is 1600 / 1000 = 1.6.
  const double ratio = dimension("width", 1600.0) / std::max(dimension("height", 1000.0), 1.0);
  // The clamp keeps the width between 18 × 0.55 = 9.9 and 18 × 1.8 = 32.4; the default ratio 1.6
  // gives 28.8.
  return round_to(18.0 * std::min(std::max(ratio, 0.55), 1.8), 3);
}

// Gives each floor the same plan and size. The depth is fixed at 18, so the plan's aspect ratio
// shows up in the width alone; the wall and gap lists start as empty arrays.
void add_plan_dimensions(Json& floors, const Json& floorplan) {
  const double width = plan_width(floorplan);
  for (Json& floor : floors) {
    floor["plan"] = floorplan;
    floor["width"] = number_or_null(width);
    floor["depth"] = 18.0;
    floor["outerWalls"] = Json::array();
    floor["walls"] = Json::array();
    floor["gaps"] = Json::array();
  }
}

/// Serpentine grid over the plan: rows fill left to right, then right to left.
void place_on_grid(const std::vector<Station*>& members) {
  const std::size_t m = members.size();
  // With no members the column count below would be 0 and the row count would divide by it.
  if (m == 0) return;
  // A lone station has one column, so it lies in the middle of the plan.
  const std::size_t columns = std::min(
      m, std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(m * 1.35)))));
  // Integer division rounded up, so a partly filled last row still counts. Five stations give
  // ceil(sqrt(6.75)) = 3 columns and (5 + 2) / 3 = 2 rows.
  const std::size_t rows = std::max<std::size_t>(1, (m + columns - 1) / columns);
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t row = i / columns;
    std::size_t column = i % columns;
    // Odd rows run backwards so that consecutive stations stay neighbours at the row change: with
    // 3 columns, station index 3 lands in column 2, directly below index 2.
    if (row % 2 == 1) column = columns - 1 - column;
    // Columns spread evenly from 10 to 90 percent, so three columns lie at 10, 50 and 90. A single
    // column is handled apart because columns - 1 would be a zero divisor.
    members[i]->map_x =
        columns == 1 ? 50.0
                     : 10.0 + static_cast<double>(column) / static_cast<double>(columns - 1) * 80.0;
    // Rows spread from 12 to 88 percent in the same way, with a single row centred at 50.
    members[i]->map_y =
        rows == 1 ? 50.0 : 12.0 + static_cast<double>(row) / static_cast<double>(rows - 1) * 76.0;
  }
}

/// Relative GPS placement: each axis stretched on its own to the band 8–92 %, north up.
void place_by_gps(const std::vector<std::pair<Station*, StationLocation>>& located) {
  // The iterators are dereferenced below, so `located` must not be empty; assign_map_positions
  // checks that before calling.
  const auto [min_lon, max_lon] = std::minmax_element(
      located.begin(), located.end(),
      [](const auto& a, const auto& b) { return a.second.longitude < b.second.longitude; });
  const auto [min_lat, max_lat] = std::minmax_element(
      located.begin(), located.end(),
      [](const auto& a, const auto& b) { return a.second.latitude < b.second.latitude; });
  const double smallest_longitude = min_lon->second.longitude;
  const double largest_latitude = max_lat->second.latitude;
  const double longitude_span = max_lon->second.longitude - smallest_longitude;
  const double latitude_span = largest_latitude - min_lat->second.latitude;
  for (const auto& [station, location] : located) {
    // Stations that share practically one longitude are centred, which also avoids dividing by a
    // span of zero. Otherwise longitudes 9.0, 9.1 and 9.4 become 8, 29 and 92 percent.
    station->map_x = longitude_span < 1e-9
                         ? 50.0
                         : 8.0 + (location.longitude - smallest_longitude) / longitude_span * 84.0;
    // The latitude is subtracted from the largest one because map_y grows downwards: the
    // northernmost station gets 8, the southernmost 92.
    station->map_y = latitude_span < 1e-9
                         ? 50.0
                         : 8.0 + (largest_latitude - location.latitude) / latitude_span * 84.0;
  }
}

/// Chronological stations reordered by `order`: named stations first, each once, then the rest.
std::vector<Station*> route_order(std::vector<Station>& stations,
                                  const std::optional<std::vector<std::string>>& order) {
  // The route holds pointers into `stations`, so that vector must not grow, shrink or be reordered
  // while the route is in use.
  std::vector<Station*> route;
  std::vector<bool> placed(stations.size(), false);
  if (order) {
    std::unordered_map<std::string, std::size_t> position_of;
    for (std::size_t i = 0; i < stations.size(); ++i) position_of.emplace(stations[i].key, i);
    for (const std::string& key : *order) {
      const auto it = position_of.find(key);
      // Unknown and repeated keys are passed over, so each station enters the route at most once.
      if (it == position_of.end() || placed[it->second]) continue;
      placed[it->second] = true;
      route.push_back(&stations[it->second]);
    }
  }
  // Whatever the order did not name follows chronologically. For three stations and an order
  // naming only "punkt-003", the route is 3, 1, 2.
  for (std::size_t i = 0; i < stations.size(); ++i)
    if (!placed[i]) route.push_back(&stations[i]);
  return route;
}

Json gps_row(const ImageRecord& record) {
  // This check has to come first, since latitude and longitude are dereferenced below without
  // another test. The returned nullptr becomes a JSON null.
  if (!record.has_gps()) return nullptr;
  // Eight decimals of a degree resolve about a millimetre on the ground, so rounding does not
  // visibly move a position.
  return {{"latitude", rounded(*record.latitude, 8)},
          {"longitude", rounded(*record.longitude, 8)},
          {"altitudeMeters", rounded(record.altitude_m, 2)},
          {"directionDegrees", rounded(record.gps_direction, 2)}};
}

Json hotspot(int yaw, const std::string& target, const char* label) {
  return {{"pitch", -10}, {"yaw", yaw}, {"target", target}, {"label", label}};
}

// Starting from an explicit array makes an empty list appear as [] rather than null.
Json text_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(sanitize_utf8(text));
  return list;
}

/// One station row and its scene rows (without hotspots, which need the whole sequence).
void add_station_rows(const Station& station, const std::string& floor_key, Json& station_rows,
                      Json& scene_rows) {
  const std::vector<ImageRecord>& records = station.records;
  // The title uses the station's current number, so the route numbering must be set before this
  // call. The key is not derived again and keeps its chronological value.
  const std::string title = fmt::format("Aufnahmepunkt {}", station.number);
  // front() and back() rely on a station holding at least one record, which group_stations ensures
  // by adding a record right after opening a station.
  const std::string detail = records.size() > 1
                                 ? fmt::format("{} Perspektiven von {} bis {}", records.size(),
                                               sanitize_utf8(records.front().filename()),
                                               sanitize_utf8(records.back().filename()))
                                 : "Panorama " + sanitize_utf8(records.front().filename());
  const Json map = {{"x", rounded(station.map_x, 3)}, {"y", rounded(station.map_y, 3)}};
  Json scene_ids = Json::array();
  for (const ImageRecord& record : records) scene_ids.push_back(record.scene_id);
  station_rows.push_back({{"key", station.key},
                          {"number", station.number},
                          {"title", title},
                          {"detail", detail},
                          {"floor", floor_key},
                          {"map", map},
                          {"sceneIds", scene_ids}});
  // One scene is written per record, in the same order as the scene ids collected above.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ImageRecord& record = records[i];
    // "index" counts through the whole tour and is computed before the row is appended, while
    // "perspective" restarts at each station. After a first station with two photos, the next
    // station's first scene has index 3 and perspective 1.
    scene_rows.push_back({{"id", record.scene_id},
                          {"index", scene_rows.size() + 1},
                          {"file", sanitize_utf8(record.filename())},
                          {"title", title},
                          {"detail", detail},
                          {"floor", floor_key},
                          {"station", station.key},
                          {"perspective", i + 1},
                          {"perspectiveCount", records.size()},
                          {"asset", "panoramas/" + sanitize_utf8(record.asset_name())},
                          {"map", map},
                          {"capturedAt", iso_seconds(record.captured_at)},
                          {"gps", gps_row(record)},
                          {"width", record.width},
                          {"height", record.height},
                          {"brightness", rounded(record.brightness, 2)},
                          {"edgeScore", rounded(record.edge_score, 2)},
                          {"warnings", text_list(record.warnings)},
                          {"hotspots", Json::array()},
                          {"orientation", orientation_row(record)}});
  }
}

/// Links every scene with the one before ("Zurück") and the one after ("Weiter").
void link_scenes(Json& scenes) {
  // The scene list is flat, so the chain runs on across station and floor changes. It is not
  // closed: the first scene gets no link back and the last none forward, and a lone scene gets
  // none at all.
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // A reference into the row, so the links go into the empty array that add_station_rows created
    // there.
    Json& hotspots = scenes[i]["hotspots"];
    if (i > 0) hotspots.push_back(hotspot(-72, scenes[i - 1]["id"].get<std::string>(), "Zurück"));
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty unsigned size.
    if (i + 1 < scenes.size())
      hotspots.push_back(hotspot(72, scenes[i + 1]["id"].get<std::string>(), "Weiter"));
  }
}

// Records the settings and placement used for this tour. A limit that is not finite, such as an
// infinite gap, is written as null because JSON has no such number.
Json method_row(const TourDataOptions& options, bool gps_used) {
  return {{"stationGapSeconds", number_or_null(options.gap_seconds)},
          {"stationRadiusMeters", number_or_null(options.gps_radius_m)},
          {"stationGrouping", "EXIF-Aufnahmezeit plus GPS-Abstand; Zeit-Fallback ohne GPS"},
          {"routeStrategy", options.route_strategy},
          {"mapPlacement",
           gps_used ? "relative GPS-Positionen; keine Vermessung und manuell in tour-data.json "
                      "anpassbar"
                    : "automatisches Raster; manuell in tour-data.json anpassbar"},
          {"photogrammetry", false}};
}

// Null, an empty object and anything that is not an object all count as having no plan.
bool has_floorplan(const Json& floorplan) { return floorplan.is_object() && !floorplan.empty(); }

}  // namespace

// Only computes the two cosines and passes them on, so single distances and loops that keep their
// cosines share one formula.
double haversine_m(double latitude_a, double longitude_a, double latitude_b, double longitude_b) {
  return detail::haversine_with_cosines(latitude_a, longitude_a,
                                        detail::latitude_cosine(latitude_a), latitude_b,
                                        longitude_b, detail::latitude_cosine(latitude_b));
}

std::string station_key(int number) { return fmt::format("punkt-{:03d}", number); }

std::vector<Station> group_stations(const std::vector<ImageRecord>& records, double gap_seconds,
                                    double gps_radius_m) {
  std::vector<Station> stations;
  // Points into the caller's vector, which is not changed during the loop, so no record is copied
  // for the comparison.
  const ImageRecord* previous = nullptr;
  for (const ImageRecord& record : records) {
    bool opens_station = previous == nullptr;
    if (!opens_station) {
      const double gap = seconds_between(previous->captured_at, record.captured_at);
      const std::optional<double> distance = detail::record_distance(*previous, record);
      // An unknown distance counts as the same position, which leaves the decision to time alone.
      const bool same_position = !distance || *distance <= gps_radius_m;
      // Both limits are inclusive: with a gap limit of 300, photos 300 seconds apart stay together
      // and 301 seconds split them. Since only direct neighbours are compared, a station can last
      // far longer than the limit, for example an hour of photos taken four minutes apart.
      opens_station = gap > gap_seconds || !same_position;
    }
    if (opens_station) {
      // Taken before the new station is appended, so numbering starts at 1.
      const int number = static_cast<int>(stations.size()) + 1;
      stations.push_back(Station{.key = station_key(number), .number = number, .records = {}});
    }
    // back() is valid here because the first record opens a station in any case.
    stations.back().records.push_back(record);
    previous = &record;
  }
  return stations;
}

TourData build_tour_data(const std::vector<ImageRecord>& records, const TourDataOptions& options) {
  // Later steps take the first scene as the start scene, which needs at least one record.
  if (records.empty()) fail_invalid("Für die Tour-Daten ist mindestens ein Bild erforderlich.");
  std::vector<Station> stations =
      group_stations(records, options.gap_seconds, options.gps_radius_m);
  // Floors come before positions because placement works on one floor_index at a time.
  Json floors = detail::assign_floors(stations, options.floor_labels);
  const bool with_plan = has_floorplan(options.floorplan);
  if (with_plan) add_plan_dimensions(floors, options.floorplan);
  // Positions are placed in chronological order, before the route reorders the stations.
  const bool gps_used = detail::assign_map_positions(stations, static_cast<int>(floors.size()));

  // From here on the stations are reached through pointers, so `stations` must keep its size and
  // order until the rows are written.
  const std::vector<Station*> route = route_order(stations, options.station_order);
  Json station_rows = Json::array();
  Json scene_rows = Json::array();
  for (std::size_t i = 0; i < route.size(); ++i) {
    Station& station = *route[i];
    // Renumbers along the route before the rows are built, since title and number are read from
    // the station there. A station with key "punkt-003" that the route puts first becomes number 1
    // and keeps its key.
    station.number = static_cast<int>(i) + 1;
    // floor_index is also the position in `floors`, because assign_floors appends its rows in that
    // order.
    const std::string floor_key =
        floors.at(static_cast<std::size_t>(station.floor_index)).at("key").get<std::string>();
    add_station_rows(station, floor_key, station_rows, scene_rows);
  }
  link_scenes(scene_rows);

  // The entries of a braced list are evaluated from left to right, so the counts and the start
  // scene are read before the rows are moved into the document. Placing a moved list ahead of
  // those entries would leave them reading an emptied value.
  Json document = {{"version", 1},
                   {"title", sanitize_utf8(options.title)},
                   {"sceneCount", scene_rows.size()},
                   {"stationCount", station_rows.size()},
                   {"startScene", scene_rows.front()["id"]},
                   {"floorplan", with_plan ? options.floorplan : Json(nullptr)},
                   {"floors", std::move(floors)},
                   {"stations", std::move(station_rows)},
                   {"scenes", std::move(scene_rows)},
                   {"method", method_row(options, gps_used)}};
  // Counts the route, because the station rows have already been moved into the document.
  return TourData{.document = std::move(document), .station_count = static_cast<int>(route.size())};
}

void complete_tour_data(Json& document, const Json& members) {
  // Replaces whole values: a nested object in `members` takes the place of the old one and is not
  // merged with it.
  for (const auto& [key, value] : members.items()) document[key] = value;
}

namespace detail {

std::vector<std::size_t> floor_boundaries(const std::vector<Station>& stations, int floor_count) {
  if (floor_count <= 1 || stations.size() <= 1) return {};
  // There cannot be more floors than stations, which also keeps the selection below inside
  // `pauses`, a list one shorter than the stations.
  const std::size_t floors = std::min(static_cast<std::size_t>(floor_count), stations.size());
  std::vector<std::pair<double, std::size_t>> pauses;
  for (std::size_t i = 1; i < stations.size(); ++i) {
    // The pause is stored with the index of the station after it, which is the one that would
    // begin a new floor.
    pauses.emplace_back(seconds_between(stations[i - 1].records.back().captured_at,
                                        stations[i].records.front().captured_at),
                        i);
  }
  // Longest pause first; of equal pauses the later position.
  std::sort(pauses.begin(), pauses.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<std::size_t> boundaries;
  for (std::size_t k = 0; k + 1 < floors; ++k) boundaries.push_back(pauses[k].second);
  // The positions were picked by length of pause, but the caller cuts the stations from front to
  // back and needs them ascending. Pauses of 60, 900 and 900 seconds before stations 1, 2 and 3
  // yield 3, then 2, for three floors, returned as 2, 3.
  std::sort(boundaries.begin(), boundaries.end());
  return boundaries;
}

Json assign_floors(std::vector<Station>& stations, const std::vector<std::string>& labels) {
  std::vector<std::string> kept;
  for (const std::string& label : labels) {
    // Trimmed before the test, so a label of blanks alone is dropped as well.
    std::string trimmed = trim(sanitize_utf8(label));
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  if (kept.empty()) kept.emplace_back("Ebene");
  // Surplus labels fall away from the end, so each remaining floor gets at least one station.
  if (kept.size() > stations.size()) kept.resize(stations.size());

  const std::vector<std::size_t> boundaries =
      floor_boundaries(stations, static_cast<int>(kept.size()));
  std::set<std::string> used_keys;
  Json rows = Json::array();
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::string& label = kept[k];
    // The fallback is numbered from 1 by floor position, so a first label that yields no slug
    // leads to "ebene-1".
    const std::string base = slug(label, fmt::format("ebene-{}", k + 1));
    std::string key = base;
    // Tries suffixes until a free key turns up: three labels with the slug "og" become "og",
    // "og-2" and "og-3". Checking each candidate also covers a label whose own slug is already
    // "og-2".
    for (int n = 2; used_keys.contains(key); ++n) key = fmt::format("{}-{}", base, n);
    used_keys.insert(key);

    // Each floor covers the half-open range from start to end. With seven stations and boundaries
    // 2 and 5, the floors hold stations 0 to 1, 2 to 4 and 5 to 6.
    const std::size_t start = k == 0 ? 0 : boundaries[k - 1];
    const std::size_t end = k < boundaries.size() ? boundaries[k] : stations.size();
    std::size_t scene_count = 0;
    for (std::size_t i = start; i < end; ++i) {
      stations[i].floor_index = static_cast<int>(k);
      scene_count += stations[i].records.size();
    }
    rows.push_back({{"key", key},
                    {"title", label},
                    {"short", first_code_points(label, 6)},
                    {"order", k},
                    {"stationCount", end - start},
                    {"sceneCount", scene_count}});
  }
  return rows;
}

bool assign_map_positions(std::vector<Station>& stations, int floor_count) {
  bool gps_used = false;
  // Each floor is placed on its own, so its located stations are stretched over the full band
  // whatever the extent of the other floors.
  for (int floor = 0; floor < floor_count; ++floor) {
    std::vector<std::pair<Station*, StationLocation>> located;
    std::vector<Station*> unlocated;
    for (Station& station : stations) {
      if (station.floor_index != floor) continue;
      // Needs at least one latitude and one longitude among the station's records; otherwise the
      // station goes to the grid.
      if (auto location = station_location(station))
        located.emplace_back(&station, *location);
      else
        unlocated.push_back(&station);
    }
    if (!located.empty()) {
      gps_used = true;
      place_by_gps(located);
    }
    // The grid is sized by the stations without a location alone, and an empty list is simply
    // ignored.
    place_on_grid(unlocated);
  }
  return gps_used;
}

double latitude_cosine(double latitude) { return std::cos(radians(latitude)); }

double haversine_with_cosines(double latitude_a, double longitude_a, double cosine_a,
                              double latitude_b, double longitude_b, double cosine_b) {
  const double sin_phi = std::sin(radians(latitude_b - latitude_a) / 2.0);
  // A difference taken across the 180° meridian needs no special case: 359° gives the same squared
  // half-angle sine as 1°.
  const double sin_lambda = std::sin(radians(longitude_b - longitude_a) / 2.0);
  // The haversine of the central angle. One degree of latitude on the same meridian comes out at
  // about 111,195 metres.
  const double value = sin_phi * sin_phi + cosine_a * cosine_b * (sin_lambda * sin_lambda);
  // Rounding can push the value a hair above 1 for antipodal points.
  return kEarthRadiusM * 2.0 * std::asin(std::sqrt(std::min(1.0, value)));
}

std::optional<double> record_distance(const ImageRecord& a, const ImageRecord& b) {
  if (!a.has_gps() || !b.has_gps()) return std::nullopt;
  return haversine_m(*a.latitude, *a.longitude, *b.latitude, *b.longitude);
}

std::optional<StationLocation> station_location(const Station& station) {
  std::vector<double> latitudes, longitudes, altitudes;
  for (const ImageRecord& record : station.records) {
    if (record.latitude) latitudes.push_back(*record.latitude);
    if (record.longitude) longitudes.push_back(*record.longitude);
    if (record.altitude_m) altitudes.push_back(*record.altitude_m);
  }
  const std::optional<double> latitude = upper_middle(std::move(latitudes));
  const std::optional<double> longitude = upper_middle(std::move(longitudes));
  // Altitude is optional and does not decide whether the station has a location.
  if (!latitude || !longitude) return std::nullopt;
  return StationLocation{.latitude = *latitude,
                         .longitude = *longitude,
                         .altitude_m = upper_middle(std::move(altitudes))};
}

}  // namespace detail
namespace {

double normalized_degrees(double degrees) {
  // fmod keeps the sign of its first argument, so negative angles need a full turn added: -30
  // becomes 330, while 725 becomes 5.
  const double d = std::fmod(degrees, 360.0);
  return d < 0 ? d + 360.0 : d;
}

double angle_between(double a, double b) {
  const double d = std::fabs(normalized_degrees(a) - normalized_degrees(b));
  // Takes the shorter way round the circle: 359.6 and 0.3 differ by 359.3 directly, but by 0.7
  // across north.
  return std::min(d, 360.0 - d);
}

// The capture time as a decimal year (2024.5 in the middle of 2024).
double decimal_year(LocalTime time) {
  using namespace std::chrono;
  // A calendar date can only be formed from whole days, so the time of day is cut off here; the
  // elapsed part of the year below still uses the full time.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const auto start = local_days{date.year() / January / 1};
  const auto next = local_days{(date.year() + years{1}) / January / 1};
  const double into = duration<double, std::ratio<86400>>(time - start).count();
  // Measured from one 1 January to the next, so leap years count 366 days. Midnight at the start
  // of 2 July 2024 is 183 days in, and 183 / 366 gives 2024.5.
  const double length = duration<double, std::ratio<86400>>(next - start).count();
  return static_cast<int>(date.year()) + into / length;
}

}  // namespace

std::optional<CameraHeading> camera_heading(const ImageRecord& record) {
  // A direction counts as magnetic only with the explicit reference "M"; any other reference
  // leaves it uncorrected.
  const bool magnetic_gps = record.gps_direction && record.gps_direction_ref == "M";
  CameraHeading heading;
  bool magnetic = false;
  if (record.pose_heading) {
    heading.degrees = *record.pose_heading;
    heading.source = "GPano";
    // Compared around the circle, so readings on either side of north still match.
    magnetic = magnetic_gps && angle_between(*record.pose_heading, *record.gps_direction) <= 1.0;
  } else if (record.gps_direction) {
    heading.degrees = *record.gps_direction;
    heading.source = "GPS";
    magnetic = magnetic_gps;
  } else {
    return std::nullopt;
  }
  // Checked before any arithmetic on the result, so a broken heading is reported as none and no
  // declination is looked up for it.
  if (!std::isfinite(heading.degrees)) return std::nullopt;
  // The declination depends on the place, so without a position the heading stays magnetic and
  // `declination` stays empty, which shows that nothing was added.
  if (magnetic && record.has_gps()) {
    heading.declination =
        magnetic_declination(*record.latitude, *record.longitude, decimal_year(record.captured_at));
    heading.degrees += *heading.declination;
  }
  // Adding the declination can leave the range: 358 plus 4 is 362, which becomes 2.
  heading.degrees = normalized_degrees(heading.degrees);
  return heading;
}

Json orientation_row(const ImageRecord& record) {
  const std::optional<CameraHeading> heading = camera_heading(record);
  Json row = Json::object();
  // A heading that rounds to 360.0 is north.
  row["headingDegrees"] = heading ? rounded(std::fmod(round_to(heading->degrees, 2), 360.0), 2)
                                  : Json(nullptr);
  row["headingSource"] = heading ? Json(heading->source) : Json(nullptr);
  // Filled only when a correction was applied, so subtracting it from the heading leads back to
  // the magnetic reading, apart from rounding and full turns.
  row["declinationDegrees"] =
      heading && heading->declination ? rounded(*heading->declination, 2) : Json(nullptr);
  // Pitch and roll do not depend on the heading and are written even when no heading is known.
  row["pitchDegrees"] = rounded(record.pose_pitch, 2);
  row["rollDegrees"] = rounded(record.pose_roll, 2);
  return row;
}

}  // namespace kalvo_tour
