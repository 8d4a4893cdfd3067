// libFuzzer target: a SentencePiece tokenizer.model as vorlen reads it, from its protobuf bytes
// to a tokenizer. The file may be refused with vorlen::FormatError; nothing may crash, and a
// tokenizer that loads gives ids inside its vocabulary for a few texts and decodes them (and
// any ids at all) without failing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/memfd_file.h"
#include "vorlen/common/errors.h"
#include "vorlen/text/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<vorlen::text::Tokenizer> tok;
  try {
    tok.emplace(vorlen::text::Tokenizer::load(vorlen::fuzz::as_file(data, size)));
  } catch (const vorlen::FormatError&) {
    return 0;
  }
  for (std::string_view text : {"Hello  world", " a\u2581b<s></s> \xe4\xb8\xad \xf0\x9f\x98\x80", ""}) {
    std::vector<vorlen::text::TokenId> ids;
    try {
      ids = tok->encode(text);
    } catch (const vorlen::ValueError&) {
      continue;  // a character with no piece, no byte fallback and no usable unknown piece
    }
    for (auto id : ids)
      if (id < 0 || id >= tok->vocab_size()) __builtin_trap();
    (void)tok->decode(ids, false);
  }
  std::vector<vorlen::text::TokenId> every;
  for (int64_t id = 0; id < tok->vocab_size() && id < 512; ++id) every.push_back(static_cast<int32_t>(id));
  (void)tok->decode(every, true);
  (void)tok->decode(every, false);
  return 0;
}
