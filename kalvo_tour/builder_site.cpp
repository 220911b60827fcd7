// The site build run and the "build" command. The new site is written into a staging folder
// inside the output folder and its entries are swapped in at the end (FolderReplacement), so
// that an interrupted or failed build leaves the previous site (with the user's saved selection)
// in place, and the output folder itself keeps its identity.
#include <algorithm>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "kalvo_tour/builder.hpp"
#include "kalvo_tour/floorplan.hpp"
#include "kalvo_tour/layout.hpp"
#include "kalvo_tour/output_folders.hpp"
#include "kalvo_tour/profile.hpp"
#include "kalvo_tour/route_analysis.hpp"
#include "kalvo_tour/runtime_paths.hpp"
#include "kalvo_tour/scanner.hpp"
#include "kalvo_tour/selection.hpp"
#include "kalvo_tour/start_helpers.hpp"
#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/folder_swap.hpp"
#include "kalvo_tour/tiles.hpp"

namespace kalvo_tour {
namespace fs = std::filesystem;

namespace {

// Members that each ordering row of "routeAnalysis" takes over from the final analysis; the
// station order itself goes into the layout in stage_automatic instead.
const char* const ORDERING_SUMMARY_KEYS[] = {
    "id", "title", "stationCount", "imageCount", "distanceMeters", "confidence", "uncertainLinks"};

// An empty title counts as none given, so --title "" also ends in DEFAULT_TITLE.
std::string title_or_default(const std::optional<std::string>& title) {
  return title && !title->empty() ? *title : std::string(DEFAULT_TITLE);
}

Json path_or_null(const std::optional<fs::path>& path) {
  return path ? Json(path_text(*path)) : Json(nullptr);
}

// Reads a counter without throwing: a missing "stats", one that is not an object, and a missing or
// non-numeric entry all give 0.
int stat_or_zero(const Json& analysis, const char* key) {
  const auto stats = analysis.find("stats");
  if (stats == analysis.end() || !stats->is_object()) return 0;
  const auto value = stats->find(key);
  return value != stats->end() && value->is_number() ? value->get<int>() : 0;
}

// The resolved paths of a run.
struct RunInputs {
  fs::path image_dir;
  fs::path output_dir;
  std::optional<fs::path> floorplan;
  std::optional<fs::path> profile;
};

// Refusals that must come before anything is written: the swap at the end would otherwise move
// the user's photos, floor plan or profile into the backup together with the old site.
void refuse_inputs_inside_output(const RunInputs& in) {
  std::error_code ec;
  // A missing image folder is not refused here: the error code keeps is_directory from throwing,
  // the check is passed over and scan_images gets the path. The opposite nesting, output inside
  // images, is refused by build_site before this call.
  if (fs::is_directory(in.image_dir, ec) && is_same_or_inside(in.image_dir, in.output_dir)) {
    fail_invalid("Der Bilderordner darf nicht im Ausgabeordner liegen.");
  }
  if (in.floorplan && is_same_or_inside(*in.floorplan, in.output_dir)) {
    fail_invalid("Der Grundriss darf nicht im Ausgabeordner liegen.");
  }
  if (in.profile && is_same_or_inside(*in.profile, in.output_dir)) {
    fail_invalid("Das Projektprofil darf nicht im Ausgabeordner liegen.");
  }
}

// Automatic mode before anything is written: the analysis the user saw on the report, the
// selection saved there, the photos it leaves and their own analysis.
struct AutomaticPlan {
  Json first;
  Json selection;
  SelectionFilterResult filtered;
  Json final_;
};

// Which saved choice the build applies: the selection file with its counts, or none.
std::string selection_line(const fs::path& report_dir, const Json& selection) {
  const fs::path file = report_dir / SELECTION_FILENAME;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    return "Keine gespeicherte Auswahl in " + path_text(report_dir) +
           "; alle qualifizierten Vorschläge werden übernommen.";
  }
  const auto count = [&](const char* key) {
    const auto list = selection.find(key);
    return list != selection.end() && list->is_array() ? list->size() : std::size_t{0};
  };
  return "Gespeicherte Auswahl angewendet: " + path_text(file) + " (" +
         std::to_string(count("disabledProposals")) + " Vorschläge und " +
         std::to_string(count("disabledImages")) + " Bilder ausgegraut)";
}

AutomaticPlan plan_automatic(const BuildOptions& options, const ScanResult& scan,
                             const fs::path& output_dir, const ProgressCallback& progress) {
  report(progress, "Ordne Aufnahmepunkte mit Zeit und GPS zu ...");
  AutomaticPlan plan;
  plan.first = analyze_routes(scan.accepted, route_analysis_options(options));
  detail::add_scan_statistics(plan.first, scan);
  const fs::path report_dir = output_dir / REPORT_DIRNAME;
  StoredSelection stored = read_stored_selection(report_dir);
  plan.selection = std::move(stored.document);
  // A file that is there but unusable is named with its reason instead of "applied".
  report(progress, stored.problem.empty() ? selection_line(report_dir, plan.selection)
                                          : stored.problem);
  plan.filtered = filter_records_by_selection(plan.first, scan.accepted, plan.selection);
  if (plan.first.value("proposals", Json::array()).empty()) {
    fail_invalid(
        "Kein Aufnahmeort und kein Zeitraffer hat sich qualifiziert, daher gibt es nichts zu "
        "erzeugen. Ein Aufnahmeort braucht mindestens zwei Bilder aus verschiedenen Blickwinkeln "
        "am selben Aufnahmepunkt, ein Zeitraffer mindestens " +
        std::to_string(options.timelapse_min_images) +
        " Bilder vom selben Standpunkt in gleichmäßigen Abständen.");
  }
  if (plan.filtered.kept.empty()) {
    fail_invalid(
        "Alle qualifizierten Vorschläge oder Bilder sind ausgegraut. Bitte mindestens einen "
        "Aufnahmeort oder Zeitraffer wieder aktivieren.");
  }
  plan.final_ = analyze_routes(plan.filtered.kept, route_analysis_options(options));
  return plan;
}

// Profile mode before anything is written: the profile and the photos it names.
struct ProfilePlan {
  TourProfile profile;
  ProfileSelection selection;
};

ProfilePlan plan_profile(const fs::path& profile_path, const ScanResult& scan,
                         const fs::path& output_dir, const ProgressCallback& progress) {
  ProfilePlan plan{.profile = load_tour_profile(profile_path), .selection = {}};
  // The swap would move them into the backup with the old site, and the next build would miss
  // them.
  if (is_same_or_inside(resolve_user_path(plan.profile.manifest_path), output_dir)) {
    fail_invalid("Das Tour-Manifest des Projektprofils darf nicht im Ausgabeordner liegen.");
  }
  if (is_same_or_inside(resolve_user_path(plan.profile.asset_root), output_dir)) {
    fail_invalid("Der Asset-Ordner des Projektprofils darf nicht im Ausgabeordner liegen.");
  }
  plan.selection = select_profile_records(plan.profile, scan);
  report(progress, "Projektprofil geprüft: " + plan.profile.name + " - " +
                       std::to_string(plan.selection.records.size()) + " Panoramen, " +
                       std::to_string(plan.selection.excluded.size()) + " ausgeschlossen");
  return plan;
}

// "routeAnalysis": counts of the analysis the user saw on the report, orderings of the analysis
// the tour was laid out from.
Json route_analysis_member(const BuildOptions& options, const AutomaticPlan& plan,
                           int selected_images) {
  Json orderings = Json::array();
  for (const Json& ordering : plan.final_.value("orderings", Json::array())) {
    Json row = Json::object();
    for (const char* key : ORDERING_SUMMARY_KEYS) row[key] = ordering.value(key, Json(nullptr));
    orderings.push_back(std::move(row));
  }
  Json member = Json::object();
  member["selectedStrategy"] = options.route_strategy;
  member["recommendedStrategy"] = plan.first.value("recommendedStrategy", Json(nullptr));
  member["proposalPage"] = std::string(REPORT_DIRNAME) + "/index.html";
  member["proposalCount"] = plan.first.value("proposals", Json::array()).size();
  member["locationProposalCount"] = stat_or_zero(plan.first, "locationProposals");
  member["timelapseProposalCount"] = stat_or_zero(plan.first, "timelapseProposals");
  // Photos left after the selection was applied, so 35 where 40 were accepted and 5 greyed out,
  // while the proposal counts above still describe all 40.
  member["selectedImageCount"] = selected_images;
  member["orderings"] = std::move(orderings);
  return member;
}

// What the mode-specific steps hand to the common end of the run.
struct SiteContent {
  // Still without "generatedAt", "source" and "excluded" when a stage function returns; build_site
  // adds those through complete_tour_data before writing.
  Json tour_data;
  int station_count = 0;
  int accepted_images = 0;
  std::vector<ExcludedImage> excluded;
};

SiteContent stage_automatic(const AutomaticPlan& plan, const ScanResult& scan,
                            const BuildOptions& options, const RunInputs& in, const fs::path& site,
                            const ReportImageWriters& writers, const ProgressCallback& progress) {
  const std::vector<ImageRecord>& records = plan.filtered.kept;
  const fs::path panoramas = site / "panoramas";
  make_folders(panoramas);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ImageRecord& record = records[i];
    report(progress, "Kopiere Panorama " + std::to_string(i + 1) + "/" +
                         std::to_string(records.size()) + ": " + path_text(record.filename()));
    try {
      copy_file_with_time(record.source, panoramas / record.asset_name());
    } catch (const fs::filesystem_error& e) {
      fail_file("Panorama konnte nicht kopiert werden: " + path_text(record.source), e.code());
    }
  }

  TourDataOptions layout;
  layout.title = title_or_default(options.title);
  layout.floor_labels = options.floor_labels;
  layout.gap_seconds = options.station_gap_seconds;
  layout.floorplan = writers.prepare_floorplan(in.floorplan, options.floorplan_page,
                                               site / FLOORPLAN_ASSET, progress);
  layout.gps_radius_m = options.station_radius_m;
  std::vector<std::string> order;
  const Json& ordering = ordering_by_id(plan.final_, options.route_strategy);
  for (const Json& key : ordering.value("stationOrder", Json::array())) {
    if (key.is_string()) order.push_back(key.get<std::string>());
  }
  layout.station_order = std::move(order);
  layout.route_strategy = options.route_strategy;
  TourData laid_out = build_tour_data(records, layout);

  SiteContent content;
  content.tour_data = std::move(laid_out.document);
  content.station_count = laid_out.station_count;
  content.accepted_images = static_cast<int>(records.size());
  // The scan's own exclusions first, then the photos the user greyed out.
  content.excluded = scan.excluded;
  content.excluded.insert(content.excluded.end(), plan.filtered.excluded.begin(),
                          plan.filtered.excluded.end());
  return content;
}

SiteContent stage_profile(const ProfilePlan& plan, const BuildOptions& options, const RunInputs& in,
                          const fs::path& site, const ReportImageWriters& writers,
                          const ProgressCallback& progress) {
  copy_profile_assets(plan.profile, plan.selection, site, progress);
  Json source_plan = writers.prepare_floorplan(in.floorplan, options.floorplan_page,
                                               site / PROFILE_FLOORPLAN_ASSET, progress);
  // Members are set only on an object. Assigning a key to a null value would turn it into an
  // object and so invent a plan that was not given.
  if (source_plan.is_object()) {
    source_plan["asset"] = PROFILE_FLOORPLAN_ASSET;
    source_plan["note"] = PROFILE_FLOORPLAN_NOTE;
  }
  SiteContent content;
  // The title is passed on as the optional it is, without DEFAULT_TITLE filled in, so that the
  // called function can still tell a missing title from a given one.
  content.tour_data =
      build_profile_tour_data(plan.profile, plan.selection, options.title, source_plan);
  content.station_count =
      static_cast<int>(content.tour_data.value("stations", Json::array()).size());
  content.accepted_images = static_cast<int>(plan.selection.records.size());
  content.excluded = plan.selection.excluded;
  return content;
}

// Everything a run decides before it writes: the scan, and the analyses with the saved report
// selection, or the project profile with its photos.
struct RunPlan {
  ScanResult scan;
  std::optional<AutomaticPlan> automatic;
  std::optional<ProfilePlan> curated;
  std::optional<std::string> saved_selection;  ///< The selection file's bytes as read.
  fs::path web_assets;
};

RunPlan plan_run(const RunInputs& in, const BuildOptions& options,
                 const ProgressCallback& progress) {
  RunPlan plan;
  report(progress, "Scanne Kalvo-Bilder ...");
  // Photos the report in the output folder measured already are not decoded again.
  const MeasureMemo known =
      read_measure_memo(in.output_dir / REPORT_DIRNAME / SCAN_MEASURES_RECORD);
  ScanOptions scan_switches = scan_options(options);
  scan_switches.known_measures = &known;
  plan.scan = scan_images(in.image_dir, scan_switches, progress);
  if (in.profile) {
    plan.curated = plan_profile(*in.profile, plan.scan, in.output_dir, progress);
  } else {
    plan.saved_selection = saved_selection_bytes(in.output_dir / REPORT_DIRNAME);
    plan.automatic = plan_automatic(options, plan.scan, in.output_dir, progress);
  }
  plan.web_assets = ensure_web_assets(progress);
  return plan;
}

// The staged site's own documents beside the viewer and the panoramas.
struct StagedSite {
  SiteContent content;
  Json build_report;
  int floor_count = 0;
};

// Writes the whole new site into `site` (the staging folder): viewer, panoramas or profile
// assets, tiles, "tour-data.json", the refreshed report or the profile check, the build report
// naming `backup`, the marker and the start helpers.
StagedSite stage_site(const fs::path& site, RunPlan& plan, const RunInputs& in,
                      const BuildOptions& options, const std::optional<fs::path>& backup,
                      const ReportImageWriters& writers, const Clock& clock,
                      const ProgressCallback& progress) {
  using namespace detail;
  copy_web_assets(plan.web_assets, site);
  StagedSite staged;
  SiteContent& content = staged.content;
  content = plan.curated
                ? stage_profile(*plan.curated, options, in, site, writers, progress)
                : stage_automatic(*plan.automatic, plan.scan, options, in, site, writers, progress);
  // Tile sets of the public panoramas; unchanged ones are kept from the site being replaced.
  write_site_tiles(site, content.tour_data, in.output_dir, progress);

  const std::string generated_at = now_iso_offset(clock);
  const Json excluded = excluded_rows(content.excluded);
  Json members = Json::object();
  if (plan.automatic) {
    members["routeAnalysis"] =
        route_analysis_member(options, *plan.automatic, content.accepted_images);
  }
  members["generatedAt"] = generated_at;
  members["source"] = Json{{"imageDirectory", path_text(in.image_dir)},
                           {"floorplan", path_or_null(in.floorplan)},
                           {"floorplanPage", in.floorplan ? Json(options.floorplan_page) : Json()},
                           {"profile", path_or_null(in.profile)}};
  members["excluded"] = excluded;
  complete_tour_data(content.tour_data, members);
  write_json(site / TOUR_DATA_FILENAME, content.tour_data);

  Json validation = nullptr;
  if (plan.automatic) {
    // The refreshed report shows every accepted photo with the selection the user saved.
    plan.automatic->first["excluded"] = excluded;
    ProposalReportOptions report_options;
    report_options.report_dir = site / REPORT_DIRNAME;
    report_options.title = title_or_default(options.title);
    report_options.image_dir = in.image_dir;
    report_options.floorplan = in.floorplan;
    report_options.floorplan_page = options.floorplan_page;
    report_options.selection = plan.automatic->selection;
    report_options.clock = clock;
    // The analysis' images in the folder being replaced are kept where still exact.
    report_options.earlier_images = in.output_dir / REPORT_DIRNAME;
    build_proposal_report(plan.automatic->first, plan.scan.accepted, report_options, writers,
                          progress);
  } else {
    validation = validate_profile_output(plan.curated->profile, site, plan.curated->selection);
  }

  const Json& tour = content.tour_data;
  staged.floor_count = static_cast<int>(tour.value("floors", Json::array()).size());
  Json& build_report = staged.build_report;
  build_report = Json::object();
  build_report["generatedAt"] = generated_at;
  build_report["acceptedImages"] = content.accepted_images;
  build_report["excludedImages"] = content.excluded.size();
  build_report["stations"] = content.station_count;
  build_report["floors"] = staged.floor_count;
  build_report["profile"] = plan.curated ? Json(plan.curated->profile.name) : Json(nullptr);
  build_report["startScene"] = tour.value("startScene", Json(nullptr));
  build_report["profileValidation"] = validation;
  build_report["output"] = path_text(in.output_dir);
  build_report["backup"] = path_or_null(backup);
  build_report["excluded"] = excluded;
  write_json(site / BUILD_REPORT_FILENAME, build_report);
  write_json(site / OUTPUT_MARKER,
             Json{{"generator", REPORT_GENERATOR}, {"generatedAt", generated_at}});
  write_start_helpers(site);
  return staged;
}

// After the swap: the previous site goes into its backup. The new site is live already, so a
// failure here is a warning that says where the previous site lies, and the build report names
// the backup that exists.
std::optional<fs::path> keep_previous_site(const std::optional<fs::path>& previous,
                                           const RunInputs& in,
                                           const std::optional<fs::path>& planned,
                                           const Clock& clock, const ProgressCallback& progress) {
  if (!previous) {
    if (planned) name_backup_in_build_report(in.output_dir, std::nullopt);
    return std::nullopt;
  }
  const std::string wanted = planned ? path_text(planned->filename())
                                     : path_text(detail::next_output_backup(in.output_dir, clock)
                                                     .filename());
  const PreviousContents kept =
      back_up_previous(*previous, in.output_dir, FolderKind::site, wanted, progress);
  if (!kept.failure.empty()) report(progress, backup_failure_warning(*previous, FolderKind::site, kept.failure));
  if (kept.backup != planned) name_backup_in_build_report(in.output_dir, kept.backup);
  if (kept.backup) {
    for (const std::string& line : detail::backup_space_lines(in.output_dir, in.output_dir))
      report(progress, line);
  }
  return kept.backup;
}

BuildResult build_into(const RunInputs& in, const BuildOptions& options,
                       const ProgressCallback& progress, const ReportImageWriters& writers,
                       const Clock& clock) {
  // One run per output folder; leftovers of an interrupted run are finished first (its swap,
  // the previous site's backup, a report half swapped by an analysis), so that the selection
  // read below is the newest the user saved and the folder is judged as it really is.
  const FolderLock lock(in.output_dir, "Website-Erzeugung");
  finish_interrupted_runs(in.output_dir, clock, progress, FolderKind::site);

  RunPlan plan = plan_run(in, options, progress);
  // The backup folder is only named here (for the build report); it comes into being when the
  // previous entries move there after the swap. Its place must take it: checked before anything
  // changes.
  std::optional<fs::path> backup;
  if (detail::output_has_previous_contents(in.output_dir)) {
    check_backup_root(backup_root_for(in.output_dir));
    backup = detail::next_output_backup(in.output_dir, clock);
  }

  FolderReplacement replacement(in.output_dir);
  const fs::path& site = replacement.begin();
  const ProgressCallback staged_progress = [&](const std::string& line) {
    report(progress, replacement.as_final(line));
  };
  StagedSite staged;
  try {
    staged = stage_site(site, plan, in, options, backup, writers, clock, staged_progress);
  } catch (...) {
    // Judged while the staged files still fill the disk: a library's failure on a nearly full
    // drive is a full disk too.
    try {
      replacement.rethrow_as_final();
    } catch (...) {
      detail::rethrow_for_user(in.output_dir);
    }
  }

  bool carried = false;
  const auto previous = replacement.commit([&] {
    if (plan.automatic) {
      carried = carry_newer_selection(in.output_dir / REPORT_DIRNAME, site / REPORT_DIRNAME,
                                      plan.saved_selection);
    }
  });
  const fs::path report_page = in.output_dir / REPORT_DIRNAME / "index.html";
  if (plan.automatic) report(progress, "Lokale Vorschlagsseite erzeugt: " + path_text(report_page));
  if (carried) {
    report(progress,
           "Während des Laufs gespeicherte Auswahl übernommen: " +
               path_text(in.output_dir / REPORT_DIRNAME / SELECTION_FILENAME) +
               " (sie gilt beim nächsten Erzeugen der Website)");
  }
  backup = keep_previous_site(previous, in, backup, clock, progress);
  report(progress, "Website erfolgreich erzeugt.");

  const SiteContent& content = staged.content;
  BuildResult result;
  result.output_dir = in.output_dir;
  result.index_file = in.output_dir / "index.html";
  result.data_file = in.output_dir / TOUR_DATA_FILENAME;
  result.accepted_images = content.accepted_images;
  result.excluded_images = static_cast<int>(content.excluded.size());
  result.station_count = content.station_count;
  result.floor_count = staged.floor_count;
  result.backup_dir = backup;
  if (plan.automatic) result.proposal_index = report_page;
  for (const ExcludedImage& entry : content.excluded) {
    result.warnings.push_back(path_text(entry.source.filename()) + ": " + entry.reason);
  }
  return result;
}

}  // namespace

namespace detail {

BuildResult build_site(const BuildOptions& options, const ProgressCallback& progress,
                       const ReportImageWriters& writers, const Clock& clock) {
  RunInputs in;
  in.image_dir = resolve_user_path(options.image_dir);
  in.output_dir = resolve_user_path(options.output_dir);
  if (is_same_or_inside(in.output_dir, in.image_dir)) {
    fail_invalid("Der Ausgabeordner darf nicht im Bilderordner liegen.");
  }
  if (options.floorplan) {
    in.floorplan = checked_floorplan_source(*options.floorplan, options.floorplan_page);
  }
  if (options.profile) in.profile = resolve_user_path(*options.profile);
  refuse_inputs_inside_output(in);
  try {
    return build_into(in, options, progress, writers, clock);
  } catch (...) {
    rethrow_for_user(in.output_dir);
  }
}

}  // namespace detail

BuildResult build_site(const BuildOptions& options, const ProgressCallback& progress) {
  return detail::build_site(options, progress, default_report_image_writers(), system_clock());
}

BuildOptions build_command_options(const CommandArgs& args) {
  return with_timelapse_bounds(args.options);
}

// A failed build throws out of here, so neither summary nor browser follows; main in the command
// line module turns Error into status 2.
int run_build(const CommandArgs& args) {
  const BuildResult result = build_site(build_command_options(args), stdout_progress());
  std::cout << "Fertig: " << result.accepted_images << " Panoramen, " << result.station_count
            << " Aufnahmepunkte, " << result.floor_count
            << " Ebenen. Ausgabe: " << path_text(result.output_dir) << std::endl;
  if (args.open) launch_site(result.output_dir);
  return 0;
}

}  // namespace kalvo_tour
