#pragma once
// Starting programs from an argument vector (never through a shell) with
// descriptors handed to the child and a process group of its own; for the
// plain cases support/process.h is the runner.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct SpawnOptions {
  // (fd in this process, fd number in the child) pairs; every other descriptor
  // of this process stays closed in the child (all of ours are close-on-exec).
  std::vector<std::pair<int, int>> fds;
  // The child leads a process group of its own, so its helpers can be ended together.
  bool new_process_group = false;
  // Standard input, output and error of the child point to /dev/null.
  bool quiet = false;
};

// Starts argv[0] (a path) with the arguments; throws std::system_error when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for the child and answers its exit status as waitpid reports it.
int wait_child(pid_t pid);

// The first executable regular file called `name` in the folders of `path_list`
// (colon-separated, as in PATH; the process's PATH when not given).
std::optional<std::filesystem::path> find_in_path(const std::string& name,
                                                  const std::optional<std::string>& path_list = std::nullopt);

}  // namespace platform
