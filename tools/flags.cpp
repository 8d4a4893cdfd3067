/*
 * Splits a command line into flag values and positional words, then hands the values back as text,
 * numbers or lists. The constructor rejects unknown, repeated or incomplete flags at once, while
 * the getters convert only when called, so a malformed number surfaces at that point. The
 * arguments and the set of valued flags are kept because without() walks the command line a second
 * time. Bad input ends in UsageError.
 */
#include "tools/flags.h"

#include <cctype>
#include <cmath>
#include <sstream>

namespace vorlen::tools {

Flags::Flags(const std::vector<std::string>& args, const std::set<std::string>& valued,
             const std::set<std::string>& switches)
    : args_(args), valued_(valued) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A bare -- and single-dash words such as -x are positional, and flags may still follow them.
    if (a.rfind("--", 0) != 0 || a.size() == 2) {
      positional_.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    const auto eq = name.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      // Only the first = splits: --a=b=c stores b=c under a, and --a= stores an empty value.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (values_.count(name)) throw UsageError("flag --" + name + " given twice");
    if (valued.count(name)) {
      if (!inline_value) {
        if (i + 1 >= args.size()) throw UsageError("flag --" + name + " needs a value");
        // The next argument is taken whatever it looks like, so a value may start with a dash; the
        // increment keeps the loop from parsing it again.
        value = args[++i];
      }
      values_[name] = value;
    } else if (switches.count(name)) {
      if (inline_value) throw UsageError("flag --" + name + " takes no value");
      values_[name] = "1";
    } else {
      throw UsageError("unknown flag --" + name);
    }
  }
}

std::string Flags::str(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

std::string Flags::str(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw UsageError("missing required flag --" + name);
  return it->second;
}

int64_t Flags::integer(const std::string& name, int64_t fallback) const {
  if (!has(name)) return fallback;
  const std::string v = str(name);
  size_t pos = 0;
  int64_t x = 0;
  try {
    x = std::stoll(v, &pos);
  } catch (const std::exception&) {
    pos = 0;
  }
  // For 12x, stoll stops with pos 2 against a size of 3, which fails here; empty text and overflow
  // arrive with pos 0.
  if (pos == 0 || pos != v.size()) throw UsageError("flag --" + name + " expects an integer, got '" + v + "'");
  return x;
}

double Flags::real(const std::string& name, double fallback) const {
  if (!has(name)) return fallback;
  const std::string v = str(name);
  size_t pos = 0;
  double x = 0;
  try {
    x = std::stod(v, &pos);
  } catch (const std::exception&) {
    pos = 0;
  }
  // stod also accepts inf and nan, hence the finiteness test.
  if (pos == 0 || pos != v.size() || !std::isfinite(x))
    throw UsageError("flag --" + name + " expects a number, got '" + v + "'");
  return x;
}

std::vector<int64_t> Flags::integers(const std::string& name) const {
  std::vector<int64_t> out;
  std::stringstream ss(str(name));
  // An empty value gives an empty list, while the empty middle part of 0,,3 makes stoll throw and
  // ends in the error below.
  for (std::string part; std::getline(ss, part, ',');) {
    size_t pos = 0;
    int64_t x = 0;
    try {
      x = std::stoll(part, &pos);
    } catch (const std::exception&) {
      pos = 0;
    }
    if (pos == 0 || pos != part.size())
      throw UsageError("flag --" + name + " expects comma-separated integers, got '" + str(name) + "'");
    out.push_back(x);
  }
  return out;
}

std::vector<std::string> Flags::without(const std::set<std::string>& names) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < args_.size(); ++i) {
    const std::string& a = args_[i];
    if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      const bool inline_value = name.find('=') != std::string::npos;
      name = name.substr(0, name.find('='));
      if (names.count(name)) {
        // A value passed as a separate argument must go with its flag, or it would stay behind as
        // a positional.
        if (!inline_value && valued_.count(name)) ++i;
        continue;
      }
    }
    out.push_back(a);
  }
  return out;
}

int64_t parse_size(const std::string& text) {
  size_t pos = 0;
  double x = 0;
  try {
    x = std::stod(text, &pos);
  } catch (const std::exception&) {
    throw UsageError("malformed size '" + text + "'");
  }
  // For 1.5GiB, stod leaves pos at 3 and the unit GiB, so the result is 1.5 * 1073741824 =
  // 1610612736.
  std::string unit = text.substr(pos);
  for (auto& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double mult = 1;
  if (unit.empty() || unit == "B")
    mult = 1;
  else if (unit == "KB")
    mult = 1e3;
  else if (unit == "MB")
    mult = 1e6;
  else if (unit == "GB")
    mult = 1e9;
  else if (unit == "KIB")
    mult = 1024.0;
  else if (unit == "MIB")
    mult = 1024.0 * 1024;
  else if (unit == "GIB")
    mult = 1024.0 * 1024 * 1024;
  else
    throw UsageError("malformed size '" + text + "' (use B, KB, MB, GB, KiB, MiB or GiB)");
  if (!(x > 0)) throw UsageError("size '" + text + "' must be positive");
  // The bound keeps the cast below within int64_t, and the negated form also stops NaN.
  if (!(x * mult <= 1e18)) throw UsageError("size '" + text + "' must be at most 1e18 bytes");
  if (x * mult < 1) throw UsageError("size '" + text + "' must be at least 1 byte");
  return static_cast<int64_t>(x * mult);
}

}  // namespace vorlen::tools
