/*
 * Turns a snapshot of run counters into one line of text, and formats durations. FormatProgress
 * adds speed and time left only when they can be computed, then puts a bar in front if room
 * remains, and cuts to the width last. No state is kept between calls and nothing is printed here.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Korvel::Cli {
namespace {

std::string Printf(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Fraction of the work done, by bytes when the sizes are known.
double FractionDone(const ProgressCounts& c) {
  if (c.bytes_total > 0) return static_cast<double>(c.bytes_finished) / static_cast<double>(c.bytes_total);
  return c.total > 0 ? static_cast<double>(c.finished) / static_cast<double>(c.total) : 1.0;
}

std::string Bar(double fraction, std::size_t width) {
  // Truncated, so the bar is full only at 1.0: 0.42 of width 10 gives four '=', the arrow and five
  // spaces.
  const auto full = static_cast<std::size_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(width));
  std::string bar(full, '=');
  if (full < width) bar += '>';
  bar.resize(width, ' ');
  return "[" + bar + "]";
}

}  // namespace

std::string FormatDuration(double seconds) {
  // Rounding before the split lets the units carry: 59.6 gives "1m00s", not "60s".
  const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  const long long h = total / 3600;
  const long long m = total / 60 % 60;
  const long long s = total % 60;
  char text[48];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", h, m, s);
  } else if (m > 0) {
    std::snprintf(text, sizeof text, "%lldm%02llds", m, s);
  } else {
    std::snprintf(text, sizeof text, "%llds", s);
  }
  return text;
}

std::string FormatProgress(const ProgressCounts& c, std::size_t width) {
  std::string text = std::to_string(c.finished) + "/" + std::to_string(c.total) + " files  " +
                     Printf("%.2f h audio", c.audio_seconds / 3600.0);
  if (c.elapsed_seconds > 0.0 && c.audio_seconds > 0.0) {
    text += Printf("  %.0fx real time", c.audio_seconds / c.elapsed_seconds);
  }
  const double done = FractionDone(c);
  if (done > 0.0 && done < 1.0 && c.elapsed_seconds > 0.0) {
    // 30 s spent on a quarter of the work leaves 30 * 0.75 / 0.25 = 90 s, shown as "1m30s".
    text += "  ETA " + FormatDuration(c.elapsed_seconds * (1.0 - done) / done);
  }
  if (c.failed > 0) text += "  " + std::to_string(c.failed) + " failed";
  if (c.skipped > 0) text += "  " + std::to_string(c.skipped) + " skipped";

  constexpr std::size_t kMaxBar = 30;
  constexpr std::size_t kMinBar = 5;
  // The 3 columns are the brackets and a space: at width 80, 60 characters of text leave a bar of
  // 17.
  if (text.size() + kMinBar + 3 <= width) {
    const std::size_t bar = std::min(kMaxBar, width - text.size() - 3);
    text = Bar(done, bar) + " " + text;
  }
  if (text.size() > width) text.resize(width);
  return text;
}

std::size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace Korvel::Cli
