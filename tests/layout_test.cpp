/*
 * Checks how a flat list of image records becomes a tour document, first step by step and then
 * through build_tour_data as a whole. Records are grouped into stations by time and distance,
 * stations are split into floors at the longest pauses and placed on a map, and the result is
 * written as ordered JSON. Helpers create the input from seconds, metres north and optional GPS
 * values, so expected results can be worked out by hand. The later floor and map tests make their
 * stations directly, which keeps them independent of the grouping rules. Most tests run a table of
 * named cases, with SCOPED_TRACE naming the failing row.
 */
#include "kalvo_tour/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/json.hpp"
#include "support/records.hpp"

namespace kalvo_tour {
namespace {

using testing::make_record;
using testing::make_records;
using testing::RecordSpec;

// Reduces a grouping to its record counts in station order, so one comparison checks both where
// the splits fall and how many stations there are.
std::vector<std::size_t> station_sizes(const std::vector<Station>& stations) {
  std::vector<std::size_t> sizes;
  for (const Station& station : stations) sizes.push_back(station.records.size());
  return sizes;
}

// The cases sit on both sides of the two limits: 300 s stays together and 300.5 s splits, 11.9 m
// stays and 12.5 m splits. A record is compared with its direct predecessor, so a station may last
// longer or reach further than either limit. A step back in time, from 1000 s to 0 s, is a
// negative gap and therefore does not exceed the limit.
TEST(Layout, GroupStationsSplitsByGapAndRadius) {
  struct Case {
    const char* name;
    std::vector<RecordSpec> records;
    double gap_seconds;
    std::vector<std::size_t> sizes;
  };
  std::vector<RecordSpec> every_200_seconds;
  // Nineteen records from 0 to 3600 s. The whole run is twelve times the 300 s limit, yet no
  // single step exceeds 200 s, so one station of 19 is expected.
  for (int i = 0; i <= 18; ++i)
    every_200_seconds.push_back({.id = "r" + std::to_string(i), .seconds = 200.0 * i});
  const std::vector<Case> cases = {
      {"empty", {}, 300.0, {}},
      {"gap equal to the limit stays",
       {{.id = "a", .seconds = 0}, {.id = "b", .seconds = 300}},
       300.0,
       {2}},
      {"gap above the limit splits",
       {{.id = "a", .seconds = 0}, {.id = "b", .seconds = 300.5}},
       300.0,
       {1, 1}},
      {"12.5 m apart splits",
       {{.id = "a", .seconds = 0, .north_m = 0.0}, {.id = "b", .seconds = 1, .north_m = 12.5}},
       300.0,
       {1, 1}},
      {"11.9 m apart stays",
       {{.id = "a", .seconds = 0, .north_m = 0.0}, {.id = "b", .seconds = 1, .north_m = 11.9}},
       300.0,
       {2}},
      {"one side without GPS: time decides",
       {{.id = "a", .seconds = 0, .north_m = 0.0}, {.id = "b", .seconds = 1}},
       300.0,
       {2}},
      {"every 200 s for an hour", every_200_seconds, 300.0, {19}},
      {"small steps chain over a long distance",
       {{.id = "a", .seconds = 0, .north_m = 0.0},
        {.id = "b", .seconds = 10, .north_m = 10.0},
        {.id = "c", .seconds = 20, .north_m = 20.0},
        {.id = "d", .seconds = 30, .north_m = 30.0}},
       300.0,
       {4}},
      {"compared with the previous record, not the first",
       {{.id = "a", .seconds = 0}, {.id = "b", .seconds = 250}, {.id = "c", .seconds = 500}},
       300.0,
       {3}},
      {"out of time order never splits by time",
       {{.id = "a", .seconds = 1000}, {.id = "b", .seconds = 0}},
       300.0,
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The radius stays at 12.0 m for all rows, while the time limit comes from the row.
    const auto stations = group_stations(make_records(c.records), c.gap_seconds, 12.0);
    EXPECT_EQ(station_sizes(stations), c.sizes);
  }
}

// A key is the one-based position in time, padded to at least three digits. It grows to four
// digits at 1000, so sorting keys as text would put punkt-1000 before punkt-101.
TEST(Layout, StationKeysAreChronologicalAndStable) {
  std::vector<ImageRecord> records;
  for (int i = 0; i < 1000; ++i) {
    // Steps of 400 s exceed the 300 s limit passed below, so record i alone forms station i.
    records.push_back(make_record({.id = "r" + std::to_string(i), .seconds = 400.0 * i}));
  }
  const auto stations = group_stations(records, 300.0);
  ASSERT_EQ(stations.size(), 1000u);
  EXPECT_EQ(stations[0].key, "punkt-001");
  EXPECT_EQ(stations[41].key, "punkt-042");
  EXPECT_EQ(stations[999].key, "punkt-1000");
  EXPECT_EQ(stations[41].number, 42);
  EXPECT_EQ(stations[41].records.front().scene_id, "r41");
  // Layout fields keep their defaults until floors and plan positions are assigned.
  EXPECT_EQ(stations[0].floor_index, 0);
  EXPECT_EQ(stations[0].map_x, 50.0);
  EXPECT_EQ(stations[0].map_y, 50.0);
  // Compares complete stations, records and layout defaults included, so grouping the same input
  // twice must give the same result in full.
  EXPECT_EQ(group_stations(records, 300.0), stations);
}

TEST(Layout, RecordDistance) {
  const ImageRecord origin = make_record({.id = "a", .north_m = 0.0});
  ImageRecord one_degree = origin;
  one_degree.latitude = *origin.latitude + 1.0;
  // One degree along a meridian on a sphere of radius 6,371,000 m: 6,371,000 × π / 180 =
  // 111,194.93 m.
  EXPECT_NEAR(*detail::record_distance(origin, one_degree), 111194.93, 0.01);
  // Exact equality is intended: swapping the two records must not change even the last bit of the
  // result.
  EXPECT_EQ(*detail::record_distance(origin, one_degree),
            *detail::record_distance(one_degree, origin));
  EXPECT_EQ(*detail::record_distance(origin, origin), 0.0);
  // Altitude plays no part.
  ImageRecord higher = origin;
  higher.altitude_m = 500.0;
  EXPECT_EQ(*detail::record_distance(origin, higher), 0.0);

  ImageRecord latitude_only = origin;
  latitude_only.longitude.reset();
  // Without a full coordinate pair on both sides there is no distance at all, which callers must
  // tell apart from a distance of 0.0. Both argument orders are tried, so neither side's check can
  // be dropped.
  EXPECT_FALSE(detail::record_distance(origin, latitude_only));
  EXPECT_FALSE(detail::record_distance(latitude_only, origin));
}

TEST(Layout, StationLocationTakesUpperMiddleOfEachCoordinate) {
  // Sets the three values separately, so a record can have a latitude without a longitude, or an
  // altitude without a full position.
  const auto with = [](std::optional<double> lat, std::optional<double> lon,
                       std::optional<double> alt) {
    ImageRecord record = make_record({.id = "x"});
    record.latitude = lat;
    record.longitude = lon;
    record.altitude_m = alt;
    return record;
  };
  Station station{.key = "punkt-001", .number = 1, .records = {}};
  // Given out of order; the coordinates come from different records.
  station.records = {with(10.6, 20.0, std::nullopt), with(10.0, std::nullopt, 5.0),
                     with(10.4, 21.0, std::nullopt), with(10.2, 22.0, 7.0)};
  // The latitudes sort to 10.0, 10.2, 10.4, 10.6, and the upper of the two middle values is 10.4,
  // not the mean 10.3. The longitudes 20, 21, 22 give 21, and the altitudes 5, 7 give 7. The
  // result is thus a value that some record really holds.
  EXPECT_EQ(detail::station_location(station),
            (StationLocation{.latitude = 10.4, .longitude = 21.0, .altitude_m = 7.0}));

  // A missing altitude does not prevent a location; it is simply left empty.
  station.records = {with(10.0, 20.0, std::nullopt)};
  EXPECT_EQ(detail::station_location(station),
            (StationLocation{.latitude = 10.0, .longitude = 20.0, .altitude_m = std::nullopt}));

  // With no longitude in the whole station there is no location, although latitude and altitude
  // are present.
  station.records = {with(10.0, std::nullopt, 1.0), with(10.2, std::nullopt, 1.0)};
  EXPECT_FALSE(detail::station_location(station));
}

/// Stations made directly: one per entry, each with records at the given seconds.
std::vector<Station> stations_at(const std::vector<std::vector<double>>& seconds) {
  std::vector<Station> stations;
  for (const auto& times : seconds) {
    // Taken before the push, so the first station gets number 1 and the key matches the number, as
    // it does after real grouping.
    const int number = static_cast<int>(stations.size()) + 1;
    Station station{.key = station_key(number), .number = number, .records = {}};
    // The id is made from the time, so records with different seconds also get different ids.
    for (double t : times)
      station.records.push_back(make_record({.id = "s" + std::to_string(t), .seconds = t}));
    stations.push_back(std::move(station));
  }
  return stations;
}

// A boundary is the index of the station that opens the next floor, so 3 stands for the pause
// between stations 2 and 3.
TEST(Layout, FloorBoundariesSplitAtTheLongestPauses) {
  // Pauses, last record to first record: 900, 300, 900. Counted from the first record of a
  // station the first pause would be 1400 and win.
  const auto stations = stations_at({{0, 500}, {1400}, {1700}, {2600}});
  struct Case {
    int floors;
    std::vector<std::size_t> boundaries;
  };
  // Two floors need one boundary. The pauses before stations 1 and 3 are both 900 s, and the later
  // one wins the tie. Three floors take both, listed in ascending order rather than by length. Ten
  // floors get no more than the three pauses there are, and 0 or 1 floor needs none.
  const Case cases[] = {
      {1, {}}, {0, {}}, {2, {3}}, {3, {1, 3}}, {4, {1, 2, 3}}, {10, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floors);
    EXPECT_EQ(detail::floor_boundaries(stations, c.floors), c.boundaries);
  }
  // A single station has no pause to split at, however many floors are asked for.
  EXPECT_TRUE(detail::floor_boundaries(stations_at({{0}}), 3).empty());
}

TEST(Layout, AssignFloors) {
  // key, title, short, station count, scene count
  using Row = std::tuple<std::string, std::string, std::string, int, int>;
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    int stations;
    std::vector<Row> rows;
  };
  // Labels are trimmed, blank ones dropped, and those beyond the number of stations ignored;
  // without a usable label one floor "Ebene" holds everything. In keys, umlauts act as separators
  // and ß becomes ss, so "Küche" gives k-che and "ÄÖÜäöüß" gives ss. A label that leaves nothing
  // falls back to ebene- plus its one-based position. A key already taken gets a further number,
  // as ebene-1-2 shows. The short form is cut at six code points, and "Ebene 1" keeps its trailing
  // space there.
  const std::vector<Case> cases = {
      {"blank label dropped",
       {"EG", " \t", "OG"},
       2,
       {{"eg", "EG", "EG", 1, 2}, {"og", "OG", "OG", 1, 2}}},
      {"no labels", {}, 2, {{"ebene", "Ebene", "Ebene", 2, 4}}},
      {"only blank labels", {"", "  "}, 1, {{"ebene", "Ebene", "Ebene", 1, 2}}},
      {"more labels than stations",
       {" A ", "B", "C"},
       2,
       {{"a", "A", "A", 1, 2}, {"b", "B", "B", 1, 2}}},
      {"repeated label",
       {"Erdgeschoss", "Erdgeschoss"},
       2,
       {{"erdgeschoss", "Erdgeschoss", "Erdges", 1, 2},
        {"erdgeschoss-2", "Erdgeschoss", "Erdges", 1, 2}}},
      {"punctuation only",
       {"EG", "!!"},
       2,
       {{"eg", "EG", "EG", 1, 2}, {"ebene-2", "!!", "!!", 1, 2}}},
      {"fallback key taken by an earlier floor",
       {"!!", "Ebene 1"},
       2,
       {{"ebene-1", "!!", "!!", 1, 2}, {"ebene-1-2", "Ebene 1", "Ebene ", 1, 2}}},
      {"short form counts code points",
       {"Überdachung", "Küche", "ÄÖÜäöüß"},
       3,
       {{"berdachung", "Überdachung", "Überda", 1, 2},
        {"k-che", "Küche", "Küche", 1, 2},
        {"ss", "ÄÖÜäöüß", "ÄÖÜäöü", 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<double>> times;
    // Two records 10 s apart per station, so a scene count is twice the station count. The pauses
    // between stations are equal at 990 s.
    for (int i = 0; i < c.stations; ++i) times.push_back({1000.0 * i, 1000.0 * i + 10});
    auto stations = stations_at(times);
    // Works in two directions: it returns the floor rows for the document and also writes
    // floor_index into the stations, which is checked further down.
    const Json rows = detail::assign_floors(stations, c.labels);
    std::vector<Row> got;
    for (const Json& row : rows) {
      got.emplace_back(row["key"], row["title"], row["short"], row["stationCount"],
                       row["sceneCount"]);
      // The row has just been added, so size minus one is its zero-based place.
      EXPECT_EQ(row["order"], got.size() - 1);
    }
    // In these cases there is either one station per floor or a single floor for all of them. That
    // is why the loop below can expect station i on floor i, capped at the last floor.
    EXPECT_EQ(got, c.rows);
    // Floors are consecutive blocks, the first label holding the earliest stations.
    for (std::size_t i = 0; i < stations.size(); ++i)
      EXPECT_EQ(stations[i].floor_index, static_cast<int>(std::min(i, got.size() - 1)));
  }
}

// Positions are percentages of the map with y growing downwards. Floors are laid out
// independently, from GPS where stations have it and otherwise on a grid.
TEST(Layout, MapPositions) {
  const auto positions = [](const std::vector<Station>& stations) {
    std::vector<std::pair<double, double>> out;
    for (const Station& s : stations) out.emplace_back(s.map_x, s.map_y);
    return out;
  };
  const auto grid = [&](int count) {
    std::vector<std::vector<double>> times;
    for (int i = 0; i < count; ++i) times.push_back({1000.0 * i});
    auto stations = stations_at(times);
    // False reports that no GPS position was used; these stations have none. They are all on floor
    // 0, the default, hence the floor count of 1.
    EXPECT_FALSE(detail::assign_map_positions(stations, 1));
    return positions(stations);
  };
  using Positions = std::vector<std::pair<double, double>>;
  EXPECT_EQ(grid(1), (Positions{{50.0, 50.0}}));
  EXPECT_EQ(grid(2), (Positions{{10.0, 50.0}, {90.0, 50.0}}));
  // Five stations fill three columns and two rows. The second row runs backwards, from x 90 to x
  // 50, so the fourth station lies directly below the third and the path does not jump across the
  // map.
  EXPECT_EQ(grid(5),
            (Positions{{10.0, 12.0}, {50.0, 12.0}, {90.0, 12.0}, {90.0, 88.0}, {50.0, 88.0}}));

  // Floor 0: P and R with GPS span the band on both axes (north up), Q without GPS is a grid
  // of one. Floor 1 lays out its own grid. Floor 2 has everyone on one spot.
  auto stations = stations_at({{0}, {1000}, {2000}, {3000}, {4000}, {5000}, {6000}});
  // Writing to the first record is enough, because these stations hold one record each and its
  // coordinates are therefore the station's location.
  const auto place = [&](std::size_t i, double latitude, double longitude) {
    stations[i].records.front().latitude = latitude;
    stations[i].records.front().longitude = longitude;
  };
  // The south-west corner of floor 0, so it lands at the left and bottom, (8, 92).
  place(0, 48.0, 11.0);
  // The north-east corner lands at (92, 8): the greater latitude gets the smaller y.
  place(2, 48.001, 11.002);
  // Stations 5 and 6 share one spot, so the extent is zero on both axes and there is nothing to
  // scale by. Both are expected in the centre.
  place(5, 47.5, 10.0);
  place(6, 47.5, 10.0);
  const int floors[] = {0, 0, 0, 1, 1, 2, 2};
  // Floors are set by hand here, since assign_floors would choose its own split by time.
  for (std::size_t i = 0; i < stations.size(); ++i) stations[i].floor_index = floors[i];
  EXPECT_TRUE(detail::assign_map_positions(stations, 3));
  EXPECT_EQ(positions(stations), (Positions{{8.0, 92.0},
                                            {50.0, 50.0},
                                            {92.0, 8.0},
                                            {10.0, 50.0},
                                            {90.0, 50.0},
                                            {50.0, 50.0},
                                            {50.0, 50.0}}));
}

TEST(Layout, PlanWidthFollowsTheAspectRatio) {
  struct Case {
    const char* plan;
    const char* width;
  };
  const Case cases[] = {
      {R"({"asset":"assets/floorplan.png","width":1000,"height":2000})", "9.9"},
      {R"({"asset":"assets/floorplan.png","width":4000,"height":1000})", "32.4"},
      {R"({"asset":"assets/floorplan.png","width":1600,"height":1000})", "28.8"},
      {R"({"asset":"assets/floorplan.png"})", "28.8"},
  };
  const auto records = make_records({{.id = "a"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    const Json plan = Json::parse(c.plan);
    const Json doc = build_tour_data(records, {.floorplan = plan}).document;
    EXPECT_EQ(doc["floorplan"], plan);
    const Json& floor = doc["floors"][0];
    // Compared as text, so the number format counts too: 18.0 must not turn into 18 or pick up
    // floating-point noise.
    EXPECT_EQ(json_text(floor["width"]), c.width);
    EXPECT_EQ(json_text(floor["depth"]), "18.0");
    EXPECT_EQ(floor["plan"], plan);
    // Collects the keys in stored order. The plan adds its six keys after the six common ones, and
    // moving one would fail the comparison.
    std::vector<std::string> keys;
    for (const auto& [key, value] : floor.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "title", "short", "order", "stationCount",
                                              "sceneCount", "plan", "width", "depth", "outerWalls",
                                              "walls", "gaps"}));
  }
  // Without a plan: null at the top and only the six floor keys.
  const Json doc = build_tour_data(records, {}).document;
  EXPECT_TRUE(doc["floorplan"].is_null());
  EXPECT_EQ(doc["floors"][0].size(), 6u);
  // The only scene of a one-image tour starts it and links nowhere.
  EXPECT_EQ(doc["startScene"], "a");
  EXPECT_EQ(doc["scenes"][0]["hotspots"], Json::array());
  // An empty record list has no start scene to offer, so it is refused with an Error instead of
  // giving an empty tour.
  EXPECT_THROW(build_tour_data({}, {}), Error);
}

TEST(Layout, RouteOrderAndNumbering) {
  // Pauses of 1000 s exceed the default limit of 300 s, so the four records become punkt-001 to
  // punkt-004.
  const auto records = make_records({{.id = "a", .seconds = 0},
                                     {.id = "b", .seconds = 1000},
                                     {.id = "c", .seconds = 2000},
                                     {.id = "d", .seconds = 3000}});
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> order;
    std::vector<std::string> keys;
  };
  // Leaving the order out and giving an empty one both mean order of time. In a partial order the
  // known keys come first, an unknown key is skipped and a repeated one counts once. Stations that
  // are not named follow in order of time, so none is lost.
  const std::vector<Case> cases = {
      {"no order", std::nullopt, {"punkt-001", "punkt-002", "punkt-003", "punkt-004"}},
      {"empty order",
       std::vector<std::string>{},
       {"punkt-001", "punkt-002", "punkt-003", "punkt-004"}},
      {"partial order with unknown and repeated keys",
       std::vector<std::string>{"punkt-003", "punkt-999", "punkt-001", "punkt-003"},
       {"punkt-003", "punkt-001", "punkt-002", "punkt-004"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TourData data = build_tour_data(records, {.station_order = c.order});
    EXPECT_EQ(data.station_count, 4);
    std::vector<std::string> keys, scenes;
    for (const Json& station : data.document["stations"]) {
      keys.push_back(station["key"]);
      // Number and title follow the route, while the key keeps the place in time: punkt-003 placed
      // first has number 1.
      EXPECT_EQ(station["number"], keys.size());
      EXPECT_EQ(station["title"], "Aufnahmepunkt " + std::to_string(keys.size()));
    }
    EXPECT_EQ(keys, c.keys);
    // Scenes must follow the route as well. With one scene per station, their station keys form
    // the same list.
    for (const Json& scene : data.document["scenes"]) scenes.push_back(scene["station"]);
    EXPECT_EQ(scenes, c.keys);
  }
}

TEST(Layout, TourDataDocument) {
  // Records a and b are 5.9 s and 5 m apart and share punkt-001; c comes much later without GPS
  // and becomes punkt-002.
  auto records = make_records({
      {.id = "a", .seconds = 0, .north_m = 0.0, .direction = 90.123},
      {.id = "b",
       .seconds = 5.9,
       .north_m = 5.0,
       .altitude_m = 212.3,
       .brightness = 120.456,
       .warnings = {"Aufnahmezeit aus dem Dateidatum"}},
      {.id = "c", .seconds = 2000},
  });
  // JSON has no NaN, so this score must come out as null.
  records[1].edge_score = std::numeric_limits<double>::quiet_NaN();
  // The route starts with the later station, but floors are still assigned by time. So c opens the
  // tour on the Obergeschoss, the second label.
  const TourData data = build_tour_data(records, {.title = "Haus am See",
                                                  .floor_labels = {"Erdgeschoss", "Obergeschoss"},
                                                  .station_order = {{"punkt-002", "punkt-001"}},
                                                  .route_strategy = "short"});
  EXPECT_EQ(data.station_count, 2);
  // Several values show rounding: 90.123 becomes 90.12, 120.456 becomes 120.46, and 5 m north of
  // 48.0 becomes 48.00004497. The capture time is cut, not rounded, so 5.9 s reads 10:00:05. Links
  // follow the route across stations and floors, back at yaw -72 and on at 72, and the first and
  // last scene have one link each. Each floor holds one station, so the map positions are the
  // centre.
  const char* expected = R"({
  "version": 1,
  "title": "Haus am See",
  "sceneCount": 3,
  "stationCount": 2,
  "startScene": "c",
  "floorplan": null,
  "floors": [
    {"key": "erdgeschoss", "title": "Erdgeschoss", "short": "Erdges", "order": 0,
     "stationCount": 1, "sceneCount": 2},
    {"key": "obergeschoss", "title": "Obergeschoss", "short": "Oberge", "order": 1,
     "stationCount": 1, "sceneCount": 1}
  ],
  "stations": [
    {"key": "punkt-002", "number": 1, "title": "Aufnahmepunkt 1", "detail": "Panorama c.JPG",
     "floor": "obergeschoss", "map": {"x": 50.0, "y": 50.0}, "sceneIds": ["c"]},
    {"key": "punkt-001", "number": 2, "title": "Aufnahmepunkt 2",
     "detail": "2 Perspektiven von a.JPG bis b.JPG", "floor": "erdgeschoss",
     "map": {"x": 50.0, "y": 50.0}, "sceneIds": ["a", "b"]}
  ],
  "scenes": [
    {"id": "c", "index": 1, "file": "c.JPG", "title": "Aufnahmepunkt 1",
     "detail": "Panorama c.JPG", "floor": "obergeschoss", "station": "punkt-002",
     "perspective": 1, "perspectiveCount": 1, "asset": "panoramas/c.jpg",
     "map": {"x": 50.0, "y": 50.0}, "capturedAt": "2024-01-21T10:33:20", "gps": null,
     "width": 5376, "height": 2688, "brightness": 100.0, "edgeScore": 50.0, "warnings": [],
     "hotspots": [{"pitch": -10, "yaw": 72, "target": "a", "label": "Weiter"}],
     "orientation": {"headingDegrees": null, "headingSource": null, "declinationDegrees": null,
                     "pitchDegrees": null, "rollDegrees": null}},
    {"id": "a", "index": 2, "file": "a.JPG", "title": "Aufnahmepunkt 2",
     "detail": "2 Perspektiven von a.JPG bis b.JPG", "floor": "erdgeschoss",
     "station": "punkt-001", "perspective": 1, "perspectiveCount": 2,
     "asset": "panoramas/a.jpg", "map": {"x": 50.0, "y": 50.0},
     "capturedAt": "2024-01-21T10:00:00",
     "gps": {"latitude": 48.0, "longitude": 11.0, "altitudeMeters": null,
             "directionDegrees": 90.12},
     "width": 5376, "height": 2688, "brightness": 100.0, "edgeScore": 50.0, "warnings": [],
     "hotspots": [{"pitch": -10, "yaw": -72, "target": "c", "label": "Zurück"},
                  {"pitch": -10, "yaw": 72, "target": "b", "label": "Weiter"}],
     "orientation": {"headingDegrees": 90.12, "headingSource": "GPS", "declinationDegrees": null,
                     "pitchDegrees": null, "rollDegrees": null}},
    {"id": "b", "index": 3, "file": "b.JPG", "title": "Aufnahmepunkt 2",
     "detail": "2 Perspektiven von a.JPG bis b.JPG", "floor": "erdgeschoss",
     "station": "punkt-001", "perspective": 2, "perspectiveCount": 2,
     "asset": "panoramas/b.jpg", "map": {"x": 50.0, "y": 50.0},
     "capturedAt": "2024-01-21T10:00:05",
     "gps": {"latitude": 48.00004497, "longitude": 11.0, "altitudeMeters": 212.3,
             "directionDegrees": null},
     "width": 5376, "height": 2688, "brightness": 120.46, "edgeScore": null,
     "warnings": ["Aufnahmezeit aus dem Dateidatum"],
     "hotspots": [{"pitch": -10, "yaw": -72, "target": "a", "label": "Zurück"}],
     "orientation": {"headingDegrees": null, "headingSource": null, "declinationDegrees": null,
                     "pitchDegrees": null, "rollDegrees": null}}
  ],
  "method": {
    "stationGapSeconds": 300.0,
    "stationRadiusMeters": 12.0,
    "stationGrouping": "EXIF-Aufnahmezeit plus GPS-Abstand; Zeit-Fallback ohne GPS",
    "routeStrategy": "short",
    "mapPlacement": "relative GPS-Positionen; keine Vermessung und manuell in tour-data.json anpassbar",
    "photogrammetry": false
  }
})";
  // The text form shows key order and number types (300.0 against 300) alike.
  EXPECT_EQ(json_text(data.document), json_text(Json::parse(expected)));
}

TEST(Layout, CompleteTourDataKeepsPlacesAndAppends) {
  Json doc = Json::parse(R"({"version": 2, "excluded": [1], "privacy": null})");
  // Keys the document already has are overwritten in place, so excluded keeps its second position
  // while its value changes from [1] to []. New keys go to the end in the order given, and version
  // and privacy, which are not mentioned, stay untouched.
  complete_tour_data(doc, Json::parse(R"({"generatedAt": "t", "excluded": [], "source": {}})"));
  EXPECT_EQ(json_text(doc, JsonStyle::Compact),
            R"({"version": 2, "excluded": [], "privacy": null, "generatedAt": "t", "source": {}})");
}

TEST(Layout, CameraHeadingFromTrueNorth) {
  // Munich on 10 May 2024, where magnetic north lies 4.07° east of true north.
  auto shot = [](std::optional<double> pose, std::optional<double> direction, std::string ref,
                 bool position = true) {
    // The date matters as well as the position, because magnetic declination changes over the
    // years.
    ImageRecord r{.captured_at = make_local_time(2024, 5, 10, 10, 0, 0, 0)};
    // The comma joins both assignments under the one condition, so a shot has either both
    // coordinates or neither.
    if (position) r.latitude = 48.137, r.longitude = 11.576;
    r.gps_direction = direction;
    r.gps_direction_ref = ref;
    r.pose_heading = pose;
    return r;
  };
  // GPano wins over GPS. A magnetic GPS direction gets the declination added: 99.11 + 4.07 =
  // 103.18. A GPano value that nearly equals the magnetic direction, 99.1 against 99.11, is taken
  // as a compass reading and corrected too, while 30.0 is left as it is. Without a position there
  // is no declination, so the magnetic value stays uncorrected. Results are brought into the range
  // from 0 to 360: 358 + 4.07 gives 2.07, and -90 gives 270.
  const struct {
    const char* name;
    ImageRecord record;
    std::optional<CameraHeading> heading;
  } cases[] = {
      {"nothing", shot(std::nullopt, std::nullopt, ""), std::nullopt},
      {"GPano", shot(185.8, std::nullopt, ""), CameraHeading{185.8, "GPano", std::nullopt}},
      {"GPano before GPS", shot(185.8, 186.0, "T"), CameraHeading{185.8, "GPano", std::nullopt}},
      {"GPS true", shot(std::nullopt, 186.0, "T"), CameraHeading{186.0, "GPS", std::nullopt}},
      {"GPS magnetic", shot(std::nullopt, 99.11, "M"), CameraHeading{103.18, "GPS", 4.07}},
      {"GPano read from the magnetic compass", shot(99.1, 99.11, "M"),
       CameraHeading{103.17, "GPano", 4.07}},
      {"GPano unlike the magnetic GPS direction", shot(30.0, 99.11, "M"),
       CameraHeading{30.0, "GPano", std::nullopt}},
      {"across north", shot(std::nullopt, 358.0, "M"), CameraHeading{2.07, "GPS", 4.07}},
      {"magnetic without a position", shot(std::nullopt, 99.11, "M", false),
       CameraHeading{99.11, "GPS", std::nullopt}},
      {"negative GPano", shot(-90.0, std::nullopt, ""), CameraHeading{270.0, "GPano", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto heading = camera_heading(c.record);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals. A failure
    // ends the whole test, not just this case.
    ASSERT_EQ(heading.has_value(), c.heading.has_value());
    if (!heading) continue;
    // The tolerance is slightly more than half of 0.01, so it accepts a heading whether or not it
    // has been rounded to two decimals.
    EXPECT_NEAR(heading->degrees, c.heading->degrees, 0.006);
    EXPECT_EQ(heading->source, c.heading->source);
    ASSERT_EQ(heading->declination.has_value(), c.heading->declination.has_value());
    if (heading->declination) EXPECT_NEAR(*heading->declination, *c.heading->declination, 0.006);
  }
  // The same compass case as in the table, now with tilt. The heading is corrected to 103.17 while
  // pitch and roll pass through unchanged, and the text comparison also fixes key order and
  // rounding.
  ImageRecord tilted = shot(99.1, 99.11, "M");
  tilted.pose_pitch = -2.67, tilted.pose_roll = -3.74;
  EXPECT_EQ(json_text(orientation_row(tilted)),
            json_text(Json::parse(R"({"headingDegrees": 103.17, "headingSource": "GPano",
                "declinationDegrees": 4.07, "pitchDegrees": -2.67, "rollDegrees": -3.74})")));
}

}  // namespace
}  // namespace kalvo_tour
