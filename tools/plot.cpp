/*
 * Draws a recording as a picture of stacked panels (waveform, spectrogram with the F0 contour over
 * it, and optionally an envelope spectrogram) and returns it as the bytes of a PNG, SVG or PDF.
 * RenderPlot makes the cairo surface for the format and hands its context to DrawPicture, which
 * fixes the layout and the time section shown and then calls the panel functions in painting
 * order. Those functions share one Painter, so colour, line width and font carry over from one
 * call to the next until changed. Spectra are computed with one column per pixel of panel width
 * and painted as images, while lines and text go through cairo's drawing calls. Validate and
 * PlotFormatFor turn bad options into a UsageError, whereas cairo failures surface as a FileError
 * through Check.
 */
#include "plot.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "errors.h"
#include "formats.h"
#include "spectral.h"
#include "spectrogram.h"

namespace Korvel::Cli {

using Pictures::ComputeSpectrogram;
using Pictures::Spectrogram;

namespace {

// The two deleters tie cairo objects to unique_ptr, so they are also released when Check throws
// halfway through a rendering.
struct SurfaceDestroyer {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDestroyer {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroyer>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDestroyer>;

constexpr double kWindowSeconds = 0.040;  // narrow band: resolves the harmonics of a voice
constexpr double kDynamicRange = 70.0;    // dB shown below the loudest bin
constexpr double kFontSize = 13.0;
constexpr const char* kFontFamily = "DejaVu Sans";

// x and y are the top left corner, and y grows downwards as in cairo; this is why value axes
// subtract from y + h.
struct Rect {
  double x, y, w, h;
};

// Each channel runs from 0 to 1.
struct Rgb {
  double r, g, b;
};

// The section of the file a picture shows, in seconds.
struct View {
  double start;
  double end;

  // Maps start to the left edge of r and end to its right edge, so end must be greater than start;
  // DrawPicture widens an empty section to guarantee this.
  double X(const Rect& r, double t) const { return r.x + (t - start) / (end - start) * r.w; }
};

// A dark-to-bright map (black, purple, red, orange, pale yellow) on which a cyan line stands out.
Rgb HeatColour(double t) {
  static constexpr std::array<Rgb, 6> kStops{{{0.00, 0.00, 0.02},
                                              {0.23, 0.05, 0.38},
                                              {0.55, 0.11, 0.43},
                                              {0.85, 0.28, 0.25},
                                              {0.98, 0.62, 0.10},
                                              {0.99, 0.96, 0.68}}};
  // The clamped value becomes a position among the six stops, 0 to 5. The index stops at 4 so that
  // i + 1 exists even for 1.0, which then gives i = 4 and f = 1, the last colour. An input of 0.5
  // becomes 2.5, halfway between the third and fourth stops: (0.70, 0.195, 0.34).
  t = std::clamp(t, 0.0, 1.0) * (kStops.size() - 1);
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(t), kStops.size() - 2);
  const double f = t - static_cast<double>(i);
  const Rgb& a = kStops[i];
  const Rgb& b = kStops[i + 1];
  return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

// The step of 1, 2 or 5 times a power of ten whose tick count over `span` is closest to `wanted`.
double NiceStep(double span, int wanted) {
  // Written as a negation so that NaN is caught along with zero and negative spans, none of which
  // has a usable logarithm.
  if (!(span > 0.0)) return 1.0;
  const double power = std::pow(10.0, std::floor(std::log10(span / wanted)));
  double best = power;
  // A span of 3.7 with 8 ticks wanted starts from the power 0.1. The candidates 0.1, 0.2, 0.5 and
  // 1 give 37, 18.5, 7.4 and 3.7 ticks, so 0.5 wins. The factor 10 is there because the next power
  // up can be closer than 5 times this one.
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (std::abs(span / (m * power) - wanted) < std::abs(span / best - wanted)) best = m * power;
  }
  return best;
}

std::string TickLabel(double value, double step) {
  // Just enough decimals to tell neighbouring ticks apart: 0.5 gives 1, 0.02 gives 2, and steps of
  // 1 or more give 0. The 1e-9 keeps a logarithm that lands a hair below a whole number, as can
  // happen for 0.001, from adding a decimal.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  char text[32];
  // Repeated addition of the step can leave a tiny remainder where zero is meant, which could
  // print as "-0.0"; anything below a millionth of a step is therefore printed as zero.
  std::snprintf(text, sizeof text, "%.*f", decimals, std::abs(value) < step * 1e-6 ? 0.0 : value);
  return text;
}

// Samples [first, last) of the signal as the analysis sees them.
std::vector<double> SamplesAsDouble(const AudioSignal& signal, std::size_t first, std::size_t last) {
  return std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        // Both bounds are cut to the signal, last before first, so a section beyond the end gives
        // an empty vector rather than a negative length.
        last = std::min(last, v.size());
        first = std::min(first, last);
        std::vector<double> x(last - first);
        // 16-bit samples are scaled to -1 up to just under 1 (16384 becomes 0.5); other sample
        // types keep their values.
        const double scale = std::is_same_v<T, std::int16_t> ? 1.0 / 32768.0 : 1.0;
        std::transform(v.begin() + static_cast<std::ptrdiff_t>(first), v.begin() + static_cast<std::ptrdiff_t>(last),
                       x.begin(), [&](T s) { return s * scale; });
        return x;
      },
      signal.samples);
}

// A thin layer over a cairo context that it borrows and does not destroy; the context must outlive
// it.
class Painter {
 public:
  explicit Painter(cairo_t* cr) : cr_(cr) {
    Font(kFontFamily);
    cairo_set_font_size(cr_, kFontSize);
  }

  void Font(const std::string& family) {
    cairo_select_font_face(cr_, family.c_str(), CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  }

  void Colour(double r, double g, double b, double a = 1.0) { cairo_set_source_rgba(cr_, r, g, b, a); }

  // The alignments say which point of the text's ink lands on (x, y): 0 is its left or top edge,
  // 0.5 the middle, 1 the right or bottom edge. Ink extents are used, so the bearings have to be
  // subtracted as well.
  void Text(double x, double y, const std::string& text, double align_x, double align_y, double angle = 0.0) {
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    cairo_save(cr_);
    // Moving the origin to the anchor before rotating makes the text turn about (x, y) instead of
    // about the corner of the picture.
    cairo_translate(cr_, x, y);
    cairo_rotate(cr_, angle);
    cairo_move_to(cr_, -e.x_bearing - e.width * align_x, -e.y_bearing - e.height * align_y);
    cairo_show_text(cr_, text.c_str());
    cairo_restore(cr_);
  }

  void Line(double x0, double y0, double x1, double y1, double width) {
    cairo_set_line_width(cr_, width);
    cairo_move_to(cr_, x0, y0);
    cairo_line_to(cr_, x1, y1);
    cairo_stroke(cr_);
  }

  // The outline is inset by half a unit, so that with whole-number corners its 1-unit line fills
  // exactly one row or column of pixels and stays inside r.
  void Frame(const Rect& r) {
    Colour(0.25, 0.25, 0.25);
    cairo_set_line_width(cr_, 1.0);
    cairo_rectangle(cr_, r.x + 0.5, r.y + 0.5, r.w - 1.0, r.h - 1.0);
    cairo_stroke(cr_);
  }

  // Ticks and labels along the left edge of `r` for values low..high (bottom to top).
  void VerticalAxis(const Rect& r, double low, double high, const std::string& label) {
    // Aims at one tick per 35 units of height and at least two; a panel 300 high asks for 8.
    const double step = NiceStep(high - low, std::max(2, static_cast<int>(r.h / 35)));
    Colour(0.15, 0.15, 0.15);
    // Starts at the first multiple of the step at or above low. The small slack at the upper end
    // keeps the topmost tick when the summed steps overshoot high by rounding error.
    for (double v = std::ceil(low / step) * step; v <= high + step * 1e-9; v += step) {
      const double y = r.y + r.h - (v - low) / (high - low) * r.h;
      Line(r.x - 5, std::round(y) + 0.5, r.x, std::round(y) + 0.5, 1.0);
      Text(r.x - 8, y, TickLabel(v, step), 1.0, 0.5);
    }
    // The name is turned a quarter circle to read upwards, and centred far enough left to clear
    // the tick labels.
    Text(r.x - 62, r.y + r.h / 2, label, 0.5, 0.5, -std::numbers::pi / 2);
  }

  // Ticks along the bottom edge of every panel, labels under the last one, for times view.start
  // to view.end of the file.
  void TimeAxis(const std::vector<Rect>& panels, const View& view) {
    // Positions are computed from the last panel alone and used for all of them, so the panels
    // must share the same left edge and width, and there must be at least one.
    const Rect& last = panels.back();
    const double span = view.end - view.start;
    const double step = NiceStep(span, std::max(2, static_cast<int>(last.w / 90)));
    Colour(0.15, 0.15, 0.15);
    // Ticks fall on multiples of the step in file time, not on offsets from view.start: a view
    // from 1.3 s with a step of 0.5 gets its first tick at 1.5. The slack inside ceil keeps a tick
    // that lies exactly on the left edge when the division comes out slightly too large.
    for (double t = std::ceil(view.start / step - 1e-9) * step; t <= view.end + step * 1e-9; t += step) {
      const double x = std::round(last.x + (t - view.start) / span * last.w) + 0.5;
      for (const Rect& p : panels) Line(x, p.y + p.h, x, p.y + p.h + 5, 1.0);
      Text(x, last.y + last.h + 8, TickLabel(t, step), 0.5, 0.0);
    }
    Text(last.x + last.w / 2, last.y + last.h + 30, "Time (s)", 0.5, 0.0);
  }

  cairo_t* cr() { return cr_; }

 private:
  cairo_t* cr_;
};

void DrawWaveform(Painter& p, const Rect& r, const std::vector<double>& x) {
  double peak = 0.0;
  for (const double v : x) peak = std::max(peak, std::abs(v));
  // Leaves 5% of headroom around the loudest sample, and falls back to 1 for silent or empty input
  // so that y_of does not divide by zero.
  const double limit = peak > 0.0 ? peak * 1.05 : 1.0;
  const auto y_of = [&](double v) { return r.y + r.h / 2 - v / limit * (r.h / 2); };

  p.Colour(0.97, 0.97, 0.98);
  cairo_rectangle(p.cr(), r.x, r.y, r.w, r.h);
  cairo_fill(p.cr());
  p.Colour(0.7, 0.7, 0.7);
  p.Line(r.x, std::round(y_of(0.0)) + 0.5, r.x + r.w, std::round(y_of(0.0)) + 0.5, 1.0);

  // One vertical stroke per pixel column from its lowest to its highest sample, and inside it, darker,
  // the column's RMS level either side of zero: where a column holds thousands of samples (a long
  // file) the extremes merge into one band, but the level still shows speech and pauses.
  const auto columns = static_cast<std::size_t>(r.w);
  // Filled in the first pass and drawn in the second, so that the level strokes lie on top of the
  // extremes. Columns left at zero are skipped there.
  std::vector<double> rms(columns, 0.0);
  p.Colour(0.55, 0.68, 0.85);
  for (std::size_t c = 0; c < columns && !x.empty(); ++c) {
    // The columns divide the samples without gaps: 10 samples over 4 columns start at 0, 2, 5 and
    // 7. With fewer samples than columns each still takes at least one, so 2 samples over 4
    // columns are used as 0, 0, 1, 1.
    const std::size_t begin = c * x.size() / columns;
    const std::size_t end = std::min(x.size(), std::max(begin + 1, (c + 1) * x.size() / columns));
    if (begin >= x.size()) break;
    const auto first = x.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = x.begin() + static_cast<std::ptrdiff_t>(end);
    const auto [lo, hi] = std::minmax_element(first, last);
    double sum = 0.0;
    for (auto it = first; it != last; ++it) sum += *it * *it;
    rms[c] = std::sqrt(sum / static_cast<double>(end - begin));
    const double xc = r.x + static_cast<double>(c) + 0.5;
    // Half a unit is added at both ends, so a column whose samples are all equal still shows as a
    // mark one unit high.
    cairo_move_to(p.cr(), xc, y_of(*hi) - 0.5);
    cairo_line_to(p.cr(), xc, y_of(*lo) + 0.5);
  }
  cairo_set_line_width(p.cr(), 1.0);
  cairo_stroke(p.cr());
  p.Colour(0.12, 0.30, 0.55);
  for (std::size_t c = 0; c < columns; ++c) {
    if (rms[c] <= 0.0) continue;
    const double xc = r.x + static_cast<double>(c) + 0.5;
    cairo_move_to(p.cr(), xc, y_of(rms[c]) - 0.5);
    cairo_line_to(p.cr(), xc, y_of(-rms[c]) + 0.5);
  }
  // Strokes the whole second pass as one path, with the line width of 1 still set from the first.
  cairo_stroke(p.cr());
  p.Frame(r);
  p.VerticalAxis(r, -limit, limit, "Amplitude");
}

// Paints levels in dB, 0 being the brightest, into an image covering 0 to `top` Hz. The
// spectrogram needs at least `width` columns, as pixel columns index it directly, and at least two
// bins to interpolate between.
SurfacePtr SpectrogramImage(const Spectrogram& s, int width, int height, double top) {
  SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  // Cairo requires a flush before its pixels are written directly and a mark_dirty afterwards;
  // without them it may paint stale contents.
  cairo_surface_flush(image.get());
  unsigned char* data = cairo_image_surface_get_data(image.get());
  const int stride = cairo_image_surface_get_stride(image.get());
  for (int row = 0; row < height; ++row) {
    // Row 0 is the top of the picture, thus the highest frequency, taken at the middle of the row.
    // With 100 rows, a top of 1000 Hz and bins of 20 Hz, row 0 reads bin 49.75: a quarter of bin
    // 49 and three quarters of bin 50.
    const double bin = (1.0 - (row + 0.5) / height) * top / s.bin_hz;
    const auto k = std::min(static_cast<std::size_t>(bin), s.bins - 2);
    const double f = std::clamp(bin - static_cast<double>(k), 0.0, 1.0);
    auto* pixels = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
    for (int col = 0; col < width; ++col) {
      const double level =
          s.At(static_cast<std::size_t>(col), k) * (1.0 - f) + s.At(static_cast<std::size_t>(col), k + 1) * f;
      // Maps 0 dB to the bright end and -kDynamicRange to the dark end: -35 dB gives 0.5, and
      // anything under -70 dB is clamped to the darkest colour.
      const Rgb c = HeatColour(1.0 + level / kDynamicRange);
      // RGB24 pixels are native 32-bit words with red in bits 16 to 23, green in 8 to 15 and blue
      // in 0 to 7; adding 0.5 rounds to the nearest level.
      pixels[col] = (static_cast<std::uint32_t>(c.r * 255.0 + 0.5) << 16) |
                    (static_cast<std::uint32_t>(c.g * 255.0 + 0.5) << 8) |
                    static_cast<std::uint32_t>(c.b * 255.0 + 0.5);
    }
  }
  cairo_surface_mark_dirty(image.get());
  return image;
}

// The contour as drawn: one point per frame, or, where frames are denser than pixel columns, the
// median of each column's voiced frames (a column without one breaks the line).
std::vector<std::pair<double, double>> ContourPoints(const Rect& r, const Contour& contour, const View& view) {
  std::vector<std::pair<double, double>> points;  // (x, F0); F0 0 breaks the line
  const std::size_t n = contour.f0.size();
  // Up to two frames per pixel column are drawn as they are, unvoiced ones included since their
  // zeros mark the breaks.
  if (static_cast<double>(n) <= 2.0 * r.w) {
    for (std::size_t i = 0; i < n; ++i) points.emplace_back(view.X(r, contour.times[i]), contour.f0[i]);
    return points;
  }
  const auto columns = static_cast<std::size_t>(r.w);
  std::vector<std::vector<double>> voiced(columns);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = view.X(r, contour.times[i]) - r.x;
    // The clamp puts a frame exactly at the end of the view, whose x equals r.w, into the last
    // column instead of one past it.
    const auto c = static_cast<std::size_t>(std::clamp(x, 0.0, r.w - 1.0));
    if (contour.f0[i] != 0.0) voiced[c].push_back(contour.f0[i]);
  }
  for (std::size_t c = 0; c < columns; ++c) {
    double f = 0.0;
    if (!voiced[c].empty()) {
      // For an even count this is the upper of the two middle values: 100, 110, 200, 210 gives
      // 200. The result is thus a value some frame really has, and nth_element finds it without a
      // full sort.
      auto middle = voiced[c].begin() + static_cast<std::ptrdiff_t>(voiced[c].size() / 2);
      std::nth_element(voiced[c].begin(), middle, voiced[c].end());
      f = *middle;
    }
    points.emplace_back(r.x + static_cast<double>(c) + 0.5, f);
  }
  return points;
}

// The voiced frames as runs of connected points; a lone voiced frame is drawn as a dot.
void DrawContour(Painter& p, const Rect& r, const Contour& contour, const View& view, double top) {
  cairo_t* cr = p.cr();
  const auto y_of = [&](double f) { return r.y + r.h - f / top * r.h; };
  // Clipping keeps F0 values above `top`, and the width of the line itself, from spilling into the
  // neighbouring panels.
  cairo_save(cr);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_clip(cr);
  cairo_new_path(cr);
  const auto points = ContourPoints(r, contour, view);
  const std::size_t n = points.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto [x, f] = points[i];
    if (f == 0.0) continue;
    // A run is bounded by zeros or by the ends of the list. For 0, 120, 125, 0, 130 the second
    // point starts a line, the third continues it and the last both starts and ends, so it becomes
    // a dot.
    const bool starts = i == 0 || points[i - 1].second == 0.0;
    const bool ends = i + 1 == n || points[i + 1].second == 0.0;
    const double y = y_of(f);
    if (starts && ends) {
      // cairo_arc draws a line from the current point to the start of the arc if there is one; a
      // new sub-path prevents that link to the previous run.
      cairo_new_sub_path(cr);
      cairo_arc(cr, x, y, 1.5, 0.0, 2.0 * std::numbers::pi);
      cairo_new_sub_path(cr);
    } else if (starts) {
      cairo_move_to(cr, x, y);
    } else {
      cairo_line_to(cr, x, y);
    }
  }
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // A dark casing under the bright line keeps it visible on light and dark areas alike.
  p.Colour(0.0, 0.0, 0.0, 0.7);
  cairo_set_line_width(cr, 4.0);
  // Keeps the path, so that the bright line follows exactly the same points as the casing.
  cairo_stroke_preserve(cr);
  p.Colour(0.25, 0.95, 1.0);
  cairo_set_line_width(cr, 2.0);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// The envelope of the frames nearest each pixel column, in dB below its loudest bin.
Spectrogram EnvelopeColumns(const AudioSignal& signal, const Contour& contour, std::size_t columns, const View& view) {
  // One entry per pixel column, so the resulting spectrogram has as many columns as the image is
  // wide; a frame is repeated when columns outnumber frames.
  std::vector<double> times, f0;
  for (std::size_t c = 0; c < columns && !contour.f0.empty(); ++c) {
    const double t =
        view.start + (static_cast<double>(c) + 0.5) / static_cast<double>(columns) * (view.end - view.start);
    // The times are in order: the nearest frame is the first at or after t, or the one before it.
    const auto after = std::lower_bound(contour.times.begin(), contour.times.end(), t);
    auto i = static_cast<std::size_t>(after - contour.times.begin());
    // With frames at 0 and 0.005 s and t = 0.002, lower_bound gives the second, and 0.002 < 0.003
    // steps back to the first. A tie keeps the later frame, and a time past the last frame takes
    // the last.
    if (i == contour.times.size() || (i > 0 && t - contour.times[i - 1] < contour.times[i] - t)) --i;
    times.push_back(contour.times[i]);
    f0.push_back(contour.f0[i]);
  }
  const SpectralRows rows = EstimateRows(signal, times, f0, SpectralSettings{});
  Spectrogram s;
  s.columns = rows.frames();
  s.bins = rows.bins;
  s.bin_hz = static_cast<double>(rows.sample_rate) / rows.fft_size;
  s.level.resize(rows.values.size());
  std::transform(rows.values.begin(), rows.values.end(), s.level.begin(),
                 [](double power) { return static_cast<float>(10.0 * std::log10(power + 1e-30)); });
  const float loudest = s.level.empty() ? 0.0f : *std::max_element(s.level.begin(), s.level.end());
  // Shifts the levels so that the loudest is 0 dB, the reference SpectrogramImage colours from.
  for (float& v : s.level) v -= loudest;
  return s;
}

void DrawLegend(Painter& p, const Rect& r, const Contour& contour) {
  // The contour given here is already cut to the view, so the mean and the count describe the
  // section shown, not the whole file.
  const ContourStats stats = Summarise(contour);
  char text[96];
  if (stats.voiced > 0) {
    std::snprintf(text, sizeof text, "F0 (mean %.1f Hz, %zu voiced frames)", stats.mean, stats.voiced);
  } else {
    std::snprintf(text, sizeof text, "F0: no voiced frame");
  }
  cairo_text_extents_t e;
  cairo_text_extents(p.cr(), text, &e);
  // 40 units for the line sample and its margins plus 8 to the right of the text. On a panel too
  // narrow for the box and 10 units either side, the legend is left out.
  const double w = e.x_advance + 48;
  if (w + 20 > r.w) return;
  const double x = r.x + r.w - w - 10;
  const double y = r.y + 10;
  p.Colour(0.0, 0.0, 0.0, 0.6);
  cairo_rectangle(p.cr(), x, y, w, 26);
  cairo_fill(p.cr());
  p.Colour(0.25, 0.95, 1.0);
  p.Line(x + 8, y + 13, x + 32, y + 13, 2.4);
  p.Colour(1.0, 1.0, 1.0);
  p.Text(x + 40, y + 13, text, 0.0, 0.5);
}

// The frames of the contour inside the view.
Contour InView(const Contour& contour, const View& view) {
  // Copying first carries over the fields other than the frames, such as the sample rate. Times
  // stay relative to the start of the file, and frames exactly on either end are kept.
  Contour part = contour;
  part.times.clear();
  part.f0.clear();
  for (std::size_t i = 0; i < contour.times.size(); ++i) {
    if (contour.times[i] >= view.start && contour.times[i] <= view.end) {
      part.times.push_back(contour.times[i]);
      part.f0.push_back(contour.f0[i]);
    }
  }
  return part;
}

void DrawTitle(Painter& p, const PlotStyle& style, const std::string& info, double left, double width) {
  cairo_t* cr = p.cr();
  // The title can hold characters the standard font lacks, so it gets a font of its own, possibly
  // with some characters replaced.
  const FontChoice font = ChooseFont(style.title);
  p.Colour(0.1, 0.1, 0.1);
  p.Font(font.family);
  cairo_set_font_size(cr, kFontSize + 2);
  cairo_text_extents_t title;
  cairo_text_extents(cr, font.text.c_str(), &title);
  p.Text(left, 16, font.text, 0.0, 0.5);
  // The standard font and size must be back before the info text is measured, and for the axis
  // labels drawn later.
  p.Font(kFontFamily);
  cairo_set_font_size(cr, kFontSize);
  cairo_text_extents_t info_size;
  cairo_text_extents(cr, info.c_str(), &info_size);
  // The title has precedence: the info is dropped unless at least 20 units remain between the two.
  if (title.x_advance + info_size.x_advance + 20 < width) p.Text(left + width, 16, info, 1.0, 0.5);
}

void DrawSpectrum(Painter& p, const Rect& r, const Spectrogram& s, double top, const std::string& label) {
  const SurfacePtr image = SpectrogramImage(s, static_cast<int>(r.w), static_cast<int>(r.h), top);
  cairo_set_source_surface(p.cr(), image.get(), r.x, r.y);
  cairo_paint(p.cr());
  // Painted after the image, which would otherwise cover the border.
  p.Frame(r);
  p.VerticalAxis(r, 0.0, top, label);
}

void DrawPicture(cairo_t* cr, const AudioSignal& signal, const Contour& whole, const PlotStyle& style) {
  Painter p(cr);
  p.Colour(1.0, 1.0, 1.0);
  cairo_paint(cr);

  const double left = 88;
  const double right = 24;
  const double top_margin = 44;
  const double bottom = 58;
  const double gap = 14;
  const int panels = style.envelope ? 3 : 2;
  const double inner_h = style.height - top_margin - bottom - gap * (panels - 1);
  const double wave_share = style.envelope ? 0.22 : 0.26;
  // Panel sizes are rounded down to whole units so that edges meet the pixel grid and the width
  // can serve as a column count. At 1000 by 600 without the envelope, the width is 888, inner_h is
  // 484, and the waveform gets 125 and the spectrogram 359.
  const Rect wave_panel{left, top_margin, std::floor(style.width - left - right), std::floor(inner_h * wave_share)};
  const double spectrum_h = std::floor((inner_h - wave_panel.h) / (panels - 1));
  const Rect spectrogram_panel{left, wave_panel.y + wave_panel.h + gap, wave_panel.w, spectrum_h};
  const Rect envelope_panel{left, spectrogram_panel.y + spectrogram_panel.h + gap, wave_panel.w, spectrum_h};

  const double duration = whole.duration();
  // A start or end beyond the recording is pulled back to its duration.
  View view{std::min(style.range.start, duration), std::min(style.range.end.value_or(duration), duration)};
  // An empty or reversed section becomes one millisecond long, since the time mapping and the axis
  // divide by its length.
  if (view.end - view.start < 1e-3) view.end = view.start + 1e-3;
  const Contour contour = InView(whole, view);
  const auto sample = [&](double t) {
    return static_cast<std::size_t>(std::max(0LL, std::llround(t * signal.sample_rate)));
  };
  const std::vector<double> x = SamplesAsDouble(signal, sample(view.start), sample(view.end));
  // Uses the frames in view, so the automatic frequency range follows the section shown rather
  // than the highest F0 of the file.
  const double top = SpectrogramTop(style, contour);

  char info[96];
  std::snprintf(info, sizeof info, "%d Hz, %.3f s", signal.sample_rate, duration);
  std::string shown = info;
  if (!style.range.whole()) {
    std::snprintf(info, sizeof info, ", showing %.3f to %.3f s", view.start, view.end);
    shown += info;
  }
  DrawTitle(p, style, shown, left, wave_panel.w);

  DrawWaveform(p, wave_panel, x);

  const Spectrogram s =
      ComputeSpectrogram(x, signal.sample_rate, static_cast<std::size_t>(spectrogram_panel.w), kWindowSeconds);
  DrawSpectrum(p, spectrogram_panel, s, top, "Frequency (Hz)");
  DrawContour(p, spectrogram_panel, contour, view, top);
  // The contour may have run over the border, so the frame is drawn a second time.
  p.Frame(spectrogram_panel);
  DrawLegend(p, spectrogram_panel, contour);
  std::vector<Rect> stacked{wave_panel, spectrogram_panel};
  if (style.envelope) {
    const auto columns = static_cast<std::size_t>(envelope_panel.w);
    // Takes the whole signal, not the section in x, because the contour's times count from the
    // start of the file.
    DrawSpectrum(p, envelope_panel, EnvelopeColumns(signal, contour, columns, view), top, "Envelope (Hz)");
    stacked.push_back(envelope_panel);
  }
  p.TimeAxis(stacked, view);
}

// Cairo's write callback; the closure must be the std::string that collects the output.
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Cairo objects remember their first error and ignore later drawing, so one check after a series
// of calls is enough.
void Check(cairo_status_t status) {
  if (status != CAIRO_STATUS_SUCCESS) throw FileError(std::string("cannot draw: ") + cairo_status_to_string(status));
}

std::string Lowercase(std::string text) {
  // The character goes through unsigned char because tolower is undefined for negative values
  // other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

PlotFormat PlotFormatFor(const std::filesystem::path& output) {
  const std::string extension = Lowercase(output.extension().string());
  if (extension == ".png") return PlotFormat::png;
  if (extension == ".svg") return PlotFormat::svg;
  if (extension == ".pdf") return PlotFormat::pdf;
  throw UsageError("-o " + output.string() + ": the picture's name must end in .png, .svg or .pdf");
}

void Validate(const PlotStyle& style) {
  const auto size = [](const char* option, int value, int minimum) {
    if (value < minimum || value > kMaxPlotSize) {
      throw UsageError(std::string(option) + " " + std::to_string(value) + " is out of range: it must be between " +
                       std::to_string(minimum) + " and " + std::to_string(kMaxPlotSize));
    }
  };
  size("--width", style.width, kMinPlotWidth);
  size("--height", style.height, kMinPlotHeight);
  // The negated form also rejects NaN, which fails every comparison. Both limits are accepted, and
  // 0 stands for automatic.
  if (!(style.max_frequency == 0.0 || (style.max_frequency >= 100.0 && style.max_frequency <= 500000.0))) {
    throw UsageError("--max-freq " + FormatNumber(style.max_frequency) +
                     " is out of range: it must be between 100 and 500000 Hz (or 0 to choose from the contour)");
  }
}

double SpectrogramTop(const PlotStyle& style, const Contour& contour) {
  const double nyquist = contour.sample_rate / 2.0;
  if (style.max_frequency > 0.0) return std::min(style.max_frequency, nyquist);
  const double highest = contour.f0.empty() ? 0.0 : *std::max_element(contour.f0.begin(), contour.f0.end());
  // Room for about six harmonics of the highest F0, rounded up to 500 Hz and never under 1000
  // before the Nyquist limit applies: 220 Hz gives 1320, hence 1500. A contour without voiced
  // frames gives 1000.
  const double wanted = std::max(1000.0, std::ceil(6.0 * highest / 500.0) * 500.0);
  return std::min(wanted, nyquist);
}

std::string RenderPlot(const AudioSignal& signal, const Contour& contour, const PlotStyle& style, PlotFormat format) {
  // Declared before the surface so that it is destroyed after it: an SVG or PDF surface still
  // writes here when it is closed, including when an exception unwinds.
  std::string bytes;
  const double w = style.width;
  const double h = style.height;
  SurfacePtr surface;
  switch (format) {
    case PlotFormat::png:
      surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, style.width, style.height));
      break;
    case PlotFormat::svg:
      surface.reset(cairo_svg_surface_create_for_stream(AppendBytes, &bytes, w, h));
      break;
    case PlotFormat::pdf:
      surface.reset(cairo_pdf_surface_create_for_stream(AppendBytes, &bytes, w, h));
      break;
  }
  Check(cairo_surface_status(surface.get()));
  {
    // The inner block releases the context before the surface is written out or finished.
    const ContextPtr cr(cairo_create(surface.get()));
    DrawPicture(cr.get(), signal, contour, style);
    Check(cairo_status(cr.get()));
  }
  if (format == PlotFormat::png) {
    Check(cairo_surface_write_to_png_stream(surface.get(), AppendBytes, &bytes));
  } else {
    // Finishing makes cairo emit the rest of the document, so the bytes are complete, and write
    // errors known, only after this call.
    cairo_surface_finish(surface.get());
    Check(cairo_surface_status(surface.get()));
  }
  return bytes;
}

FontChoice ChooseFont(const std::string& text) {
  std::u32string characters = CodePoints(text);
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(kFontFamily));
  FcCharSet* wanted = FcCharSetCreate();
  for (const char32_t c : characters) FcCharSetAddChar(wanted, c);
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* fonts = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
  // The first font in fontconfig's order of preference that has every character, else the one that
  // has the most; what even that one lacks becomes '?'.
  FontChoice choice{kFontFamily, ""};
  FcCharSet* best_set = nullptr;
  // Starts at the largest value, so the first font with a readable character set is taken whatever
  // it lacks.
  FcChar32 best_missing = ~FcChar32{0};
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
    FcCharSet* has = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch ||
        FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch) {
      continue;
    }
    const FcChar32 missing = FcCharSetSubtractCount(wanted, has);
    // The strict comparison leaves a tie with the earlier font, which fontconfig prefers.
    if (missing < best_missing) {
      best_missing = missing;
      best_set = has;
      choice.family = reinterpret_cast<const char*>(family);
    }
    if (missing == 0) break;
  }
  for (char32_t& c : characters) {
    // U+FFFD, which CodePoints yields for invalid bytes, becomes '?' even if the font has it. With
    // no usable font at all, the other characters stay as they are.
    if (c == 0xfffd || (best_set != nullptr && best_missing > 0 && !FcCharSetHasChar(best_set, c))) c = U'?';
  }
  choice.text = Utf8(characters);
  // best_set points into this font set, so the set may be released only after the replacement
  // loop; the family name was already copied.
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcCharSetDestroy(wanted);
  FcPatternDestroy(pattern);
  return choice;
}

void ReleaseDrawingCaches() {
  // Cairo goes first because its cached fonts hold fontconfig objects, which FcFini expects to be
  // released. No cairo object may be in use when this runs.
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace Korvel::Cli
