// The one way of running image work across threads: a pool of workers that produce results for
// indices 0 .. n-1 while the calling thread takes them in index order.
//
// Threading rule for everything that runs inside `produce`:
//  * One pipeline per worker. A worker opens, processes and finishes (writes or copies out)
//    its images itself; a vips::VImage, a VipsBlob or a buffer a pipeline reads from is never
//    handed to another thread, neither as input nor as a result. Results are plain data
//    (bytes, pixel vectors, records).
//  * libvips runs with one thread per pipeline (init_image_library), so the workers of this
//    pool are the only parallelism, and with its vector code (run-time compiled SIMD) switched
//    off: the compiler's code allocator of that library frees and merges its chunks without a
//    lock and corrupted the heap when many workers built and dropped resize operations at once.
//  * Every worker ends with end_image_thread() (libvips' per-thread shutdown), so buffers the
//    library keeps per thread do not outlive the worker.
// Progress messages and other user-visible effects belong in `consume`, which runs on the
// calling thread in index order; the results are the same for any number of workers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kalvo_tour {

/// Processors this process may run on (its affinity mask: taskset, a container's cpuset), at
/// least 1.
int usable_processors();

/// Workers for `tasks` tasks: `requested` (0 or less: one per usable processor), at most
/// `tasks` and `limit`, at least 1.
int worker_count(int requested, std::size_t tasks, int limit = 256);

namespace detail {
/// Untyped core of run_ordered: produce(i) on the workers (slot i is the worker's own), then
/// consume(i) on the calling thread in index order.
void run_ordered_slots(std::size_t count, int workers,
                       const std::function<void(std::size_t)>& produce,
                       const std::function<void(std::size_t)>& consume);

/// Test seam: when set, called with a worker's number (0, 1, …) just before its thread is
/// started; a std::system_error thrown there counts as a thread the system could not start.
extern std::function<void(int)> before_thread_start;
}  // namespace detail

/// Runs produce(i) for i in 0 .. count-1 on `workers` threads (see worker_count; 1 runs all of
/// it on the calling thread) at most 2 × workers ahead of the consumer, and consume(i, result)
/// on the calling thread in index order. When the system refuses to start some of the threads
/// (a process limit), the run goes on with those that started, or on the calling thread alone. When a produce or consume throws, no further task is
/// started, the results before the first failure in index order are consumed, the workers are
/// joined and that failure is rethrown.
template <class Result, class Produce, class Consume>
void run_ordered(std::size_t count, int workers, Produce&& produce, Consume&& consume) {
  std::vector<std::optional<Result>> results(count);
  detail::run_ordered_slots(
      count, workers, [&](std::size_t i) { results[i].emplace(produce(i)); },
      [&](std::size_t i) {
        consume(i, *results[i]);
        results[i].reset();
      });
}

}  // namespace kalvo_tour
