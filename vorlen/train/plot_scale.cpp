#include "vorlen/train/plot_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vorlen::train {
namespace {

// Slack for floor/ceil of quotients that should be whole (0.3 / 0.1 = 2.9999999999999996).
constexpr double kSlack = 1e-9;

// Heckbert's nice number: 1, 2 or 5 x 10^k nearest to x (> 0).
double nice_step(double x) {
  const double e = std::floor(std::log10(x));
  const double f = x / std::pow(10.0, e);
  const double m = f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10;
  return m * std::pow(10.0, e);
}

int decimals_for(double step) { return std::clamp(static_cast<int>(-std::floor(std::log10(step) + kSlack)), 0, 12); }

std::string printf_fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// "1.50" -> "1.5", "2.00" -> "2".
std::string trim_zeros(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

enum class Style { kPlain, kSi, kExponent };

// The style of an axis whose largest tick magnitude is `top`.
Style style_for(double top) {
  if (top >= 1e4 && top < 1e15) return Style::kSi;
  if (top >= 1e15 || (top > 0 && top < 1e-3)) return Style::kExponent;
  return Style::kPlain;
}

// `v` as a tick label on an axis of `style`, with the digits that ticks `step` apart need.
std::string tick_label(double v, double step, Style style) {
  const double a = std::fabs(v);
  if (a < step * 1e-6) return "0";
  if (style == Style::kSi && a >= 1000) {
    static const char* const kSuffix[] = {"", "k", "M", "G", "T"};
    const int k = std::min(4, static_cast<int>(std::floor(std::log10(a) / 3 + kSlack)));
    const double unit = std::pow(1000.0, k);
    return trim_zeros(printf_fixed(v / unit, decimals_for(step / unit))) + kSuffix[k];
  }
  if (style == Style::kExponent) {
    int e = static_cast<int>(std::floor(std::log10(a) + kSlack));
    std::string m = trim_zeros(printf_fixed(v / std::pow(10.0, e), decimals_for(step / std::pow(10.0, e))));
    if (m == "10" || m == "-10") {  // rounding carried into the next power
      ++e;
      m = v < 0 ? "-1" : "1";
    }
    return m + "e" + std::to_string(e);
  }
  return printf_fixed(v, decimals_for(step));
}

double top_of(const std::vector<double>& ticks) {
  double top = 0;
  for (double t : ticks) top = std::max(top, std::fabs(t));
  return top;
}

}  // namespace

double Axis::fraction(double v) const {
  if (log) return (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo));
  return (v - lo) / (hi - lo);
}

Axis linear_axis(double lo, double hi, int target_ticks, bool integer, double max_widen) {
  if (!(hi > lo)) {
    double d = lo == 0 ? 1 : std::fabs(lo) * 0.05;
    if (integer) d = std::max(d, 1.0);
    lo -= d;
    hi += d;
  }
  double step = nice_step((hi - lo) / std::max(1, target_ticks - 1));
  if (integer) step = std::max(step, 1.0);
  Axis a;
  const double first = std::floor(lo / step + kSlack), last = std::ceil(hi / step - kSlack);
  a.lo = first * step;
  a.hi = last * step;
  const double widen = max_widen * (hi - lo);
  if (lo - a.lo > widen) a.lo = lo;
  if (a.hi - hi > widen) a.hi = hi;
  for (double i = first; i <= last + kSlack; i += 1) {
    const double t = i == 0 ? 0.0 : i * step;
    if (t >= a.lo - step * kSlack && t <= a.hi + step * kSlack) a.ticks.push_back(t);
  }
  const Style style = style_for(top_of(a.ticks));
  for (double t : a.ticks) a.labels.push_back(tick_label(t, step, style));
  return a;
}

Axis log_axis(double lo, double hi) {
  if (!(hi > lo)) {
    lo /= 1.25;
    hi *= 1.25;
  }
  const double d0 = std::floor(std::log10(lo) + kSlack), d1 = std::ceil(std::log10(hi) - kSlack);
  Axis a;
  a.log = true;
  const double decades = std::log10(hi / lo);
  if (decades > 2.5) {
    // Powers of ten, every `every` decades so that at most about eight are labelled.
    const double every = std::max(1.0, std::ceil((d1 - d0) / 8));
    const double first = std::floor(d0 / every) * every, last = std::ceil(d1 / every) * every;
    a.lo = std::pow(10.0, first);
    a.hi = std::pow(10.0, last);
    for (double e = first; e <= last + kSlack; e += every) a.ticks.push_back(std::pow(10.0, e));
  } else {
    // Mantissas 1, 2, 5 (or every digit over less than a decade) in each decade; the ends are
    // the ticks just outside the data.
    static const std::vector<double> kCoarse = {1, 2, 5}, kFine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const auto& mantissas = decades >= 0.5 ? kCoarse : kFine;
    std::vector<double> all;
    for (double e = d0 - 1; e <= d1 + kSlack; e += 1)
      for (double m : mantissas) all.push_back(m * std::pow(10.0, e));
    const double tol = 1 + kSlack;
    auto below = std::upper_bound(all.begin(), all.end(), lo * tol);
    auto above = std::lower_bound(all.begin(), all.end(), hi / tol);
    if (below != all.begin()) --below;
    if (above == all.end()) --above;
    if (above - below >= 2) {
      a.lo = *below;
      a.hi = *above;
      a.ticks.assign(below, above + 1);
    } else {
      // Less than one digit step wide: plain linear ticks placed on the log axis (their ends
      // stay positive, the range being narrower than its lower end).
      Axis l = linear_axis(lo, hi);
      if (l.lo > 0) {
        l.log = true;
        return l;
      }
      a.lo = lo;
      a.hi = hi;
      a.ticks = {lo, hi};
    }
  }
  // Plain numbers while they stay short; exponents for ticks far from 1 (a wide log range
  // would otherwise write 0.00000001 beside 100M).
  Style style = style_for(a.hi);
  if (a.lo < 1e-3 || a.hi >= 1e6) style = Style::kExponent;
  for (double t : a.ticks) a.labels.push_back(tick_label(t, std::pow(10.0, std::floor(std::log10(t) + kSlack)), style));
  return a;
}

std::vector<std::vector<size_t>> decimate(const std::vector<double>& values, const std::vector<bool>& drawable,
                                          size_t max_points) {
  const size_t n = values.size();
  std::vector<std::vector<size_t>> runs(1);
  auto end_run = [&] {
    if (!runs.back().empty()) runs.emplace_back();
  };
  if (n <= std::max<size_t>(max_points, 2)) {
    for (size_t i = 0; i < n; ++i) {
      if (drawable[i])
        runs.back().push_back(i);
      else
        end_run();
    }
  } else {
    const size_t buckets = std::max<size_t>(max_points / 2, 1);
    const size_t size = (n + buckets - 1) / buckets;
    size_t first = n, last = n;  // first and last drawable indices
    for (size_t i = 0; i < n && first == n; ++i)
      if (drawable[i]) first = i;
    for (size_t i = n; i-- > 0 && last == n;)
      if (drawable[i]) last = i;
    for (size_t b = 0; b * size < n; ++b) {
      const size_t begin = b * size, end = std::min(n, begin + size);
      size_t lo = n, hi = n;
      bool broken = false;
      for (size_t i = begin; i < end; ++i) {
        if (!drawable[i]) {
          broken = true;
          continue;
        }
        if (lo == n || values[i] < values[lo]) lo = i;
        if (hi == n || values[i] > values[hi]) hi = i;
      }
      std::vector<size_t> keep;
      if (first >= begin && first < end) keep.push_back(first);
      if (lo != n) keep.push_back(lo);
      if (hi != n) keep.push_back(hi);
      if (last >= begin && last < end) keep.push_back(last);
      std::sort(keep.begin(), keep.end());
      keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
      runs.back().insert(runs.back().end(), keep.begin(), keep.end());
      if (broken) end_run();
    }
  }
  if (runs.back().empty()) runs.pop_back();
  return runs;
}

}  // namespace vorlen::train
