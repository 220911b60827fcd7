// Verification of a finished site: the tour data's counts and start scene, every file it names,
// labelled floor plan gaps, no private panorama in clear form, and the expected counts of the
// curated tour. The constants of the curated tour live in curated_profile.hpp.
#pragma once

#include <filesystem>

#include "kalvo_tour/cli.hpp"
#include "kalvo_tour/support/json.hpp"

namespace kalvo_tour {

/// Checks the site folder `site` against its "tour-data.json" and returns the result object
/// ("status" "passed", "site", "scenes", "stations", "floors", "floorPlans",
/// "publicPanoramas", "encryptedPanoramas", "privateCleartextPanoramas", "startScene").
/// Writes nothing. Throws Error(not_found) for a missing folder or document,
/// Error(invalid_value) for a document that cannot be read or an unsafe asset path (at once,
/// without the findings so far), and Error(run_failure) "Website-Prüfung fehlgeschlagen:" with
/// every finding on its own line after "- ", in the order of the checks.
Json verify_site(const std::filesystem::path& site);

/// The "verify" command: prints the result as JSON with "--json", else one summary line.
/// Returns 0.
int run_verify(const CommandArgs& args);

}  // namespace kalvo_tour
