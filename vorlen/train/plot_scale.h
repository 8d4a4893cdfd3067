// The arithmetic of a plot, apart from any drawing: axes with tick values at nice numbers,
// tick labels, and the decimation that bounds the points of a curve.
//
//   Axis a = linear_axis(0.3, 9.7);     // ends 0 and 10, ticks 0 2 4 6 8 10
//   Axis b = log_axis(2.4, 11.0);       // ends 2 and 20, ticks 2 5 10 20
//   a.fraction(5.0);                    // 0.5: where 5 lies between the ends
//   b.labels;                           // "2" "5" "10" "20"
//
// Ticks of a linear axis are multiples of 1, 2 or 5 x 10^k and its ends are ticks (the range
// is widened to them). A logarithmic axis has ticks at powers of ten (every few decades for a
// wide range), at 1, 2, 5 x 10^k over a decade or two, and at every digit x 10^k over a
// narrower range. Labels are the ticks written exactly, with as many digits as their spacing
// needs: 0.25 0.50 0.75 on a plain axis; SI suffixes on an axis reaching 10^4 (750 1k 1.25M);
// exponents on one that stays below 10^-3 (5e-5 1e-4 1.5e-4).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorlen::train {

/// One axis of a plot: its ends in data units and its ticks.
struct Axis {
  double lo = 0, hi = 1;  // the ends, lo < hi (both > 0 on a log axis)
  bool log = false;
  std::vector<double> ticks;        // ascending, within [lo, hi]
  std::vector<std::string> labels;  // one per tick

  /// Where `v` lies between the ends: 0 at lo, 1 at hi (in log10 on a log axis).
  double fraction(double v) const;
};

/// A linear axis over the data range [lo, hi] (lo <= hi, both finite) with about
/// `target_ticks` ticks. `integer`: the data are whole numbers (steps), so the tick step is at
/// least 1. An end moves out to the next tick only when that widens the range by at most
/// `max_widen` of it; otherwise the axis ends at the data. A single value (lo == hi) gets a
/// small range around it.
Axis linear_axis(double lo, double hi, int target_ticks = 6, bool integer = false, double max_widen = 1.0);

/// A logarithmic axis over the data range [lo, hi] (0 < lo <= hi, both finite).
Axis log_axis(double lo, double hi);

/// The points of a curve to draw, as runs of indices into `values` to be joined by lines.
/// A value that is not `drawable` (not finite, or not positive on a log axis) breaks the line.
/// Up to `max_points` values are all kept; beyond, the values are cut into max_points / 2
/// buckets of consecutive indices and each bucket keeps its smallest and its largest drawable
/// value in index order, so spikes survive; a bucket holding an undrawable value ends its run.
/// The first and last drawable values are always kept.
std::vector<std::vector<size_t>> decimate(const std::vector<double>& values, const std::vector<bool>& drawable,
                                          size_t max_points);

}  // namespace vorlen::train
