// The command line of `orlevant master`.
#include "master_command.h"

#include "text.h"

namespace orlevant::tool {

CLI::App* addMasterOptions(CLI::App& app, MasterArguments& arguments) {
  CLI::App* master = app.add_subcommand("master", "Master a folder (such as a Blu-ray BDMV tree) into a UDF 2.50 image");
  master->add_option("SOURCE", arguments.source, "The folder to master")->required();
  master->add_option("-o,--output", arguments.image, "The image file to write (replaced only once complete)")
      ->option_text("IMAGE");
  master->add_option("-V,--label", arguments.label,
                     "Volume label (default: the folder's name); cut to 30 characters, or 15 beyond U+00FF")
      ->option_text("LABEL");
  master->add_option("--media", arguments.media,
                     "Refuse before copying when the image would not fit: bd25, bd50, bd100, bd128, or a "
                     "capacity in 2048-byte sectors")
      ->option_text("MEDIUM");
  master->add_option("--date", arguments.date,
                     "Recording time: seconds since 1970 or a UTC time like 2024-01-02T03:04:05Z (default: "
                     "SOURCE_DATE_EPOCH, else now)")
      ->option_text("TIME");
  master->add_flag("-n,--dry-run", arguments.dryRun, "Walk and plan only: show the figures, write nothing");
  CLI::Option* quiet = master->add_flag("-q,--quiet", arguments.quiet, "Show only warnings and errors");
  CLI::Option* verbose =
      master->add_flag("-v,--verbose", arguments.verbose, "Show each stored file and the library's messages");
  quiet->excludes(verbose);
  master->add_flag("--no-progress", arguments.noProgress, "No progress line, even on a terminal");
  return master;
}

std::variant<MasterSettings, std::string> resolveMasterSettings(const MasterArguments& arguments,
                                                                const char* sourceDateEpoch) {
  MasterSettings settings;
  settings.source = arguments.source;
  settings.image = arguments.image;
  settings.dryRun = arguments.dryRun;
  settings.quiet = arguments.quiet;
  settings.verbose = arguments.verbose;
  settings.progress = !arguments.noProgress;
  if (settings.source.empty()) return std::string("SOURCE is empty: give the folder to master");
  if (settings.image.empty() && !settings.dryRun) {
    return std::string("--output IMAGE is required (only a --dry-run goes without one)");
  }
  if (arguments.label) {
    if (!isValidUtf8(*arguments.label)) {
      return "the label " + displayText(*arguments.label) + " is not valid UTF-8: give it in UTF-8";
    }
    if (arguments.label->empty()) return std::string("the label is empty: give at least one character");
    settings.label = *arguments.label;
  }
  if (arguments.media) {
    Parsed<MediaLimit> media = parseMedia(*arguments.media);
    if (!media.value) return "--media: " + media.error;
    settings.media = media.value;
  }
  if (arguments.date) {
    Parsed<int64_t> time = parseRecordingTime(*arguments.date);
    if (!time.value) return "--date: " + time.error;
    settings.recordingTime = time.value;
  } else if (sourceDateEpoch != nullptr && *sourceDateEpoch != '\0') {
    Parsed<int64_t> time = parseSourceDateEpoch(sourceDateEpoch);
    if (!time.value) return time.error;
    settings.recordingTime = time.value;
  }
  return settings;
}

}  // namespace orlevant::tool
