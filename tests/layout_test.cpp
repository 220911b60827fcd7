#include "kalvo_tour/layout.hpp"

#include <gtest/gtest.h>

#include "support/records.hpp"

namespace kalvo_tour {
namespace {

using testing::make_record;
using testing::make_records;
using testing::RecordSpec;

std::vector<std::size_t> station_sizes(const std::vector<Station>& stations) {
  std::vector<std::size_t> sizes;
  for (const Station& station : stations) sizes.push_back(station.records.size());
  return sizes;
}

TEST(Layout, GroupStationsSplitsByGapAndRadius) {
  struct Case {
    const char* name;
    std::vector<RecordSpec> records;
    double gap_seconds;
    std::vector<std::size_t> sizes;
  };
  std::vector<RecordSpec> every_200_seconds;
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
    const auto stations = group_stations(make_records(c.records), c.gap_seconds, 12.0);
    EXPECT_EQ(station_sizes(stations), c.sizes);
  }
}

TEST(Layout, StationKeysAreChronologicalAndStable) {
  std::vector<ImageRecord> records;
  for (int i = 0; i < 1000; ++i) {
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
  EXPECT_EQ(group_stations(records, 300.0), stations);
}

TEST(Layout, RecordDistance) {
  const ImageRecord origin = make_record({.id = "a", .north_m = 0.0});
  ImageRecord one_degree = origin;
  one_degree.latitude = *origin.latitude + 1.0;
  EXPECT_NEAR(*detail::record_distance(origin, one_degree), 111194.93, 0.01);
  EXPECT_EQ(*detail::record_distance(origin, one_degree),
            *detail::record_distance(one_degree, origin));
  EXPECT_EQ(*detail::record_distance(origin, origin), 0.0);
  // Altitude plays no part.
  ImageRecord higher = origin;
  higher.altitude_m = 500.0;
  EXPECT_EQ(*detail::record_distance(origin, higher), 0.0);

  ImageRecord latitude_only = origin;
  latitude_only.longitude.reset();
  EXPECT_FALSE(detail::record_distance(origin, latitude_only));
  EXPECT_FALSE(detail::record_distance(latitude_only, origin));
}

TEST(Layout, StationLocationTakesUpperMiddleOfEachCoordinate) {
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
  EXPECT_EQ(detail::station_location(station),
            (StationLocation{.latitude = 10.4, .longitude = 21.0, .altitude_m = 7.0}));

  station.records = {with(10.0, 20.0, std::nullopt)};
  EXPECT_EQ(detail::station_location(station),
            (StationLocation{.latitude = 10.0, .longitude = 20.0, .altitude_m = std::nullopt}));

  station.records = {with(10.0, std::nullopt, 1.0), with(10.2, std::nullopt, 1.0)};
  EXPECT_FALSE(detail::station_location(station));
}

}  // namespace
}  // namespace kalvo_tour
