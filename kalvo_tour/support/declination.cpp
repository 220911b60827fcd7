/*
 * Evaluates a spherical harmonic series at one point of the ellipsoid and turns the horizontal
 * part of the field into an angle. magnetic_declination converts the position to geocentric
 * coordinates, fills the Legendre tables P and dP, sums the coefficients into three field
 * components and rotates these back to the geodetic frame. The tables must be complete before the
 * sum, which looks up a value and a derivative for each coefficient. Nothing is kept between
 * calls.
 */
#include "kalvo_tour/support/declination.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kalvo_tour {
namespace {

// Must be at least the highest n in WMM2025: it sizes P and dP, and the sum indexes them with n
// and m unchecked.
constexpr int DEGREE = 12;
constexpr double EPOCH = 2025.0;
// The radius the coefficients refer to, a sphere and not the ellipsoid below; the two must not be
// merged.
constexpr double REFERENCE_RADIUS_KM = 6371.2;
constexpr double WGS84_A_KM = 6378.137;
constexpr double WGS84_B_KM = 6356.7523142;
constexpr double PI = 3.14159265358979323846;

// Gauss coefficients of the World Magnetic Model 2025 (nT, Schmidt semi-normalised) and their
// yearly change (nT per year): degree n, order m, g, h, dg/dt, dh/dt.
struct Coefficient {
  int n, m;
  double g, h, g_rate, h_rate;
};
constexpr Coefficient WMM2025[] = {
    {1, 0, -29351.8, 0.0, 12.0, 0.0}, {1, 1, -1410.8, 4545.4, 9.7, -21.5},
    {2, 0, -2556.6, 0.0, -11.6, 0.0}, {2, 1, 2951.1, -3133.6, -5.2, -27.7},
    {2, 2, 1649.3, -815.1, -8.0, -12.1}, {3, 0, 1361.0, 0.0, -1.3, 0.0},
    {3, 1, -2404.1, -56.6, -4.2, 4.0}, {3, 2, 1243.8, 237.5, 0.4, -0.3},
    {3, 3, 453.6, -549.5, -15.6, -4.1}, {4, 0, 895.0, 0.0, -1.6, 0.0},
    {4, 1, 799.5, 278.6, -2.4, -1.1}, {4, 2, 55.7, -133.9, -6.0, 4.1},
    {4, 3, -281.1, 212.0, 5.6, 1.6}, {4, 4, 12.1, -375.6, -7.0, -4.4},
    {5, 0, -233.2, 0.0, 0.6, 0.0}, {5, 1, 368.9, 45.4, 1.4, -0.5}, {5, 2, 187.2, 220.2, 0.0, 2.2},
    {5, 3, -138.7, -122.9, 0.6, 0.4}, {5, 4, -142.0, 43.0, 2.2, 1.7},
    {5, 5, 20.9, 106.1, 0.9, 1.9}, {6, 0, 64.4, 0.0, -0.2, 0.0}, {6, 1, 63.8, -18.4, -0.4, 0.3},
    {6, 2, 76.9, 16.8, 0.9, -1.6}, {6, 3, -115.7, 48.8, 1.2, -0.4},
    {6, 4, -40.9, -59.8, -0.9, 0.9}, {6, 5, 14.9, 10.9, 0.3, 0.7}, {6, 6, -60.7, 72.7, 0.9, 0.9},
    {7, 0, 79.5, 0.0, 0.0, 0.0}, {7, 1, -77.0, -48.9, -0.1, 0.6}, {7, 2, -8.8, -14.4, -0.1, 0.5},
    {7, 3, 59.3, -1.0, 0.5, -0.8}, {7, 4, 15.8, 23.4, -0.1, 0.0}, {7, 5, 2.5, -7.4, -0.8, -1.0},
    {7, 6, -11.1, -25.1, -0.8, 0.6}, {7, 7, 14.2, -2.3, 0.8, -0.2}, {8, 0, 23.2, 0.0, -0.1, 0.0},
    {8, 1, 10.8, 7.1, 0.2, -0.2}, {8, 2, -17.5, -12.6, 0.0, 0.5}, {8, 3, 2.0, 11.4, 0.5, -0.4},
    {8, 4, -21.7, -9.7, -0.1, 0.4}, {8, 5, 16.9, 12.7, 0.3, -0.5}, {8, 6, 15.0, 0.7, 0.2, -0.6},
    {8, 7, -16.8, -5.2, 0.0, 0.3}, {8, 8, 0.9, 3.9, 0.2, 0.2}, {9, 0, 4.6, 0.0, 0.0, 0.0},
    {9, 1, 7.8, -24.8, -0.1, -0.3}, {9, 2, 3.0, 12.2, 0.1, 0.3}, {9, 3, -0.2, 8.3, 0.3, -0.3},
    {9, 4, -2.5, -3.3, -0.3, 0.3}, {9, 5, -13.1, -5.2, 0.0, 0.2}, {9, 6, 2.4, 7.2, 0.3, -0.1},
    {9, 7, 8.6, -0.6, -0.1, -0.2}, {9, 8, -8.7, 0.8, 0.1, 0.4}, {9, 9, -12.9, 10.0, -0.1, 0.1},
    {10, 0, -1.3, 0.0, 0.1, 0.0}, {10, 1, -6.4, 3.3, 0.0, 0.0}, {10, 2, 0.2, 0.0, 0.1, 0.0},
    {10, 3, 2.0, 2.4, 0.1, -0.2}, {10, 4, -1.0, 5.3, 0.0, 0.1}, {10, 5, -0.6, -9.1, -0.3, -0.1},
    {10, 6, -0.9, 0.4, 0.0, 0.1}, {10, 7, 1.5, -4.2, -0.1, 0.0}, {10, 8, 0.9, -3.8, -0.1, -0.1},
    {10, 9, -2.7, 0.9, 0.0, 0.2}, {10, 10, -3.9, -9.1, 0.0, 0.0}, {11, 0, 2.9, 0.0, 0.0, 0.0},
    {11, 1, -1.5, 0.0, 0.0, 0.0}, {11, 2, -2.5, 2.9, 0.0, 0.1}, {11, 3, 2.4, -0.6, 0.0, 0.0},
    {11, 4, -0.6, 0.2, 0.0, 0.1}, {11, 5, -0.1, 0.5, -0.1, 0.0}, {11, 6, -0.6, -0.3, 0.0, 0.0},
    {11, 7, -0.1, -1.2, 0.0, 0.1}, {11, 8, 1.1, -1.7, -0.1, 0.0}, {11, 9, -1.0, -2.9, -0.1, 0.0},
    {11, 10, -0.2, -1.8, -0.1, 0.0}, {11, 11, 2.6, -2.3, -0.1, 0.0}, {12, 0, -2.0, 0.0, 0.0, 0.0},
    {12, 1, -0.2, -1.3, 0.0, 0.0}, {12, 2, 0.3, 0.7, 0.0, 0.0}, {12, 3, 1.2, 1.0, 0.0, -0.1},
    {12, 4, -1.3, -1.4, 0.0, 0.1}, {12, 5, 0.6, 0.0, 0.0, 0.0}, {12, 6, 0.6, 0.6, 0.1, 0.0},
    {12, 7, 0.5, -0.1, 0.0, 0.0}, {12, 8, -0.1, 0.8, 0.0, 0.0}, {12, 9, -0.4, 0.1, 0.0, 0.0},
    {12, 10, -0.2, -1.0, -0.1, 0.0}, {12, 11, -1.3, 0.1, 0.0, 0.0},
    {12, 12, -0.7, 0.2, -0.1, -0.1},
};

}  // namespace

double magnetic_declination(double latitude, double longitude, double decimal_year) {
  // Negative before 2025: for 2024.5 it is -0.5, so the first g becomes -29351.8 - 0.5 * 12.0 =
  // -29357.8.
  const double years = decimal_year - EPOCH;
  const double lat = latitude * PI / 180.0, lon = longitude * PI / 180.0;
  // Geodetic to geocentric spherical coordinates, on the ellipsoid.
  const double a2 = WGS84_A_KM * WGS84_A_KM, b2 = WGS84_B_KM * WGS84_B_KM;
  const double sin_lat = std::sin(lat), cos_lat = std::cos(lat);
  // Distance from the surface to the earth's axis along the vertical: 6378.137 km at the equator,
  // about 6399.594 km at a pole.
  const double normal = a2 / std::sqrt(a2 * cos_lat * cos_lat + b2 * sin_lat * sin_lat);
  // Distance from the axis and height above the equatorial plane. At the equator they are a and 0,
  // at the north pole about 0 and b.
  const double p = normal * cos_lat, z = normal * (b2 / a2) * sin_lat;
  const double r = std::hypot(p, z);
  const double theta = std::atan2(p, z);  // geocentric colatitude
  const double c = std::cos(theta), s = std::sin(theta);
  // The eastward sum divides by s, and at a pole east has no direction. Rounding leaves s tiny
  // rather than zero there, hence the threshold.
  if (s < 1e-10) return 0.0;

  // Schmidt semi-normalised associated Legendre functions and their theta derivatives.
  std::array<std::array<double, DEGREE + 1>, DEGREE + 1> P{}, dP{};
  P[0][0] = 1.0;
  for (int n = 1; n <= DEGREE; ++n) {
    // The diagonal comes first because each column below starts from it. The factor is 1 for n = 1
    // and sqrt(3/4) for n = 2, so P[1][1] = s and P[2][2] = sqrt(3)/2 * s * s. dP follows by the
    // product rule.
    const double k = n == 1 ? 1.0 : std::sqrt((2.0 * n - 1) / (2.0 * n));
    P[n][n] = k * s * P[n - 1][n - 1];
    dP[n][n] = k * (c * P[n - 1][n - 1] + s * dP[n - 1][n - 1]);
  }
  // Fills each column m downwards from the two rows above. For m = 0 this gives P[1][0] = c and
  // P[2][0] = (3 * c * c - 1) / 2. The last column has only its diagonal entry, so m stops before
  // DEGREE.
  for (int m = 0; m < DEGREE; ++m) {
    for (int n = m + 1; n <= DEGREE; ++n) {
      // Directly below the diagonal there is no second row above; for n = 1 the index n - 2 would
      // even be negative.
      const double inner = n - 2 >= m ? std::sqrt((n - 1.0) * (n - 1.0) - m * m) : 0.0;
      const double below = n - 2 >= m ? P[n - 2][m] : 0.0;
      const double below_d = n - 2 >= m ? dP[n - 2][m] : 0.0;
      const double scale = 1.0 / std::sqrt(static_cast<double>(n * n - m * m));
      P[n][m] = ((2.0 * n - 1) * c * P[n - 1][m] - inner * below) * scale;
      dP[n][m] = ((2.0 * n - 1) * (c * dP[n - 1][m] - s * P[n - 1][m]) - inner * below_d) * scale;
    }
  }

  // The field's components in the geocentric frame: radial, southward (theta) and eastward.
  double b_r = 0, b_theta = 0, b_phi = 0;
  for (const Coefficient& k : WMM2025) {
    const double g = k.g + years * k.g_rate, h = k.h + years * k.h_rate;
    // The field is the negative gradient of a potential whose terms fall with the power n + 1 of
    // the distance, so its components fall with n + 2. The radial derivative also brings the
    // factor n + 1, the eastward one the factor m and the division by s.
    const double ratio = std::pow(REFERENCE_RADIUS_KM / r, k.n + 2);
    const double cos_m = std::cos(k.m * lon), sin_m = std::sin(k.m * lon);
    const double along = g * cos_m + h * sin_m;
    b_r += (k.n + 1) * ratio * along * P[k.n][k.m];
    b_theta -= ratio * along * dP[k.n][k.m];
    b_phi += ratio * k.m * (g * sin_m - h * cos_m) * P[k.n][k.m] / s;
  }
  // North and east in the geodetic frame: turn by the difference of the two latitudes.
  const double psi = theta - (PI / 2 - lat);
  // b_theta points south, so north takes it negated; b_r adds its share because the two verticals
  // differ.
  const double north = -b_theta * std::cos(psi) - b_r * std::sin(psi);
  const double east = b_phi;
  // Without a horizontal field there is no direction, and atan2 of two zeros can give 180 degrees,
  // depending on their signs.
  if (north == 0.0 && east == 0.0) return 0.0;
  // East comes first so that the angle counts from north towards east: equal north and east parts
  // give 45, a westward part gives a negative value.
  return std::atan2(east, north) * 180.0 / PI;
}

}  // namespace kalvo_tour
