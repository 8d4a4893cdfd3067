// The BPE model alone (no normalizer or pre-tokenizer: the whole text is one word): merge
// priority, leftmost ties, ignore_merges, byte fallback, unk and fuse_unk, both merge forms,
// and the heap merge loop against a naive BPE on random words.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/text/bpe_trainer.h"
#include "tests/text/fixtures.h"
#include "vorlen/common/errors.h"
#include "vorlen/text/tokenizer.h"

namespace vorlen::text {
namespace {

using testing::Json;
using Merges = std::vector<std::pair<std::string, std::string>>;

// A tokenizer.json with only a BPE model over `chars` and the merge results.
Json model_only(const std::vector<std::string>& chars, const Merges& merges, bool pairs_form = false) {
  // The right side of each assignment is evaluated before the key is inserted, so ids are dense
  // and follow insertion: a, b, c get 0, 1, 2 and the first new merge result gets 3.
  Json vocab = Json::object();
  for (const auto& c : chars) vocab[c] = static_cast<int>(vocab.size());
  // Two merges may give the same text, as "a"+"bc" and "ab"+"c" do, or a text already listed in
  // `chars`. The check keeps the first id; assigning again would leave a hole in the numbering.
  for (const auto& [l, r] : merges)
    if (!vocab.contains(l + r)) vocab[l + r] = static_cast<int>(vocab.size());
  return Json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", testing::merges_json(merges, pairs_form)}}}};
}

// Turns ids back into token strings, so the expectations below do not depend on the numbering in
// model_only.
std::vector<std::string> tokens_of(const Tokenizer& t, std::string_view text) {
  std::vector<std::string> out;
  for (TokenId id : t.encode(text, false)) out.push_back(t.id_to_token(id));
  return out;
}

TEST(Bpe, MergePriorityNotLeftToRight) {
  // Left to right would give "ab" "c"; rank order merges "b c" first.
  const auto t = Tokenizer::from_json(model_only({"a", "b", "c"}, {{"b", "c"}, {"a", "b"}, {"a", "bc"}}).dump());
  EXPECT_EQ(tokens_of(t, "abc"), (std::vector<std::string>{"abc"}));
  // Rank 0 gives a bc a b, rank 1 joins the last two into ab, and rank 2 joins a and bc: abc ab.
  EXPECT_EQ(tokens_of(t, "abcab"), (std::vector<std::string>{"abc", "ab"}));
  EXPECT_EQ(tokens_of(t, "cba"), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(Bpe, EqualRanksMergeLeftmostFirst) {
  const auto t = Tokenizer::from_json(model_only({"a"}, {{"a", "a"}}).dump());
  EXPECT_EQ(tokens_of(t, "aaaaa"), (std::vector<std::string>{"aa", "aa", "a"}));
  const auto t2 = Tokenizer::from_json(model_only({"a"}, {{"a", "a"}, {"aa", "aa"}}).dump());
  // Seven a's first become aa aa aa a; the second merge then joins the leftmost two of the three
  // aa.
  EXPECT_EQ(tokens_of(t2, "aaaaaaa"), (std::vector<std::string>{"aaaa", "aa", "a"}));
}

TEST(Bpe, IgnoreMergesTakesWholeWordsFromTheVocabulary) {
  Json j = model_only({"a", "b", "c", "abc"}, {{"a", "b"}});
  // "abc" is in the vocabulary, but no merge produces it, so merging alone stops at ab c.
  EXPECT_EQ(tokens_of(Tokenizer::from_json(j.dump()), "abc"), (std::vector<std::string>{"ab", "c"}));
  j["model"]["ignore_merges"] = true;
  EXPECT_EQ(tokens_of(Tokenizer::from_json(j.dump()), "abc"), (std::vector<std::string>{"abc"}));
  // The whole word "abca" is not in the vocabulary, so the ordinary merges apply even with the
  // flag set.
  EXPECT_EQ(tokens_of(Tokenizer::from_json(j.dump()), "abca"), (std::vector<std::string>{"ab", "c", "a"}));
}

TEST(Bpe, ByteFallbackUnkAndFuse) {
  std::vector<std::string> chars = {"<unk>", "a", "b"};
  Json j = model_only(chars, {});
  for (int b = 0; b < 256; ++b) {
    // "<0xE2>" and its like take six characters and a terminator, which fits. Ids start at 3
    // because `chars` holds 0 to 2, so the bytes occupy 3 to 258.
    char buf[8];
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    j["model"]["vocab"][buf] = 3 + b;
  }
  j["model"]["byte_fallback"] = true;
  j["model"]["unk_token"] = "<unk>";
  // The euro sign is three bytes in UTF-8, E2 82 AC, and each becomes a token of its own.
  EXPECT_EQ(tokens_of(Tokenizer::from_json(j.dump()), "a€b"),
            (std::vector<std::string>{"a", "<0xE2>", "<0x82>", "<0xAC>", "b"}));

  j["model"]["byte_fallback"] = false;
  // The byte tokens are still in the vocabulary; only the flag is off. Unknowns are counted per
  // character, not per byte, so two euro signs give two <unk>.
  EXPECT_EQ(tokens_of(Tokenizer::from_json(j.dump()), "a€€b€"),
            (std::vector<std::string>{"a", "<unk>", "<unk>", "b", "<unk>"}));
  j["model"]["fuse_unk"] = true;
  // Only neighbouring unknowns fuse: the one after b stays separate.
  EXPECT_EQ(tokens_of(Tokenizer::from_json(j.dump()), "a€€b€"), (std::vector<std::string>{"a", "<unk>", "b", "<unk>"}));

  // No way to represent the character: an error naming it, never a silent drop.
  j["model"]["unk_token"] = nullptr;
  // FAIL is reached only if encode returns normally. An exception of another type is not caught
  // here and fails the test through GoogleTest.
  try {
    Tokenizer::from_json(j.dump()).encode("a€");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("U+20AC"), std::string::npos) << e.what();
  }
}

TEST(Bpe, BothMergeFormsAgreeAndPairsMayHoldSpaces) {
  const Merges merges = {{"a", "b"}, {"ab", "c"}, {"c", "c"}};
  const auto s = Tokenizer::from_json(model_only({"a", "b", "c"}, merges, false).dump());
  const auto p = Tokenizer::from_json(model_only({"a", "b", "c"}, merges, true).dump());
  for (const char* text : {"abcc", "cabc", "ccc", "abab"}) EXPECT_EQ(s.encode(text), p.encode(text)) << text;
  // Only the pair form can name tokens with a space.
  const auto sp = Tokenizer::from_json(model_only({"a", " "}, {{"a", " "}, {"a ", "a"}}, true).dump());
  // "a" and the space join first, then "a " takes the next a. No merge joins two plain a's, so the
  // last one is left over.
  EXPECT_EQ(tokens_of(sp, "a aa"), (std::vector<std::string>{"a a", "a"}));
}

// Learns merges from random words, then checks the tokenizer against the naive reference on fresh
// words from the same generator. The fixed seed makes a failure repeatable.
TEST(Bpe, HeapMergeLoopMatchesNaiveBpe) {
  std::mt19937 rng(3);
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "é", "中"};
  auto word = [&](int len) {
    std::string w;
    // Every third position draws only from a and b, which makes some pairs frequent enough to be
    // learnt; the others draw from the whole alphabet, with its two- and three-byte characters.
    for (int k = 0; k < len; ++k) w += alphabet[rng() % (k % 3 == 0 ? 2 : alphabet.size())];
    return w;
  };
  std::unordered_map<std::string, int64_t> counts;
  for (int k = 0; k < 300; ++k) counts[word(2 + rng() % 8)] += 1 + rng() % 5;
  Merges merges = testing::train_bpe(counts, 60);
  // train_bpe stops early when no pairs are left; with too few merges the comparison below would
  // prove little.
  ASSERT_GE(merges.size(), 40u);
  std::map<std::pair<std::string, std::string>, int> ranks;
  for (std::size_t r = 0; r < merges.size(); ++r) ranks.emplace(merges[r], static_cast<int>(r));
  const auto t = Tokenizer::from_json(model_only(alphabet, merges).dump());
  for (int n = 0; n < 500; ++n) {
    // Every tenth word may reach 300 characters, the rest 20, so long chains of merges are covered
    // without slowing the naive side much.
    const std::string w = word(1 + rng() % (n % 10 == 0 ? 300 : 20));
    ASSERT_EQ(tokens_of(t, w), testing::naive_bpe(testing::split_chars(w), ranks)) << w;
  }
}

}  // namespace
}  // namespace vorlen::text
