// Decoders of tokenizer.json, which turn the token strings of ids back into text; each step
// rewrites the list of token strings, and the last list is joined.
//   ByteLevel  the bytes behind byte-level characters, as one string (ill-formed UTF-8 -> U+FFFD)
//   Replace    {pattern, content} in each token
//   ByteFallback  runs of <0xXX> tokens to their text (U+FFFD per byte when not UTF-8)
//   Fuse       all tokens joined into one
//   Strip      {content, start, stop}: up to start/stop copies of content cut from each token's ends
//   Metaspace  {replacement, prepend_scheme | add_prefix_space, split}: the replacement becomes a
//              space; in the first token it is dropped unless the prepend scheme is "never"
//   Sequence   {decoders}
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlen/text/json_util.h"

namespace vorlen::text {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

/// The decoder of a "decoder" value (null for none). Throws vorlen::FormatError naming the
/// field for an unknown type or option.
///
///   auto d = parse_decoder(j["decoder"], {"tokenizer.json", "decoder"});
///   std::vector<std::string> t = {"Hello", "Ġworld"}; d->decode_chain(t);  // {"Hello world"}
std::unique_ptr<Decoder> parse_decoder(const Json& j, const JsonPlace& at);

}  // namespace vorlen::text
