// Report image writers that write a stand-in file per job instead of decoding photos, so that
// runs in tests stay fast.
#pragma once

#include "kalvo_tour/proposal_report.hpp"

namespace kalvo_tour::testing {

/// Thumbnails, previews and GIFs become small text files (with their progress lines); a floor
/// plan becomes a text file with the description {"asset", "sourceName", "page"}.
ReportImageWriters fake_writers();

}  // namespace kalvo_tour::testing
