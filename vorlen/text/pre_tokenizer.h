// Pre-tokenizers of tokenizer.json: they cut a normalized text segment into pre-tokens
// (words), which the model then tokenizes one at a time.
//   ByteLevel  {add_prefix_space, trim_offsets, use_regex}: optional leading space, the GPT-2
//              split regex, then every byte shown by its byte-level character
//   Split      {pattern: {Regex|String}, behavior, invert}
//   Metaspace  {replacement, prepend_scheme | add_prefix_space, split}: spaces become the
//              replacement character, one is prepended ("always", "first": only at the very
//              start of the input, "never"), optionally split before each replacement
//   Sequence   {pretokenizers}: each step cuts the pieces of the previous one
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlen/text/json_util.h"
#include "vorlen/text/pieces.h"

namespace vorlen::text {

/// The GPT-2 split pattern that ByteLevel uses when use_regex is set.
extern const char* const kGpt2Pattern;

/// One pre-tokenization step: appends the pieces it cuts from `in` to `out` (cleared first).
class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void apply(const Pieces& in, Pieces& out) const = 0;
};

/// The steps of a "pre_tokenizer" value (a Sequence flattened, null giving none). Throws
/// vorlen::FormatError naming the field for an unknown type or option.
///
///   auto steps = parse_pre_tokenizer(json["pre_tokenizer"], {"tokenizer.json", "pre_tokenizer"});
std::vector<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const Json& j, const JsonPlace& at);

/// Runs `steps` on `segment`; the result is in one of the two scratch buffers, returned.
///
///   const Pieces& words = pre_tokenize(steps, "Hello world", true, a, b);  // "Hello", "Ġworld"
const Pieces& pre_tokenize(const std::vector<std::unique_ptr<PreTokenizer>>& steps, std::string_view segment,
                           bool at_origin, Pieces& a, Pieces& b);

}  // namespace vorlen::text
