#include "kalvo_tour/gui_compact_jobs.hpp"

#include <atomic>
#include <mutex>

#include "kalvo_tour/gui_compact.hpp"
#include "kalvo_tour/support/errors.hpp"

namespace kalvo_tour {

// The worker's only way to the window. Once the window is gone, what the worker still sends
// is dropped.
struct JobRunner::Channel {
  std::mutex mutex;
  KalvoTourGUI* window = nullptr;
  std::atomic<bool> running{false};

  void post(Call call) {
    std::lock_guard lock(mutex);
    if (window == nullptr) return;
    KalvoTourGUI* target = window;
    // A queued call that has not run when the window is deleted is discarded with it.
    QMetaObject::invokeMethod(
        target, [target, call = std::move(call)] { call(*target); }, Qt::QueuedConnection);
  }
};

JobRunner::JobRunner(KalvoTourGUI& window) : channel_(std::make_shared<Channel>()) {
  channel_->window = &window;
}

JobRunner::~JobRunner() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->window = nullptr;
  }
  // A job that still runs stops with the program; it no longer reaches the window.
  if (worker_.joinable()) worker_.detach();
}

void JobRunner::post(Call call) { channel_->post(std::move(call)); }

bool JobRunner::running() const { return channel_->running.load(); }

void JobRunner::start(Work work, Failure failed) {
  if (worker_.joinable()) worker_.join();  // the previous job has already reported
  channel_->running = true;
  auto job = [channel = channel_, work = std::move(work), failed = std::move(failed)] {
    const ProgressCallback progress = [channel](const std::string& message) {
      channel->post([message](KalvoTourGUI& window) { window.append_log(message); });
    };
    Call done;
    // Every failure ends in the log and an error box, also one that is not ours.
    std::string failure;
    try {
      done = work(progress);
    } catch (const Error& e) {
      failure = e.what();
    } catch (const std::exception& e) {
      failure = std::string("Unerwarteter Programmfehler: ") + e.what();
    } catch (...) {
      failure = "Unerwarteter Programmfehler.";
    }
    if (!done) done = failed(failure);
    channel->post(std::move(done));
    channel->running = false;
  };
  try {
    worker_ = std::thread(std::move(job));
  } catch (...) {
    channel_->running = false;
    throw;
  }
}

}  // namespace kalvo_tour
