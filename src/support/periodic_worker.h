#pragma once
// A background thread that runs a pass, waits an interval counted from the
// end of that pass, runs the next, and so on until stop(). The first pass
// runs at once or only after the first interval. The background workers of
// the program (daily backup, payment checks) are built on it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace support {

class PeriodicWorker {
 public:
  enum class First { at_once, after_interval };

  PeriodicWorker(std::chrono::milliseconds interval, First first, std::function<void()> pass);
  // Stops the thread; a worker that must outlive the process is never destroyed.
  ~PeriodicWorker();
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // Starts the thread; a running one is left as it is.
  void start();
  // Wakes the thread and waits for it to end (not when called from the pass).
  void stop();

 private:
  void loop();

  std::chrono::milliseconds interval_;
  First first_;
  std::function<void()> pass_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace support
