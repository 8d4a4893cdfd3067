// Declared command-line options. Each option is declared once: its flag name, the field of an
// options struct it fills (which gives its type, and through the struct's initialiser its
// default) and a help line. Parsing, type and range checks and the --help text are all made
// from the declarations, so the defaults the help shows are the ones the command uses.
//
//   struct EvalOptions {
//     std::string model;
//     int64_t batches = 1;
//   };
//   OptionTable<EvalOptions> t("vorlen eval --model DIR [options]", "The loss of a checkpoint.");
//   t.value("model", &EvalOptions::model, "DIR", "checkpoint directory").required();
//   t.value("batches", &EvalOptions::batches, "N", "micro-batches to score").min(1);
//   EvalOptions o = t.parse(args);  // UsageError naming the flag on any mistake
//   std::cout << t.help();          // ... --batches N   micro-batches to score (default: 1)
//
// Forms: "--name value", "--name=value", and "--name" for a switch. Unknown, repeated and
// malformed flags, values outside what the field can hold or below a declared minimum, and
// positional arguments (unless the table declares them with positionals(); "--" then ends
// the flags) are UsageErrors naming the flag; an unknown flag's names the nearest known one
// ("unknown flag --modle (did you mean --model?)").
//
// With VORLEN_HELP_FORMAT=json in the environment, help() is the table as one JSON object
// instead (usage, description, the options with their names, aliases, metavars, sections and
// defaults, and the text help() shows): for completion scripts, and the test that checks the
// help text against the table. Field types: std::string, bool
// (switches), int, int64_t, uint64_t, double, std::optional<double>, std::vector<int64_t>
// (comma-separated).
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorlen/common/setting.h"

namespace vorlen::tools {

using Args = std::vector<std::string>;

/// A usage error: the message is shown with the command's usage and exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A library message with the settings it names in backquotes (`seq_len`) written as this
/// command's flags (--seq-len); "`split_dlayer` false" is --no-split-dlayer.
std::string with_flag_names(const std::string& message);

/// "5GB", "500MB", "1.5GiB", "123" (bytes) -> bytes; UsageError when malformed.
int64_t parse_size(const std::string& text);

/// True when the arguments ask for help ("--help" or "-h" anywhere).
bool wants_help(const Args& args);

/// The candidate nearest to `name` by edit distance (a transposition counts as one edit), or
/// one that `name` begins: the likely meaning of a mistyped name. "" when none is close.
std::string nearest_name(const std::string& name, const std::vector<std::string>& candidates);

namespace detail {

/// What an option shows and checks, whatever struct it fills.
struct OptionSpec {
  std::string name;                  // flag name without "--"
  std::vector<std::string> aliases;  // other accepted names
  std::string metavar;               // placeholder of the value; empty for a switch
  std::string help;                  // wrapped to the help's width; '\n' forces a break
  std::string section;
  bool required = false;
  bool required_checked = true;  // false: shown as required, checked by the settings' validation
  bool is_switch = false;
  std::optional<int64_t> min;  // integer fields (each element of a list)
  std::optional<int64_t> max;
  std::vector<std::pair<std::string, std::string>> choices;  // allowed values, each with what it means
  std::optional<std::string> default_text;                   // shown instead of the field's value
};

/// One flag found in the arguments: the option and the name it was given by.
struct Given {
  const OptionSpec* spec;
  std::string flag;  // "--checkpoint-interval"
  std::string value;
};

/// Matches `args` against the options: (index into specs, as given) per flag, in order.
/// Throws UsageError for unknown, repeated, value-less or switch-with-value flags, and for
/// positional arguments unless `positionals` collects them (everything after "--" too).
std::vector<std::pair<size_t, Given>> match(const std::vector<const OptionSpec*>& specs, const Args& args,
                                            std::vector<std::string>* positionals = nullptr);
/// `args` without the flags (and their values) of the named options.
Args strip(const std::vector<const OptionSpec*>& specs, const Args& args, const std::vector<std::string>& names);
/// The help text, or its JSON form with VORLEN_HELP_FORMAT=json (see above).
std::string render_help(const std::string& usage, const std::string& description,
                        const std::vector<const OptionSpec*>& specs, const std::vector<std::string>& defaults,
                        const OptionSpec* positional = nullptr);
/// The help text alone.
std::string render_help_text(const std::string& usage, const std::string& description,
                             const std::vector<const OptionSpec*>& specs, const std::vector<std::string>& defaults,
                             const OptionSpec* positional = nullptr);

// Conversions of a given value into a field of each supported type; UsageError naming the flag.
void parse_into(const Given& g, std::string& out);
void parse_into(const Given& g, double& out);
void parse_into(const Given& g, std::optional<double>& out);
void parse_into(const Given& g, std::vector<int64_t>& out);
int64_t parse_signed(const Given& g, int64_t lo, int64_t hi);
uint64_t parse_unsigned(const Given& g, uint64_t lo, uint64_t hi);

template <class I>
void parse_into(const Given& g, I& out,
                std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>* = nullptr) {
  using L = std::numeric_limits<I>;
  if constexpr (std::is_signed_v<I>) {
    int64_t lo = L::min(), hi = L::max();
    if (g.spec->min) lo = std::max(lo, *g.spec->min);
    if (g.spec->max) hi = std::min(hi, *g.spec->max);
    out = static_cast<I>(parse_signed(g, lo, hi));
  } else {
    uint64_t lo = 0, hi = L::max();
    if (g.spec->min && *g.spec->min > 0) lo = static_cast<uint64_t>(*g.spec->min);
    if (g.spec->max) hi = std::min<uint64_t>(hi, static_cast<uint64_t>(std::max<int64_t>(*g.spec->max, 0)));
    out = static_cast<I>(parse_unsigned(g, lo, hi));
  }
}

// The default of a field as help shows it; "" when there is none to show.
std::string show(const std::string& v);
std::string show(double v);
std::string show(const std::optional<double>& v);
std::string show(const std::vector<int64_t>& v);
template <class I>
std::string show(const I& v, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>* = nullptr) {
  return std::to_string(v);
}

}  // namespace detail

template <class T>
class OptionTable {
 public:
  /// usage: the synopsis after "usage: "; description: what the command does.
  explicit OptionTable(std::string usage = "", std::string description = "")
      : usage_(std::move(usage)), description_(std::move(description)) {}

  /// Refines the option just declared.
  class Declared {
   public:
    explicit Declared(detail::OptionSpec* spec) : spec_(spec) {}
    Declared& required() {
      spec_->required = true;
      return *this;
    }
    /// Shown as required, but not checked by parse(): the settings' own validation does (a
    /// run file may give it instead).
    Declared& required_by_validation() {
      spec_->required = true;
      spec_->required_checked = false;
      return *this;
    }
    /// Smallest accepted value of an integer field (of each element of a list).
    Declared& min(int64_t v) {
      spec_->min = v;
      return *this;
    }
    Declared& max(int64_t v) {
      spec_->max = v;
      return *this;
    }
    /// Another accepted name, shown as such in the help.
    Declared& alias(std::string name) {
      spec_->aliases.push_back(std::move(name));
      return *this;
    }
    /// Allowed values of a string field, each with a line saying what it selects.
    Declared& choices(std::vector<std::pair<std::string, std::string>> c) {
      spec_->choices = std::move(c);
      return *this;
    }
    /// Shown as the default instead of the field's own value ("balanced by work").
    Declared& default_text(std::string text) {
      spec_->default_text = std::move(text);
      return *this;
    }

   private:
    detail::OptionSpec* spec_;
  };

  /// Starts a group of options under a heading in the help.
  OptionTable& section(std::string title) {
    section_ = std::move(title);
    return *this;
  }

  /// An option with a value, stored in `field`.
  template <class F>
  Declared value(const char* name, F T::*field, const char* metavar, const std::string& help) {
    static_assert(!std::is_same_v<F, bool>, "a bool field is a switch: use on() or off()");
    Entry& e = add(name, metavar, help, false);
    e.set = [field](T& t, const detail::Given& g) { detail::parse_into(g, t.*field); };
    e.show = [field](const T& t) { return detail::show(t.*field); };
    return Declared(&e.spec);
  }
  /// A switch that sets `field` to true.
  Declared on(const char* name, bool T::*field, const char* help) { return toggle(name, field, help, true); }
  /// A switch that sets `field` to false ("--no-split-dlayer").
  Declared off(const char* name, bool T::*field, const char* help) { return toggle(name, field, help, false); }

  /// The arguments that are not flags, in order, stored in `field`; at least `min_count` of
  /// them (a UsageError naming `metavar` otherwise).
  ///
  ///   t.positionals(&TokenizeOptions::files, "FILES", "text or JSONL files", 1);
  void positionals(std::vector<std::string> T::*field, const char* metavar, const std::string& help,
                   size_t min_count = 0) {
    positional_ = [field](T& t, std::vector<std::string>&& v) { t.*field = std::move(v); };
    positional_spec_.name = metavar;
    positional_spec_.help = help;
    positional_spec_.required = min_count > 0;
    positional_min_ = min_count;
  }

  /// Every option of `table`, filling the member `part`; sections without a title of their
  /// own join the current one.
  template <class P>
  OptionTable& include(P T::*part, const OptionTable<P>& table) {
    for (const auto& inner : table.entries_) {
      Entry e;
      e.spec = inner.spec;
      if (e.spec.section.empty()) e.spec.section = section_;
      e.set = [part, set = inner.set](T& t, const detail::Given& g) { set(t.*part, g); };
      if (inner.show) e.show = [part, show = inner.show](const T& t) { return show(t.*part); };
      entries_.push_back(std::move(e));
    }
    return *this;
  }

  /// The options the arguments give, over the defaults of T{} (or over `out`).
  T parse(const Args& args, T out = T{}) const {
    const auto s = specs();
    std::vector<bool> seen(s.size(), false);
    std::vector<std::string> rest;
    for (const auto& [index, given] : detail::match(s, args, positional_ ? &rest : nullptr)) {
      entries_[index].set(out, given);
      seen[index] = true;
    }
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i]->required && s[i]->required_checked && !seen[i])
        throw UsageError("missing required flag --" + s[i]->name);
    if (positional_) {
      if (rest.size() < positional_min_)
        throw UsageError("missing " + positional_spec_.name +
                         (positional_min_ > 1 ? " (at least " + std::to_string(positional_min_) + ")" : ""));
      positional_(out, std::move(rest));
    }
    return out;
  }

  /// The usage, the description and one entry per option with its default (or "required").
  std::string help() const {
    const T defaults{};
    std::vector<std::string> shown;
    for (const auto& e : entries_) shown.push_back(e.show ? e.show(defaults) : std::string());
    return detail::render_help(usage_, description_, specs(), shown, positional_ ? &positional_spec_ : nullptr);
  }

  /// The arguments without the named options (a launcher's own flags).
  Args without(const Args& args, const std::vector<std::string>& names) const {
    return detail::strip(specs(), args, names);
  }

 private:
  template <class>
  friend class OptionTable;

  struct Entry {
    detail::OptionSpec spec;
    std::function<void(T&, const detail::Given&)> set;
    std::function<std::string(const T&)> show;  // empty for switches
  };

  Entry& add(const char* name, const char* metavar, const std::string& help, bool is_switch) {
    Entry e;
    e.spec.name = name;
    e.spec.metavar = metavar;
    e.spec.help = help;
    e.spec.section = section_;
    e.spec.is_switch = is_switch;
    entries_.push_back(std::move(e));
    return entries_.back();
  }

  Declared toggle(const char* name, bool T::*field, const char* help, bool value) {
    Entry& e = add(name, "", help, true);
    e.set = [field, value](T& t, const detail::Given&) { t.*field = value; };
    return Declared(&e.spec);
  }

  std::vector<const detail::OptionSpec*> specs() const {
    std::vector<const detail::OptionSpec*> out;
    for (const auto& e : entries_) out.push_back(&e.spec);
    return out;
  }

  std::string usage_, description_, section_;
  std::function<void(T&, std::vector<std::string>&&)> positional_;  // stores the positionals
  detail::OptionSpec positional_spec_;
  size_t positional_min_ = 0;
  std::deque<Entry> entries_;  // a deque: Declared keeps a pointer to the last entry
};

/// The flag of a setting: its name with '-' for '_' ("eval_fraction" -> "eval-fraction").
std::string flag_name(const std::string& setting);

/// The options of a settings section S (S::settings lists them, see vorlen/common/setting.h):
/// one flag per setting, named by flag_name, with its help (settings it names shown as
/// flags), metavar, range, choices and default text; a bool setting is a switch that sets it,
/// and one that is on by default also has --no-NAME, which clears it.
template <class S>
OptionTable<S> settings_options(const std::string& heading) {
  OptionTable<S> t;
  t.section(heading);
  S::settings([&](const SettingInfo& info, auto member) {
    using F = std::remove_reference_t<decltype(std::declval<S&>().*member)>;
    const std::string flag = flag_name(info.name), help = with_flag_names(info.help);
    auto d = [&] {
      if constexpr (std::is_same_v<F, bool>)
        return t.on(flag.c_str(), member, help.c_str());
      else
        return t.value(flag.c_str(), member, info.metavar.c_str(), help);
    }();
    if (info.min) d.min(*info.min);
    if (info.max) d.max(*info.max);
    if (!info.choices.empty()) d.choices(info.choices);
    if (info.default_text) d.default_text(with_flag_names(*info.default_text));
    if (info.required) d.required_by_validation();
    // A setting on by default can be turned off as well: --no-NAME.
    if constexpr (std::is_same_v<F, bool>)
      if (S{}.*member) t.off(("no-" + flag).c_str(), member, ("the opposite of --" + flag).c_str());
  });
  return t;
}

}  // namespace vorlen::tools
