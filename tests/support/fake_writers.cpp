/*
 * Supplies report image writers that put short texts where images would go, so code that plans and
 * reports image work can run without decoding photos.
 */
#include "support/fake_writers.hpp"

#include "support/temp_dir.hpp"

namespace kalvo_tour::testing {
namespace fs = std::filesystem;

ReportImageWriters fake_writers() {
  ReportImageWriters writers;
  writers.write_images = [](const ReportImagePlan& plan, const ProgressCallback& progress) {
    // The file is written before its message is reported, so a progress callback can already find
    // it.
    auto write = [&](const fs::path& destination, const std::string& message) {
      write_text(destination, "bild");
      report(progress, message);
    };
    for (const auto& job : plan.thumbnails) write(job.destination, job.message);
    for (const auto& job : plan.previews) write(job.destination, job.message);
    for (const auto& job : plan.timelapses) write(job.destination, job.message);
  };
  writers.prepare_floorplan = [](const std::optional<fs::path>& source, int page,
                                 const fs::path& destination, const ProgressCallback&) -> Json {
    // Without a source the result is JSON null and the destination stays untouched.
    if (!source) return nullptr;
    write_text(destination, "plan");
    return {{"asset", "assets/floorplan.png"}, {"sourceName", "plan.png"}, {"page", page}};
  };
  return writers;
}

}  // namespace kalvo_tour::testing
