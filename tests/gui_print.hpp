// Readable test output for the window's form values.
#pragma once

#include <ostream>

#include "kalvo_tour/gui_compact_form.hpp"

namespace kalvo_tour::gui {

// Lets gtest print a form as one line when a comparison fails. It must stay in the namespace of
// FormValues, where gtest finds it by argument-dependent lookup. The switches print as digits, for
// example flags=10011.
inline void PrintTo(const FormValues& f, std::ostream* os) {
  *os << "{images=" << f.images << " floorplan=" << f.floorplan << " page=" << f.page
      << " output=" << f.output << " title=" << f.title << " floors=" << f.floors
      << " gap=" << f.gap << " radius=" << f.radius << " session_gap=" << f.session_gap
      << " min_images=" << f.timelapse_min_images << " tolerance=" << f.timelapse_tolerance
      << " route=" << f.route_label << " flags=" << f.recursive << f.include_dark << f.skip_derived
      << f.deduplicate << f.detect_timelapses << "}";
}

}  // namespace kalvo_tour::gui
