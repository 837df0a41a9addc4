// The one-line progress display.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "text.h"

namespace orlevant::tool {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr double kMinimumRateSeconds = 1.0;

std::size_t terminalWidth(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Columns of UTF-8 text, counting each character as one.
std::size_t columns(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The end of text that fits in width columns, with "…" in front when cut.
std::string keepEnd(const std::string& text, std::size_t width) {
  if (columns(text) <= width) return text;
  if (width == 0) return {};
  std::size_t at = text.size();
  std::size_t kept = 0;
  while (at > 0 && kept + 1 < width) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++kept;
  }
  return "\u2026" + text.substr(at);
}

}  // namespace

std::string progressLine(uint64_t done, uint64_t total, double elapsedSeconds, const std::string& current,
                         std::size_t width) {
  const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
  char head[32];
  std::snprintf(head, sizeof head, "%3u%%", percent);
  std::string line = head;
  line += "  " + formatBytes(done) + " / " + formatBytes(total);
  if (elapsedSeconds >= kMinimumRateSeconds && done > 0) {
    const double rate = static_cast<double>(done) / elapsedSeconds;
    line += "  " + formatBytes(static_cast<uint64_t>(rate)) + "/s";
    line += "  ETA " + formatDuration(static_cast<double>(total - std::min(done, total)) / rate);
  }
  // The figures are ASCII: cut their end when even they do not fit.
  if (line.size() > width) line.resize(width);
  if (!current.empty() && line.size() + 2 < width) line += "  " + keepEnd(current, width - line.size() - 2);
  return line;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, bool enabled, uint64_t totalBytes)
    : out_(out), enabled_(enabled && isatty(fileno(out))), total_(totalBytes), start_(Clock::now()) {}

ProgressDisplay::~ProgressDisplay() { clear(); }

void ProgressDisplay::update(uint64_t doneBytes, const std::string& current) {
  if (!enabled_) return;
  const auto now = Clock::now();
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // One column is left free so that the terminal does not wrap the line.
  draw(progressLine(doneBytes, total_, elapsed, current, terminalWidth(out_) - 1));
}

void ProgressDisplay::phase(const std::string& text) {
  if (!enabled_) return;
  lastDraw_ = Clock::now();
  draw(keepEnd(text, terminalWidth(out_) - 1));
}

void ProgressDisplay::clear() {
  if (!enabled_ || !drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

void ProgressDisplay::draw(const std::string& line) {
  std::fputs("\r\033[K", out_);
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace orlevant::tool
