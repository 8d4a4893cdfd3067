// libFuzzer target: tokenizer_config.json as vorlen reads it, applied to a small SentencePiece-
// style tokenizer.json (the bos/eos tokens, add_bos_token/add_eos_token, added_tokens_decoder).
// The config may be refused with vorlen::FormatError; nothing may crash, and what loads puts
// its bos/eos ids inside the vocabulary.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vorlen/common/errors.h"
#include "vorlen/text/tokenizer.h"

namespace {

// <unk> <s> </s>, the 256 byte tokens, "▁", "a", "b", "▁a" and "ab"; Prepend/Replace
// normalizer, byte fallback, a template that adds <s>, the Llama 2 decoder.
std::string base_tokenizer() {
  std::string vocab = R"("<unk>": 0, "<s>": 1, "</s>": 2)";
  for (int b = 0; b < 256; ++b) {
    char buf[32];
    std::snprintf(buf, sizeof buf, R"(, "<0x%02X>": %d)", b, 3 + b);
    vocab += buf;
  }
  vocab += R"(, "\u2581": 259, "a": 260, "b": 261, "\u2581a": 262, "ab": 263)";
  return R"({"version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [{"id": 0, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true},
                   {"id": 1, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true},
                   {"id": 2, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true}],
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "\u2581"},
                 {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
  "pre_tokenizer": null,
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
    "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
             {"SpecialToken": {"id": "<s>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
    "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
  "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
              {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
  "model": {"type": "BPE", "dropout": null, "unk_token": "<unk>", "continuing_subword_prefix": null,
            "end_of_word_suffix": null, "fuse_unk": true, "byte_fallback": true,
            "vocab": {)" +
         vocab + R"(}, "merges": [["\u2581", "a"], ["a", "b"]]}})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string tokenizer = base_tokenizer();
  const std::string_view config(reinterpret_cast<const char*>(data), size);
  std::optional<vorlen::text::Tokenizer> tok;
  try {
    tok.emplace(vorlen::text::Tokenizer::from_json(tokenizer, config.empty() ? std::string_view("{}") : config));
  } catch (const vorlen::FormatError&) {
    return 0;
  }
  const auto ids = tok->encode("ab a\xc3\xa9");
  for (auto id : ids)
    if (id < 0 || id >= tok->vocab_size()) __builtin_trap();
  (void)tok->decode(ids, false);
  for (auto id : {tok->bos_id(), tok->eos_id()})
    if (id && (*id < 0 || *id >= tok->vocab_size())) __builtin_trap();
  return 0;
}
