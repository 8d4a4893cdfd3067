// The tokenizer of a SentencePiece tokenizer.model: the model's protobuf is read directly
// (sentencepiece_model.h) and its BPE run through the BPE of tokenizer.json (bpe.h), with
// SentencePiece's whitespace handling before and its decoding after, so ids and text are
// SentencePiece's own. (Debian's libsentencepiece cannot be linked beside LibTorch: it carries
// its own copy of protobuf, and the two copies crash the process as it starts.) BPE models
// without a character map, as Llama-family checkpoints ship, are read; others are refused by
// name. Encode adds bos (and eos) as tokenizer_config.json's add_bos_token/add_eos_token say,
// by default bos only when the model has one (what Llama tokenizers do). Control pieces (<s>,
// </s>) are never matched in the text, as SentencePiece defines; user-defined pieces always are.
#pragma once

#include <memory>
#include <string>

#include "vorlen/text/backend.h"
#include "vorlen/text/tokenizer_config.h"

namespace vorlen::text {

/// Loads a tokenizer.model; `config` (may be null) gives bos/eos settings. Throws
/// vorlen::FormatError naming the file when it is not a SentencePiece model.
std::shared_ptr<TokenizerBackend> make_sentencepiece_tokenizer(const std::string& model_path,
                                                               const TokenizerConfig* config);

}  // namespace vorlen::text
