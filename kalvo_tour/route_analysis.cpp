/*
 * Turns image records into one JSON document of capture points, photo proposals and alternative
 * walking orders. The records are grouped into stations and split into sessions. A walk by time
 * and distance is weighed against the capture order to give the recommended order, from which the
 * short order is thinned out, while the spatial order goes by distance alone. A second pass over
 * the stations in capture order makes the timelapse and location proposals, with one running tally
 * numbering them. Orders, sessions and facts hold pointers into a single station vector, which has
 * to outlive them and must not grow. The functions in detail run the same steps on tables of their
 * own.
 */
#include "kalvo_tour/route_analysis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <unordered_set>

#include "kalvo_tour/proposal_classifier.hpp"
#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/numbers.hpp"

namespace kalvo_tour {
namespace {

// A link is uncertain strictly below this value; exactly 0.42 already gets the middle label.
constexpr double kUncertainConfidence = 0.42;
// Inclusive lower bound of the best label: 0.68 is "hoch", 0.679 is "mittel".
constexpr double kHighConfidence = 0.68;
constexpr int kLocationMinimumImages = 2;
// Smaller option values are raised to this in effective(), so asking for 3 images still requires
// 10.
constexpr int kTimelapseMinimumFloor = 10;

/// What the orderings need of a station, worked out once so that pair loops stay cheap.
struct StationFacts {
  // Not owned: the station has to stay alive and at the same address as long as the facts are
  // used.
  const Station* station = nullptr;
  std::size_t position = 0;  ///< Chronological position.
  // When false, the three numbers below are mere 0.0 fillers, not a point on the equator, so test
  // this before reading them.
  bool has_coordinates = false;
  double latitude = 0.0;  ///< Median latitude, when has_coordinates.
  double longitude = 0.0;
  // Kept because the same station is measured against many others and its cosine never changes.
  double latitude_cosine = 0.0;
  // Capture time of the first record, and below it that of the last one; they bound the station's
  // visit only if its records are in time order.
  LocalTime first{};
  LocalTime last{};
};

// The station has to be entered under its key beforehand; at() throws for a missing key instead of
// passing it off as position 0.
std::size_t index_of(const StationIndex& index, const Station& station) {
  return index.at(station.key);
}

// The station needs at least one record, because front() and back() are read without a check.
StationFacts facts_of(const Station& station, std::size_t position) {
  const auto coordinates = detail::station_coordinates(station);
  return StationFacts{
      .station = &station,
      .position = position,
      .has_coordinates = coordinates.has_value(),
      .latitude = coordinates ? coordinates->first : 0.0,
      .longitude = coordinates ? coordinates->second : 0.0,
      .latitude_cosine = coordinates ? detail::latitude_cosine(coordinates->first) : 0.0,
      .first = station.records.front().captured_at,
      .last = station.records.back().captured_at};
}

StationFacts facts_of(const Station& station, const StationIndex& positions) {
  return facts_of(station, index_of(positions, station));
}

/// The facts of every station an analysis step looks at, worked out once per step (or once per
/// analysis) instead of once per pair.
class FactsTable {
 public:
  // Keyed by address, so a later lookup succeeds only for these very Station objects, not for
  // copies with the same key.
  FactsTable(const StationOrder& stations, const StationIndex& positions) {
    table_.reserve(stations.size());
    for (const Station* station : stations) table_.emplace(station, facts_of(*station, positions));
  }
  // Throws for a station that was not listed at construction. The reference stays valid as long as
  // the table does, since nothing is added afterwards.
  const StationFacts& operator[](const Station* station) const { return table_.at(station); }

  // Hands out copies, so that walk_session can erase from the list while the table stays whole.
  std::vector<StationFacts> of(const StationOrder& order) const {
    std::vector<StationFacts> facts;
    facts.reserve(order.size());
    for (const Station* station : order) facts.push_back((*this)[station]);
    return facts;
  }

 private:
  std::unordered_map<const Station*, StationFacts> table_;
};

StationOrder concatenated(const std::vector<StationOrder>& sessions) {
  StationOrder all;
  for (const StationOrder& session : sessions)
    all.insert(all.end(), session.begin(), session.end());
  return all;
}

// No value means the distance is unknown, which callers must keep apart from 0 metres.
std::optional<double> distance(const StationFacts& left, const StationFacts& right) {
  if (!left.has_coordinates || !right.has_coordinates) return std::nullopt;
  return detail::haversine_with_cosines(left.latitude, left.longitude, left.latitude_cosine,
                                        right.latitude, right.longitude, right.latitude_cosine);
}

// Runs from the last image on the left to the first on the right, so direction matters: with A
// from 10:00 to 10:10 and B from 10:12 to 10:20, A to B is 2 minutes but B to A is 20. The
// absolute value covers walks that go back in time.
double time_step(const StationFacts& left, const StationFacts& right) {
  return std::fabs(seconds_between(left.last, right.first));
}

// The positions are unsigned, so the smaller is always subtracted from the larger; otherwise the
// difference would wrap to a huge number.
double position_gap(const StationFacts& left, const StationFacts& right) {
  return left.position > right.position ? static_cast<double>(left.position - right.position)
                                        : static_cast<double>(right.position - left.position);
}

// Blends closeness in time, in capture sequence and, where known, in space into a value from 0 to
// 1. With a session gap of 900 s the time scale is 300 s, so chronological neighbours 300 s apart
// without GPS score 0.72 × 0.368 + 0.28 = 0.545, which is "mittel".
double confidence(const StationFacts& left, const StationFacts& right, double station_radius_m,
                  double session_gap_seconds) {
  // The floor of 60 s keeps the divisor positive when the session gap is tiny or zero.
  const double time = std::exp(-time_step(left, right) / std::max(60.0, session_gap_seconds / 3.0));
  // Direct neighbours give 1.0, stations four positions apart 0.25; the inner maximum also
  // prevents a division by zero for a station paired with itself.
  const double sequence = 1.0 / std::max(1.0, position_gap(left, right));
  const std::optional<double> metres = distance(left, right);
  double value;
  if (!metres) {
    // The weights add up to 1 here as in the other branch, so links without GPS can still reach
    // full confidence.
    value = 0.72 * time + 0.28 * sequence;
  } else {
    // Falls to 0.368 at one and a half station radii, for example at 30 m with a radius of 20 m.
    const double spatial = std::exp(-*metres / std::max(1.0, station_radius_m * 1.5));
    value = (0.55 * spatial + 0.35 * time) + 0.1 * sequence;
  }
  // Rounded before anyone compares it: 0.4196 becomes 0.42 and no longer counts as uncertain.
  // Labels, counts and the JSON therefore rest on the same number.
  return round_to(std::clamp(value, 0.0, 1.0), 3);
}

/// Cost of walking from `current` to `candidate` in the greedy recommended order. When even a
/// zero distance could not bring the cost below `to_beat`, that lower bound is returned instead
/// and the distance is never computed.
double cost_between(const StationFacts& current, const StationFacts& candidate,
                    double station_radius_m, double session_gap_seconds,
                    double to_beat = std::numeric_limits<double>::infinity()) {
  // Capped at 4 so that one long pause cannot drown the other terms; with a session gap of 900 s
  // the cap is reached at 1200 s.
  const double time_cost =
      std::min(4.0, time_step(current, candidate) / std::max(30.0, session_gap_seconds / 3.0));
  // Six positions cost 1, and the cap is reached at 24.
  const double sequence_cost = std::min(4.0, position_gap(current, candidate) / 6.0);
  // Rounded addition is monotone, so the full cost is never below this bound.
  const double lower_bound = 0.35 * time_cost + 0.1 * sequence_cost;
  // A tie may return early too, because walk_session replaces its best candidate only on a
  // strictly smaller value.
  if (lower_bound >= to_beat) return lower_bound;
  const std::optional<double> metres = distance(current, candidate);
  // An unknown distance costs as much as 1.25 radii. All else equal, a station without GPS thus
  // loses to one within the radius but beats one two radii away.
  const double distance_cost =
      metres ? std::min(4.0, *metres / std::max(1.0, station_radius_m)) : 1.25;
  return (0.55 * distance_cost + 0.35 * time_cost) + 0.1 * sequence_cost;
}

/// Walks a session from its first capture point, always on to the candidate with the smallest
/// score. `score(current, candidate, to_beat)` may answer any value not below `to_beat` for a
/// candidate that cannot win. Candidates stay in chronological order and only a strictly smaller
/// score replaces the best, so ties go to the earlier capture point.
template <typename Score>
void walk_session(const StationOrder& session, const FactsTable& table, Score score,
                  StationOrder& out) {
  // Protects the front() below; an empty session adds nothing to the output.
  if (session.empty()) return;
  std::vector<StationFacts> candidates = table.of(session);
  // Has to be a copy: the erase that follows shifts the elements, and a reference would then show
  // a different station.
  StationFacts current = candidates.front();
  candidates.erase(candidates.begin());
  out.push_back(current.station);
  while (!candidates.empty()) {
    std::size_t best = 0;
    // With an infinite value to beat no shortcut applies, so the first candidate gets its real
    // score as the yardstick for the rest.
    double best_score = score(current, candidates[0], std::numeric_limits<double>::infinity());
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      // The best score so far is passed along so that a hopeless candidate can be answered with a
      // cheap bound, which then loses the comparison below.
      const double value = score(current, candidates[i], best_score);
      if (value < best_score) {
        best = i;
        best_score = value;
      }
    }
    current = candidates[best];
    // Erasing keeps the remaining candidates in order; swapping in the last one would be quicker
    // but would break the rule for ties.
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(best));
    out.push_back(current.station);
  }
}

struct ConfidenceSummary {
  // Stays 1.0 for orders with fewer than two stations, where there is no link to doubt.
  double mean = 1.0;
  std::size_t uncertain = 0;
};

/// Mean confidence and uncertain links over every link of `order`, session breaks included.
ConfidenceSummary summarize_links(const StationOrder& order, const FactsTable& table,
                                  double station_radius_m, double session_gap_seconds) {
  ConfidenceSummary summary;
  if (order.size() < 2) return summary;
  double sum = 0.0;
  for (std::size_t i = 1; i < order.size(); ++i) {
    const double value =
        confidence(table[order[i - 1]], table[order[i]], station_radius_m, session_gap_seconds);
    sum += value;
    if (value < kUncertainConfidence) ++summary.uncertain;
  }
  // The early return above guarantees at least two stations, so the divisor is at least 1.
  summary.mean = sum / static_cast<double>(order.size() - 1);
  return summary;
}

// Averages whichever member the pointer selects. The list must not be empty, as 0.0 / 0.0 would
// give NaN.
double mean_of(const std::vector<ImageRecord>& records, double ImageRecord::*field) {
  double sum = 0.0;
  for (const ImageRecord& record : records) sum += record.*field;
  return sum / static_cast<double>(records.size());
}

// An unknown value becomes null, so that readers of the JSON can tell it from a measured 0.
Json rounded_or_null(const std::optional<double>& value, int digits) {
  return value ? Json(round_to(*value, digits)) : Json(nullptr);
}

/// Appends a member without looking for an existing one: every builder here writes each key
/// once, in document order.
void put(Json& object, const char* key, Json value) {
  // A key written twice would stand in the object twice, and a value that is not an object makes
  // get_ref throw.
  object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

/// An empty object with room for `keys` members. Object members live in a vector whose
/// elements cannot be moved (their keys are const), so growing it would deep-copy every
/// member already in place; rows that hold large lists must not grow.
Json object_with_room(std::size_t keys) {
  Json object = Json::object();
  // The number has to cover members added later by other functions as well, not just those the
  // creating function writes.
  object.get_ref<Json::object_t&>().reserve(keys);
  return object;
}

// ---- Orderings on a facts table; the detail functions wrap them. ----

StationOrder greedy_order(const std::vector<StationOrder>& sessions, const FactsTable& table,
                          double station_radius_m, double session_gap_seconds) {
  StationOrder order;
  const auto cost = [&](const StationFacts& current, const StationFacts& candidate,
                        double to_beat) {
    return cost_between(current, candidate, station_radius_m, session_gap_seconds, to_beat);
  };
  for (const StationOrder& session : sessions) {
    // With one or two stations there is nothing to choose: the walk starts at the first and only
    // one can follow.
    if (session.size() <= 2) {
      order.insert(order.end(), session.begin(), session.end());
    } else {
      walk_session(session, table, cost, order);
    }
  }
  return order;
}

// Lets the greedy walk stand unless it is clearly less plausible than the order of capture.
StationOrder final_order(const StationOrder& greedy, const StationOrder& chronological,
                         const FactsTable& table, double station_radius_m,
                         double session_gap_seconds) {
  const ConfidenceSummary walked =
      summarize_links(greedy, table, station_radius_m, session_gap_seconds);
  const ConfidenceSummary captured =
      summarize_links(chronological, table, station_radius_m, session_gap_seconds);
  // If the capture order has a mean of 0.70 and 3 uncertain links, a walk with 0.68 and 5 is kept,
  // whereas a mean of 0.66 or a sixth uncertain link brings the capture order back.
  if (walked.mean < captured.mean - 0.03 || walked.uncertain > captured.uncertain + 2) {
    return chronological;
  }
  return greedy;
}

/// Metres along a meridian per degree of latitude difference.
constexpr double kMetresPerLatitudeDegree = 6371000.0 * std::numbers::pi / 180.0;

// Goes by distance alone within each session; capture time matters only through the starting point
// and ties.
StationOrder nearest_neighbour_order(const std::vector<StationOrder>& sessions,
                                     const FactsTable& table) {
  StationOrder order;
  const auto nearness = [](const StationFacts& current, const StationFacts& candidate,
                           double to_beat) {
    // Infinity never beats infinity, so from a station without coordinates the walk simply goes on
    // to the earliest one left. From a located station, those without coordinates come last.
    if (!current.has_coordinates || !candidate.has_coordinates) {
      return std::numeric_limits<double>::infinity();
    }
    // No great circle is shorter than the latitude difference alone; the margin keeps the
    // bound below the computed distance whatever its last bits. That holds only for latitudes
    // on the globe: a broken GPS tag beyond ±90° can lie closer than its latitude says.
    if (std::fabs(current.latitude) <= 90.0 && std::fabs(candidate.latitude) <= 90.0) {
      // One degree is about 111195 m, so a latitude difference of 0.001° already means some 111 m.
      // If the best candidate so far is 80 m away, the trigonometry can be skipped.
      const double bound = kMetresPerLatitudeDegree *
                           std::fabs(candidate.latitude - current.latitude) * (1.0 - 1e-6);
      if (bound >= to_beat) return bound;
    }
    // Dereferencing is sound because both sides were found to have coordinates above.
    return *distance(current, candidate);
  };
  for (const StationOrder& session : sessions) walk_session(session, table, nearness, order);
  return order;
}

StationOrder overview_order(const StationOrder& recommended, const FactsTable& table) {
  const std::size_t n = recommended.size();
  // Short walks are kept whole. This also guarantees that the two ends used below exist and are
  // distinct entries.
  if (n <= 8) return recommended;
  // About 45 percent of the stations, but at least 8 and at most 40: 10 stations give 8, 40 give
  // 18 and 100 give 40.
  const auto target = static_cast<std::size_t>(std::min<std::int64_t>(
      40, std::max<std::int64_t>(8, round_int(static_cast<double>(n) * 0.45))));

  struct Candidate {
    const StationFacts* facts = nullptr;
    double quality = 0.0;
    std::optional<double> nearest_metres;  ///< To a selected point with a known distance.
    // Smallest gap in chronological positions to a selected point. It is finite once the two ends
    // have been taken into account, and stands in when no distance is known.
    double nearest_steps = std::numeric_limits<double>::infinity();
  };
  std::vector<Candidate> candidates;
  // The first and last stations are left out because they are selected in any case.
  for (std::size_t i = 1; i + 1 < n; ++i) {
    Candidate candidate;
    candidate.facts = &table[recommended[i]];
    candidate.quality = mean_of(recommended[i]->records, &ImageRecord::edge_score);
    candidates.push_back(candidate);
  }
  // Each candidate keeps its nearest selected point up to date as points are added.
  const auto take_into_account = [&candidates](const StationFacts& chosen) {
    for (Candidate& candidate : candidates) {
      // A pair without a known distance leaves the metres untouched, so they stay empty until one
      // can be measured.
      if (const auto metres = distance(*candidate.facts, chosen)) {
        // On the first known distance value_or supplies that same distance, which makes it the
        // initial minimum.
        candidate.nearest_metres = std::min(candidate.nearest_metres.value_or(*metres), *metres);
      }
      candidate.nearest_steps =
          std::min(candidate.nearest_steps, position_gap(*candidate.facts, chosen));
    }
  };
  // Both ends are fixed, so the overview starts and finishes where the full walk does.
  std::unordered_set<const Station*> selected{recommended.front(), recommended.back()};
  // Has to happen before the first selection round, or every candidate would still look infinitely
  // far from the selection.
  take_into_account(table[recommended.front()]);
  take_into_account(table[recommended.back()]);

  // Coverage (metres, or capture positions when no distance is known), then detail, then the
  // earlier capture point.
  const auto score = [](const Candidate& c) {
    // Tuples compare from left to right: a candidate 120 m from the selection beats one at 40 m
    // whatever their detail. The position is negated so that the larger tuple belongs to the
    // earlier capture point.
    return std::tuple{c.nearest_metres.value_or(c.nearest_steps), c.quality,
                      -static_cast<double>(c.facts->position)};
  };
  while (selected.size() < target && !candidates.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      if (score(candidates[i]) > score(candidates[best])) best = i;
    }
    // Refers into the facts table, not into the candidate list, and so survives the erase on the
    // next line.
    const StationFacts& chosen = *candidates[best].facts;
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(best));
    selected.insert(chosen.station);
    take_into_account(chosen);
  }

  StationOrder order;
  // Filtering the recommended order restores the walking sequence; the stations were picked by
  // coverage, not in the order they are visited.
  for (const Station* station : recommended) {
    if (selected.contains(station)) order.push_back(station);
  }
  return order;
}

// One row per pair of neighbours in the order, so n stations give n - 1 rows and fewer than two
// give an empty array.
Json link_rows(const StationOrder& order, const FactsTable& table, double station_radius_m,
               double session_gap_seconds) {
  Json rows = Json::array();
  for (std::size_t i = 1; i < order.size(); ++i) {
    const StationFacts& left = table[order[i - 1]];
    const StationFacts& right = table[order[i]];
    const double value = confidence(left, right, station_radius_m, session_gap_seconds);
    // Six members are written here; the seventh place is for "sessionBreak", which ordering_record
    // adds.
    Json row = object_with_room(7);
    put(row, "from", left.station->key);
    put(row, "to", right.station->key);
    put(row, "timeDeltaSeconds", round_to(time_step(left, right), 3));
    put(row, "distanceMeters", rounded_or_null(distance(left, right), 2));
    put(row, "confidence", value);
    put(row, "confidenceLabel", confidence_label(value));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Sums up one order for the document: its links, its totals and its split into segments. The table
// and the membership index must cover every station in the order.
Json ordering_record(std::string_view strategy, const StationOrder& order,
                     const StationIndex& membership, const FactsTable& table,
                     double station_radius_m, double session_gap_seconds) {
  Json rows = link_rows(order, table, station_radius_m, session_gap_seconds);
  std::size_t session_breaks = 0, measured = 0, uncertain = 0, route_links = 0;
  double metres = 0.0, confidence_sum = 0.0;
  for (Json& row : rows) {
    // Only the session numbers of the two ends decide this, so an order that returned to an
    // earlier session would count a break each time.
    const bool session_break = membership.at(row["from"].get_ref<const std::string&>()) !=
                               membership.at(row["to"].get_ref<const std::string&>());
    put(row, "sessionBreak", session_break);
    // A break stays in the list of connections but is kept out of distance, confidence and
    // uncertain links. Five stations in two consecutive sessions give four rows, one break and a
    // mean over three links.
    if (session_break) {
      ++session_breaks;
      continue;
    }
    ++route_links;
    // Read back from the row, so the totals are built from the rounded values that readers of the
    // JSON see.
    const double value = row["confidence"].get<double>();
    confidence_sum += value;
    if (value < kUncertainConfidence) ++uncertain;
    if (!row["distanceMeters"].is_null()) {
      ++measured;
      metres += row["distanceMeters"].get<double>();
    }
  }

  std::size_t image_count = 0;
  // Earliest and latest capture time per session, gathered from each record because the order may
  // visit stations out of sequence.
  std::map<std::size_t, std::pair<LocalTime, LocalTime>> session_spans;
  for (const Station* station : order) {
    image_count += station->records.size();
    const std::size_t session = index_of(membership, *station);
    for (const ImageRecord& record : station->records) {
      // try_emplace opens the span with the record's own time as both ends; only later records
      // have to widen it.
      auto [it, fresh] = session_spans.try_emplace(session, record.captured_at, record.captured_at);
      if (!fresh) {
        it->second.first = std::min(it->second.first, record.captured_at);
        it->second.second = std::max(it->second.second, record.captured_at);
      }
    }
  }
  double time_span = 0.0;
  for (const auto& [session, span] : session_spans) {
    // Spans are added per session so that the time between sessions is left out: 10:00–10:30 and
    // 14:00–14:20 make 3000 s, not over four hours.
    time_span += seconds_between(span.first, span.second);
  }

  Json keys = Json::array();
  for (const Station* station : order) keys.push_back(station->key);
  // Stays null for a strategy not listed in ROUTE_TITLES, and title and description are then
  // empty.
  const RouteStrategy* info = nullptr;
  for (const RouteStrategy& entry : ROUTE_TITLES) {
    if (entry.id == strategy) info = &entry;
  }

  Json record = object_with_room(15);
  put(record, "id", strategy);
  put(record, "title", info ? info->title : std::string_view{});
  put(record, "description", info ? info->description : std::string_view{});
  put(record, "recommended", strategy == "recommended");
  put(record, "stationOrder", std::move(keys));
  put(record, "stationCount", order.size());
  put(record, "imageCount", image_count);
  // Zero can also mean that nothing was measured; the "measuredLinks" count that follows tells the
  // two cases apart.
  put(record, "distanceMeters", measured > 0 ? Json(round_to(metres, 1)) : Json(0));
  put(record, "measuredLinks", measured);
  put(record, "timeSpanSeconds", round_to(time_span, 1));
  // With no link inside a session the confidence is 1.0, which also avoids dividing by zero.
  put(record, "confidence",
      route_links > 0 ? round_to(confidence_sum / static_cast<double>(route_links), 3) : 1.0);
  put(record, "uncertainLinks", uncertain);
  put(record, "sessionBreaks", session_breaks);
  // The rows are moved away here, so everything derived from them has to be worked out before this
  // point.
  put(record, "connections", std::move(rows));
  put(record, "segments", detail::segment_rows(order, membership));
  return record;
}

}  // namespace

// Gives an empty view for an unknown strategy; callers have to treat that as "no title", not as an
// error.
std::string_view route_title(std::string_view strategy) {
  for (const RouteStrategy& entry : ROUTE_TITLES) {
    if (entry.id == strategy) return entry.title;
  }
  return {};
}

// Checks from the top down with inclusive bounds, so the second test only sees values below 0.68.
std::string confidence_label(double confidence) {
  if (confidence >= kHighConfidence) return "hoch";
  if (confidence >= kUncertainConfidence) return "mittel";
  return "prüfen";
}

// Leaves generated_at empty, which makes the analysis stamp the document with the current time.
RouteAnalysisOptions route_analysis_options(const BuildOptions& options) {
  return RouteAnalysisOptions{
      .station_gap_seconds = options.station_gap_seconds,
      .station_radius_m = options.station_radius_m,
      .session_gap_seconds = options.session_gap_seconds,
      .detect_timelapses = options.detect_timelapses,
      .timelapse_gap_seconds = options.timelapse_gap_seconds,
      .timelapse_min_images = options.timelapse_min_images,
      .timelapse_interval_tolerance_percent = options.timelapse_interval_tolerance_percent,
      .timelapse_playback_fps = options.timelapse_playback_fps,
      .generated_at = std::nullopt};
}

namespace detail {

// Taken by value because sorting rearranges the list. An even count averages the two middle
// values: 1, 3, 5, 9 gives 4.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2.0;
}

// Nearest rank without interpolation, so the result is always one of the given values: for 21
// values and 0.95 it is rank 19 counted from 0, the second largest. With an even count it can
// therefore differ from median().
std::optional<double> quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return std::nullopt;
  const auto last = static_cast<std::int64_t>(values.size()) - 1;
  // The clamp keeps the rank inside the list even for a fraction outside 0 to 1.
  const std::int64_t rank =
      std::clamp<std::int64_t>(round_int(static_cast<double>(last) * fraction), 0, last);
  const auto nth = values.begin() + rank;
  // Puts only the wanted rank in place, which is cheaper than sorting the whole list.
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

// Latitude and longitude get separate medians, so one stray GPS fix hardly moves the station:
// 50.1, 50.1 and 57.0 give 50.1. The resulting point need not be one that was recorded.
std::optional<std::pair<double, double>> station_coordinates(const Station& station) {
  std::vector<double> latitudes, longitudes;
  for (const ImageRecord& record : station.records) {
    if (record.latitude) latitudes.push_back(*record.latitude);
    if (record.longitude) longitudes.push_back(*record.longitude);
  }
  // Both lists need a value, because the medians on the next line are dereferenced unchecked.
  if (latitudes.empty() || longitudes.empty()) return std::nullopt;
  return std::pair{*median(std::move(latitudes)), *median(std::move(longitudes))};
}

std::optional<double> station_altitude(const Station& station) {
  std::vector<double> altitudes;
  for (const ImageRecord& record : station.records) {
    if (record.altitude_m) altitudes.push_back(*record.altitude_m);
  }
  return median(std::move(altitudes));
}

std::optional<double> station_distance(const Station& left, const Station& right) {
  const auto a = station_coordinates(left);
  const auto b = station_coordinates(right);
  if (!a || !b) return std::nullopt;
  return haversine_m(a->first, a->second, b->first, b->second);
}

// Same measure as time_step, taken from the stations directly; both need at least one record.
double time_delta(const Station& left, const Station& right) {
  return std::fabs(
      seconds_between(left.records.back().captured_at, right.records.front().captured_at));
}

// Expects the stations in chronological order, as each is compared only with the one before it.
// The result points into the given vector, which must neither go away nor be resized while the
// split is in use.
SessionSplit sessions(const std::vector<Station>& stations, double session_gap_seconds,
                      double station_radius_m) {
  SessionSplit split;
  // Four station radii, but never under 50 m: a radius of 20 m gives 80 m, one of 10 m gives 50 m.
  const double break_metres = std::max(50.0, station_radius_m * 4.0);
  for (std::size_t i = 0; i < stations.size(); ++i) {
    // The first station always opens a session, so back() below has something to refer to.
    bool opens = i == 0;
    if (!opens) {
      const StationFacts previous = facts_of(stations[i - 1], i - 1);
      const StationFacts current = facts_of(stations[i], i);
      const double gap = time_step(previous, current);
      const std::optional<double> metres = distance(previous, current);
      // A long distance splits only if more than a minute passed as well; with an unknown distance
      // the time gap alone decides.
      const bool spatial_break = metres && *metres > break_metres && gap > 60.0;
      opens = gap > session_gap_seconds || spatial_break;
    }
    if (opens) split.sessions.emplace_back();
    split.sessions.back().push_back(&stations[i]);
    // Numbered from 0 here; the document shows these numbers plus one.
    split.membership[stations[i].key] = split.sessions.size() - 1;
  }
  return split;
}

double connection_confidence(const Station& left, const Station& right, double station_radius_m,
                             double session_gap_seconds, const StationIndex& positions) {
  return confidence(facts_of(left, positions), facts_of(right, positions), station_radius_m,
                    session_gap_seconds);
}

// Passes no value to beat, so the full cost is returned and never just the lower bound.
double walk_cost(const Station& current, const Station& candidate, double station_radius_m,
                 double session_gap_seconds, const StationIndex& positions) {
  return cost_between(facts_of(current, positions), facts_of(candidate, positions),
                      station_radius_m, session_gap_seconds);
}

StationOrder recommended_order(const std::vector<StationOrder>& sessions, double station_radius_m,
                               double session_gap_seconds, const StationIndex& positions) {
  return greedy_order(sessions, FactsTable(concatenated(sessions), positions), station_radius_m,
                      session_gap_seconds);
}

// The table is built from the chronological order alone, so the greedy order must hold no other
// stations or the lookup throws.
StationOrder final_recommended_order(const StationOrder& greedy, const StationOrder& chronological,
                                     double station_radius_m, double session_gap_seconds,
                                     const StationIndex& positions) {
  return final_order(greedy, chronological, FactsTable(chronological, positions), station_radius_m,
                     session_gap_seconds);
}

StationOrder spatial_order(const std::vector<StationOrder>& sessions,
                           const StationIndex& positions) {
  return nearest_neighbour_order(sessions, FactsTable(concatenated(sessions), positions));
}

StationOrder short_order(const StationOrder& recommended, const StationIndex& positions) {
  return overview_order(recommended, FactsTable(recommended, positions));
}

Json connection_rows(const StationOrder& order, double station_radius_m, double session_gap_seconds,
                     const StationIndex& positions) {
  return link_rows(order, FactsTable(order, positions), station_radius_m, session_gap_seconds);
}

// Cuts the order wherever the session changes, without merging repeats: sessions 0, 0, 1, 0 make
// three segments.
Json segment_rows(const StationOrder& order, const StationIndex& membership) {
  Json rows = Json::array();
  // Empty at first and so unequal to any session number, which makes the first station open a
  // segment.
  std::optional<std::size_t> current_session;
  for (const Station* station : order) {
    const std::size_t session = index_of(membership, *station);
    if (session != current_session) {
      Json row = object_with_room(2);
      // Read before the row is appended, hence the + 1 for numbering from 1.
      put(row, "number", rows.size() + 1);
      put(row, "stationOrder", Json::array());
      rows.push_back(std::move(row));
      current_session = session;
    }
    rows.back()["stationOrder"].push_back(station->key);
  }
  return rows;
}

Json ordering(std::string_view strategy, const StationOrder& order, const StationIndex& membership,
              double station_radius_m, double session_gap_seconds, const StationIndex& positions) {
  return ordering_record(strategy, order, membership, FactsTable(order, positions),
                         station_radius_m, session_gap_seconds);
}

}  // namespace detail

namespace {

const char* const kGroupingNote =
    "Aufnahmeorte aus EXIF-Zeit, GPS-Abstand und unterschiedlichen Blickwinkeln; Zeitraffer aus "
    "gleichartigem Blickwinkel und regelmäßigem Aufnahmeintervall";
const char* const kGpsNote = "GPS in Gebäuden kann streuen und ist keine Vermessung.";

/// The option values as the analysis applies them.
struct EffectiveOptions {
  // The caller's values as they came. For the three settings below, read the bounded field and not
  // its counterpart in here.
  RouteAnalysisOptions given;
  int timelapse_minimum = kTimelapseMinimumFloor;
  double tolerance_percent = 0.0;
  double playback_fps = 0.1;
};

// Brings out-of-range values to the nearest usable one instead of rejecting them: a tolerance of
// -5 becomes 0, and 0 frames per second becomes 0.1.
EffectiveOptions effective(const RouteAnalysisOptions& options) {
  return EffectiveOptions{
      .given = options,
      .timelapse_minimum = std::max(kTimelapseMinimumFloor, options.timelapse_min_images),
      .tolerance_percent = std::max(0.0, options.timelapse_interval_tolerance_percent),
      .playback_fps = std::max(0.1, options.timelapse_playback_fps)};
}

Json image_row(const ImageRecord& record) {
  const std::string file = record.filename();
  Json row = object_with_room(11);
  put(row, "sceneId", record.scene_id);
  put(row, "file", file);
  put(row, "relativePath", record.relative_path.empty() ? file : record.relative_path);
  // Only the path is composed here, no file is touched. Since it rests on the scene id alone,
  // records sharing an id would share a picture.
  put(row, "thumbnail", "thumbnails/" + record.scene_id + ".jpg");
  put(row, "preview", "previews/" + record.scene_id + ".jpg");
  put(row, "capturedAt", iso_millis(record.captured_at));
  // Eight decimals are about a millimetre of latitude, so the rounding loses nothing that matters.
  put(row, "latitude", rounded_or_null(record.latitude, 8));
  put(row, "longitude", rounded_or_null(record.longitude, 8));
  put(row, "brightness", round_to(record.brightness, 2));
  put(row, "edgeScore", round_to(record.edge_score, 2));
  put(row, "warnings", record.warnings);
  return row;
}

/// What every proposal of one capture point shares.
struct StationContext {
  const Station* station = nullptr;
  int session_number = 1;
  // Already rounded, or null without GPS; station row and proposals copy it and so agree exactly.
  Json latitude;
  Json longitude;
  // The keys view the scene ids in the station's records and the values point into the image array
  // of station_row, so neither may be resized or freed while the context is in use.
  std::unordered_map<std::string_view, const Json*> image_rows;  ///< By scene id.
};

/// The keys both proposal kinds open with, from `id` to `session`.
Json proposal_head(const StationContext& context, const std::string& id, const char* kind,
                   const char* kind_label, int number, const RecordRefs& members,
                   std::string time_label) {
  const LocalTime start = members.front()->captured_at;
  const LocalTime end = members.back()->captured_at;
  // Covers the 12 members written here plus the 6 of a location or the 13 of a timelapse; whoever
  // adds a key to either kind has to raise the figure.
  Json proposal = object_with_room(std::string_view(kind) == "timelapse" ? 25 : 18);
  put(proposal, "id", id);
  put(proposal, "kind", kind);
  put(proposal, "kindLabel", kind_label);
  put(proposal, "stationKey", context.station->key);
  put(proposal, "number", number);
  // Padded to three digits, so number 7 reads "Zeitraffer 007".
  put(proposal, "title", fmt::format("{} {:03d}", kind_label, number));
  put(proposal, "date", iso_date(start));
  put(proposal, "dateLabel", german_date(start));
  put(proposal, "timeLabel", std::move(time_label));
  put(proposal, "capturedStart", iso_millis(start));
  put(proposal, "capturedEnd", iso_millis(end));
  put(proposal, "session", context.session_number);
  return proposal;
}

void add_members(Json& proposal, const StationContext& context, const RecordRefs& members) {
  Json scene_ids = Json::array();
  Json images = Json::array();
  for (const ImageRecord* record : members) {
    scene_ids.push_back(record->scene_id);
    // Copies the finished row, so each proposal carries its own image data. Every member has to
    // belong to the context's station, or at() throws.
    images.push_back(*context.image_rows.at(record->scene_id));
  }
  put(proposal, "sceneIds", std::move(scene_ids));
  put(proposal, "images", std::move(images));
  put(proposal, "latitude", context.latitude);
  put(proposal, "longitude", context.longitude);
}

std::string time_range(const RecordRefs& members) {
  return clock_time(members.front()->captured_at) + "–" + clock_time(members.back()->captured_at);
}

Json timelapse_proposal(const StationContext& context, int index, int number,
                        const TimelapseSequence& sequence, double playback_fps) {
  RecordRefs members;
  // These pointers go into the sequence's own copies and are used only during this call.
  for (const ImageRecord& record : sequence.records) members.push_back(&record);
  // The id counts within the station while the title counts across the analysis: a station's first
  // timelapse may be number 3 overall, yet its id ends in "-01".
  Json proposal =
      proposal_head(context, fmt::format("zeitraffer-{}-{:02d}", context.station->key, index),
                    "timelapse", "Zeitraffer", number, members, time_range(members));
  put(proposal, "imageCount", members.size());
  put(proposal, "frameCount", members.size());
  add_members(proposal, context, members);
  put(proposal, "averageIntervalSeconds", round_to(sequence.average_interval_seconds, 3));
  put(proposal, "minimumIntervalSeconds", round_to(sequence.minimum_interval_seconds, 3));
  put(proposal, "maximumIntervalSeconds", round_to(sequence.maximum_interval_seconds, 3));
  put(proposal, "intervalVariationPercent", round_to(sequence.interval_variation_percent, 1));
  put(proposal, "playbackFps", playback_fps);
  put(proposal, "previewMode", "gif");
  put(proposal, "asset", nullptr);
  return proposal;
}

Json location_proposal(const StationContext& context, int group, int number,
                       const RecordRefs& members) {
  // A group taken at one single instant shows one time instead of a range with equal ends.
  const bool one_moment = members.front()->captured_at == members.back()->captured_at;
  Json proposal =
      proposal_head(context, fmt::format("aufnahmeort-{}-{:02d}", context.station->key, group),
                    "location", "Aufnahmeort", number, members,
                    one_moment ? clock_time(members.front()->captured_at) : time_range(members));
  put(proposal, "imageCount", members.size());
  add_members(proposal, context, members);
  put(proposal, "previewMode", "transitions");
  return proposal;
}

/// Running state of the proposal pass over all capture points.
struct ProposalTally {
  int timelapses = 0;
  int locations = 0;
  // Being a set, it counts an image once however many proposals use it.
  std::unordered_set<std::string_view> scene_ids;  ///< Views into the analysed records.
  std::vector<Json> proposals;
};

/// The proposals of one capture point, in the station row's terms.
struct StationProposals {
  Json timelapses = Json::array();    ///< Its timelapse proposals, in detection order.
  Json proposal_ids = Json::array();  ///< Location ids in group order, then timelapse ids.
};

/// Detects the timelapses of a capture point first, then its locations among the images left;
/// the proposals also go into `tally`, which numbers them across the analysis.
StationProposals station_proposals(const StationContext& context, const EffectiveOptions& options,
                                   ProposalTally& tally) {
  const Station& station = *context.station;
  StationProposals result;
  // Held back until the locations are done, because the station row lists location ids first.
  Json timelapse_ids = Json::array();
  // Images used by a timelapse are collected here and barred from the location groups further
  // down.
  std::unordered_set<std::string_view> in_timelapse;
  if (options.given.detect_timelapses) {
    const auto sequences = detect_regular_timelapses(station.records, options.timelapse_minimum,
                                                     options.tolerance_percent);
    for (std::size_t k = 0; k < sequences.size(); ++k) {
      Json proposal = timelapse_proposal(context, static_cast<int>(k) + 1, ++tally.timelapses,
                                         sequences[k], options.playback_fps);
      for (const ImageRecord& record : sequences[k].records) {
        // The sequence holds copies; the sets keep views into the station's own records.
        const std::string_view id = context.image_rows.find(record.scene_id)->first;
        in_timelapse.insert(id);
        tally.scene_ids.insert(id);
      }
      timelapse_ids.push_back(proposal["id"]);
      // Copied for the station row first; the next statement moves the original into the tally.
      result.timelapses.push_back(proposal);
      tally.proposals.push_back(std::move(proposal));
    }
  }

  RecordRefs remaining;
  for (const ImageRecord& record : station.records) {
    if (!in_timelapse.contains(record.scene_id)) remaining.push_back(&record);
  }
  // Groups that do not qualify keep their number, so location ids may have gaps.
  const auto groups = split_by_time_gap(remaining, options.given.station_gap_seconds);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // If groups 1 and 3 of three qualify, their ids end in "-01" and "-03", while the running
    // number of the tally rises only for accepted groups and has no gap.
    if (!has_distinct_viewpoints(groups[g], kLocationMinimumImages)) continue;
    Json proposal =
        location_proposal(context, static_cast<int>(g) + 1, ++tally.locations, groups[g]);
    for (const ImageRecord* record : groups[g]) tally.scene_ids.insert(record->scene_id);
    result.proposal_ids.push_back(proposal["id"]);
    tally.proposals.push_back(std::move(proposal));
  }
  for (Json& id : timelapse_ids) result.proposal_ids.push_back(std::move(id));
  return result;
}

/// The station row of one capture point; its proposals go into `tally`.
Json station_row(const Station& station, std::size_t chronological_index, int session_number,
                 const EffectiveOptions& options, ProposalTally& tally) {
  Json images = Json::array();
  // All rows are made before any pointer to one is taken; a later push_back could move them and
  // leave those pointers dangling.
  for (const ImageRecord& record : station.records) images.push_back(image_row(record));

  const auto coordinates = detail::station_coordinates(station);
  StationContext context{
      .station = &station,
      .session_number = session_number,
      .latitude = coordinates ? Json(round_to(coordinates->first, 8)) : Json(nullptr),
      .longitude = coordinates ? Json(round_to(coordinates->second, 8)) : Json(nullptr),
      .image_rows = {}};
  context.image_rows.reserve(station.records.size());
  for (std::size_t i = 0; i < station.records.size(); ++i) {
    context.image_rows[station.records[i].scene_id] = &images[i];
  }
  // The last use of the row pointers in the context, which is why it stands before the image array
  // is moved into the station row.
  StationProposals proposals = station_proposals(context, options, tally);

  // A set, so that a warning shared by several images appears once, in sorted order.
  std::set<std::string> warnings;
  Json scene_ids = Json::array();
  Json files = Json::array();
  for (std::size_t i = 0; i < station.records.size(); ++i) {
    const ImageRecord& record = station.records[i];
    scene_ids.push_back(record.scene_id);
    // Reads the file name from the finished image row, so this loop has to run before the images
    // are moved below.
    files.push_back(images[i]["file"]);
    warnings.insert(record.warnings.begin(), record.warnings.end());
  }

  Json row = object_with_room(18);
  put(row, "key", station.key);
  put(row, "chronologicalIndex", chronological_index);
  put(row, "sceneIds", std::move(scene_ids));
  put(row, "files", std::move(files));
  put(row, "images", std::move(images));
  put(row, "imageCount", station.records.size());
  put(row, "capturedStart", iso_millis(station.records.front().captured_at));
  put(row, "capturedEnd", iso_millis(station.records.back().captured_at));
  put(row, "latitude", context.latitude);
  put(row, "longitude", context.longitude);
  put(row, "altitudeMeters", rounded_or_null(detail::station_altitude(station), 2));
  put(row, "brightness", round_to(mean_of(station.records, &ImageRecord::brightness), 2));
  put(row, "edgeScore", round_to(mean_of(station.records, &ImageRecord::edge_score), 2));
  put(row, "warnings", warnings);
  put(row, "session", session_number);
  // The first image stands for the whole station.
  put(row, "thumbnail", "thumbnails/" + station.records.front().scene_id + ".jpg");
  put(row, "timelapses", std::move(proposals.timelapses));
  put(row, "proposalIds", std::move(proposals.proposal_ids));
  return row;
}

/// Stable sort by (capturedStart, kind, id): at equal starts a location precedes a timelapse.
void sort_proposals(std::vector<Json>& proposals) {
  // Ties references, so no strings are copied per comparison. Times are compared as text, which
  // matches their real order only while iso_millis writes the year first and all fields in fixed
  // width.
  const auto key = [](const Json& p) {
    return std::tie(p["capturedStart"].get_ref<const std::string&>(),
                    p["kind"].get_ref<const std::string&>(), p["id"].get_ref<const std::string&>());
  };
  std::stable_sort(proposals.begin(), proposals.end(),
                   [&key](const Json& a, const Json& b) { return key(a) < key(b); });
}

// Relies on sorted proposals, because each is compared only with the last section. Date and
// session together form the id, so a session running past midnight is divided into two sections.
Json date_sections(const Json& proposals) {
  Json sections = Json::array();
  for (const Json& proposal : proposals) {
    const std::string id = fmt::format("{}-abschnitt-{:03d}", proposal["date"].get<std::string>(),
                                       proposal["session"].get<int>());
    // The check for an empty list comes first, since back() needs an element.
    if (sections.empty() || sections.back()["id"] != id) {
      Json section = object_with_room(9);
      put(section, "id", id);
      put(section, "date", proposal["date"]);
      put(section, "dateLabel", proposal["dateLabel"]);
      put(section, "session", proposal["session"]);
      put(section, "capturedStart", proposal["capturedStart"]);
      put(section, "capturedEnd", proposal["capturedEnd"]);
      put(section, "proposalIds", Json::array());
      // The counters start at 0 so that the increment below can read them back as integers.
      put(section, "locationCount", 0);
      put(section, "timelapseCount", 0);
      sections.push_back(std::move(section));
    }
    // Fetched only after a possible push_back, which could have invalidated an earlier reference.
    Json& section = sections.back();
    section["proposalIds"].push_back(proposal["id"]);
    const char* counter = proposal["kind"] == "timelapse" ? "timelapseCount" : "locationCount";
    section[counter] = section[counter].get<int>() + 1;
    section["capturedEnd"] = proposal["capturedEnd"];
  }
  return sections;
}

Json method_of(const EffectiveOptions& options) {
  const RouteAnalysisOptions& given = options.given;
  Json method = object_with_room(12);
  put(method, "stationGapSeconds", given.station_gap_seconds);
  // The same value under a second key, because station_proposals splits the location groups by the
  // station gap too.
  put(method, "locationGapSeconds", given.station_gap_seconds);
  put(method, "locationMinimumImages", kLocationMinimumImages);
  put(method, "stationRadiusMeters", given.station_radius_m);
  put(method, "sessionGapSeconds", given.session_gap_seconds);
  put(method, "timelapseGapSeconds", given.timelapse_gap_seconds);
  put(method, "timelapseDetection", given.detect_timelapses);
  // From here the bounded values are reported, so the document shows what was really applied, such
  // as 10 where 3 was asked for.
  put(method, "timelapseMinimumImages", options.timelapse_minimum);
  put(method, "timelapseIntervalTolerancePercent", options.tolerance_percent);
  put(method, "timelapsePlaybackFps", options.playback_fps);
  put(method, "grouping", kGroupingNote);
  put(method, "gpsNote", kGpsNote);
  return method;
}

/// Time gaps and GPS steps between neighbouring records in the given order.
struct RecordSteps {
  std::vector<double> time_gaps;
  std::vector<double> gps_steps;
  std::size_t gps_images = 0;
};

// Compares neighbours in the order given: n records yield n - 1 time gaps, but possibly fewer GPS
// steps.
RecordSteps record_steps(const std::vector<ImageRecord>& records) {
  RecordSteps steps;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ImageRecord& record = records[i];
    if (record.has_gps()) ++steps.gps_images;
    if (i == 0) continue;
    const ImageRecord& previous = records[i - 1];
    // A record earlier than its predecessor counts as a gap of 0 rather than a negative one.
    steps.time_gaps.push_back(
        std::max(0.0, seconds_between(previous.captured_at, record.captured_at)));
    // An image without GPS interrupts the chain: if images 1, 2 and 4 of four have a position,
    // only the step from 1 to 2 is measured.
    if (previous.has_gps() && record.has_gps()) {
      steps.gps_steps.push_back(haversine_m(*previous.latitude, *previous.longitude,
                                            *record.latitude, *record.longitude));
    }
  }
  return steps;
}

Json stats_of(const std::vector<ImageRecord>& records, std::size_t station_count,
              std::size_t session_count, const ProposalTally& tally) {
  const RecordSteps steps = record_steps(records);
  const auto rounded_quantile = [](const std::vector<double>& values, double fraction) {
    return rounded_or_null(detail::quantile(values, fraction), 2);
  };
  const std::size_t images = records.size();
  // Room for the three scan counters the runs append.
  Json stats = object_with_room(18);
  put(stats, "images", images);
  put(stats, "stations", station_count);
  put(stats, "proposals", tally.timelapses + tally.locations);
  put(stats, "locationProposals", tally.locations);
  put(stats, "timelapseProposals", tally.timelapses);
  put(stats, "timelapses", tally.timelapses);
  put(stats, "proposalImages", tally.scene_ids.size());
  // The sizes are unsigned, so the comparison prevents a wrap to a huge number should the set ever
  // be the larger one.
  put(stats, "unqualifiedImages",
      images > tally.scene_ids.size() ? images - tally.scene_ids.size() : 0);
  put(stats, "sessions", session_count);
  put(stats, "gpsImages", steps.gps_images);
  // Divides by the image count, which analyze_routes guarantees to be above zero; 3 of 8 images
  // give 37.5.
  put(stats, "gpsCoveragePercent",
      round_to(static_cast<double>(steps.gps_images) / static_cast<double>(images) * 100.0, 1));
  // Without any gap (a single record) the time figures are 0.0, the GPS figures null.
  put(stats, "timeGapMedianSeconds",
      steps.time_gaps.empty() ? Json(0.0) : rounded_quantile(steps.time_gaps, 0.5));
  put(stats, "timeGap95Seconds",
      steps.time_gaps.empty() ? Json(0.0) : rounded_quantile(steps.time_gaps, 0.95));
  put(stats, "gpsStepMedianMeters", rounded_quantile(steps.gps_steps, 0.5));
  put(stats, "gpsStep95Meters", rounded_quantile(steps.gps_steps, 0.95));
  return stats;
}

// A preset time is passed on as a clock that always returns it, which makes the stamp repeatable;
// otherwise the real clock is used.
std::string generated_at_text(const RouteAnalysisOptions& options) {
  if (!options.generated_at) return now_iso_offset();
  const auto at = *options.generated_at;
  return now_iso_offset([at] { return at; });
}

}  // namespace

Json analyze_routes(const std::vector<ImageRecord>& records, const RouteAnalysisOptions& given) {
  // Later steps read the first element and divide by the number of records, so an empty list must
  // not get past this point.
  if (records.empty()) fail_invalid("Für die Rundgangsanalyse sind Bilder erforderlich.");
  const EffectiveOptions options = effective(given);
  const double radius = given.station_radius_m;
  const double session_gap = given.session_gap_seconds;

  // Every station pointer below refers into this vector; it is const and lives to the end of the
  // function.
  const std::vector<Station> stations =
      group_stations(records, given.station_gap_seconds, given.station_radius_m);
  StationIndex positions;
  StationOrder chronological;
  for (std::size_t i = 0; i < stations.size(); ++i) {
    // The keys have to be unique, since a second station with the same key would overwrite the
    // position of the first.
    positions[stations[i].key] = i;
    chronological.push_back(&stations[i]);
  }
  const SessionSplit split = detail::sessions(stations, session_gap, radius);
  const FactsTable table(chronological, positions);

  const StationOrder greedy = greedy_order(split.sessions, table, radius, session_gap);
  const StationOrder recommended = final_order(greedy, chronological, table, radius, session_gap);
  const StationOrder spatial = nearest_neighbour_order(split.sessions, table);
  // Built from the final order, so if that fell back to the capture order, the overview follows
  // it.
  const StationOrder short_overview = overview_order(recommended, table);

  ProposalTally tally;
  Json station_rows = Json::array();
  for (std::size_t i = 0; i < stations.size(); ++i) {
    const int session_number = static_cast<int>(split.membership.at(stations[i].key)) + 1;
    // Going through the stations in capture order matters, because the tally hands out its running
    // numbers as it goes.
    station_rows.push_back(station_row(stations[i], i + 1, session_number, options, tally));
  }

  Json orderings = Json::array();
  for (const std::string_view strategy : ROUTE_STRATEGIES) {
    // Any strategy other than the three named ones gets the capture order.
    const StationOrder& order = strategy == "recommended" ? recommended
                                : strategy == "spatial"   ? spatial
                                : strategy == "short"     ? short_overview
                                                          : chronological;
    orderings.push_back(
        ordering_record(strategy, order, split.membership, table, radius, session_gap));
  }

  // Has to precede date_sections, which needs sorted input. The running numbers are already fixed,
  // so they need not rise along the sorted list.
  sort_proposals(tally.proposals);
  Json proposals = Json::array();
  for (Json& proposal : tally.proposals) proposals.push_back(std::move(proposal));
  // Made before the proposals are moved into the document, while they can still be read.
  Json sections = date_sections(proposals);

  // Room for "excluded", which the runs append.
  Json document = object_with_room(10);
  put(document, "schemaVersion", 3);
  put(document, "generatedAt", generated_at_text(given));
  put(document, "method", method_of(options));
  // The counts come from the tally, so the station rows must be complete by now.
  put(document, "stats", stats_of(records, stations.size(), split.sessions.size(), tally));
  put(document, "recommendedStrategy", "recommended");
  put(document, "stations", std::move(station_rows));
  put(document, "proposals", std::move(proposals));
  put(document, "dateSections", std::move(sections));
  put(document, "orderings", std::move(orderings));
  return document;
}

// The reference points into the given analysis, which the caller has to keep alive. If nothing
// matches, the error lists the ids that were found.
const Json& ordering_by_id(const Json& analysis, const std::string& strategy) {
  // Lets an analysis without a usable "orderings" array run through the same loop and end in the
  // same error, with an empty list of ids.
  static const Json kNoOrderings = Json::array();
  const Json* orderings = &kNoOrderings;
  // The order of the tests matters: indexing a const object requires the key to exist, so
  // contains() is asked first.
  if (analysis.is_object() && analysis.contains("orderings") && analysis["orderings"].is_array()) {
    orderings = &analysis["orderings"];
  }
  std::string ids;
  for (const Json& entry : *orderings) {
    if (!entry.is_object() || !entry.contains("id")) continue;
    const Json& id = entry["id"];
    if (id.is_string() && id.get_ref<const std::string&>() == strategy) return entry;
    if (!ids.empty()) ids += ", ";
    // An id that is not a string cannot match, but is still shown in the message in its JSON form.
    ids += id.is_string() ? id.get<std::string>() : id.dump();
  }
  fail_invalid("Unbekannte Rundgangsvariante '" + strategy + "'. Verfügbar: " + ids);
}

// The same lookup under a second name: it searches the orderings by strategy, not the "proposals"
// list, and fails in the same way.
const Json& proposal_by_id(const Json& analysis, const std::string& strategy) {
  return ordering_by_id(analysis, strategy);
}

}  // namespace kalvo_tour
