// Magnetic declination: how far magnetic north lies from true north at a place and date, from
// the World Magnetic Model 2025 (spherical harmonics to degree 12, with its yearly change).
#pragma once

namespace kalvo_tour {

/// Declination in degrees, east positive, at the WGS84 position (degrees, south and west
/// negative) on the ground and at the date given as a decimal year (2024.5 is the middle of
/// 2024). The model is made for 2025 to 2030; earlier years extrapolate its yearly change, which
/// stays within 0.25° of the models of their own time in Germany back to 2015 (0.75° anywhere
/// between 60° south and north). Near the magnetic poles the value means little; at a
/// geographic pole it is 0.
double magnetic_declination(double latitude, double longitude, double decimal_year);

}  // namespace kalvo_tour
