// The parsed form of a chat template (vorlen/text/chat_template.h): statements holding
// expressions, built once by parse_template() and walked by render_template() as often as
// needed. Built-in filters, tests, functions and methods are resolved to ids while parsing, so
// a name outside the supported subset is refused before anything renders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlen/text/chat_template.h"
#include "vorlen/text/template_value.h"

namespace vorlen::text {

/// Deepest nesting of statements, or of an expression's tree, that a template may have: the
/// parser, the renderer and the destructors all recurse that deep at most.
constexpr int kMaxTemplateNesting = 200;

enum class ExprKind : uint8_t {
  Literal,    // literal
  Name,       // name
  List,       // [args...]
  Tuple,      // (args...)
  Dict,       // {args[0]: args[1], ...}
  Attr,       // args[0].name
  Item,       // args[0][args[1]]
  Slice,      // args[0][start:stop:step]; `flags` says which of args[1..3] are present
  Call,       // args[0](args[1..]); the last keywords.size() arguments are keyword arguments
  Filter,     // args[0] | builtin(args[1..])
  Test,       // args[0] is [not] builtin(args[1..])
  Neg,        // -args[0]
  Pos,        // +args[0]
  Not,        // not args[0]
  Binary,     // args[0] op args[1]
  And,        // args[0] and args[1]
  Or,         // args[0] or args[1]
  Compare,    // args[0] ops[0] args[1] ops[1] args[2] ... (chained, as in Python)
  Concat,     // args[0] ~ args[1] ~ ...
  Condition,  // args[1] if args[0] else args[2] (args[2] absent: undefined)
};

enum class BinaryOp : uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr {
  ExprKind kind = ExprKind::Literal;
  int line = 0;
  int height = 1;          // 1 + the tallest argument
  int builtin = -1;        // Filter, Test: the built-in's id
  uint8_t op = 0;          // Binary: BinaryOp
  uint8_t flags = 0;       // Slice: bit k set when args[k + 1] is given; Test: 1 when negated
  std::string name;        // Name, Attr
  TemplateValue literal;   // Literal
  std::vector<Expr> args;  // operands, see ExprKind
  std::vector<std::string> keywords;
  std::vector<CompareOp> ops;
};

enum class NodeKind : uint8_t {
  Text,        // text
  Output,      // {{ exprs[0] }}
  If,          // exprs[k] guards bodies[k]; one more body than conditions is the else branch
  For,         // for targets in exprs[0] [if exprs[1]]: bodies[0]; else bodies[1]
  Set,         // set targets = exprs[0]  (attribute: set targets[0].attribute = exprs[0])
  SetBlock,    // set targets[0] %} bodies[0] {% endset
  Break,       // break
  Continue,    // continue
  Generation,  // generation %} bodies[0] {% endgeneration: output the model would generate
};

struct Node {
  NodeKind kind = NodeKind::Text;
  int line = 0;
  bool has_filter = false;  // For: exprs[1] filters the items
  std::string text;         // Text
  std::string attribute;    // Set on a namespace attribute
  std::vector<std::string> targets;
  std::vector<Expr> exprs;
  std::vector<std::vector<Node>> bodies;
};

struct TemplateProgram {
  std::string name;  // for messages ("chat template", "tokenizer_config.json: chat_template")
  std::vector<Node> body;
  bool has_generation = false;
};

/// Parses a template (template_parser.cpp). Throws TemplateError (Syntax, Unsupported, Limit).
std::shared_ptr<TemplateProgram> parse_template(std::string_view source, std::string name);

/// Renders a parsed template into `out` (template_render.cpp), recording the spans of
/// {% generation %} blocks when `generation` is given.
void render_template(const TemplateProgram& program, const TemplateValue& variables, const RenderLimits& limits,
                     std::string& out, std::vector<TextSpan>* generation);

// ---- built-ins (template_builtins.cpp) ----

/// Ids of filters, tests, functions and methods by name; -1 for a name not supported.
int find_filter(std::string_view name);
int find_test(std::string_view name);
int find_function(std::string_view name);
int find_method(std::string_view name);
/// Names Jinja knows but this interpreter does not support, for a clear refusal.
bool is_unsupported_jinja_function(std::string_view name);

}  // namespace vorlen::text
