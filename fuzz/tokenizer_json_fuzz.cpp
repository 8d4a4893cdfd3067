// libFuzzer target: tokenizer.json as vorlen reads it. The input is the file's text, optionally
// followed by a NUL byte and a text to encode. The file may be refused with vorlen::FormatError
// and a text with vorlen::ValueError (not UTF-8, a character without a token); nothing may
// crash, and a tokenizer that loads gives ids inside its vocabulary that decode, and answers
// token queries for each of them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/text/tokenizer.h"

namespace {

using vorlen::text::TokenId;
using vorlen::text::Tokenizer;

void exercise(const Tokenizer& tok, std::string_view text) {
  std::vector<TokenId> ids;
  try {
    ids = tok.encode(text);
    (void)tok.encode_pair(text, "b", true);
  } catch (const vorlen::ValueError&) {
    return;
  }
  for (TokenId id : ids) {
    if (id < 0 || id >= tok.vocab_size()) __builtin_trap();
    (void)tok.id_to_token(id);
  }
  (void)tok.decode(ids, true);
  (void)tok.decode(ids, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view json = input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  std::optional<Tokenizer> tok;
  try {
    tok.emplace(Tokenizer::from_json(json));
  } catch (const vorlen::FormatError&) {
    return 0;
  }
  for (std::string_view sample :
       {text, std::string_view("Hello world"), std::string_view("  a\u2581b \n\t<s></s> 中文"), std::string_view("")})
    exercise(*tok, sample);
  if (tok->bos_id() && (*tok->bos_id() < 0 || *tok->bos_id() >= tok->vocab_size())) __builtin_trap();
  if (tok->eos_id() && (*tok->eos_id() < 0 || *tok->eos_id() >= tok->vocab_size())) __builtin_trap();
  return 0;
}
