// Ordered worker pool for image work (the threading rule is in the header).
#include "kalvo_tour/support/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "kalvo_tour/support/image.hpp"

namespace kalvo_tour {

int usable_processors() {
  // The processors this process may run on (taskset, a container's cpuset), not all of the
  // machine's: more workers than those only share them and hold more memory.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return CPU_COUNT(&allowed);
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int worker_count(int requested, std::size_t tasks, int limit) {
  int n = requested > 0 ? requested : usable_processors();
  n = std::clamp(n, 1, std::max(limit, 1));
  return static_cast<int>(std::min<std::size_t>(std::size_t(n), std::max<std::size_t>(tasks, 1)));
}

namespace detail {

std::function<void(int)> before_thread_start;

namespace {
// Everything on the calling thread.
void run_in_order(std::size_t count, const std::function<void(std::size_t)>& produce,
                  const std::function<void(std::size_t)>& consume) {
  for (std::size_t i = 0; i < count; ++i) {
    produce(i);
    consume(i);
  }
}
}  // namespace

void run_ordered_slots(std::size_t count, int workers,
                       const std::function<void(std::size_t)>& produce,
                       const std::function<void(std::size_t)>& consume) {
  workers = worker_count(workers, count);
  if (workers == 1) {
    run_in_order(count, produce, consume);
    return;
  }
  struct Slot {
    std::exception_ptr error;
    bool done = false;
  };
  const std::size_t window = 2 * std::size_t(workers);
  std::vector<Slot> slots(count);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0, consumed = 0;
  bool stop = false;

  auto work = [&] {
    struct EndThread {
      ~EndThread() { end_image_thread(); }
    } end_thread;
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
        if (stop || next >= count) return;
        i = next++;
      }
      std::exception_ptr error;
      try {
        produce(i);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      slots[i].error = error;
      slots[i].done = true;
      if (error) stop = true;  // nothing after a failure is started
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    for (auto& thread : threads) thread.join();
  };

  try {
    for (int t = 0; t < workers; ++t) {
      if (before_thread_start) before_thread_start(t);
      threads.emplace_back(work);
    }
  } catch (const std::system_error&) {
    // The system gives no more threads (a process limit): the run goes on with the workers it
    // has, and with none on this thread alone.
  } catch (...) {
    finish();
    throw;
  }
  if (threads.empty()) {
    run_in_order(count, produce, consume);
    return;
  }

  try {
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mutex);
        // Tasks start in index order and a failure stops only later ones, so every index
        // up to the first failure is finished eventually.
        changed.wait(lock, [&] { return slots[i].done; });
        if (slots[i].error) {
          const std::exception_ptr error = slots[i].error;
          lock.unlock();
          std::rethrow_exception(error);
        }
      }
      consume(i);
      {
        std::lock_guard lock(mutex);
        ++consumed;
      }
      changed.notify_all();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace detail
}  // namespace kalvo_tour
