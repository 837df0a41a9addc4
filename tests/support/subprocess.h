// SPDX-License-Identifier: LGPL-2.1-or-later
// The tests' one runner of child processes: a program started with an
// argument vector (no shell), its input given as data, its output and
// status collected; or started to be watched while it runs.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orlevant::test {

struct ProcessResult {
  // Empty when the program ran and ended by itself (with any exit status);
  // otherwise why it did not: could not start, killed by a signal, timed out.
  std::string failure;
  int exitStatus = -1;  // the exit status, -1 without one
  int signal = 0;       // the signal that ended it, 0 for none
  std::string out;      // everything written to stdout
  std::string err;      // everything written to stderr
};

// Environment changes for a child: a value sets the variable, nullopt
// removes it; everything else is this process's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
  std::string input;  // the child's stdin (an empty file when empty)
  EnvironmentChanges environment;
  int timeoutSeconds = 900;  // the child is killed after this long
};

// Runs argv[0] (a path) with argv as its arguments, waits for it to end and
// gives its status and output.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child started with its stdout and stderr on pipes, for tests that act
// while it runs (send it a signal when it has printed something).
struct RunningProcess {
  pid_t pid = -1;
  int out = -1;      // read end of its stdout
  int err = -1;      // read end of its stderr
  std::string seen;  // what waitForOutput read of stdout so far
  std::string failure;
};
RunningProcess startProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Reads the child's stdout until text appears (true) or it ends (false).
bool waitForOutput(RunningProcess& process, const std::string& text);
// Waits for the child to end; gives its result (out holds all of stdout).
ProcessResult finish(RunningProcess& process);

}  // namespace orlevant::test
