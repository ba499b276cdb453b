/*
 * Runs a callback repeatedly on one thread, with a flag and a condition variable to end the wait
 * between passes early.
 */
#include "support/periodic_worker.h"

#include <utility>

namespace support {

PeriodicWorker::PeriodicWorker(std::chrono::milliseconds interval, First first, std::function<void()> pass)
    : interval_(interval), first_(first), pass_(std::move(pass)) {}

PeriodicWorker::~PeriodicWorker() {
  stop();
}

void PeriodicWorker::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void PeriodicWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PeriodicWorker::loop() {
  bool wait_first = first_ == First::after_interval;
  for (;;) {
    if (wait_first) {
      std::unique_lock lock(mutex_);
      // The predicate sees a stop requested during the pass and ignores spurious wake-ups. The
      // lock ends with this block, so stop() is not held up by a running pass.
      if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    }
    wait_first = true;
    pass_();
  }
}

}  // namespace support
