#include "kalvo_tour/support/numbers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kalvo_tour {

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value to nearest, ties to even, which is the rule we need.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::strtod(buf, nullptr);
}

std::int64_t round_int(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

}  // namespace kalvo_tour
