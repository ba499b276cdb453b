/*
 * Starts child processes through posix_spawn with chosen descriptors and a clean signal state,
 * collects them, and looks up programs in a folder list. spawn() takes argv[0] as a path and does
 * not search PATH, so a bare name goes through find_in_path() first. Each pid it returns has to be
 * collected by the caller, for instance with wait_child().
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace platform {

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "leere Befehlszeile");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  // A source descriptor that collides with a target number would be overwritten
  // by an earlier dup2: move such descriptors out of the way first.
  std::vector<int> moved;
  // For 4 to 3 and 3 to 4, the first dup2 would destroy the second source, so sources below 10 are
  // copied to 10 or above; this suits targets below 10. It also covers a source equal to its
  // target, where dup2 would leave close-on-exec set.
  for (auto [from, to] : options.fds) {
    int src = from;
    if (src < 10) {
      src = fcntl(from, F_DUPFD_CLOEXEC, 10);
      if (src < 0) {
        int e = errno;
        for (int m : moved) ::close(m);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        throw std::system_error(e, std::generic_category(), "dup");
      }
      moved.push_back(src);
    }
    posix_spawn_file_actions_adddup2(&actions, src, to);
  }
  // File actions run in the order added, so these replace whatever options.fds put on 0, 1 or 2.
  if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Blocked and ignored signals are inherited across exec; both are reset so the child does not
  // depend on the calling thread's settings.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  for (int m : moved) ::close(m);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the clean-up calls above cannot disturb it.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
  return pid;
}

// Returns the raw wait status, to be read with WIFEXITED and its relatives, or -1 when waiting
// fails.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::optional<std::filesystem::path> find_in_path(const std::string& name,
                                                  const std::optional<std::string>& path_list) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string list;
  if (path_list) {
    list = *path_list;
  } else if (const char* p = std::getenv("PATH")) {
    list = p;
  }
  size_t start = 0;
  // The "<=" ends the loop after the last entry: for "/a:/b" start goes 0, 3, 6, and 6 exceeds the
  // length 5.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // an empty entry would mean the working folder: not trusted
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // Folders usually carry the execute bit too, so access() alone would accept one.
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace platform
