/*
 * Compiles Oniguruma-style patterns with PCRE2 and finds their matches. The constructor passes the
 * pattern through translate_pattern, which scans it once from left to right, rewrites escapes
 * whose meaning differs and throws on constructs it refuses, and then compiles the result. find
 * runs the compiled code with a match state kept per thread, so one Regex can serve several
 * threads. The for_each_match template drives the scan through find and, after a repeated empty
 * match, utf8_step.
 */
#include "vorlen/text/regex.h"

// Has to come before the include, where it makes the plain pcre2_ names stand for the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "vorlen/common/errors.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

// Oniguruma's \s in Unicode mode, as class contents.
constexpr const char* kSpace =
    "\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr const char* kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr const char* kHex = "0-9a-fA-F";

// Being noreturn matters: cases in translate_pattern end with this call and would otherwise run on
// into the next case. The offset refers to the pattern as given, not to its translation.
[[noreturn]] void unsupported(std::string_view pattern, std::size_t at, std::string_view what) {
  throw ValueError(str_cat("regex pattern '", pattern, "': ", what, " at offset ", at,
                           " is not supported (its Oniguruma meaning has no exact translation here)"));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  bool in_class = false;
  std::size_t class_start = 0;  // offset just past '[' or '[^'
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) unsupported(p, i, "a trailing backslash");
      const char e = p[i + 1];
      switch (e) {
        case 's':
          // Inside a class the bare contents are spliced in, outside they get their own brackets:
          // [\s,] becomes [\t-\r...,] and \s+ becomes [\t-\r...]+.
          out += in_class ? std::string(kSpace) : str_cat("[", kSpace, "]");
          break;
        case 'w':
          out += in_class ? std::string(kWord) : str_cat("[", kWord, "]");
          break;
        case 'h':
          out += in_class ? std::string(kHex) : str_cat("[", kHex, "]");
          break;
        case 'S':
        case 'W':
        case 'H':
          // A negated set cannot be spliced into an open class, as ^ applies to a class as a
          // whole.
          if (in_class) unsupported(p, i, str_cat("\\", e, " inside a character class"));
          out += str_cat("[^", e == 'S' ? kSpace : e == 'W' ? kWord : kHex, "]");
          break;
        case 'v':
          out += "\\x{0B}";
          break;
        case 'u': {
          if (i + 6 > p.size() || !is_hex(p[i + 2]) || !is_hex(p[i + 3]) || !is_hex(p[i + 4]) || !is_hex(p[i + 5])) {
            unsupported(p, i, "\\u without four hexadecimal digits");
          }
          out += str_cat("\\x{", p.substr(i + 2, 4), "}");
          i += 6;
          continue;
        }
        case 'p':
        case 'P':
        case 'x': {
          // \p{..} \P{..} \x{..} \xHH pass through whole.
          out += '\\';
          out += e;
          i += 2;
          // Copied up to the closing brace so that the contents are not read as syntax; the ^ in
          // \p{^L} would otherwise be refused as an anchor.
          if (i < p.size() && p[i] == '{') {
            const std::size_t close = p.find('}', i);
            if (close == std::string_view::npos) unsupported(p, i, "an unterminated {");
            out.append(p.substr(i, close + 1 - i));
            i = close + 1;
          }
          continue;
        }
        case 'b':
        case 'B':
        case 'G':
        case 'K':
        case 'R':
        case 'X':
        case 'g':
        case 'k':
        case 'Z':
        case 'y':
        case 'Y':
        case 'O':
        case 'N':
          unsupported(p, i, str_cat("\\", e));
        default:
          if (e >= '1' && e <= '9') unsupported(p, i, "a backreference");
          // Both characters are copied together, so an escaped bracket neither opens nor closes a
          // class.
          out += '\\';
          out += e;
      }
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[') {
        // Copied whole, as the ] of [:alpha:] would otherwise close the class.
        if (i + 1 < p.size() && p[i + 1] == ':') {
          const std::size_t close = p.find(":]", i + 2);
          if (close == std::string_view::npos) unsupported(p, i, "an unterminated POSIX class");
          out.append(p.substr(i, close + 2 - i));
          i = close + 2;
          continue;
        }
        unsupported(p, i, "a nested character class");
      }
      if (c == '&' && i + 1 < p.size() && p[i + 1] == '&') unsupported(p, i, "class intersection &&");
      // In []a] class_start is 1, so the ] at 1 stays a member and the one at 3 closes the class.
      if (c == ']' && i > class_start) in_class = false;
      out += c;
      ++i;
      continue;
    }
    switch (c) {
      case '[':
        in_class = true;
        out += c;
        ++i;
        if (i < p.size() && p[i] == '^') out += p[i++];
        class_start = i;  // a ']' right here is a literal
        continue;
      case '^':
      case '$':
        unsupported(p, i, str_cat("the anchor ", c));
      case '{':
        if (i + 1 < p.size() && p[i + 1] == ',') {
          // Just the { is consumed here; the comma and the rest are copied next, so {,3} becomes
          // {0,3}.
          out += "{0";
          ++i;
          continue;
        }
        break;
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?') {
          const std::size_t j = i + 2;
          if (j >= p.size()) unsupported(p, i, "an unterminated group");
          const char g = p[j];
          if (g == ':' || g == '=' || g == '!' || g == '>' || g == '#' || g == '<' || g == '\'') {
            break;  // non-capturing, lookahead, atomic, comment; lookbehind or named group
          }
          // Inline options (?imx-imx) or (?imx-imx: ...).
          std::string opts = "(?";
          std::size_t k = j;
          for (; k < p.size() && p[k] != ')' && p[k] != ':'; ++k) {
            const char o = p[k];
            if (o == 'i' || o == 'x' || o == '-') {
              opts += o;
            } else if (o == 'm') {
              // Oniguruma's m is PCRE2's s, so (?mi:.) becomes (?si:.).
              opts += 's';
            } else {
              unsupported(p, k, str_cat("the inline option '", o, "'"));
            }
          }
          if (k >= p.size()) unsupported(p, i, "an unterminated group");
          out += opts;
          out += p[k];
          i = k + 1;
          continue;
        }
        break;
      default:
        break;
    }
    out += c;
    ++i;
  }
  if (in_class) unsupported(p, p.size(), "an unterminated character class");
  return out;
}

namespace {

// Per-thread match state: match data and a JIT stack large enough for long runs.
struct MatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  MatchState() {
    // One offset pair is enough, as find reports the whole match and no groups.
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (!data || !context || !stack) throw std::bad_alloc();
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchState() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
};

MatchState& match_state() {
  // Built on the first match in a thread and freed when the thread ends. The Regex objects used on
  // that thread share it, so a match overwrites the offsets of the one before and find must copy
  // them out.
  thread_local MatchState state;
  return state;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  const std::string translated = translate_pattern(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), PCRE2_UTF | PCRE2_UCP,
                             &error, &offset, nullptr);
  // PCRE2 counts the offset in the translated pattern, so the message shows that form as well.
  if (!code) {
    throw ValueError(str_cat("regex pattern '", pattern, "' does not compile: ", pcre2_message(error), " (at offset ",
                             offset, " of its PCRE2 form '", translated, "')"));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter where JIT is unavailable
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool Regex::find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end) const {
  MatchState& st = match_state();
  // The whole text goes in with a start offset, not a suffix, so lookbehind can see what comes
  // before from. PCRE2_NO_UTF_CHECK saves validating the text for each match; in return,
  // ill-formed UTF-8 or a from inside a character is undefined behaviour.
  const int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                             text.size(), from, PCRE2_NO_UTF_CHECK, st.data, st.context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  // A return value of 0 is a match too: it means the captured groups did not fit the one offset
  // pair, which is still set.
  if (rc < 0) {
    throw ValueError(
        str_cat("regex pattern '", pattern_, "' failed on a text of ", text.size(), " bytes: ", pcre2_message(rc)));
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(st.data);
  begin = ov[0];
  end = ov[1];
  return true;
}

// Reads the length from the first byte, so pos must be below text.size() and on a character
// boundary. For a* on a two-byte character, the scan steps from 0 to 2; stopping at 1 would break
// what find requires.
std::size_t Regex::utf8_step(std::string_view text, std::size_t pos) {
  return static_cast<std::size_t>(utf8_length(static_cast<unsigned char>(text[pos])));
}

}  // namespace vorlen::text
