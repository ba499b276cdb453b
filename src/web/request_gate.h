// The request gate of the server (Server::RequestGate): the allocator's
// trim after a quiet spell and the admission of heavy views by their cost.
// Used by server.cpp only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "support/allocator.h"
#include "web/server.h"

namespace web {

using Clock = std::chrono::steady_clock;

// Two jobs around the answers being made. Every request counts as activity:
// when the last is done and none follows for `trim_after`, the allocator
// gives its free memory back at once (it would keep what a burst freed for a
// while otherwise); a request never waits for that. Views that hold much
// memory while their answers are made (a whole table) are admitted by their
// cost: as many run at once as there are places while the sum of their
// costs stays within the budget (one always may); the others wait in turn.
// A heavy view running for longer than `long_after` (waiting for a mail
// server, a printer, the payment provider) stops counting, so that a few
// slow ones cannot hold up every page.
class Server::RequestGate {
 public:
  RequestGate(size_t places, std::uint64_t budget, Clock::duration long_after, Clock::duration trim_after)
      : places_(places), budget_(budget), long_after_(long_after), trim_after_(trim_after) {}

  ~RequestGate() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    idle_.notify_all();
    if (trimmer_.joinable()) trimmer_.join();
  }

  // Held while one request's answer is made.
  class Activity {
   public:
    explicit Activity(RequestGate& gate) : gate_(gate) { gate_.begin(); }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;
    ~Activity() { gate_.end(); }

   private:
    RequestGate& gate_;
  };

  // Waits until a view of `cost` bytes may run; the place is held until the
  // returned value is released.
  std::shared_ptr<void> admit(std::uint64_t cost) {
    std::unique_lock lock(mutex_);
    // Waiting in turn: a later view does not overtake an earlier one.
    std::condition_variable mine;
    queue_.push_back(&mine);
    // What the thread keeps cached from its last answer (a light page, if
    // the last was heavy it was handed back then) would sit unused while
    // it waits: hundreds of waiting threads held tens of MB so. A view that
    // gets its place at once keeps it.
    bool flushed = false;
    auto flush_before_waiting = [&] {
      if (flushed) return false;
      flushed = true;
      lock.unlock();
      support::flush_thread_cache();
      lock.lock();
      return true;
    };
    while (true) {
      if (queue_.front() != &mine) {
        if (!flush_before_waiting()) mine.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> oldest;
      size_t counted = 0;
      std::uint64_t held = 0;
      for (const Heavy& h : heavy_)
        if (now - h.started < long_after_) {
          ++counted;
          held += h.cost;
          if (!oldest || h.started < *oldest) oldest = h.started;
        }
      if (counted == 0 || (counted < places_ && held + cost <= budget_)) break;
      if (flush_before_waiting()) continue;
      // The oldest counted view frees its share by itself when it turns long.
      mine.wait_until(lock, *oldest + long_after_);
    }
    queue_.pop_front();
    if (!queue_.empty()) queue_.front()->notify_one();
    heavy_.push_back(Heavy{Clock::now(), cost});
    peak_ = std::max(peak_, heavy_.size());
    auto entry = std::prev(heavy_.end());
    // Points at its entry: an empty pointer would read as "no place" to
    // whoever keeps it until the page has been sent.
    return std::shared_ptr<void>(&*entry, [this, entry](void*) {
      // Released on the thread that made and sent the page, which may now
      // wait idle on its connection with the page's pieces in its cache.
      support::flush_thread_cache();
      leave(entry);
    });
  }

  size_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  struct Heavy {
    Clock::time_point started;
    std::uint64_t cost;
  };

  // A request only counts itself in: no lock and no wake-up on the way, so
  // that light requests on every core never meet here. The trimmer looks on
  // its own and is woken only when it sleeps after a trim.
  void begin() {
    active_.fetch_add(1);
    started_.fetch_add(1);
    if (!trimmer_started_.load(std::memory_order_acquire)) start_trimmer();
    if (sleeping_.load()) {
      std::lock_guard lock(mutex_);
      sleeping_.store(false);
      idle_.notify_all();
    }
  }

  void end() {
    last_end_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    active_.fetch_sub(1);
  }

  void start_trimmer() {
    std::lock_guard lock(mutex_);
    if (trimmer_.joinable() || stopping_) return;
    trimmer_ = std::thread([this] { trim_when_idle(); });
    trimmer_started_.store(true, std::memory_order_release);
  }

  void leave(std::list<Heavy>::iterator entry) {
    std::lock_guard lock(mutex_);
    heavy_.erase(entry);
    if (!queue_.empty()) queue_.front()->notify_one();
  }

  // Gives the free memory back once no request has started for
  // `trim_after` and none runs; then sleeps until the next request begins.
  void trim_when_idle() {
    std::unique_lock lock(mutex_);
    std::uint64_t trimmed_at = 0;
    while (!stopping_) {
      const std::uint64_t seen = started_.load();
      if (seen == trimmed_at) {
        sleeping_.store(true);
        // A request that began before the flag was set is seen here.
        if (started_.load() != trimmed_at) {
          sleeping_.store(false);
          continue;
        }
        idle_.wait(lock, [&] { return stopping_ || !sleeping_.load(); });
        continue;
      }
      if (idle_.wait_for(lock, trim_after_, [&] { return stopping_; })) break;
      // Idle since the last answer left for `trim_after`, nothing begun since.
      while (!stopping_ && active_.load() == 0 && started_.load() == seen) {
        const Clock::time_point ended{Clock::duration(last_end_.load(std::memory_order_relaxed))};
        if (Clock::now() - ended >= trim_after_) {
          trimmed_at = seen;
          lock.unlock();
          support::release_free_memory();
          lock.lock();
          break;
        }
        idle_.wait_until(lock, ended + trim_after_, [&] { return stopping_; });
      }
    }
  }

  const size_t places_;
  const std::uint64_t budget_;
  const Clock::duration long_after_, trim_after_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::list<Heavy> heavy_;                      // the admitted heavy views
  std::deque<std::condition_variable*> queue_;  // the heavy views waiting in turn
  std::atomic<size_t> active_{0};
  std::atomic<std::uint64_t> started_{0};
  std::atomic<Clock::rep> last_end_{0};
  std::atomic<bool> sleeping_{false}, trimmer_started_{false};
  size_t peak_ = 0;
  bool stopping_ = false;
  std::thread trimmer_;
};

}  // namespace web
