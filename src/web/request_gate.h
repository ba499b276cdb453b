// The request gate of the server (Server::RequestGate): the allocator's
// trim after a quiet spell and the admission of heavy views by their cost.
// Used by server.cpp only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <algorithm>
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
// memory while their answers are made are admitted by their cost in one of
// two lanes, each with its own places and budget, so that a crowd of one
// kind never queues the other: the pages that list a whole table, and the
// documents made on request (archives, CSV exports, PDFs printed anew),
// which take seconds each and which a burst of downloads must not put in
// front of the owner's pages.
class Server::RequestGate {
 public:
  // One lane of heavy views: as many run at once as there are places while
  // the sum of their costs stays within the budget (one always may); the
  // others wait in turn. A view whose memory grows with what it finds raises
  // its cost once it knows it (HeavyPlace::hold), so that what the views
  // really hold stays within the budget whatever they find.
  // A view running for longer than `long_after` (a page waiting for a mail
  // server, a printer, the payment provider) stops counting, so that a few
  // slow ones cannot hold up every page; a lane without it (documents, which
  // are slow because they are large) counts its views until they end.
  // A lane with `max_waiting` takes that many waiting views at most and lets
  // each wait `max_wait` at most; a view past either is refused (admit
  // answers nullptr) rather than queued without end.
  struct LaneOptions {
    size_t places = 1;
    std::uint64_t budget = 0;
    std::optional<Clock::duration> long_after;
    std::optional<size_t> max_waiting;
    std::optional<Clock::duration> max_wait;
  };

  RequestGate(LaneOptions pages, LaneOptions documents, Clock::duration trim_after)
      : pages_(std::move(pages)), documents_(std::move(documents)), trim_after_(trim_after) {}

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

  // Waits until a view of `cost` bytes may run in its lane; the place is
  // held until the returned value is released. nullptr: refused, the lane's
  // waiting room is full or the view waited too long.
  std::shared_ptr<HeavyPlace> admit(std::uint64_t cost, HeavyKind kind) {
    return (kind == HeavyKind::document ? documents_ : pages_).admit(cost);
  }

  // Most views of a lane that were being made at the same time.
  size_t peak(HeavyKind kind = HeavyKind::page) const {
    return (kind == HeavyKind::document ? documents_ : pages_).peak();
  }

 private:
  class Lane {
   public:
    explicit Lane(LaneOptions options) : options_(std::move(options)) {}

    std::shared_ptr<HeavyPlace> admit(std::uint64_t cost) {
      std::unique_lock lock(mutex_);
      if (options_.max_waiting && queue_.size() >= *options_.max_waiting) return nullptr;
      // Waiting in turn: a later view does not overtake an earlier one.
      std::condition_variable mine;
      queue_.push_back(&mine);
      std::optional<Clock::time_point> deadline;
      if (options_.max_wait) deadline = Clock::now() + *options_.max_wait;
      if (!wait_turn(lock, mine, cost, deadline)) return nullptr;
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
      Place(Lane& lane, std::list<Heavy>::iterator entry) : lane_(lane), entry_(entry) {}
      Place(const Place&) = delete;
      Place& operator=(const Place&) = delete;
      ~Place() override {
        // Released on the thread that made and sent the page, which may now
        // wait idle on its connection with the page's pieces in its cache.
        support::flush_thread_cache();
        lane_.leave(entry_);
      }
      void hold(std::uint64_t bytes) override { lane_.raise(entry_, bytes); }

     private:
      Lane& lane_;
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
        if (&h != except && !h.waiting && (!options_.long_after || now - h.started < *options_.long_after)) {
          ++c.views;
          c.held += h.cost;
          if (!c.oldest || h.started < *c.oldest) c.oldest = h.started;
        }
      return c;
    }

    // Waits in `queue_` (where `mine` stands) until `mine` is first and a view
    // of `cost` may run beside those that count, then leaves the queue. False
    // when `deadline` passed first: `mine` has left the queue unadmitted.
    bool wait_turn(std::unique_lock<std::mutex>& lock, std::condition_variable& mine, std::uint64_t cost,
                   std::optional<Clock::time_point> deadline = std::nullopt) {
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
      // Waits for a wake-up, at the latest until `until` (none: until woken)
      // or the deadline; false once the deadline has passed.
      auto wait = [&](std::optional<Clock::time_point> until) {
        if (deadline && (!until || *deadline < *until)) until = deadline;
        if (until)
          mine.wait_until(lock, *until);
        else
          mine.wait(lock);
        return !deadline || Clock::now() < *deadline;
      };
      while (true) {
        if (queue_.front() != &mine) {
          if (!flush_before_waiting() && !wait(std::nullopt)) return give_up(mine);
          continue;
        }
        const Counted c = counted();
        if (c.views == 0 || (c.views < options_.places && c.held + cost <= options_.budget)) break;
        if (flush_before_waiting()) continue;
        // The oldest counted view frees its share by itself when it turns long.
        std::optional<Clock::time_point> until;
        if (options_.long_after) until = *c.oldest + *options_.long_after;
        if (!wait(until)) return give_up(mine);
      }
      queue_.pop_front();
      if (!queue_.empty()) queue_.front()->notify_one();
      return true;
    }

    // `mine` leaves the queue without a place; the next in line may be first now.
    bool give_up(std::condition_variable& mine) {
      const bool first = queue_.front() == &mine;
      queue_.erase(std::find(queue_.begin(), queue_.end(), &mine));
      if (first && !queue_.empty()) queue_.front()->notify_one();
      return false;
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
      if (others.views == 0 || others.held + bytes <= options_.budget) {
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

    void leave(std::list<Heavy>::iterator entry) {
      std::lock_guard lock(mutex_);
      heavy_.erase(entry);
      if (!queue_.empty()) queue_.front()->notify_one();
    }

    const LaneOptions options_;
    mutable std::mutex mutex_;
    std::list<Heavy> heavy_;                      // the admitted views
    std::deque<std::condition_variable*> queue_;  // the views waiting in turn
    size_t growing_ = 0;                          // of them at its front: views waiting to grow
    size_t peak_ = 0;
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

  Lane pages_, documents_;
  const Clock::duration trim_after_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::atomic<size_t> active_{0};
  std::atomic<std::uint64_t> started_{0};
  std::atomic<Clock::rep> last_end_{0};
  std::atomic<bool> sleeping_{false}, trimmer_started_{false};
  bool stopping_ = false;
  std::thread trimmer_;
};

}  // namespace web
