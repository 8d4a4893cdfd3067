/*
 * Turns one list of setting declarations into reading, checking and writing of a training
 * configuration. Run-file text is parsed to a TOML table and a JSON table of sections is converted
 * to the same form, so both pass through from_table, where names, types and then ranges are
 * checked. The trainer-state JSON takes another path, with each value placed by its JSON path and
 * checked for type alone. The layout is absent from the section visitor, so reading, writing and
 * validating handle it separately. Reading accepts an incomplete configuration; validate() has to
 * follow once all sources have been merged.
 */
#include "vorlen/train/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>
#include <type_traits>

#include "vorlen/common/errors.h"
#include "vorlen/train/adapter_files.h"

namespace vorlen::train {

using model::llama::ModelLayout;
using nlohmann::json;

// The list is a function-local static, so the reference stays valid to the end of the program and
// callers may keep it. Its first names are what `data_format` accepts, and validate() compares
// against "auto" literally.
const std::vector<std::pair<std::string, std::string>>& token_format_choices() {
  static const std::vector<std::pair<std::string, std::string>> choices = {
      {"auto", ".npy by its header, *.txt as bytes; other files need a format"},
      {"u16", "raw little-endian 16-bit token ids"},
      {"u32", "raw little-endian 32-bit token ids"},
      {"bytes", "every byte a token (byte-level models)"}};
  return choices;
}

namespace {

// bool counts as integral in the standard traits. Excluding it keeps flags out of the range checks
// and out of the integer forms of TOML and JSON, where true would turn into 1.
template <class T>
constexpr bool is_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// "'a', 'b' or 'c'"
std::string quoted_list(const std::vector<std::pair<std::string, std::string>>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i)
    out += str_cat(i == 0 ? "" : (i + 1 == choices.size() ? " or " : ", "), "'", choices[i].first, "'");
  return out;
}

// What is wrong with `value` for the setting `s` ("must be at least 1, got 0"); empty when
// nothing is. An empty string is unset: choices apply to set values.
template <class T>
std::string fault(const SettingInfo& s, const T& value) {
  // The branches are chosen by type at compile time. A bool matches none of them and falls through
  // to the empty result, so a flag is never at fault.
  if constexpr (is_integer_v<T>) {
    // A common floating type lets signed and unsigned settings meet the same bounds without a sign
    // conversion: a uint64_t above 2^63 stays large instead of comparing as a negative number.
    const auto v = static_cast<long double>(value);
    if (s.min && v < static_cast<long double>(*s.min))
      return *s.min == 0 ? str_cat("must not be negative, got ", value)
                         : str_cat("must be at least ", *s.min, ", got ", value);
    if (s.max && v > static_cast<long double>(*s.max)) return str_cat("must be at most ", *s.max, ", got ", value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Emptiness is settled before the choices are looked at, so an unset optional string passes
    // even when it has a list of choices. read_toml_section compares against the exact text "is
    // required", so the two must change together.
    if (value.empty()) return s.required ? "is required" : "";
    if (!s.choices.empty() &&
        std::none_of(s.choices.begin(), s.choices.end(), [&](const auto& c) { return c.first == value; }))
      return str_cat("must be ", quoted_list(s.choices), ", got '", value, "'");
  } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    // Each element is held to the setting's own range through the integer branch, and the first
    // one out of range is reported. An empty list has no fault.
    for (int64_t x : value)
      if (auto f = fault(s, x); !f.empty()) return f;
  } else if constexpr (std::is_same_v<T, double>) {
    // NaN and the infinities stop here, so the later comparisons in validate() work on finite
    // numbers.
    if (!std::isfinite(value)) return str_cat("must be a finite number, got ", value);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    if (value) return fault(s, *value);
  }
  return "";
}

// Calls f(section, info, value) for every setting of `c` but the layout's.
template <class C, class F>
void for_each_setting(C& c, F&& f) {
  // Works on a const or a mutable JobConfig: `sec` takes over the constness of `c`, and decay_t
  // strips it again to reach the static settings() of the section type.
  JobConfig::sections([&](const char* section, auto part) {
    auto& sec = c.*part;
    using S = std::decay_t<decltype(sec)>;
    S::settings([&](const SettingInfo& info, auto member) { f(section, info, sec.*member); });
  });
}

// The object and key of a setting in trainer_state.json.
std::pair<std::string, std::string> json_place(const char* section, const SettingInfo& s) {
  // Without a path of its own a setting sits under its section, so `lr` gives {"schedule", "lr"}.
  // With one, the first dot splits it: "schedule.warmup_steps" gives {"schedule", "warmup_steps"}.
  // A declared path therefore has to contain a dot.
  if (s.json_path.empty()) return {section, s.name};
  const size_t dot = s.json_path.find('.');
  return {s.json_path.substr(0, dot), s.json_path.substr(dot + 1)};
}

// A JSON value into a setting; false when it has another type or does not fit.
template <class T>
bool from_json_value(const json& v, T& out) {
  // A conversion that throws inside the JSON library becomes a plain false, so from_json can
  // report the field and its value in its own message.
  try {
    if constexpr (std::is_same_v<T, std::optional<double>>) {
      // Null is how to_json_value records an unset optional, so it clears the setting rather than
      // counting as a wrong type.
      if (v.is_null()) {
        out.reset();
        return true;
      }
      if (!v.is_number()) return false;
      out = v.get<double>();
      return true;
    } else {
      bool ok;
      // The type is tested before the conversion, and `out` is assigned only when the test passes.
      // For integers the value is converted and compared with the original: 3000000000 read into a
      // 32-bit int comes back as -1294967296, differs, and is refused.
      if constexpr (std::is_same_v<T, bool>)
        ok = v.is_boolean();
      else if constexpr (is_integer_v<T>)
        ok = v.is_number_integer() && json(v.get<T>()) == v;  // and fits
      else if constexpr (std::is_same_v<T, double>)
        ok = v.is_number();
      else if constexpr (std::is_same_v<T, std::string>)
        ok = v.is_string();
      else
        ok = v.is_array() && std::all_of(v.begin(), v.end(), [](const json& x) { return x.is_number_integer(); });
      if (ok) out = v.get<T>();
      return ok;
    }
  } catch (const json::exception&) {
    return false;
  }
}

// An unset optional is written as null instead of being left out, so the state says explicitly
// that it was unset and two configurations can be compared through their JSON.
template <class T>
json to_json_value(const T& v) {
  if constexpr (std::is_same_v<T, std::optional<double>>)
    return v ? json(*v) : json(nullptr);
  else
    return json(v);
}

// ---------------------------------------------------------------------------------------
// TOML.

// A double as TOML writes it, exactly (the shortest text that reads back to it).
std::string toml_double(double v) {
  // The shortest exact form of a double needs at most 24 characters (sign, 17 digits, point,
  // exponent such as e-308), so the buffer cannot run out and the error code is not looked at.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // to_chars writes 16.0 as "16", which TOML would read as an integer, so ".0" is added. Text with
  // a point or exponent is left alone, and the "n" in the search set does the same for inf and
  // nan.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Streaming a toml::value leaves the quoting and escaping to the library, so quotes, backslashes
// and newlines in a path or prompt survive being read back.
std::string toml_string(const std::string& v) {
  std::ostringstream os;
  os << toml::value<std::string>(v);
  return os.str();
}

// `v` as the right side of "key = v"; empty for an unset optional value (the key is left out).
template <class T>
std::string toml_text(const T& v) {
  // bool and uint64_t have to be tested ahead of the general integer branch or be excluded from
  // it: is_integer_v already leaves out bool, but it would accept uint64_t and write digits beyond
  // the TOML range.
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // TOML integers are signed 64-bit: a larger value goes as a string of digits.
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? toml_string(std::to_string(v)) : std::to_string(v);
  } else if constexpr (is_integer_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return toml_double(v);
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    // Empty text is the signal for "unset" that to_toml() tests. No other branch produces it: an
    // empty string is written as a pair of quotes and an empty list as "[]".
    return v ? toml_double(*v) : std::string();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return toml_string(v);
  } else {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
  }
}

const char* toml_type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

// A TOML value into a setting; the type it should have been when it is not one.
template <class T>
const char* from_toml_value(const toml::node& n, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    // value_exact accepts the stored type without converting it, so `shuffle = 1` is an error and
    // not a true.
    if (auto v = n.value_exact<bool>()) {
      out = *v;
      return nullptr;
    }
    return "a boolean";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // A negative integer fails this test, then is not a string either, and so ends at the message
    // below.
    if (auto v = n.value_exact<int64_t>(); v && *v >= 0) {
      out = static_cast<uint64_t>(*v);
      return nullptr;
    }
    // Reads back what toml_text writes for values above the signed range, such as
    // "18446744073709551615". The whole string must be digits that fit: "12x", "-1", an empty
    // string or an overflowing number is refused.
    if (auto s = n.value_exact<std::string>()) {
      uint64_t x = 0;
      const auto r = std::from_chars(s->data(), s->data() + s->size(), x);
      if (!s->empty() && r.ec == std::errc() && r.ptr == s->data() + s->size()) {
        out = x;
        return nullptr;
      }
    }
    return "a non-negative integer";
  } else if constexpr (is_integer_v<T>) {
    // The range is tested on the 64-bit value before narrowing. For a 32-bit setting 2147483648 is
    // refused here; after the cast it would already have changed its value.
    if (auto v = n.value_exact<int64_t>();
        v && *v >= std::numeric_limits<T>::min() && *v <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(*v);
      return nullptr;
    }
    return "an integer that fits the setting";
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
    // Integers are accepted so that `lr = 1` works. For an optional this can only set a value:
    // TOML has no null, so leaving the key out keeps whatever the base configuration held.
    if (n.is_integer() || n.is_floating_point()) {
      out = n.is_integer() ? static_cast<double>(*n.value_exact<int64_t>()) : *n.value_exact<double>();
      return nullptr;
    }
    return "a number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto v = n.value_exact<std::string>()) {
      out = *v;
      return nullptr;
    }
    return "a string";
  } else {
    // Elements are gathered in a local vector and moved out at the end, so a wrong element halfway
    // leaves the setting as it was.
    const toml::array* a = n.as_array();
    if (!a) return "an array of integers";
    T v;
    for (const auto& x : *a) {
      auto i = x.value_exact<int64_t>();
      if (!i) return "an array of integers";
      v.push_back(*i);
    }
    out = std::move(v);
    return nullptr;
  }
}

// "run.toml:12" for a node read from a file; the source alone for one built in memory.
std::string at_line(const std::string& source, const toml::node& n) {
  const auto line = n.source().begin.line;
  return line > 0 ? str_cat(source, ":", line) : source;
}

toml::array toml_array(const json& v, const std::string& source, const std::string& where);
toml::table toml_table(const json& v, const std::string& source, const std::string& where);

// A JSON value as the TOML node a run file would hold, handed to add(node); a null adds nothing
// (an absent key). `where` names the value in errors. Containers are built by the functions
// above, so each `Add` instantiates this once.
template <class Add>
void add_toml_node(const json& v, const std::string& source, const std::string& where, Add&& add) {
  switch (v.type()) {
    case json::value_t::null:
      return;
    case json::value_t::boolean:
      return add(toml::value<bool>(v.get<bool>()));
    case json::value_t::number_integer:
      return add(toml::value<int64_t>(v.get<int64_t>()));
    case json::value_t::number_unsigned:
      // Beyond int64 only as a string, as a run file writes a large seed.
      if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return add(toml::value<std::string>(std::to_string(v.get<uint64_t>())));
      // The JSON parser stores non-negative integers as unsigned, so an ordinary {"tp": 2} arrives
      // in this case. The cast keeps the value because larger ones returned above.
      return add(toml::value<int64_t>(static_cast<int64_t>(v.get<uint64_t>())));
    case json::value_t::number_float:
      return add(toml::value<double>(v.get<double>()));
    case json::value_t::string:
      return add(toml::value<std::string>(v.get<std::string>()));
    case json::value_t::array:
      return add(toml_array(v, source, where));
    case json::value_t::object:
      return add(toml_table(v, source, where));
    default:
      throw ValueError(str_cat(source, ": ", where, " is not a value a run file can hold"));
  }
}

toml::array toml_array(const json& v, const std::string& source, const std::string& where) {
  toml::array a;
  for (const auto& x : v) {
    // Nulls are refused in arrays because add_toml_node would skip them silently, shortening the
    // list and shifting the elements that follow.
    if (x.is_null()) throw ValueError(str_cat(source, ": ", where, " holds a null"));
    add_toml_node(x, source, where, [&](auto&& n) { a.push_back(std::move(n)); });
  }
  return a;
}

toml::table toml_table(const json& v, const std::string& source, const std::string& where) {
  // `where` grows by one key per level, from "" at the root to "schedule" and then "schedule.lr",
  // so an error deep inside names the full path. A null member adds no key and so counts as
  // absent.
  toml::table t;
  for (const auto& [k, x] : v.items())
    add_toml_node(x, source, where.empty() ? k : where + "." + k, [&](auto&& n) { t.insert(k, std::move(n)); });
  return t;
}

// Reads the table `t` of section `section` into the settings `each` visits: each(visitor)
// calls visitor(info, storage) per setting.
template <class Each>
void read_toml_section(const toml::table& t, const std::string& source, const std::string& section, Each&& each) {
  // `each` is run twice: first to collect the names, then to read. Unknown keys are therefore
  // reported before any setting is assigned, and `each` must be callable more than once.
  std::vector<std::string> known;
  each([&](const SettingInfo& info, auto& value) { known.push_back(info.name); });
  for (const auto& [key, node] : t) {
    const std::string k(key.str());
    if (std::find(known.begin(), known.end(), k) == known.end())
      throw ValueError(str_cat(at_line(source, node), ": [", section, "] has no setting ", k));
  }
  each([&](const SettingInfo& info, auto& value) {
    const toml::node* n = t.get(info.name);
    // An absent key leaves the storage untouched. This is what makes a run file an overlay on its
    // base.
    if (!n) return;
    const std::string where = str_cat(at_line(source, *n), ": [", section, "] ", info.name);
    // The result is null on success and otherwise names the type that was wanted.
    if (const char* want = from_toml_value(*n, value))
      throw ValueError(str_cat(where, " must be ", want, ", got ", toml_type_name(*n)));
    // An empty required setting is let through here: to_toml() writes `model = ""` when none is
    // set, and that has to read back, possibly to be filled in from elsewhere. validate() does not
    // make this exception.
    if (auto f = fault(info, value); !f.empty() && !(info.required && f == "is required"))
      throw ValueError(str_cat(where, " ", f));
  });
}

// The layout's settings under their setting names (the run file's keys), with the values the
// option tables accept.
template <class Layout, class V>
void layout_settings(Layout& layout, V&& visit) {
  // The SettingInfo made here carries just the name, with no range or choices attached. The layout
  // as a whole is examined by layout.validate() in the second validate().
  ModelLayout::for_each_setting(
      layout, [&](const char* name, const char*, auto& value) { visit(SettingInfo(name, "", ""), value); });
}

// A run file's tables over `c`.
JobConfig from_table(const toml::table& root, const std::string& source, JobConfig c) {
  // The accepted names come from the same visitor that reads the sections, with "layout" added by
  // hand because sections() leaves it out.
  std::vector<std::string> names = {"layout"};
  JobConfig::sections([&](const char* section, auto) { names.emplace_back(section); });
  for (const auto& [key, node] : root) {
    const std::string k(key.str());
    // This also catches a bare key at the top of the file, such as `lr = 1` above the first
    // heading, which gets the "is not inside a section" message.
    if (std::find(names.begin(), names.end(), k) == names.end() || !node.is_table()) {
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      throw ValueError(str_cat(at_line(source, node), ": ", k,
                               node.is_table() ? " is not a section" : " is not inside a section",
                               " (the sections are ", list, ")"));
    }
  }
  if (const toml::table* t = root["layout"].as_table())
    read_toml_section(*t, source, "layout", [&](auto&& visit) { layout_settings(c.layout, visit); });
  // `c` was passed by value and already holds the base, so sections missing from the file keep
  // their base values. An exception leaves the caller's configuration unchanged.
  JobConfig::sections([&](const char* section, auto part) {
    const toml::table* t = root[section].as_table();
    if (!t) return;
    auto& sec = c.*part;
    using S = std::decay_t<decltype(sec)>;
    read_toml_section(*t, source, section, [&](auto&& visit) {
      S::settings([&](const SettingInfo& info, auto member) { visit(info, sec.*member); });
    });
  });
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------

LoraConfig LoraSection::lora_config(const LoraConfig* start, const std::string& start_dir) const {
  std::vector<std::string> targets = parse_lora_targets(lora_targets_);
  // With no adapters to start from, the settings alone define the configuration, and it is
  // validated before it is returned.
  if (!start) {
    LoraConfig c = LoraConfig().rank(lora_rank_).alpha(lora_alpha_).dropout(lora_dropout_).targets(targets);
    c.validate();
    return c;
  }
  // Nothing records whether a setting was given, so one equal to its default counts as not given.
  // With the adapter's alpha at 32, a setting of 8 is refused, while 16, the default, passes and
  // the adapter's 32 is used.
  const LoraSection defaults;
  // Numbers are compared as the text str_cat prints, which is also the text shown in the message.
  auto differs = [&](const char* name, const std::string& given, const std::string& adapter) {
    if (given != adapter)
      throw ValueError(str_cat("`", name, "` ", given, " differs from the adapter's ", adapter, " (in ", start_dir,
                               "): leave it out, or give the adapter's"));
  };
  if (lora_rank_ > 0) differs("lora_rank", std::to_string(lora_rank_), std::to_string(start->rank()));
  if (lora_alpha_ != defaults.lora_alpha_) differs("lora_alpha", str_cat(lora_alpha_), str_cat(start->alpha()));
  if (lora_dropout_ != defaults.lora_dropout_)
    differs("lora_dropout", str_cat(lora_dropout_), str_cat(start->dropout()));
  auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
  };
  // The second comparison uses the parsed names, not the raw string from the setting.
  if (lora_targets_ != defaults.lora_targets_ && targets != start->targets())
    differs("lora_targets", joined(targets), joined(start->targets()));
  // The adapter's own configuration is returned whole; the settings served only to detect a
  // contradiction.
  return *start;
}

// Single values are checked first, so the rules between settings below can rely on each number
// being finite and within its declared range.
void JobConfig::validate() const {
  for_each_setting(*this, [](const char*, const SettingInfo& info, const auto& value) {
    if (auto f = fault(info, value); !f.empty()) throw ValueError(str_cat("`", info.name, "` ", f));
  });
  const CheckpointConfig& c = checkpoint;
  if (c.save().empty()) {
    if (c.save_every() > 0) throw ValueError("`save_every` needs `save` DIR");
    if (c.keep_last() > 0) throw ValueError("`keep_last` needs `save` DIR");
    if (c.background_save()) throw ValueError("`background_save` needs `save` DIR");
    if (!c.save_dtype().empty()) throw ValueError("`save_dtype` needs `save` DIR");
  }
  const EvalConfig& e = eval;
  // The upper end is excluded because a fraction of 1 would hold out all of the data and leave
  // nothing to train on.
  if (!(e.eval_fraction() >= 0 && e.eval_fraction() < 1))
    throw ValueError(str_cat("`eval_fraction` must lie in [0, 1), got ", e.eval_fraction()));
  if (e.eval_fraction() > 0 && !e.eval_data().empty())
    throw ValueError("give `eval_data` or `eval_fraction`, not both");
  if (e.eval_every() > 0 && e.eval_data().empty() && e.eval_fraction() == 0)
    throw ValueError("`eval_every` needs `eval_data` FILE or `eval_fraction` F");
  const OptimizerConfig& o = optimizer;
  const ScheduleConfig& s = schedule;
  // The optimiser's and the schedule's values, refused here rather than by the engine after
  // the model is loaded.
  for (const auto& [name, value, ok, want] : {
           // The braced list needs every tuple to have one type: name, double, bool, text. A
           // setting of another type needs a cast to double to join. The conditions are evaluated
           // while the list is built, and the first false one is reported.
           std::tuple{"lr", s.lr(), s.lr() >= 0, "must not be negative"},
           std::tuple{"weight_decay", o.weight_decay(), o.weight_decay() >= 0, "must not be negative"},
           std::tuple{"eps", o.eps(), o.eps() >= 0, "must not be negative"},
           std::tuple{"clip_grad", o.clip_grad(), o.clip_grad() >= 0, "must not be negative (0 turns clipping off)"},
           std::tuple{"beta1", o.beta1(), o.beta1() >= 0 && o.beta1() < 1, "must lie in [0, 1)"},
           std::tuple{"beta2", o.beta2(), o.beta2() >= 0 && o.beta2() < 1, "must lie in [0, 1)"},
       })
    if (!ok) throw ValueError(str_cat("`", name, "` ", want, ", got ", value));
  if (s.min_lr()) {
    if (!(*s.min_lr() >= 0 && *s.min_lr() <= s.lr()))
      throw ValueError(str_cat("`min_lr` ", *s.min_lr(), " must lie in [0, `lr` ", s.lr(), "]"));
    // The decay needs at least one step after the warm-up: 100 steps with a warm-up of 100 are
    // refused, 101 pass. A run of 0 steps counts as 1 here, so it is accepted with no warm-up.
    if (std::max<int64_t>(s.steps(), 1) <= s.warmup())
      throw ValueError(str_cat("`min_lr` decays the rate along a cosine after the warm-up: `steps` (", s.steps(),
                               ") must be more than `warmup` (", s.warmup(), ")"));
  }
  if (logging.plot_every() > 0 && logging.json_log().empty())
    throw ValueError("`plot_every` draws the `json_log`: give `json_log` FILE");
  if (sample.sample_every() > 0 && sample.sample_prompt().empty())
    throw ValueError("`sample_every` needs `sample_prompt` TEXT to continue");
  if (sample.sample_every() == 0 && !sample.sample_prompt().empty())
    throw ValueError("`sample_prompt` needs `sample_every` N: how often to sample");
  if (checkpoint.overwrite() && !checkpoint.resume().empty())
    throw ValueError("`overwrite` starts a new run and `resume` continues one: give one of them");
  if (checkpoint.override() && checkpoint.resume().empty())
    throw ValueError("`override` changes the schedule of a resumed run: it needs `resume`");
  // The default is "text", so this is empty only when set that way. The per-setting check treats
  // an empty string as unset and lets it pass.
  if (data.field().empty()) throw ValueError("`field` must name the field of a JSON line that holds its text");
  // Called for its exceptions; the result is dropped. With a `lora` directory the check needs the
  // adapter's configuration file, so it waits for the validate() that takes the model.
  if (lora.enabled() && lora.lora().empty()) lora.lora_config();
  if (!lora.enabled() && lora.lora_targets() != LoraSection().lora_targets())
    throw ValueError("`lora_targets` needs `lora_rank` R (or `lora` DIR)");
  if (!data.tokenizer().empty() && data.data_format() != "auto")
    throw ValueError(str_cat("`data_format` ", data.data_format(),
                             " reads raw token files; `tokenizer` tokenizes text: give one of them"));
}

// The checks that need no files run first, so a contradictory setting is reported before the
// adapter directory is read.
void JobConfig::validate(const model::llama::LlamaConfig& config, int world) const {
  validate();
  if (!lora.lora().empty()) {
    // The adapters to start from, by their adapter_config.json (their tensors are read later).
    LoraConfig start;
    // A FormatError from the adapter's file is rethrown as a ValueError naming `lora`, so the
    // caller sees a faulty setting like the others.
    try {
      start = read_adapter_config(lora.lora());
    } catch (const FormatError& e) {
      throw ValueError(str_cat("`lora` ", e.what()));
    }
    lora.lora_config(&start, lora.lora());
  }
  // This comes before the layout's numbers are used for the data-parallel count and the products
  // below.
  layout.validate(config, world, schedule.grad_accum());
  // The run's sample and token counts (and an evaluation's) must stay far inside int64.
  const int64_t dp = layout.dp(world);
  int64_t per_step = 0, run_tokens = 0, eval_tokens = 0;
  // The chain stops at the first overflow, so no later product is built on a wrapped value. For
  // example, micro-batch 8 x 4 accumulations x dp 2 x 512 tokens is 32768 per step, and 1000 steps
  // make 32768000. The 2^60 limit leaves a factor of eight below the int64 maximum for later sums.
  if (__builtin_mul_overflow(layout.micro_batch() * schedule.grad_accum(), dp, &per_step) ||
      __builtin_mul_overflow(per_step, layout.seq_len(), &per_step) ||
      __builtin_mul_overflow(per_step, std::max<int64_t>(schedule.steps(), 1), &run_tokens) ||
      __builtin_mul_overflow(per_step, eval.eval_batches(), &eval_tokens) || run_tokens > (int64_t(1) << 60) ||
      eval_tokens > (int64_t(1) << 60))
    throw ValueError(str_cat("`steps` ", schedule.steps(), " (or `eval_batches` ", eval.eval_batches(),
                             ") x `micro_batch` ", layout.micro_batch(), " x `grad_accum` ", schedule.grad_accum(),
                             " x dp ", dp, " x `seq_len` ", layout.seq_len(),
                             " tokens is more than a run can count (2^60)"));
}

// ---------------------------------------------------------------------------------------

std::string JobConfig::to_toml() const {
  std::ostringstream os;
  os << "# A vorlen train run file: vorlen train --config FILE (flags given with it win).\n";
  auto line = [&](const SettingInfo& info, const auto& value) {
    const std::string text = toml_text(value);
    // An unset optional becomes a comment, such as "# min_lr = (none: a constant rate)". The
    // reader then sees that the setting exists, while the parser finds no key.
    if (text.empty())
      os << "# " << info.name << " = (" << info.default_text.value_or("unset") << ")\n";
    else
      os << info.name << " = " << text << "\n";
  };
  bool first = true;
  auto heading = [&](const char* name) {
    os << (first ? "" : "\n") << "[" << name << "]\n";
    first = false;
  };
  JobConfig::sections([&](const char* section, auto part) {
    heading(section);
    const auto& sec = this->*part;
    using S = std::decay_t<decltype(sec)>;
    S::settings([&](const SettingInfo& info, auto member) { line(info, sec.*member); });
    // sections() does not visit the layout, so its table is written by hand, once, right after
    // [model].
    if (std::string(section) == "model") {
      heading("layout");
      layout_settings(layout, line);
    }
  });
  return os.str();
}

JobConfig JobConfig::from_toml(const std::string& text, const std::string& source) {
  return from_toml(text, source, JobConfig{});
}

JobConfig JobConfig::from_toml(const std::string& text, const std::string& source, JobConfig c) {
  toml::table root;
  // The parser's exception is turned into a ValueError with file, line and column, as in
  // "run.toml:3:7: ...", so syntax errors look like setting errors to the caller.
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    throw ValueError(str_cat(source, ":", e.source().begin.line, ":", e.source().begin.column, ": ", e.description()));
  }
  return from_table(root, source, std::move(c));
}

JobConfig JobConfig::from_sections(const nlohmann::json& sections, const std::string& source) {
  if (!sections.is_object())
    throw ValueError(
        str_cat(source, ": the settings must be a table of sections (layout, model, ...), got ", sections.dump()));
  // The JSON goes through the run file's own reader so that both forms accept the same keys and
  // types. A section given as null is dropped in the conversion and keeps its defaults.
  return from_table(toml_table(sections, source, ""), source, JobConfig{});
}

JobConfig JobConfig::from_toml_file(const std::string& path) { return from_toml_file(path, JobConfig()); }

JobConfig JobConfig::from_toml_file(const std::string& path, JobConfig base) {
  std::ifstream f(path, std::ios::binary);
  // With an error code exists() reports failure by its result instead of throwing, so the errors
  // below are the ones the caller gets.
  std::error_code ec;
  if (!f && !std::filesystem::exists(path, ec))
    throw NotFoundError<ValueError>(str_cat("cannot read the run file ", path, ": no such file"));
  if (!f) throw ValueError(str_cat("cannot read the run file ", path));
  std::ostringstream ss;
  // An empty file leaves the text empty, which parses to no tables, and `base` comes back
  // unchanged.
  ss << f.rdbuf();
  if (ss.str().size() > (size_t(1) << 20)) throw ValueError(str_cat(path, ": a run file of more than 1 MiB"));
  return from_toml(ss.str(), path, std::move(base));
}

// ---------------------------------------------------------------------------------------

json JobConfig::to_json() const {
  json j = json::object();
  for_each_setting(*this, [&](const char* section, const SettingInfo& info, const auto& value) {
    const auto [object, key] = json_place(section, info);
    // Several sections may write into one object: `eval_fraction` lands in "data" beside the data
    // settings. Each object and key pair must belong to one setting, or the later would overwrite
    // the earlier and operator== would miss a difference.
    j[object][key] = to_json_value(value);
  });
  // The layout goes under "job" because "layout" already names the object that holds `grad_accum`.
  j["job"] = layout.to_json();
  return j;
}

JobConfig JobConfig::from_json(const json& state) {
  if (!state.is_object()) throw ValueError(str_cat("the settings of a run must be a JSON object, got ", state.dump()));
  JobConfig c;
  for_each_setting(c, [&](const char* section, const SettingInfo& info, auto& value) {
    const auto [object, key] = json_place(section, info);
    const auto o = state.find(object);
    // A missing object or key keeps the default from `c`, which lets a state with fewer settings
    // load.
    if (o == state.end() || !o->is_object() || !o->contains(key)) return;
    // Types are checked here but ranges are not; those are left to validate().
    if (!from_json_value((*o)[key], value))
      throw ValueError(
          str_cat("field \"", object, ".", key, "\" (`", info.name, "`) has an unexpected value ", (*o)[key].dump()));
  });
  // Older states recorded a constant rate's min_lr as the rate itself, beside the kind.
  const auto s = state.find("schedule");
  // This has to follow the loop, which may just have read that min_lr. Left in place, it would
  // make a constant rate look like a cosine decay and bring in the rule that `steps` exceed
  // `warmup`.
  if (s != state.end() && s->is_object() && s->value("kind", "") == "constant") c.schedule.min_lr(std::nullopt);
  if (state.contains("job")) c.layout = ModelLayout::from_json(state["job"]);
  return c;
}

}  // namespace vorlen::train
