// The tokenizer of a SentencePiece tokenizer.model, run by Debian's libsentencepiece (opened at
// first use, isolated from LibTorch's protobuf: see the .cpp). Encode
// adds bos (and eos) as tokenizer_config.json's add_bos_token/add_eos_token say, by default bos
// only when the model has one (what Llama tokenizers do). Control pieces (<s>, </s>) are never
// matched in the text, as SentencePiece defines.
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
