// Built-in filters, tests, functions and methods of chat templates, as Jinja2 (and, for tojson,
// raise_exception and strftime_now, Hugging Face's environment) defines them. Case changes touch
// ASCII letters only.
#include <locale.h>
#include <wctype.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "vorlen/text/template_ast.h"
#include "vorlen/text/template_ops.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

// Ids start at 0 in each of the four enums, so an id has a meaning only together with its table.
// The enums are unscoped and share one namespace, so their enumerators must differ: kFloatTest
// stands beside kFloat.
enum Filter {
  kAbs,
  kCapitalize,
  kLength,
  kDefault,
  kFirst,
  kFloat,
  kInt,
  kItems,
  kJoin,
  kLast,
  kList,
  kLower,
  kMap,
  kReject,
  kRejectAttr,
  kReplace,
  kReverse,
  kSafe,
  kSelect,
  kSelectAttr,
  kString,
  kSum,
  kTitle,
  kToJson,
  kTrim,
  kUnique,
  kUpper,
};

// Several spellings may map to one id, and find_in() scans linearly, so sorting is not needed.
// Order still matters among aliases: name_of() returns the first match, so a message about
// `length` says "count" and one about `default` says "d".
const std::pair<const char*, int> kFilters[] = {
    {"abs", kAbs},
    {"capitalize", kCapitalize},
    {"count", kLength},
    {"d", kDefault},
    {"default", kDefault},
    {"first", kFirst},
    {"float", kFloat},
    {"int", kInt},
    {"items", kItems},
    {"join", kJoin},
    {"last", kLast},
    {"length", kLength},
    {"list", kList},
    {"lower", kLower},
    {"map", kMap},
    {"reject", kReject},
    {"rejectattr", kRejectAttr},
    {"replace", kReplace},
    {"reverse", kReverse},
    {"safe", kSafe},
    {"select", kSelect},
    {"selectattr", kSelectAttr},
    {"string", kString},
    {"sum", kSum},
    {"title", kTitle},
    {"tojson", kToJson},
    {"trim", kTrim},
    {"unique", kUnique},
    {"upper", kUpper},
};

enum Test {
  kBoolean,
  kDefined,
  kDivisibleBy,
  kEq,
  kEven,
  kFalse,
  kFloatTest,
  kGe,
  kGt,
  kIn,
  kInteger,
  kIterable,
  kLe,
  kLowerTest,
  kLt,
  kMapping,
  kNe,
  kNone,
  kNumber,
  kOdd,
  kSequence,
  kStringTest,
  kTrue,
  kUndefined,
  kUpperTest,
};

const std::pair<const char*, int> kTests[] = {
    {"boolean", kBoolean},
    {"defined", kDefined},
    {"divisibleby", kDivisibleBy},
    {"eq", kEq},
    {"equalto", kEq},
    {"==", kEq},
    {"even", kEven},
    {"false", kFalse},
    {"float", kFloatTest},
    {"ge", kGe},
    {">=", kGe},
    {"gt", kGt},
    {"greaterthan", kGt},
    {">", kGt},
    {"in", kIn},
    {"integer", kInteger},
    {"iterable", kIterable},
    {"le", kLe},
    {"<=", kLe},
    {"lower", kLowerTest},
    {"lt", kLt},
    {"lessthan", kLt},
    {"<", kLt},
    {"mapping", kMapping},
    {"ne", kNe},
    {"!=", kNe},
    {"none", kNone},
    {"number", kNumber},
    {"odd", kOdd},
    {"sequence", kSequence},
    {"string", kStringTest},
    {"true", kTrue},
    {"undefined", kUndefined},
    {"upper", kUpperTest},
};

enum Function { kRange, kNamespace, kDict, kRaiseException, kStrftimeNow };

const std::pair<const char*, int> kFunctions[] = {
    {"range", kRange},
    {"namespace", kNamespace},
    {"dict", kDict},
    {"raise_exception", kRaiseException},
    {"strftime_now", kStrftimeNow},
};

enum Method {
  kStrip,
  kLstrip,
  kRstrip,
  kSplit,
  kRsplit,
  kStartswith,
  kEndswith,
  kUpperMethod,
  kLowerMethod,
  kTitleMethod,
  kCapitalizeMethod,
  kReplaceMethod,
  kJoinMethod,
  kFind,
  kCount,
  kSplitlines,
  kGet,
  kItemsMethod,
  kKeys,
  kValues,
  kCycle,
};

// `receiver` is the kind of value the method belongs to; bound_method() compares it with the value
// at hand, while find_method() looks at the name alone.
struct MethodInfo {
  const char* name;
  int id;
  TemplateValue::Kind receiver;
};

const MethodInfo kMethods[] = {
    {"strip", kStrip, TemplateValue::Kind::String},
    {"lstrip", kLstrip, TemplateValue::Kind::String},
    {"rstrip", kRstrip, TemplateValue::Kind::String},
    {"split", kSplit, TemplateValue::Kind::String},
    {"rsplit", kRsplit, TemplateValue::Kind::String},
    {"startswith", kStartswith, TemplateValue::Kind::String},
    {"endswith", kEndswith, TemplateValue::Kind::String},
    {"upper", kUpperMethod, TemplateValue::Kind::String},
    {"lower", kLowerMethod, TemplateValue::Kind::String},
    {"title", kTitleMethod, TemplateValue::Kind::String},
    {"capitalize", kCapitalizeMethod, TemplateValue::Kind::String},
    {"replace", kReplaceMethod, TemplateValue::Kind::String},
    {"join", kJoinMethod, TemplateValue::Kind::String},
    {"find", kFind, TemplateValue::Kind::String},
    {"count", kCount, TemplateValue::Kind::String},
    {"splitlines", kSplitlines, TemplateValue::Kind::String},
    {"get", kGet, TemplateValue::Kind::Dict},
    {"items", kItemsMethod, TemplateValue::Kind::Dict},
    {"keys", kKeys, TemplateValue::Kind::Dict},
    {"values", kValues, TemplateValue::Kind::Dict},
    {"cycle", kCycle, TemplateValue::Kind::Loop},
};

template <std::size_t N>
int find_in(const std::pair<const char*, int> (&table)[N], std::string_view name) {
  for (const auto& [n, id] : table)
    if (name == n) return id;
  return -1;
}

template <std::size_t N>
const char* name_of(const std::pair<const char*, int> (&table)[N], int id) {
  for (const auto& [n, i] : table)
    if (i == id) return n;
  return "?";
}

/// Arguments bound to parameter names, as Python binds a call.
class Params {
 public:
  // Positional values fill the slots from the left, then each keyword finds its slot by name. A
  // slot left null was not passed. With names {old, new, count}, two positional values and count=1
  // fill slots 0, 1 and 2; an old=... beside them is refused as a second value. The slots point
  // into `args`, which must outlive this object.
  Params(const CallArgs& args, std::string_view what, std::initializer_list<const char*> names)
      : names_(names), values_(names.size(), nullptr) {
    if (args.positional.size() > names_.size()) {
      throw ValueError(
          str_cat(what, "() takes at most ", names_.size(), " arguments (", args.positional.size(), " given)"));
    }
    for (std::size_t k = 0; k < args.positional.size(); ++k) values_[k] = &args.positional[k];
    for (const auto& [key, value] : args.keywords) {
      std::size_t k = 0;
      while (k < names_.size() && key != names_[k]) ++k;
      if (k == names_.size()) throw ValueError(str_cat(what, "() got an unexpected keyword argument '", key, "'"));
      if (values_[k]) throw ValueError(str_cat(what, "() got multiple values for argument '", key, "'"));
      values_[k] = &value;
    }
  }
  const TemplateValue* operator[](std::size_t k) const { return values_[k]; }
  // An explicit none counts as not given here, while operator[] still returns it; callers pick one
  // or the other depending on whether none should mean the default.
  bool given(std::size_t k) const { return values_[k] && !values_[k]->is_none(); }

 private:
  std::vector<const char*> names_;
  std::vector<const TemplateValue*> values_;
};

// Case mappings: Unicode's simple (one-to-one) mappings as the C library's C.UTF-8 locale has
// them, ASCII alone where that locale is missing. Python's full mappings differ for the few
// characters that map to several (ß upper-cases to "SS") and for a final sigma.
locale_t utf8_locale() {
  // Made on the first call and kept for the life of the process. A null result is kept too, so a
  // missing locale is not looked up again.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}
char32_t to_upper(char32_t c) {
  // ASCII is mapped by arithmetic: 'a' is 97 and 97 - 32 = 65 is 'A'. That needs no locale, so it
  // works where utf8_locale() is null.
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  const locale_t l = utf8_locale();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}
char32_t to_lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const locale_t l = utf8_locale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}
char32_t to_title(char32_t c) {
  if (c < 0x80) return to_upper(c);
  const locale_t l = utf8_locale();
  // Title case differs from upper case for a few characters such as the digraph ǆ, which becomes ǅ
  // rather than Ǆ. Where the C library has no such mapping, upper case is used.
  static const wctrans_t title = l ? wctrans_l("totitle", l) : static_cast<wctrans_t>(nullptr);
  return title ? static_cast<char32_t>(towctrans_l(static_cast<wint_t>(c), title, l)) : to_upper(c);
}
bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  const locale_t l = utf8_locale();
  return l && iswlower_l(static_cast<wint_t>(c), l);
}
bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  const locale_t l = utf8_locale();
  return l && iswupper_l(static_cast<wint_t>(c), l);
}
bool is_cased(char32_t c) { return is_lower(c) || is_upper(c); }

// Rewrites each character of s with f(character, index, previous character was cased).
template <class F>
std::string map_case(const std::string& s, F&& f) {
  std::string out;
  out.reserve(s.size());
  bool prev_cased = false;
  // next_code_point() moves `i` past the character it reads, so the loop header advances only the
  // character index k. prev_cased looks at the source character, not at what f returned for it.
  for (std::size_t i = 0, k = 0; i < s.size(); ++k) {
    const char32_t c = next_code_point(s, i);
    append_utf8(out, f(c, k, prev_cased));
    prev_cased = is_cased(c);
  }
  return out;
}

std::string upper(const std::string& s) {
  return map_case(s, [](char32_t c, std::size_t, bool) { return to_upper(c); });
}
std::string lower(const std::string& s) {
  return map_case(s, [](char32_t c, std::size_t, bool) { return to_lower(c); });
}
std::string capitalize(const std::string& s) {
  return map_case(s, [](char32_t c, std::size_t k, bool) { return k == 0 ? to_title(c) : to_lower(c); });
}
// str.title(): a cased character after an uncased one is title case, any other lower case.
std::string title_method(const std::string& s) {
  // An apostrophe is uncased and so restarts the word: "it's" gives "It'S" here, while
  // title_filter() gives "It's".
  return map_case(s, [](char32_t c, std::size_t, bool prev_cased) { return prev_cased ? to_lower(c) : to_title(c); });
}
// The title filter: each word, after runs of whitespace and - ( { [ <, has its first character
// upper case and the rest lower case.
std::string title_filter(const std::string& s) {
  // Captured by reference, so the flag carries over between the calls that map_case() makes in
  // order; "foo-bar (baz" gives "Foo-Bar (Baz".
  bool word_start = true;
  return map_case(s, [&](char32_t c, std::size_t, bool) {
    if (is_py_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<') {
      word_start = true;
      return c;
    }
    const char32_t r = word_start ? to_upper(c) : to_lower(c);
    word_start = false;
    return r;
  });
}

// Filters take a value of whatever kind by turning it into text first, under the budget's byte
// limit; the string methods read self.as_string() directly because bound_method() has checked the
// kind.
std::string soft_str(const TemplateValue& v, RenderBudget& budget) { return py_str(v, budget.max_bytes()); }

void no_arguments(const CallArgs& args, const char* name) { Params check(args, name, {}); }

// A null pointer means the argument was not passed, so a required string needs no check of its own
// at the call. The result refers to the caller's value and lives only as long as that does.
const std::string& string_arg(const TemplateValue* v, const char* what) {
  if (!v || !v->is_string()) {
    throw ValueError(str_cat(what, " must be a string, not ", v ? py_type_name(*v) : "nothing"));
  }
  return v->as_string();
}

int64_t int_arg(const TemplateValue* v, const char* what) {
  if (!v || !v->is_integer()) {
    throw ValueError(str_cat(what, " must be an integer, not ", v ? py_type_name(*v) : "nothing"));
  }
  return v->as_int();
}

// ---- string operations with Python's semantics ----

// Strips characters of `chars` (code points), or Python whitespace when null.
std::string strip(const std::string& s, const std::string* chars, bool left, bool right) {
  // The set is decoded to code points so that a multi-byte character is stripped whole; matching
  // bytes could cut one in half. An empty set strips nothing, unlike a null `chars`.
  std::vector<char32_t> set;
  if (chars) {
    for (std::size_t i = 0; i < chars->size();) set.push_back(next_code_point(*chars, i));
  }
  auto strippable = [&](char32_t c) {
    return chars ? std::find(set.begin(), set.end(), c) != set.end() : is_py_space(c);
  };
  std::size_t b = 0, e = s.size();
  if (left) {
    while (b < e) {
      std::size_t j = b;
      if (!strippable(next_code_point(s, j))) break;
      b = j;
    }
  }
  if (right) {
    while (e > b) {
      std::size_t j = e;
      if (!strippable(prev_code_point(s, j))) break;
      e = j;
    }
  }
  return s.substr(b, e - b);
}

// Next whitespace boundary helpers over UTF-8.
bool space_at(const std::string& s, std::size_t i, std::size_t& next) {
  next = i;
  return is_py_space(next_code_point(s, next));
}

// Splits as str.split() without a separator: a run of whitespace counts as one break and no empty
// piece comes out. A negative maxsplit means no limit. With " a b c " and maxsplit 1 the loop
// takes "a", and the rest becomes "b c ", its trailing space kept.
std::vector<std::string> split_whitespace(const std::string& s, int64_t maxsplit) {
  std::vector<std::string> out;
  std::size_t i = 0, n;
  const std::size_t len = s.size();
  while (maxsplit != 0) {
    while (i < len && space_at(s, i, n)) i = n;
    if (i == len) break;
    const std::size_t j = i;
    while (i < len && !space_at(s, i, n)) i += utf8_length(static_cast<unsigned char>(s[i]));
    out.push_back(s.substr(j, i - j));
    if (maxsplit > 0) --maxsplit;
  }
  // Text is left here only when maxsplit ran out: the break before the rest is dropped, and a rest
  // of whitespace alone adds no piece.
  if (i < len) {
    while (i < len && space_at(s, i, n)) i = n;
    if (i < len) out.push_back(s.substr(i));
  }
  return out;
}

// The mirror of split_whitespace(), walking back from the end; pieces are gathered last to first
// and turned round before the return. " a b c" with maxsplit 1 gives " a b" and "c", the leading
// space kept.
std::vector<std::string> rsplit_whitespace(const std::string& s, int64_t maxsplit) {
  std::vector<std::string> out;
  std::size_t i = s.size();
  auto space_before = [&](std::size_t at, std::size_t& prev) {
    prev = at;
    return is_py_space(prev_code_point(s, prev));
  };
  std::size_t p;
  while (maxsplit != 0) {
    while (i > 0 && space_before(i, p)) i = p;
    if (i == 0) break;
    const std::size_t j = i;
    while (i > 0 && !space_before(i, p)) i = p;
    out.push_back(s.substr(i, j - i));
    if (maxsplit > 0) --maxsplit;
  }
  if (i > 0) {
    while (i > 0 && space_before(i, p)) i = p;
    if (i > 0) out.push_back(s.substr(0, i));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> split_on(const std::string& s, const std::string& sep, int64_t maxsplit, bool from_right) {
  // An empty separator would match at each position without moving forward, so it is refused as
  // Python does.
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> out;
  if (!from_right) {
    std::size_t b = 0;
    for (std::size_t at; maxsplit != 0 && (at = find_text(s, sep, b)) != std::string::npos; b = at + sep.size()) {
      out.push_back(s.substr(b, at - b));
      if (maxsplit > 0) --maxsplit;
    }
    // The remainder is added even when empty, so "a," split on "," gives "a" and "", and an empty
    // text gives one empty piece.
    out.push_back(s.substr(b));
    return out;
  }
  // From the right: the reversed text split on the reversed separator, each piece reversed back.
  auto parts = split_on(std::string(s.rbegin(), s.rend()), std::string(sep.rbegin(), sep.rend()), maxsplit, false);
  // "a,b,c" with maxsplit 1 was split as "c,b,a" into "c" and "b,a"; reversing the bytes of each
  // piece and then the order gives "a,b" and "c". The second reversal also restores the bytes of
  // multi-byte characters.
  for (auto& p : parts) std::reverse(p.begin(), p.end());
  std::reverse(parts.begin(), parts.end());
  return parts;
}

std::string replace(const std::string& s, const std::string& old, const std::string& with, int64_t count,
                    RenderBudget& budget) {
  std::string out;
  auto add = [&](std::string_view piece) {
    // The size is reported before the append, so the budget sees it before the memory is used; a
    // short `old` with a long `with` can multiply the input.
    budget.build(out.size() + piece.size());
    out += piece;
  };
  if (old.empty()) {
    // Python inserts `with` before every character and at the end.
    const auto chars = characters(s);
    std::size_t k = 0;
    // A negative count goes further below zero and does not end the loop. For "abc", "-" and count
    // 2 this adds "-a-b", and the last loop adds "c"; without a limit the result is "-a-b-c-".
    for (; k < chars.size() && count != 0; ++k, --count) {
      add(with);
      add(chars[k]);
    }
    if (count != 0) add(with);
    for (; k < chars.size(); ++k) add(chars[k]);
    return out;
  }
  std::size_t b = 0;
  // The search resumes after the replaced text, so matches do not overlap and inserted text is not
  // searched: "aaa" with "aa" to "a" gives "aa".
  for (std::size_t at; count != 0 && (at = find_text(s, old, b)) != std::string::npos; b = at + old.size(), --count) {
    add(std::string_view(s).substr(b, at - b));
    add(with);
  }
  add(std::string_view(s).substr(b));
  return out;
}

std::vector<std::string> splitlines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t b = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    const bool brk = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
                     c == 0x2028 || c == 0x2029;
    if (!brk) continue;
    out.push_back(s.substr(b, at - b));
    // A \r\n pair is one boundary; without this step it would leave an empty line between its
    // halves.
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    b = i;
  }
  // A text that ends in a line break gives no empty last piece: "a\n" is one line, and "a\n\n" is
  // "a" and "".
  if (b < s.size()) out.push_back(s.substr(b));
  return out;
}

TemplateValue strings(std::vector<std::string> parts) {
  std::vector<TemplateValue> items;
  items.reserve(parts.size());
  for (auto& p : parts) items.push_back(TemplateValue::string(std::move(p)));
  return TemplateValue::list(std::move(items));
}

// The digits of a Python number literal with its underscores (each between two digits)
// removed, or nullopt when an underscore stands elsewhere.
std::optional<std::string> without_underscores(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out += s[i];
      continue;
    }
    auto digit = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
    // Both neighbours must exist and pass the test above, so "_1", "1_" and "1__0" are refused
    // while "1_000" becomes "1000".
    if (i == 0 || i + 1 == s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) return std::nullopt;
  }
  return out;
}

// int() of a string as Python parses it (" -3 ", "1_000"): the value, or nullopt for text that
// is no integer. Throws for an integer beyond 64 bits.
std::optional<int64_t> parse_py_int(const std::string& text, int64_t base) {
  const auto s = without_underscores(strip(text, nullptr, true, true));
  // A base out of range is reported like text that is no integer, so the int filter goes on to its
  // float reading and then to the fallback.
  if (!s || base < 2 || base > 36) return std::nullopt;
  std::size_t i = 0;
  const bool negative = !s->empty() && (*s)[0] == '-';
  if (!s->empty() && ((*s)[0] == '+' || (*s)[0] == '-')) ++i;
  if (i >= s->size()) return std::nullopt;
  uint64_t v = 0;
  // The magnitude is gathered unsigned, with room for one more when negative, since int64_t
  // reaches from -9223372036854775808 to 9223372036854775807.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  for (; i < s->size(); ++i) {
    const char c = (*s)[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10 : 99;
    if (d >= base) return std::nullopt;
    // The test v * base + d <= limit, rearranged so that it cannot overflow. In base 10 with v =
    // 922337203685477580, d = 7 passes, as (limit - 7) / 10 equals v; d = 8 gives one less and
    // throws for a positive number.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      throw ValueError(str_cat("integer '", text.substr(0, 40), "' does not fit in 64 bits"));
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Negated while unsigned, where wrapping is defined, so a magnitude of 2^63 becomes INT64_MIN
  // without a signed overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// float() of a string as Python parses it ("1.5", " 2e3 ", "-inf", "1_0.5"), or nullopt.
std::optional<double> parse_py_float(const std::string& text) {
  const auto s = without_underscores(strip(text, nullptr, true, true));
  if (!s || s->empty()) return std::nullopt;
  const std::string l = lower(*s);
  const bool sign = l[0] == '-' || l[0] == '+';
  const std::string body = sign ? l.substr(1) : l;
  if (body == "inf" || body == "infinity") return l[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  // digits [. digits] [e [sign] digits], with a digit somewhere before the exponent
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // `digits` counts both sides of the point, so "1." and ".5" pass while "." and "e5" do not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t e = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == e) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return py_float_parse(*s);
}

// int() of a float: truncated; NaN is no integer (nullopt); infinities and values beyond 64
// bits throw, as Python cannot give them (or gives a big integer).
std::optional<int64_t> float_to_int(double d) {
  if (std::isnan(d)) return std::nullopt;
  if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
  const double t = std::trunc(d);
  // 2^63 as a double is exact and one above the largest int64_t, hence the strict upper bound,
  // while -2^63 itself fits. Outside this range the cast would be undefined.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
    throw ValueError(str_cat("integer ", py_float_repr(t), " does not fit in 64 bits"));
  }
  return static_cast<int64_t>(t);
}

// An attribute path "a.b.0" as Jinja's make_attrgetter follows it.
TemplateValue attribute_path(const TemplateValue& item, const std::string& path, RenderBudget& budget) {
  TemplateValue v = item;
  std::size_t b = 0;
  // Each round looks up one part in the result of the last: "a.b.0" takes item a, then b, then
  // index 0. A path without a dot is a single lookup.
  for (;;) {
    const std::size_t dot = path.find('.', b);
    const std::string part = path.substr(b, dot == std::string::npos ? std::string::npos : dot - b);
    int64_t index = 0;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), index);
    // A part is an index only when from_chars() used all of it, so "0" is an index and "0x" a key;
    // digits beyond 64 bits also stay a key.
    if (!part.empty() && r.ec == std::errc() && r.ptr == part.data() + part.size()) {
      v = get_item(v, TemplateValue::integer(index), budget);
    } else {
      v = get_item(v, TemplateValue::string(part), budget);
    }
    if (dot == std::string::npos) return v;
    b = dot + 1;
  }
}

CallArgs rest_of(const CallArgs& args, std::size_t skip) {
  CallArgs out;
  // Clamped because skip may lie past the end: selectattr('x') has one positional argument and
  // asks to skip two. Keywords are passed on whole.
  out.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(std::min(skip, args.positional.size())),
                        args.positional.end());
  out.keywords = args.keywords;
  return out;
}

// select / reject / selectattr / rejectattr.
TemplateValue select_items(const TemplateValue& seq, const CallArgs& args, bool by_attribute, bool keep,
                           RenderBudget& budget) {
  std::size_t at = 0;
  std::string attribute;
  if (by_attribute) {
    if (args.positional.empty()) throw ValueError("selectattr() and rejectattr() need an attribute");
    attribute = string_arg(&args.positional[0], "the attribute");
    at = 1;
  }
  int test = -1;
  if (args.positional.size() > at) {
    const std::string& name = string_arg(&args.positional[at], "the test name");
    test = find_test(name);
    if (test < 0) throw ValueError(str_cat("no test named '", name, "'"));
  }
  // Made once, outside the loop; with selectattr('n', 'gt', 3) the attribute and the test name are
  // skipped and the test receives 3. An unknown test name has thrown by now, even if the sequence
  // is empty.
  const CallArgs test_args = rest_of(args, at + 1);
  std::vector<TemplateValue> out;
  if (!seq.truthy()) return TemplateValue::iterator({});  // Jinja skips a false sequence
  for (const TemplateValue& item : iterate(seq, budget)) {
    budget.step();
    const TemplateValue subject = by_attribute ? attribute_path(item, attribute, budget) : item;
    const bool pass = test < 0 ? subject.truthy() : apply_test(test, subject, test_args, budget);
    if (pass == keep) out.push_back(item);
  }
  return TemplateValue::iterator(std::move(out));
}

// Two forms: with no positional argument the call is map(attribute=..., default=...), otherwise
// the first argument names a filter and the rest go to it. A false sequence returns before the
// arguments are checked; select_items() does it the other way round.
TemplateValue map_items(const TemplateValue& seq, const CallArgs& args, RenderBudget& budget) {
  std::vector<TemplateValue> out;
  if (!seq.truthy()) return TemplateValue::iterator({});  // Jinja skips a false sequence
  if (args.positional.empty()) {
    const Params p(args, "map", {"attribute", "default"});
    const std::string& attribute = string_arg(p[0], "map()'s attribute");
    for (const TemplateValue& item : iterate(seq, budget)) {
      budget.step();
      TemplateValue v = attribute_path(item, attribute, budget);
      // The default replaces undefined only; an attribute that is none stays none.
      out.push_back(v.is_undefined() && p[1] ? *p[1] : v);
    }
    return TemplateValue::iterator(std::move(out));
  }
  const std::string& name = string_arg(&args.positional[0], "the filter name");
  const int filter = find_filter(name);
  if (filter < 0) throw ValueError(str_cat("no filter named '", name, "'"));
  const CallArgs filter_args = rest_of(args, 1);
  for (const TemplateValue& item : iterate(seq, budget)) {
    budget.step();
    out.push_back(apply_filter(filter, item, filter_args, budget));
  }
  return TemplateValue::iterator(std::move(out));
}

TemplateValue to_json(const TemplateValue& v, const CallArgs& args, RenderBudget& budget) {
  // The order of the names matters, since positional arguments bind by it. The options below hold
  // pointers into `args`, so they must not outlive this call.
  const Params p(args, "tojson", {"ensure_ascii", "indent", "separators", "sort_keys"});
  JsonDumpOptions o;
  o.max_bytes = budget.max_bytes();
  if (p[0]) o.ensure_ascii = p[0]->truthy();
  // The indent may be a string or a number, as in Python's json.dumps; a negative number is raised
  // to 0, and none leaves the option as it was.
  if (p.given(1)) {
    if (p[1]->is_string()) {
      o.indent_text = &p[1]->as_string();
    } else {
      o.indent = std::max<int64_t>(0, int_arg(p[1], "tojson()'s indent"));
    }
  }
  if (p.given(2)) {
    if (!p[2]->is_sequence() || p[2]->as_list().items.size() != 2) {
      throw ValueError("tojson()'s separators must be a pair of strings");
    }
    o.item_separator = &string_arg(&p[2]->as_list().items[0], "a separator");
    o.key_separator = &string_arg(&p[2]->as_list().items[1], "a separator");
  }
  if (p[3]) o.sort_keys = p[3]->truthy();
  std::string text = py_json_dumps(v, o);
  budget.build(text.size());
  return TemplateValue::string(std::move(text));
}

TemplateValue reversed(const TemplateValue& v, RenderBudget& budget) {
  if (v.is_string()) {
    auto chars = characters(v.as_string());
    std::string out;
    out.reserve(v.as_string().size());
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return TemplateValue::string(std::move(out));
  }
  // Jinja returns an iterator, or, for what cannot run backwards (an iterator), a list.
  const bool from_iterator = v.is_list() && v.as_list().iterator;
  auto items = iterate(v, budget);
  std::reverse(items.begin(), items.end());
  return from_iterator ? TemplateValue::list(std::move(items)) : TemplateValue::iterator(std::move(items));
}

// Needs a dict: as_dict() is read without a check, which the items filter makes itself and
// bound_method() makes for the method.
TemplateValue items_of(const TemplateValue& d) {
  std::vector<TemplateValue> out;
  for (const auto& [k, v] : d.as_dict().entries)
    out.push_back(TemplateValue::list({TemplateValue::string(k), v}, true));
  return TemplateValue::list(std::move(out));
}

// Code-point index of byte offset `at` in s.
int64_t char_index(const std::string& s, std::size_t at) {
  int64_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). In "éa" the byte offset of
  // "a" is 2, and only 0xC3 counts before it, so its index is 1. `at` must not be past the end of
  // s.
  for (std::size_t i = 0; i < at; ++i) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  return n;
}

// str.islower() / str.isupper(): some cased character, and every cased one of that case alone
// (a title-case character is neither).
bool has_cased(const std::string& s, bool want_lower) {
  bool cased = false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    const bool lo = is_lower(c), up = is_upper(c);
    // Uncased characters are passed over, so "a1" is lower; a text without cased characters, such
    // as "12", gives false in both directions.
    if (!lo && !up) continue;
    if (want_lower ? (!lo || up) : (!up || lo)) return false;
    cased = true;
  }
  return cased;
}

}  // namespace

int find_filter(std::string_view name) { return find_in(kFilters, name); }
int find_test(std::string_view name) { return find_in(kTests, name); }
int find_function(std::string_view name) { return find_in(kFunctions, name); }
int find_method(std::string_view name) {
  for (const MethodInfo& m : kMethods)
    if (name == m.name) return m.id;
  return -1;
}
bool is_unsupported_jinja_function(std::string_view name) {
  return name == "lipsum" || name == "cycler" || name == "joiner";
}

// Pairs the value with the method's id for a later call_method(), which relies on this match of
// kinds when it reads self as a string, dict or loop. A mismatch, such as `keys` on a string,
// gives a default-made value.
TemplateValue bound_method(const TemplateValue& self, std::string_view name) {
  for (const MethodInfo& m : kMethods)
    if (name == m.name && self.kind() == m.receiver) return TemplateValue::method(self, m.id);
  return {};
}

TemplateValue apply_filter(int id, const TemplateValue& v, const CallArgs& args, RenderBudget& budget) {
  // Charged before the work, with cost(v) added to the flat step, so the price of a call depends
  // on its input as well.
  budget.step(1 + cost(v));
  const char* name = name_of(kFilters, id);
  switch (static_cast<Filter>(id)) {
    case kAbs: {
      no_arguments(args, name);
      if (v.is_integer()) {
        // -INT64_MIN has no int64_t value, so negating it would overflow.
        if (v.as_int() == INT64_MIN) throw ValueError("integer overflow in abs()");
        return TemplateValue::integer(v.as_int() < 0 ? -v.as_int() : v.as_int());
      }
      if (v.kind() == TemplateValue::Kind::Float) return TemplateValue::floating(std::fabs(v.as_float()));
      throw ValueError(str_cat("bad operand type for abs(): '", py_type_name(v), "'"));
    }
    case kCapitalize:
      no_arguments(args, name);
      return TemplateValue::string(capitalize(soft_str(v, budget)));
    case kLength:
      no_arguments(args, name);
      return TemplateValue::integer(length(v, budget));
    case kDefault: {
      const Params p(args, name, {"default_value", "boolean"});
      const bool boolean = p[1] && p[1]->truthy();
      // The default replaces undefined only, unless `boolean` is set, when a false value is
      // replaced too: 0|default(5) stays 0, and 0|default(5, true) is 5.
      if (v.is_undefined() || (boolean && !v.truthy())) return p[0] ? *p[0] : TemplateValue::string("");
      return v;
    }
    case kFirst:
    case kLast: {
      no_arguments(args, name);
      if (v.is_string() && !v.as_string().empty()) {
        auto chars = characters(v.as_string());
        return TemplateValue::string(id == kFirst ? chars.front() : chars.back());
      }
      // Jinja's last reverses its input, which a generator cannot do, so the same error is given;
      // first works on an iterator.
      if (id == kLast && v.is_list() && v.as_list().iterator) {
        throw ValueError("'generator' object is not reversible");
      }
      auto items = iterate(v, budget);
      if (items.empty()) return TemplateValue::undefined(str_cat("no ", name, " item, the sequence was empty"));
      return id == kFirst ? items.front() : items.back();
    }
    case kFloat: {
      const Params p(args, name, {"default"});
      const TemplateValue fallback = p[0] ? *p[0] : TemplateValue::floating(0.0);
      // Undefined is an error here and not a reason for the fallback, which serves values that
      // cannot be read as a number.
      if (v.is_undefined()) fail_undefined(v);
      if (v.is_number()) return TemplateValue::floating(v.as_float());
      if (v.is_string()) {
        if (auto d = parse_py_float(v.as_string())) return TemplateValue::floating(*d);
      }
      return fallback;
    }
    case kInt: {
      const Params p(args, name, {"default", "base"});
      const TemplateValue fallback = p[0] ? *p[0] : TemplateValue::integer(0);
      const int64_t base = p[1] ? int_arg(p[1], "int()'s base") : 10;
      if (v.is_undefined()) fail_undefined(v);
      if (v.is_integer()) return TemplateValue::integer(v.as_int());
      // A float is truncated toward zero: -3.7 gives -3. NaN takes the fallback, while infinity
      // and values beyond 64 bits throw from float_to_int().
      if (v.kind() == TemplateValue::Kind::Float) {
        if (auto i = float_to_int(v.as_float())) return TemplateValue::integer(*i);
        return fallback;
      }
      if (v.is_string()) {
        if (auto i = parse_py_int(v.as_string(), base)) return TemplateValue::integer(*i);
        // Text that is no integer gets a second reading as a float, so "3.7" gives 3; the base
        // plays no part in this.
        if (auto d = parse_py_float(v.as_string())) {
          if (auto i = float_to_int(*d)) return TemplateValue::integer(*i);
        }
      }
      return fallback;
    }
    case kItems:
      no_arguments(args, name);
      if (v.is_undefined()) return TemplateValue::iterator({});
      if (!v.is_dict()) throw ValueError(str_cat("can only get item pairs from a mapping, not ", py_type_name(v)));
      return TemplateValue::iterator(items_of(v).as_list().items);
    case kJoin: {
      const Params p(args, name, {"d", "attribute"});
      const std::string sep = p[0] ? soft_str(*p[0], budget) : std::string();
      std::string out;
      bool first = true;
      for (const TemplateValue& item : iterate(v, budget)) {
        const TemplateValue x = p.given(1) ? attribute_path(item, soft_str(*p[1], budget), budget) : item;
        const std::string s = soft_str(x, budget);
        // The separator is counted for the first item as well, so the figure may be a little above
        // the real length but not below it.
        budget.build(out.size() + sep.size() + s.size());
        if (!first) out += sep;
        out += s;
        first = false;
      }
      return TemplateValue::string(std::move(out));
    }
    case kList:
      no_arguments(args, name);
      return TemplateValue::list(iterate(v, budget));
    case kLower:
      no_arguments(args, name);
      return TemplateValue::string(lower(soft_str(v, budget)));
    case kUpper:
      no_arguments(args, name);
      return TemplateValue::string(upper(soft_str(v, budget)));
    case kMap:
      return map_items(v, args, budget);
    case kSelect:
    case kReject:
      return select_items(v, args, false, id == kSelect, budget);
    case kSelectAttr:
    case kRejectAttr:
      return select_items(v, args, true, id == kSelectAttr, budget);
    case kReplace: {
      const Params p(args, name, {"old", "new", "count"});
      if (!p[0] || !p[1]) throw ValueError("replace() needs the old and the new text");
      const int64_t count = p.given(2) ? int_arg(p[2], "replace()'s count") : -1;
      return TemplateValue::string(
          replace(soft_str(v, budget), soft_str(*p[0], budget), soft_str(*p[1], budget), count, budget));
    }
    case kReverse:
      no_arguments(args, name);
      return reversed(v, budget);
    case kSafe:
    case kString:
      no_arguments(args, name);
      return TemplateValue::string(soft_str(v, budget));
    case kSum: {
      const Params p(args, name, {"attribute", "start"});
      // `start` is the initial value, so an empty sequence returns it; adding goes through
      // binary_op(), as the + operator's id there shows.
      TemplateValue total = p[1] ? *p[1] : TemplateValue::integer(0);
      for (const TemplateValue& item : iterate(v, budget)) {
        total = binary_op(static_cast<int>(BinaryOp::Add), total,
                          p.given(0) ? attribute_path(item, soft_str(*p[0], budget), budget) : item, budget);
      }
      return total;
    }
    case kTitle:
      no_arguments(args, name);
      return TemplateValue::string(title_filter(soft_str(v, budget)));
    case kToJson:
      return to_json(v, args, budget);
    case kTrim: {
      const Params p(args, name, {"chars"});
      const std::string* chars = p.given(0) ? &string_arg(p[0], "trim()'s chars") : nullptr;
      return TemplateValue::string(strip(soft_str(v, budget), chars, true, true));
    }
    case kUnique: {
      const Params p(args, name, {"case_sensitive", "attribute"});
      const bool case_sensitive = p[0] && p[0]->truthy();
      std::vector<TemplateValue> out, seen;
      for (const TemplateValue& item : iterate(v, budget)) {
        TemplateValue key = p.given(1) ? attribute_path(item, soft_str(*p[1], budget), budget) : item;
        // Case is folded for the comparison only: from "A", "a", "b" the output is "A", "b", the
        // first spelling kept.
        if (!case_sensitive && key.is_string()) key = TemplateValue::string(lower(key.as_string()));
        // Python keeps the seen keys in a set, so lists and dicts are refused as unhashable;
        // tuples pass.
        if ((key.is_sequence() && !key.as_list().tuple) || key.is_dict()) {
          throw ValueError(str_cat("unhashable type: '", py_type_name(key), "'"));
        }
        // A key is compared with those seen so far, so n distinct items cost about n * n / 2
        // comparisons; the step count grows with the list to charge for that.
        budget.step(seen.size() + 1);
        if (std::any_of(seen.begin(), seen.end(), [&](const TemplateValue& s) { return py_equal(s, key, &budget); }))
          continue;
        seen.push_back(key);
        out.push_back(item);
      }
      return TemplateValue::iterator(std::move(out));
    }
  }
  throw ValueError("unknown filter");
}

bool apply_test(int id, const TemplateValue& v, const CallArgs& args, RenderBudget& budget) {
  budget.step(1 + cost(v));
  using K = TemplateValue::Kind;
  const char* name = name_of(kTests, id);
  // Binds afresh on each call. The returned reference stays valid after p is gone, because p holds
  // pointers into `args` and not copies.
  auto other = [&]() -> const TemplateValue& {
    const Params p(args, name, {"other"});
    if (!p[0]) throw ValueError(str_cat("the test '", name, "' needs an argument"));
    return *p[0];
  };
  // Gives a negative, zero or positive result that the four ordering tests compare with 0.
  // Undefined operands fail first, so that they are not reported as unsupported types.
  auto compare = [&](const char* op) {
    const TemplateValue& b = other();
    if (v.is_undefined()) fail_undefined(v);
    if (b.is_undefined()) fail_undefined(b);
    const auto c = py_compare(v, b, &budget);
    if (!c) {
      throw ValueError(
          str_cat("'", op, "' not supported between instances of '", py_type_name(v), "' and '", py_type_name(b), "'"));
    }
    return *c;
  };
  auto modulo = [&](const TemplateValue& divisor) {
    if (v.is_undefined()) fail_undefined(v);
    return binary_op(static_cast<int>(BinaryOp::Mod), v, divisor, budget);
  };
  const bool takes_argument =
      id == kDivisibleBy || id == kEq || id == kNe || id == kLt || id == kLe || id == kGt || id == kGe || id == kIn;
  // Checked before the switch, so a test without a parameter refuses extra arguments whatever the
  // value is. A new test that takes one has to join the list above.
  if (!takes_argument) no_arguments(args, name);
  switch (static_cast<Test>(id)) {
    case kBoolean:
      return v.kind() == K::Bool;
    case kDefined:
      return !v.is_undefined();
    case kUndefined:
      return v.is_undefined();
    case kNone:
      return v.is_none();
    case kStringTest:
      return v.is_string();
    case kNumber:
      return v.is_number();
    case kInteger:
      // Compares the kind itself, so a boolean is not an integer here.
      return v.kind() == K::Int;
    case kFloatTest:
      return v.kind() == K::Float;
    case kMapping:
      return v.is_dict();
    case kSequence:
      return v.is_undefined() || v.is_string() || v.is_sequence() || v.is_dict();
    case kIterable:
      return v.is_undefined() || v.is_string() || v.is_list() || v.is_dict();
    case kTrue:
      return v.kind() == K::Bool && v.as_bool();
    case kFalse:
      return v.kind() == K::Bool && !v.as_bool();
    case kOdd:
    case kEven:
      return py_equal(modulo(TemplateValue::integer(2)), TemplateValue::integer(id == kOdd ? 1 : 0), &budget);
    case kDivisibleBy:
      return py_equal(modulo(other()), TemplateValue::integer(0), &budget);
    case kEq:
      return py_equal(v, other(), &budget);
    case kNe:
      return !py_equal(v, other(), &budget);
    case kLt:
      return compare("<") < 0;
    case kLe:
      return compare("<=") <= 0;
    case kGt:
      return compare(">") > 0;
    case kGe:
      return compare(">=") >= 0;
    case kIn:
      // The operands swap: the argument is the container and the tested value is what is looked
      // for in it.
      return contains(other(), v, budget);
    case kLowerTest:
    case kUpperTest:
      return has_cased(py_str(v, budget.max_bytes()), id == kLowerTest);
  }
  throw ValueError("unknown test");
}

TemplateValue call_function(int id, const CallArgs& args, RenderBudget& budget) {
  budget.step();
  switch (static_cast<Function>(id)) {
    case kRange: {
      const Params p(args, "range", {"start", "stop", "step"});
      if (!p[0]) throw ValueError("range expected at least 1 argument, got 0");
      // A single argument is the stop: range(5) has start 0 and stop 5. With a second one the
      // first value moves to start, so range(2, 5) has start 2.
      int64_t start = 0, stop = int_arg(p[0], "range()'s stop"), step = 1;
      if (p[1]) {
        start = stop;
        stop = int_arg(p[1], "range()'s stop");
      }
      if (p[2]) step = int_arg(p[2], "range()'s step");
      if (step == 0) throw ValueError("range() arg 3 must not be zero");
      // The length, computed without overflow; the sandbox refuses ranges above 100000 items.
      const long double span =
          step > 0 ? static_cast<long double>(stop) - start : static_cast<long double>(start) - stop;
      // Rounds up so that a partial last step counts: range(1, 8, 3) has span 7, and 7 / 3 rounds
      // up to 3 items, 1, 4 and 7. range(5, 0, -2) has span 5 and gives 5, 3, 1. A stop on the
      // wrong side gives a span of 0 or less and an empty list.
      const long double count = span <= 0 ? 0 : std::ceil(span / std::fabs(static_cast<long double>(step)));
      // Has to come before the count is cast to an integer and before items are built.
      if (count > 100000) {
        throw ValueError("Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
      }
      budget.build(static_cast<std::size_t>(count));
      std::vector<TemplateValue> items;
      for (int64_t k = 0, x = start; k < static_cast<int64_t>(count); ++k, x += step) {
        items.push_back(TemplateValue::integer(x));
      }
      return TemplateValue::list(std::move(items));
    }
    case kNamespace:
    case kDict: {
      const char* what = id == kDict ? "dict" : "namespace";
      if (args.positional.size() > 1) throw ValueError(str_cat(what, "() takes at most 1 positional argument"));
      std::vector<std::pair<std::string, TemplateValue>> entries;
      if (!args.positional.empty()) {
        const TemplateValue& init = args.positional[0];
        if (!init.is_dict()) throw ValueError(str_cat(what, "() takes a mapping, not ", py_type_name(init)));
        // Copies the entries, so the keywords added below do not change the mapping the new object
        // is made from.
        entries = init.as_dict().entries;
      }
      for (const auto& kw : args.keywords) entries.push_back(kw);
      return id == kDict ? TemplateValue::dict(std::move(entries))
                         : TemplateValue::namespace_object(std::move(entries));
    }
    case kRaiseException: {
      const Params p(args, "raise_exception", {"message"});
      throw RaisedError(p[0] ? py_str(*p[0], budget.max_bytes()) : std::string());
    }
    case kStrftimeNow: {
      const Params p(args, "strftime_now", {"format"});
      const std::string& format = string_arg(p[0], "strftime_now()'s format");
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char buf[512];
      // strftime() returns 0 when the result does not fit in the buffer, so an empty format, which
      // also gives 0, is kept apart. Without that it would be reported as too long.
      const std::size_t n = format.empty() ? 0 : std::strftime(buf, sizeof buf, format.c_str(), &local);
      if (n == 0 && !format.empty()) throw ValueError("strftime_now(): the formatted date is too long");
      return TemplateValue::string(std::string(buf, n));
    }
  }
  throw ValueError("unknown function");
}

TemplateValue call_method(const TemplateMethod& m, const CallArgs& args, RenderBudget& budget) {
  budget.step(1 + cost(m.self));
  const TemplateValue& self = m.self;
  const char* name = "?";
  for (const MethodInfo& info : kMethods)
    if (info.id == m.id) name = info.name;
  switch (static_cast<Method>(m.id)) {
    case kStrip:
    case kLstrip:
    case kRstrip: {
      const Params p(args, name, {"chars"});
      const std::string* chars = p.given(0) ? &string_arg(p[0], "the characters to strip") : nullptr;
      // Two flags cover the three methods: strip works on both sides, lstrip leaves the right
      // alone and rstrip the left.
      return TemplateValue::string(strip(self.as_string(), chars, m.id != kRstrip, m.id != kLstrip));
    }
    case kSplit:
    case kRsplit: {
      const Params p(args, name, {"sep", "maxsplit"});
      // -1 is no limit. maxsplit is read through p[1], so an explicit none is refused, while a
      // none separator below selects splitting on whitespace.
      const int64_t maxsplit = p[1] ? int_arg(p[1], "maxsplit") : -1;
      const bool right = m.id == kRsplit;
      budget.build(self.as_string().size());
      if (!p.given(0)) {
        return strings(right ? rsplit_whitespace(self.as_string(), maxsplit)
                             : split_whitespace(self.as_string(), maxsplit));
      }
      return strings(split_on(self.as_string(), string_arg(p[0], "the separator"), maxsplit, right));
    }
    case kStartswith:
    case kEndswith: {
      const Params p(args, name, {"prefix"});
      if (!p[0]) throw ValueError(str_cat(name, "() takes at least 1 argument (0 given)"));
      // A tuple gives several candidates, of which one match is enough; another value becomes a
      // list of one. An empty tuple gives false.
      std::vector<TemplateValue> options =
          p[0]->is_list() && p[0]->as_list().tuple ? p[0]->as_list().items : std::vector<TemplateValue>{*p[0]};
      const std::string& s = self.as_string();
      for (const TemplateValue& o : options) {
        const std::string& x = string_arg(&o, str_cat(name, "()'s argument").c_str());
        // Also guards the subtraction for endswith, which would wrap for a longer candidate.
        if (x.size() > s.size()) continue;
        if (m.id == kStartswith ? s.compare(0, x.size(), x) == 0 : s.compare(s.size() - x.size(), x.size(), x) == 0) {
          return TemplateValue::boolean(true);
        }
      }
      return TemplateValue::boolean(false);
    }
    case kUpperMethod:
      no_arguments(args, name);
      return TemplateValue::string(upper(self.as_string()));
    case kLowerMethod:
      no_arguments(args, name);
      return TemplateValue::string(lower(self.as_string()));
    case kTitleMethod:
      no_arguments(args, name);
      return TemplateValue::string(title_method(self.as_string()));
    case kCapitalizeMethod:
      no_arguments(args, name);
      return TemplateValue::string(capitalize(self.as_string()));
    case kReplaceMethod: {
      const Params p(args, name, {"old", "new", "count"});
      const int64_t count = p[2] ? int_arg(p[2], "replace()'s count") : -1;
      // Unlike the filter, the method does not convert: both texts must be strings, and a missing
      // one is reported by string_arg().
      return TemplateValue::string(replace(self.as_string(), string_arg(p[0], "replace()'s old"),
                                           string_arg(p[1], "replace()'s new"), count, budget));
    }
    case kJoinMethod: {
      const Params p(args, name, {"iterable"});
      if (!p[0]) throw ValueError("join() takes exactly one argument (0 given)");
      std::string out;
      std::size_t k = 0;
      for (const TemplateValue& item : iterate(*p[0], budget)) {
        // As in Python, items are not converted, unlike in the join filter; k gives the position
        // of the refused item in the message.
        if (!item.is_string()) {
          throw ValueError(str_cat("sequence item ", k, ": expected str instance, ", py_type_name(item), " found"));
        }
        budget.build(out.size() + self.as_string().size() + item.as_string().size());
        if (k++) out += self.as_string();
        out += item.as_string();
      }
      return TemplateValue::string(std::move(out));
    }
    case kFind: {
      const Params p(args, name, {"sub"});
      const std::size_t at = find_text(self.as_string(), string_arg(p[0], "find()'s argument"));
      // find_text() gives a byte offset, but Python counts characters, so it is converted; -1
      // means not found.
      return TemplateValue::integer(at == std::string::npos ? -1 : char_index(self.as_string(), at));
    }
    case kCount: {
      const Params p(args, name, {"sub"});
      const std::string& sub = string_arg(p[0], "count()'s argument");
      // Python finds the empty string before each character and at the end, so "abc" gives 4. It
      // is handled apart because the loop below would not move forward by a size of 0.
      if (sub.empty()) return TemplateValue::integer(length(self, budget) + 1);
      int64_t n = 0;
      // Moves past each match, so overlaps are not counted: "aaaa" holds "aa" 2 times.
      for (std::size_t at = find_text(self.as_string(), sub); at != std::string::npos;
           at = find_text(self.as_string(), sub, at + sub.size()))
        ++n;
      return TemplateValue::integer(n);
    }
    case kSplitlines:
      no_arguments(args, name);
      budget.build(self.as_string().size());
      return strings(splitlines(self.as_string()));
    case kGet: {
      const Params p(args, name, {"key", "default"});
      if (!p[0]) throw ValueError("get expected at least 1 argument, got 0");
      // Keys are strings, so a key of another kind cannot match and takes the default, or none
      // when there is no default. A stored none is returned as it is.
      const TemplateValue* v = p[0]->is_string() ? self.find(p[0]->as_string()) : nullptr;
      return v ? *v : p[1] ? *p[1] : TemplateValue::none();
    }
    case kItemsMethod:
      no_arguments(args, name);
      return items_of(self);
    case kKeys:
      no_arguments(args, name);
      return TemplateValue::list(iterate(self, budget));
    case kValues: {
      no_arguments(args, name);
      std::vector<TemplateValue> out;
      for (const auto& e : self.as_dict().entries) out.push_back(e.second);
      return TemplateValue::list(std::move(out));
    }
    case kCycle: {
      if (!args.keywords.empty()) throw ValueError("cycle() takes no keyword arguments");
      if (args.positional.empty()) throw ValueError("no items for cycling given");
      // index0 counts from 0, so with 3 items the fifth pass has index 4 and gets item 4 % 3 = 1.
      // The empty case is refused above, as it would divide by zero.
      return args.positional[self.as_loop().index0 % args.positional.size()];
    }
  }
  throw ValueError("unknown method");
}

}  // namespace vorlen::text
