/*
 * Checks the rules that decide when two images show the same viewpoint, when a set of images
 * covers distinct ones, and when a series forms a regular timelapse. Tables of named cases pin the
 * limits with hand-computed numbers, and each case runs under SCOPED_TRACE so a failure reports
 * its name or inputs. The distinct-viewpoint rule and the window selection are also compared, on
 * seeded random data, with slow reference versions written here. A deliberate change to either
 * rule therefore has to be made in the reference as well as in the library. Series are built from
 * lists of intervals, so n intervals stand for n + 1 images.
 */
#include "kalvo_tour/proposal_classifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "kalvo_tour/image_filter.hpp"
#include "support/records.hpp"

namespace kalvo_tour {
namespace {

using testing::make_record;
using testing::make_records;
using testing::RecordSpec;

// Hashes at known bit distances from kHash0.
const std::string kHash0 = "0000000000000000";
// The set bits are nested from the low end, so the distance between two of these hashes is the
// difference of their numbers: kHash7 and kHash10 are 3 bits apart.
const std::string kHash7 = "000000000000007f";
const std::string kHash10 = "00000000000003ff";
const std::string kHash15 = "0000000000007fff";

// Keeps the input order, so comparing id lists checks the order of the records as well as their
// membership. The overload below does the same for records held by pointer.
std::vector<std::string> ids_of(const std::vector<ImageRecord>& records) {
  std::vector<std::string> ids;
  for (const ImageRecord& record : records) ids.push_back(record.scene_id);
  return ids;
}

std::vector<std::string> ids_of(const RecordRefs& records) {
  std::vector<std::string> ids;
  for (const ImageRecord* record : records) ids.push_back(record->scene_id);
  return ids;
}

// The result points into the caller's vector, which must outlive it and must not be resized while
// the pointers are in use. Pass a named vector, not a temporary.
RecordRefs refs(const std::vector<ImageRecord>& records) {
  RecordRefs result;
  for (const ImageRecord& record : records) result.push_back(&record);
  return result;
}

/// Records of one viewpoint (equal hashes) whose capture times follow `intervals`.
std::vector<ImageRecord> series(const std::vector<double>& intervals) {
  // The first record sits at time zero and is there even without intervals. Later ids take the
  // current size as their number, padded to two digits, so that id order equals time order for up
  // to 100 records. This matters where a zero interval gives two records the same time and the id
  // breaks the tie.
  std::vector<RecordSpec> specs{{.id = "i00", .seconds = 0.0, .hash = kHash0}};
  double t = 0.0;
  for (const double interval : intervals) {
    t += interval;
    specs.push_back(
        {.id = "i" + std::string(specs.size() < 10 ? "0" : "") + std::to_string(specs.size()),
         .seconds = t,
         .hash = kHash0});
  }
  return make_records(specs);
}

// Expands (count, value) pairs in order: {{8, 10.0}, {1, 15.0}} gives eight intervals of 10 s and
// one of 15 s, enough for ten images in series().
std::vector<double> repeated(std::initializer_list<std::pair<int, double>> runs) {
  std::vector<double> values;
  for (const auto& [count, value] : runs) values.insert(values.end(), count, value);
  return values;
}

TEST(ProposalClassifier, DirectionDifference) {
  const struct {
    // The cases cross north (350 to 10 is 20, not 340), mix negative and positive forms of one
    // heading (-90 and 270), reach the maximum of 180, and reduce full turns (720.5 is 0.5).
    double left, right, expected;
  } cases[] = {{350, 10, 20}, {10, 350, 20}, {-90, 270, 0}, {0, 180, 180}, {720.5, 0, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.left << " / " << c.right);
    EXPECT_DOUBLE_EQ(direction_difference(c.left, c.right), c.expected);
  }
}

// One matching kind of evidence is enough, and a disagreeing kind does not cancel it: headings 90
// degrees apart leave a pair with hashes 10 bits apart in the same viewpoint. Missing evidence
// never counts as a match, so two empty signatures do not make a pair equal.
TEST(ProposalClassifier, SameViewpointIsAnOrOverAvailableEvidence) {
  const struct {
    const char* name;
    RecordSpec left, right;
    bool expected;
  } cases[] = {
      {"hashes 10 bits apart", {.id = "a", .hash = kHash0}, {.id = "b", .hash = kHash10}, true},
      {"hashes 15 bits apart", {.id = "a", .hash = kHash0}, {.id = "b", .hash = kHash15}, false},
      {"far hashes, close headings",
       {.id = "a", .direction = 350.0, .hash = kHash0},
       {.id = "b", .direction = 5.0, .hash = kHash15},
       true},
      {"close hashes, far headings: no veto",
       {.id = "a", .direction = 0.0, .hash = kHash0},
       {.id = "b", .direction = 90.0, .hash = kHash10},
       true},
      {"no evidence at all", {.id = "a"}, {.id = "b"}, false},
      {"only one side has a hash", {.id = "a", .hash = kHash0}, {.id = "b"}, false},
      {"unreadable hash counts as 64 bits",
       {.id = "a", .hash = "zz"},
       {.id = "b", .hash = kHash0},
       false},
      {"other hex notations follow the shared distance rule",
       {.id = "a", .hash = " 0x3ff"},
       {.id = "b", .hash = kHash0},
       true},
      {"equal signatures win over far hashes",
       {.id = "a", .hash = kHash0, .signature = "abc"},
       {.id = "b", .hash = "ffffffffffffffff", .signature = "abc"},
       true},
      {"empty signatures are no evidence",
       {.id = "a", .signature = ""},
       {.id = "b", .signature = ""},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_viewpoint(make_record(c.left), make_record(c.right)), c.expected);
  }
}

// With the default limits, 7 bits is still the same view while 8 is distinct, and headings become
// distinct at exactly 20 degrees. Either difference suffices. This is not the negation of
// same_viewpoint: hashes 10 bits apart satisfy both.
TEST(ProposalClassifier, HasDistinctViewpoints) {
  const struct {
    const char* name;
    std::vector<RecordSpec> records;
    int minimum_images;
    bool expected;
  } cases[] = {
      {"one record, whatever the minimum", {{.id = "a"}}, 0, false},
      {"two without evidence, different ids", {{.id = "a"}, {.id = "b"}}, 2, true},
      {"two without evidence, same id", {{.id = "a"}, {.id = "a"}}, 2, false},
      {"byte-identical copies without evidence",
       {{.id = "a", .signature = "s"}, {.id = "b", .signature = "s"}},
       2,
       false},
      {"left without signature", {{.id = "a"}, {.id = "b", .signature = "s"}}, 2, true},
      {"hashes 10 bits apart (also the same viewpoint for timelapses)",
       {{.id = "a", .hash = kHash0}, {.id = "b", .hash = kHash10}},
       2,
       true},
      {"two hashes 4 bits from a third and 8 from each other",
       {{.id = "a", .hash = kHash0}, {.id = "b", .hash = "0f00"}, {.id = "c", .hash = "00f0"}},
       2,
       true},
      {"hashes 7 bits apart", {{.id = "a", .hash = kHash0}, {.id = "b", .hash = kHash7}}, 2, false},
      {"close hashes, headings 25 degrees apart",
       {{.id = "a", .direction = 0.0, .hash = kHash0},
        {.id = "b", .direction = 25.0, .hash = kHash7}},
       2,
       true},
      {"headings exactly 20 degrees apart",
       {{.id = "a", .direction = 350.0}, {.id = "b", .direction = 10.0}},
       2,
       true},
      {"headings 19 degrees apart",
       {{.id = "a", .direction = 0.0}, {.id = "b", .direction = 19.0}},
       2,
       false},
      {"a pair that neither test can compare",
       {{.id = "a", .hash = kHash0}, {.id = "b", .hash = kHash7}, {.id = "c", .direction = 0.0}},
       2,
       true},
      {"fewer records than the minimum", {{.id = "a"}, {.id = "b"}}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_distinct_viewpoints(make_records(c.records), c.minimum_images), c.expected);
  }
}

/// The distinct-viewpoint rule written out plainly: every pair in list order.
bool plain_has_distinct_viewpoints(const std::vector<ImageRecord>& records, int minimum_images,
                                   int hash_bits, double degrees) {
  // A minimum below 2 counts as 2, because one record has no pair to compare. Taking the maximum
  // before the cast also keeps a negative minimum from turning into a huge unsigned number.
  if (records.size() < static_cast<std::size_t>(std::max(2, minimum_images))) return false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (std::size_t j = i + 1; j < records.size(); ++j) {
      const ImageRecord& left = records[i];
      const ImageRecord& right = records[j];
      // Records whether the pair shared a hash or a heading. If it did and neither reached its
      // limit, the pair counts as the same view and differing ids no longer matter.
      bool compared = false;
      if (!left.perceptual_hash.empty() && !right.perceptual_hash.empty()) {
        compared = true;
        // The limit is at least 1 bit, since with 0 even identical hashes would count as distinct.
        if (hamming_distance(left.perceptual_hash, right.perceptual_hash) >=
            std::max(1, hash_bits)) {
          return true;
        }
      }
      if (left.gps_direction && right.gps_direction) {
        compared = true;
        // The floor of 0.1 degrees does the same for headings. The random trials reach it by
        // passing 0.0.
        if (direction_difference(*left.gps_direction, *right.gps_direction) >=
            std::max(0.1, degrees)) {
          return true;
        }
      }
      // Fallback for pairs without shared evidence: different ids make them distinct unless both
      // carry the same non-empty signature. Checking the left signature alone is enough, because a
      // non-empty left one already differs from an empty right one.
      if (!compared && left.scene_id != right.scene_id &&
          (left.file_signature.empty() || left.file_signature != right.file_signature)) {
        return true;
      }
    }
  }
  return false;
}

TEST(ProposalClassifier, DistinctViewpointsMatchThePlainPairRule) {
  // The fixed seed and plain modulo picks give the same trials with every standard library,
  // whereas the output of the standard distributions may differ between implementations.
  std::mt19937 random(4711);
  const auto pick = [&random](const auto& pool) { return pool[random() % std::size(pool)]; };
  // Empty entries are repeated in the pools so that pairs lacking a hash or heading turn up often
  // enough to reach the fallback on ids and signatures. Short, prefixed and unreadable hashes are
  // mixed in so that both sides must handle them alike.
  const std::string hashes[] = {"",     "",         kHash0, kHash7,   kHash10, kHash15,
                                "0f00", "000000f0", "zz",   " 0x3ff", "ffff"};
  // Holds -90 and 270 as two forms of one heading, and 19.9 next to 0.0, which falls just short of
  // the 20 degree limit used below.
  const std::optional<double> headings[] = {std::nullopt, std::nullopt, 0.0,  10.0, 350.0,
                                            -90.0,        270.0,        19.9, 25.0, 185.0};
  const std::string signatures[] = {"", "", "", "s1", "s2"};
  // The second "a" makes duplicate ids more likely, which matters because equal ids block the
  // fallback.
  const std::string ids[] = {"a", "b", "c", "d", "e", "f", "g", "a"};
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<ImageRecord> records;
    // Zero to eight records, so empty and single-record lists are covered too.
    const std::size_t n = random() % 9;
    for (std::size_t i = 0; i < n; ++i) {
      records.push_back(make_record({.id = pick(ids),
                                     .direction = pick(headings),
                                     .hash = pick(hashes),
                                     .signature = pick(signatures)}));
    }
    const int minimum = static_cast<int>(random() % 4);
    const int bits = 1 + static_cast<int>(random() % 16);
    const double degrees = pick(std::array{0.0, 10.0, 20.0, 170.0});
    SCOPED_TRACE("trial " + std::to_string(trial));
    EXPECT_EQ(has_distinct_viewpoints(records, minimum, bits, degrees),
              plain_has_distinct_viewpoints(records, minimum, bits, degrees));
  }
}

TEST(ProposalClassifier, SplitByTimeGap) {
  using Groups = std::vector<std::vector<std::string>>;
  // A gap equal to the maximum does not split: b follows a by exactly 300 s and stays, while c
  // follows b by 300.5 s and starts a group. With a maximum of zero the limit is 0.1 s, so 0.05 s
  // holds and the 0.15 s before d splits.
  const struct {
    const char* name;
    std::vector<RecordSpec> records;
    double maximum_gap;
    Groups expected;
  } cases[] = {
      {"empty", {}, 300.0, {}},
      {"gap equal to the maximum stays",
       {{.id = "a", .seconds = 0}, {.id = "b", .seconds = 300}, {.id = "c", .seconds = 600.5}},
       300.0,
       {{"a", "b"}, {"c"}}},
      {"zero maximum means 0.1 s, equal times stay together",
       {{.id = "a", .seconds = 0},
        {.id = "b", .seconds = 0},
        {.id = "c", .seconds = 0.05},
        {.id = "d", .seconds = 0.2}},
       0.0,
       {{"a", "b", "c"}, {"d"}}},
      {"sorted by time, then scene id",
       {{.id = "c", .seconds = 20}, {.id = "b", .seconds = 0}, {.id = "a", .seconds = 0}},
       300.0,
       {{"a", "b", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Groups groups;
    for (const auto& group : split_by_time_gap(make_records(c.records), c.maximum_gap)) {
      groups.push_back(ids_of(group));
    }
    EXPECT_EQ(groups, c.expected);
  }
}

TEST(ProposalClassifier, ViewpointRunsCompareWithFirstAndLast) {
  // b is 10 bits from a; c is 10 bits from b but 20 from a, so c opens a new run.
  const auto records = make_records({{.id = "a", .hash = kHash0},
                                     {.id = "b", .hash = kHash10},
                                     {.id = "c", .hash = "00000000000fffff"},
                                     {.id = "d"}});
  // Record d carries neither hash nor heading, so nothing can tie it to c and it forms a run of
  // its own.
  std::vector<std::vector<std::string>> runs;
  for (const auto& run : detail::viewpoint_runs(refs(records))) runs.push_back(ids_of(run));
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d"}}));
  EXPECT_TRUE(detail::viewpoint_runs({}).empty());
}

TEST(ProposalClassifier, DetectRegularTimelapses) {
  // Index of the first image in the series and number of images, not of intervals.
  struct Expected {
    std::size_t first, count;
  };
  // In the overlap case, 20/14 is about 1.43 and 14/10 is 1.4, both within 1.5, but 20/10 is not.
  // The candidates are images 0 to 14 (15 images) and 8 to 24 (17 images). The longer one wins,
  // and the 8 images left at the front are below the minimum of 10. In the case without tolerance,
  // image 5 borders both intervals; two windows of 6 tie, the earlier takes it, and 5 images
  // remain for the second.
  const struct {
    const char* name;
    std::vector<double> intervals;
    double tolerance;
    int minimum;
    std::vector<Expected> sequences;
  } cases[] = {
      {"ten images every 10 s", repeated({{9, 10.0}}), 50.0, 10, {{0, 10}}},
      {"ratio exactly at the limit", repeated({{8, 10.0}, {1, 15.0}}), 50.0, 10, {{0, 10}}},
      {"ratio just above the limit", repeated({{8, 10.0}, {1, 15.1}}), 50.0, 10, {}},
      {"nine images are too few", repeated({{8, 10.0}}), 50.0, 10, {}},
      {"no tolerance allows only equal intervals",
       repeated({{5, 10.0}, {5, 10.5}}),
       0.0,
       5,
       {{0, 6}, {6, 5}}},
      {"equal capture times end every window",
       repeated({{10, 10.0}, {1, 0.0}, {9, 10.0}}),
       50.0,
       10,
       {{0, 11}, {11, 10}}},
      {"longest window wins an overlap",
       repeated({{8, 10.0}, {6, 14.0}, {10, 20.0}}),
       50.0,
       10,
       {{8, 17}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = series(c.intervals);
    const auto sequences = detect_regular_timelapses(records, c.minimum, c.tolerance);
    ASSERT_EQ(sequences.size(), c.sequences.size());
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      EXPECT_EQ(sequences[i].records.front().scene_id, records[c.sequences[i].first].scene_id);
      EXPECT_EQ(sequences[i].records.size(), c.sequences[i].count);
    }
  }
}

TEST(ProposalClassifier, TimelapseIntervalFigures) {
  // The winning window holds six intervals of 14 s and ten of 20 s: 284 s / 16 = 17.75 s on
  // average. The variation is the largest interval over the smallest, minus one, in percent: 20/14
  // gives 42.857. These comparisons are exact, so even reordering the arithmetic may change the
  // last digit and fail the test.
  const auto overlap =
      detect_regular_timelapses(series(repeated({{8, 10.0}, {6, 14.0}, {10, 20.0}})));
  ASSERT_EQ(overlap.size(), 1u);
  EXPECT_EQ(overlap[0].records.front().scene_id, "i08");
  EXPECT_EQ(overlap[0].records.back().scene_id, "i24");
  EXPECT_EQ(overlap[0].average_interval_seconds, 17.75);
  EXPECT_EQ(overlap[0].minimum_interval_seconds, 14.0);
  EXPECT_EQ(overlap[0].maximum_interval_seconds, 20.0);
  EXPECT_EQ(overlap[0].interval_variation_percent, 42.857142857142854);

  const auto steady = detect_regular_timelapses(series(repeated({{9, 10.0}})));
  ASSERT_EQ(steady.size(), 1u);
  EXPECT_EQ(steady[0].average_interval_seconds, 10.0);
  EXPECT_EQ(steady[0].interval_variation_percent, 0.0);
}

TEST(ProposalClassifier, TimelapsesNeedViewpointEvidenceAndIgnoreInputOrder) {
  auto records = series(repeated({{11, 10.0}}));
  // The twelve images stay evenly spaced, but without hashes no two of them can be shown to share
  // a viewpoint, so no sequence may be reported.
  for (ImageRecord& record : records) record.perceptual_hash.clear();
  EXPECT_TRUE(detect_regular_timelapses(records).empty());

  records = series(repeated({{11, 10.0}}));
  std::reverse(records.begin(), records.end());
  const auto sequences = detect_regular_timelapses(records);
  ASSERT_EQ(sequences.size(), 1u);
  EXPECT_EQ(ids_of(sequences[0].records), ids_of(series(repeated({{11, 10.0}}))));
}

/// The selection rule written out plainly: every candidate window, longest first.
std::vector<detail::RegularWindow> plain_regular_windows(const RecordRefs& run, int minimum_images,
                                                         double tolerance) {
  const std::size_t n = run.size();
  const auto minimum = static_cast<std::size_t>(std::max(2, minimum_images));
  // The largest interval may be this many times the smallest: 50 percent gives 1.5. A negative
  // tolerance counts as zero.
  const double limit = 1.0 + std::max(0.0, tolerance) / 100.0;
  std::vector<detail::RegularWindow> candidates;
  // The test n >= minimum must come first, because n - minimum is unsigned and would wrap around
  // for a short run.
  for (std::size_t s = 0; n >= minimum && s <= n - minimum; ++s) {
    std::vector<double> intervals;
    for (std::size_t e = s + 1; e < n; ++e) {
      const double interval = seconds_between(run[e - 1]->captured_at, run[e]->captured_at);
      // No window may span two images with equal times. Stopping here also keeps zero out of the
      // division below.
      if (interval <= 0.0) break;
      intervals.push_back(interval);
      const auto [lo, hi] = std::minmax_element(intervals.begin(), intervals.end());
      // Stopping is correct because a longer window can only raise the maximum or lower the
      // minimum, so the ratio never falls back under the limit. The small allowance keeps a ratio
      // exactly at the limit from failing through rounding.
      if (*hi / *lo > limit + 0.000000001) break;
      // The end is exclusive. Each valid length is kept, not just the longest, so a shorter window
      // can still be chosen when its longer form overlaps one already taken.
      if (e - s + 1 >= minimum) candidates.push_back({s, e + 1, intervals});
    }
  }
  // The sort must be stable: candidates were added by ascending start, so among equal lengths the
  // earliest start is considered first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.end - a.start > b.end - b.start; });
  std::vector<detail::RegularWindow> taken;
  for (const auto& candidate : candidates) {
    const bool overlaps = std::any_of(taken.begin(), taken.end(), [&](const auto& t) {
      // Both ranges are half-open, so windows {0, 6} and {6, 11} touch without sharing an image.
      return candidate.start < t.end && t.start < candidate.end;
    });
    if (!overlaps) taken.push_back(candidate);
  }
  // Windows were taken by length, so they are put back into time order. Their starts are all
  // different because they do not overlap.
  std::sort(taken.begin(), taken.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });
  return taken;
}

TEST(ProposalClassifier, RegularWindowsMatchThePlainSelectionRule) {
  std::mt19937 random(20240121);
  // Many pairs of steps land exactly on a limit, such as 12/10 at 20 percent, 15/10 at 50 and 14/7
  // at 100. The zero step breaks windows apart, and the repeated 10.0 makes long regular stretches
  // more likely.
  const double steps[] = {0.0, 5.0, 7.0, 10.0, 10.0, 10.0, 12.0, 14.0, 15.0, 20.0, 30.0};
  const double tolerances[] = {0.0, 20.0, 50.0, 100.0};
  for (int trial = 0; trial < 400; ++trial) {
    // Up to 59 intervals, so a run has 1 to 60 images and is often shorter than the minimum, which
    // ranges from 2 to 12.
    std::vector<double> intervals(random() % 60);
    for (double& interval : intervals) interval = steps[random() % std::size(steps)];
    const int minimum = 2 + static_cast<int>(random() % 11);
    const double tolerance = tolerances[random() % std::size(tolerances)];
    const auto records = series(intervals);
    // The run points into records, so the vector has to stay alive and unchanged until both
    // results have been compared.
    const RecordRefs run = refs(records);
    SCOPED_TRACE("trial " + std::to_string(trial));
    EXPECT_EQ(detail::regular_windows(run, minimum, tolerance),
              plain_regular_windows(run, minimum, tolerance));
  }
}

}  // namespace
}  // namespace kalvo_tour
