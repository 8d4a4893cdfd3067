// Builders of small tokenizer.json files in the layouts Llama-family models ship: byte-level
// BPE with the Llama 3 split (Split + ByteLevel, ignore_merges, <|begin_of_text|>), and the
// SentencePiece-style BPE of Llama 2 (Prepend/Replace normalizer or Metaspace, byte fallback,
// <s>). Each is a JSON value the test can alter before loading it.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/text/reference.h"

namespace vorlen::text::testing {

using Json = nlohmann::json;

// Numbers a vocabulary first, by taking the object's size as the next free id, and then wraps it
// in the remaining sections of a tokenizer document. The full layouts share the helpers for added
// tokens, merges and the BOS template. The BOS id is written both in the added tokens and in the
// post-processor, and the two have to agree, so a test that renumbers one must change the other.
// The directory type at the end serves tests that load from files instead of from a string.
inline const char* const kLlama3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Sets "normalized" to the opposite of "special", so a special token is looked for in the raw
// text, before a normalizer such as Replace could rewrite it.
inline Json added_token(int id, const std::string& content, bool special = true) {
  return Json{{"id", id},        {"content", content},     {"single_word", false}, {"lstrip", false},
              {"rstrip", false}, {"normalized", !special}, {"special", special}};
}

/// A byte-level vocabulary: byte b's character has id b, merge k's token id 256 + k.
inline Json byte_level_vocab(const std::vector<std::pair<std::string, std::string>>& merges) {
  // The object keeps its keys sorted, not in insertion order, so a token's number has to be stored
  // as its value and can't be recovered from its position.
  Json vocab = Json::object();
  const auto chars = byte_chars();
  // Ids follow the byte values, not the order of the characters, so a test can write the id of an
  // ASCII character as a char literal: 'x' is token 120.
  for (int b = 0; b < 256; ++b) vocab[chars[b]] = b;
  // C++17 evaluates the right side of the assignment first, so size() is read before the key is
  // inserted: with merges (a, b) and (ab, c), "ab" gets 256 and "abc" 257. A merge whose result
  // already exists adds nothing, and the ids after it then fall below 256 + k. The ids stay
  // without gaps either way.
  for (const auto& [l, r] : merges)
    if (!vocab.contains(l + r)) vocab[l + r] = static_cast<int>(vocab.size());
  return vocab;
}

// Writes the merges in either of the two forms tokenizer.json allows, ["a", "b"] or "a b", and
// keeps their order because a merge's position is its rank. The string form needs symbols without
// a space in them, which holds for byte-level characters, where a space is spelled as another
// character.
inline Json merges_json(const std::vector<std::pair<std::string, std::string>>& merges, bool pairs_form) {
  Json out = Json::array();
  for (const auto& [l, r] : merges) {
    if (pairs_form) {
      out.push_back(Json::array({l, r}));
    } else {
      out.push_back(l + " " + r);
    }
  }
  return out;
}

// Puts BOS before each sequence, in "pair" as well as in "single", with type_id 1 for the second
// half of a pair. The bos_id given here must be the id that the added tokens use for the same
// text.
inline Json template_processing(const std::string& bos, int bos_id) {
  return Json{{"type", "TemplateProcessing"},
              {"single", Json::array({Json{{"SpecialToken", {{"id", bos}, {"type_id", 0}}}},
                                      Json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
              {"pair", Json::array({Json{{"SpecialToken", {{"id", bos}, {"type_id", 0}}}},
                                    Json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                    Json{{"SpecialToken", {{"id", bos}, {"type_id", 1}}}},
                                    Json{{"Sequence", {{"id", "B"}, {"type_id", 1}}}}})},
              {"special_tokens", {{bos, {{"id", bos}, {"ids", {bos_id}}, {"tokens", {bos}}}}}}};
}

// A character-level BPE over printable ASCII with <unk> <s> </s> at 0..2, a few merges, a
// <s> template, eos "</s>", and a special token at vocab_size - 1 that sets the vocabulary.
inline Json char_tokenizer(int vocab_size) {
  // These three ids are fixed, because the added tokens and the template below name them as 0, 1
  // and 2.
  Json vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
  // The 95 characters from space to '~' take ids 3 to 97, so 'a' is 68. The loop can end even
  // where char is signed, since '~' is 126.
  for (char c = ' '; c <= '~'; ++c) vocab[std::string(1, c)] = int(vocab.size());
  const std::vector<std::pair<std::string, std::string>> merges = {{"t", "h"}, {"th", "e"}, {"a", "n"}};
  // "th", "the" and "an" take ids 98, 99 and 100. The caller's vocab_size - 1 therefore has to be
  // above 100, or "<top>" would share the id of one of these tokens.
  for (const auto& [l, r] : merges) vocab[l + r] = int(vocab.size());
  Json m = Json::array();
  for (const auto& [l, r] : merges) m.push_back(l + " " + r);
  return {{"version", "1.0"},
          {"truncation", nullptr},
          {"padding", nullptr},
          {"added_tokens", Json::array({added_token(0, "<unk>"), added_token(1, "<s>"), added_token(2, "</s>"),
                                        added_token(vocab_size - 1, "<top>")})},
          {"normalizer", nullptr},
          {"pre_tokenizer", nullptr},
          {"post_processor", template_processing("<s>", 1)},
          {"decoder", nullptr},
          {"model",
           {{"type", "BPE"},
            {"dropout", nullptr},
            {"unk_token", "<unk>"},
            {"continuing_subword_prefix", nullptr},
            {"end_of_word_suffix", nullptr},
            {"fuse_unk", false},
            {"byte_fallback", false},
            {"vocab", vocab},
            {"merges", m}}}};
}

/// Llama 3 layout over byte-level merges (given in byte-level characters); added tokens
/// <|begin_of_text|>, <|end_of_text|>, <|eot_id|> follow the vocabulary.
inline Json llama3_tokenizer(const std::vector<std::pair<std::string, std::string>>& merges) {
  // The merges may build on each other, but a symbol they start from has to be a byte-level
  // character, or it has no id in this vocabulary.
  Json vocab = byte_level_vocab(merges);
  // The first id after the vocabulary, which becomes BOS: 256 without merges, 258 with two merges
  // that each give a new token. It has to be read before the added tokens are laid out, as they
  // take n, n + 1 and n + 2.
  const int n = static_cast<int>(vocab.size());
  // The Split step alone cuts the text, so the ByteLevel step after it has use_regex off and just
  // maps bytes to characters; with it on, the pieces would be cut again by the GPT-2 pattern.
  return Json{
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", Json::array({added_token(n, "<|begin_of_text|>"), added_token(n + 1, "<|end_of_text|>"),
                                    added_token(n + 2, "<|eot_id|>")})},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers", Json::array({Json{{"type", "Split"},
                                            {"pattern", {{"Regex", kLlama3Pattern}}},
                                            {"behavior", "Isolated"},
                                            {"invert", false}},
                                       Json{{"type", "ByteLevel"},
                                            {"add_prefix_space", false},
                                            {"trim_offsets", true},
                                            {"use_regex", false}}})}}},
      {"post_processor",
       {{"type", "Sequence"},
        {"processors",
         Json::array(
             {Json{{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", false}, {"use_regex", true}},
              template_processing("<|begin_of_text|>", n)})}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", true},
        {"vocab", vocab},
        {"merges", merges_json(merges, false)}}}};
}

/// Llama 2 layout: <unk> <s> </s>, the 256 <0xXX> tokens, then `pieces` and the merge results;
/// normalizer Prepend("▁") + Replace(" " -> "▁"), byte fallback, fuse_unk, the
/// Replace/ByteFallback/Fuse/Strip decoder.
inline Json llama2_tokenizer(const std::vector<std::string>& pieces,
                             const std::vector<std::pair<std::string, std::string>>& merges) {
  // Only the results of merges are added further down, not their parts, so the caller has to list
  // in `pieces` the single characters that the merges start from.
  Json vocab = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
  for (int b = 0; b < 256; ++b) {
    // "<0xFF>" is six characters and a terminator, so eight bytes are enough for each value of b.
    char buf[8];
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    // Byte b gets id 3 + b, so "<0x41>" is 68 and the byte tokens end at 258. The first entry of
    // `pieces` follows at 259.
    vocab[buf] = static_cast<int>(vocab.size());
  }
  // Repeated pieces are skipped, so a caller may pass the same character many times without
  // leaving a gap in the ids or moving an earlier one.
  for (const auto& p : pieces)
    if (!vocab.contains(p)) vocab[p] = static_cast<int>(vocab.size());
  for (const auto& [l, r] : merges)
    if (!vocab.contains(l + r)) vocab[l + r] = static_cast<int>(vocab.size());
  const std::string sp = "\u2581";
  // The decoder undoes the normalizer: Replace turns "▁" back into a space, and Strip with start 1
  // removes the one leading space that Prepend caused. Merges are written as pairs here and as
  // strings in the Llama 3 layout, so both forms get loaded.
  return Json{
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", Json::array({added_token(0, "<unk>"), added_token(1, "<s>"), added_token(2, "</s>")})},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers", Json::array({Json{{"type", "Prepend"}, {"prepend", sp}},
                                     Json{{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", sp}}})}}},
      {"pre_tokenizer", nullptr},
      {"post_processor", template_processing("<s>", 1)},
      {"decoder",
       {{"type", "Sequence"},
        {"decoders", Json::array({Json{{"type", "Replace"}, {"pattern", {{"String", sp}}}, {"content", " "}},
                                  Json{{"type", "ByteFallback"}}, Json{{"type", "Fuse"}},
                                  Json{{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", "<unk>"},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", true},
        {"byte_fallback", true},
        {"vocab", vocab},
        {"merges", merges_json(merges, true)}}}};
}

/// A fresh directory under the test temp dir, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and can't be
    // given a literal.
    std::string tpl = (std::filesystem::temp_directory_path() / "vorlen_text_XXXXXX").string();
    path = mkdtemp(tpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which matters because an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Returns the full path, ready to be passed to a loader. Writing the same name again replaces
  // the earlier content.
  std::string write(const std::string& name, const std::string& content) const {
    const auto p = path / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the path is returned. Binary mode keeps the newlines as given.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
};

}  // namespace vorlen::text::testing
