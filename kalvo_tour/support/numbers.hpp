// Rounding as every document does it: nearest value, ties to even on the exact double.
#pragma once

#include <cstdint>

namespace kalvo_tour {

/// Nearest value with `digits` decimals (ties to even judged on the exact binary value):
/// round_to(2.675, 2) == 2.67, round_to(0.125, 2) == 0.12.
double round_to(double value, int digits);

/// Nearest integer, ties to even: round_int(2.5) == 2, round_int(3.5) == 4.
std::int64_t round_int(double value);

}  // namespace kalvo_tour
