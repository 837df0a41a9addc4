// check, ls and extract over the image reader.
#include "check_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "reader/checker.h"
#include "reader/tree.h"
#include "reader/volume.h"

namespace orlevant::tools {

using reader::ReadError;

namespace {

// The volume and its tree, or an error line on err.
struct OpenImage {
  std::unique_ptr<reader::FileImageSource> source;
  std::unique_ptr<reader::Volume> volume;
  reader::Tree tree;
};

bool openImage(const std::string& path, OpenImage& image, std::ostream& err) {
  std::string error;
  image.source = reader::FileImageSource::open(path, &error);
  if (!image.source) {
    err << "orlevant: " << error << "\n";
    return false;
  }
  try {
    image.volume = reader::Volume::open(*image.source);
    image.tree = reader::readTree(*image.volume);
  } catch (const ReadError& e) {
    err << "orlevant: " << path << " cannot be read as a UDF volume: " << e.what()
        << " (run `orlevant check` on it for every fault)\n";
    return false;
  }
  return true;
}

std::string firstSector(const reader::Volume& volume, const reader::FileEntry& entry) {
  if (entry.adKind == reader::AdKind::kEmbedded) return "in-entry";
  for (const reader::AllocationExtent& e : entry.extents) {
    if (e.length == 0 || e.type == reader::ExtentType::kContinuation) continue;
    if (auto sector = volume.sectorOf(e.partition, e.block)) return std::to_string(*sector);
    return "?";
  }
  return "-";
}

void listNode(const reader::Volume& volume, const reader::TreeNode& node, bool longFormat, std::ostream& out) {
  char line[96];
  bool directory = node.isDirectory();
  std::string size = directory ? "-" : std::to_string(node.entry.informationLength);
  if (longFormat) {
    std::snprintf(line, sizeof line, "%10" PRIu64 " %10s %14s  ", node.entry.uniqueId,
                  firstSector(volume, node.entry).c_str(), size.c_str());
  } else {
    std::snprintf(line, sizeof line, "%14s  ", size.c_str());
  }
  out << line << node.path << (directory && node.path != "/" ? "/" : "") << "\n";
  for (const reader::TreeNode& child : node.children) listNode(volume, child, longFormat, out);
}

}  // namespace

int runCheck(const CheckCommandOptions& options, std::ostream& out, std::ostream& err) {
  std::string error;
  auto source = reader::FileImageSource::open(options.image, &error);
  if (!source) {
    err << "orlevant: " << error << "\n";
    return kExitUnreadable;
  }
  reader::CheckOptions checkOptions;
  checkOptions.againstFolder = options.against;
  bool drewProgress = false;
  if (options.showProgress) {
    checkOptions.progress = [&](uint64_t done, uint64_t total) {
      static uint64_t lastPercent = 101;
      uint64_t percent = total == 0 ? 100 : done * 100 / total;
      if (percent == lastPercent) return;
      lastPercent = percent;
      err << "\rreading data: " << percent << "% (" << (done >> 20) << " of " << (total >> 20) << " MiB)"
          << std::flush;
      drewProgress = true;
    };
  }
  reader::CheckReport report = reader::checkImage(*source, checkOptions);
  if (drewProgress) err << "\r\033[K" << std::flush;
  for (const reader::Finding& f : report.findings) out << f.line() << "\n";
  if (!report.opened && !report.findings.empty() && report.findings.back().structure == "volume") {
    return kExitUnreadable;
  }
  if (!options.quiet) {
    out << options.image << ": " << report.findings.size() << (report.findings.size() == 1 ? " finding" : " findings")
        << "; " << report.directories << " directories, " << report.files << " files";
    if (!options.against.empty()) out << ", " << report.bytesCompared << " bytes compared with " << options.against;
    out << "\n";
  }
  return report.findings.empty() ? kExitSound : kExitFindings;
}

int runLs(const std::string& image, const std::string& path, bool longFormat, std::ostream& out, std::ostream& err) {
  OpenImage opened;
  if (!openImage(image, opened, err)) return kExitFindings;
  const reader::TreeNode* node = reader::findPath(opened.tree.root, path.empty() ? "/" : path);
  if (node == nullptr) {
    err << "orlevant: " << image << " holds no " << path << "\n";
    return kExitFindings;
  }
  listNode(*opened.volume, *node, longFormat, out);
  return kExitSound;
}

int runExtract(const std::string& image, const std::string& path, const std::string& dest, std::ostream& err) {
  OpenImage opened;
  if (!openImage(image, opened, err)) return kExitFindings;
  const reader::TreeNode* node = reader::findPath(opened.tree.root, path);
  if (node == nullptr || node->isDirectory()) {
    err << "orlevant: " << image << " holds no file " << path << (node ? " (it is a directory)" : "") << "\n";
    return kExitFindings;
  }
  namespace fs = std::filesystem;
  fs::path target(dest);
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    // Only the name itself, never a path taken from the image.
    if (node->name.empty() || node->name == "." || node->name == ".." || node->name.find('/') != std::string::npos ||
        node->name.find('\0') != std::string::npos) {
      err << "orlevant: the name of " << path << " cannot be a file name here; give a destination file\n";
      return kExitFindings;
    }
    target /= node->name;
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err << "orlevant: cannot create " << target.string() << ": " << std::strerror(errno) << "\n";
    return kExitFindings;
  }
  std::string failure;
  try {
    opened.volume->readData(node->entry, node->path, [&](reader::ConstBytes piece) {
      std::size_t done = 0;
      while (done < piece.size()) {
        ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failure = "cannot write " + target.string() + ": " + std::strerror(errno);
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      return true;
    });
  } catch (const ReadError& e) {
    failure = e.what();
  }
  if (::close(fd) != 0 && failure.empty()) failure = "cannot write " + target.string() + ": " + std::strerror(errno);
  if (!failure.empty()) {
    ::unlink(target.c_str());
    err << "orlevant: " << failure << "\n";
    return kExitFindings;
  }
  return kExitSound;
}

void addReaderCommands(CLI::App& app, int& exitStatus) {
  struct Arguments {
    CheckCommandOptions check;
    bool noProgress = false;
    std::string image, path, dest;
    bool longFormat = false;
  };
  auto args = std::make_shared<Arguments>();

  CLI::App* check = app.add_subcommand("check", "Verify every structure of a UDF image");
  check->add_option("IMAGE", args->check.image, "The image file")->required()->type_name("");
  check->add_option("--against", args->check.against, "A source folder to compare every file's name and bytes with")
      ->option_text("FOLDER");
  check->add_flag("--no-progress", args->noProgress, "No progress line while data is read");
  check->add_flag("-q,--quiet", args->check.quiet, "Print the findings only");
  check->callback([args, &exitStatus] {
    args->check.showProgress = !args->noProgress && ::isatty(STDERR_FILENO);
    exitStatus = runCheck(args->check, std::cout, std::cerr);
  });

  CLI::App* ls = app.add_subcommand("ls", "List the files of a UDF image");
  ls->add_option("IMAGE", args->image, "The image file")->required()->type_name("");
  ls->add_option("PATH", args->path, "A folder or file inside the image (default: /)")->type_name("");
  ls->add_flag("-l", args->longFormat, "Also show the unique ID and the first sector");
  ls->callback([args, &exitStatus] { exitStatus = runLs(args->image, args->path, args->longFormat, std::cout, std::cerr); });

  CLI::App* extract = app.add_subcommand("extract", "Copy one file out of a UDF image");
  extract->add_option("IMAGE", args->image, "The image file")->required()->type_name("");
  extract->add_option("PATH", args->path, "The file inside the image")->required()->type_name("");
  extract->add_option("DEST", args->dest, "The file to write, or a folder to write it into")->required()->type_name("");
  extract->callback([args, &exitStatus] { exitStatus = runExtract(args->image, args->path, args->dest, std::cerr); });
}

}  // namespace orlevant::tools
