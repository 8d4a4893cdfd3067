// What the chat-template renderer does to values (template_ops.cpp) and its built-in filters,
// tests, functions and methods (template_builtins.cpp), each as Jinja2 in Hugging Face's sandbox
// does it. Errors are thrown as vorlen::ValueError (the message Python would give), LimitError
// (template_value.h) or RaisedError; the renderer adds the template's name and line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/text/chat_template.h"
#include "vorlen/text/template_value.h"

namespace vorlen::text {

/// raise_exception(message) was called.
struct RaisedError : ValueError {
  using ValueError::ValueError;
};

struct CallArgs {
  std::vector<TemplateValue> positional;
  std::vector<std::pair<std::string, TemplateValue>> keywords;
};

// ---- operations (template_ops.cpp) ----

/// Throws the error an undefined value raises when it is used ("'foo' is undefined").
[[noreturn]] void fail_undefined(const TemplateValue& v);
/// obj.name: methods first, then the key (Jinja's getattr); undefined when neither exists.
TemplateValue get_attr(const TemplateValue& obj, std::string_view name);
/// obj[key]: the key or index first, then a method of that name (Jinja's getitem).
TemplateValue get_item(const TemplateValue& obj, const TemplateValue& key, RenderBudget& budget);
/// obj[start:stop:step] of a list, tuple or string (none for an absent bound).
TemplateValue get_slice(const TemplateValue& obj, const TemplateValue& start, const TemplateValue& stop,
                        const TemplateValue& step, RenderBudget& budget);
/// The items a for loop visits: list items, dict keys, string characters; none for undefined.
std::vector<TemplateValue> iterate(const TemplateValue& v, RenderBudget& budget);
/// `item in container`.
bool contains(const TemplateValue& container, const TemplateValue& item, RenderBudget& budget);
/// The first occurrence of `needle` in `text` at or after `from`, in time linear in their sizes.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0);
/// What walking a value's top level costs: its bytes / 64, or its items.
uint64_t cost(const TemplateValue& v);
/// a op b for + - * / // % **.
TemplateValue binary_op(int op, const TemplateValue& a, const TemplateValue& b, RenderBudget& budget);
TemplateValue negate(const TemplateValue& v);
/// The number of items or characters (len()).
int64_t length(const TemplateValue& v, RenderBudget& budget);
/// Characters of a string, one string each.
std::vector<std::string> characters(const std::string& s);

// ---- built-ins (template_builtins.cpp) ----

TemplateValue apply_filter(int id, const TemplateValue& subject, const CallArgs& args, RenderBudget& budget);
bool apply_test(int id, const TemplateValue& subject, const CallArgs& args, RenderBudget& budget);
TemplateValue call_function(int id, const CallArgs& args, RenderBudget& budget);
TemplateValue call_method(const TemplateMethod& method, const CallArgs& args, RenderBudget& budget);
/// The method `name` bound to `self` when its type has one, else undefined.
TemplateValue bound_method(const TemplateValue& self, std::string_view name);

}  // namespace vorlen::text
