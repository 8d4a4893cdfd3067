// vorlen::text::ChatTemplate: the chat templates of tokenizer_config.json ("chat_template"),
// rendered as Hugging Face's transformers renders them: Jinja2 in a sandbox with trim_blocks and
// lstrip_blocks on, the loop controls extension, raise_exception(), strftime_now(), a tojson
// filter that writes json.dumps(ensure_ascii=False), and the {% generation %} blocks that mark
// what the model generates.
//
// The supported subset of Jinja2 is what real chat templates use:
//   {{ }} {% %} {# #}, whitespace control (-, +), trim_blocks, lstrip_blocks;
//   for (tuple targets, `if` filter, else; loop.index, index0, revindex, revindex0, first, last,
//   length, previtem, nextitem, cycle()), if/elif/else, set (also ns.attr and block set),
//   break, continue, generation;
//   literals (strings with Python escapes, integers, floats, true/false/none, lists, tuples,
//   dicts), names, .attr, [key], slices [a:b:c], calls, filters, `is` tests, - + * / // % **,
//   ~, == != < <= > >= (chained), in, not in, and, or, not, `a if b else c`;
//   filters: abs capitalize count d default first float int items join last length list lower
//   map reject rejectattr replace reverse safe select selectattr string sum title tojson trim
//   unique upper;
//   tests: boolean defined divisibleby eq equalto even false float ge gt in integer iterable le
//   lower lt mapping ne none number odd sequence string true undefined upper (and == != < <= > >=);
//   functions: range namespace dict raise_exception strftime_now;
//   methods: str.strip lstrip rstrip split rsplit startswith endswith upper lower title
//   capitalize replace join find count splitlines; dict.get items keys values.
// Anything else (macro, call, include, extends, block, import, with, raw, filters and tests
// not listed, ...) is refused when parsing, naming the construct and its line. Generator
// filters (map, select, reject, selectattr, rejectattr, unique, items, reverse) give iterators
// as in Jinja: true even when empty, without a length or subscripts. Values follow
// Python and Jinja: missing variables, keys and indices are undefined (printing nothing, false,
// iterable as empty; an error when used in arithmetic or subscripted), `set` inside a for loop
// does not outlive the iteration, and errors Python would raise (TypeError, ZeroDivisionError,
// ...) end the rendering with a TemplateError.
//
// Differences from Jinja2 that a template can observe, all outside what chat templates do:
// integers are 64-bit (what Python would make a big integer, or a complex number, is an error);
// case changes use Unicode's one-to-one mappings (Python upper-cases "ß" to "SS"); generator
// results (of map, select, ...) are evaluated at once, not when consumed; printf-style `%` on
// strings is refused; range() gives a list; built-in functions, methods and generators print as
// placeholders; a slice of a constant that is no sequence fails (Jinja folds it to undefined).
//
// Limits bound what a hostile template can cost: nesting depth (kMaxTemplateNesting), value
// depth (kMaxValueDepth), output size and evaluation steps (RenderLimits). A ChatTemplate is
// immutable after parsing; render() is const and may run on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/text/template_value.h"

namespace vorlen::text {

struct TemplateProgram;

/// A template that cannot be parsed or rendered. what() is
/// "<template name>: line <N>: <message>"; `message` is the bare text (for a raise_exception()
/// call, the template's own message).
struct TemplateError : ValueError {
  enum class Kind {
    Syntax,       // not valid Jinja
    Unsupported,  // valid Jinja outside the supported subset
    Render,       // an error while rendering (a type error, an undefined value used, ...)
    Raised,       // the template called raise_exception()
    Limit,        // output size, steps or nesting beyond the limits
  };
  TemplateError(Kind kind, int line, const std::string& name, std::string message);
  Kind kind;
  int line;
  std::string message;
};

/// Bounds of one rendering.
struct RenderLimits {
  std::size_t max_output_bytes = std::size_t{64} << 20;
  uint64_t max_steps = 50'000'000;  // expressions evaluated and statements run, plus bytes built / 64
};

/// Byte range [begin, end) of the rendered text.
using TextSpan = std::pair<std::size_t, std::size_t>;

class ChatTemplate {
 public:
  /// Parses `source` once. Throws TemplateError (Syntax or Unsupported) naming the line; `name`
  /// stands for the template in messages.
  ///
  ///   auto t = ChatTemplate::parse("{% for m in messages %}{{ m['content'] }}{% endfor %}");
  static ChatTemplate parse(std::string_view source, std::string name = "chat template");

  /// Renders with `variables`, a dict (messages, add_generation_prompt, bos_token, ...).
  /// Throws TemplateError (Render, Raised or Limit) naming the line.
  ///
  ///   auto text = t.render(TemplateValue::dict({{"messages", msgs}, {"add_generation_prompt",
  ///                                              TemplateValue::boolean(true)}}));
  std::string render(const TemplateValue& variables, const RenderLimits& limits = {}) const;

  /// As render, also giving the byte ranges the {% generation %} blocks wrote, in order.
  std::string render(const TemplateValue& variables, std::vector<TextSpan>& generation,
                     const RenderLimits& limits = {}) const;

  /// True when the template has {% generation %} blocks.
  bool has_generation_blocks() const;

  const std::string& name() const;

 private:
  explicit ChatTemplate(std::shared_ptr<const TemplateProgram> p) : program_(std::move(p)) {}
  std::shared_ptr<const TemplateProgram> program_;
};

}  // namespace vorlen::text
