#pragma once
// A one-way signal that work under way should end at once: a wait that would
// otherwise run to its own time-out (a mail server that trickles) polls the
// signal's descriptor beside its socket and gives up when it turns readable.
// The program raises its own signal when it is asked to stop, before the
// server waits for the requests in progress, so that none of them holds the
// end of the program. Any thread; request() may come from any of them.

#include <atomic>

namespace support {

class StopSignal {
 public:
  // Throws std::system_error when no pipe can be made.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the signal; once raised it stays raised.
  void request();
  bool requested() const { return requested_.load(); }
  // Readable from the moment the signal is raised (for poll beside a socket).
  int fd() const { return read_fd_; }

 private:
  std::atomic<bool> requested_{false};
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// The program's own: raised when the program ends. Lives to the end of the
// process (never destroyed, so that threads still running may ask it).
StopSignal& program_stop();

}  // namespace support
