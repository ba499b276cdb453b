/*
 * Runs real programs to check how child processes are started, fed, read, timed out and detached.
 * Most tests call run, which waits and hands back the exit code, signal and both output streams in
 * one result. The last test uses start_detached, which returns only a process id, so the child has
 * to leave its findings in a file. The tests need the usual Unix tools on the PATH, and some take
 * a few seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/process.h"

using namespace support::process;
using namespace std::chrono_literals;

TEST(ProcessRun, ExitCodesAndSignals) {
  // Exit code and signal exclude each other: a normal exit has signal 0, and a child ended by a
  // signal has exit code -1. In the last row the shell kills itself, as $$ is its own process id.
  const struct {
    std::vector<std::string> argv;
    int exit_code;
    int signal;
  } cases[] = {
      {{"true"}, 0, 0},
      {{"false"}, 1, 0},
      {{"sh", "-c", "exit 42"}, 42, 0},
      {{"sh", "-c", "kill -TERM $$"}, -1, SIGTERM},
  };
  for (const auto& c : cases) {
    const Result r = run(c.argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r.signal, c.signal) << c.argv.back();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.ok(), c.exit_code == 0);
  }
}

TEST(ProcessRun, ArgumentsAreNotShellText) {
  // printf repeats its format until its arguments are used up, so each argument comes out followed
  // by "|". A shell in between would have expanded $HOME and run the echo.
  const Result r = run({"printf", "%s|", "a b", "$HOME", "; echo x", "'q'"});
  EXPECT_EQ(r.out, "a b|$HOME|; echo x|'q'|");
}

TEST(ProcessRun, MissingProgramIsAStartError) {
  // The caller gets the system's error number, and a program that is missing cannot be mistaken
  // for one that ran and failed.
  try {
    run({"/nonexistent/program-xyz"});
    FAIL() << "no error";
  } catch (const StartError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_THROW(run({"no-such-program-norvelka-xyz"}), StartError);
  // An empty argument list is a mistake of the caller, so it has a different exception from a
  // failed start.
  EXPECT_THROW(run({}), std::invalid_argument);
}

TEST(ProcessRun, CapturesLargeOutputOnBothStreamsWithInput) {
  // 1 MiB on each stream while 1 MiB of input is still being written: a
  // runner that reads one stream after the other, or writes all input first,
  // would block forever here.
  std::string input(1 << 20, 'i');
  Options o;
  o.stdin_data = input;
  o.timeout = 60s;
  // Neither head reads standard input, so all of it is left for wc at the end. Its count, 1048576,
  // proves that the whole input arrived even though it was read last.
  const Result r =
      run({"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; wc -c"}, o);
  ASSERT_TRUE(r.ok()) << r.err.substr(0, 200);
  EXPECT_EQ(r.err.size(), 1u << 20);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(r.out.substr(0, 1 << 20), std::string(1 << 20, 'o'));
  EXPECT_EQ(r.out.substr(1 << 20), "1048576\n");
}

TEST(ProcessRun, StdinDataAndDefaultEmptyInput) {
  Options o;
  o.stdin_data = "zeile eins\nzwei\n";
  EXPECT_EQ(run({"cat"}, o).out, "zeile eins\nzwei\n");
  EXPECT_EQ(run({"cat"}).out, "");  // /dev/null, never our own terminal
  // Data that is set but empty must also end the input at once, or cat would wait forever.
  o.stdin_data = "";
  EXPECT_EQ(run({"cat"}, o).out, "");
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotKillUs) {
  Options o;
  // 4 MiB is far more than a pipe holds, so the child is gone while data is still waiting. Writing
  // to a pipe without a reader raises SIGPIPE, which by default ends the writer, here the test
  // itself.
  o.stdin_data = std::string(4 << 20, 'x');
  const Result r = run({"true"}, o);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessRun, WorkingDirectoryAndEnvironment) {
  const auto dir = std::filesystem::temp_directory_path();
  Options o;
  o.cwd = dir;
  o.env = {{"NORVELKA_TEST_VALUE", "a=b c"}, {"HOME", "/anders"}};
  const Result r =
      run({"sh", "-c", "pwd; echo \"$NORVELKA_TEST_VALUE\"; echo \"$HOME\"; echo \"$PATH\" | grep -c /"}, o);
  // The temporary directory may be a symbolic link or end in a slash, hence the canonical form.
  // The final 1 is grep's count for PATH: the given variables are added to the inherited
  // environment and do not replace it.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir).string() + "\na=b c\n/anders\n1\n");
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
  Options o;
  o.timeout = 2s;  // long enough for the first echo on a loaded machine
  o.kill_grace = 500ms;
  const auto start = std::chrono::steady_clock::now();
  // The shell's child sleep holds the output pipe; only killing the group ends it.
  const Result r = run({"sh", "-c", "echo begonnen; sleep 30; echo nie"}, o);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // SIGTERM was enough, so the stronger signal was not needed within the grace time.
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "begonnen\n");
  // The limit lies well below the 30 s of the sleep, so staying under it shows that nobody waited
  // for the sleep to finish.
  EXPECT_LT(took, 20s);
}

TEST(ProcessRun, TimeOutEscalatesToSigkill) {
  Options o;
  o.timeout = 1s;  // the trap must be set before the time-out, also on a loaded machine
  o.kill_grace = 300ms;
  // An empty trap makes the shell ignore SIGTERM, and its children inherit that. Only SIGKILL,
  // sent once the 300 ms of grace are over, can end the loop.
  const Result r = run({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessStartDetached, RunsInItsOwnSessionWithoutWaiting) {
  const auto marker = std::filesystem::temp_directory_path() / ("norvelka-detached-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  const auto start = std::chrono::steady_clock::now();
  // The script gets the marker path as $1, since the extra "sh" fills $0. It writes to a ".part"
  // file and renames it when done, so the marker is complete from the moment it exists.
  const pid_t pid = start_detached(
      {"sh", "-c", "sleep 2; cat /proc/$$/stat > \"$1.part\"; mv \"$1.part\" \"$1\"", "sh", marker.string()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // did not wait for the 2 s
  ASSERT_GT(pid, 0);
  // Waits at most about 10 s, in 1000 steps of 10 ms, so a child that never writes cannot hang the
  // test.
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(marker);
  // The command name in this line stands in parentheses and may itself contain spaces or a ')', so
  // the fields are counted from the last ')'.
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name: state, ppid, pgrp, session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  // A process that leads its own session and group has its process id as the id of both. The shell
  // reads its own entry through $$, so these numbers belong to the started process.
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_THROW(start_detached({"/nonexistent/program-xyz"}), StartError);
  std::filesystem::remove(marker);
}
