// The tokenizer of a Hugging Face tokenizer.json: added tokens, normalizer, pre-tokenizer, BPE
// model, post-processor and decoder, run in that order (see each component's header).
#pragma once

#include <memory>
#include <string>

#include "vorlen/text/added_vocabulary.h"
#include "vorlen/text/backend.h"
#include "vorlen/text/bpe.h"
#include "vorlen/text/decoder.h"
#include "vorlen/text/normalizer.h"
#include "vorlen/text/post_processor.h"
#include "vorlen/text/pre_tokenizer.h"
#include "vorlen/text/tokenizer_config.h"

namespace vorlen::text {

/// Builds the tokenizer of a tokenizer.json's text (`file` names it in errors), with the bos/eos
/// settings of `config` when given.
std::shared_ptr<TokenizerBackend> make_hf_tokenizer(std::string_view json_text, const std::string& file,
                                                    const TokenizerConfig* config);

}  // namespace vorlen::text
