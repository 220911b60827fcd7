#include "kalvo_tour/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kalvo_tour {
namespace {

constexpr double kEarthRadiusM = 6371000.0;

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

/// Element ⌊n/2⌋ of the sorted values: the upper middle for an even count, nothing averaged.
std::optional<double> upper_middle(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

double haversine_m(double latitude_a, double longitude_a, double latitude_b, double longitude_b) {
  return detail::haversine_with_cosines(latitude_a, longitude_a,
                                        detail::latitude_cosine(latitude_a), latitude_b,
                                        longitude_b, detail::latitude_cosine(latitude_b));
}

std::string station_key(int number) { return fmt::format("punkt-{:03d}", number); }

std::vector<Station> group_stations(const std::vector<ImageRecord>& records, double gap_seconds,
                                    double gps_radius_m) {
  std::vector<Station> stations;
  const ImageRecord* previous = nullptr;
  for (const ImageRecord& record : records) {
    bool opens_station = previous == nullptr;
    if (!opens_station) {
      const double gap = seconds_between(previous->captured_at, record.captured_at);
      const std::optional<double> distance = detail::record_distance(*previous, record);
      const bool same_position = !distance || *distance <= gps_radius_m;
      opens_station = gap > gap_seconds || !same_position;
    }
    if (opens_station) {
      const int number = static_cast<int>(stations.size()) + 1;
      stations.push_back(Station{.key = station_key(number), .number = number, .records = {}});
    }
    stations.back().records.push_back(record);
    previous = &record;
  }
  return stations;
}

namespace detail {

double latitude_cosine(double latitude) { return std::cos(radians(latitude)); }

double haversine_with_cosines(double latitude_a, double longitude_a, double cosine_a,
                              double latitude_b, double longitude_b, double cosine_b) {
  const double sin_phi = std::sin(radians(latitude_b - latitude_a) / 2.0);
  const double sin_lambda = std::sin(radians(longitude_b - longitude_a) / 2.0);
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
  if (!latitude || !longitude) return std::nullopt;
  return StationLocation{.latitude = *latitude,
                         .longitude = *longitude,
                         .altitude_m = upper_middle(std::move(altitudes))};
}

}  // namespace detail
}  // namespace kalvo_tour
