// The window's background jobs: at most one at a time, each on a worker thread of its own,
// which reaches the window only through calls queued on the window's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kalvo_tour/models.hpp"

namespace kalvo_tour {

class KalvoTourGUI;

/// Runs the jobs of one window. Threading rule: construct, start and destroy it on the
/// window's event loop; post() and running() may be called from any thread. A posted call runs
/// later on the event loop with the window; once the runner is destroyed (the window closes)
/// what a job still posts is dropped, and a job that still runs is left to end with the program.
class JobRunner {
 public:
  /// A call for the window's event loop.
  using Call = std::function<void(KalvoTourGUI&)>;
  /// A job's work, run on the worker with a progress callback; returns the call that shows
  /// its result.
  using Work = std::function<Call(const ProgressCallback& progress)>;
  /// Makes the call that shows a failed job, from the failure's German message.
  using Failure = std::function<Call(const std::string& message)>;

  explicit JobRunner(KalvoTourGUI& window);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  /// Hands `call` to the window's event loop.
  void post(Call call);
  /// True while a worker runs a job (it may still be handing over its result).
  bool running() const;
  /// Runs `work` on a new worker thread, after the previous one (which has reported) ended.
  /// Each progress line reaches the window's log (KalvoTourGUI::append_log); then the call
  /// that `work` returns is posted, or, when it fails in any way, `failed` of the error's own
  /// message ("Unerwarteter Programmfehler: …" for a failure that is not ours). Throws when no
  /// thread can be made; nothing runs then.
  void start(Work work, Failure failed);

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
  std::thread worker_;
};

}  // namespace kalvo_tour
