/*
 * Turns a command's words into typed option values and renders the option table as help. match()
 * pairs words with option specs and keeps each value as text in a Given; the parse_into,
 * parse_signed and parse_unsigned functions then convert that text and check it against the spec's
 * choices or a range. The show() overloads go the other way, from value to text, and render_help
 * lays such texts out beside the specs. Input that cannot be accepted ends in a UsageError, for
 * options one naming the flag as it was typed. Nothing is kept between calls.
 */
#include "tools/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vorlen/common/errors.h"
#include "vorlen/common/json_text.h"

namespace vorlen::tools {

// Looks at every word without parsing, so a --help standing where an option's value belongs counts
// too, and help works even when the other arguments are wrong.
bool wants_help(const Args& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions and transpositions
// of neighbours, each one edit.
size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row 0 and
  // column 0 are the cost of inserting or deleting everything.
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      // The comparison adds 1 for a substitution and 0 when the two characters agree.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // Two swapped neighbours cost one edit: "ab" to "ba" is 1 here, where substitutions alone
      // would make it 2. The i > 1 and j > 1 tests keep the index i - 2, j - 2 inside the table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

}  // namespace

// Returns the closest candidate, or "" when there is no suggestion worth making; callers must
// handle the empty result.
std::string nearest_name(const std::string& name, const std::vector<std::string>& candidates) {
  if (name.empty()) return "";
  // Up to a third of the name may be wrong (at least one edit, at most three).
  const size_t allowed = std::max<size_t>(1, std::min<size_t>(3, name.size() / 3));
  std::string best;
  // Starting one above the limit lets the strict comparison below accept exactly the distances up
  // to `allowed`, and makes the earlier candidate win a tie. A name of 7 characters allows 7 / 3 =
  // 2 edits, so this starts at 3.
  size_t best_distance = allowed + 1;
  for (const auto& c : candidates) {
    const size_t d = edit_distance(name, c);
    if (d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  // A close spelling wins over a prefix. The prefix search is needed because a cut name is usually
  // far away in edits: "max-new" is 7 from "max-new-tokens", with only 2 allowed.
  if (!best.empty()) return best;
  // A name cut short ("max-new" for "max-new-tokens"), when it is the start of exactly one.
  std::string prefixed;
  for (const auto& c : candidates)
    if (name.size() >= 3 && c.rfind(name, 0) == 0) {
      // Two different candidates begin with the name, so neither is suggested; the same candidate
      // listed twice is no conflict.
      if (!prefixed.empty() && prefixed != c) return "";
      prefixed = c;
    }
  return prefixed;
}

// Rewrites settings quoted in backquotes as the flags a user types: `max_shard_size` becomes
// --max-shard-size, without the quotes.
std::string with_flag_names(const std::string& message) {
  std::string out;
  for (size_t i = 0; i < message.size();) {
    const size_t open = message.find('`', i);
    const size_t close = open == std::string::npos ? std::string::npos : message.find('`', open + 1);
    // No complete pair of quotes is left: the rest of the message, a lone backquote included, is
    // copied unchanged.
    if (close == std::string::npos) {
      out += message.substr(i);
      break;
    }
    std::string name = message.substr(open + 1, close - open - 1);
    // Only lower-case letters, digits and underscores make a setting name. The test for empty is
    // separate because all_of is true for an empty range.
    const bool setting = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
    });
    // The text before the quote is copied and i moved past the closing quote before the cases
    // split, so each of them continues from the same place.
    out += message.substr(i, open - i);
    i = close + 1;
    if (!setting) {  // a quoted command or text: kept as it is
      out += message.substr(open, close - open + 1);
      continue;
    }
    const std::string negated = " false";
    // Here the value is part of the flag: "`split_dlayer` false" becomes "--no-split-dlayer", and
    // the word after the quotes is consumed with it.
    if (name == "split_dlayer" && message.compare(i, negated.size(), negated) == 0) {
      out += "--no-split-dlayer";
      i += negated.size();
      continue;
    }
    out += "--" + flag_name(name);
  }
  return out;
}

std::string flag_name(const std::string& setting) {
  std::string out = setting;
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Reads a number and an optional unit in any letter case. KB, MB and GB are powers of 1000, KiB,
// MiB and GiB powers of 1024: "5GB" is 5000000000 and "1.5KiB" is 1536. The unit must follow the
// number directly, since a space would become part of it and match none.
int64_t parse_size(const std::string& text) {
  size_t pos = 0;
  double x = 0;
  try {
    x = std::stod(text, &pos);
  } catch (const std::exception&) {
    throw UsageError("malformed size '" + text + "'");
  }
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
  // Written as a negation so that NaN, which std::stod accepts as text, is refused as well; the
  // next check refuses infinity in the same way.
  if (!(x > 0)) throw UsageError("size '" + text + "' must be positive");
  // The bound also keeps the product inside int64_t, whose maximum is about 9.2e18; converting a
  // larger double would be undefined behaviour.
  if (!(x * mult <= 1e18)) throw UsageError("size '" + text + "' must be at most 1e18 bytes");
  if (x * mult < 1) throw UsageError("size '" + text + "' must be at least 1 byte");
  // A fraction of a byte is cut off: "1.5B" gives 1.
  return static_cast<int64_t>(x * mult);
}

namespace detail {
namespace {

// The last line of every command's help.
constexpr const char* kEveryCommand = "Every command also takes --help (this text) and --version.";

// Column where the help text of an option starts, and the width help is wrapped to.
constexpr size_t kHelpColumn = 34;
// Leaves 100 - 34 = 66 columns for the help text itself.
constexpr size_t kWidth = 100;

// `text` cut into lines of at most `width` characters at spaces (a longer word keeps its own
// line); '\n' forces a break.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::stringstream paragraphs(text);
  for (std::string paragraph; std::getline(paragraphs, paragraph, '\n');) {
    std::string line;
    std::stringstream words(paragraph);
    for (std::string word; words >> word;) {
      // The 1 is the space before the word. An empty line is never pushed here, so an overlong
      // word does not leave a blank line above it.
      if (!line.empty() && line.size() + 1 + word.size() > width) {
        lines.push_back(line);
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    // Pushed even when empty, so a blank line in the text survives. Empty text has no paragraph at
    // all and gives no lines.
    lines.push_back(line);
  }
  return lines;
}

// Looks a name, without its dashes, up among names and aliases; the first matching spec wins. On a
// miss it returns null and leaves *index as it was.
const OptionSpec* find(const std::vector<const OptionSpec*>& specs, const std::string& name, size_t* index) {
  for (size_t i = 0; i < specs.size(); ++i) {
    bool hit = specs[i]->name == name;
    for (const auto& a : specs[i]->aliases) hit = hit || a == name;
    if (hit) {
      *index = i;
      return specs[i];
    }
  }
  return nullptr;
}

// "'a', 'b' or 'c'"
std::string quoted_list(const std::vector<std::pair<std::string, std::string>>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
    out += "'" + choices[i].first + "'";
  }
  return out;
}

[[noreturn]] void below(const Given& g, int64_t lo, const std::string& text) {
  if (lo == 0) throw UsageError(str_cat("flag ", g.flag, " must not be negative, got ", text));
  throw UsageError(str_cat("flag ", g.flag, " must be at least ", lo, ", got ", text));
}

// A template because the limit may be int64_t or uint64_t: an unsigned limit above the int64_t
// maximum must print as it is.
template <class I>
[[noreturn]] void above(const Given& g, I hi, const std::string& text) {
  throw UsageError(str_cat("flag ", g.flag, " must be at most ", hi, ", got ", text));
}

// The digits of an integer with an optional sign: (negative, digits) or nullopt.
std::optional<std::pair<bool, std::string>> integer_text(const std::string& text) {
  size_t start = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    start = 1;
  }
  const std::string digits = text.substr(start);
  // Refuses a sign on its own, spaces and trailing text, so "-", " 5" and "5x" are not integers.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::make_pair(negative, digits);
}

// An integer in [lo, hi]; `fail()` for text that is not an integer.
template <class Fail>
int64_t signed_in_range(const Given& g, const std::string& text, int64_t lo, int64_t hi, Fail fail) {
  const auto parts = integer_text(text);
  // `fail` must throw: parts is dereferenced on the next line.
  if (!parts) fail();
  // A plus sign is dropped because std::from_chars does not accept one. The minus goes back in
  // front so that the lowest int64_t, whose digits alone would overflow, still parses.
  const std::string number = (parts->first ? "-" : "") + parts->second;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // A number too large for int64_t is outside any [lo, hi], and its sign tells which limit to
  // report.
  if (ec == std::errc::result_out_of_range) {
    if (parts->first) below(g, lo, text);
    above(g, hi, text);
  }
  if (ec != std::errc() || end != number.data() + number.size()) fail();
  if (v < lo) below(g, lo, text);
  if (v > hi) above(g, hi, text);
  return v;
}

}  // namespace

// Returns the options in command-line order, each with its index in `specs`; the Given points into
// `specs`, which must outlive it. Values stay unparsed. With `positionals` null, a word that is
// neither a flag nor a flag's value is an error.
std::vector<std::pair<size_t, Given>> match(const std::vector<const OptionSpec*>& specs, const Args& args,
                                            std::vector<std::string>* positionals) {
  std::vector<std::pair<size_t, Given>> out;
  std::vector<std::string> seen(specs.size());  // the name each option was given by
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is positional, even words that look like flags. Without positionals,
    // "--" falls through to the unexpected-argument error.
    if (positionals && a == "--") {
      positionals->insert(positionals->end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A word with a single dash, such as "-" or "-5", is positional; only "-h" is held back, and
    // is then refused below.
    if (positionals && (a.rfind("--", 0) != 0 || a.size() == 2) && a != "-h") {
      positionals->push_back(a);
      continue;
    }
    if (a.rfind("--", 0) != 0 || a.size() == 2) throw UsageError("unexpected argument '" + a + "'");
    std::string name = a.substr(2), value;
    // Only the first '=' separates: "--x=a=b" has the value "a=b", and "--x=" gives an empty
    // value, which differs from giving none.
    const auto eq = name.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    size_t index = 0;
    const OptionSpec* spec = find(specs, name, &index);
    if (!spec) {
      std::vector<std::string> names;
      for (const OptionSpec* o : specs) {
        names.push_back(o->name);
        names.insert(names.end(), o->aliases.begin(), o->aliases.end());
      }
      const std::string guess = nearest_name(name, names);
      throw UsageError("unknown flag --" + name + (guess.empty() ? "" : " (did you mean --" + guess + "?)"));
    }
    // `seen` is indexed by option rather than by spelling, so a name and its alias collide too;
    // the two messages tell a repeat from such a pair.
    if (!seen[index].empty()) {
      if (seen[index] == name) throw UsageError("flag --" + name + " given twice");
      throw UsageError("flags --" + seen[index] + " and --" + name + " set the same option; give one");
    }
    seen[index] = name;
    if (spec->is_switch) {
      if (inline_value) throw UsageError("flag --" + name + " takes no value");
    } else if (!inline_value) {
      if (i + 1 >= args.size()) throw UsageError("flag --" + name + " needs a value");
      // The next word is taken whatever it looks like, so a negative number needs no '='.
      // Advancing i keeps it from being read again as an argument.
      value = args[++i];
    }
    out.push_back({index, Given{spec, "--" + name, value}});
  }
  return out;
}

// Copies the arguments without the options in `names`, which must hold main names: an option given
// by an alias is matched through its spec. Unknown flags are kept rather than refused. Dropping
// "nproc" from "--nproc 2 --threads 4" leaves "--threads 4".
Args strip(const std::vector<const OptionSpec*>& specs, const Args& args, const std::vector<std::string>& names) {
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      const std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
      size_t index = 0;
      const OptionSpec* spec = find(specs, name, &index);
      bool drop = false;
      for (const auto& n : names) drop = drop || (spec && spec->name == n);
      if (drop) {
        // With '=' the value is in the same word; otherwise the next word must go too, or it would
        // remain as a stray argument.
        if (!spec->is_switch && a.find('=') == std::string::npos) ++i;  // its value
        continue;
      }
    }
    out.push_back(a);
  }
  return out;
}

// An option without choices accepts any text, including an empty one.
void parse_into(const Given& g, std::string& out) {
  if (!g.spec->choices.empty()) {
    bool ok = false;
    for (const auto& c : g.spec->choices) ok = ok || c.first == g.value;
    if (!ok)
      throw UsageError(str_cat("flag ", g.flag, " must be ", quoted_list(g.spec->choices), ", got '", g.value, "'"));
  }
  out = g.value;
}

void parse_into(const Given& g, double& out) {
  size_t pos = 0;
  double x = 0;
  try {
    x = std::stod(g.value, &pos);
  } catch (const std::exception&) {
    // Zero marks text that std::stod refused. The check below adds partly read text ("1.5x" stops
    // at 3 of 4 characters), infinity and NaN, so all of them get one message, and `out` is set
    // only by a finite number.
    pos = 0;
  }
  if (pos == 0 || pos != g.value.size() || !std::isfinite(x))
    throw UsageError(str_cat("flag ", g.flag, " expects a number, got '", g.value, "'"));
  out = x;
}

void parse_into(const Given& g, std::optional<double>& out) {
  double x = 0;
  parse_into(g, x);
  out = x;
}

// The spec's min and max apply to each element, not to the length of the list; a missing bound
// leaves that side open.
void parse_into(const Given& g, std::vector<int64_t>& out) {
  auto fail = [&]() -> void {
    throw UsageError(str_cat("flag ", g.flag, " expects comma-separated integers, got '", g.value, "'"));
  };
  const int64_t lo = g.spec->min.value_or(std::numeric_limits<int64_t>::min());
  const int64_t hi = g.spec->max.value_or(std::numeric_limits<int64_t>::max());
  // A given list replaces the default instead of extending it.
  out.clear();
  std::stringstream ss(g.value);
  for (std::string part; std::getline(ss, part, ',');) out.push_back(signed_in_range(g, part, lo, hi, fail));
  // getline yields no empty last part, so "1,2," would pass without the test for a trailing comma;
  // "1,,2" already failed on its empty middle part. Testing out.empty() first keeps back() off an
  // empty string.
  if (out.empty() || g.value.back() == ',') fail();
}

int64_t parse_signed(const Given& g, int64_t lo, int64_t hi) {
  return signed_in_range(g, g.value, lo, hi, [&]() -> void {
    throw UsageError(str_cat("flag ", g.flag, " expects an integer, got '", g.value, "'"));
  });
}

// Parses the digits apart from the sign, so the whole uint64_t range is available and "-0" is
// accepted as 0.
uint64_t parse_unsigned(const Given& g, uint64_t lo, uint64_t hi) {
  const auto parts = integer_text(g.value);
  if (!parts) throw UsageError(str_cat("flag ", g.flag, " expects an integer, got '", g.value, "'"));
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(parts->second.data(), parts->second.data() + parts->second.size(), v);
  // Comes before the upper limit so that a huge negative number is reported as too low, not too
  // high.
  if (parts->first && (ec != std::errc() || v != 0)) below(g, static_cast<int64_t>(lo), g.value);
  if (ec == std::errc::result_out_of_range || v > hi) above(g, hi, g.value);
  if (v < lo) below(g, static_cast<int64_t>(lo), g.value);
  return v;
}

std::string show(const std::string& v) { return v; }

// Stream formatting keeps six significant digits, so 1234567 shows as 1.23457e+06; this is text
// for display.
std::string show(double v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// No value becomes an empty string, which the help text prints as "none"; an empty list below ends
// the same way.
std::string show(const std::optional<double>& v) { return v ? show(*v) : std::string(); }

std::string show(const std::vector<int64_t>& v) {
  std::string out;
  for (auto x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
  return out;
}

namespace {

// The help as JSON (VORLEN_HELP_FORMAT=json): the table, and the text it renders to.
std::string help_json(const std::string& usage, const std::string& description,
                      const std::vector<const OptionSpec*>& specs, const std::vector<std::string>& defaults,
                      const OptionSpec* positional, const std::string& text) {
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (size_t i = 0; i < specs.size(); ++i) {
    const OptionSpec& s = *specs[i];
    nlohmann::ordered_json o = {{"name", s.name},        {"aliases", s.aliases}, {"metavar", s.metavar},
                                {"switch", s.is_switch}, {"section", s.section}, {"required", s.required}};
    // An explicit default text wins over the rendered value. A switch or a required option without
    // one gets no "default" key at all.
    if (s.default_text)
      o["default"] = *s.default_text;
    else if (!s.is_switch && !s.required)
      o["default"] = defaults[i];
    nlohmann::ordered_json choices = nlohmann::ordered_json::array();
    for (const auto& c : s.choices) choices.push_back(c.first);
    o["choices"] = choices;
    options.push_back(o);
  }
  nlohmann::ordered_json j = {{"usage", usage}, {"description", description}, {"options", options}};
  if (positional) j["positionals"] = positional->name;
  j["text"] = text;
  return json_dump(j) + "\n";
}

}  // namespace

// defaults[i] must be the rendered default of specs[i]. JSON is chosen only by the exact value
// "json"; any other value, or none, gives plain text.
std::string render_help(const std::string& usage, const std::string& description,
                        const std::vector<const OptionSpec*>& specs, const std::vector<std::string>& defaults,
                        const OptionSpec* positional) {
  const char* format = std::getenv("VORLEN_HELP_FORMAT");
  if (format && std::string(format) == "json") {
    const std::string text = render_help_text(usage, description, specs, defaults, positional);
    return help_json(usage, description, specs, defaults, positional, text);
  }
  return render_help_text(usage, description, specs, defaults, positional);
}

std::string render_help_text(const std::string& usage, const std::string& description,
                             const std::vector<const OptionSpec*>& specs, const std::vector<std::string>& defaults,
                             const OptionSpec* positional) {
  std::ostringstream os;
  if (!usage.empty()) os << "usage: " << usage << "\n";
  if (!description.empty()) os << description << "\n";
  const std::string indent(kHelpColumn, ' ');
  if (positional) {
    os << "\narguments:\n";
    const std::string name = "  " + positional->name + "...";
    // Pads to the help column, or by two spaces when the name is too long: "  FILE..." is 9
    // characters and gets 25 spaces.
    os << name << std::string(name.size() + 2 > kHelpColumn ? 2 : kHelpColumn - name.size(), ' ');
    const auto lines = wrap(positional->help, kWidth - kHelpColumn);
    for (size_t l = 0; l < lines.size(); ++l) os << (l > 0 ? indent : "") << lines[l] << "\n";
  }
  // Differs from the empty section name, so that options without a section still get their
  // "options:" heading. A heading is printed whenever the section changes, so specs of one section
  // must be adjacent or it repeats.
  std::string section = "\x01";  // no section yet
  for (size_t i = 0; i < specs.size(); ++i) {
    const OptionSpec& s = *specs[i];
    if (s.section != section) {
      section = s.section;
      os << "\n" << (section.empty() ? "options" : section) << ":\n";
    }
    std::string flag = "  --" + s.name + (s.metavar.empty() ? "" : " " + s.metavar);
    // At least two spaces must separate flag and help. "  --max-shard-size SIZE" is 23 characters
    // and is padded by 11; from 33 on, the help starts on the next line.
    if (flag.size() + 2 > kHelpColumn)
      os << flag << "\n" << indent;
    else
      os << flag << std::string(kHelpColumn - flag.size(), ' ');
    std::string suffix;
    if (s.default_text)
      suffix = "(default: " + *s.default_text + ")";
    else if (s.required)
      suffix = "(required)";
    else if (!s.is_switch)
      suffix = "(default: " + (defaults[i].empty() ? std::string("none") : defaults[i]) + ")";
    // The default stays on one line: its spaces do not break while wrapping.
    std::replace(suffix.begin(), suffix.end(), ' ', '\x1f');
    auto lines = wrap(suffix.empty() ? s.help : s.help + " " + suffix, kWidth - kHelpColumn);
    for (size_t l = 0; l < lines.size(); ++l) {
      std::replace(lines[l].begin(), lines[l].end(), '\x1f', ' ');
      os << (l > 0 ? indent : "") << lines[l] << "\n";
    }
    size_t width = 0;
    for (const auto& c : s.choices) width = std::max(width, c.first.size());
    // The 4 is two spaces before the choice and two after the longest one, so continuation lines
    // start under the first line's text.
    const std::string choice_indent = indent + std::string(width + 4, ' ');
    for (const auto& c : s.choices) {
      // Choices without a description are left out here. For the others wrap() returns at least
      // one line, which parts[0] relies on.
      if (c.second.empty()) continue;
      const auto parts = wrap(c.second, kWidth - choice_indent.size());
      os << indent << "  " << c.first << std::string(width + 2 - c.first.size(), ' ') << parts[0] << "\n";
      for (size_t l = 1; l < parts.size(); ++l) os << choice_indent << parts[l] << "\n";
    }
    for (const auto& a : s.aliases) os << indent << "also accepted as --" << a << "\n";
  }
  os << "\n" << kEveryCommand << "\n";
  return os.str();
}

}  // namespace detail
}  // namespace vorlen::tools
