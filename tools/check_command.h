// The reader's commands of the orlevant tool: check, ls and extract. The
// plain functions do the work and write to the given streams; the
// registration adds them to the tool's command line.
#pragma once

#include <iosfwd>
#include <string>

namespace CLI {
class App;
}

namespace orlevant::tools {

struct CheckCommandOptions {
  std::string image;
  std::string against;  // source folder to compare with; empty for none
  bool showProgress = false;  // draw a progress line on err while data is read
  bool quiet = false;         // no summary line, findings only
};

// Exit statuses of the reader's commands.
inline constexpr int kExitSound = 0;     // check: every verification holds; ls, extract: done
inline constexpr int kExitFindings = 1;  // check: at least one finding; ls, extract: failed
inline constexpr int kExitUnreadable = 2;  // check: the image could not be opened at all

// Verifies the image: one line per finding on out ("sector S: structure:
// field: expected E, found F"), then unless quiet a summary line. Gives
// kExitSound only when there is no finding.
int runCheck(const CheckCommandOptions& options, std::ostream& out, std::ostream& err);

// Lists the tree below path ("/" for all): one line per entry with its size
// (directories end in "/"); longFormat adds the unique ID and the first
// sector of its data. Errors go to err; gives kExitSound or kExitFindings.
int runLs(const std::string& image, const std::string& path, bool longFormat, std::ostream& out, std::ostream& err);

// Copies the file at path out of the image to dest (into it, under the
// file's name, when dest is an existing folder). A partial copy is removed
// on failure. Gives kExitSound or kExitFindings.
int runExtract(const std::string& image, const std::string& path, const std::string& dest, std::ostream& err);

// Adds the subcommands check, ls and extract to app; the chosen one stores
// its exit status in exitStatus when it runs (from the subcommand's callback).
void addReaderCommands(CLI::App& app, int& exitStatus);

}  // namespace orlevant::tools
