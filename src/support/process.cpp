/*
 * Starts child processes through posix_spawn, in two ways. run connects pipes, moves input and
 * output in one poll loop and then reaps the child, ending its process group when the time is up.
 * start_detached gives the child its own session without pipes and returns at once. Both fill in
 * the file actions first and then call spawn, which adds the directory, signal state and
 * environment.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace support::process {
namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe. A closed end is -1, which makes closing twice harmless and tells the
// poll loop in run which streams are still open.
class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of other children; the dup2 copies at 0, 1 and 2
    // lose the flag and survive the exec.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw StartError(std::string("pipe: ") + std::strerror(errno), errno);
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Ties the init and destroy calls together, so they stay paired when spawn throws.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Inherited variables that the options also set are dropped first, so the child does not see two
// entries for one name.
std::vector<std::string> environment_with(const Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced = replaced || k == key;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// The pointers refer into `strings`, which must stay alive and unchanged while they are used; the
// closing null ends the array for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child; the attributes say what differs between the two uses.
pid_t spawn(const std::vector<std::string>& argv, const Options& options, SpawnSetup& setup, short flags) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // actions. SIGKILL and SIGSTOP leave the set because their actions cannot be changed.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all_default;
  sigfillset(&all_default);
  sigdelset(&all_default, SIGKILL);
  sigdelset(&all_default, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all_default);
  // Group 0 means the child's own pid becomes its group id. It takes effect only with
  // POSIX_SPAWN_SETPGROUP, which run passes; a new session brings its own group.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<std::string> env = environment_with(options);
  std::vector<char*> env_ptrs = pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, arg_ptrs.data(), env_ptrs.data());
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) throw StartError("cannot start " + argv[0] + ": " + std::strerror(rc), rc);
  return pid;
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void record_status(Result& result, int status) {
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
}

// Waits for the child until `deadline`; true when it has been reaped.
bool wait_until(pid_t pid, Clock::time_point deadline, Result& result) {
  // waitpid has no time limit, so this looks every 5 ms. The look comes before the clock check:
  // even a deadline already past gets one try.
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      record_status(result, status);
      return true;
    }
    // An error such as ECHILD means there is nothing left to wait for; the result then stays
    // without a status.
    if (r < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void wait_blocking(pid_t pid, Result& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  record_status(result, status);
}

// The negative pid addresses the whole group, so the child must have been started as its leader.
// It has kill_grace to end after SIGTERM before SIGKILL follows.
void terminate_group(pid_t pid, const Options& options, Result& result) {
  result.timed_out = true;
  ::kill(-pid, SIGTERM);
  if (!wait_until(pid, Clock::now() + options.kill_grace, result)) {
    ::kill(-pid, SIGKILL);
    wait_blocking(pid, result);
  }
  // Children the process left behind in its group go as well.
  ::kill(-pid, SIGKILL);
}

// Writes without SIGPIPE ending our process when the child closed its input.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending before the write is not ours and must stay pending. One raised by our write
  // is taken off with a zero-wait sigtimedwait before the old mask returns, or it would be
  // delivered then.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
  Pipe out_pipe, err_pipe;
  std::optional<Pipe> in_pipe;
  SpawnSetup setup;
  if (options.stdin_data) {
    in_pipe.emplace();
    posix_spawn_file_actions_adddup2(&setup.actions, in_pipe->read_end(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write_end(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write_end(), 2);
  const pid_t pid = spawn(argv, options, setup, POSIX_SPAWN_SETPGROUP);
  // The child has its own copies. While ours stayed open, the reads below would not see end of
  // file.
  out_pipe.close_write();
  err_pipe.close_write();
  if (in_pipe) in_pipe->close_read();

  Result result;
  // A timeout of zero or less means no limit.
  const bool has_deadline = options.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  if (in_pipe) {
    // Empty input still means end of file, which the child sees only once the write end is closed.
    if (to_write.empty())
      in_pipe->close_write();
    else
      set_nonblocking(in_pipe->write_end());
  }
  // Non-blocking ends let drain read until EAGAIN and let a large write stop halfway. Otherwise
  // both sides could block, the child on full output and we on full input.
  set_nonblocking(out_pipe.read_end());
  set_nonblocking(err_pipe.read_end());

  char buf[65536];
  bool timed_out = false;
  while (true) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_pipe.read_end() >= 0) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_pipe.read_end(), POLLIN, 0};
    }
    if (err_pipe.read_end() >= 0) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_pipe.read_end(), POLLIN, 0};
    }
    if (in_pipe && in_pipe->write_end() >= 0) {
      in_i = static_cast<int>(n);
      fds[n++] = {in_pipe->write_end(), POLLOUT, 0};
    }
    // End of file arrives when the last holder closes its copy, so a grandchild that inherited the
    // output keeps the loop going after the child exits.
    if (n == 0) break;
    int wait_ms = -1;
    if (has_deadline) {
      // Rounded up: 0.3 ms left becomes a wait of 1 ms, where cutting to 0 would count as timed
      // out too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    const int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int index, Pipe& pipe, std::string& sink) {
      // Tests for any event, since a hang-up can come without POLLIN; read then returns the
      // remaining data or end of file.
      if (index < 0 || fds[index].revents == 0) return;
      while (true) {
        const ssize_t got = ::read(pipe.read_end(), buf, sizeof buf);
        if (got > 0) {
          sink.append(buf, static_cast<std::size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        pipe.close_read();
        return;
      }
    };
    drain(out_i, out_pipe, result.out);
    drain(err_i, err_pipe, result.err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t wrote = write_no_sigpipe(in_pipe->write_end(), to_write.data(), to_write.size());
      if (wrote > 0) {
        to_write.remove_prefix(static_cast<std::size_t>(wrote));
        if (to_write.empty()) in_pipe->close_write();
      } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
        in_pipe->close_write();  // the child does not read its input
      }
    }
  }
  // Still open after a timeout or a poll error; a child reading to the end of its input could not
  // finish otherwise.
  if (in_pipe) in_pipe->close_write();
  if (timed_out) {
    terminate_group(pid, options, result);
  } else if (has_deadline) {
    // Closed output does not mean the child has ended, so the same deadline covers this wait too.
    if (!wait_until(pid, deadline, result)) terminate_group(pid, options, result);
  } else {
    wait_blocking(pid, result);
  }
  return result;
}

pid_t start_detached(const std::vector<std::string>& argv, const Options& options) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn(argv, options, setup, POSIX_SPAWN_SETSID);
  // Reaps the child so that it does not remain a zombie. The system may reuse the returned pid
  // after that.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace support::process
