// `orlevant master`: walks a folder, checks it, and masters it into an image.
#include "master.h"

#include <orlevant/orlevant.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "bulk_writer.h"
#include "file_copy.h"
#include "library_bridge.h"
#include "master_command.h"
#include "progress.h"
#include "safe_output.h"
#include "source_walk.h"
#include "text.h"

namespace orlevant::tool {

namespace {

// Errors of one run beyond this many are counted, not shown.
constexpr std::size_t kShownErrors = 50;

void printError(const std::string& message) { std::fprintf(stderr, "orlevant: error: %s\n", message.c_str()); }
void printWarning(const std::string& message) { std::fprintf(stderr, "orlevant: warning: %s\n", message.c_str()); }

// Stores into the file the CIsoFile has open, straight from the source's
// descriptor (CIsoFile::WriteFromFile: a copy inside the kernel where the
// file systems allow it).
class IsoSink final : public DataSink {
 public:
  explicit IsoSink(CIsoFile& iso) : iso_(iso) {}
  bool write(const unsigned char* data, std::size_t count) override {
    errno = 0;
    const int wanted = static_cast<int>(count);
    if (iso_.Write(const_cast<unsigned char*>(data), wanted) == wanted) return true;
    error = errno;
    return false;
  }
  bool takesDescriptors() const override { return true; }
  int64_t writeFrom(int fd, uint64_t count) override {
    errno = 0;
    const int64_t stored = iso_.WriteFromFile(fd, static_cast<int64_t>(count));
    if (stored == -2) return kReadFailed;
    if (stored < 0) {
      error = errno;
      return kWriteFailed;
    }
    return stored;
  }
  int error = 0;

 private:
  CIsoFile& iso_;
};

struct StoreResult {
  CopyOutcome outcome;
  int writeError = 0;  // errno of a failed image write
};

// Stores one walked file under name: large files through the bulk writer
// (when there is one), the others through the library's own copy.
StoreResult storeFile(CIsoFile& iso, BulkWriter* bulk, const std::string& name, const WalkItem& item,
                      std::span<unsigned char> buffer, const std::function<void(uint64_t)>& onChunk) {
  if (iso.Open(name.c_str(), 0) != 1) {
    return {{CopyOutcome::Status::kSinkFailed, {}, 0}, 0};
  }
  auto stop = [] { return interruptSignal() != 0; };
  StoreResult result;
  if (bulk != nullptr && item.size >= kBulkFileBytes) {
    BulkSink sink(iso, *bulk);
    result.outcome = copyFileData(item.diskPath, item.size, buffer, sink, onChunk, stop);
    // The image ends where the file does before the CIsoFile closes it.
    if (!sink.finish() && result.outcome.status == CopyOutcome::Status::kCopied) {
      result.outcome.status = CopyOutcome::Status::kSinkFailed;
    }
    result.writeError = sink.error;
  } else {
    IsoSink sink(iso);
    result.outcome = copyFileData(item.diskPath, item.size, buffer, sink, onChunk, stop);
    result.writeError = sink.error;
  }
  iso.Close();
  return result;
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The label: -V, or the name of the folder; cut to what the disc holds.
std::optional<std::string> chooseLabel(const MasterSettings& settings, const std::string& rootPath) {
  std::string label;
  if (settings.label) {
    label = *settings.label;
  } else {
    label = baseNameOf(rootPath);
    if (char* real = realpath(settings.source.c_str(), nullptr)) {
      label = baseNameOf(real);
      std::free(real);
    }
    if (!isValidUtf8(label)) {
      printError("the folder name " + displayText(label) +
                 " is not valid UTF-8 and cannot be the volume label: give one with -V LABEL");
      return std::nullopt;
    }
  }
  LabelCut cut = cutVolumeLabel(label);
  if (cut.cut) {
    printWarning("the label '" + label + "' is longer than the volume identifier holds; kept '" + cut.kept + "'");
  }
  return cut.kept;
}

void printFigures(const ISO_PLAN& plan, uint64_t imageBytes) {
  std::printf("Files:        %s\n", formatCount(plan.fileCount).c_str());
  std::printf("Directories:  %s (the root included)\n", formatCount(plan.directoryCount).c_str());
  std::printf("Data:         %s (%s bytes)\n", formatBytes(plan.dataBytes).c_str(), formatCount(plan.dataBytes).c_str());
  std::printf("Image:        %s (%s sectors)\n", formatBytes(imageBytes).c_str(),
              formatCount(imageBytes / kSectorBytes).c_str());
  std::printf("Fits on:      %s\n", describeFit(imageBytes / kSectorBytes).c_str());
}

void reportErrors(const std::vector<std::string>& errors) {
  for (std::size_t i = 0; i < errors.size() && i < kShownErrors; ++i) printError(errors[i]);
  if (errors.size() > kShownErrors) {
    printError("and " + formatCount(errors.size() - kShownErrors) + " more problems like these");
  }
}

int interrupted(const std::string& image) {
  const int signal = interruptSignal();
  std::fprintf(stderr, "orlevant: interrupted by %s; %s left as it was\n", strsignal(signal),
               image.empty() ? "the image" : displayText(image).c_str());
  return interruptExitStatus(signal);
}

}  // namespace

std::string rootPathOf(const std::string& source) {
  std::filesystem::path path(source);
  std::error_code error;
  if (path.is_relative()) path = std::filesystem::current_path(error) / path;
  std::string root = path.lexically_normal().string();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root;
}

int runMaster(const MasterSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  installInterruptHandlers();
  // Under a file-size limit (ulimit -f) a write beyond it must fail with
  // EFBIG and be reported like any failed write, not end the process with
  // the temporary image left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // The progress line, once the copy begins; library messages clear it first.
  std::optional<ProgressDisplay> progress;
  routeLibraryLog(settings.verbose, [&] {
    if (progress) progress->clear();
  });
  struct LogRouteReset {
    ~LogRouteReset() { routeLibraryLog(false, {}); }
  } logRouteReset;

  // The folder.
  struct stat sourceInfo {};
  if (stat(settings.source.c_str(), &sourceInfo) != 0) {
    printError("cannot master " + displayText(settings.source) + ": " + std::strerror(errno) +
               ": give the folder to master");
    return kExitFailure;
  }
  if (!S_ISDIR(sourceInfo.st_mode)) {
    printError(displayText(settings.source) + " is not a folder: give the folder to master (the one holding BDMV)");
    return kExitFailure;
  }
  const std::string rootPath = rootPathOf(settings.source);
  const std::optional<std::string> label = chooseLabel(settings, rootPath);
  if (!label) return kExitFailure;

  // The image's place.
  std::optional<ImageTarget> target;
  if (!settings.image.empty()) {
    TargetCheck check = examineImageTarget(settings.image);
    if (!check.target) {
      printError(check.error);
      return kExitFailure;
    }
    target = std::move(check.target);
  }

  // The walk, with every check of names and limits.
  WalkResult walk = walkSource(settings.source, LibraryNameRules{}, libraryLimits(),
                               target ? std::optional<FileId>(target->folderId) : std::nullopt);
  for (const std::string& warning : walk.warnings) printWarning(warning);
  if (!walk.errors.empty()) {
    reportErrors(walk.errors);
    printError("nothing was written");
    return kExitFailure;
  }
  if (interruptSignal() != 0) return interrupted(settings.image);

  std::string error;
  const std::optional<ISO_PLAN> plan = planImage(rootPath, walk.items, error);
  if (!plan) {
    printError(error + "; nothing was written");
    return kExitFailure;
  }
  const uint64_t imageBytes = static_cast<uint64_t>(plan->totalSectors) * kSectorBytes;
  if (settings.media && plan->totalSectors > settings.media->sectors) {
    printError("the image needs " + formatCount(plan->totalSectors) + " sectors (" + formatBytes(imageBytes) +
               "), more than " + settings.media->name + " holds (" + formatCount(settings.media->sectors) +
               " sectors): choose a larger medium or master less; nothing was written");
    return kExitFailure;
  }
  if (target) {
    if (std::string space = checkFreeSpace(target->folder, imageBytes); !space.empty()) {
      printError(space);
      return kExitFailure;
    }
  }

  if (settings.dryRun) {
    std::printf("Dry run of %s: nothing written\n", displayText(settings.source).c_str());
    std::printf("Label:        %s\n", label->c_str());
    printFigures(*plan, imageBytes);
    return kExitSuccess;
  }

  // The build, into a temporary file beside the image.
  std::optional<TemporaryImage> temporary = TemporaryImage::create(*target, error);
  if (!temporary) {
    printError(error);
    return kExitFailure;
  }
  const std::string shownImage = displayText(settings.image);
  auto fail = [&](const std::string& message) {
    if (progress) progress->clear();
    printError(message);
    temporary->discard();
    printError(shownImage + " was left as it was");
    return kExitFailure;
  };
  // Declared after the temporary file, so that its descriptor closes first.
  auto iso = std::make_unique<CIsoFile>();
  if (iso->Create(temporary->path().c_str(), 0, rootPath.c_str(), label->c_str()) != 1) {
    return fail("cannot create the image file " + displayText(temporary->path()) + ": " + std::strerror(errno));
  }
  if (settings.recordingTime) iso->SetRecordingTime(*settings.recordingTime);

  // Without the bulk writer (the image cannot be opened once more) every
  // file goes through the library's own copy.
  std::string bulkError;
  std::unique_ptr<BulkWriter> bulk =
      BulkWriter::open(temporary->path(), iso->imageHandle.descriptor(), true, bulkError);

  progress.emplace(stderr, settings.progress && !settings.quiet, walk.dataBytes);
  std::vector<unsigned char> buffer(kChunkBytes);
  uint64_t done = 0;
  // Every so many bytes stored, the disk starts on them (the flush before
  // the rename would otherwise write the whole image at the end).
  constexpr uint64_t kWritebackBytes = 32u << 20;
  uint64_t writebackAt = kWritebackBytes;
  for (const WalkItem& item : walk.items) {
    if (interruptSignal() != 0) {
      progress->clear();
      return interrupted(settings.image);
    }
    const std::string name = storedName(rootPath, item);
    if (item.kind == WalkItem::Kind::kEmptyDirectory) {
      iso->AddBlankDirectory((rootPath + "\\" + item.volumePath).c_str());
      continue;
    }
    progress->update(done, item.volumePath);
    StoreResult stored = storeFile(*iso, bulk.get(), name, item, buffer, [&](uint64_t bytes) {
      done += bytes;
      progress->update(done, item.volumePath);
      if (done >= writebackAt) {
        // On the bulk writer's thread, so that the copy goes on meanwhile.
        bulk ? bulk->startWriteback() : temporary->startWriteback();
        writebackAt = done + kWritebackBytes;
      }
    });
    switch (stored.outcome.status) {
      case CopyOutcome::Status::kCopied:
        break;
      case CopyOutcome::Status::kInterrupted:
        progress->clear();
        return interrupted(settings.image);
      case CopyOutcome::Status::kSourceFailed:
        return fail(stored.outcome.error);
      case CopyOutcome::Status::kSinkFailed:
        return fail("cannot write " + displayText(item.diskPath) + " into the image " +
                    displayText(temporary->path()) +
                    (stored.writeError != 0 ? std::string(": ") + std::strerror(stored.writeError) : std::string()));
    }
    if (settings.verbose) {
      progress->clear();
      std::printf("stored %s (%s)\n", displayText(item.volumePath).c_str(), formatBytes(item.size).c_str());
      std::fflush(stdout);
    }
  }

  // The bulk writer's last pages are written before the file system is.
  if (bulk && !bulk->drain()) {
    return fail("cannot write the data of the files into the image " + displayText(temporary->path()) + ": " +
                std::strerror(bulk->failure()));
  }
  bulk.reset();
  progress->phase("writing the file system");
  takeLibraryError();
  if (iso->CloseAll() == 0) return fail("building the file system of the image failed");
  iso.reset();
  if (interruptSignal() != 0) {
    progress->clear();
    return interrupted(settings.image);
  }
  const uint64_t written = temporary->size().value_or(imageBytes);
  if (!temporary->commit(error)) return fail(error);
  progress->clear();

  if (!settings.quiet) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("Mastered %s into %s\n", displayText(settings.source).c_str(), shownImage.c_str());
    std::printf("Label:        %s\n", label->c_str());
    printFigures(*plan, written);
    std::printf("Time:         %s (%s/s)\n", formatDuration(seconds).c_str(),
                formatBytes(static_cast<uint64_t>(static_cast<double>(written) / std::max(seconds, 1e-3))).c_str());
  }
  return kExitSuccess;
}

void addMasterCommand(CLI::App& app, int& exitStatus) {
  auto arguments = std::make_shared<MasterArguments>();
  CLI::App* master = addMasterOptions(app, *arguments);
  master->callback([arguments, &exitStatus] {
    auto resolved = resolveMasterSettings(*arguments, std::getenv("SOURCE_DATE_EPOCH"));
    if (auto* error = std::get_if<std::string>(&resolved)) throw CLI::ValidationError("master", *error);
    exitStatus = runMaster(std::get<MasterSettings>(resolved));
  });
}

}  // namespace orlevant::tool
