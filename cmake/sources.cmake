# Source lists of the core library, one list per area. A file is listed here once it compiles.

set(KALVO_SUPPORT_SOURCES
  kalvo_tour/support/errors.cpp
  kalvo_tour/support/json.cpp
  kalvo_tour/support/text.cpp
  kalvo_tour/support/numbers.cpp
  kalvo_tour/support/clock.cpp
  kalvo_tour/support/files.cpp
  kalvo_tour/support/folder_swap.cpp
  kalvo_tour/support/process.cpp
  kalvo_tour/support/parallel.cpp
  kalvo_tour/support/declination.cpp
  kalvo_tour/support/hash.cpp
)

set(KALVO_ENTRY_SOURCES
  kalvo_tour/models.cpp
  kalvo_tour/runtime_paths.cpp
  kalvo_tour/cli.cpp
)

# Image intake: scanner, derived images and duplicates, the image layer.
set(KALVO_INTAKE_SOURCES
  kalvo_tour/support/image.cpp
  kalvo_tour/scanner.cpp
  kalvo_tour/image_filter.cpp
)

# Capture points, sessions, route orderings, viewpoints and timelapses.
set(KALVO_ANALYSIS_SOURCES
  kalvo_tour/layout.cpp
  kalvo_tour/site_paths.cpp
  kalvo_tour/proposal_classifier.cpp
  kalvo_tour/route_analysis.cpp
)

# Report images, proposal report, floor plans, selection file, runs.
set(KALVO_REPORT_SOURCES
  kalvo_tour/support/gif.cpp
  kalvo_tour/report_images.cpp
  kalvo_tour/tiles.cpp
  kalvo_tour/floorplan.cpp
  kalvo_tour/selection.cpp
  kalvo_tour/verify.cpp
  kalvo_tour/proposal_report.cpp
  kalvo_tour/profile.cpp
  kalvo_tour/builder.cpp
  kalvo_tour/output_folders.cpp
  kalvo_tour/start_helpers.cpp
  kalvo_tour/builder_site.cpp
)

# Local server.
set(KALVO_SERVER_SOURCES
  kalvo_tour/server.cpp
)

set(KALVO_TEST_SOURCES
  tests/start_helpers_test.cpp
  tests/install_test.cpp
  tests/server_test.cpp
  tests/selection_test.cpp
  tests/proposal_report_test.cpp
  tests/builder_test.cpp
  tests/profile_test.cpp
  tests/site_build_test.cpp
  tests/output_faults_test.cpp
  tests/layout_test.cpp
  tests/site_paths_test.cpp
  tests/verify_test.cpp
  tests/proposal_classifier_test.cpp
  tests/route_analysis_test.cpp
  tests/report_images_test.cpp
  tests/tiles_test.cpp
  tests/floorplan_test.cpp
  tests/support_test.cpp
  tests/models_test.cpp
  tests/runtime_paths_test.cpp
  tests/cli_test.cpp
  tests/scanner_test.cpp
  tests/cameras_test.cpp
  tests/image_filter_test.cpp
  tests/image_test.cpp
)

# Test helpers shared by several test files (fixture images, temporary folders).
set(KALVO_TEST_SUPPORT_SOURCES
  tests/support/temp_dir.cpp
  tests/support/fake_writers.cpp
  tests/support/sockets.cpp
  tests/support/served_site.cpp
  tests/support/cameras.cpp
)

# Test photos with chosen EXIF; also used by the demo shoot generator.
set(KALVO_FIXTURE_SOURCES
  tests/support/fixtures.cpp
)
