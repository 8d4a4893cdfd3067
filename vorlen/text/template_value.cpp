/*
 * Builds, reads, prints and compares the values that templates work on, following Python's rules.
 * A value is a kind tag plus either an inline number or a shared pointer whose real type the kind
 * decides, so copies share their lists, dicts and strings. The factory functions check that items
 * may be stored and record the nesting depth, and the recursive printing and comparing code relies
 * on that bound instead of counting levels itself. Text is produced through a length-bounded
 * buffer that throws when full, and comparisons charge an optional step budget.
 */
#include "vorlen/text/template_value.h"

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorlen/common/errors.h"
#include "vorlen/text/regex.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

// Dicts with more keys than this get a hash index; smaller ones are searched in order.
constexpr std::size_t kIndexedDict = 8;

// Forgets the static type while the shared control block still destroys the object as its original
// type. The as_*() accessors cast back by kind, so every factory has to pair kind_ with the
// matching object type.
template <class T>
std::shared_ptr<void> erase(std::shared_ptr<T> p) {
  return std::static_pointer_cast<void>(std::move(p));
}

void check_item(const TemplateValue& v, const char* container) {
  if (!v.storable()) {
    throw ValueError(str_cat("a ", py_type_name(v), " cannot be stored in a ", container));
  }
}

// The depth passed in counts the container being built, so a value of exactly kMaxValueDepth
// levels is accepted and one more is refused.
int checked_depth(int depth) {
  if (depth > kMaxValueDepth) {
    throw LimitError(str_cat("lists and dicts nest deeper than ", kMaxValueDepth, " levels"));
  }
  return depth;
}

/// Text that refuses to grow past a bound.
class Bounded {
 public:
  explicit Bounded(std::size_t max) : max_(max) {}
  void add(std::string_view s) {
    // out_ never exceeds max_, so the subtraction can't wrap. Text that doesn't fit is refused
    // whole, and nothing of it is appended.
    if (s.size() > max_ - out_.size()) {
      throw LimitError(str_cat("the text of a value would exceed ", max_, " bytes"));
    }
    out_ += s;
  }
  void add(char c) { add(std::string_view(&c, 1)); }
  // Moves the text out, so it belongs at the end of the writing.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::size_t max_;
};

// Non-printable characters beyond ASCII as Python's str.isprintable() sees them: the general
// categories C (control, format, surrogate, private use, unassigned) and Z (separators). PCRE2 and
// CPython 3.11 both follow Unicode 14.
const Regex& non_printable() {
  // Compiled on first use and then shared by all calls. The pattern matches one character at a
  // time, which lets repr_string() treat each match as one escape.
  static const Regex re("[\\p{C}\\p{Z}]");
  return re;
}

// `digits` is a minimum width padded with zeros: code point 7 with prefix `\x` and 2 digits gives
// `\x07`. The longest form, `\U` plus 8 digits, fits the buffer.
void append_hex(Bounded& out, const char* prefix, char32_t cp, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, static_cast<unsigned>(cp));
  out.add(buf);
}

// Quotes a string as Python's repr() does. Single quotes are the default; double quotes are used
// when the text holds a single quote and no double quote. So it's becomes "it's", while a text
// with both kinds stays in single quotes and has its single quotes escaped.
void repr_string(Bounded& out, const std::string& s) {
  const bool double_quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char quote = double_quote ? '"' : '\'';
  // Byte ranges of non-printable non-ASCII characters, in order.
  std::vector<std::pair<std::size_t, std::size_t>> escapes;
  // Pure ASCII text skips the regex, since its escapes are all decided byte by byte below.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    non_printable().for_each_match(s, [&](std::size_t b, std::size_t e) { escapes.emplace_back(b, e); });
  }
  std::size_t next_escape = 0;
  out.add(quote);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\\' || c == static_cast<unsigned char>(quote)) {
        out.add('\\');
        out.add(static_cast<char>(c));
      } else if (c == '\n') {
        out.add("\\n");
      } else if (c == '\r') {
        out.add("\\r");
      } else if (c == '\t') {
        out.add("\\t");
      } else if (c < 0x20 || c == 0x7F) {
        append_hex(out, "\\x", c, 2);
      } else {
        out.add(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    // Advances i past the character, so start to i spans its bytes.
    const char32_t cp = next_code_point(s, i);
    while (next_escape < escapes.size() && escapes[next_escape].first < start) ++next_escape;
    // The matches are in text order, so a single forward pass over them suffices. The pattern also
    // matches ASCII such as the space, which the branch above has already handled; the loop before
    // this line steps over those entries.
    if (next_escape < escapes.size() && escapes[next_escape].first == start) {
      if (cp < 0x100) {
        append_hex(out, "\\x", cp, 2);
      } else if (cp < 0x10000) {
        append_hex(out, "\\u", cp, 4);
      } else {
        append_hex(out, "\\U", cp, 8);
      }
    } else {
      out.add(std::string_view(s).substr(start, i - start));
    }
  }
  out.add(quote);
}

// Declared ahead because it and the two container writers below call each other.
void write_value(Bounded& out, const TemplateValue& v, bool repr);

void write_items(Bounded& out, const TemplateList& l) {
  if (l.iterator) {
    out.add("<generator object>");
    return;
  }
  out.add(l.tuple ? '(' : '[');
  for (std::size_t k = 0; k < l.items.size(); ++k) {
    if (k) out.add(", ");
    // Items inside a container are written in repr form even when the container itself is printed
    // with py_str(), so a list holding the string a prints as ['a'].
    write_value(out, l.items[k], true);
  }
  // A tuple of one item needs the trailing comma, as in (1,), to differ from a parenthesised
  // value.
  if (l.tuple && l.items.size() == 1) out.add(',');
  out.add(l.tuple ? ')' : ']');
}

void write_entries(Bounded& out, const TemplateDict& d) {
  out.add('{');
  for (std::size_t k = 0; k < d.entries.size(); ++k) {
    if (k) out.add(", ");
    repr_string(out, d.entries[k].first);
    out.add(": ");
    write_value(out, d.entries[k].second, true);
  }
  out.add('}');
}

// `repr` matters only for strings, which it quotes, and for undefined, which otherwise prints as
// nothing. The other kinds look the same in both forms.
void write_value(Bounded& out, const TemplateValue& v, bool repr) {
  using K = TemplateValue::Kind;
  switch (v.kind()) {
    case K::Undefined:
      if (repr) out.add("Undefined");
      return;
    case K::None:
      out.add("None");
      return;
    case K::Bool:
      out.add(v.as_bool() ? "True" : "False");
      return;
    case K::Int:
      out.add(std::to_string(v.as_int()));
      return;
    case K::Float:
      out.add(py_float_repr(v.as_float()));
      return;
    case K::String:
      if (repr) {
        repr_string(out, v.as_string());
      } else {
        out.add(v.as_string());
      }
      return;
    case K::List:
      write_items(out, v.as_list());
      return;
    case K::Dict:
      write_entries(out, v.as_dict());
      return;
    case K::Namespace:
      out.add("<Namespace ");
      write_entries(out, v.as_dict());
      out.add('>');
      return;
    case K::Loop: {
      const TemplateLoop& l = v.as_loop();
      // The position is shown counting from one: the first of three iterations prints as
      // <LoopContext 1/3>.
      out.add(str_cat("<LoopContext ", l.index0 + 1, "/", l.items->size(), ">"));
      return;
    }
    case K::Function:
      out.add("<built-in function>");
      return;
    case K::Method:
      out.add("<built-in method>");
      return;
  }
}

void json_string(Bounded& out, const std::string& s, bool ensure_ascii) {
  out.add('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The characters json.dumps writes with a short escape, and those escapes.
      static constexpr char kShort[] = "\"\\\n\r\t\b\f";
      // Runs parallel to kShort: the position of a character there is the index of its escape
      // here, so both must change together.
      static const char* const kEscapes[] = {"\\\"", "\\\\", "\\n", "\\r", "\\t", "\\b", "\\f"};
      const char* at = c ? std::strchr(kShort, c) : nullptr;
      if (at) {
        out.add(kEscapes[at - kShort]);
      } else if (c < 0x20) {
        append_hex(out, "\\u", c, 4);
      } else {
        out.add(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(s, i);
    if (!ensure_ascii) {
      out.add(std::string_view(s).substr(start, i - start));
    } else if (cp < 0x10000) {
      append_hex(out, "\\u", cp, 4);
    } else {
      const char32_t v = cp - 0x10000;
      append_hex(out, "\\u", 0xD800 + (v >> 10), 4);
      append_hex(out, "\\u", 0xDC00 + (v & 0x3FF), 4);
    }
  }
  out.add('"');
}

// Writes a value as Python's json.dumps() lays it out. Options and buffer are held by reference
// and must outlive the writer.
struct JsonWriter {
  const JsonDumpOptions& o;
  Bounded& out;
  std::string indent_unit, item_sep, key_sep;

  JsonWriter(const JsonDumpOptions& options, Bounded& b) : o(options), out(b) {
    // An indent text takes precedence over the number. A negative number means everything on one
    // line, while 0 still breaks lines but adds no spaces.
    if (o.indent_text) {
      indent_unit = *o.indent_text;
    } else if (o.indent >= 0) {
      if (o.indent > 1000) throw ValueError(str_cat("tojson indent ", o.indent, " is too large"));
      indent_unit.assign(static_cast<std::size_t>(o.indent), ' ');
    }
    const bool indented = o.indent_text || o.indent >= 0;
    // When lines are broken, the default separator drops its space, which would otherwise trail at
    // the end of each line. An explicit separator is used as given in both layouts.
    item_sep = o.item_separator ? *o.item_separator : indented ? "," : ", ";
    key_sep = o.key_separator ? *o.key_separator : ": ";
  }
  bool indented() const { return o.indent_text || o.indent >= 0; }
  // Does nothing in the one-line layout, so write() can call it without checking.
  void newline(int level) {
    if (!indented()) return;
    out.add('\n');
    for (int k = 0; k < level; ++k) out.add(indent_unit);
  }

  // `level` is the depth of the line on which the value starts: items go one level deeper and the
  // closing bracket returns to `level`. With an indent of 2, a list in a top-level dict has its
  // items indented by 4 and its closing bracket by 2.
  void write(const TemplateValue& v, int level) {
    using K = TemplateValue::Kind;
    switch (v.kind()) {
      case K::None:
        out.add("null");
        return;
      case K::Bool:
        out.add(v.as_bool() ? "true" : "false");
        return;
      case K::Int:
        out.add(std::to_string(v.as_int()));
        return;
      case K::Float: {
        const double d = v.as_float();
        // These are the names json.dumps() uses; strict JSON has no spelling for such numbers.
        out.add(std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : py_float_repr(d));
        return;
      }
      case K::String:
        json_string(out, v.as_string(), o.ensure_ascii);
        return;
      case K::List: {
        if (v.as_list().iterator) throw ValueError("Object of type generator is not JSON serializable");
        const auto& items = v.as_list().items;
        // Handled apart so that an empty list stays `[]` in the indented layout instead of being
        // split over two lines.
        if (items.empty()) {
          out.add("[]");
          return;
        }
        out.add('[');
        for (std::size_t k = 0; k < items.size(); ++k) {
          if (k) out.add(item_sep);
          newline(level + 1);
          write(items[k], level + 1);
        }
        newline(level);
        out.add(']');
        return;
      }
      case K::Dict: {
        const auto& entries = v.as_dict().entries;
        if (entries.empty()) {
          out.add("{}");
          return;
        }
        // Sorts positions rather than entries, because the dict may be shared with other values
        // and has to keep its insertion order. Without sort_keys the positions stay 0, 1, 2 and so
        // on.
        std::vector<std::size_t> order(entries.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        if (o.sort_keys) {
          std::stable_sort(order.begin(), order.end(),
                           [&](std::size_t a, std::size_t b) { return entries[a].first < entries[b].first; });
        }
        out.add('{');
        for (std::size_t k = 0; k < order.size(); ++k) {
          if (k) out.add(item_sep);
          newline(level + 1);
          json_string(out, entries[order[k]].first, o.ensure_ascii);
          out.add(key_sep);
          write(entries[order[k]].second, level + 1);
        }
        newline(level);
        out.add('}');
        return;
      }
      default:
        throw ValueError(str_cat("Object of type ", py_type_name(v), " is not JSON serializable"));
    }
  }
};

// Puts bool, int and float into one group so they can be ordered against each other. An equal rank
// alone doesn't make two values comparable; py_compare() still checks what they are.
int kind_rank(const TemplateValue& v) { return v.is_number() ? 0 : static_cast<int>(v.kind()); }

}  // namespace

// ---- construction and access ----

TemplateValue TemplateValue::undefined(std::string name) {
  // Relies on a default-constructed value being undefined. The optional text sits in obj_, where
  // as_string() can read it, and stays null when empty.
  TemplateValue v;
  if (!name.empty()) v.obj_ = erase(std::make_shared<std::string>(std::move(name)));
  return v;
}

TemplateValue TemplateValue::none() {
  TemplateValue v;
  v.kind_ = Kind::None;
  return v;
}

TemplateValue TemplateValue::boolean(bool b) {
  TemplateValue v;
  v.kind_ = Kind::Bool;
  // Kept in the same field as integers, which lets truthy() treat both alike.
  v.i_ = b ? 1 : 0;
  return v;
}

TemplateValue TemplateValue::integer(int64_t i) {
  TemplateValue v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

TemplateValue TemplateValue::floating(double d) {
  TemplateValue v;
  v.kind_ = Kind::Float;
  v.f_ = d;
  return v;
}

TemplateValue TemplateValue::string(std::string s) {
  TemplateValue v;
  v.kind_ = Kind::String;
  v.obj_ = erase(std::make_shared<std::string>(std::move(s)));
  return v;
}

// Records a depth one above that of the deepest item, with scalars counting 0: an empty list has
// depth 1 and [[1], 2] has depth 2. Storing it means that building an outer list looks at its
// direct items alone.
TemplateValue TemplateValue::list(std::vector<TemplateValue> items, bool tuple) {
  int depth = 0;
  for (const auto& item : items) {
    check_item(item, tuple ? "tuple" : "list");
    depth = std::max(depth, item.depth());
  }
  auto l = std::make_shared<TemplateList>();
  l->items = std::move(items);
  l->tuple = tuple;
  l->depth = checked_depth(depth + 1);
  TemplateValue v;
  v.kind_ = Kind::List;
  v.obj_ = erase(std::move(l));
  return v;
}

// The items are all computed up front. The flag only makes the value behave like a Python
// generator elsewhere: it is always truthy, isn't a sequence and can't be written as JSON.
TemplateValue TemplateValue::iterator(std::vector<TemplateValue> items) {
  TemplateValue v = list(std::move(items));
  std::static_pointer_cast<TemplateList>(v.obj_)->iterator = true;
  return v;
}

bool TemplateValue::is_sequence() const { return kind_ == Kind::List && !as_list().iterator; }

// Goes through set(), so a repeated key keeps its first position and takes its last value: a=1,
// b=2, a=3 gives a=3, b=2. The depth also counts values that were replaced, so it may be higher
// than what remains.
TemplateValue TemplateValue::dict(std::vector<std::pair<std::string, TemplateValue>> entries) {
  auto d = std::make_shared<TemplateDict>();
  int depth = 0;
  for (auto& [key, value] : entries) {
    check_item(value, "dict");
    // The depth has to be read before the value is moved from on the next line.
    depth = std::max(depth, value.depth());
    d->set(std::move(key), std::move(value));
  }
  d->depth = checked_depth(depth + 1);
  TemplateValue v;
  v.kind_ = Kind::Dict;
  v.obj_ = erase(std::move(d));
  return v;
}

// Uses the same storage as a dict and differs only in kind, so as_dict() works for both.
TemplateValue TemplateValue::namespace_object(std::vector<std::pair<std::string, TemplateValue>> entries) {
  TemplateValue v = dict(std::move(entries));
  v.kind_ = Kind::Namespace;
  return v;
}

TemplateValue TemplateValue::function(int id) {
  TemplateValue v;
  v.kind_ = Kind::Function;
  v.i_ = id;
  return v;
}

TemplateValue TemplateValue::method(TemplateValue self, int id) {
  TemplateValue v;
  v.kind_ = Kind::Method;
  v.obj_ = erase(std::make_shared<TemplateMethod>(TemplateMethod{std::move(self), id}));
  return v;
}

// Shares the state rather than copying it, which lets the renderer advance the index after the
// value has been bound.
TemplateValue TemplateValue::loop(std::shared_ptr<TemplateLoop> loop) {
  TemplateValue v;
  v.kind_ = Kind::Loop;
  v.obj_ = erase(std::move(loop));
  return v;
}

// `where` names the source of the data and opens each error message raised by the conversion
// itself.
TemplateValue TemplateValue::from_json(const nlohmann::ordered_json& j, const std::string& where) {
  // Depth is checked before descending, so a hostile document cannot exhaust the stack here.
  struct Convert {
    const std::string& where;
    TemplateValue operator()(const nlohmann::ordered_json& j, int depth) const {
      switch (j.type()) {
        case nlohmann::ordered_json::value_t::null:
          return none();
        case nlohmann::ordered_json::value_t::boolean:
          return boolean(j.get<bool>());
        case nlohmann::ordered_json::value_t::number_integer:
          return integer(j.get<int64_t>());
        // The parser stores non-negative integers as unsigned, so ordinary positive numbers come
        // through here. Anything above 9223372036854775807 is refused rather than wrapped to a
        // negative number.
        case nlohmann::ordered_json::value_t::number_unsigned: {
          const auto u = j.get<uint64_t>();
          if (u > static_cast<uint64_t>(INT64_MAX)) throw ValueError(str_cat(where, ": integer ", u, " is too large"));
          return integer(static_cast<int64_t>(u));
        }
        case nlohmann::ordered_json::value_t::number_float:
          return floating(j.get<double>());
        case nlohmann::ordered_json::value_t::string:
          return string(j.get<std::string>());
        default:
          break;
      }
      // Scalars have returned by now, so only containers count. The outermost is at depth 0, so
      // kMaxValueDepth nested containers pass, the same bound that checked_depth() applies.
      if (depth >= kMaxValueDepth) {
        throw LimitError(str_cat(where, ": nested deeper than ", kMaxValueDepth, " levels"));
      }
      if (j.is_array()) {
        std::vector<TemplateValue> items;
        items.reserve(j.size());
        for (const auto& e : j) items.push_back((*this)(e, depth + 1));
        return list(std::move(items));
      }
      if (j.is_object()) {
        std::vector<std::pair<std::string, TemplateValue>> entries;
        entries.reserve(j.size());
        // ordered_json keeps the keys in document order, and the dict preserves it.
        for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(it.key(), (*this)(it.value(), depth + 1));
        return dict(std::move(entries));
      }
      throw ValueError(str_cat(where, ": unsupported JSON value"));
    }
  };
  return Convert{where}(j, 0);
}

const std::string& TemplateValue::as_string() const {
  static const std::string empty;
  // obj_ is null for an undefined value made without a text; the static string gives the returned
  // reference something lasting to point to.
  return obj_ ? *static_cast<const std::string*>(obj_.get()) : empty;
}
// This accessor and the ones below neither check the kind nor handle null. The caller must have
// tested the kind first, or the cast reads the object as the wrong type.
const TemplateList& TemplateValue::as_list() const { return *static_cast<const TemplateList*>(obj_.get()); }
const TemplateDict& TemplateValue::as_dict() const { return *static_cast<const TemplateDict*>(obj_.get()); }
// Returns a mutable dict from a const value: constness covers the handle, not the shared object
// behind it.
TemplateDict& TemplateValue::namespace_dict() const { return *static_cast<TemplateDict*>(obj_.get()); }
TemplateLoop& TemplateValue::as_loop() const { return *static_cast<TemplateLoop*>(obj_.get()); }
const TemplateMethod& TemplateValue::as_method() const { return *static_cast<const TemplateMethod*>(obj_.get()); }

int TemplateValue::depth() const {
  if (kind_ == Kind::List) return as_list().depth;
  if (kind_ == Kind::Dict) return as_dict().depth;
  return 0;
}

bool TemplateValue::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None:
      return false;
    case Kind::Bool:
    case Kind::Int:
      return i_ != 0;
    // NaN differs from zero and is therefore true, as in Python; both 0.0 and -0.0 are false.
    case Kind::Float:
      return f_ != 0.0;
    case Kind::String:
      return !as_string().empty();
    case Kind::List:
      // An iterator is true even with no items, because a Python generator doesn't reveal whether
      // it is empty.
      return as_list().iterator || !as_list().items.empty();
    case Kind::Dict:
      return !as_dict().entries.empty();
    default:
      return true;
  }
}

const TemplateValue* TemplateValue::find(std::string_view key) const {
  if (kind_ != Kind::Dict && kind_ != Kind::Namespace) return nullptr;
  return as_dict().find(key);
}

// The pointer refers into `entries`, so adding a key can invalidate it.
const TemplateValue* TemplateDict::find(std::string_view key) const {
  // An empty index means the dict is still small enough to be searched in order.
  if (!index_.empty()) {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries[it->second].second;
  }
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

// Replaces the value of an existing key in place or appends a new one, which keeps keys unique and
// in insertion order. The index stores positions in `entries`, so removing or reordering entries
// directly would leave it pointing at the wrong ones.
void TemplateDict::set(std::string key, TemplateValue value) {
  if (const TemplateValue* existing = find(key)) {
    *const_cast<TemplateValue*>(existing) = std::move(value);
    return;
  }
  entries.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(entries.back().first, entries.size() - 1);
  } else if (entries.size() > kIndexedDict) {
    // Reached when the ninth key is added: the index is built for all nine at once, and from then
    // on each new key is added to it singly.
    for (std::size_t k = 0; k < entries.size(); ++k) index_.emplace(entries[k].first, k);
  }
}

// ---- text forms ----

std::string py_str(const TemplateValue& v, std::size_t max_bytes) {
  // Returns a fitting string without going through the buffer. One that is too long falls through
  // to Bounded, which throws the limit error.
  if (v.is_string() && v.as_string().size() <= max_bytes) return v.as_string();
  Bounded out(max_bytes);
  write_value(out, v, false);
  return out.take();
}

std::string py_repr(const TemplateValue& v, std::size_t max_bytes) {
  Bounded out(max_bytes);
  write_value(out, v, true);
  return out.take();
}

std::string py_float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form ("-1.2345e-07"), then Python's layout: fixed
  // notation when the decimal exponent lies in [-4, 16), else d.ddde+XX.
  char buf[64];
  // The shortest form needs at most 17 digits plus sign, point and exponent, well within the
  // buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars() accepts a minus sign but not a plus, so a plus is skipped.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int decpt = exp10 + 1;  // position of the decimal point relative to the digits
  std::string out = negative ? "-" : "";
  // In terms of the exponent this is the range -4 to 15: 0.0001 and 1e15 are written out, while
  // 0.00001 becomes 1e-05 and 1e16 becomes 1e+16.
  if (decpt > -4 && decpt <= 16) {
    const int n = static_cast<int>(digits.size());
    if (decpt <= 0) {
      // For 0.00012 the digits are 12 and decpt is -3, giving "0." then "000" then "12".
      out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (decpt >= n) {
      // For 1500.0 the digits are 15 and decpt is 4, so two zeros are added. The final ".0" keeps
      // the text recognisable as a float. Zero also lands here and gives 0.0.
      out += digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
    } else {
      // For 1234.5 the digits are 12345 and decpt is 4, so the point goes after the fourth digit.
      out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char e[16];
  // Python pads the exponent to two digits, as in 1e-07, and lets longer ones grow, as in 1e+100.
  std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  return out + e;
}

double py_float_parse(const std::string& text) {
  // strtod rounds correctly and saturates to infinity or zero; the "C" locale fixes the point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // No end pointer is passed, so trailing text is ignored and text that isn't a number gives 0.
  // The caller has to pass a well-formed number.
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::string py_json_dumps(const TemplateValue& v, const JsonDumpOptions& options) {
  Bounded out(options.max_bytes);
  JsonWriter w(options, out);
  w.write(v, 0);
  return out.take();
}

// ---- comparison ----

bool py_equal(const TemplateValue& a, const TemplateValue& b, RenderBudget* budget) {
  if (budget) budget->step();
  using K = TemplateValue::Kind;
  // Numbers are compared across kinds before the kinds are matched, so 1 equals 1.0 and true
  // equals 1.
  if (a.is_number() && b.is_number()) {
    if (a.is_integer() && b.is_integer()) return a.as_int() == b.as_int();
    return a.as_float() == b.as_float();
  }
  if (a.kind() != b.kind()) return false;
  // This also lets a list holding NaN equal itself, which comparing item by item would deny.
  if (a.kind() != K::Undefined && a.same_object(b)) return true;  // Python compares an object to itself by identity
  switch (a.kind()) {
    case K::Undefined:
    case K::None:
      return true;
    case K::String:
      if (budget) budget->step(a.as_string().size() / 64);
      return a.as_string() == b.as_string();
    case K::List: {
      const auto &x = a.as_list(), &y = b.as_list();
      if (x.iterator || y.iterator) return false;  // iterators compare by identity
      // A tuple never equals a list, even with the same items.
      if (x.tuple != y.tuple || x.items.size() != y.items.size()) return false;
      for (std::size_t k = 0; k < x.items.size(); ++k)
        if (!py_equal(x.items[k], y.items[k], budget)) return false;
      return true;
    }
    case K::Dict: {
      const auto &x = a.as_dict(), &y = b.as_dict();
      if (x.entries.size() != y.entries.size()) return false;
      // Keys are unique and the sizes match, so finding each key of x in y is enough. The order of
      // the keys plays no part.
      for (const auto& [key, value] : x.entries) {
        const TemplateValue* other = y.find(key);
        if (!other || !py_equal(value, *other, budget)) return false;
      }
      return true;
    }
    case K::Function:
      return a.function_id() == b.function_id();
    default:  // identity
      return &a.as_dict() == &b.as_dict();
  }
}

// Gives -1, 0 or 1, or no value when the two have no order. It doesn't throw for that itself; the
// caller chooses the error.
std::optional<int> py_compare(const TemplateValue& a, const TemplateValue& b, RenderBudget* budget) {
  if (budget) budget->step();
  if (a.is_number() && b.is_number()) {
    if (a.is_integer() && b.is_integer()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    const double x = a.as_float(), y = b.as_float();
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (kind_rank(a) != kind_rank(b)) return std::nullopt;
  if (a.is_string()) {
    if (budget) budget->step(std::min(a.as_string().size(), b.as_string().size()) / 64);
    const int c = a.as_string().compare(b.as_string());  // UTF-8 byte order is code point order
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // Two lists or two tuples can be ordered, but not one of each. Iterators are excluded by
  // is_sequence().
  if (a.is_sequence() && b.is_sequence() && a.as_list().tuple == b.as_list().tuple) {
    const auto &x = a.as_list().items, &y = b.as_list().items;
    for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
      if (py_equal(x[k], y[k], budget)) continue;
      // The first unequal pair decides, and later items aren't looked at: [1, "a"] sorts before
      // [2, 3] although "a" and 3 have no order. If that pair has no order, neither do the lists.
      return py_compare(x[k], y[k], budget);
    }
    // All shared positions are equal, so the shorter one sorts first: [1] before [1, 2].
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  return std::nullopt;
}

// Python also counts the separator controls U+001C to U+001F as whitespace, although Unicode's
// White_Space property leaves them out.
bool is_py_space(char32_t c) { return is_unicode_whitespace(c) || (c >= 0x1C && c <= 0x1F); }

const char* py_type_name(const TemplateValue& v) {
  using K = TemplateValue::Kind;
  switch (v.kind()) {
    case K::Undefined:
      return "undefined";
    case K::None:
      return "NoneType";
    case K::Bool:
      return "bool";
    case K::Int:
      return "int";
    case K::Float:
      return "float";
    case K::String:
      return "str";
    case K::List:
      // One kind covers three Python types, told apart by flags. The iterator flag is tested
      // first, as in write_items().
      return v.as_list().iterator ? "generator" : v.as_list().tuple ? "tuple" : "list";
    case K::Dict:
      return "dict";
    case K::Namespace:
      return "namespace";
    case K::Loop:
      return "loop";
    case K::Function:
      return "function";
    case K::Method:
      return "method";
  }
  return "value";
}

}  // namespace vorlen::text
