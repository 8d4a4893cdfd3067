// Hand-written matchers of the two split patterns byte-level Llama-family tokenizers use, for
// speed: PCRE2 spends ~150 ns per match on them (Unicode property lookups, alternation), these
// a few ns per character. They are taken only for a pattern that is byte for byte one of
//   GPT-2:   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
//   Llama 3: (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|
//            \s*[\r\n]+|\s+(?!\S)|\s+
// and give the same matches as the regex engine: letters and numbers are classified by a table
// read out of PCRE2 itself (its \p{L} and \p{N}, once per process), spaces are Oniguruma's \s
// (see regex.h), and each alternative is followed in order with its backtracking worked out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlen::text {

enum class CharKind : uint8_t { kOther, kLetter, kNumber, kSpace };

/// The class of a code point among letter (\p{L}), number (\p{N}), space (\s), other.
CharKind char_kind(char32_t c);

enum class KnownPattern { kNone, kGpt2, kLlama3 };

/// Which known pattern `pattern` is, if any.
KnownPattern known_pattern(std::string_view pattern);

/// Length in bytes of the match at text[i) (i < size): every character starts a match under
/// both patterns, so the matches tile the text.
///
///   known_match_at(KnownPattern::kLlama3, "12345", 0) == 3
std::size_t known_match_at(KnownPattern p, std::string_view text, std::size_t i);

}  // namespace vorlen::text
