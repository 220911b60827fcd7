// Proposal tests on image records: heading differences, same and distinct viewpoints,
// time-gap groups and regular same-viewpoint series (timelapses). Never reads image files.
#pragma once

#include <cstddef>
#include <vector>

#include "kalvo_tour/models.hpp"

namespace kalvo_tour {

/// Records by reference, for callers that group without copying; the records must outlive it.
using RecordRefs = std::vector<const ImageRecord*>;

/// One detected timelapse: images of one viewpoint at a regular interval.
struct TimelapseSequence {
  std::vector<ImageRecord> records;       ///< Capture order, at least the minimum count.
  double average_interval_seconds = 0.0;  ///< Mean of the intervals between neighbours.
  double minimum_interval_seconds = 0.0;
  double maximum_interval_seconds = 0.0;
  double interval_variation_percent = 0.0;  ///< (largest - smallest) / smallest * 100.
};

/// Smallest angle between two headings in degrees, 0 to 180 (350 and 10 give 20).
double direction_difference(double left, double right);

/// True when any available evidence says both images show the same viewpoint: hashes at most
/// `hash_tolerance_bits` apart, headings at most `direction_tolerance_degrees` apart, or equal
/// non-empty file signatures. No evidence at all means false.
bool same_viewpoint(const ImageRecord& left, const ImageRecord& right, int hash_tolerance_bits = 14,
                    double direction_tolerance_degrees = 15.0);

/// True when `records` (at least max(2, `minimum_images`)) hold a pair of different viewpoints:
/// hashes at least `hash_difference_bits` apart, headings at least
/// `direction_difference_degrees` apart, or, for a pair neither test can compare, different
/// scene ids without a shared file signature.
bool has_distinct_viewpoints(const std::vector<ImageRecord>& records, int minimum_images = 2,
                             int hash_difference_bits = 8,
                             double direction_difference_degrees = 20.0);

/// The same test on records by reference.
bool has_distinct_viewpoints(const RecordRefs& records, int minimum_images = 2,
                             int hash_difference_bits = 8,
                             double direction_difference_degrees = 20.0);

/// Sorts by (capture time, scene id) and cuts wherever the gap to the previous record is
/// negative or above max(0.1, `maximum_gap_seconds`).
std::vector<std::vector<ImageRecord>> split_by_time_gap(const std::vector<ImageRecord>& records,
                                                        double maximum_gap_seconds);
/// The same split on records by reference.
std::vector<RecordRefs> split_by_time_gap(const RecordRefs& records, double maximum_gap_seconds);

/// Regular same-viewpoint series of at least `minimum_images` whose largest interval is at most
/// (1 + `interval_tolerance_percent` / 100) times the smallest. Records may come in any order;
/// every image belongs to at most one sequence; longer series win over overlapping shorter ones.
std::vector<TimelapseSequence> detect_regular_timelapses(const std::vector<ImageRecord>& records,
                                                         int minimum_images = 10,
                                                         double interval_tolerance_percent = 50.0,
                                                         int hash_tolerance_bits = 14,
                                                         double direction_tolerance_degrees = 15.0);

namespace detail {

/// Cuts records (capture order) into runs whose members share the viewpoint of both the run's
/// first and its last image.
std::vector<RecordRefs> viewpoint_runs(const RecordRefs& records, int hash_tolerance_bits = 14,
                                       double direction_tolerance_degrees = 15.0);

/// A regular stretch of one run: records [start, end) and the intervals between them.
struct RegularWindow {
  std::size_t start = 0;
  std::size_t end = 0;  ///< Exclusive.
  std::vector<double> intervals;

  bool operator==(const RegularWindow&) const = default;
};

/// The non-overlapping regular windows of one run, longest first on overlap (earlier start on
/// equal length), returned by start.
std::vector<RegularWindow> regular_windows(const RecordRefs& run, int minimum_images,
                                           double tolerance_percent);

}  // namespace detail
}  // namespace kalvo_tour
