// Chat templates as the tokenizer_config.json files of Llama 2, Llama 3, Mistral and ChatML
// (Qwen, OpenHermes) models carry them, and Jinja2 as the oracle: Debian's python3-jinja2 run
// by /usr/bin/python3 with the environment Hugging Face renders chat templates in (sandboxed,
// trim_blocks, lstrip_blocks, loop controls, raise_exception, a json.dumps tojson) plus a
// {% generation %} tag that marks what it wraps.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/multirank.h"
#include "tests/text/fixtures.h"

namespace vorlen::text::testing {

// A leading system message is folded into the first user turn, and roles are checked by position
// after it is taken off. System "S" and user "u1" give the BOS token, then "[INST] <<SYS>>", S,
// "<</SYS>>", a blank line and "u1 [/INST]". The doubled backslashes leave \n for Jinja to decode
// inside its own string literals.
inline const char* const kLlama2Template =
    "{% if messages[0]['role'] == 'system' %}{% set loop_messages = messages[1:] %}{% set system_message = "
    "messages[0]['content'] %}{% else %}{% set loop_messages = messages %}{% set system_message = false %}{% endif "
    "%}{% for message in loop_messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}{{ "
    "raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}{% if "
    "loop.index0 == 0 and system_message != false %}{% set content = '<<SYS>>\\n' + system_message + "
    "'\\n<</SYS>>\\n\\n' + message['content'] %}{% else %}{% set content = message['content'] %}{% endif %}{% if "
    "message['role'] == 'user' %}{{ bos_token + '[INST] ' + content.strip() + ' [/INST]' }}{% elif message['role'] "
    "== 'assistant' %}{{ ' '  + content.strip() + ' ' + eos_token }}{% endif %}{% endfor %}";

// In Jinja a filter binds tighter than +, so trim touches the message content alone and the two
// newlines after the header survive. Here the C++ literal already holds real newlines inside the
// Jinja strings, with the same result as an escaped \n. The BOS token goes before the first
// message only, whatever its role.
inline const char* const kLlama3Template =
    "{% set loop_messages = messages %}{% for message in loop_messages %}{% set content = '<|start_header_id|>' + "
    "message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' %}{% if loop.index0 == 0 "
    "%}{% set content = bos_token + content %}{% endif %}{{ content }}{% endfor %}{% if add_generation_prompt %}{{ "
    "'<|start_header_id|>assistant<|end_header_id|>\n\n' }}{% endif %}";

// The "-" in the tags strips the indentation and line breaks around them, so the layout of this
// raw string does not reach the output: user "Hi" gives the BOS token and " [INST] Hi [/INST]".
// system_message is set in one branch only, hence the "is defined" test. Unlike the Llama
// templates, this one does not trim contents.
inline const char* const kMistralTemplate = R"({%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content'] %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set loop_messages = messages %}
{%- endif %}

{{- bos_token }}
{%- for message in loop_messages %}
    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}
        {{- raise_exception('After the optional system message, conversation roles must alternate user/assistant/user/assistant/...') }}
    {%- endif %}
    {%- if message['role'] == 'user' %}
        {%- if loop.first and system_message is defined %}
            {{- ' [INST] ' + system_message + '\n\n' + message['content'] + ' [/INST]' }}
        {%- else %}
            {{- ' [INST] ' + message['content'] + ' [/INST]' }}
        {%- endif %}
    {%- elif message['role'] == 'assistant' %}
        {{- ' ' + message['content'] + eos_token}}
    {%- else %}
        {{- raise_exception('Only user and assistant roles are supported, with the exception of an initial optional system message!') }}
    {%- endif %}
{%- endfor %}
)";

// Uses neither a BOS token nor a role check, and leaves contents untrimmed, so it accepts every
// role order in conversations(). A user's "Hi" becomes "<|im_start|>user", a newline,
// "Hi<|im_end|>" and a newline.
inline const char* const kChatMLTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + "
    "'\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}";

// Both pointers refer to string literals, so entries own nothing and can be copied freely.
struct NamedTemplate {
  const char* name;
  const char* source;
};
inline const NamedTemplate kChatTemplates[] = {{"llama2", kLlama2Template},
                                               {"llama3", kLlama3Template},
                                               {"mistral", kMistralTemplate},
                                               {"chatml", kChatMLTemplate}};

/// What Jinja2 made of one case: the text (and the byte spans of {% generation %} blocks), or
/// the exception's type and message.
struct JinjaResult {
  // Tells which members are filled: text and generation when true, error_type and error when
  // false.
  bool ok = false;
  std::string text;
  // Half-open [start, end) offsets into `text`, counted in UTF-8 bytes, not characters. Blocks
  // that rendered to nothing are left out.
  std::vector<std::pair<std::size_t, std::size_t>> generation;
  std::string error_type, error;
};

// Reads the cases from its first argument and writes one result per case, in the same order, to
// its second. The generation tag wraps its output in the characters 0x02 and 0x03; the loop after
// rendering drops them and records byte offsets, so "é" followed by a marked "ok" gives the span
// [2, 4]. Rendered text must not contain these two characters itself. Parsing and rendering share
// one try block, so a template that fails either way yields an error entry and the remaining cases
// still run.
inline const char* const kJinjaOracle = R"PY(
import json, sys
import jinja2
from jinja2 import nodes
from jinja2.ext import Extension, loopcontrols
from jinja2.sandbox import ImmutableSandboxedEnvironment

class Generation(Extension):
    tags = {"generation"}
    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
        return nodes.CallBlock(self.call_method("_mark"), [], [], body).set_lineno(lineno)
    def _mark(self, caller):
        return "\x02" + caller() + "\x03"

def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)

def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols, Generation])
env.filters["tojson"] = tojson
env.globals["raise_exception"] = raise_exception
out = []
for case in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        marked = env.from_string(case["template"]).render(**case["variables"])
    except Exception as e:
        out.append({"error_type": type(e).__name__, "error": str(e)})
        continue
    text, spans, start = b"", [], None
    for ch in marked:
        if ch == "\x02":
            start = len(text)
        elif ch == "\x03":
            if len(text) > start:
                spans.append([start, len(text)])
        else:
            text += ch.encode("utf-8")
    out.append({"text": text.decode("utf-8"), "generation": spans})
json.dump(out, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False)
)PY";

constexpr const char* kPython = "/usr/bin/python3";

// Checks the interpreter only. If the jinja2 module is missing, the script exits with an error and
// jinja_render reports a test failure.
inline bool have_python() { return access(kPython, X_OK) == 0; }

/// Renders each (template, variables) case with Jinja2 in one Python process that must finish
/// within two minutes. Check have_python() first (the caller skips without it).
inline std::vector<JinjaResult> jinja_render(const std::vector<std::pair<std::string, Json>>& cases) {
  TempDir dir;
  Json input = Json::array();
  // Each inner pair starts with a string, so nlohmann::json builds an object with two keys here
  // rather than nested arrays.
  for (const auto& [source, variables] : cases) input.push_back({{"template", source}, {"variables", variables}});
  const std::string script = dir.write("oracle.py", kJinjaOracle);
  const std::string in = dir.write("cases.json", input.dump());
  const std::string out = (dir.path / "results.json").string();
  std::string log;
  // A nonzero rc also covers -1 for a Python that could not start and -2 for one killed after 120
  // seconds; the log holds stdout and stderr together.
  const int rc = vorlen::testing::run_command({kPython, script, in, out}, &log, 120);
  if (rc != 0) {
    ADD_FAILURE() << "the Jinja2 oracle failed (exit " << rc << "; is python3-jinja2 installed? scripts/setup.sh "
                  << "installs it):\n"
                  << log;
    // One default result per case keeps callers that index by case within bounds. Each has ok
    // false and an empty error_type, unlike an exception raised by a template.
    return std::vector<JinjaResult>(cases.size());
  }
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  const Json results = Json::parse(ss.str());
  std::vector<JinjaResult> r;
  for (const Json& j : results) {
    JinjaResult x;
    // The script writes "text" only for a case that rendered, so the key decides which members to
    // read.
    if (j.contains("text")) {
      x.ok = true;
      x.text = j["text"].get<std::string>();
      for (const Json& s : j["generation"]) x.generation.emplace_back(s[0].get<std::size_t>(), s[1].get<std::size_t>());
    } else {
      x.error_type = j["error_type"].get<std::string>();
      x.error = j["error"].get<std::string>();
    }
    r.push_back(std::move(x));
  }
  return r;
}

inline Json message(const char* role, const std::string& content) { return Json{{"role", role}, {"content", content}}; }

/// Conversations for the templates: with and without a system message, one to several turns,
/// whitespace the templates trim, non-ASCII text, text that looks like template syntax, and
/// role orders that Llama 2 and Mistral refuse.
inline std::vector<Json> conversations() {
  // The texts reach the templates as variables, so "{{ x }}" in a message must come out unchanged.
  // In the second case Llama 2 strips the combined system and user text, so only the end of "
  // Hello there \n" is trimmed and its leading space stays. The accented letter and the emoji take
  // two and four bytes, which separates byte offsets from character counts. Two user turns, or an
  // assistant first, raise in Llama 2 and Mistral; for the last case Mistral raises, while Llama 2
  // prints nothing for the late system message.
  return {
      Json::array({message("user", "Hi")}),
      Json::array({message("system", "Be brief."), message("user", " Hello there \n")}),
      Json::array({message("user", "a"), message("assistant", " b "), message("user", "c\u00e9\U0001F600")}),
      Json::array({message("system", "S"), message("user", "u1"), message("assistant", "a1"), message("user", "u2"),
                   message("assistant", "a2\n\n")}),
      Json::array({message("user", "quote ' and \" and {{ x }} {% if %}"), message("assistant", "ok")}),
      Json::array({message("user", "a"), message("user", "b")}),
      Json::array({message("assistant", "a")}),
      Json::array({message("user", "a"), message("system", "b")}),
  };
}

}  // namespace vorlen::text::testing
