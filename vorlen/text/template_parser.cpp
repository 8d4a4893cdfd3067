// Lexer and parser of chat templates, following Jinja2's own (jinja2/lexer.py, parser.py) with
// the settings Hugging Face renders with: trim_blocks (the first newline after a block or
// comment tag is dropped), lstrip_blocks (whitespace before a block or comment tag on its
// line are dropped), keep_trailing_newline off (one trailing newline of the source is dropped),
// newlines normalised to "\n". Operator precedence, from loosest: `a if b else c`, or, and, not,
// comparisons (in, not in; chained), + -, ~, * / // %, ** (left-associative, as in Jinja),
// unary - +, then postfix .attr [key] (args), then filters | and tests `is`.
#include <charconv>
#include <initializer_list>

#include "vorlen/text/template_ast.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

using Kind = TemplateError::Kind;

// Comments produce no token. Keywords such as for and not are plain Name tokens, told apart by the
// parser. Eof is emitted once, last.
enum class Tok : uint8_t { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok type = Tok::Eof;
  // The line where the token starts.
  int line = 0;
  std::string text;  // Data, Name, Op; String: the decoded value
  // Set for Int tokens, as f is for Float tokens; text stays empty for both.
  int64_t i = 0;
  double f = 0;
};

std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Data:
      return "text";
    case Tok::VarBegin:
      return "'{{'";
    case Tok::VarEnd:
      return "'}}'";
    case Tok::BlockBegin:
      return "'{%'";
    case Tok::BlockEnd:
      return "'%}'";
    case Tok::String:
      return "a string";
    case Tok::Int:
    case Tok::Float:
      return "a number";
    case Tok::Eof:
      return "the end of the template";
    // Name and Op are left, whose text is their spelling in the source.
    default:
      return str_cat("'", t.text, "'");
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters alone begin a name; a non-ASCII letter inside a tag ends up as an error in
// lex_operator.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Returns -1 for a non-digit. Callers compare the value with their base, so this one function
// serves binary, octal, decimal and hex.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Newlines normalised, one trailing newline dropped, as Jinja's lexer prepares its source.
std::string prepare_source(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\r') {
      out += '\n';
      // "\r\n" becomes one newline and a lone "\r" does too, so "a\r\nb" has two lines, not three.
      if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
    } else {
      out += src[i];
    }
  }
  // Drops one newline at most: "x\n\n" becomes "x\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Turns the prepared source into tokens in one pass, alternating between text and tags. It keeps
// references to the source and the template name, so both must outlive it, and run() moves the
// tokens out, so it is meant to be called once.
class Lexer {
 public:
  Lexer(const std::string& src, const std::string& name) : s_(src), name_(name) {
    // Collected in ascending order, which the binary search in line_at requires.
    for (std::size_t i = 0; i < s_.size(); ++i)
      if (s_[i] == '\n') newlines_.push_back(i);
  }

  std::vector<Token> run() {
    std::size_t pos = 0;
    // Whether pos is at the start of a line. It holds at the start of the source; afterwards
    // lex_comment and lex_tag set it from the last byte they consumed.
    bool line_starting = true;
    while (pos < s_.size()) {
      const std::size_t start = find_tag(pos);
      if (start == std::string::npos) {
        emit_data(pos, s_.size());
        break;
      }
      const char kind = s_[start + 1];
      // A sign directly after the opener is a whitespace mark and not part of the expression:
      // {{-1}} trims the text before it and outputs 1.
      const char sign = start + 2 < s_.size() && (s_[start + 2] == '-' || s_[start + 2] == '+') ? s_[start + 2] : 0;
      std::size_t data_end = start;
      if (sign == '-') {
        // Bounded by pos, so trimming cannot reach back into the previous tag.
        data_end = rstrip(pos, start);
      } else if (sign != '+' && kind != '{') {
        // lstrip_blocks: whitespace alone between the line's start and a block or comment tag.
        const std::size_t nl = std::string_view(s_).substr(pos, start - pos).rfind('\n');
        const bool newline = nl != std::string_view::npos;
        const std::size_t line_start = newline ? pos + nl + 1 : pos;
        // With no newline in this stretch of text, its start counts as a line start only if the
        // last tag ended in a newline. "x\n  {% if a %}" emits "x\n"; "x {% if a %}" keeps its
        // space. Output tags are left out, so their indentation stays.
        if ((newline || line_starting) && line_start < start && all_space(line_start, start)) data_end = line_start;
      }
      emit_data(pos, data_end);
      pos = start + 2 + (sign ? 1 : 0);
      if (kind == '#') {
        pos = lex_comment(start, pos, line_starting);
      } else {
        pos = lex_tag(kind == '%', start, pos, line_starting);
      }
    }
    // Closes the list so that the parser can look at the current token without a bounds check.
    Token eof;
    eof.type = Tok::Eof;
    eof.line = line_at(s_.size());
    out_.push_back(eof);
    return std::move(out_);
  }

 private:
  int line_at(std::size_t offset) const {
    return 1 + static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) - newlines_.begin());
  }

  [[noreturn]] void fail(std::size_t offset, const std::string& message) const {
    throw TemplateError(Kind::Syntax, line_at(offset), name_, message);
  }

  std::size_t find_tag(std::size_t pos) const {
    // Needs a byte after the brace, so a '{' at the very end is text, as is one followed by any
    // other character.
    for (std::size_t i = s_.find('{', pos); i != std::string::npos && i + 1 < s_.size(); i = s_.find('{', i + 1)) {
      const char c = s_[i + 1];
      if (c == '{' || c == '%' || c == '#') return i;
    }
    return std::string::npos;
  }

  // Python whitespace (str.isspace) at s_[i], or 0.
  std::size_t space_at(std::size_t i) const {
    // Returns the byte length rather than a flag, so callers step over a multi-byte space whole.
    const auto b = static_cast<unsigned char>(s_[i]);
    if (b < 0x80) return is_py_space(b) ? 1 : 0;
    std::size_t j = i;
    const char32_t cp = next_code_point(s_, j);
    return is_py_space(cp) ? j - i : 0;
  }
  bool all_space(std::size_t b, std::size_t e) const {
    while (b < e) {
      const std::size_t n = space_at(b);
      if (!n) return false;
      b += n;
    }
    return true;
  }
  std::size_t skip_space(std::size_t i) const {
    while (i < s_.size()) {
      const std::size_t n = space_at(i);
      if (!n) break;
      i += n;
    }
    return i;
  }
  // The end of s_[b, e) with trailing Python whitespace removed.
  std::size_t rstrip(std::size_t b, std::size_t e) const {
    while (e > b) {
      std::size_t j = e;
      // Moves j back to the start of the character before e; e follows only when that character is
      // a space.
      const char32_t cp = prev_code_point(s_, j);
      if (!is_py_space(cp)) break;
      e = j;
    }
    return e;
  }

  void emit_data(std::size_t b, std::size_t e) {
    // Skips empty text, so adjacent tags have no Data token between them.
    if (e <= b) return;
    Token t;
    t.type = Tok::Data;
    t.line = line_at(b);
    t.text = s_.substr(b, e - b);
    out_.push_back(std::move(t));
  }

  void emit(Tok type, std::size_t at, std::string text = {}) {
    Token t;
    t.type = type;
    t.line = line_at(at);
    t.text = std::move(text);
    out_.push_back(std::move(t));
  }

  // compare() stops at the end of s_, so a word that would run past it does not match. i must not
  // exceed s_.size().
  bool starts(std::size_t i, std::string_view w) const { return s_.compare(i, w.size(), w) == 0; }

  std::size_t lex_comment(std::size_t open, std::size_t pos, bool& line_starting) {
    // The first "#}" ends the comment, so comments do not nest.
    const std::size_t k = s_.find("#}", pos);
    if (k == std::string::npos) fail(open, "missing end of comment tag");
    std::size_t end = k + 2;
    // A sign before "#}" counts only if it lies after pos. In "{#-#}" the '-' was already taken by
    // the opener, so it trims on the left but not on the right.
    if (k > pos && s_[k - 1] == '-') {
      end = skip_space(end);
    } else if (!(k > pos && s_[k - 1] == '+')) {
      // Reached without a '-' or '+'; a '+' keeps the newline.
      if (end < s_.size() && s_[end] == '\n') ++end;  // trim_blocks
    }
    // A dropped newline still puts the following text at the start of a line, which run() needs to
    // know for indentation.
    line_starting = s_[end - 1] == '\n';
    return end;
  }

  std::size_t lex_tag(bool block, std::size_t open, std::size_t pos, bool& line_starting) {
    emit(block ? Tok::BlockBegin : Tok::VarBegin, open);
    // The closing brackets still expected, innermost last. The tag's end is looked for only while
    // this is empty, so the first "}}" in {{ {"a": {}} }} closes two dicts and not the tag.
    std::string brackets;
    for (;;) {
      if (pos >= s_.size()) {
        fail(open, str_cat("unexpected end of template: the '", block ? "{%" : "{{", "' on line ", line_at(open),
                           " is not closed"));
      }
      if (brackets.empty()) {
        // Zero means no end was found, since a real end is past at least two characters. The test
        // comes before the operators, or the '-' of "-%}" would be read as a minus.
        std::size_t end = 0;
        if (block) {
          if (starts(pos, "+%}")) {
            end = pos + 3;
          } else if (starts(pos, "-%}")) {
            end = skip_space(pos + 3);
          } else if (starts(pos, "%}")) {
            end = pos + 2;
            // Block tags drop the newline after them; "+%}" and output tags keep it.
            if (end < s_.size() && s_[end] == '\n') ++end;  // trim_blocks
          }
        } else if (starts(pos, "-}}")) {
          end = skip_space(pos + 3);
        } else if (starts(pos, "}}")) {
          end = pos + 2;
        }
        if (end) {
          emit(block ? Tok::BlockEnd : Tok::VarEnd, pos);
          line_starting = s_[end - 1] == '\n';
          return end;
        }
      }
      const char c = s_[pos];
      if (const std::size_t n = space_at(pos)) {
        pos += n;
      } else if (is_digit(c)) {
        pos = lex_number(pos);
      } else if (is_name_start(c)) {
        std::size_t e = pos;
        while (e < s_.size() && is_name_char(s_[e])) ++e;
        emit(Tok::Name, pos, s_.substr(pos, e - pos));
        pos = e;
      } else if (c == '\'' || c == '"') {
        pos = lex_string(pos);
      } else {
        pos = lex_operator(pos, brackets);
      }
    }
  }

  std::size_t lex_operator(std::size_t pos, std::string& brackets) {
    static const char* const two[] = {"//", "**", "==", "!=", ">=", "<="};
    // Tried before the single characters, or "//" would become two divisions and "<=" a '<' with a
    // stray '='.
    for (const char* op : two) {
      if (starts(pos, op)) {
        emit(Tok::Op, pos, op);
        return pos + 2;
      }
    }
    const char c = s_[pos];
    if (std::string_view("+-/*%~[](){}><=.:|,;").find(c) == std::string_view::npos) {
      // Decodes the character so that the message names the whole of it instead of its first byte.
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::size_t j = pos;
        const char32_t cp = next_code_point(s_, j);
        fail(pos, str_cat("unexpected character ", code_point_name(cp), " in a tag"));
      }
      fail(pos, str_cat("unexpected character '", c, "' in a tag"));
    }
    if (c == '(' || c == '[' || c == '{') {
      // Checked before the stack grows, so an overly deep literal is refused here, before the
      // parser recurses into it.
      if (brackets.size() >= static_cast<std::size_t>(kMaxTemplateNesting)) {
        throw TemplateError(Kind::Limit, line_at(pos), name_,
                            str_cat("brackets nest deeper than ", kMaxTemplateNesting, " levels"));
      }
      brackets += c == '(' ? ')' : c == '[' ? ']' : '}';
    } else if (c == ')' || c == ']' || c == '}') {
      if (brackets.empty()) fail(pos, str_cat("unexpected '", c, "'"));
      // Mismatched brackets are refused here, and a tag cannot end while one is open, so the
      // parser gets balanced brackets in each tag.
      if (brackets.back() != c) fail(pos, str_cat("unexpected '", c, "', expected '", brackets.back(), "'"));
      brackets.pop_back();
    }
    emit(Tok::Op, pos, std::string(1, c));
    return pos + 1;
  }

  // Digits with single underscores between them, from s_[pos]; returns the end.
  std::size_t digits(std::size_t pos, int base) const {
    std::size_t e = pos;
    while (e < s_.size()) {
      const int d = hex_value(s_[e]);
      if (d >= 0 && d < base) {
        // An underscore is taken only between two digits: "1_000" is read whole, while "1__0" and
        // "1_" stop after the 1.
        ++e;
      } else if (s_[e] == '_' && e > pos && e + 1 < s_.size() && hex_value(s_[e + 1]) >= 0 &&
                 hex_value(s_[e + 1]) < base) {
        ++e;
      } else {
        break;
      }
    }
    return e;
  }

  std::size_t lex_number(std::size_t pos) {
    Token t;
    t.line = line_at(pos);
    // Setting bit 0x20 lowers a letter, so 0X, 0O and 0B work like 0x, 0o and 0b.
    const char p = pos + 1 < s_.size() ? static_cast<char>(s_[pos + 1] | 0x20) : 0;
    if (s_[pos] == '0' && (p == 'x' || p == 'o' || p == 'b')) {
      const int base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      std::size_t b = pos + 2;
      // One underscore may follow the prefix, as in 0x_ff.
      if (b < s_.size() && s_[b] == '_') ++b;
      const std::size_t e = digits(b, base);
      if (e == b) fail(pos, "malformed integer literal");
      t.type = Tok::Int;
      t.i = parse_int(pos, b, e, base);
      out_.push_back(std::move(t));
      return e;
    }
    std::size_t e = digits(pos, 10);
    bool is_float = false;
    // Digits right after a '.' are an index, so a.0.1 gives the integers 0 and 1 and not the float
    // 0.1.
    const bool after_dot = pos > 0 && s_[pos - 1] == '.';
    if (!after_dot) {
      // Without a digit after it, the '.' is left for the next token.
      if (e + 1 < s_.size() && s_[e] == '.' && is_digit(s_[e + 1])) {
        e = digits(e + 1, 10);
        is_float = true;
      }
      if (e < s_.size() && (s_[e] | 0x20) == 'e') {
        std::size_t x = e + 1;
        if (x < s_.size() && (s_[x] == '+' || s_[x] == '-')) ++x;
        // The exponent counts only if a digit follows: "1e5" is a float, but "1e" is the integer 1
        // and then the name e.
        if (x < s_.size() && is_digit(s_[x])) {
          e = digits(x, 10);
          is_float = true;
        }
      }
    }
    if (is_float) {
      std::string text;
      // Underscores are removed because the number's text goes to py_float_parse as plain digits.
      for (std::size_t i = pos; i < e; ++i)
        if (s_[i] != '_') text += s_[i];
      t.type = Tok::Float;
      t.f = py_float_parse(text);
      out_.push_back(std::move(t));
      return e;
    }
    // A decimal integer does not start with 0 unless it is all zeros, as in Python.
    if (s_[pos] == '0') {
      // Cuts the literal back to its leading zeros, so "007" gives two tokens, 0 and 7, while
      // "0_0" is a single zero.
      e = pos + 1;
      while (e < s_.size() && (s_[e] == '0' || (s_[e] == '_' && e + 1 < s_.size() && s_[e + 1] == '0'))) ++e;
    }
    t.type = Tok::Int;
    t.i = parse_int(pos, pos, e, 10);
    out_.push_back(std::move(t));
    return e;
  }

  // b is the first digit after any prefix; at is where the literal starts, for the error text. The
  // sign is a separate token, so the range is 0 to INT64_MAX and INT64_MIN cannot be written as
  // one literal.
  int64_t parse_int(std::size_t at, std::size_t b, std::size_t e, int base) const {
    uint64_t v = 0;
    for (std::size_t i = b; i < e; ++i) {
      if (s_[i] == '_') continue;
      const auto d = static_cast<uint64_t>(hex_value(s_[i]));
      // Tests before multiplying: v * base + d fits exactly when v is at most (INT64_MAX - d) /
      // base, rounded down.
      if (v > (static_cast<uint64_t>(INT64_MAX) - d) / static_cast<uint64_t>(base)) {
        throw TemplateError(Kind::Unsupported, line_at(at), name_,
                            str_cat("integer literal ", s_.substr(at, e - at), " does not fit in 64 bits"));
      }
      v = v * static_cast<uint64_t>(base) + d;
    }
    return static_cast<int64_t>(v);
  }

  std::size_t lex_string(std::size_t pos) {
    const char quote = s_[pos];
    std::size_t i = pos + 1;
    while (i < s_.size() && s_[i] != quote) i += s_[i] == '\\' ? 2 : 1;
    // The loop skips a backslash with the character after it, so an escaped quote does not end the
    // string. A backslash at the very end can carry i one past the size, hence >=.
    if (i >= s_.size()) fail(pos, "unterminated string literal");
    Token t;
    t.type = Tok::String;
    t.line = line_at(pos);
    t.text = decode_escapes(pos, std::string_view(s_).substr(pos + 1, i - pos - 1));
    out_.push_back(std::move(t));
    return i + 1;
  }

  // Python's "unicode-escape" decoding of a literal's body, after Jinja's
  // encode("ascii", "backslashreplace"): a backslash before a non-ASCII character keeps
  // itself and is followed by that character's \x, \u or \U spelling.
  std::string decode_escapes(std::size_t at, std::string_view raw) const {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] != '\\') {
        out += raw[i++];
        continue;
      }
      // There is a byte to read here: lex_string stepped over backslashes in pairs, so the body
      // cannot end in a lone one.
      const char e = raw[i + 1];
      i += 2;
      // Reads exactly n hex digits and leaves i after them. Fewer is an error, so "\x4" fails
      // while "\x41" gives A.
      auto code_point = [&](int n) {
        char32_t cp = 0;
        for (int k = 0; k < n; ++k, ++i) {
          if (i >= raw.size() || hex_value(raw[i]) < 0) {
            fail(at, str_cat("truncated \\", e, " escape in a string literal"));
          }
          cp = cp * 16 + static_cast<char32_t>(hex_value(raw[i]));
        }
        // Surrogates and values above 0x10FFFF have no UTF-8 form, so the template is refused
        // rather than given broken text.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          throw TemplateError(Kind::Unsupported, line_at(at), name_,
                              str_cat("string escape for ", code_point_name(cp), " is not a character UTF-8 can hold"));
        }
        append_utf8(out, cp);
      };
      switch (e) {
        // A backslash before a newline joins the lines: both characters disappear.
        case '\n':
          break;
        case '\\':
        case '\'':
        case '"':
          out += e;
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x':
          code_point(2);
          break;
        case 'u':
          code_point(4);
          break;
        case 'U':
          code_point(8);
          break;
        case 'N':
          throw TemplateError(Kind::Unsupported, line_at(at), name_, "\\N{...} escapes in string literals");
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits in all: \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter A. The
            // value is a code point, so \377 is appended as two bytes.
            char32_t cp = static_cast<char32_t>(e - '0');
            for (int k = 0; k < 2 && i < raw.size() && raw[i] >= '0' && raw[i] <= '7'; ++k, ++i) {
              cp = cp * 8 + static_cast<char32_t>(raw[i] - '0');
            }
            append_utf8(out, cp);
          } else if (static_cast<unsigned char>(e) >= 0x80) {
            // i is already past the first byte of the character, so decoding restarts one byte
            // back and then moves i past all of it. A backslash before é yields the four
            // characters \xe9.
            std::size_t j = i - 1;
            const char32_t cp = next_code_point(raw, j);
            i = j;
            char buf[16];
            std::snprintf(buf, sizeof buf,
                          cp < 0x100     ? "\\x%02x"
                          : cp < 0x10000 ? "\\u%04x"
                                         : "\\U%08x",
                          static_cast<unsigned>(cp));
            out += buf;
          } else {
            // An unknown escape keeps its backslash, as in Python: "\d" stays two characters.
            out += '\\';
            out += e;
          }
      }
    }
    return out;
  }

  const std::string& s_;
  const std::string& name_;
  std::vector<std::size_t> newlines_;
  std::vector<Token> out_;
};

// ---- parser ----

class Parser {
 public:
  // A recursive-descent parser with one method for each precedence level, filling program. name_
  // refers to the program's own name, so the program must outlive the parser and have its name set
  // beforehand.
  Parser(std::vector<Token> tokens, TemplateProgram& program)
      : t_(std::move(tokens)), program_(program), name_(program.name) {}

  void run() {
    // No end tags and no opener: the outermost body runs to the end of the template.
    program_.body = parse_body({}, nullptr, 0);
    if (cur().type != Tok::Eof) unexpected_end_tag();
  }

 private:
  // Counts nesting while parsing, so recursion stays within kMaxTemplateNesting.
  struct Guard {
    Parser& p;
    explicit Guard(Parser& parser) : p(parser) {
      // Bodies, conditions, not and unary operators share this counter, so the limit covers tags
      // and expressions nested in one another.
      if (++p.depth_ > kMaxTemplateNesting) {
        p.fail(Kind::Limit, p.cur().line, str_cat("the template nests deeper than ", kMaxTemplateNesting, " levels"));
      }
    }
    ~Guard() { --p.depth_; }
  };

  // t_ does not change while parsing, so a reference taken here stays valid after advance();
  // several methods read t.line that way.
  const Token& cur() const { return t_[pos_]; }
  const Token& peek(std::size_t k = 1) const { return t_[std::min(pos_ + k, t_.size() - 1)]; }
  void advance() {
    // Stays on Eof, which keeps pos_ valid however often this is called.
    if (pos_ + 1 < t_.size()) ++pos_;
  }
  // Checks the type as well as the text, so the string literal "+" is not taken for an operator.
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }

  [[noreturn]] void fail(Kind kind, int line, const std::string& message) const {
    throw TemplateError(kind, line, name_, message);
  }
  [[noreturn]] void unexpected(std::string_view expected) const {
    fail(Kind::Syntax, cur().line, str_cat("expected ", expected, ", found ", describe(cur())));
  }
  void expect_op(std::string_view op) {
    if (!is_op(op)) unexpected(str_cat("'", op, "'"));
    advance();
  }
  void expect(Tok type, std::string_view what) {
    if (cur().type != type) unexpected(what);
    advance();
  }
  std::string expect_name() {
    if (cur().type != Tok::Name) unexpected("a name");
    std::string n = cur().text;
    advance();
    return n;
  }

  Expr make(ExprKind kind, int line, std::vector<Expr> args) const {
    Expr e;
    e.kind = kind;
    e.line = line;
    // Height is one more than that of the tallest child. Chains such as 1 + 1 + 1 are built in a
    // loop and grow deep without recursion, so Guard does not see them; this limit does.
    for (const Expr& a : args) e.height = std::max(e.height, a.height + 1);
    if (e.height > kMaxTemplateNesting) {
      fail(Kind::Limit, line, str_cat("an expression nests deeper than ", kMaxTemplateNesting, " levels"));
    }
    e.args = std::move(args);
    return e;
  }
  static Expr literal(int line, TemplateValue v) {
    Expr e;
    // kind is not set, so this relies on Expr's default being the literal kind.
    e.line = line;
    e.literal = std::move(v);
    return e;
  }

  // ---- statements ----

  // A node of `kind` for the tag whose name is current, moving past the name.
  Node open_node(NodeKind kind) {
    Node n;
    n.kind = kind;
    n.line = cur().line;
    advance();
    return n;
  }
  // Moves past a tag's name (or its last word) and the tag's end.
  void close_tag() {
    advance();
    expect(Tok::BlockEnd, "'%}'");
  }

  [[noreturn]] void unexpected_end_tag() const {
    const Token& t = cur();
    fail(Kind::Syntax, t.line, str_cat("unexpected '{% ", t.text, " %}'"));
  }

  // Nodes up to (not including) a block tag named in `ends`; leaves the tag's name current.
  std::vector<Node> parse_body(std::initializer_list<std::string_view> ends, const char* opener, int opener_line) {
    Guard guard(*this);
    std::vector<Node> body;
    for (;;) {
      const Token& t = cur();
      if (t.type == Tok::Eof) {
        // opener is null only for the outermost body, where the end of the template is the normal
        // way out.
        if (opener) {
          fail(Kind::Syntax, t.line,
               str_cat("unexpected end of template: the '{% ", opener, " %}' on line ", opener_line, " is not closed"));
        }
        return body;
      }
      if (t.type == Tok::Data) {
        Node n;
        n.kind = NodeKind::Text;
        n.line = t.line;
        n.text = t.text;
        body.push_back(std::move(n));
        advance();
        continue;
      }
      if (t.type == Tok::VarBegin) {
        advance();
        Node n;
        n.kind = NodeKind::Output;
        n.line = t.line;
        // With conditions and commas allowed, {{ a, b }} outputs a tuple.
        n.exprs.push_back(parse_tuple(true, {}, false));
        expect(Tok::VarEnd, "'}}'");
        body.push_back(std::move(n));
        continue;
      }
      if (t.type != Tok::BlockBegin) unexpected("text, '{{' or '{%'");
      advance();
      if (cur().type != Tok::Name) unexpected("a tag name");
      // Checked before parse_statement, which would refuse else or endif as misplaced. The caller
      // looks at the current name to see which of its end tags was found.
      for (std::string_view e : ends)
        if (cur().text == e) return body;
      body.push_back(parse_statement(opener, opener_line));
    }
  }

  Node parse_statement(const char* opener, int opener_line) {
    const Token& t = cur();
    const std::string& name = t.text;
    if (name == "for") return parse_for();
    if (name == "if") return parse_if();
    if (name == "set") return parse_set();
    if (name == "break" || name == "continue") {
      // loops_ counts the enclosing for bodies, so break is accepted inside an if within a loop.
      if (loops_ == 0) fail(Kind::Syntax, t.line, str_cat("'", name, "' outside a for loop"));
      Node n = open_node(name == "break" ? NodeKind::Break : NodeKind::Continue);
      expect(Tok::BlockEnd, "'%}'");
      return n;
    }
    if (name == "generation") {
      Node n = open_node(NodeKind::Generation);
      expect(Tok::BlockEnd, "'%}'");
      n.bodies.push_back(parse_body({"endgeneration"}, "generation", n.line));
      close_tag();
      program_.has_generation = true;
      return n;
    }
    // Tags Jinja has but this parser lacks are reported as Unsupported, so a valid template is not
    // described as a syntax error.
    static const char* const jinja_tags[] = {"macro",  "call",  "filter",   "block",   "extends",    "include",
                                             "import", "from",  "with",     "raw",     "autoescape", "do",
                                             "trans",  "print", "endmacro", "endcall", "endblock",   "endwith"};
    for (const char* j : jinja_tags) {
      if (name == j)
        fail(Kind::Unsupported, t.line, str_cat("'{% ", name, " %}' is outside the supported subset of Jinja"));
    }
    static const char* const ends[] = {"endfor", "endif", "elif", "else", "endset", "endgeneration"};
    for (const char* e : ends) {
      // parse_body has already returned for the end tags its opener accepts, so one that arrives
      // here belongs to some other tag.
      if (name == e) {
        if (opener) {
          fail(Kind::Syntax, t.line,
               str_cat("unexpected '{% ", name, " %}' inside the '{% ", opener, " %}' of line ", opener_line));
        }
        unexpected_end_tag();
      }
    }
    fail(Kind::Syntax, t.line, str_cat("unknown tag '", name, "'"));
  }

  // Names assigned by for and set: `a`, `a, b`, `(a, b)`.
  std::vector<std::string> parse_targets(std::string_view stop) {
    std::vector<std::string> names;
    const bool paren = is_op("(");
    if (paren) advance();
    for (;;) {
      if (is_op("(")) fail(Kind::Unsupported, cur().line, "nested tuples as assignment targets");
      names.push_back(expect_name());
      if (!is_op(",")) break;
      advance();
      // Permits a trailing comma, as in `a, in items`. parse_set passes an empty stop word, which
      // no Name token matches.
      if ((paren && is_op(")")) || is_name(stop) || is_op("=")) break;
    }
    if (paren) expect_op(")");
    for (const auto& n : names) {
      if (n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None") {
        fail(Kind::Syntax, cur().line, str_cat("cannot assign to '", n, "'"));
      }
    }
    return names;
  }

  Node parse_for() {
    Node n = open_node(NodeKind::For);
    n.targets = parse_targets("in");
    if (!is_name("in")) unexpected("'in'");
    advance();
    // Conditions are off, so the `if` in `for x in items if x.ok` is left for the filter below.
    // exprs[0] is the iterable and exprs[1], when present, the filter.
    n.exprs.push_back(parse_tuple(false, {"recursive"}, false));
    if (is_name("if")) {
      advance();
      n.exprs.push_back(parse_expression(true));
      n.has_filter = true;
    }
    if (is_name("recursive")) fail(Kind::Unsupported, cur().line, "recursive for loops");
    expect(Tok::BlockEnd, "'%}'");
    ++loops_;
    n.bodies.push_back(parse_body({"endfor", "else"}, "for", n.line));
    // Lowered before the else body, which is outside the loop: a break there needs another loop
    // around it.
    --loops_;
    if (is_name("else")) {
      close_tag();
      n.bodies.push_back(parse_body({"endfor"}, "for", n.line));
    }
    close_tag();
    return n;
  }

  Node parse_if() {
    Node n = open_node(NodeKind::If);
    for (;;) {
      // exprs[i] is the condition of bodies[i]. An else adds one more body without a condition, so
      // bodies is then longer than exprs by one.
      n.exprs.push_back(parse_tuple(false, {}, false));
      expect(Tok::BlockEnd, "'%}'");
      n.bodies.push_back(parse_body({"elif", "else", "endif"}, "if", n.line));
      if (is_name("elif")) {
        // Moves past elif only; the next turn reads its condition and the tag's end.
        advance();
        continue;
      }
      if (is_name("else")) {
        close_tag();
        n.bodies.push_back(parse_body({"endif"}, "if", n.line));
      }
      break;
    }
    close_tag();
    return n;
  }

  Node parse_set() {
    Node n = open_node(NodeKind::Set);
    // Needs a token of lookahead, because `ns.x = 1` and `x = 1` both begin with a name.
    if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == ".") {
      n.targets.push_back(expect_name());
      advance();
      n.attribute = expect_name();
    } else {
      n.targets = parse_targets("");
    }
    if (is_op("=")) {
      advance();
      n.exprs.push_back(parse_tuple(true, {}, false));
      expect(Tok::BlockEnd, "'%}'");
      return n;
    }
    if (is_op("|")) fail(Kind::Unsupported, cur().line, "filters on a block '{% set %}'");
    // The block form takes a single plain name; several targets or an attribute require '='.
    if (cur().type != Tok::BlockEnd || n.targets.size() != 1 || !n.attribute.empty()) unexpected("'='");
    advance();
    n.kind = NodeKind::SetBlock;
    n.bodies.push_back(parse_body({"endset"}, "set", n.line));
    close_tag();
    return n;
  }

  // ---- expressions ----

  bool tuple_end(std::initializer_list<std::string_view> extra) const {
    const Token& t = cur();
    // ")" ends a tuple so that `()` and the trailing comma of `(a,)` work.
    if (t.type == Tok::VarEnd || t.type == Tok::BlockEnd || (t.type == Tok::Op && t.text == ")")) return true;
    if (t.type == Tok::Name)
      for (std::string_view e : extra)
        if (t.text == e) return true;
    return false;
  }

  Expr parse_tuple(bool with_condition, std::initializer_list<std::string_view> extra, bool parenthesized) {
    const int line = cur().line;
    std::vector<Expr> items;
    bool is_tuple = false;
    for (;;) {
      if (!items.empty()) expect_op(",");
      if (tuple_end(extra)) break;
      items.push_back(parse_expression(with_condition));
      if (!is_op(",")) break;
      // The comma makes the tuple, not the parentheses: `(a)` is a itself and `(a,)` a tuple of
      // one. With no items at all, only the parenthesized `()` is accepted.
      is_tuple = true;
    }
    if (!is_tuple) {
      if (!items.empty()) return std::move(items[0]);
      if (!parenthesized) unexpected("an expression");
    }
    return make(ExprKind::Tuple, line, std::move(items));
  }

  Expr parse_expression(bool with_condition) { return with_condition ? parse_condition() : parse_or(); }

  Expr parse_condition() {
    Guard guard(*this);
    Expr e = parse_or();
    while (is_name("if")) {
      const int line = cur().line;
      advance();
      Expr test = parse_or();
      // The test is stored first: `a if b else c` becomes [b, a, c]. Without an else there are
      // just two entries.
      std::vector<Expr> args;
      args.push_back(std::move(test));
      args.push_back(std::move(e));
      if (is_name("else")) {
        advance();
        // Recursing here groups to the right: `a if b else c if d else e` takes `c if d else e` as
        // its else part.
        args.push_back(parse_condition());
      }
      e = make(ExprKind::Condition, line, std::move(args));
    }
    return e;
  }

  Expr binary(ExprKind kind, int line, Expr a, Expr b, uint8_t op = 0) const {
    std::vector<Expr> args;
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    Expr e = make(kind, line, std::move(args));
    e.op = op;
    return e;
  }

  // `next (word next)*`, left-associative: or over and, and over not.
  Expr parse_logical(const char* word, ExprKind kind, Expr (Parser::*next)()) {
    Expr e = (this->*next)();
    while (is_name(word)) {
      const int line = cur().line;
      advance();
      e = binary(kind, line, std::move(e), (this->*next)());
    }
    return e;
  }
  Expr parse_or() { return parse_logical("or", ExprKind::Or, &Parser::parse_and); }
  Expr parse_and() { return parse_logical("and", ExprKind::And, &Parser::parse_not); }

  Expr parse_not() {
    if (is_name("not")) {
      Guard guard(*this);
      const int line = cur().line;
      advance();
      std::vector<Expr> args;
      // Allows `not not a`. The operand is a whole comparison, so `not a == b` negates the
      // comparison.
      args.push_back(parse_not());
      return make(ExprKind::Not, line, std::move(args));
    }
    return parse_compare();
  }

  Expr parse_compare() {
    const int line = cur().line;
    std::vector<Expr> operands;
    operands.push_back(parse_math1());
    std::vector<CompareOp> ops;
    for (;;) {
      static const std::pair<const char*, CompareOp> symbols[] = {{"==", CompareOp::Eq}, {"!=", CompareOp::Ne},
                                                                  {"<", CompareOp::Lt},  {"<=", CompareOp::Le},
                                                                  {">", CompareOp::Gt},  {">=", CompareOp::Ge}};
      bool found = false;
      // is_op compares the whole token, so "<" does not match "<=" and the order of this table
      // does not matter.
      for (const auto& [sym, op] : symbols) {
        if (is_op(sym)) {
          ops.push_back(op);
          found = true;
          break;
        }
      }
      if (found) {
        advance();
      } else if (is_name("in")) {
        ops.push_back(CompareOp::In);
        advance();
      } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        ops.push_back(CompareOp::NotIn);
        advance();
        advance();
      } else {
        break;
      }
      operands.push_back(parse_math1());
    }
    if (ops.empty()) return std::move(operands[0]);
    // A chain is one node with one more operand than operators: `a < b <= c` has three operands
    // and two ops.
    Expr e = make(ExprKind::Compare, line, std::move(operands));
    e.ops = std::move(ops);
    return e;
  }

  Expr parse_math1() {
    // Operands come from parse_concat, so ~ binds tighter than +: `a ~ b + c` is (a ~ b) + c.
    Expr e = parse_concat();
    while (is_op("+") || is_op("-")) {
      const int line = cur().line;
      const BinaryOp op = is_op("+") ? BinaryOp::Add : BinaryOp::Sub;
      advance();
      e = binary(ExprKind::Binary, line, std::move(e), parse_concat(), static_cast<uint8_t>(op));
    }
    return e;
  }

  Expr parse_concat() {
    const int line = cur().line;
    // All parts go into one flat node, so a long chain of ~ adds one level of height instead of
    // one per part.
    std::vector<Expr> parts;
    parts.push_back(parse_math2());
    while (is_op("~")) {
      advance();
      parts.push_back(parse_math2());
    }
    if (parts.size() == 1) return std::move(parts[0]);
    return make(ExprKind::Concat, line, std::move(parts));
  }

  Expr parse_math2() {
    Expr e = parse_pow();
    for (;;) {
      BinaryOp op;
      // The lexer has already joined "//" and "**" into single tokens, so testing "*" and "/"
      // first cannot split them.
      if (is_op("*")) {
        op = BinaryOp::Mul;
      } else if (is_op("/")) {
        op = BinaryOp::Div;
      } else if (is_op("//")) {
        op = BinaryOp::FloorDiv;
      } else if (is_op("%")) {
        op = BinaryOp::Mod;
      } else {
        return e;
      }
      const int line = cur().line;
      advance();
      e = binary(ExprKind::Binary, line, std::move(e), parse_pow(), static_cast<uint8_t>(op));
    }
  }

  Expr parse_pow() {
    // Both operands are unary expressions and the loop groups to the left: 2 ** 3 ** 2 is 8 ** 2 =
    // 64, and -2 ** 2 is 4.
    Expr e = parse_unary(true);
    while (is_op("**")) {
      const int line = cur().line;
      advance();
      e = binary(ExprKind::Binary, line, std::move(e), parse_unary(true), static_cast<uint8_t>(BinaryOp::Pow));
    }
    return e;
  }

  Expr parse_unary(bool with_filter) {
    Guard guard(*this);
    const int line = cur().line;
    Expr e;
    if (is_op("-") || is_op("+")) {
      const ExprKind kind = is_op("-") ? ExprKind::Neg : ExprKind::Pos;
      advance();
      std::vector<Expr> args;
      // The inner call leaves filters alone, so in `-1 | abs` the filter applies to -1. Postfix
      // parts do belong to the operand: -a.b negates a.b.
      args.push_back(parse_unary(false));
      e = make(kind, line, std::move(args));
    } else {
      e = parse_primary();
    }
    e = parse_postfix(std::move(e));
    if (with_filter) e = parse_filter_expr(std::move(e));
    return e;
  }

  Expr parse_primary() {
    const Token& t = cur();
    const int line = t.line;
    switch (t.type) {
      case Tok::Name: {
        const std::string n = t.text;
        advance();
        if (n == "true" || n == "True") return literal(line, TemplateValue::boolean(true));
        if (n == "false" || n == "False") return literal(line, TemplateValue::boolean(false));
        if (n == "none" || n == "None") return literal(line, TemplateValue::none());
        Expr e = make(ExprKind::Name, line, {});
        e.name = n;
        return e;
      }
      case Tok::String: {
        std::string s;
        // Adjacent string literals join, as in Python: "a" 'b' is "ab".
        while (cur().type == Tok::String) {
          s += cur().text;
          advance();
        }
        return literal(line, TemplateValue::string(std::move(s)));
      }
      case Tok::Int: {
        const int64_t v = t.i;
        advance();
        return literal(line, TemplateValue::integer(v));
      }
      case Tok::Float: {
        const double v = t.f;
        advance();
        return literal(line, TemplateValue::floating(v));
      }
      case Tok::Op:
        if (t.text == "(") {
          advance();
          // May hold a single expression or a tuple, possibly empty.
          Expr e = parse_tuple(true, {}, true);
          expect_op(")");
          return e;
        }
        if (t.text == "[" || t.text == "{") return parse_collection(t.text == "{");
        break;
      default:
        break;
    }
    unexpected("an expression");
  }

  Expr parse_collection(bool dict) {
    const int line = cur().line;
    const char* close = dict ? "}" : "]";
    advance();
    std::vector<Expr> items;
    while (!is_op(close)) {
      if (!items.empty()) {
        expect_op(",");
        // Accepts a trailing comma, but not a comma with no item before it.
        if (is_op(close)) break;
      }
      // Dict entries are stored flat, key then value, so a dict of two entries has four args.
      items.push_back(parse_expression(true));
      if (dict) {
        expect_op(":");
        items.push_back(parse_expression(true));
      }
    }
    expect_op(close);
    return make(dict ? ExprKind::Dict : ExprKind::List, line, std::move(items));
  }

  Expr parse_postfix(Expr e) {
    for (;;) {
      // Loops so that accesses chain from the left: a.b[0](x) calls the item at index 0 of a.b.
      if (is_op(".") || is_op("[")) {
        e = parse_subscript(std::move(e));
      } else if (is_op("(")) {
        e = parse_call(std::move(e));
      } else {
        return e;
      }
    }
  }

  Expr parse_filter_expr(Expr e) {
    for (;;) {
      if (is_op("|")) {
        e = parse_filter(std::move(e));
      } else if (is_name("is")) {
        e = parse_test(std::move(e));
      } else if (is_op("(")) {
        // The result of a filter or test may be called, but '.' and '[' are not taken here; a
        // subscript on a filtered value needs parentheses.
        e = parse_call(std::move(e));
      } else {
        return e;
      }
    }
  }

  Expr parse_subscript(Expr e) {
    const int line = cur().line;
    if (is_op(".")) {
      advance();
      if (cur().type == Tok::Name) {
        std::vector<Expr> args;
        args.push_back(std::move(e));
        Expr a = make(ExprKind::Attr, line, std::move(args));
        a.name = expect_name();
        return a;
      }
      // `a.0` is another spelling of `a[0]`.
      if (cur().type == Tok::Int) {
        Expr index = literal(line, TemplateValue::integer(cur().i));
        advance();
        return binary(ExprKind::Item, line, std::move(e), std::move(index));
      }
      unexpected("a name after '.'");
    }
    advance();  // [
    std::vector<Expr> args;
    args.push_back(std::move(e));
    bool slice = false;
    if (!is_op(":")) args.push_back(parse_expression(true));
    if (is_op(":")) {
      slice = true;
      advance();
      // A slice has four args, the object, start, stop and step, with none for what was left out:
      // x[:2] becomes [x, none, 2, none].
      if (args.size() == 1) args.push_back(literal(line, TemplateValue::none()));
      args.push_back(is_op("]") || is_op(":") ? literal(line, TemplateValue::none()) : parse_expression(true));
      if (is_op(":")) {
        advance();
        args.push_back(is_op("]") ? literal(line, TemplateValue::none()) : parse_expression(true));
      } else {
        args.push_back(literal(line, TemplateValue::none()));
      }
    }
    if (is_op(",")) fail(Kind::Unsupported, cur().line, "subscripts with several indices");
    expect_op("]");
    return make(slice ? ExprKind::Slice : ExprKind::Item, line, std::move(args));
  }

  // Arguments of a call, filter or test: positional ones into `args`, then keyword ones (named in
  // `keywords`).
  void parse_arguments(std::vector<Expr>& args, std::vector<std::string>& keywords) {
    expect_op("(");
    bool first = true;
    while (!is_op(")")) {
      if (!first) {
        expect_op(",");
        if (is_op(")")) break;
      }
      first = false;
      if (is_op("*") || is_op("**")) fail(Kind::Unsupported, cur().line, "'*' and '**' arguments");
      // "==" is a token of its own, so `f(a == b)` is not mistaken for a keyword argument.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        if (std::find(keywords.begin(), keywords.end(), cur().text) != keywords.end()) {
          fail(Kind::Syntax, cur().line, str_cat("keyword argument repeated: ", cur().text));
        }
        keywords.push_back(expect_name());
        advance();
        args.push_back(parse_expression(true));
        continue;
      }
      // Keeps keyword values at the end of args in the order of keywords, so the last
      // keywords.size() entries pair up with the names.
      if (!keywords.empty()) fail(Kind::Syntax, cur().line, "a positional argument follows a keyword argument");
      args.push_back(parse_expression(true));
    }
    expect_op(")");
  }

  Expr parse_call(Expr callee) {
    const int line = cur().line;
    if (callee.kind == ExprKind::Name && is_unsupported_jinja_function(callee.name)) {
      fail(Kind::Unsupported, line,
           str_cat("the function '", callee.name, "' is outside the supported subset of Jinja"));
    }
    // An unknown method name is refused while parsing, whatever the object turns out to be and
    // even if the call would not be reached.
    if (callee.kind == ExprKind::Attr && find_method(callee.name) < 0) {
      fail(Kind::Unsupported, line, str_cat("the method '", callee.name, "' is outside the supported subset of Jinja"));
    }
    std::vector<Expr> args;
    // The callee is args[0]; the call's arguments follow it. Filters and tests place their subject
    // the same way.
    args.push_back(std::move(callee));
    std::vector<std::string> keywords;
    parse_arguments(args, keywords);
    Expr e = make(ExprKind::Call, line, std::move(args));
    e.keywords = std::move(keywords);
    return e;
  }

  Expr parse_filter(Expr subject) {
    const int line = cur().line;
    advance();  // |
    const std::string n = expect_name();
    if (is_op(".")) fail(Kind::Unsupported, line, "dotted filter names");
    // Resolved to a number here, so an unknown filter fails before rendering begins.
    const int id = find_filter(n);
    if (id < 0) fail(Kind::Unsupported, line, str_cat("the filter '", n, "' is outside the supported subset of Jinja"));
    std::vector<Expr> args;
    args.push_back(std::move(subject));
    std::vector<std::string> keywords;
    if (is_op("(")) parse_arguments(args, keywords);
    Expr e = make(ExprKind::Filter, line, std::move(args));
    e.builtin = id;
    e.name = n;
    e.keywords = std::move(keywords);
    return e;
  }

  Expr parse_test(Expr subject) {
    const int line = cur().line;
    advance();  // is
    bool negated = false;
    // `x is not defined` is one test with its result inverted, recorded in flags below.
    if (is_name("not")) {
      negated = true;
      advance();
    }
    const std::string n = expect_name();
    if (is_op(".")) fail(Kind::Unsupported, line, "dotted test names");
    const int id = find_test(n);
    if (id < 0) fail(Kind::Unsupported, line, str_cat("the test '", n, "' is outside the supported subset of Jinja"));
    std::vector<Expr> args;
    args.push_back(std::move(subject));
    std::vector<std::string> keywords;
    const Token& t = cur();
    // A test takes its arguments in parentheses or as one bare operand, as in `n is divisibleby
    // 3`. The words else, or and and are excluded, since in `x is defined and y` they continue the
    // expression around the test.
    if (is_op("(")) {
      parse_arguments(args, keywords);
    } else if ((t.type == Tok::Name || t.type == Tok::String || t.type == Tok::Int || t.type == Tok::Float ||
                is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      if (is_name("is")) fail(Kind::Syntax, t.line, "tests cannot be chained with 'is'");
      // The bare operand has no operators or filters of its own: in `n is divisibleby 3 + 1` the
      // argument is 3.
      args.push_back(parse_postfix(parse_primary()));
    }
    Expr e = make(ExprKind::Test, line, std::move(args));
    e.builtin = id;
    e.name = n;
    e.flags = negated ? 1 : 0;
    e.keywords = std::move(keywords);
    return e;
  }

  std::vector<Token> t_;
  std::size_t pos_ = 0;
  // Current nesting, raised and lowered by Guard.
  int depth_ = 0;
  int loops_ = 0;
  TemplateProgram& program_;
  const std::string& name_;
};

}  // namespace

std::shared_ptr<TemplateProgram> parse_template(std::string_view source, std::string name) {
  auto program = std::make_shared<TemplateProgram>();
  // Set before lexing and parsing, because both hold references to it for their error messages.
  program->name = std::move(name);
  // Checked first, because the lexer decodes characters without handling malformed sequences
  // itself.
  const std::size_t bad = first_invalid_utf8(source);
  if (bad != std::string_view::npos) {
    const int line = 1 + static_cast<int>(std::count(source.begin(), source.begin() + bad, '\n'));
    throw TemplateError(TemplateError::Kind::Syntax, line, program->name,
                        str_cat("not valid UTF-8 (byte offset ", bad, ")"));
  }
  const std::string src = prepare_source(source);
  // The whole source is lexed before parsing starts, so a bad character near the end is reported
  // ahead of a grammar error near the top. Tokens own their text, so the program does not depend
  // on src after this returns.
  Parser(Lexer(src, program->name).run(), *program).run();
  return program;
}

}  // namespace vorlen::text
