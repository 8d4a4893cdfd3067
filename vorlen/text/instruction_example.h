// Instruction examples: one JSONL record of instruction data turned into token ids and a mask
// of the tokens the loss counts. Two record forms:
//
//   {"prompt": "...", "completion": "..."}
//     Laid out as the tokenizer lays out one text, prompt + completion (with the special tokens
//     its post-processor adds, such as BOS), then EOS unless the post-processor already ends
//     with it. The completion's tokens and everything after them (EOS) count.
//
//   {"messages": [{"role": "...", "content": "...", ...}, ...], "tools": [...]?}
//     Rendered with the model's chat template, as apply_chat_template does (no generation
//     prompt), and tokenized without adding special tokens (the template writes them). What
//     each assistant message adds counts: its content and the end-of-turn text the template
//     writes after it (eos_token, <|eot_id|>, <|im_end|>\n, ...), but not the header the
//     generation prompt writes before it. The assistant parts are the template's
//     {% generation %} blocks when it has them; otherwise each is found by rendering the
//     conversation up to it, with and without the generation prompt, and requiring both to be
//     the start of the whole rendering (a template that renders earlier turns differently once
//     later ones exist is refused, naming the record).
//
// Guarantees: `ids` equal tokenizer.encode(text) of the laid-out text exactly (for messages,
// with add_special_tokens = false; for prompt/completion, with special tokens, plus the EOS).
// A token counts when its text overlaps a counted part; where the tokenizer merges a counted
// part's first or last characters with the neighbouring text into one token, that token counts.
// Token boundaries are found by tokenizing the parts on their own when that reproduces the whole
// text's ids, else by tokenizing the text up to each boundary from the special token before it
// (tokenizers start afresh at special tokens; this is checked, and the whole prefix is used
// where it does not hold). The cost is a few encodings of the text, plus three renderings per
// assistant message when the template has no {% generation %} blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlen/text/chat_format.h"
#include "vorlen/text/tokenizer.h"

namespace vorlen::text {

struct InstructionExample {
  std::vector<TokenId> ids;
  /// counts[i] is 1 when ids[i] is a target the loss counts (predicted from ids[0..i)), else 0.
  std::vector<uint8_t> counts;
  /// The laid-out text the ids encode.
  std::string text;
};

/// Where a record comes from, for messages: "data.jsonl: line 12: messages[1].content: ...".
struct RecordSource {
  std::string file;
  int64_t line = 0;
};

/// Turns one JSONL line into an example. Throws vorlen::FormatError naming the file, the line and
/// the field for a record that is not valid JSON, lacks a field, or holds one of the wrong type;
/// vorlen::ValueError (naming the line) when a messages record meets a tokenizer without a chat
/// template, a template that fails on it, or a tokenizer without an EOS token for a completion.
///
///   auto ex = make_instruction_example(R"({"prompt": "2+2=", "completion": "4"})", tok, format,
///                                      {"train.jsonl", 1});
InstructionExample make_instruction_example(std::string_view jsonl_line, const Tokenizer& tokenizer,
                                            const ChatFormat& format, const RecordSource& source);

}  // namespace vorlen::text
