#pragma once
// Writing to a socket or pipe whose other end has closed raises SIGPIPE,
// which ends the whole program unless the writing thread blocks it. OpenSSL
// and libmosquitto write with plain write(), so the threads that use them
// block it while they may write. Header only; any thread.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace support {

// Blocks SIGPIPE on this thread for the object's lifetime; a SIGPIPE raised
// meanwhile is taken off the thread before the mask is restored. Threads
// started while it lives inherit the blocked mask and keep it.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe = pipe_set();
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      const sigset_t pipe = pipe_set();
      const timespec zero{0, 0};
      const int saved = errno;
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
      errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static sigset_t pipe_set() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
  }
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace support
