/*
 * Gathers what is needed to lay out a conversation, from a model directory or from config text,
 * and renders it. load reads the files and hands tokenizer_config.json to from_tokenizer_config,
 * then lets chat_template.jinja replace the template found there. The special tokens are kept as
 * pairs of name and string, which render passes to the template next to the messages.
 */
#include "vorlen/text/chat_format.h"

#include <filesystem>

#include "vorlen/io/json_file.h"
#include "vorlen/io/read_file.h"
#include "vorlen/text/tokenizer_config.h"

namespace vorlen::text {

ChatFormat ChatFormat::from_tokenizer_config(std::string_view text, const std::string& file) {
  const Json j = io::parse_json(text, file, io::kTokenizerConfigJson);
  const JsonPlace at{file, ""};
  expect_object(j, at);
  ChatFormat f;
  f.source = file;
  // A token that is not set is left out, so a template sees its name as undefined.
  for (const char* key : {"bos_token", "eos_token", "unk_token", "pad_token"}) {
    if (auto token = token_setting(j, key, at)) f.special_tokens.emplace_back(key, *token);
  }
  const Json& t = member(j, "chat_template");
  const JsonPlace place = at.key("chat_template");
  if (t.is_string()) {
    f.chat_template = ChatTemplate::parse(t.get<std::string>(), place.describe());
  } else if (t.is_array()) {
    // The loop runs on after a match, so later entries are checked too and the last one named
    // "default" wins.
    for (std::size_t k = 0; k < t.size(); ++k) {
      const JsonPlace item = place.index(k);
      expect_object(t[k], item);
      if (get_string(t[k], "name", item) != "default") continue;
      f.chat_template = ChatTemplate::parse(get_string(t[k], "template", item), item.describe());
    }
    if (!f.chat_template) place.fail("none of the templates is named \"default\"");
  } else if (!t.is_null()) {
    place.fail(str_cat("expected a string or a list of {\"name\", \"template\"}, found ", t.type_name()));
  }
  return f;
}

ChatFormat ChatFormat::load(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path config = fs::path(dir) / "tokenizer_config.json";
  const fs::path jinja = fs::path(dir) / "chat_template.jinja";
  // With the error_code overload, a path that cannot be examined counts as absent instead of
  // raising a filesystem error.
  std::error_code ec;
  const bool have_config = fs::exists(config, ec), have_jinja = fs::exists(jinja, ec);
  if (!have_config && !have_jinja) {
    throw FormatError(str_cat(dir, ": holds neither tokenizer_config.json nor chat_template.jinja"));
  }
  const io::JsonLimits& limits = io::kTokenizerConfigJson;
  // The config is parsed in full even if the jinja file replaces its template, so a broken
  // template in it still fails the load. Without a config, special_tokens stays empty.
  ChatFormat f = have_config ? from_tokenizer_config(io::read_whole_file(config.string(), limits.kind, limits.max_bytes),
                                                     config.string())
                             : ChatFormat{};
  if (have_jinja) {
    // A template file is a few KB; the bound keeps a hostile one from being read without end.
    f.chat_template =
        ChatTemplate::parse(io::read_whole_file(jinja.string(), "chat template", uint64_t(16) << 20), jinja.string());
    f.source = have_config ? str_cat(config.string(), " and ", jinja.string()) : jinja.string();
  }
  return f;
}

std::string ChatFormat::render(const TemplateValue& messages, bool add_generation_prompt, const TemplateValue* tools,
                               std::vector<TextSpan>* generation, const RenderLimits& limits) const {
  if (!chat_template) throw ValueError(str_cat(source.empty() ? "the tokenizer" : source, " has no chat template"));
  std::vector<std::pair<std::string, TemplateValue>> vars;
  vars.emplace_back("messages", messages);
  vars.emplace_back("add_generation_prompt", TemplateValue::boolean(add_generation_prompt));
  // A null tools leaves the variable undefined instead of passing an empty list.
  if (tools) vars.emplace_back("tools", *tools);
  for (const auto& [name, token] : special_tokens) vars.emplace_back(name, TemplateValue::string(token));
  const TemplateValue variables = TemplateValue::dict(std::move(vars));
  if (generation) return chat_template->render(variables, *generation, limits);
  return chat_template->render(variables, limits);
}

}  // namespace vorlen::text
