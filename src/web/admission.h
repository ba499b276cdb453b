// Which connections the server serves (see Places): the place each open
// connection holds, the caps per address and for other devices, and the
// task queue that starts a thread for each admitted connection. Used by
// server.cpp only.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/log.h"
#include "web/request.h"
#include "web/server.h"

namespace web::admission {

using Clock = std::chrono::steady_clock;

// What a connection is doing, as its place tells it.
enum class Phase : int {
  idle,  // kept alive after an answer, waiting for the next request
  head,  // its request head is arriving (or, new, its first byte)
  busy,  // its body is read or its answer made and sent
  shed,  // closed to make room for another connection
};

class Places;

// The place one open connection holds. Its thread moves the phase on; the
// accepting thread may shed it while it is idle or in its head.
struct Place {
  Places* places = nullptr;
  std::string address;
  bool own = false;
  // Guarded by the places' mutex: -1 once the connection closes its socket,
  // and whether the place still counts against the caps.
  int sock = -1;
  bool counted = true;
  std::atomic<Phase> phase{Phase::head};
  std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};

  // Moves to `to`; false when the place has been shed (the connection ends).
  bool enter(Phase to) {
    since.store(Clock::now().time_since_epoch().count());
    Phase current = phase.load();
    while (current != Phase::shed)
      if (phase.compare_exchange_weak(current, to)) return true;
    return false;
  }
  bool shed() const { return phase.load() == Phase::shed; }
};

// The connection served on a connection thread.
inline thread_local Place* t_place = nullptr;
// Set on the accepting thread while it asks an accepted connection's task
// for its socket instead of serving it.
inline thread_local int* t_probe = nullptr;

inline std::string peer_address(int sock) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return {};
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return plain_ipv4(host);
}

// Who may hold how many connections. This PC (its loopback addresses) may
// use every place; other devices together may not take the places kept for
// it, and each of their addresses holds a few at most. A new connection that
// finds its places taken makes room by closing an idle kept-alive connection
// (the longest idle, another device's before this PC's), else a request head
// that has been arriving for longer than `short_head` (the oldest); where
// there is none, another device's connection is closed at once and one of
// this PC waits for a place. The first time an address meets its cap, and
// the first time the places run out, a warning is logged.
class Places {
 public:
  Places(const ServerOptions& options, support::log::Logger& logger)
      : total_(std::max<size_t>(options.max_connections, 1)),
        others_(std::max<size_t>(total_ - std::min(options.reserved_own_connections, total_), 1)),
        per_address_(std::max<size_t>(options.max_connections_per_address, 1)),
        short_head_(options.request_head_timeout_when_short),
        own_addresses_(options.own_addresses),
        logger_(logger) {}

  // On the accepting thread: the place of a new connection, nullptr when it
  // finds none (another device's only).
  std::shared_ptr<Place> admit(int sock, const std::string& address) {
    const bool own = std::find(own_addresses_.begin(), own_addresses_.end(), address) != own_addresses_.end();
    std::vector<std::string> notes;
    std::shared_ptr<Place> place;
    {
      std::unique_lock lock(mutex_);
      while (true) {
        const Scope full = full_scope(own, address);
        if (full == Scope::none) break;
        note(full, address, notes);
        if (shed_one(full, address)) continue;
        if (!own) {
          lock.unlock();
          for (const std::string& n : notes) logger_.warning(n);
          return nullptr;
        }
        // Heads grow older and connections end: look again shortly.
        changed_.wait_for(lock, std::chrono::milliseconds(20));
      }
      place = std::make_shared<Place>();
      place->places = this;
      place->address = address;
      place->own = own;
      place->sock = sock;
      entries_.push_back(place);
      ++counted_;
      if (!own) {
        ++counted_others_;
        ++by_address_[address];
      }
    }
    for (const std::string& n : notes) logger_.warning(n);
    return place;
  }

  // The connection is about to close its socket: it can no longer be shed.
  void closing(Place& place) {
    std::lock_guard lock(mutex_);
    place.sock = -1;
  }

  // The connection's thread has ended (or never started).
  void release(const std::shared_ptr<Place>& place) {
    {
      std::lock_guard lock(mutex_);
      place->sock = -1;
      uncount(*place);
      entries_.erase(std::remove(entries_.begin(), entries_.end(), place), entries_.end());
      if (!place->own && by_address_.find(place->address) == by_address_.end()) logged_.erase(place->address);
      // Once most places are free again, a new shortage is logged anew.
      if (counted_ * 2 <= total_) logged_all_ = false;
      if (counted_others_ * 2 <= others_) logged_others_ = false;
    }
    changed_.notify_all();
  }

 private:
  enum class Scope { none, all, others, address };

  Scope full_scope(bool own, const std::string& address) const {
    if (own) return counted_ >= total_ ? Scope::all : Scope::none;
    // Another device makes room only among other devices' connections.
    if (counted_others_ >= others_ || counted_ >= total_) return Scope::others;
    const auto it = by_address_.find(address);
    if (it != by_address_.end() && it->second >= per_address_) return Scope::address;
    return Scope::none;
  }

  void note(Scope full, const std::string& address, std::vector<std::string>& notes) {
    if (full == Scope::address) {
      if (!logged_.insert(address).second) return;
      notes.push_back("Zu viele Verbindungen von " + address + ": höchstens " + std::to_string(per_address_) +
                      " gleichzeitig; ruhende und langsame werden geschlossen, weitere abgewiesen");
      return;
    }
    bool& logged = full == Scope::all ? logged_all_ : logged_others_;
    if (logged) return;
    logged = true;
    if (full == Scope::all)
      notes.push_back("Alle " + std::to_string(total_) + " Verbindungsplätze belegt");
    else if (counted_others_ >= others_)
      notes.push_back("Alle " + std::to_string(others_) + " Verbindungsplätze für andere Geräte belegt (zuletzt von " +
                      address + ")");
    else
      notes.push_back("Alle " + std::to_string(total_) + " Verbindungsplätze belegt (zuletzt von " + address + ")");
    notes.back() += ": ruhende und langsame Verbindungen werden geschlossen, weitere abgewiesen";
  }

  // Closes one connection in `scope` to make room; false when none may go.
  bool shed_one(Scope scope, const std::string& address) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep head_before = now - std::chrono::duration_cast<Clock::duration>(short_head_).count();
    while (true) {
      Place* idle = nullptr;
      Place* head = nullptr;
      for (const auto& entry : entries_) {
        Place& p = *entry;
        if (!p.counted || p.sock < 0) continue;
        if (scope == Scope::others && p.own) continue;
        if (scope == Scope::address && (p.own || p.address != address)) continue;
        const Phase phase = p.phase.load();
        const Clock::rep since = p.since.load();
        if (phase == Phase::idle) {
          // Another device's idle connection goes before one of this PC.
          if (!idle || (idle->own && !p.own) || (idle->own == p.own && since < idle->since.load())) idle = &p;
        } else if (phase == Phase::head && since <= head_before) {
          if (!head || since < head->since.load()) head = &p;
        }
      }
      Place* victim = idle ? idle : head;
      if (!victim) return false;
      Phase expected = idle ? Phase::idle : Phase::head;
      // It may have moved on meanwhile; then look again.
      if (!victim->phase.compare_exchange_strong(expected, Phase::shed)) continue;
      uncount(*victim);
      ::shutdown(victim->sock, SHUT_RDWR);
      return true;
    }
  }

  void uncount(Place& place) {
    if (!place.counted) return;
    place.counted = false;
    --counted_;
    if (place.own) return;
    --counted_others_;
    auto it = by_address_.find(place.address);
    if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
  }

  const size_t total_, others_, per_address_;
  const std::chrono::milliseconds short_head_;
  const std::vector<std::string> own_addresses_;
  support::log::Logger& logger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Place>> entries_;
  size_t counted_ = 0, counted_others_ = 0;
  std::map<std::string, size_t> by_address_;
  std::set<std::string> logged_;
  bool logged_all_ = false, logged_others_ = false;
};

}  // namespace web::admission

namespace web {

// Starts a thread for every accepted connection that gets a place (see
// admission::Places; the accepting thread waits while one of this PC finds none, later
// connections wait in the accept backlog) and, on shutdown, waits until all
// of them have ended. A connection whose thread cannot start is closed; the
// server goes on.
class Server::ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::shared_ptr<std::atomic<size_t>> active, const ServerOptions& options,
                      support::log::Logger& logger)
      : active_(std::move(active)), start_thread_(options.start_thread), places_(options, logger), logger_(logger) {
    if (!start_thread_) start_thread_ = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  }

  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    int sock = -1;
    admission::t_probe = &sock;
    try {
      (*task)();
    } catch (...) {
    }
    admission::t_probe = nullptr;
    if (sock < 0) return;
    const std::string address = admission::peer_address(sock);
    auto place = places_.admit(sock, address);
    if (!place) {
      close_socket(sock);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++running_;
      ++*active_;
    }
    try {
      start_thread_([this, task, place] {
        admission::t_place = place.get();
        try {
          (*task)();
        } catch (...) {
        }
        admission::t_place = nullptr;
        finished(place);
      });
    } catch (const std::exception& e) {
      finished(place);
      refuse(sock, address, e.what());
    } catch (...) {
      finished(place);
      refuse(sock, address, "unknown error");
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  // The connection's thread stops counting before its place frees: the
  // place lets the accepting thread start the next connection's thread at
  // once, and the threads counted must never pass the places.
  void finished(const std::shared_ptr<admission::Place>& place) {
    --*active_;
    places_.release(place);
    std::lock_guard lock(mutex_);
    --running_;
    if (running_ == 0) done_.notify_all();
  }

  static void close_socket(int sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  void refuse(int sock, const std::string& address, const std::string& reason) {
    try {
      logger_.warning("Verbindung von " + address + " geschlossen: kein Thread startbar (" + reason + ")");
    } catch (...) {
    }
    close_socket(sock);
  }

  std::shared_ptr<std::atomic<size_t>> active_;
  std::function<void(std::function<void()>)> start_thread_;
  admission::Places places_;
  support::log::Logger& logger_;
  std::mutex mutex_;
  std::condition_variable done_;
  size_t running_ = 0;
};

}  // namespace web
