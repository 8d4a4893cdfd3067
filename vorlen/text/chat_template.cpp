/*
 * Connects the public template classes to the parser and renderer: parse keeps the parsed program,
 * and both render overloads run it into a fresh string, differing in whether spans are recorded.
 */
#include "vorlen/text/chat_template.h"

#include "vorlen/text/template_ast.h"

namespace vorlen::text {

// The base is built before the members, so what() gets its text before message is moved from.
TemplateError::TemplateError(Kind kind, int line, const std::string& name, std::string message)
    : ValueError(str_cat(name, ": line ", line, ": ", message)), kind(kind), line(line), message(std::move(message)) {}

ChatTemplate ChatTemplate::parse(std::string_view source, std::string name) {
  return ChatTemplate(parse_template(source, std::move(name)));
}

std::string ChatTemplate::render(const TemplateValue& variables, const RenderLimits& limits) const {
  std::string out;
  render_template(*program_, variables, limits, out, nullptr);
  return out;
}

std::string ChatTemplate::render(const TemplateValue& variables, std::vector<TextSpan>& generation,
                                 const RenderLimits& limits) const {
  std::string out;
  // Drops the spans of an earlier call, even if rendering then throws.
  generation.clear();
  render_template(*program_, variables, limits, out, &generation);
  return out;
}

bool ChatTemplate::has_generation_blocks() const { return program_->has_generation; }
const std::string& ChatTemplate::name() const { return program_->name; }

}  // namespace vorlen::text
