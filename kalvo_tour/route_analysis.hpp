// Route analysis: sessions of the walk, link confidence, the five route orderings, proposals
// (locations and timelapses) and the analysis document the report and the site build read.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kalvo_tour/layout.hpp"
#include "kalvo_tour/models.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

/// A route strategy: its id, title and description.
struct RouteStrategy {
  std::string_view id;
  std::string_view title;
  std::string_view description;
};

/// The strategy ids in document order; also the choices of the route option.
inline constexpr std::array<std::string_view, 5> ROUTE_STRATEGIES = {
    "recommended", "chronological", "spatial", "segments", "short"};

/// Id, title and description of every strategy, in ROUTE_STRATEGIES order.
inline constexpr std::array<RouteStrategy, 5> ROUTE_TITLES = {{
    {"recommended", "Empfohlener Zeit-/GPS-Rundgang",
     "Verbindet räumliche Nähe, Aufnahmezeit und Kamerareihenfolge. Unsichere Übergänge bleiben "
     "sichtbar."},
    {"chronological", "Ursprüngliche Aufnahmeroute",
     "Folgt exakt dem tatsächlichen Aufnahmezeitpunkt und verändert die ursprüngliche Begehung "
     "nicht."},
    {"spatial", "Räumlich kurzer Rundgang",
     "Bevorzugt innerhalb jedes Aufnahmeabschnitts die jeweils nächstgelegene GPS-Position."},
    {"segments", "Rundgang in Aufnahmeabschnitten",
     "Teilt die ursprüngliche Begehung an längeren Pausen oder deutlichen Ortswechseln in "
     "handliche Abschnitte."},
    {"short", "Kurzer Überblick",
     "Wählt räumlich verteilte, detailreiche Aufnahmepunkte für einen schnellen Überblick."},
}};

/// Title of a strategy id; empty for an unknown id.
std::string_view route_title(std::string_view strategy);

/// Parameters of one analysis; front ends apply their lower bounds before.
struct RouteAnalysisOptions {
  double station_gap_seconds = 300.0;
  double station_radius_m = 12.0;
  double session_gap_seconds = 300.0;
  bool detect_timelapses = true;
  double timelapse_gap_seconds = 0.0;  ///< Recorded in "method" only.
  int timelapse_min_images = 10;       ///< Used as max(10, value).
  double timelapse_interval_tolerance_percent = 50.0;
  double timelapse_playback_fps = 10.0;
  /// Time written as "generatedAt" (local time with offset); absent: now.
  std::optional<std::chrono::system_clock::time_point> generated_at;
};

/// The eight analysis fields of a run's options.
RouteAnalysisOptions route_analysis_options(const BuildOptions& options);

/// The analysis document (schemaVersion 3) of `records` (capture order, unique scene ids):
/// capture points with their images, location and timelapse proposals sorted by start with their
/// date sections, the five orderings and the counters. Throws Error(invalid_value)
/// "Für die Rundgangsanalyse sind Bilder erforderlich." for an empty list.
Json analyze_routes(const std::vector<ImageRecord>& records,
                    const RouteAnalysisOptions& options = {});

/// The first ordering of `analysis` whose "id" is `strategy`. Throws Error(invalid_value)
/// "Unbekannte Rundgangsvariante '{strategy}'. Verfügbar: {ids}" when none matches.
const Json& ordering_by_id(const Json& analysis, const std::string& strategy);
/// Another name of ordering_by_id, same result and failure.
const Json& proposal_by_id(const Json& analysis, const std::string& strategy);

/// Confidence class of a link: "hoch" from 0.68, "mittel" from 0.42, else "prüfen".
std::string confidence_label(double confidence);

// ---- Measuring primitives and orderings; exposed for tests and the tour layout. ----

/// Capture points in some order, by reference into the chronological station list.
using StationOrder = std::vector<const Station*>;
/// Station key -> 0-based index (chronological position or session index).
using StationIndex = std::unordered_map<std::string, std::size_t>;

/// The walk cut into sessions, and the session index of every station key.
struct SessionSplit {
  std::vector<StationOrder> sessions;
  StationIndex membership;
};

namespace detail {

/// Mean of the two middle values for an even count; nullopt for no values.
std::optional<double> median(std::vector<double> values);
/// Nearest-rank element at index min(n - 1, round_int((n - 1) * fraction)); nullopt when empty.
std::optional<double> quantile(std::vector<double> values, double fraction);

/// (median latitude, median longitude) of the records that carry each; nullopt without both.
std::optional<std::pair<double, double>> station_coordinates(const Station& station);
/// Median altitude of the records that carry one.
std::optional<double> station_altitude(const Station& station);
/// Haversine distance of the two station positions; nullopt when either has none.
std::optional<double> station_distance(const Station& left, const Station& right);
/// |first capture of `right` - last capture of `left`| in seconds; not symmetric.
double time_delta(const Station& left, const Station& right);

/// Splits the chronological station list at pauses above `session_gap_seconds` and at steps
/// longer than 60 s over more than max(50, 4 * radius) metres.
SessionSplit sessions(const std::vector<Station>& stations, double session_gap_seconds,
                      double station_radius_m);

/// Confidence 0..1 (3 decimals) of the link from `left` to `right`, from time step, capture
/// order distance and, where known, GPS distance. Both keys must be in `positions`.
double connection_confidence(const Station& left, const Station& right, double station_radius_m,
                             double session_gap_seconds, const StationIndex& positions);

/// Cost of walking on from `current` to `candidate` in the greedy recommended order: distance,
/// time step and capture-order distance, each scaled and capped at 4.
double walk_cost(const Station& current, const Station& candidate, double station_radius_m,
                 double session_gap_seconds, const StationIndex& positions);

/// Greedy nearest-by-cost walk inside every session of more than two capture points.
StationOrder recommended_order(const std::vector<StationOrder>& sessions, double station_radius_m,
                               double session_gap_seconds, const StationIndex& positions);
/// The greedy order, or the chronological one when the greedy order is clearly less certain.
StationOrder final_recommended_order(const StationOrder& greedy, const StationOrder& chronological,
                                     double station_radius_m, double session_gap_seconds,
                                     const StationIndex& positions);
/// Nearest-neighbour walk by GPS inside every session.
StationOrder spatial_order(const std::vector<StationOrder>& sessions,
                           const StationIndex& positions);
/// 8 to 40 spread-out, detailed capture points of `recommended`, in its sequence.
StationOrder short_order(const StationOrder& recommended, const StationIndex& positions);

/// One row per neighbour pair: from, to, timeDeltaSeconds, distanceMeters, confidence,
/// confidenceLabel.
Json connection_rows(const StationOrder& order, double station_radius_m, double session_gap_seconds,
                     const StationIndex& positions);
/// The order cut where the session changes: rows of number and stationOrder.
Json segment_rows(const StationOrder& order, const StationIndex& membership);
/// The ordering record of `strategy` for `order`.
Json ordering(std::string_view strategy, const StationOrder& order, const StationIndex& membership,
              double station_radius_m, double session_gap_seconds, const StationIndex& positions);

}  // namespace detail
}  // namespace kalvo_tour
