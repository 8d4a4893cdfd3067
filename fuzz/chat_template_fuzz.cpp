// libFuzzer target: a chat template (the whole input) parsed and rendered on a conversation and
// a few values of every kind, with small limits. A template may be refused or fail to render
// with a TemplateError; anything else escaping, a crash, a hang or unbounded memory is a bug.
// What renders must keep the output bound, and its {% generation %} spans must lie in order
// inside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlen/text/chat_template.h"

namespace {

using vorlen::text::TemplateValue;

const TemplateValue& variables() {
  static const TemplateValue v = TemplateValue::from_json(nlohmann::ordered_json::parse(R"({
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": " Hello, w\u00f6rld \n"},
      {"role": "assistant", "content": "Hi!", "tool_calls": [{"name": "f", "arguments": {"x": 1}}]},
      {"role": "user", "content": "\ud83d\ude00 {{ not a tag }}"}
    ],
    "add_generation_prompt": true,
    "bos_token": "<s>", "eos_token": "</s>",
    "tools": [{"name": "f", "parameters": {"type": "object", "properties": {"x": {"type": "integer"}}}}],
    "n": 7, "f": 1.5, "s": "a,b, c", "l": [3, 1, 2], "e": [], "d": {"k": "v", "n": null}, "t": true
  })"));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorlen::text::ChatTemplate;
  using vorlen::text::TemplateError;
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  vorlen::text::RenderLimits limits;
  limits.max_output_bytes = 1 << 16;
  limits.max_steps = 200'000;
  try {
    const ChatTemplate t = ChatTemplate::parse(source);
    std::vector<vorlen::text::TextSpan> spans;
    const std::string out = t.render(variables(), spans, limits);
    if (out.size() > limits.max_output_bytes) __builtin_trap();
    std::size_t last = 0;
    for (const auto& [b, e] : spans) {
      if (b < last || e <= b || e > out.size()) __builtin_trap();
      last = e;
    }
  } catch (const TemplateError&) {
  }
  return 0;
}
