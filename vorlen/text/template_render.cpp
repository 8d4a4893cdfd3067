// The renderer of parsed chat templates: walks the statements, evaluating expressions with
// Python's semantics (template_ops.cpp, template_builtins.cpp) in Jinja's scopes.
//
// Scopes, as Jinja has them: the template's top level is one frame; each iteration of a for loop
// runs in a fresh frame whose names (the loop targets, `loop`, and anything `set` inside)
// vanish when the iteration ends; if and generation blocks open no frame. Names resolve from
// the innermost frame out, then the caller's variables, then the built-in functions.
#include "vorlen/text/template_ast.h"
#include "vorlen/text/template_ops.h"

namespace vorlen::text {
namespace {

using Kind = TemplateError::Kind;

// Passes `break` and `continue` up the call chain without exceptions: exec() stops at the first
// result that isn't Normal and hands it on, and the nearest exec_for() running that body consumes
// it.
enum class Flow { Normal, Break, Continue };

// Holds the state of one render: the stack of frames, the current output buffer and the step
// budget. Statements go through exec() and exec_node(), expressions through eval() and
// eval_node(), and both pairs recurse into child nodes. The program, variables and limits are held
// by reference, so they must outlive the object. Use it for a single run(), since the budget and
// frames aren't reset.
class Renderer {
 public:
  Renderer(const TemplateProgram& program, const TemplateValue& variables, const RenderLimits& limits, std::string& out,
           std::vector<TextSpan>* generation)
      : program_(program),
        variables_(variables),
        limits_(limits),
        budget_(limits.max_steps, limits.max_output_bytes),
        main_(out),
        out_(&out),
        generation_(generation) {}

  void run() {
    frames_.emplace_back();
    exec(program_.body);
  }

 private:
  using Frame = std::vector<std::pair<std::string, TemplateValue>>;

  // Turns an error of the value layer into a TemplateError naming the line.
  [[noreturn]] void rethrow(int line) const {
    // The bare `throw` re-raises the exception being handled, so this may only be called from
    // inside a catch block. Exceptions of types not listed here pass through unchanged.
    try {
      throw;
    } catch (const TemplateError&) {
      // An inner node has already attached its line. Passing the error on unchanged keeps that
      // innermost line while the outer nodes unwind.
      throw;
    } catch (const RaisedError& e) {
      throw TemplateError(Kind::Raised, line, program_.name, e.what());
    } catch (const LimitError& e) {
      throw TemplateError(Kind::Limit, line, program_.name, e.what());
    } catch (const ValueError& e) {
      throw TemplateError(Kind::Render, line, program_.name, e.what());
    }
  }

  [[noreturn]] void output_full() const {
    throw LimitError(str_cat("the rendered text would exceed ", limits_.max_output_bytes, " bytes"));
  }

  void write(std::string_view s) {
    // Comparing against the remaining room avoids a sum that could overflow. It relies on the
    // buffer already being within the limit, which each passed check preserves. The size is that
    // of the current buffer, so a captured block is measured on its own.
    if (s.size() > limits_.max_output_bytes - out_->size()) output_full();
    out_->append(s);
    // Charges one step per full 64 bytes: 200 bytes cost 3 steps, and fewer than 64 cost none
    // beyond the statement's own.
    budget_.step(s.size() / 64);
  }

  // ---- names ----

  TemplateValue lookup(const std::string& name) {
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
      budget_.step(f->size());  // frames are searched in order: a template with many names pays for them
      for (auto it = f->rbegin(); it != f->rend(); ++it)
        if (it->first == name) return it->second;
    }
    // Variables come before functions, so a caller's variable hides a built-in function of the
    // same name.
    if (const TemplateValue* v = variables_.find(name)) return *v;
    const int fn = find_function(name);
    if (fn >= 0) return TemplateValue::function(fn);
    // An unknown name isn't an error yet. The undefined value carries this message, so the failure
    // is left to whatever operation refuses it, while plain output prints nothing.
    return TemplateValue::undefined(str_cat("'", name, "' is undefined"));
  }

  // Looks only at the innermost frame, so a name that exists further out is shadowed and its outer
  // value stays as it was. Replacing in place keeps each name at most once per frame.
  void assign(const std::string& name, TemplateValue value) {
    Frame& f = frames_.back();
    budget_.step(f.size());
    for (auto& [k, v] : f) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    f.emplace_back(name, std::move(value));
  }

  void assign_targets(const std::vector<std::string>& targets, const TemplateValue& value) {
    // A single target takes the value whole, even when it is a list. Only two or more targets
    // unpack it.
    if (targets.size() == 1) {
      assign(targets[0], value);
      return;
    }
    const std::vector<TemplateValue> parts = iterate(value, budget_);
    // The count is checked before the first assignment, so a mismatch binds none of the targets.
    // With targets `a, b` and three parts, the message is "too many values to unpack (expected
    // 2)".
    if (parts.size() != targets.size()) {
      throw ValueError(
          parts.size() > targets.size()
              ? str_cat("too many values to unpack (expected ", targets.size(), ")")
              : str_cat("not enough values to unpack (expected ", targets.size(), ", got ", parts.size(), ")"));
    }
    for (std::size_t k = 0; k < targets.size(); ++k) assign(targets[k], parts[k]);
  }

  // ---- statements ----

  Flow exec(const std::vector<Node>& body) {
    for (const Node& n : body) {
      const Flow f = exec_node(n);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  // Runs one statement and tags any error with its line. Errors from expressions arrive already
  // tagged by eval(), so the line given here serves errors raised by the statement itself, such as
  // a failed unpacking or a full output.
  Flow exec_node(const Node& n) {
    try {
      budget_.step();
      switch (n.kind) {
        case NodeKind::Text:
          write(n.text);
          return Flow::Normal;
        case NodeKind::Output: {
          const TemplateValue v = eval(n.exprs[0]);
          if (v.is_string()) {
            write(v.as_string());
            return Flow::Normal;
          }
          std::string text;
          try {
            // The bound is the room left, so an oversized value stops while it is being converted.
            // The limit error from py_str() would quote that remainder; output_full() replaces it
            // with one quoting the whole limit.
            text = py_str(v, limits_.max_output_bytes - out_->size());
          } catch (const LimitError&) {
            output_full();
          }
          write(text);
          return Flow::Normal;
        }
        case NodeKind::If:
          // Condition k guards body k, and the first true one wins, so later conditions aren't
          // evaluated. An else branch is the one extra body without a condition, which the size
          // comparison below detects.
          for (std::size_t k = 0; k < n.exprs.size(); ++k)
            if (eval(n.exprs[k]).truthy()) return exec(n.bodies[k]);
          if (n.bodies.size() > n.exprs.size()) return exec(n.bodies.back());
          return Flow::Normal;
        case NodeKind::For:
          return exec_for(n);
        case NodeKind::Set: {
          TemplateValue v = eval(n.exprs[0]);
          if (n.attribute.empty()) {
            assign_targets(n.targets, v);
            return Flow::Normal;
          }
          // The lookup copies the value, but copies share the underlying dict. The write is
          // therefore seen through every holder of the namespace, which is how a loop body can
          // leave a result behind after its frame is gone.
          const TemplateValue target = lookup(n.targets[0]);
          if (target.kind() != TemplateValue::Kind::Namespace) {
            throw ValueError(str_cat("cannot assign attribute '", n.attribute, "' on '", n.targets[0],
                                     "', which is not a namespace but ", py_type_name(target)));
          }
          if (!v.storable()) throw ValueError(str_cat("a ", py_type_name(v), " cannot be stored in a namespace"));
          target.namespace_dict().set(n.attribute, std::move(v));
          return Flow::Normal;
        }
        case NodeKind::SetBlock: {
          std::string captured;
          std::string* outer = out_;
          // Redirects write() into a local string while the body runs. The old pointer is kept
          // rather than reset to main_, because capture blocks can nest. An exception skips the
          // restore, but nothing in this class resumes rendering after one.
          out_ = &captured;
          const Flow f = exec(n.bodies[0]);
          out_ = outer;
          // The assignment happens even if the body ended in `break` or `continue`; the text
          // captured up to that point is kept, and the flow is then passed on to the loop.
          assign(n.targets[0], TemplateValue::string(std::move(captured)));
          return f;
        }
        case NodeKind::Break:
          return Flow::Break;
        case NodeKind::Continue:
          return Flow::Continue;
        case NodeKind::Generation: {
          // Only the outermost block of the main text makes a span, so spans come in order.
          const std::size_t begin = out_->size();
          ++generation_depth_;
          const Flow f = exec(n.bodies[0]);
          --generation_depth_;
          // The depth is back to 0 only for the outermost block. Offsets taken inside a captured
          // string would not refer to the main text, so the buffer must be main_. Empty blocks add
          // no span. Each span is a pair of byte offsets, begin included and end excluded.
          if (generation_ && generation_depth_ == 0 && out_ == &main_ && out_->size() > begin) {
            generation_->emplace_back(begin, out_->size());
          }
          return f;
        }
      }
      return Flow::Normal;
    } catch (...) {
      rethrow(n.line);
    }
  }

  // Collects all items first, then filters, then runs the body, so the loop state knows its final
  // length from the first iteration on. Works with iterate() for the items and assign_targets()
  // for unpacking.
  Flow exec_for(const Node& n) {
    std::vector<TemplateValue> items = iterate(eval(n.exprs[0]), budget_);
    if (n.has_filter) {
      std::vector<TemplateValue> kept;
      for (auto& item : items) {
        budget_.step();
        // The filter sees the targets in a throwaway frame for each item. `loop` isn't bound
        // there, so that name resolves to an enclosing loop, if there is one.
        frames_.emplace_back();
        assign_targets(n.targets, item);
        const bool keep = eval(n.exprs[1]).truthy();
        frames_.pop_back();
        if (keep) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    // The else body runs when there was nothing to iterate, including when the filter dropped
    // every item. It doesn't run after a `break`.
    if (items.empty()) {
      if (n.bodies.size() < 2) return Flow::Normal;
      frames_.emplace_back();
      const Flow f = exec(n.bodies[1]);
      frames_.pop_back();
      // The else body isn't part of this loop's iterations, so a `break` in it is returned and
      // acts on the enclosing loop.
      return f;
    }
    // One state object serves all iterations. The `loop` value bound below shares it, so updating
    // index0 is enough to move every copy of that value forward.
    auto state = std::make_shared<TemplateLoop>();
    state->items = std::make_shared<const std::vector<TemplateValue>>(std::move(items));
    const TemplateValue loop = TemplateValue::loop(state);
    for (std::size_t k = 0; k < state->items->size(); ++k) {
      budget_.step();  // an iteration costs a step even when its body is empty
      state->index0 = k;
      frames_.emplace_back();
      assign_targets(n.targets, (*state->items)[k]);
      // Bound after the targets, so a target that is itself named `loop` is overwritten.
      assign("loop", loop);
      const Flow f = exec(n.bodies[0]);
      frames_.pop_back();
      // Continue needs no case of its own: exec() has already left the body early, and the next
      // iteration follows.
      if (f == Flow::Break) break;
    }
    return Flow::Normal;
  }

  // ---- expressions ----

  TemplateValue eval(const Expr& e) {
    try {
      budget_.step();
      return eval_node(e);
    } catch (...) {
      rethrow(e.line);
    }
  }

  // Splits the flat argument array: args[0] is the callee or subject, positional arguments follow,
  // and keyword values fill the tail in the order of their names. With 4 args and 1 keyword,
  // args[1] and args[2] are positional and args[3] belongs to keywords[0].
  CallArgs eval_args(const Expr& e) {
    CallArgs a;
    const std::size_t n = e.args.size(), kw = e.keywords.size();
    for (std::size_t k = 1; k < n - kw; ++k) a.positional.push_back(eval(e.args[k]));
    for (std::size_t k = 0; k < kw; ++k) a.keywords.emplace_back(e.keywords[k], eval(e.args[n - kw + k]));
    return a;
  }

  bool compare(CompareOp op, const TemplateValue& a, const TemplateValue& b) {
    // Indexed by the numeric value of CompareOp, so the enum's first six members must stay in this
    // order.
    static const char* const symbols[] = {"==", "!=", "<", "<=", ">", ">="};
    switch (op) {
      case CompareOp::Eq:
        return py_equal(a, b, &budget_);
      case CompareOp::Ne:
        return !py_equal(a, b, &budget_);
      case CompareOp::In:
        return contains(b, a, budget_);
      case CompareOp::NotIn:
        return !contains(b, a, budget_);
      default: {
        if (a.is_undefined()) fail_undefined(a);
        if (b.is_undefined()) fail_undefined(b);
        const auto c = py_compare(a, b, &budget_);
        if (!c) {
          throw ValueError(str_cat("'", symbols[static_cast<int>(op)], "' not supported between instances of '",
                                   py_type_name(a), "' and '", py_type_name(b), "'"));
        }
        switch (op) {
          case CompareOp::Lt:
            return *c < 0;
          case CompareOp::Le:
            return *c <= 0;
          case CompareOp::Gt:
            return *c > 0;
          default:
            return *c >= 0;
        }
      }
    }
  }

  TemplateValue eval_node(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Literal:
        return e.literal;
      case ExprKind::Name:
        return lookup(e.name);
      case ExprKind::List:
      case ExprKind::Tuple: {
        std::vector<TemplateValue> items;
        items.reserve(e.args.size());
        for (const Expr& a : e.args) items.push_back(eval(a));
        return TemplateValue::list(std::move(items), e.kind == ExprKind::Tuple);
      }
      case ExprKind::Dict: {
        std::vector<std::pair<std::string, TemplateValue>> entries;
        for (std::size_t k = 0; k + 1 < e.args.size(); k += 2) {
          const TemplateValue key = eval(e.args[k]);
          if (!key.is_string()) {
            throw ValueError(str_cat("dict keys must be strings here, not ", py_type_name(key)));
          }
          entries.emplace_back(key.as_string(), eval(e.args[k + 1]));
        }
        return TemplateValue::dict(std::move(entries));
      }
      case ExprKind::Attr:
        return get_attr(eval(e.args[0]), e.name);
      case ExprKind::Item: {
        // The object is evaluated into a variable first because C++ doesn't fix the order in which
        // function arguments are evaluated. Slices, filters, tests and binary operators do the
        // same to keep left-to-right evaluation.
        const TemplateValue obj = eval(e.args[0]);
        return get_item(obj, eval(e.args[1]), budget_);
      }
      case ExprKind::Slice: {
        const TemplateValue obj = eval(e.args[0]);
        const TemplateValue start = eval(e.args[1]), stop = eval(e.args[2]), step = eval(e.args[3]);
        return get_slice(obj, start, stop, step, budget_);
      }
      case ExprKind::Call: {
        const Expr& callee = e.args[0];
        const TemplateValue fn =
            callee.kind == ExprKind::Attr ? get_attr(eval(callee.args[0]), callee.name) : eval(callee);
        // Arguments are evaluated before the callee's kind is checked, so an error inside an
        // argument is reported ahead of "not callable".
        const CallArgs args = eval_args(e);
        switch (fn.kind()) {
          case TemplateValue::Kind::Function:
            return call_function(fn.function_id(), args, budget_);
          case TemplateValue::Kind::Method:
            return call_method(fn.as_method(), args, budget_);
          case TemplateValue::Kind::Undefined:
            fail_undefined(fn);
          default:
            throw ValueError(str_cat("'", py_type_name(fn), "' object is not callable"));
        }
      }
      case ExprKind::Filter: {
        const TemplateValue subject = eval(e.args[0]);
        return apply_filter(e.builtin, subject, eval_args(e), budget_);
      }
      case ExprKind::Test: {
        const TemplateValue subject = eval(e.args[0]);
        const bool r = apply_test(e.builtin, subject, eval_args(e), budget_);
        return TemplateValue::boolean(e.flags ? !r : r);
      }
      case ExprKind::Neg:
        return negate(eval(e.args[0]));
      case ExprKind::Pos: {
        TemplateValue v = eval(e.args[0]);
        if (v.is_undefined()) fail_undefined(v);
        if (!v.is_number()) throw ValueError(str_cat("bad operand type for unary +: '", py_type_name(v), "'"));
        // Unary plus turns a bool into an int, as in Python: `+true` gives 1.
        return v.kind() == TemplateValue::Kind::Bool ? TemplateValue::integer(v.as_int()) : v;
      }
      case ExprKind::Not:
        return TemplateValue::boolean(!eval(e.args[0]).truthy());
      case ExprKind::Binary: {
        const TemplateValue a = eval(e.args[0]);
        return binary_op(e.op, a, eval(e.args[1]), budget_);
      }
      case ExprKind::And: {
        TemplateValue a = eval(e.args[0]);
        // `and` and `or` yield one of the operands, not a bool, and skip the right side when the
        // left decides: `0 or "x"` gives "x", and `"" and f()` gives "" without calling f.
        return a.truthy() ? eval(e.args[1]) : a;
      }
      case ExprKind::Or: {
        TemplateValue a = eval(e.args[0]);
        return a.truthy() ? a : eval(e.args[1]);
      }
      case ExprKind::Compare: {
        TemplateValue left = eval(e.args[0]);
        // Handles chains such as `1 < x < 5`: each operand is evaluated once, the right one
        // becomes the next left one, and the first false comparison ends the chain before later
        // operands are evaluated.
        for (std::size_t k = 0; k < e.ops.size(); ++k) {
          TemplateValue right = eval(e.args[k + 1]);
          if (!compare(e.ops[k], left, right)) return TemplateValue::boolean(false);
          left = std::move(right);
        }
        return TemplateValue::boolean(true);
      }
      case ExprKind::Concat: {
        std::string out;
        for (const Expr& a : e.args) {
          const std::string part = py_str(eval(a), limits_.max_output_bytes);
          // The joined size is reported to the budget before the text grows. The bound given to
          // py_str() covers just a single part.
          budget_.build(out.size() + part.size());
          out += part;
        }
        return TemplateValue::string(std::move(out));
      }
      case ExprKind::Condition:
        if (eval(e.args[0]).truthy()) return eval(e.args[1]);
        // Without an else the result is undefined, which prints as nothing.
        return e.args.size() > 2 ? eval(e.args[2])
                                 : TemplateValue::undefined("the condition was false and had no else");
    }
    throw ValueError("unknown expression");
  }

  const TemplateProgram& program_;
  const TemplateValue& variables_;
  const RenderLimits& limits_;
  RenderBudget budget_;
  std::string& main_;
  // Where write() appends: main_ or the string of the innermost set block being captured.
  std::string* out_;
  // May be null, in which case no spans are collected.
  std::vector<TextSpan>* generation_;
  int generation_depth_ = 0;
  std::vector<Frame> frames_;
};

}  // namespace

// Appends to `out`. Text already there counts toward the output limit and must fit in it, and
// spans are offsets into the whole string. When an error is thrown, `out` keeps what was written
// before it.
void render_template(const TemplateProgram& program, const TemplateValue& variables, const RenderLimits& limits,
                     std::string& out, std::vector<TextSpan>* generation) {
  Renderer(program, variables, limits, out, generation).run();
}

}  // namespace vorlen::text
