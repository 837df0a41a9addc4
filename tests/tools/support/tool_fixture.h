// Helpers of the tool's tests: temporary folders, fixture trees, and running
// programs (the built tool, 7zz) as subprocesses with argument vectors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orlevant::tool::testing {

// A fresh folder below the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Bytes that differ from file to file (seed) and from position to position.
std::string patternBytes(std::size_t count, uint32_t seed);

// Writes a file, creating its folders.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
void makeFolder(const std::string& path);
// Names of the entries of a folder, sorted.
std::vector<std::string> folderEntries(const std::string& path);

struct ProcessResult {
  int exitStatus = -1;  // the status it exited with, or -1 when a signal ended it
  int signal = 0;       // the signal that ended it
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, nullopt
// removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Runs program with argv (argv[0] included), no shell, stdin from /dev/null.
ProcessResult runProcess(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {});

// Runs the built tool: `orlevant ARGS...`.
ProcessResult runTool(const std::vector<std::string>& args, const EnvironmentChanges& environment = {});

// A child started with its stdout on a pipe, for tests that act while it runs.
struct RunningProcess {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout
};
RunningProcess startTool(const std::vector<std::string>& args, const EnvironmentChanges& environment = {});
// Reads the child's stdout until text appears (true) or it ends (false).
bool waitForOutput(RunningProcess& process, const std::string& text);
// Waits for the child; gives its result (out holds what was not yet read).
ProcessResult finish(RunningProcess& process);

std::string toolPath();

// In a child of a death test: gives up root, so that permissions apply
// (nothing happens for an unprivileged process).
void dropRoot();

}  // namespace orlevant::tool::testing
