// Values of the chat-template interpreter (vorlen/text/chat_template.h), with the semantics of
// the Python objects Jinja2 works on: none, bool, int, float, str, list and tuple, dict with
// string keys (insertion-ordered), Jinja's lenient undefined, plus the interpreter's own objects
// (namespace(), the loop variable, built-in functions and bound methods).
//
// Strings, lists and dicts are immutable and shared: copying a value is cheap. A namespace is
// the one mutable object, and cannot be stored inside lists, dicts or namespaces, so no value can
// reach itself. Lists and dicts
// know their nesting depth, which is bounded (kMaxValueDepth), so every recursive operation on
// values (printing, comparison, JSON) has a bounded depth.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlen/common/errors.h"

namespace vorlen::text {

/// Deepest nesting of lists and dicts a value may have (JSON input and values built by a template).
constexpr int kMaxValueDepth = 100;

/// A value beyond a bound: nesting deeper than kMaxValueDepth, text longer than asked for, or
/// (in a rendering) more steps than RenderLimits allow.
struct LimitError : ValueError {
  using ValueError::ValueError;
};

/// The work a rendering may still do: steps (each statement, expression, loop iteration and
/// value visited, and each 64 bytes built) and the longest text it may build.
class RenderBudget {
 public:
  RenderBudget(uint64_t max_steps, std::size_t max_bytes) : max_steps_(max_steps), max_bytes_(max_bytes) {}
  void step(uint64_t n = 1) {
    steps_ += n;
    if (steps_ > max_steps_) throw LimitError("rendering took more than " + std::to_string(max_steps_) + " steps");
  }
  /// Charges for building `n` bytes (or items) and checks them against the text bound.
  void build(std::size_t n) {
    if (n > max_bytes_) throw LimitError("a value of more than " + std::to_string(max_bytes_) + " bytes");
    step(n / 64);
  }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  uint64_t max_steps_, steps_ = 0;
  std::size_t max_bytes_;
};

class TemplateValue;
struct TemplateList;
struct TemplateDict;
struct TemplateLoop;
struct TemplateMethod;

class TemplateValue {
 public:
  enum class Kind : uint8_t {
    Undefined,
    None,
    Bool,
    Int,
    Float,
    String,
    List,
    Dict,
    Namespace,
    Loop,
    Function,
    Method
  };

  /// Undefined (what a missing variable, key or index gives).
  TemplateValue() = default;
  static TemplateValue undefined(std::string name = {});
  static TemplateValue none();
  static TemplateValue boolean(bool b);
  static TemplateValue integer(int64_t i);
  static TemplateValue floating(double d);
  static TemplateValue string(std::string s);
  /// A list (or tuple). Throws LimitError when the items nest deeper than kMaxValueDepth,
  /// vorlen::ValueError when one of them is a namespace.
  static TemplateValue list(std::vector<TemplateValue> items, bool tuple = false);
  /// The iterator a generator filter returns over `items`.
  static TemplateValue iterator(std::vector<TemplateValue> items);
  /// A dict; a repeated key keeps its first position and its last value, as in Python.
  static TemplateValue dict(std::vector<std::pair<std::string, TemplateValue>> entries);
  static TemplateValue namespace_object(std::vector<std::pair<std::string, TemplateValue>> entries);
  static TemplateValue function(int id);
  static TemplateValue method(TemplateValue self, int id);
  static TemplateValue loop(std::shared_ptr<TemplateLoop> loop);

  /// The value of a JSON document: objects become dicts (keys in document order), arrays
  /// lists. Throws vorlen::ValueError naming `where` for an integer outside int64 or nesting
  /// deeper than kMaxValueDepth (LimitError).
  ///
  ///   auto v = TemplateValue::from_json(nlohmann::ordered_json::parse(R"({"role": "user"})"));
  static TemplateValue from_json(const nlohmann::ordered_json& j, const std::string& where = "value");

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_list() const { return kind_ == Kind::List; }
  /// A list or tuple with a length (not an iterator).
  bool is_sequence() const;
  bool is_dict() const { return kind_ == Kind::Dict; }
  /// Bool and int are both integers, as in Python.
  bool is_integer() const { return kind_ == Kind::Bool || kind_ == Kind::Int; }
  bool is_number() const { return is_integer() || kind_ == Kind::Float; }
  /// May be stored inside a list, dict or namespace.
  bool storable() const { return kind_ != Kind::Namespace; }

  bool as_bool() const { return i_ != 0; }
  int64_t as_int() const { return i_; }  // Bool and Int
  double as_float() const { return kind_ == Kind::Float ? f_ : static_cast<double>(i_); }
  const std::string& as_string() const;  // String; the variable name of an Undefined
  const TemplateList& as_list() const;
  const TemplateDict& as_dict() const;  // Dict and Namespace
  TemplateDict& namespace_dict() const;
  TemplateLoop& as_loop() const;
  const TemplateMethod& as_method() const;
  int function_id() const { return static_cast<int>(i_); }
  /// Nesting depth of lists and dicts (0 for anything else).
  int depth() const;

  /// Python's truth value (undefined is false).
  bool truthy() const;

  /// True when both are the same string, list or dict object (not merely equal ones).
  bool same_object(const TemplateValue& o) const { return obj_ && obj_ == o.obj_; }

  /// Element lookup of a dict or namespace; null when absent or not a mapping.
  const TemplateValue* find(std::string_view key) const;

 private:
  Kind kind_ = Kind::Undefined;
  union {
    int64_t i_ = 0;
    double f_;
  };
  std::shared_ptr<void> obj_;
};

struct TemplateList {
  std::vector<TemplateValue> items;
  bool tuple = false;
  bool iterator = false;  // a generator's items: no length, no subscripts, always true
  int depth = 1;
};

struct TemplateDict {
  std::vector<std::pair<std::string, TemplateValue>> entries;
  int depth = 1;
  const TemplateValue* find(std::string_view key) const;
  /// Sets `key` (appending a new key); the index is kept up to date.
  void set(std::string key, TemplateValue value);

 private:
  std::unordered_map<std::string, std::size_t> index_;  // built once there are many keys
};

/// The state behind a for loop's `loop` variable.
struct TemplateLoop {
  std::shared_ptr<const std::vector<TemplateValue>> items;
  std::size_t index0 = 0;
};

struct TemplateMethod {
  TemplateValue self;
  int id;
};

/// Python's str() of a value (what {{ }} prints): None, True, 1.5, ['a', 1], {'k': None}; undefined
/// prints nothing. Throws LimitError when the text would exceed `max_bytes`.
std::string py_str(const TemplateValue& v, std::size_t max_bytes = SIZE_MAX);
/// Python's repr(): strings quoted and escaped as Python does ('it\'s' is "it's").
std::string py_repr(const TemplateValue& v, std::size_t max_bytes = SIZE_MAX);
/// Python's repr() of a float: shortest round-trip digits, exponent outside [1e-4, 1e16).
std::string py_float_repr(double d);
/// The double nearest a decimal literal ("1.5", "-2e-3"; no underscores), infinite or zero
/// beyond the range, as Python's float() gives it.
double py_float_parse(const std::string& text);

/// json.dumps(v, ensure_ascii, indent, separators, sort_keys) as Python writes it. `indent` < 0
/// means none; `indent_text` (when non-null) replaces `indent` spaces. Throws vorlen::ValueError
/// for a value JSON cannot hold (undefined, a namespace, ...), LimitError for text beyond `max_bytes`.
struct JsonDumpOptions {
  bool ensure_ascii = false;
  int64_t indent = -1;
  const std::string* indent_text = nullptr;
  const std::string* item_separator = nullptr;  // default ", " (or "," with an indent)
  const std::string* key_separator = nullptr;   // default ": "
  bool sort_keys = false;
  std::size_t max_bytes = SIZE_MAX;
};
std::string py_json_dumps(const TemplateValue& v, const JsonDumpOptions& options);

/// Python's ==, with bool and int and float comparing as numbers, and tuples unequal to lists.
/// Each pair of values visited costs `budget` a step (values can share parts, so a small value
/// can be large to walk).
bool py_equal(const TemplateValue& a, const TemplateValue& b, RenderBudget* budget = nullptr);
/// Python's <, <=, >, >= as -1 / 0 / 1; nullopt where Python raises TypeError (other kinds).
std::optional<int> py_compare(const TemplateValue& a, const TemplateValue& b, RenderBudget* budget = nullptr);

/// Python's str.isspace() for one code point (Unicode White_Space plus U+001C-001F).
bool is_py_space(char32_t c);
/// The name of a value's type as Python would say it ("str", "int", "dict", "undefined", ...).
const char* py_type_name(const TemplateValue& v);

}  // namespace vorlen::text
