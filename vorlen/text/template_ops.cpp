/*
 * Implements what template expressions do to values: attribute, index and slice lookup,
 * membership, iteration, length and arithmetic, with Python's results and error wording. The
 * functions that can be costly take the caller's RenderBudget and charge it in two ways: step()
 * with cost() for walking a value that exists, and build() for the size of a result, ahead of
 * assembling it. A lookup that finds nothing does not throw; it returns an undefined value
 * carrying a message, and fail_undefined raises that message once the value is used. get_item and
 * get_attr differ in which they try first, the stored key or the method, and get_item falls back
 * on get_attr.
 */
#include <cmath>

#include "vorlen/text/template_ast.h"
#include "vorlen/text/template_ops.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

// When this holds, one byte is one character, so get_item and get_slice can index bytes directly
// and skip the offset table. The cast matters where plain char is signed: bytes from 0x80 up would
// compare as negative.
bool is_ascii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Byte offsets of the characters of s, plus s.size() at the end.
std::vector<std::size_t> offsets(const std::string& s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  // Steps by the length each lead byte announces, so s has to be valid UTF-8. Character k spans
  // entries k to k + 1: "aé" is three bytes and gives {0, 1, 3}, two characters.
  for (std::size_t i = 0; i < s.size(); i += utf8_length(static_cast<unsigned char>(s[i]))) out.push_back(i);
  out.push_back(s.size());
  return out;
}

// Being noreturn, this can end a case in binary_op without a break; control cannot run on into the
// next operator.
[[noreturn]] void type_error(const char* op, const TemplateValue& a, const TemplateValue& b) {
  throw ValueError(
      str_cat("unsupported operand type(s) for ", op, ": '", py_type_name(a), "' and '", py_type_name(b), "'"));
}

[[noreturn]] void overflow() {
  throw ValueError("integer overflow (this interpreter's integers are 64-bit; Python's are unbounded)");
}

// a op b on int64, or the overflow error.
template <class Op>
int64_t checked(Op op, int64_t a, int64_t b) {
  int64_t r;
  // op returns true when the result did not fit; r then holds the wrapped value, which is dropped
  // because overflow() throws.
  if (op(a, b, &r)) overflow();
  return r;
}
// These three give the compiler builtins one common signature, so that checked() can take them as
// an argument.
bool add(int64_t a, int64_t b, int64_t* r) { return __builtin_add_overflow(a, b, r); }
bool sub(int64_t a, int64_t b, int64_t* r) { return __builtin_sub_overflow(a, b, r); }
bool mul(int64_t a, int64_t b, int64_t* r) { return __builtin_mul_overflow(a, b, r); }

// Python's float divmod: the floor quotient and a remainder with the divisor's sign.
std::pair<double, double> float_divmod(double a, double b) {
  // fmod's result has the sign of a, while Python's remainder has the sign of b. For -7.0 and 2.0,
  // mod is -1 and div is -3; the signs differ, so they become 1 and -4.
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    // A zero remainder still takes the divisor's sign: 4.0 % -2.0 is -0.0.
    mod = std::copysign(0.0, b);
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    // div should be a whole number, but rounding can leave it just below one, where floor() lands
    // one too low. A gap above one half means the next integer was intended.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero quotient keeps the sign of the true quotient, so 0.0 // -2.0 is -0.0.
    floordiv = std::copysign(0.0, a / b);
  }
  return {floordiv, mod};
}

// Expects a string or a list value; binary_op checks that first and puts the operands in this
// order for both "ab" * 3 and 3 * "ab".
TemplateValue repeat(const TemplateValue& seq, int64_t n, RenderBudget& budget) {
  // A negative count gives an empty result, as in Python, and is clamped here because the code
  // below casts n to unsigned.
  if (n < 0 || length(seq, budget) == 0) n = 0;  // an empty sequence stays empty at once, however large n
  if (seq.is_string()) {
    const std::string& s = seq.as_string();
    // Compares by division because size times n could wrap around. With a limit of 1000 and a
    // 3-byte string, 1000 / 3 is 333: a count of 333 goes on to the exact charge, 334 asks for
    // SIZE_MAX.
    if (!s.empty() && static_cast<uint64_t>(n) > budget.max_bytes() / s.size()) budget.build(SIZE_MAX);
    budget.build(s.size() * static_cast<std::size_t>(n));
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int64_t k = 0; k < n; ++k) out += s;
    return TemplateValue::string(std::move(out));
  }
  const TemplateList& l = seq.as_list();
  // The same check for lists, measured in items rather than bytes against the same limit.
  if (!l.items.empty() && static_cast<uint64_t>(n) > budget.max_bytes() / l.items.size()) budget.build(SIZE_MAX);
  budget.build(l.items.size() * static_cast<std::size_t>(n));
  std::vector<TemplateValue> out;
  out.reserve(l.items.size() * static_cast<std::size_t>(n));
  for (int64_t k = 0; k < n; ++k) out.insert(out.end(), l.items.begin(), l.items.end());
  return TemplateValue::list(std::move(out), l.tuple);
}

TemplateValue power(const TemplateValue& a, const TemplateValue& b) {
  // Integers with a non-negative exponent stay exact; anything else goes through double, so 2 **
  // -1 is 0.5.
  if (a.is_integer() && b.is_integer() && b.as_int() >= 0) {
    int64_t base = a.as_int(), e = b.as_int(), result = 1;
    // Squares the base once per bit of e and multiplies it in where the bit is set. For 3 ** 5:
    // result 3, base 9, base 81, result 3 * 81 = 243.
    while (e > 0) {
      if (e & 1) result = checked(mul, result, base);
      e >>= 1;
      // Skips the squaring after the last bit, since its value is unused and it could overflow
      // when the result fits: 2 ** 32 would end by squaring 2 ** 32.
      if (e > 0) base = checked(mul, base, base);
    }
    return TemplateValue::integer(result);
  }
  const double x = a.as_float(), y = b.as_float();
  if (x == 0.0 && y < 0) throw ValueError("0.0 cannot be raised to a negative power");
  // std::pow would return NaN here, where Python moves to complex numbers.
  if (x < 0 && y != std::floor(y)) throw ValueError("a negative number raised to a fractional power is complex");
  const double r = std::pow(x, y);
  // An infinity made from finite operands is an overflow and an error; an infinite operand may
  // give an infinite result.
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) throw ValueError("numerical result out of range");
  return TemplateValue::floating(r);
}

}  // namespace

// An undefined value keeps its message as its string, such as the ones get_attr and get_item
// attach; the general text serves when that is empty.
void fail_undefined(const TemplateValue& v) {
  throw ValueError(v.as_string().empty() ? std::string("an undefined value was used") : v.as_string());
}

uint64_t cost(const TemplateValue& v) {
  switch (v.kind()) {
    case TemplateValue::Kind::String:
      // Integer division, so a string under 64 bytes costs nothing and one of 6400 bytes costs
      // 100.
      return v.as_string().size() / 64;
    case TemplateValue::Kind::List:
      return v.as_list().items.size();
    case TemplateValue::Kind::Dict:
    case TemplateValue::Kind::Namespace:
      return v.as_dict().entries.size();
    default:
      return 0;
  }
}

std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from) {
  // Short needles: the library's search costs at most |needle| per byte. Longer ones: Knuth,
  // Morris and Pratt, linear whatever the text.
  if (needle.size() <= 32 || from > text.size()) return text.find(needle, from);
  // fail[i] is the length of the longest proper prefix of the needle that also ends at i. The
  // pattern "abab" would give {0, 0, 1, 2}.
  std::vector<std::size_t> fail(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  // i does not move back: after a mismatch k drops to the next shorter prefix that still matches,
  // which keeps the scan linear.
  for (std::size_t i = from, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != needle[k]) k = fail[k - 1];
    if (text[i] == needle[k]) ++k;
    // i is the last matched byte, so the match starts k - 1 bytes earlier: a 40-byte needle ending
    // at 49 starts at 10. Returning at once also keeps needle[k] in range.
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  // The byte count is an upper bound on the number of characters.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(static_cast<unsigned char>(s[i]));
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

int64_t length(const TemplateValue& v, RenderBudget& budget) {
  budget.step(cost(v));
  switch (v.kind()) {
    case TemplateValue::Kind::Undefined:
      return 0;
    case TemplateValue::Kind::String: {
      const std::string& s = v.as_string();
      int64_t n = 0;
      // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which needs no offset
      // table: "é" is C3 A9 and counts once.
      for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      return n;
    }
    case TemplateValue::Kind::List:
      // An iterator is stored as a list but has no len() in Python, so it goes to the error below.
      if (v.as_list().iterator) break;
      return static_cast<int64_t>(v.as_list().items.size());
    case TemplateValue::Kind::Dict:
      return static_cast<int64_t>(v.as_dict().entries.size());
    default:
      break;
  }
  throw ValueError(str_cat("object of type '", py_type_name(v), "' has no len()"));
}

TemplateValue get_attr(const TemplateValue& obj, std::string_view name) {
  using K = TemplateValue::Kind;
  switch (obj.kind()) {
    case K::Undefined:
      // Does not return, so an undefined value cannot fall into the string case.
      fail_undefined(obj);
    case K::String:
    case K::Dict: {
      // A dict key that is also a method name yields the method here; obj["name"] through get_item
      // yields the key.
      TemplateValue m = bound_method(obj, name);
      if (!m.is_undefined()) return m;
      if (obj.is_dict()) {
        if (const TemplateValue* v = obj.find(name)) return *v;
      }
      break;
    }
    case K::Namespace:
      // A namespace offers its stored names and no methods.
      if (const TemplateValue* v = obj.find(name)) return *v;
      break;
    case K::Loop: {
      const TemplateLoop& l = obj.as_loop();
      // The loop variables are computed on each read from the position and the item count. With 3
      // items at index0 2: index is 3, revindex 1, revindex0 0, and last is true.
      const auto n = static_cast<int64_t>(l.items->size());
      const auto i = static_cast<int64_t>(l.index0);
      if (name == "index") return TemplateValue::integer(i + 1);
      if (name == "index0") return TemplateValue::integer(i);
      if (name == "revindex") return TemplateValue::integer(n - i);
      if (name == "revindex0") return TemplateValue::integer(n - i - 1);
      if (name == "first") return TemplateValue::boolean(i == 0);
      if (name == "last") return TemplateValue::boolean(i == n - 1);
      if (name == "length") return TemplateValue::integer(n);
      // Fixed values, because the parser refuses recursive loops.
      if (name == "depth") return TemplateValue::integer(1);
      if (name == "depth0") return TemplateValue::integer(0);
      if (name == "previtem") {
        return i > 0 ? (*l.items)[static_cast<std::size_t>(i - 1)]
                     : TemplateValue::undefined("there is no previous item");
      }
      if (name == "nextitem") {
        return i + 1 < n ? (*l.items)[static_cast<std::size_t>(i + 1)]
                         : TemplateValue::undefined("there is no next item");
      }
      TemplateValue m = bound_method(obj, name);
      if (!m.is_undefined()) return m;
      break;
    }
    default:
      break;
  }
  return TemplateValue::undefined(str_cat("'", py_type_name(obj), " object' has no attribute '", name, "'"));
}

TemplateValue get_item(const TemplateValue& obj, const TemplateValue& key, RenderBudget& budget) {
  using K = TemplateValue::Kind;
  if (obj.is_undefined()) fail_undefined(obj);
  // Charged even for one character, because finding it scans the string for non-ASCII bytes and
  // may build the offset table.
  if (obj.is_string()) budget.step(cost(obj));
  if (obj.kind() == K::Dict && key.is_string()) {
    // A missing key is not final: control leaves the chain and get_attr below looks for a method
    // of that name.
    if (const TemplateValue* v = obj.find(key.as_string())) return *v;
  } else if ((obj.is_sequence() || obj.is_string()) && key.is_integer()) {
    int64_t i = key.as_int();
    if (obj.is_list()) {
      const auto& items = obj.as_list().items;
      const auto n = static_cast<int64_t>(items.size());
      // Negative indices count from the end. With 5 items, -2 becomes 3, while -6 becomes -1 and
      // fails the range check.
      if (i < 0) i += n;
      if (i >= 0 && i < n) return items[static_cast<std::size_t>(i)];
    } else {
      const std::string& s = obj.as_string();
      if (is_ascii(s)) {
        const auto n = static_cast<int64_t>(s.size());
        if (i < 0) i += n;
        if (i >= 0 && i < n) return TemplateValue::string(s.substr(static_cast<std::size_t>(i), 1));
      } else {
        const auto at = offsets(s);
        const auto n = static_cast<int64_t>(at.size() - 1);
        if (i < 0) i += n;
        if (i >= 0 && i < n) {
          const auto k = static_cast<std::size_t>(i);
          // at[k + 1] exists for the last character too, because the table ends with s.size().
          return TemplateValue::string(s.substr(at[k], at[k + 1] - at[k]));
        }
      }
    }
    // Reports key.as_int() rather than i, which may have been shifted by n.
    return TemplateValue::undefined(str_cat(py_type_name(obj), " object has no element ", key.as_int()));
  }
  if (key.is_string()) return get_attr(obj, key.as_string());
  return TemplateValue::undefined(str_cat(py_type_name(obj), " object has no element ", py_repr(key, 200)));
}

TemplateValue get_slice(const TemplateValue& obj, const TemplateValue& start, const TemplateValue& stop,
                        const TemplateValue& step, RenderBudget& budget) {
  if (obj.is_undefined()) fail_undefined(obj);
  // Jinja subscripts slices directly, without getitem's fallback to undefined.
  if (obj.is_dict()) throw ValueError("unhashable type: 'slice'");
  if (!obj.is_sequence() && !obj.is_string()) {
    throw ValueError(str_cat("'", py_type_name(obj), "' object is not subscriptable"));
  }
  auto bound = [](const TemplateValue& v, const char* what) -> std::optional<int64_t> {
    if (v.is_none()) return std::nullopt;
    if (!v.is_integer())
      throw ValueError(str_cat("slice ", what, " must be an integer or None, not ", py_type_name(v)));
    return v.as_int();
  };
  budget.step(cost(obj));
  const std::string* s = obj.is_string() ? &obj.as_string() : nullptr;
  // Stays empty for lists and ASCII strings; the copying loop below reads that as "one byte per
  // character".
  std::vector<std::size_t> at;
  int64_t n;
  if (s) {
    if (is_ascii(*s)) {
      n = static_cast<int64_t>(s->size());
    } else {
      at = offsets(*s);
      n = static_cast<int64_t>(at.size() - 1);
    }
  } else {
    n = static_cast<int64_t>(obj.as_list().items.size());
  }
  // slice.indices(n), as Python computes it.
  const int64_t st = bound(step, "step").value_or(1);
  if (st == 0) throw ValueError("slice step cannot be zero");
  // The limits a bound is clamped to. Walking backwards, -1 stands for "before the first item",
  // which lets an exclusive stop still include item 0.
  const int64_t lower = st > 0 ? 0 : -1, upper = st > 0 ? n : n - 1;
  // With n = 5 and a positive step, -2 becomes 3, 99 becomes 5 and -9 becomes 0; with a negative
  // step, 99 becomes 4 and -9 becomes -1.
  auto clamp = [&](std::optional<int64_t> v, int64_t fallback) {
    if (!v) return fallback;
    int64_t x = *v;
    if (x < 0) {
      x = x < -n ? lower : x + n;
      return std::max(x, lower);
    }
    return std::min(x, upper);
  };
  // Absent bounds span the whole sequence in the step's direction: "abc"[::-1] runs from 2 down
  // to, but not including, -1.
  const int64_t b = clamp(bound(start, "start"), st > 0 ? lower : upper);
  const int64_t e = clamp(bound(stop, "stop"), st > 0 ? upper : lower);
  std::vector<int64_t> picks;
  for (int64_t i = b; st > 0 ? i < e : i > e;) {
    picks.push_back(i);
    // A huge step could wrap i back into range and keep the loop running; overflow means the walk
    // has left the sequence anyway.
    if (__builtin_add_overflow(i, st, &i)) break;
  }
  // Charged by picked positions, so a string is counted in characters here, not bytes.
  budget.build(picks.size());
  if (s) {
    std::string out;
    for (int64_t i : picks) {
      const auto k = static_cast<std::size_t>(i);
      if (at.empty()) {
        out += (*s)[k];
      } else {
        out.append(*s, at[k], at[k + 1] - at[k]);
      }
    }
    return TemplateValue::string(std::move(out));
  }
  const TemplateList& l = obj.as_list();
  std::vector<TemplateValue> out;
  out.reserve(picks.size());
  for (int64_t i : picks) out.push_back(l.items[static_cast<std::size_t>(i)]);
  return TemplateValue::list(std::move(out), l.tuple);
}

std::vector<TemplateValue> iterate(const TemplateValue& v, RenderBudget& budget) {
  budget.step(cost(v));
  switch (v.kind()) {
    case TemplateValue::Kind::Undefined:
      return {};
    case TemplateValue::Kind::List:
      // The result is a vector of its own, so the caller's walk does not depend on the container
      // keeping its items.
      return v.as_list().items;
    case TemplateValue::Kind::Dict: {
      std::vector<TemplateValue> keys;
      keys.reserve(v.as_dict().entries.size());
      for (const auto& e : v.as_dict().entries) keys.push_back(TemplateValue::string(e.first));
      return keys;
    }
    case TemplateValue::Kind::String: {
      std::vector<TemplateValue> out;
      for (auto& c : characters(v.as_string())) out.push_back(TemplateValue::string(std::move(c)));
      return out;
    }
    default:
      throw ValueError(str_cat("'", py_type_name(v), "' object is not iterable"));
  }
}

bool contains(const TemplateValue& container, const TemplateValue& item, RenderBudget& budget) {
  budget.step(cost(container));
  switch (container.kind()) {
    case TemplateValue::Kind::Undefined:
      return false;
    case TemplateValue::Kind::String:
      if (!item.is_string()) {
        throw ValueError(str_cat("'in <string>' requires string as left operand, not ", py_type_name(item)));
      }
      // The empty string is found at offset 0, so it is contained in every string, as in Python.
      return find_text(container.as_string(), item.as_string()) != std::string::npos;
    case TemplateValue::Kind::List:
      // Hands the budget to py_equal, since the step above counts the items but not the work of
      // comparing each.
      for (const auto& x : container.as_list().items)
        if (py_equal(x, item, &budget)) return true;
      return false;
    case TemplateValue::Kind::Dict:
      // Python cannot hash lists or dicts, so asking for one as a key is an error. Other
      // non-string items are simply absent, because the stored keys are strings.
      if ((item.is_sequence() && !item.as_list().tuple) || item.is_dict()) {
        throw ValueError(str_cat("unhashable type: '", py_type_name(item), "'"));
      }
      return item.is_string() && container.find(item.as_string()) != nullptr;
    default:
      throw ValueError(str_cat("argument of type '", py_type_name(container), "' is not iterable"));
  }
}

TemplateValue negate(const TemplateValue& v) {
  if (v.is_undefined()) fail_undefined(v);
  if (v.is_integer()) {
    // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
    if (v.as_int() == INT64_MIN) overflow();
    return TemplateValue::integer(-v.as_int());
  }
  if (v.kind() == TemplateValue::Kind::Float) return TemplateValue::floating(-v.as_float());
  throw ValueError(str_cat("bad operand type for unary -: '", py_type_name(v), "'"));
}

// op is a BinaryOp passed as an int. The undefined checks come first, so the later type errors
// describe defined operands. In each case the integer test precedes the number test, which
// integers also pass, so that integers stay exact.
TemplateValue binary_op(int op, const TemplateValue& a, const TemplateValue& b, RenderBudget& budget) {
  if (a.is_undefined()) fail_undefined(a);
  if (b.is_undefined()) fail_undefined(b);
  const bool ints = a.is_integer() && b.is_integer();
  const bool numbers = a.is_number() && b.is_number();
  switch (static_cast<BinaryOp>(op)) {
    case BinaryOp::Add:
      if (ints) return TemplateValue::integer(checked(add, a.as_int(), b.as_int()));
      if (numbers) return TemplateValue::floating(a.as_float() + b.as_float());
      if (a.is_string() && b.is_string()) {
        budget.build(a.as_string().size() + b.as_string().size());
        return TemplateValue::string(a.as_string() + b.as_string());
      }
      // Both must be lists or both tuples; a mixed pair is an error.
      if (a.is_sequence() && b.is_sequence() && a.as_list().tuple == b.as_list().tuple) {
        const auto &x = a.as_list().items, &y = b.as_list().items;
        budget.build(x.size() + y.size());
        std::vector<TemplateValue> out(x);
        out.insert(out.end(), y.begin(), y.end());
        return TemplateValue::list(std::move(out), a.as_list().tuple);
      }
      if (a.is_string() || a.is_sequence()) {
        throw ValueError(
            str_cat("can only concatenate ", py_type_name(a), " (not \"", py_type_name(b), "\") to ", py_type_name(a)));
      }
      type_error("+", a, b);
    case BinaryOp::Sub:
      if (ints) return TemplateValue::integer(checked(sub, a.as_int(), b.as_int()));
      if (numbers) return TemplateValue::floating(a.as_float() - b.as_float());
      type_error("-", a, b);
    case BinaryOp::Mul:
      if (ints) return TemplateValue::integer(checked(mul, a.as_int(), b.as_int()));
      if (numbers) return TemplateValue::floating(a.as_float() * b.as_float());
      if ((a.is_string() || a.is_sequence()) && b.is_integer()) return repeat(a, b.as_int(), budget);
      if (a.is_integer() && (b.is_string() || b.is_sequence())) return repeat(b, a.as_int(), budget);
      type_error("*", a, b);
    case BinaryOp::Div:
      if (numbers) {
        // Division gives a float even for two integers: 6 / 3 is 2.0.
        if (b.as_float() == 0.0) throw ValueError("division by zero");
        return TemplateValue::floating(a.as_float() / b.as_float());
      }
      type_error("/", a, b);
    case BinaryOp::FloorDiv:
    case BinaryOp::Mod: {
      const bool floor = static_cast<BinaryOp>(op) == BinaryOp::FloorDiv;
      if (!floor && a.is_string()) {
        throw ValueError("printf-style string formatting with '%' is outside the supported subset of Jinja");
      }
      if (ints) {
        const int64_t x = a.as_int(), y = b.as_int();
        if (y == 0) throw ValueError("integer division or modulo by zero");
        // Handled apart because INT64_MIN / -1, and the matching %, overflow in C++. A remainder
        // by -1 is 0 for every x.
        if (y == -1) {
          if (!floor) return TemplateValue::integer(0);
          if (x == INT64_MIN) overflow();
          return TemplateValue::integer(-x);
        }
        int64_t q = x / y, m = x % y;
        // C++ truncates toward zero while Python floors. For -7 and 2, q is -3 and m is -1; the
        // signs of m and y differ, so they become -4 and 1.
        if (m != 0 && ((m < 0) != (y < 0))) {
          m += y;
          q -= 1;
        }
        return TemplateValue::integer(floor ? q : m);
      }
      if (numbers) {
        if (b.as_float() == 0.0) throw ValueError(floor ? "float floor division by zero" : "float modulo");
        const auto [q, m] = float_divmod(a.as_float(), b.as_float());
        return TemplateValue::floating(floor ? q : m);
      }
      type_error(floor ? "//" : "%", a, b);
    }
    case BinaryOp::Pow:
      if (numbers) return power(a, b);
      type_error("** or pow()", a, b);
  }
  // Reached when op matches no enumerator above, since each case returns or throws.
  throw ValueError("unknown operator");
}

}  // namespace vorlen::text
