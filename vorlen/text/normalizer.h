// Normalizers of tokenizer.json, the ones Llama-family files use:
//   Prepend  {prepend}: the string is put in front of a non-empty text
//   Replace  {pattern: {String|Regex}, content}: every match replaced
//   Sequence {normalizers}
// Unicode normalization forms (NFC, NFKC, ...) and the others are rejected by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlen/text/json_util.h"
#include "vorlen/text/pieces.h"

namespace vorlen::text {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  /// Rewrites `s` in place.
  virtual void normalize(std::string& s) const = 0;
};

/// The normalizer of a "normalizer" value (null for none). Throws vorlen::FormatError naming
/// the field for an unknown type or option.
///
///   auto n = parse_normalizer(j, {"tokenizer.json", "normalizer"});
///   std::string s = "a b"; n->normalize(s);  // Llama 2: "▁a▁b"
std::unique_ptr<Normalizer> parse_normalizer(const Json& j, const JsonPlace& at);

/// Replaces every match of `pattern` in `s` by `content`.
void replace_all(std::string& s, const SplitPattern& pattern, std::string_view content);

/// The pattern of a Replace normalizer or decoder ({"String": s} or {"Regex": r}).
SplitPattern parse_replace_pattern(const Json& j, const JsonPlace& at);

}  // namespace vorlen::text
