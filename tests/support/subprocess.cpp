// SPDX-License-Identifier: LGPL-2.1-or-later
// The tests' runner of child processes: posix_spawn with an argument vector
// and an environment of its own, stdin from an in-memory file, stdout and
// stderr drained together so that neither pipe can fill up.
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

// Starts child processes and collects their output and how they ended. runProcess does it all in
// one call under a deadline; startProcess, waitForOutput and finish split the work so that a test
// can act while the child runs, and hand a RunningProcess from one to the next. Both ways empty
// the two pipes through drainOnce before waitFor reaps the child. A descriptor or pid of -1 means
// closed, never started or already reaped, and errors go into the failure strings.
extern char** environ;

namespace orlevant::test {
namespace {

// Reads errno, so it has to run before any cleanup call such as close, which may overwrite it.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Entries named in changes are dropped first and the set ones appended afterwards, so a variable
// that is set appears once, with its new value. A nullopt is only dropped.
std::vector<std::string> childEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (changes.count(text.substr(0, text.find('='))) == 0) environment.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) environment.push_back(name + "=" + *value);
  }
  return environment;
}

// Reads what is ready on the open ones of fds into sinks; closes and marks
// each that ended. Gives false when poll itself failed.
bool drainOnce(int (&fds)[2], std::string* (&sinks)[2], int timeoutMilliseconds) {
  // poll ignores a negative descriptor and reports no events for it, so a stream that has ended
  // can keep its slot while the other is still read.
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  int ready = ::poll(polled, 2, timeoutMilliseconds);
  if (ready < 0) return errno == EINTR;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    // A pipe whose writers are gone can report POLLHUP without POLLIN. It must still be read: the
    // read of 0 bytes is what closes the descriptor and lets the callers' loops end.
    if (fds[i] < 0 || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t got = ::read(fds[i], buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closeIfOpen(fds[i]);
    }
  }
  return true;
}

void waitFor(pid_t pid, ProcessResult& result, const std::string& program) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    // An earlier failure text is kept; the signal number is recorded either way.
    if (result.failure.empty()) {
      result.failure =
          program + " was killed by signal " + std::to_string(result.signal) + " (" + strsignal(result.signal) + ")";
    }
  }
}

}  // namespace

RunningProcess startProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  RunningProcess process;
  if (argv.empty()) {
    process.failure = "no program to run";
    return process;
  }
  // stdin comes from an anonymous in-memory file, so the child can never
  // block on a pipe that this process does not drain.
  int input = ::memfd_create("child-input", MFD_CLOEXEC);
  if (input < 0) {
    process.failure = errnoText("memfd_create");
    return process;
  }
  // write may take fewer bytes than offered, so the loop goes on from done. The child's stdin will
  // share this file offset, which is why it is set back to 0 afterwards.
  for (std::size_t done = 0; done < options.input.size();) {
    ssize_t wrote = ::write(input, options.input.data() + done, options.input.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      process.failure = errnoText("writing the child's input");
      ::close(input);
      return process;
    }
    done += static_cast<std::size_t>(wrote);
  }
  ::lseek(input, 0, SEEK_SET);
  int outPipe[2];
  int errPipe[2];
  // With O_CLOEXEC the child loses these descriptors at exec and keeps just the copies that dup2
  // makes as 0, 1 and 2, which do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    process.failure = errnoText("pipe2");
    ::close(input);
    return process;
  }

  std::vector<std::string> environment = childEnvironment(options.environment);
  std::vector<char*> argPointers;
  // The pointers borrow from argv and environment, so both must stay unchanged until posix_spawn
  // has returned.
  for (const std::string& arg : argv) argPointers.push_back(const_cast<char*>(arg.c_str()));
  argPointers.push_back(nullptr);
  std::vector<char*> envPointers;
  for (std::string& entry : environment) envPointers.push_back(entry.data());
  envPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawnError)
  // below.
  int spawnError =
      ::posix_spawn(&process.pid, argv[0].c_str(), &actions, nullptr, argPointers.data(), envPointers.data());
  // This process must give up its own write ends, or reading the pipes would never reach end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(input);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  process.out = outPipe[0];
  process.err = errPipe[0];
  if (spawnError != 0) {
    process.failure = "cannot start " + argv[0] + ": " + std::strerror(spawnError);
    process.pid = -1;
    closeIfOpen(process.out);
    closeIfOpen(process.err);
  }
  return process;
}

bool waitForOutput(RunningProcess& process, const std::string& text) {
  char buffer[4096];
  // Searching everything seen so far finds a text split between two reads, and returns at once
  // when it had already arrived.
  while (process.seen.find(text) == std::string::npos) {
    if (process.out < 0) return false;
    const ssize_t got = ::read(process.out, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    process.seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

ProcessResult finish(RunningProcess& process) {
  ProcessResult result;
  result.failure = process.failure;
  // Output that waitForOutput consumed comes first; the rest is appended behind it.
  result.out = std::move(process.seen);
  if (process.pid < 0) return result;
  int fds[2] = {process.out, process.err};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (!drainOnce(fds, sinks, -1)) break;
  }
  closeIfOpen(fds[0]);
  closeIfOpen(fds[1]);
  process.out = process.err = -1;
  waitFor(process.pid, result, "the child");
  process.pid = -1;
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  RunningProcess process = startProcess(argv, options);
  ProcessResult result;
  result.failure = process.failure;
  if (process.pid < 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool timedOut = false;
  int fds[2] = {process.out, process.err};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // Waits at most a second at a time, which also keeps the value within int: with 2500 ms left
    // and a silent child, about 1000, 1000 and 500.
    if (!drainOnce(fds, sinks, static_cast<int>(std::min<int64_t>(left.count(), 1000)))) break;
  }
  closeIfOpen(fds[0]);
  closeIfOpen(fds[1]);
  // The kill must come before waitFor, which would otherwise block for as long as the child runs.
  if (timedOut) ::kill(process.pid, SIGKILL);
  waitFor(process.pid, result, argv[0]);
  // waitFor has just recorded the SIGKILL as the child's end; the timeout replaces that text, and
  // the signal and status return to their defaults.
  if (timedOut) {
    result.failure = argv[0] + " did not finish within " + std::to_string(options.timeoutSeconds) + " s and was killed";
    result.signal = 0;
    result.exitStatus = -1;
  }
  return result;
}

}  // namespace orlevant::test
