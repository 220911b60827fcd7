#include "kalvo_tour/proposal_classifier.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kalvo_tour/image_filter.hpp"

namespace kalvo_tour {
namespace {

/// The evidence one image offers for viewpoint comparisons, read once per record so that pair
/// loops compare numbers instead of parsing hash texts again and again.
struct Viewpoint {
  std::string_view hash_text;
  bool has_hash = false;              ///< Non-empty hash text.
  std::optional<std::uint64_t> hash;  ///< Its value when it is plain hex of up to 16 digits.
  std::optional<double> heading;
  const std::string* signature = nullptr;
  const std::string* scene_id = nullptr;
};

/// The value of a hash written as up to 16 plain hexadecimal digits, as the scanner writes them.
std::optional<std::uint64_t> parse_hash(const std::string& text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

Viewpoint viewpoint_of(const ImageRecord& record) {
  return Viewpoint{.hash_text = record.perceptual_hash,
                   .has_hash = !record.perceptual_hash.empty(),
                   .hash = parse_hash(record.perceptual_hash),
                   .heading = record.gps_direction,
                   .signature = &record.file_signature,
                   .scene_id = &record.scene_id};
}

std::vector<Viewpoint> viewpoints_of(const RecordRefs& records) {
  std::vector<Viewpoint> result;
  result.reserve(records.size());
  for (const ImageRecord* record : records) result.push_back(viewpoint_of(*record));
  return result;
}

RecordRefs refs_of(const std::vector<ImageRecord>& records) {
  RecordRefs refs;
  refs.reserve(records.size());
  for (const ImageRecord& record : records) refs.push_back(&record);
  return refs;
}

std::vector<ImageRecord> copies_of(const RecordRefs& refs) {
  std::vector<ImageRecord> records;
  records.reserve(refs.size());
  for (const ImageRecord* record : refs) records.push_back(*record);
  return records;
}

int hash_distance(const Viewpoint& a, const Viewpoint& b) {
  if (a.hash && b.hash) return std::popcount(*a.hash ^ *b.hash);
  return hamming_distance(a.hash_text, b.hash_text);  // Any other text: the shared rule.
}

bool shares_signature(const Viewpoint& left, const Viewpoint& right) {
  return !left.signature->empty() && *left.signature == *right.signature;
}

bool same_viewpoint(const Viewpoint& left, const Viewpoint& right, int hash_tolerance_bits,
                    double direction_tolerance_degrees) {
  // Any passing piece of evidence decides; a failing one vetoes nothing.
  if (left.has_hash && right.has_hash &&
      hash_distance(left, right) <= std::max(0, hash_tolerance_bits)) {
    return true;
  }
  if (left.heading && right.heading &&
      direction_difference(*left.heading, *right.heading) <=
          std::max(0.0, direction_tolerance_degrees)) {
    return true;
  }
  return shares_signature(left, right);
}

/// True when some pair of `items` is at least `threshold` apart by `distance`, a metric up to
/// `slack`. Each item's distance to the first one bounds its distance to every other one
/// (triangle inequality), so only pairs whose two bounds reach the threshold are measured: close
/// clusters cost one pass instead of all pairs.
template <typename T, typename Distance>
bool any_pair_apart(const std::vector<T>& items, double threshold, double slack,
                    Distance distance) {
  if (items.size() < 2) return false;
  std::vector<std::pair<double, const T*>> by_reach;
  by_reach.reserve(items.size());
  for (const T& item : items) {
    const double reach = distance(items.front(), item);
    if (reach >= threshold) return true;
    by_reach.emplace_back(reach, &item);
  }
  std::sort(by_reach.begin(), by_reach.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < by_reach.size(); ++i) {
    for (std::size_t j = i + 1; j < by_reach.size(); ++j) {
      if (by_reach[i].first + by_reach[j].first + slack < threshold) break;
      if (distance(*by_reach[i].second, *by_reach[j].second) >= threshold) return true;
    }
  }
  return false;
}

/// Some pair of images with hashes lies at least `bits` apart.
bool any_hashes_apart(const std::vector<Viewpoint>& views, int bits) {
  std::vector<std::uint64_t> values;
  std::vector<const Viewpoint*> hashed;
  bool all_plain = true;
  for (const Viewpoint& view : views) {
    if (!view.has_hash) continue;
    hashed.push_back(&view);
    if (view.hash) {
      values.push_back(*view.hash);
    } else {
      all_plain = false;
    }
  }
  if (!all_plain) {
    // Hash texts in other notations are rare; compare them plainly under the shared rule.
    for (std::size_t i = 0; i < hashed.size(); ++i) {
      for (std::size_t j = i + 1; j < hashed.size(); ++j) {
        if (hash_distance(*hashed[i], *hashed[j]) >= bits) return true;
      }
    }
    return false;
  }
  // Equal hashes are 0 bits apart and never decide.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return any_pair_apart(values, bits, 0.0, [](std::uint64_t a, std::uint64_t b) {
    return static_cast<double>(std::popcount(a ^ b));
  });
}

/// Some pair of images with headings lies at least `degrees` apart.
bool any_headings_apart(const std::vector<Viewpoint>& views, double degrees) {
  std::vector<double> headings;
  for (const Viewpoint& view : views) {
    if (view.heading) headings.push_back(*view.heading);
  }
  const bool ordinary =
      std::all_of(headings.begin(), headings.end(), [](double h) { return std::fabs(h) <= 1e6; });
  if (!ordinary) {
    // Headings far outside a turn (or not numbers) lose the precision the bound relies on.
    for (std::size_t i = 0; i < headings.size(); ++i) {
      for (std::size_t j = i + 1; j < headings.size(); ++j) {
        if (direction_difference(headings[i], headings[j]) >= degrees) return true;
      }
    }
    return false;
  }
  std::sort(headings.begin(), headings.end());
  headings.erase(std::unique(headings.begin(), headings.end()), headings.end());
  return any_pair_apart(headings, degrees, 1e-6, &direction_difference);
}

/// Some pair that neither hashes nor headings can compare (at least one side has neither, or one
/// has only a hash and the other only a heading) holds two different images: different scene ids
/// and no shared file signature. Counted per image instead of per pair.
bool any_uncompared_pair_distinct(const std::vector<Viewpoint>& views) {
  // How many images of a set share an image's scene id, its signature, or both.
  struct Counts {
    std::unordered_map<std::string_view, std::size_t> ids, signatures;
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> both;
    std::size_t total = 0;

    void add(const Viewpoint& v) {
      ++ids[*v.scene_id];
      if (!v.signature->empty()) {
        ++signatures[*v.signature];
        ++both[{*v.scene_id, *v.signature}];
      }
      ++total;
    }
    /// Images of the set that are the same image as `v` by id or signature (`v` included when
    /// it belongs to the set).
    std::size_t same_as(const Viewpoint& v) const {
      const auto count = [](const auto& map, const auto& key) {
        const auto it = map.find(key);
        return it == map.end() ? std::size_t{0} : it->second;
      };
      std::size_t same = count(ids, std::string_view(*v.scene_id));
      if (!v.signature->empty()) {
        same +=
            count(signatures, std::string_view(*v.signature)) -
            count(both, std::pair<std::string_view, std::string_view>(*v.scene_id, *v.signature));
      }
      return same;
    }
  };
  Counts everyone, heading_only;
  for (const Viewpoint& v : views) {
    everyone.add(v);
    if (!v.has_hash && v.heading) heading_only.add(v);
  }
  for (const Viewpoint& v : views) {
    const bool bare = !v.has_hash && !v.heading;
    // A bare image is uncompared with every other image; itself counts as "the same".
    if (bare && everyone.same_as(v) < everyone.total) return true;
    if (v.has_hash && !v.heading && heading_only.same_as(v) < heading_only.total) return true;
  }
  return false;
}

RecordRefs sorted_by_time(RecordRefs records) {
  std::stable_sort(records.begin(), records.end(), [](const ImageRecord* a, const ImageRecord* b) {
    if (a->captured_at != b->captured_at) return a->captured_at < b->captured_at;
    return a->scene_id < b->scene_id;
  });
  return records;
}

/// Index of the largest value in a range, the first one on ties, answered in constant time.
class RangeArgmax {
 public:
  explicit RangeArgmax(std::vector<std::ptrdiff_t> values) : values_(std::move(values)) {
    const std::size_t n = values_.size();
    table_.emplace_back(n);
    for (std::size_t i = 0; i < n; ++i) table_[0][i] = i;
    for (std::size_t width = 2; width <= n; width *= 2) {
      const std::vector<std::size_t>& below = table_.back();
      std::vector<std::size_t> level(n - width + 1);
      for (std::size_t i = 0; i < level.size(); ++i) {
        level[i] = better(below[i], below[i + width / 2]);
      }
      table_.push_back(std::move(level));
    }
  }

  /// Argmax over [first, last), first < last.
  std::size_t query(std::size_t first, std::size_t last) const {
    const auto level = static_cast<std::size_t>(std::bit_width(last - first) - 1);
    return better(table_[level][first], table_[level][last - (std::size_t{1} << level)]);
  }

 private:
  std::size_t better(std::size_t a, std::size_t b) const {
    if (values_[b] > values_[a] || (values_[b] == values_[a] && b < a)) return b;
    return a;
  }

  std::vector<std::ptrdiff_t> values_;
  std::vector<std::vector<std::size_t>> table_;
};

}  // namespace

double direction_difference(double left, double right) {
  const double d = std::fmod(std::fabs(left - right), 360.0);
  return std::min(d, 360.0 - d);
}

bool same_viewpoint(const ImageRecord& left, const ImageRecord& right, int hash_tolerance_bits,
                    double direction_tolerance_degrees) {
  return same_viewpoint(viewpoint_of(left), viewpoint_of(right), hash_tolerance_bits,
                        direction_tolerance_degrees);
}

bool has_distinct_viewpoints(const std::vector<ImageRecord>& records, int minimum_images,
                             int hash_difference_bits, double direction_difference_degrees) {
  return has_distinct_viewpoints(refs_of(records), minimum_images, hash_difference_bits,
                                 direction_difference_degrees);
}

bool has_distinct_viewpoints(const RecordRefs& records, int minimum_images,
                             int hash_difference_bits, double direction_difference_degrees) {
  if (records.size() < static_cast<std::size_t>(std::max(2, minimum_images))) return false;
  // A pair is distinct by hashes, by headings, or, when neither can compare it, by being two
  // different images. Whether any pair is distinct is asked of each test on its own, so that
  // a group of many alike images costs no comparison of all pairs.
  const std::vector<Viewpoint> views = viewpoints_of(records);
  return any_hashes_apart(views, std::max(1, hash_difference_bits)) ||
         any_headings_apart(views, std::max(0.1, direction_difference_degrees)) ||
         any_uncompared_pair_distinct(views);
}

std::vector<std::vector<ImageRecord>> split_by_time_gap(const std::vector<ImageRecord>& records,
                                                        double maximum_gap_seconds) {
  std::vector<std::vector<ImageRecord>> groups;
  for (const RecordRefs& group : split_by_time_gap(refs_of(records), maximum_gap_seconds)) {
    groups.push_back(copies_of(group));
  }
  return groups;
}

std::vector<RecordRefs> split_by_time_gap(const RecordRefs& records, double maximum_gap_seconds) {
  std::vector<RecordRefs> groups;
  const double limit = std::max(0.1, maximum_gap_seconds);
  for (const ImageRecord* record : sorted_by_time(records)) {
    bool joins = false;
    if (!groups.empty()) {
      const double gap = seconds_between(groups.back().back()->captured_at, record->captured_at);
      joins = gap >= 0.0 && gap <= limit;
    }
    if (!joins) groups.emplace_back();
    groups.back().push_back(record);
  }
  return groups;
}

std::vector<TimelapseSequence> detect_regular_timelapses(const std::vector<ImageRecord>& records,
                                                         int minimum_images,
                                                         double interval_tolerance_percent,
                                                         int hash_tolerance_bits,
                                                         double direction_tolerance_degrees) {
  std::vector<TimelapseSequence> sequences;
  const auto runs = detail::viewpoint_runs(sorted_by_time(refs_of(records)), hash_tolerance_bits,
                                           direction_tolerance_degrees);
  for (const RecordRefs& run : runs) {
    for (const detail::RegularWindow& window :
         detail::regular_windows(run, minimum_images, interval_tolerance_percent)) {
      TimelapseSequence sequence;
      for (std::size_t i = window.start; i < window.end; ++i) sequence.records.push_back(*run[i]);
      double sum = 0.0;
      for (const double interval : window.intervals) sum += interval;
      const auto [smallest, largest] =
          std::minmax_element(window.intervals.begin(), window.intervals.end());
      sequence.average_interval_seconds = sum / static_cast<double>(window.intervals.size());
      sequence.minimum_interval_seconds = *smallest;
      sequence.maximum_interval_seconds = *largest;
      sequence.interval_variation_percent = (*largest - *smallest) / *smallest * 100.0;
      sequences.push_back(std::move(sequence));
    }
  }
  return sequences;
}

namespace detail {

std::vector<RecordRefs> viewpoint_runs(const RecordRefs& records, int hash_tolerance_bits,
                                       double direction_tolerance_degrees) {
  std::vector<RecordRefs> runs;
  const std::vector<Viewpoint> views = viewpoints_of(records);
  std::size_t run_first = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool joins =
        i > 0 &&
        same_viewpoint(views[i - 1], views[i], hash_tolerance_bits, direction_tolerance_degrees) &&
        same_viewpoint(views[run_first], views[i], hash_tolerance_bits,
                       direction_tolerance_degrees);
    if (!joins) {
      runs.emplace_back();
      run_first = i;
    }
    runs.back().push_back(records[i]);
  }
  return runs;
}

std::vector<RegularWindow> regular_windows(const RecordRefs& run, int minimum_images,
                                           double tolerance_percent) {
  // A window [s, e] is regular when all its intervals are positive and the largest is at most
  // `limit` times the smallest. Every part of a regular window is regular, so the furthest
  // regular end reach[s] never decreases with s and one sliding pass finds all of them. Taking
  // the longest window first and then solving the parts left and right of it on their own
  // selects exactly what a greedy pass over all candidate windows (longest first, earlier start
  // on ties, no overlap) selects, without listing the candidates one by one.
  const std::size_t n = run.size();
  const auto minimum = static_cast<std::size_t>(std::max(2, minimum_images));
  const double limit = 1.0 + std::max(0.0, tolerance_percent) / 100.0 + 0.000000001;
  if (n < minimum) return {};

  std::vector<double> interval(n, 0.0);  // interval[i]: record i - 1 to record i.
  for (std::size_t i = 1; i < n; ++i) {
    interval[i] = seconds_between(run[i - 1]->captured_at, run[i]->captured_at);
  }

  std::vector<std::size_t> reach(n);
  std::vector<std::size_t> maxima, minima;  // Monotone queues of interval indexes in (s, e].
  std::size_t max_head = 0, min_head = 0;
  std::size_t e = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (e <= s) {
      e = s;
      maxima.clear();
      minima.clear();
      max_head = min_head = 0;
    } else {
      if (max_head < maxima.size() && maxima[max_head] == s) ++max_head;
      if (min_head < minima.size() && minima[min_head] == s) ++min_head;
    }
    while (e + 1 < n) {
      const double next = interval[e + 1];
      if (next <= 0.0) break;
      const double largest =
          max_head < maxima.size() ? std::max(interval[maxima[max_head]], next) : next;
      const double smallest =
          min_head < minima.size() ? std::min(interval[minima[min_head]], next) : next;
      if (largest / smallest > limit) break;
      ++e;
      while (maxima.size() > max_head && interval[maxima.back()] <= next) maxima.pop_back();
      maxima.push_back(e);
      while (minima.size() > min_head && interval[minima.back()] >= next) minima.pop_back();
      minima.push_back(e);
    }
    reach[s] = e;
  }

  std::vector<std::ptrdiff_t> full_length(n);
  for (std::size_t s = 0; s < n; ++s) {
    full_length[s] = static_cast<std::ptrdiff_t>(reach[s] - s + 1);
  }
  const RangeArgmax longest(full_length);

  std::vector<RegularWindow> windows;
  std::vector<std::pair<std::size_t, std::size_t>> parts{{0, n}};  // Record ranges [lo, hi).
  while (!parts.empty()) {
    const auto [lo, hi] = parts.back();
    parts.pop_back();
    if (hi - lo < minimum) continue;
    // Starts from `cut` on reach past the part: their windows end at the part's end.
    const std::size_t cut = static_cast<std::size_t>(
        std::lower_bound(reach.begin() + static_cast<std::ptrdiff_t>(lo),
                         reach.begin() + static_cast<std::ptrdiff_t>(hi), hi - 1) -
        reach.begin());
    std::size_t start = cut;
    std::size_t length = hi - cut;
    if (cut > lo) {
      const std::size_t inner = longest.query(lo, cut);
      const auto inner_length = static_cast<std::size_t>(full_length[inner]);
      if (inner_length >= length) {
        start = inner;
        length = inner_length;
      }
    }
    if (length < minimum) continue;
    const std::size_t end = start + length;
    windows.push_back(RegularWindow{
        .start = start,
        .end = end,
        .intervals = std::vector<double>(interval.begin() + static_cast<std::ptrdiff_t>(start) + 1,
                                         interval.begin() + static_cast<std::ptrdiff_t>(end))});
    parts.emplace_back(lo, start);
    parts.emplace_back(end, hi);
  }
  std::sort(windows.begin(), windows.end(),
            [](const RegularWindow& a, const RegularWindow& b) { return a.start < b.start; });
  return windows;
}

}  // namespace detail
}  // namespace kalvo_tour
