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
#include "web/app.h"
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
// A view whose memory grows with what it finds raises its cost once it
// knows it (HeavyPlace::hold), so that what the views really hold stays
// within the budget whatever they find.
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
  std::shared_ptr<HeavyPlace> admit(std::uint64_t cost) {
    std::unique_lock lock(mutex_);
    // Waiting in turn: a later view does not overtake an earlier one.
    std::condition_variable mine;
    queue_.push_back(&mine);
    wait_turn(lock, mine, cost);
    heavy_.push_back(Heavy{Clock::now(), cost});
    peak_ = std::max(peak_, heavy_.size());
    return std::make_shared<Place>(*this, std::prev(heavy_.end()));
  }

  size_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  struct Heavy {
    Clock::time_point started;
    std::uint64_t cost;
    // Gave up its share to wait for a larger one: counts for nothing.
    bool waiting = false;
  };

  class Place final : public HeavyPlace {
   public:
    Place(RequestGate& gate, std::list<Heavy>::iterator entry) : gate_(gate), entry_(entry) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() override {
      // Released on the thread that made and sent the page, which may now
      // wait idle on its connection with the page's pieces in its cache.
      support::flush_thread_cache();
      gate_.leave(entry_);
    }
    void hold(std::uint64_t bytes) override { gate_.raise(entry_, bytes); }

   private:
    RequestGate& gate_;
    const std::list<Heavy>::iterator entry_;
  };

  // The views that count now (admitted, not waiting, not yet long) but
  // `except`: how many, the sum of their costs and when the oldest began.
  struct Counted {
    size_t views = 0;
    std::uint64_t held = 0;
    std::optional<Clock::time_point> oldest;
  };
  Counted counted(const Heavy* except = nullptr) const {
    const Clock::time_point now = Clock::now();
    Counted c;
    for (const Heavy& h : heavy_)
      if (&h != except && !h.waiting && now - h.started < long_after_) {
        ++c.views;
        c.held += h.cost;
        if (!c.oldest || h.started < *c.oldest) c.oldest = h.started;
      }
    return c;
  }

  // Waits in `queue_` (where `mine` stands) until `mine` is first and a view
  // of `cost` may run beside those that count, then leaves the queue.
  void wait_turn(std::unique_lock<std::mutex>& lock, std::condition_variable& mine, std::uint64_t cost) {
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
      const Counted c = counted();
      if (c.views == 0 || (c.views < places_ && c.held + cost <= budget_)) break;
      if (flush_before_waiting()) continue;
      // The oldest counted view frees its share by itself when it turns long.
      mine.wait_until(lock, *c.oldest + long_after_);
    }
    queue_.pop_front();
    if (!queue_.empty()) queue_.front()->notify_one();
  }

  // A view's cost grows to `bytes`. It keeps its place while the others'
  // costs and its new one stay within the budget (or no other counts);
  // else it gives up its share (it holds little yet: what grows is still to
  // come) and waits for the larger one in turn, ahead of the views not yet
  // admitted, which have begun nothing, behind others waiting so. Two views
  // growing at once thus never wait for each other's shares.
  void raise(std::list<Heavy>::iterator entry, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    if (bytes <= entry->cost) return;
    const Counted others = counted(&*entry);
    if (others.views == 0 || others.held + bytes <= budget_) {
      entry->cost = bytes;
      return;
    }
    entry->waiting = true;
    std::condition_variable mine;
    queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(growing_), &mine);
    ++growing_;
    // The share given up may let the first in line run.
    if (queue_.front() != &mine) queue_.front()->notify_one();
    wait_turn(lock, mine, bytes);
    --growing_;
    entry->waiting = false;
    entry->cost = bytes;
    entry->started = Clock::now();
  }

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
  size_t growing_ = 0;                          // of them at its front: views waiting to grow
  std::atomic<size_t> active_{0};
  std::atomic<std::uint64_t> started_{0};
  std::atomic<Clock::rep> last_end_{0};
  std::atomic<bool> sleeping_{false}, trimmer_started_{false};
  size_t peak_ = 0;
  bool stopping_ = false;
  std::thread trimmer_;
};

}  // namespace web
