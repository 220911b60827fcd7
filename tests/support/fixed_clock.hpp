// A clock that always says 2024-01-21 13:03:05 UTC, so that runs of a test share one second.
#pragma once

#include <chrono>

#include "kalvo_tour/support/clock.hpp"

namespace kalvo_tour::testing {

inline Clock fixed_clock() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1705842185)); };
}

}  // namespace kalvo_tour::testing
