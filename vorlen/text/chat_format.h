// vorlen::text::ChatFormat: how a model lays out conversations, from its tokenizer_config.json
// (or chat_template.jinja): the chat template and the special-token strings templates refer to
// (bos_token, eos_token, unk_token, pad_token), rendered with the variables Hugging Face's
// apply_chat_template passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlen/text/chat_template.h"

namespace vorlen::text {

struct ChatFormat {
  /// The template; nullopt when the model has none.
  std::optional<ChatTemplate> chat_template;
  /// Variables of every rendering: the special tokens tokenizer_config.json sets, by name.
  std::vector<std::pair<std::string, std::string>> special_tokens;
  /// The file(s) read, for messages.
  std::string source;

  /// From the text of a tokenizer_config.json: "chat_template" is a string, or a list of
  /// {"name", "template"} of which the one named "default" is taken. Throws vorlen::FormatError
  /// naming `file` and the field, or TemplateError for a template that cannot be parsed.
  ///
  ///   auto f = ChatFormat::from_tokenizer_config(text, "tokenizer_config.json");
  static ChatFormat from_tokenizer_config(std::string_view text, const std::string& file);

  /// From a model directory: tokenizer_config.json, and chat_template.jinja when present (its
  /// template takes precedence, as in transformers).
  ///
  ///   auto f = ChatFormat::load("/models/Llama-3.2-1B-Instruct");
  static ChatFormat load(const std::string& dir);

  /// Renders a conversation: `messages` is a list of dicts ({"role", "content", ...}); `tools`
  /// is passed when given. Fills `generation` with the spans of {% generation %} blocks when
  /// asked. Throws vorlen::ValueError when there is no template, TemplateError when it fails.
  ///
  ///   auto text = f.render(messages, /*add_generation_prompt=*/true);
  std::string render(const TemplateValue& messages, bool add_generation_prompt, const TemplateValue* tools = nullptr,
                     std::vector<TextSpan>* generation = nullptr, const RenderLimits& limits = {}) const;
};

}  // namespace vorlen::text
