/*
 * Exercises the route analysis from its small measuring functions up to the finished JSON
 * document. Fixtures turn record specs into stations, views of pointers into those stations stand
 * for walks, and walks are compared by their key lists. The middle tests call the detail functions
 * directly, passing radius, session gap and capture positions explicitly, so each scoring or
 * ordering step is checked apart from the others. The last tests run the whole analysis from
 * records and compare the output, often as dumped text so that number formatting counts too.
 * Stations must stay alive and unmoved for as long as an order built from them is in use.
 */
#include "kalvo_tour/route_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>

#include "kalvo_tour/support/errors.hpp"
#include "support/records.hpp"

namespace kalvo_tour {
namespace {

using testing::make_record;
using testing::make_records;
using testing::RecordSpec;

// One hash shared by a whole series of images makes them count as the same view, which a timelapse
// needs.
const std::string kHashZero = "0000000000000000";

// ---- Capture points built by hand: one per list of record specs, numbered from 1. ----

std::vector<Station> make_stations(const std::vector<std::vector<RecordSpec>>& specs) {
  std::vector<Station> stations;
  for (const auto& records : specs) {
    // The number is taken before the push, so the first station gets 1 and its key is punkt-001,
    // the form the tests write out literally.
    const int number = static_cast<int>(stations.size()) + 1;
    stations.push_back(
        Station{.key = station_key(number), .number = number, .records = make_records(records)});
  }
  return stations;
}

/// One single-record capture point per entry: (seconds, metres north or none).
std::vector<Station> point_stations(
    const std::vector<std::pair<double, std::optional<double>>>& points) {
  std::vector<std::vector<RecordSpec>> specs;
  for (const auto& [seconds, north] : points) {
    // The id also uses the size before the push, giving r1, r2 and so on. An entry without a north
    // value yields a record without any position, not one at zero metres.
    specs.push_back(
        {{.id = "r" + std::to_string(specs.size() + 1), .seconds = seconds, .north_m = north}});
  }
  return make_stations(specs);
}

// Maps each key to its zero-based index, so the vector must already be in capture order. Scoring
// reads these positions to see how many places apart two stations were captured.
StationIndex chronological_positions(const std::vector<Station>& stations) {
  StationIndex positions;
  for (std::size_t i = 0; i < stations.size(); ++i) positions[stations[i].key] = i;
  return positions;
}

// The result holds pointers to the elements of the given vector. Growing or destroying that vector
// leaves them dangling, while editing a station's records in place is fine and shows through the
// pointers.
StationOrder all_of(const std::vector<Station>& stations) {
  StationOrder order;
  for (const Station& station : stations) order.push_back(&station);
  return order;
}

/// Stations picked by 1-based number.
StationOrder pick(const std::vector<Station>& stations, const std::vector<int>& numbers) {
  StationOrder order;
  // Numbers start at 1 and indexes at 0. A number of 0 or one past the end makes at() throw, so a
  // wrong test table fails loudly instead of reading foreign memory.
  for (const int number : numbers) order.push_back(&stations.at(number - 1));
  return order;
}

// Orders are compared by key because a failed comparison then prints readable names, where the
// pointers themselves would say nothing.
std::vector<std::string> keys_of(const StationOrder& order) {
  std::vector<std::string> keys;
  for (const Station* station : order) keys.push_back(station->key);
  return keys;
}

// Builds the expected side of an order comparison, so a table can say {1, 3, 2} in place of three
// full keys.
std::vector<std::string> keys(const std::vector<int>& numbers) {
  std::vector<std::string> result;
  for (const int number : numbers) result.push_back(station_key(number));
  return result;
}

/// The document with "generatedAt" blanked, as comparable text.
std::string comparable(Json document) {
  // The document is taken by value, so blanking the timestamp leaves the caller's copy untouched.
  // Without the blanking, two runs at different moments would never compare equal.
  document["generatedAt"] = "";
  return document.dump(1);
}

// ---- Measuring primitives ----

TEST(RouteAnalysis, MedianAndQuantile) {
  // With an even count the median averages the two middle values: sorted, the input is 1, 2, 3,
  // 10, and (2 + 3) / 2 is 2.5. Empty input gives no value at all, not zero.
  EXPECT_EQ(detail::median({3.0, 1.0, 2.0, 10.0}), 2.5);
  EXPECT_EQ(detail::median({3.0, 1.0, 2.0}), 2.0);
  EXPECT_FALSE(detail::median({}));
  EXPECT_FALSE(detail::quantile({}, 0.5));

  // Values equal their sorted index, so the result is the index the rule picks.
  const struct {
    // The expected index is fraction times (n - 1), with halves rounded to the even neighbour. Two
    // values at 0.5 give 0.5 and pick index 0, four give 1.5 and pick 2, eleven at 0.95 give 9.5
    // and pick 10. Rounding halves up would break the first case, rounding them down the other
    // two.
    int n;
    double fraction;
    double index;
  } cases[] = {{2, 0.5, 0},  {4, 0.5, 2}, {11, 0.95, 10}, {21, 0.95, 19},
               {1, 0.95, 0}, {1, 0.0, 0}, {5, 1.0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " fraction=" << c.fraction);
    std::vector<double> values;
    // The values go in from largest to smallest, so the test passes only if the quantile sorts its
    // input itself.
    for (int i = c.n - 1; i >= 0; --i) values.push_back(i);
    EXPECT_EQ(detail::quantile(values, c.fraction), c.index);
  }
}

// Covers how a station of several records is reduced to one position, one altitude and one start
// and end time, and what is reported when a part is missing.
TEST(RouteAnalysis, StationPositionDistanceAndTimeStep) {
  EXPECT_EQ(haversine_m(48.0, 11.0, 48.0, 11.0), 0.0);
  // One degree along a meridian on a sphere of radius 6371000 m is 6371000 * pi / 180, about
  // 111194.93 m. A different earth radius would shift every distance and fail here.
  EXPECT_NEAR(haversine_m(0.0, 11.0, 1.0, 11.0), 111194.93, 0.01);

  // The first station has two positions 10 m apart, the second stands still at 40 m without
  // altitude, and the third has no position at all. Its medians therefore put the first station at
  // 5 m north and 505 m altitude.
  const auto stations = make_stations({
      {{.id = "a", .seconds = 0, .north_m = 0.0, .altitude_m = 500.0},
       {.id = "b", .seconds = 300, .north_m = 10.0, .altitude_m = 510.0}},
      {{.id = "c", .seconds = 600, .north_m = 40.0}, {.id = "d", .seconds = 720, .north_m = 40.0}},
      {{.id = "e", .seconds = 800}},
  });
  // The true median: the mean of the two middle values.
  const auto middle = detail::station_coordinates(stations[0]);
  ASSERT_TRUE(middle);
  EXPECT_NEAR(middle->first, testing::kOriginLatitude + testing::degrees_north(5.0), 1e-12);
  EXPECT_EQ(detail::station_altitude(stations[0]), 505.0);
  EXPECT_FALSE(detail::station_altitude(stations[1]));
  // The distance runs between the median positions: 40 m minus 5 m is 35 m. Measuring from the
  // last record of the first station would give 30 m.
  EXPECT_NEAR(*detail::station_distance(stations[0], stations[1]), 35.0, 1e-6);
  EXPECT_FALSE(detail::station_distance(stations[0], stations[2]));

  // A latitude without a longitude must count as no position. The copy keeps the original station
  // complete for the time checks that follow.
  Station latitude_only = stations[0];
  for (ImageRecord& record : latitude_only.records) record.longitude.reset();
  EXPECT_FALSE(detail::station_coordinates(latitude_only));
  EXPECT_FALSE(detail::station_distance(latitude_only, stations[1]));

  // From the end of one point to the start of the other, in either direction.
  EXPECT_EQ(detail::time_delta(stations[0], stations[1]), 300.0);
  // Station 2 ends at 720 s and station 1 starts at 0 s, so the step back is 720 s. It is not the
  // 300 s of the forward step, and it comes out positive although time runs backwards.
  EXPECT_EQ(detail::time_delta(stations[1], stations[0]), 720.0);
}

// A session can break for two reasons: a long pause alone, or a shorter pause together with a
// clear change of place. The cases sit close to each limit, so turning a strict comparison into an
// inclusive one fails here.
TEST(RouteAnalysis, SessionSplit) {
  const struct {
    const char* name;
    // At 60 s exactly even 500 m does not split, while 61 s with 51 m does. Without positions only
    // the session gap counts, and 300 s exactly still belongs together. The distance limit grows
    // with the radius: at 20 m, a step of 70 m is tolerated and 81 m is not.
    double step_seconds;
    std::optional<double> metres;
    double radius;
    std::size_t sessions;
  } cases[] = {
      {"61 s over 51 m", 61.0, 51.0, 12.0, 2},
      {"exactly 60 s over 500 m", 60.0, 500.0, 12.0, 1},
      {"300 s without GPS", 300.0, std::nullopt, 12.0, 1},
      {"300.5 s without GPS", 300.5, std::nullopt, 12.0, 2},
      {"radius 20 m: 70 m is no break", 61.0, 70.0, 20.0, 1},
      {"radius 20 m: 81 m is a break", 61.0, 81.0, 20.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both points get a position or neither does. The first is placed at 0 m, so the metres of the
    // second are the distance itself.
    const auto stations = point_stations(
        {{0.0, c.metres ? std::optional(0.0) : std::nullopt}, {c.step_seconds, c.metres}});
    const SessionSplit split = detail::sessions(stations, 300.0, c.radius);
    EXPECT_EQ(split.sessions.size(), c.sessions);
    // Membership holds zero-based session indexes. With two sessions the second point is in
    // session 1, with one session it is in session 0, which is the session count minus one in both
    // cases.
    EXPECT_EQ(split.membership.at("punkt-002"), c.sessions - 1);
  }
  const SessionSplit none = detail::sessions({}, 300.0, 12.0);
  EXPECT_TRUE(none.sessions.empty());
  EXPECT_TRUE(none.membership.empty());
}

// The confidence falls with time, with distance and with the number of places between two stations
// in capture order. Scores are rounded to three decimals, which is why exact equality with the
// literals works.
TEST(RouteAnalysis, ConnectionConfidence) {
  // A missing position is left out of the score and not punished: two neighbours at the same
  // moment without GPS still reach 1.0. In the last row the session gap of 120 s would make the
  // time scale very short, so the floor of 60 s applies.
  const struct {
    const char* name;
    double step_seconds;
    std::optional<double> metres;
    std::size_t places_apart;
    double session_gap;
    double expected;
  } cases[] = {
      {"neighbours 30 s and 6 m apart", 30.0, 6.0, 1, 300.0, 0.753},
      {"neighbours at the same time without position", 0.0, std::nullopt, 1, 300.0, 1.0},
      {"120 s without position, two places apart", 120.0, std::nullopt, 2, 300.0, 0.357},
      {"neighbours 600 s and 100 m apart", 600.0, 100.0, 1, 300.0, 0.103},
      {"neighbours 60 s and 12 m apart", 60.0, 12.0, 1, 300.0, 0.574},
      {"session gap 120 s: time scale floor of 60 s", 60.0, std::nullopt, 1, 120.0, 0.545},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stations = point_stations(
        {{0.0, c.metres ? std::optional(0.0) : std::nullopt}, {c.step_seconds, c.metres}});
    // The positions are written by hand, so two stations that are adjacent in the vector can be
    // scored as if others had been captured between them.
    const StationIndex positions{{"punkt-001", 0}, {"punkt-002", c.places_apart}};
    EXPECT_EQ(
        detail::connection_confidence(stations[0], stations[1], 12.0, c.session_gap, positions),
        c.expected);
  }
  // Both limits are inclusive: 0.68 is already high and 0.42 already medium, while one thousandth
  // less falls into the next lower label.
  EXPECT_EQ(confidence_label(0.68), "hoch");
  EXPECT_EQ(confidence_label(0.679), "mittel");
  EXPECT_EQ(confidence_label(0.42), "mittel");
  EXPECT_EQ(confidence_label(0.419), "prüfen");
}

// ---- Orderings ----

TEST(RouteAnalysis, GreedyCostPrefersNearLaterPoint) {
  // From point 1: point 2 is 30 s and 20 m away, point 3 is 90 s and 3 m away.
  const auto stations = point_stations({{0.0, 0.0}, {30.0, 20.0}, {90.0, 3.0}});
  const StationIndex positions = chronological_positions(stations);
  // A lower cost wins. Point 3 costs less than half of point 2 although it is later and one place
  // further on, because its 3 m outweigh the extra minute. That is what makes the walk jump ahead
  // and return.
  EXPECT_NEAR(detail::walk_cost(stations[0], stations[1], 12.0, 300.0, positions), 1.0383, 5e-5);
  EXPECT_NEAR(detail::walk_cost(stations[0], stations[2], 12.0, 300.0, positions), 0.4858, 5e-5);
  // The outer braces make a list of sessions with a single session in it. The session split is not
  // run here, so these tests decide themselves which stations are walked together.
  const StationOrder greedy = detail::recommended_order({all_of(stations)}, 12.0, 300.0, positions);
  EXPECT_EQ(keys_of(greedy), keys({1, 3, 2}));
  // The greedy walk is more certain than the capture order here (0.582 against 0.523), so it
  // stays the recommendation.
  EXPECT_EQ(
      keys_of(detail::final_recommended_order(greedy, all_of(stations), 12.0, 300.0, positions)),
      keys({1, 3, 2}));
}

TEST(RouteAnalysis, RecommendedOrderByCase) {
  // With two points only one candidate remains after the start, so distance cannot change the
  // order. Without GPS, time and capture position decide, and the uneven steps of 100, 10 and 290
  // s must not tempt the walk to skip a point.
  const struct {
    const char* name;
    std::vector<std::pair<double, std::optional<double>>> points;
    std::vector<int> expected;
  } cases[] = {
      {"two capture points keep their order however far apart",
       {{0.0, 0.0}, {30.0, 2000.0}},
       {1, 2}},
      {"without GPS the walk follows time",
       {{0.0, {}}, {100.0, {}}, {110.0, {}}, {400.0, {}}},
       {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stations = point_stations(c.points);
    EXPECT_EQ(keys_of(detail::recommended_order({all_of(stations)}, 12.0, 300.0,
                                                chronological_positions(stations))),
              keys(c.expected));
  }
}

TEST(RouteAnalysis, FinalRecommendedOrderFallsBackWhenClearlyLessCertain) {
  // Four points 10 s apart without GPS: neighbour links score 0.931.
  const auto stations = point_stations({{0.0, {}}, {10.0, {}}, {20.0, {}}, {30.0, {}}});
  // The positions come from the capture order and stay the same for each tested walk, so a
  // rearranged walk is scored with larger place differences and not as a new numbering.
  const StationIndex positions = chronological_positions(stations);
  const StationOrder chronological = all_of(stations);
  const auto final_for = [&](const std::vector<int>& greedy) {
    return keys_of(detail::final_recommended_order(pick(stations, greedy), chronological, 12.0,
                                                   300.0, positions));
  };
  // Equal certainty must pass the proposed order through. Here both orders are the same, so this
  // only guards the plain path.
  EXPECT_EQ(final_for({1, 2, 3, 4}), keys({1, 2, 3, 4}));
  // Mean 0.830 against 0.931: more than 0.03 below, replaced by the capture order.
  EXPECT_EQ(final_for({1, 4, 3, 2}), keys({1, 2, 3, 4}));
}

TEST(RouteAnalysis, SpatialOrderWalksToNearestPosition) {
  // In the first case the walk goes from 0 m to 5 m, then to 50 m and last to 100 m, each time to
  // the nearest remaining point. A point without position cannot be measured from, so the third
  // case takes the next in capture order and goes to 100 m before 0 m.
  const struct {
    const char* name;
    std::vector<std::pair<double, std::optional<double>>> points;
    std::vector<int> expected;
  } cases[] = {
      {"nearest first", {{0.0, 0.0}, {10.0, 100.0}, {20.0, 5.0}, {30.0, 50.0}}, {1, 3, 4, 2}},
      {"points without position come after the positioned ones",
       {{0.0, 0.0}, {10.0, {}}, {20.0, 30.0}},
       {1, 3, 2}},
      {"from a point without position on to the earliest candidate",
       {{0.0, {}}, {10.0, 100.0}, {20.0, 0.0}},
       {1, 2, 3}},
      {"without any GPS the capture order", {{0.0, {}}, {10.0, {}}, {20.0, {}}}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stations = point_stations(c.points);
    EXPECT_EQ(keys_of(detail::spatial_order({all_of(stations)}, chronological_positions(stations))),
              keys(c.expected));
  }
}

/// Walks a session the plain way, scoring every candidate in full: the reference for the
/// pruned searches of the recommended and the spatial order.
template <typename Score>
std::vector<std::string> plain_walk(const StationOrder& session, Score score) {
  // The first station is fixed as the start and the rest are candidates. The session must not be
  // empty, as front() and begin() + 1 are undefined on an empty vector.
  StationOrder candidates(session.begin() + 1, session.end());
  StationOrder walk{session.front()};
  while (!candidates.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      // The strict comparison keeps the earlier candidate on a tie. Candidates stay in capture
      // order, so equal scores go to the earliest capture, and the pruned searches must break ties
      // the same way.
      if (score(*walk.back(), *candidates[i]) < score(*walk.back(), *candidates[best])) best = i;
    }
    walk.push_back(candidates[best]);
    // Erasing shifts the later candidates down and preserves their order. Swapping with the last
    // element would be faster but would change which candidate wins a tie.
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(best));
  }
  return keys_of(walk);
}

// A pruned search skips candidates it can prove to be worse, and this test shows that it never
// skips the winner. It compares whole walks over 150 random sessions, because one wrong step would
// change everything after it.
TEST(RouteAnalysis, PrunedWalksMatchThePlainSearch) {
  // The fixed seed makes a failing trial repeatable with the same standard library. The
  // distribution's exact results are left to the implementation, so another library may produce
  // other trials.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 150; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<std::vector<RecordSpec>> specs;
    double seconds = 0.0;
    // Gives 3 to 42 points, so there is always a real choice between at least two candidates.
    const int count = 3 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      seconds += std::floor(unit(random) * 4.0) * 20.0;  // Equal times and equal steps happen.
      RecordSpec spec{.id = "r" + std::to_string(i), .seconds = seconds};
      // About four in five points get a position, on a 5 m grid from 0 to 145 m. The coarse grid
      // makes equal distances frequent, which is where a careless pruning limit would pick a
      // different point.
      if (unit(random) < 0.8) spec.north_m = std::floor(unit(random) * 30.0) * 5.0;
      specs.push_back({spec});
    }
    auto stations = make_stations(specs);
    // Spread some points east as well, so that distances are not only latitude differences.
    for (Station& station : stations) {
      // The check for a longitude comes first because the optional is dereferenced below. Points
      // without GPS stay without it and keep testing the mixed case.
      if (station.records[0].longitude && unit(random) < 0.5) {
        *station.records[0].longitude += unit(random) * 0.002;
      }
    }
    const StationIndex positions = chronological_positions(stations);
    const StationOrder session = all_of(stations);

    // The reference uses the same cost function as the real search. A difference can then only
    // come from the search itself, not from the scoring.
    const auto plain_cost = [&](const Station& current, const Station& candidate) {
      return detail::walk_cost(current, candidate, 12.0, 300.0, positions);
    };
    // An unmeasurable distance becomes infinity, so such points lose to each measured one. Two
    // infinities are not less than each other, so among them the earliest capture wins.
    const auto plain_distance = [](const Station& current, const Station& candidate) {
      return detail::station_distance(current, candidate)
          .value_or(std::numeric_limits<double>::infinity());
    };
    EXPECT_EQ(keys_of(detail::recommended_order({session}, 12.0, 300.0, positions)),
              plain_walk(session, plain_cost));
    EXPECT_EQ(keys_of(detail::spatial_order({session}, positions)),
              plain_walk(session, plain_distance));
  }

  // A broken GPS tag beyond the pole: (170°, 0°) lies where (10°, 180°) lies, so the point
  // whose latitude looks far away is the nearest one.
  auto beyond = point_stations({{0.0, 0.0}, {10.0, 0.0}, {20.0, 0.0}});
  // Going up to 170° passes the pole by 80° and comes down at latitude 10° on the opposite
  // meridian. Point 3 is thus 0 m from point 1 and point 2 is 10° away. A limit based on latitude
  // difference alone would see 160° against 10° and discard the right point.
  const std::pair<double, double> tags[] = {{170.0, 0.0}, {160.0, 0.0}, {10.0, 180.0}};
  for (std::size_t i = 0; i < beyond.size(); ++i) {
    beyond[i].records[0].latitude = tags[i].first;
    beyond[i].records[0].longitude = tags[i].second;
  }
  const StationOrder session = all_of(beyond);
  EXPECT_EQ(keys_of(detail::spatial_order({session}, chronological_positions(beyond))),
            keys({1, 3, 2}));
}

// The tested sizes show a short route kept whole up to 8 points, never below 8 for longer ones and
// never above 40. In between it grows with the route: 19 points leave 9.
TEST(RouteAnalysis, ShortOrderSizeAlwaysKeepsEnds) {
  const struct {
    std::size_t n, expected;
  } cases[] = {{1, 1}, {8, 8}, {9, 8}, {10, 8}, {12, 8}, {19, 9}, {90, 40}, {91, 40}, {120, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n);
    std::vector<std::pair<double, std::optional<double>>> points;
    for (std::size_t i = 0; i < c.n; ++i) points.push_back({10.0 * i, std::nullopt});
    const auto stations = point_stations(points);
    // A recommended order that is not the capture order: the short one keeps its sequence.
    StationOrder recommended = all_of(stations);
    // With the order reversed, a selection returned in capture order would fail the checks below.
    // The positions still describe the capture order, so sequence and spacing come from different
    // inputs.
    std::reverse(recommended.begin(), recommended.end());
    const StationOrder short_order =
        detail::short_order(recommended, chronological_positions(stations));
    ASSERT_EQ(short_order.size(), c.expected);
    EXPECT_EQ(short_order.front(), recommended.front());
    EXPECT_EQ(short_order.back(), recommended.back());
    // Numbers must fall along the short order, since the full order was reversed. Selecting points
    // in order of merit and forgetting to restore the sequence would fail here.
    EXPECT_TRUE(
        std::is_sorted(short_order.begin(), short_order.end(),
                       [](const Station* a, const Station* b) { return a->number > b->number; }));
  }
}

TEST(RouteAnalysis, ShortOrderPrefersSpreadThenDetailThenEarlier) {
  // Nine points without GPS, one to drop: spread by capture position picks 5, 3, 7, then the
  // points one place from a selected one. Equal detail drops the latest; more detail keeps it.
  std::vector<std::vector<RecordSpec>> specs;
  for (int i = 0; i < 9; ++i)
    specs.push_back({{.id = "r" + std::to_string(i), .seconds = 10.0 * i}});
  auto stations = make_stations(specs);
  // Returns the number of the first station missing from the short order, or 0 if none is missing,
  // which no station uses. The loop needs references, because the search compares addresses and a
  // copy would never be found.
  const auto dropped = [&] {
    const StationOrder kept =
        detail::short_order(all_of(stations), chronological_positions(stations));
    for (const Station& station : stations) {
      if (std::find(kept.begin(), kept.end(), &station) == kept.end()) return station.number;
    }
    return 0;
  };
  // The ends and the points 5, 3 and 7 take five of the eight places. Points 2, 4, 6 and 8 compete
  // for the other three with equal spacing and equal detail, so the earlier ones win and 8 is left
  // out.
  EXPECT_EQ(dropped(), 8);
  // Point 8 now has the most detail and is chosen first among the four. Points 2 and 4 take the
  // remaining places, and 6 becomes the latest one left.
  stations[7].records[0].edge_score = 90.0;
  EXPECT_EQ(dropped(), 6);

  // With GPS, distance decides before detail: point 2 sits on top of point 1.
  auto placed = point_stations({{0.0, 0.0},
                                {10.0, 0.5},
                                {20.0, 40.0},
                                {30.0, 60.0},
                                {40.0, 80.0},
                                {50.0, 100.0},
                                {60.0, 120.0},
                                {70.0, 140.0},
                                {80.0, 200.0}});
  // Even a very high detail score cannot save point 2, which is 0.5 m from point 1 while the other
  // points are at least 20 m from their neighbours. Detail only decides between equally spread
  // points.
  placed[1].records[0].edge_score = 1000.0;
  const StationOrder kept = detail::short_order(all_of(placed), chronological_positions(placed));
  EXPECT_EQ(std::find(kept.begin(), kept.end(), &placed[1]), kept.end());
}

TEST(RouteAnalysis, ConnectionAndSegmentRows) {
  const auto stations = point_stations({{0.0, 0.0}, {30.0, 6.0}, {1000.0, {}}});
  const StationIndex positions = chronological_positions(stations);
  const Json rows = detail::connection_rows(all_of(stations), 12.0, 300.0, positions);
  // The dumped text is compared because it tells 30.0 from 30, which a comparison by value may
  // treat as equal. A link without a measurable distance carries null, not zero.
  EXPECT_EQ(rows.dump(), Json::parse(R"([
      {"from": "punkt-001", "to": "punkt-002", "timeDeltaSeconds": 30.0, "distanceMeters": 6.0,
       "confidence": 0.753, "confidenceLabel": "hoch"},
      {"from": "punkt-002", "to": "punkt-003", "timeDeltaSeconds": 970.0, "distanceMeters": null,
       "confidence": 0.28, "confidenceLabel": "prüfen"}])")
                             .dump());
  // Rows describe links between two stations, so a single station has none.
  EXPECT_TRUE(detail::connection_rows(pick(stations, {1}), 12.0, 300.0, positions).empty());

  const StationIndex membership{{"punkt-001", 0}, {"punkt-002", 0}, {"punkt-003", 1}};
  // A new segment starts wherever the session changes along the walk. The order 1, 3, 2 passes
  // through sessions 0, 1 and 0, so session 0 appears in two separate segments instead of being
  // merged.
  EXPECT_EQ(detail::segment_rows(pick(stations, {1, 3, 2}), membership).dump(),
            Json::parse(R"([{"number": 1, "stationOrder": ["punkt-001"]},
                            {"number": 2, "stationOrder": ["punkt-003"]},
                            {"number": 3, "stationOrder": ["punkt-002"]}])")
                .dump());
  EXPECT_TRUE(detail::segment_rows({}, membership).empty());
}

TEST(RouteAnalysis, OrderingRecordCountsRouteConnectionsOnly) {
  // Session 0: three points with GPS and a fourth without; session 1: one point an hour later.
  const auto stations = make_stations({
      {{.id = "a", .seconds = 0, .north_m = 0.0}, {.id = "b", .seconds = 20, .north_m = 0.0}},
      {{.id = "c", .seconds = 50, .north_m = 10.004}},
      {{.id = "d", .seconds = 70, .north_m = 20.008}},
      {{.id = "e", .seconds = 500}},
      {{.id = "f", .seconds = 4000}, {.id = "g", .seconds = 4030}},
  });
  const StationIndex positions = chronological_positions(stations);
  // The membership is given by hand, so the split does not depend on the session rules. Only the
  // link from station 4 to 5 crosses from one session to the other.
  const StationIndex membership{
      {"punkt-001", 0}, {"punkt-002", 0}, {"punkt-003", 0}, {"punkt-004", 0}, {"punkt-005", 1}};
  const Json record =
      detail::ordering("segments", all_of(stations), membership, 12.0, 300.0, positions);
  EXPECT_EQ(record["title"], "Rundgang in Aufnahmeabschnitten");
  EXPECT_EQ(record["recommended"], false);
  EXPECT_EQ(record["stationCount"], 5);
  // Images are summed over the stations: 2 + 1 + 1 + 1 + 2.
  EXPECT_EQ(record["imageCount"], 7);
  // 10.0 + 10.0 from the rounded link distances; the link to the point without GPS has none.
  EXPECT_EQ(record["distanceMeters"].dump(), "20.0");
  // Of the four links two have positions on both ends. The count lets a reader judge how much of
  // the route the distance covers.
  EXPECT_EQ(record["measuredLinks"], 2);
  // 500 s in session 0 plus 30 s in session 1; the hour between them does not count.
  EXPECT_EQ(record["timeSpanSeconds"].dump(), "530.0");
  EXPECT_EQ(record["sessionBreaks"], 1);
  EXPECT_EQ(record["connections"].size(), 4u);
  // The break stays in the list of connections and is flagged there, though the totals leave it
  // out.
  EXPECT_EQ(record["connections"][3]["sessionBreak"], true);
  EXPECT_EQ(record["segments"].size(), 2u);
  // Route links 0.675, 0.702 and 0.29 (430 s without position); the break is left out.
  EXPECT_EQ(record["uncertainLinks"], 1);
  // The mean of the three rounded link scores: (0.675 + 0.702 + 0.29) / 3 is 0.5557, shown as
  // 0.556. Only 0.29 lies below the medium limit of 0.42, so one link counts as uncertain.
  EXPECT_EQ(record["confidence"].dump(), "0.556");
}

TEST(RouteAnalysis, OrderingRecordWithoutRouteConnections) {
  // A walk can lack route links because it has one station or because its only link is a session
  // break. Both must give the same neutral totals without dividing by a link count of zero.
  const struct {
    const char* name;
    std::vector<int> order;
    StationIndex membership;
    std::size_t session_breaks;
  } cases[] = {
      {"one capture point", {1}, {{"punkt-001", 0}, {"punkt-002", 1}}, 0},
      {"only a session break", {1, 2}, {{"punkt-001", 0}, {"punkt-002", 1}}, 1},
  };
  const auto stations = point_stations({{0.0, 0.0}, {5000.0, 900.0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = detail::ordering("chronological", pick(stations, c.order), c.membership,
                                         12.0, 300.0, chronological_positions(stations));
    EXPECT_EQ(record["distanceMeters"].dump(), "0");  // The integer, not 0.0.
    EXPECT_EQ(record["measuredLinks"], 0);
    // With no link to doubt the confidence is full, not zero.
    EXPECT_EQ(record["confidence"].dump(), "1.0");
    EXPECT_EQ(record["uncertainLinks"], 0);
    EXPECT_EQ(record["timeSpanSeconds"].dump(), "0.0");
    EXPECT_EQ(record["sessionBreaks"], c.session_breaks);
    // Each station here forms its own segment: one for the single point, two when the break
    // separates them.
    EXPECT_EQ(record["segments"].size(), c.order.size());
    // The index is only valid when a connection exists, so the single-station case skips it. The
    // break itself is labelled for checking even though it does not lower the confidence.
    if (c.session_breaks > 0) EXPECT_EQ(record["connections"][0]["confidenceLabel"], "prüfen");
  }
}

// ---- The analysis document ----

TEST(RouteAnalysis, OneRecordDocument) {
  // Both numbers test rounding to two decimals. The double nearest to 2.675 lies slightly below it
  // and becomes 2.67. The value 0.125 is exact, so it is a true tie and goes to the even digit,
  // 0.12.
  const Json document = analyze_routes({make_record({.id = "r0010001",
                                                     .brightness = 2.675,
                                                     .edge_score = 0.125,
                                                     .warnings = {"Zeit aus Datei"}})});
  // With one station each strategy gives the same walk, so the five orderings share this tail and
  // differ only in id, title, description and the recommended flag.
  const std::string ordering_tail = R"(
      "stationOrder": ["punkt-001"], "stationCount": 1, "imageCount": 1, "distanceMeters": 0,
      "measuredLinks": 0, "timeSpanSeconds": 0.0, "confidence": 1.0, "uncertainLinks": 0,
      "sessionBreaks": 0, "connections": [],
      "segments": [{"number": 1, "stationOrder": ["punkt-001"]}]})";
  const std::string expected = R"({
    "schemaVersion": 3,
    "generatedAt": "",
    "method": {
      "stationGapSeconds": 300.0, "locationGapSeconds": 300.0, "locationMinimumImages": 2,
      "stationRadiusMeters": 12.0, "sessionGapSeconds": 300.0, "timelapseGapSeconds": 0.0,
      "timelapseDetection": true, "timelapseMinimumImages": 10,
      "timelapseIntervalTolerancePercent": 50.0, "timelapsePlaybackFps": 10.0,
      "grouping": "Aufnahmeorte aus EXIF-Zeit, GPS-Abstand und unterschiedlichen Blickwinkeln; Zeitraffer aus gleichartigem Blickwinkel und regelmäßigem Aufnahmeintervall",
      "gpsNote": "GPS in Gebäuden kann streuen und ist keine Vermessung."
    },
    "stats": {
      "images": 1, "stations": 1, "proposals": 0, "locationProposals": 0,
      "timelapseProposals": 0, "timelapses": 0, "proposalImages": 0, "unqualifiedImages": 1,
      "sessions": 1, "gpsImages": 0, "gpsCoveragePercent": 0.0, "timeGapMedianSeconds": 0.0,
      "timeGap95Seconds": 0.0, "gpsStepMedianMeters": null, "gpsStep95Meters": null
    },
    "recommendedStrategy": "recommended",
    "stations": [{
      "key": "punkt-001", "chronologicalIndex": 1, "sceneIds": ["r0010001"],
      "files": ["r0010001.JPG"],
      "images": [{
        "sceneId": "r0010001", "file": "r0010001.JPG", "relativePath": "r0010001.JPG",
        "thumbnail": "thumbnails/r0010001.jpg", "preview": "previews/r0010001.jpg",
        "capturedAt": "2024-01-21T10:00:00.000", "latitude": null, "longitude": null,
        "brightness": 2.67, "edgeScore": 0.12, "warnings": ["Zeit aus Datei"]
      }],
      "imageCount": 1, "capturedStart": "2024-01-21T10:00:00.000",
      "capturedEnd": "2024-01-21T10:00:00.000", "latitude": null, "longitude": null,
      "altitudeMeters": null, "brightness": 2.67, "edgeScore": 0.12,
      "warnings": ["Zeit aus Datei"], "session": 1, "thumbnail": "thumbnails/r0010001.jpg",
      "timelapses": [], "proposalIds": []
    }],
    "proposals": [],
    "dateSections": [],
    "orderings": [
      {"id": "recommended", "title": "Empfohlener Zeit-/GPS-Rundgang",
       "description": "Verbindet räumliche Nähe, Aufnahmezeit und Kamerareihenfolge. Unsichere Übergänge bleiben sichtbar.",
       "recommended": true,)" + ordering_tail +
                               R"(,
      {"id": "chronological", "title": "Ursprüngliche Aufnahmeroute",
       "description": "Folgt exakt dem tatsächlichen Aufnahmezeitpunkt und verändert die ursprüngliche Begehung nicht.",
       "recommended": false,)" +
                               ordering_tail + R"(,
      {"id": "spatial", "title": "Räumlich kurzer Rundgang",
       "description": "Bevorzugt innerhalb jedes Aufnahmeabschnitts die jeweils nächstgelegene GPS-Position.",
       "recommended": false,)" +
                               ordering_tail + R"(,
      {"id": "segments", "title": "Rundgang in Aufnahmeabschnitten",
       "description": "Teilt die ursprüngliche Begehung an längeren Pausen oder deutlichen Ortswechseln in handliche Abschnitte.",
       "recommended": false,)" +
                               ordering_tail + R"(,
      {"id": "short", "title": "Kurzer Überblick",
       "description": "Wählt räumlich verteilte, detailreiche Aufnahmepunkte für einen schnellen Überblick.",
       "recommended": false,)" +
                               ordering_tail + R"(
    ]
  })";
  // Both sides pass through the same blanking and dumping, so the whole document is compared,
  // including unexpected extra fields.
  EXPECT_EQ(comparable(document), comparable(Json::parse(expected)));
}

TEST(RouteAnalysis, ProposalsAreNumberedByDetectionAndListedByStart) {
  // Times are seconds relative to 10:00:00 on 2024-01-21. Pauses inside each group stay below 300
  // s and so do not open a new station, while the groups lie about an hour and a day apart.
  std::vector<RecordSpec> specs;
  const auto add_series = [&specs](const std::string& prefix, double start, int count,
                                   double interval) {
    for (int i = 0; i < count; ++i) {
      // The ids start at 10 so that they stay two digits wide and sort as text in capture order.
      // The shared hash and the fixed interval make the series a timelapse.
      specs.push_back({.id = prefix + std::to_string(10 + i),
                       .seconds = start + interval * i,
                       .hash = "00000000000000ff"});
    }
  };
  // punkt-001: a location at 09:58 and a timelapse from 10:00.
  specs.push_back({.id = "a1", .seconds = -120});
  specs.push_back({.id = "a2", .seconds = -100});
  add_series("t", 0, 11, 10.0);
  // punkt-002 from 11:00: a single image, a timelapse, then a location.
  specs.push_back({.id = "b1", .seconds = 3600});
  // Runs from 11:03:00 to 11:08:00, as ten steps of 30 s are 300 s. It starts 180 s after the
  // single image and ends 120 s before the location, so all three parts stay in one station.
  add_series("u", 3780, 11, 30.0);
  specs.push_back({.id = "b2", .seconds = 4200});
  specs.push_back({.id = "b3", .seconds = 4200});
  // punkt-003 the next day: only a timelapse.
  add_series("v", 86400, 10, 5.0);

  const Json document = analyze_routes(make_records(specs));
  const Json& proposals = document["proposals"];
  std::vector<std::string> ids;
  for (const Json& proposal : proposals) ids.push_back(proposal["id"]);
  // Numbers are kept separately for each kind, so punkt-001 has a 01 of both. In punkt-002 the
  // only listed location is 02, with b1 alone in the group before it, so an id number is not a
  // count of listed proposals.
  EXPECT_EQ(ids, (std::vector<std::string>{"aufnahmeort-punkt-001-01", "zeitraffer-punkt-001-01",
                                           "zeitraffer-punkt-002-01", "aufnahmeort-punkt-002-02",
                                           "zeitraffer-punkt-003-01"}));
  EXPECT_EQ(proposals[0]["title"], "Aufnahmeort 001");
  EXPECT_EQ(proposals[0]["timeLabel"], "09:58:00–09:58:20");
  EXPECT_EQ(proposals[1]["title"], "Zeitraffer 001");
  EXPECT_EQ(proposals[1]["timeLabel"], "10:00:00–10:01:40");
  EXPECT_EQ(proposals[3]["title"], "Aufnahmeort 002");
  EXPECT_EQ(proposals[3]["timeLabel"], "11:10:00");  // Both images at the same moment.
  EXPECT_EQ(proposals[4]["title"], "Zeitraffer 003");
  EXPECT_EQ(proposals[4]["date"], "2024-01-22");
  EXPECT_EQ(proposals[4]["dateLabel"], "22.01.2024");

  const Json& timelapse = proposals[1];
  EXPECT_EQ(timelapse["imageCount"], 11);
  EXPECT_EQ(timelapse["frameCount"], 11);
  EXPECT_EQ(timelapse["averageIntervalSeconds"].dump(), "10.0");
  EXPECT_EQ(timelapse["intervalVariationPercent"].dump(), "0.0");
  EXPECT_EQ(timelapse["playbackFps"].dump(), "10.0");
  EXPECT_EQ(timelapse["previewMode"], "gif");
  EXPECT_TRUE(timelapse["asset"].is_null());
  // The station lists its images in capture order, so the two images of the location come first
  // and the first frame is at index 2. The proposal must repeat that image entry unchanged.
  EXPECT_EQ(timelapse["images"][0], document["stations"][0]["images"][2]);

  const Json& first = document["stations"][0];
  EXPECT_EQ(first["timelapses"].size(), 1u);
  // The station embeds the full timelapse, while proposalIds only refers to proposals by id. Both
  // views must agree.
  EXPECT_EQ(first["timelapses"][0], timelapse);
  EXPECT_EQ(first["proposalIds"],
            Json::parse(R"(["aufnahmeort-punkt-001-01", "zeitraffer-punkt-001-01"])"));
  EXPECT_EQ(document["stations"][2]["proposalIds"], Json::parse(R"(["zeitraffer-punkt-003-01"])"));

  // A section spans its proposals, not its station: the second starts at 11:03 with the timelapse
  // and not at 11:00 with the single image. Its running number follows the session and does not
  // restart with a new date.
  EXPECT_EQ(document["dateSections"].dump(), Json::parse(R"([
      {"id": "2024-01-21-abschnitt-001", "date": "2024-01-21", "dateLabel": "21.01.2024",
       "session": 1, "capturedStart": "2024-01-21T09:58:00.000",
       "capturedEnd": "2024-01-21T10:01:40.000",
       "proposalIds": ["aufnahmeort-punkt-001-01", "zeitraffer-punkt-001-01"],
       "locationCount": 1, "timelapseCount": 1},
      {"id": "2024-01-21-abschnitt-002", "date": "2024-01-21", "dateLabel": "21.01.2024",
       "session": 2, "capturedStart": "2024-01-21T11:03:00.000",
       "capturedEnd": "2024-01-21T11:10:00.000",
       "proposalIds": ["zeitraffer-punkt-002-01", "aufnahmeort-punkt-002-02"],
       "locationCount": 1, "timelapseCount": 1},
      {"id": "2024-01-22-abschnitt-003", "date": "2024-01-22", "dateLabel": "22.01.2024",
       "session": 3, "capturedStart": "2024-01-22T10:00:00.000",
       "capturedEnd": "2024-01-22T10:00:45.000", "proposalIds": ["zeitraffer-punkt-003-01"],
       "locationCount": 0, "timelapseCount": 1}])")
                                                 .dump());

  const Json& stats = document["stats"];
  EXPECT_EQ(stats["proposals"], 5);
  EXPECT_EQ(stats["locationProposals"], 2);
  EXPECT_EQ(stats["timelapseProposals"], 3);
  EXPECT_EQ(stats["timelapses"], 3);
  // The proposals hold 2 + 11 + 11 + 2 + 10 images. Together with the one unqualified image that
  // accounts for all 37 records.
  EXPECT_EQ(stats["proposalImages"], 36);
  EXPECT_EQ(stats["unqualifiedImages"], 1);  // b1, alone in its time-gap group.
  EXPECT_EQ(stats["sessions"], 3);
}

TEST(RouteAnalysis, TimelapseOptions) {
  std::vector<RecordSpec> specs;
  // Eleven evenly spaced images are one more than the minimum of 10 and one fewer than 12, so the
  // series tells both limits apart.
  for (int i = 0; i < 11; ++i) {
    specs.push_back({.id = "t" + std::to_string(10 + i), .seconds = 10.0 * i, .hash = kHashZero});
  }
  // The document reports the values in effect, not the values asked for. A minimum of 4 rises to
  // 10, a negative tolerance becomes 0.0 and a zero rate becomes 0.1. With zero tolerance the
  // series still qualifies, because its intervals are exactly equal.
  const struct {
    const char* name;
    RouteAnalysisOptions options;
    int reported_minimum;
    const char* reported_tolerance;
    const char* reported_fps;
    int timelapses;
  } cases[] = {
      {"detection off", {.detect_timelapses = false}, 10, "50.0", "10.0", 0},
      {"a minimum of 4 is used as 10", {.timelapse_min_images = 4}, 10, "50.0", "10.0", 1},
      {"a minimum of 12 is used as 12", {.timelapse_min_images = 12}, 12, "50.0", "10.0", 0},
      {"negative tolerance and zero rate are raised",
       {.timelapse_interval_tolerance_percent = -5.0, .timelapse_playback_fps = 0.0},
       10,
       "0.0",
       "0.1",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json document = analyze_routes(make_records(specs), c.options);
    const Json& method = document["method"];
    EXPECT_EQ(method["timelapseDetection"], c.options.detect_timelapses);
    EXPECT_EQ(method["timelapseMinimumImages"].dump(), std::to_string(c.reported_minimum));
    EXPECT_EQ(method["timelapseIntervalTolerancePercent"].dump(), c.reported_tolerance);
    EXPECT_EQ(method["timelapsePlaybackFps"].dump(), c.reported_fps);
    EXPECT_EQ(document["stats"]["timelapses"], c.timelapses);
    if (c.timelapses > 0) {
      // The proposal must carry the corrected rate too, so that it does not contradict the method
      // section.
      EXPECT_EQ(document["proposals"][0]["playbackFps"].dump(), c.reported_fps);
    } else {
      // Without a timelapse the images are all alike: no location either.
      EXPECT_TRUE(document["proposals"].empty());
    }
  }
}

TEST(RouteAnalysis, StatsFromNeighbouringRecords) {
  // Gaps 10, 10, 15, 5, 30, 1 s; GPS on the first three records only (steps 5 m and 3 m).
  const Json document = analyze_routes(make_records({
      {.id = "a", .seconds = 0, .north_m = 0.0},
      {.id = "b", .seconds = 10, .north_m = 5.0},
      {.id = "c", .seconds = 20, .north_m = 8.0},
      {.id = "d", .seconds = 35},
      {.id = "e", .seconds = 40},
      {.id = "f", .seconds = 70},
      {.id = "g", .seconds = 71},
  }));
  const Json& stats = document["stats"];
  EXPECT_EQ(stats["images"], 7);
  EXPECT_EQ(stats["gpsImages"], 3);
  // Three of seven images have a position: 42.857 percent, rounded to one decimal.
  EXPECT_EQ(stats["gpsCoveragePercent"].dump(), "42.9");
  // Sorted, the gaps are 1, 5, 10, 10, 15 and 30. The index for 0.5 is 2.5, rounded to the even 2,
  // and the value there is 10. For 0.95 it is 4.75, rounded to 5, which picks 30.
  EXPECT_EQ(stats["timeGapMedianSeconds"].dump(), "10.0");
  EXPECT_EQ(stats["timeGap95Seconds"].dump(), "30.0");
  EXPECT_EQ(stats["gpsStepMedianMeters"].dump(), "3.0");  // Index round(0.5) = 0 of [3, 5].
  // Steps count only between neighbouring records that both have a position, so the move from the
  // third to the fourth record is not measured. Index 0.95 rounds to 1, the larger step.
  EXPECT_EQ(stats["gpsStep95Meters"].dump(), "5.0");
}

TEST(RouteAnalysis, TimeForms) {
  ImageRecord record = make_record({.id = "r1", .north_m = 0.0});
  record.latitude = 48.1234567891;
  record.captured_at += std::chrono::microseconds(999999);  // Cut, never rounded up.
  RouteAnalysisOptions options;
  // The clock is pinned, so the timestamp can be predicted. The extra 700 ms must vanish, as the
  // pattern below allows no fraction of a second.
  options.generated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1705828530)) +
                         std::chrono::milliseconds(700);
  const Json document = analyze_routes({record}, options);
  const std::string generated = document["generatedAt"];
  EXPECT_TRUE(
      std::regex_match(generated, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << generated;
  // The text depends on the time zone of the machine, so it cannot be a literal. The same instant
  // is formatted again through an injected clock, and the pattern above checks the shape
  // independently.
  EXPECT_EQ(generated, now_iso_offset([&] { return *options.generated_at; }));
  EXPECT_EQ(document["stations"][0]["capturedStart"], "2024-01-21T10:00:00.999");
  // Coordinates are rounded to eight decimals, in the image entry and in the station's median
  // alike.
  EXPECT_EQ(document["stations"][0]["images"][0]["latitude"].dump(), "48.12345679");
  EXPECT_EQ(document["stations"][0]["latitude"].dump(), "48.12345679");
}

TEST(RouteAnalysis, RecommendedOrderInTheDocument) {
  // The same layout as in the greedy test, now starting from records. The neighbours are 20 m and
  // 17 m apart, beyond the 12 m radius, so each record becomes its own station. The pauses of 30 s
  // and 60 s do not exceed 60 s, so all three stay in one session.
  const Json document = analyze_routes(make_records({{.id = "a", .seconds = 0, .north_m = 0.0},
                                                     {.id = "b", .seconds = 30, .north_m = 20.0},
                                                     {.id = "c", .seconds = 90, .north_m = 3.0}}));
  const Json& orderings = document["orderings"];
  ASSERT_EQ(orderings.size(), ROUTE_STRATEGIES.size());
  EXPECT_EQ(orderings[0]["stationOrder"], Json(keys({1, 3, 2})));
  EXPECT_EQ(orderings[0]["confidence"].dump(), "0.582");
  EXPECT_EQ(orderings[1]["stationOrder"], Json(keys({1, 2, 3})));
  EXPECT_EQ(orderings[1]["confidence"].dump(), "0.523");
  // Capture order and segments differ only in their describing fields.
  for (const char* key : {"stationOrder", "connections", "segments", "distanceMeters"}) {
    // Both start from the capture order, so their walks and totals have to match. Listing the
    // fields avoids the id, title and description, which differ on purpose.
    EXPECT_EQ(orderings[1][key], orderings[3][key]) << key;
  }
}

TEST(RouteAnalysis, FailuresAndLookups) {
  try {
    analyze_routes({});
    // Reached only if the call returns normally. Without it a missing exception would let the test
    // pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Für die Rundgangsanalyse sind Bilder erforderlich.");
    EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
  }

  const Json document = analyze_routes({make_record({.id = "r1"})});
  // Comparing addresses proves that the lookup returns a reference into the document and not a
  // copy. The document therefore has to outlive the result.
  EXPECT_EQ(&ordering_by_id(document, "short"), &document["orderings"][4]);
  // The proposal lookup also accepts the id of an ordering and then returns that ordering.
  EXPECT_EQ(&proposal_by_id(document, "spatial"), &document["orderings"][2]);

  // The message lists the available ids in document order. An analysis without orderings must give
  // the same error with an empty list, not fail on the missing field.
  const struct {
    Json analysis;
    const char* message;
  } cases[] = {
      {document,
       "Unbekannte Rundgangsvariante 'kurz'. Verfügbar: recommended, chronological, spatial, "
       "segments, short"},
      {Json::object(), "Unbekannte Rundgangsvariante 'kurz'. Verfügbar: "},
  };
  for (const auto& c : cases) {
    using Lookup = const Json& (*)(const Json&, const std::string&);
    // Converting both functions to one pointer type lets the same checks run on each, so their
    // error text and kind cannot drift apart.
    for (const Lookup lookup : {Lookup{&ordering_by_id}, Lookup{&proposal_by_id}}) {
      try {
        lookup(c.analysis, "kurz");
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.kind(), ErrorKind::invalid_value);
      }
    }
  }
}

}  // namespace
}  // namespace kalvo_tour
