// Whole tokenizer.json pipelines in the layouts Llama-family models ship, against an
// independent reference (hand-written split matcher, naive BPE, literal added-token search) and
// hand-worked ids: added tokens and their flags, the normalizer of Llama 2 files, Metaspace
// prepend schemes, templates, tokenizer_config.json, round trips, and concurrent encodes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "tests/text/bpe_trainer.h"
#include "tests/text/fixtures.h"
#include "vorlen/common/errors.h"
#include "vorlen/text/tokenizer.h"

namespace vorlen::text {
namespace {

using testing::bl;
using testing::Json;
using testing::Merge;

// The order matters: the reference encoder gives entry k the id first_added + k, so it must match
// the order of ids in the generated tokenizer.
const char* const kSpecial[] = {"<|begin_of_text|>", "<|end_of_text|>", "<|eot_id|>"};

// A Llama 3 style tokenizer with merges learned on a mixed-script corpus, and the reference
// encoder of the same file.
struct Llama3 {
  std::vector<Merge> merges;
  Json json;
  std::map<std::string, int> vocab;
  // Maps a pair of symbols to its place in the merge list; the lower number is merged first.
  std::map<std::pair<std::string, std::string>, int> ranks;
  // The id of the first added token. Taking the vocabulary's size for it relies on the model's ids
  // running from 0 without gaps.
  int first_added = 0;

  Llama3() {
    std::mt19937 rng(11);
    std::unordered_map<std::string, int64_t> counts;
    // Pieces are counted after splitting and in the byte-level alphabet, so the trained merges
    // stay inside one piece, as they must when encoding.
    for (int d = 0; d < 300; ++d)
      for (const auto& piece : testing::ref_split(testing::random_text(rng, 30), false)) ++counts[bl(piece)];
    merges = testing::train_bpe(counts, 300);
    json = testing::llama3_tokenizer(merges);
    for (auto it = json["model"]["vocab"].begin(); it != json["model"]["vocab"].end(); ++it) vocab[it.key()] = *it;
    for (std::size_t r = 0; r < merges.size(); ++r) ranks.emplace(merges[r], static_cast<int>(r));
    first_added = static_cast<int>(vocab.size());
  }

  // Splits the text, then looks up each piece whole before trying any merge. A piece found in the
  // vocabulary becomes one id even if the merges would not lead to it.
  void reference_words(const std::string& text, std::vector<TokenId>& out) const {
    for (const auto& piece : testing::ref_split(text, false)) {
      const std::string word = bl(piece);
      if (vocab.count(word)) {  // ignore_merges
        out.push_back(vocab.at(word));
        continue;
      }
      for (const auto& s : testing::naive_bpe(testing::split_chars(word), ranks)) out.push_back(vocab.at(s));
    }
  }

  // Expected ids of a full encode: the begin token, then the text cut at its special tokens. For
  // "a<|eot_id|>b" the search gives position 1 and index 2, so the result is the begin token, the
  // ids of "a", first_added + 2 and the ids of "b".
  std::vector<TokenId> reference(std::string text) const {
    std::vector<TokenId> out = {first_added};
    for (;;) {
      std::size_t at = std::string::npos;
      int which = -1;
      for (int k = 0; k < 3; ++k) {
        const std::size_t p = text.find(kSpecial[k]);
        // A special token that does not occur gives npos, the largest value, so it can never win
        // this comparison. The earliest occurrence is therefore taken, whichever token it belongs
        // to.
        if (p < at) {
          at = p;
          which = k;
        }
      }
      if (which < 0) break;
      // The text before the token is split on its own, so no piece can reach across a special
      // token.
      reference_words(text.substr(0, at), out);
      out.push_back(first_added + which);
      text = text.substr(at + std::string(kSpecial[which]).size());
    }
    reference_words(text, out);
    return out;
  }
};

// Training the merges is slow enough to share, so the tests use one instance, built on first use
// and not changed afterwards.
const Llama3& llama3() {
  static const Llama3 f;
  return f;
}

// Repeatable documents: the same seed gives the same texts, so a failure can be reproduced.
std::vector<std::string> corpus(int n, uint32_t seed, bool with_special) {
  std::mt19937 rng(seed);
  std::vector<std::string> docs;
  for (int d = 0; d < n; ++d) {
    std::string s = testing::random_text(rng, 1 + d % 40);
    // Here d is a multiple of 3, so d % 9 / 3 runs through 0, 1 and 2 and picks each special token
    // in turn. For d = 6 the prefix is made with length 2 and the token is kSpecial[2].
    if (with_special && d % 3 == 0) s = testing::random_text(rng, d % 4) + kSpecial[d % 9 / 3] + s;
    if (with_special && d % 5 == 0) s += std::string(kSpecial[2]) + testing::random_text(rng, 3);
    docs.push_back(s);
  }
  return docs;
}

TEST(Llama3Tokenizer, MatchesReferenceOnMixedScripts) {
  const Llama3& f = llama3();
  // With few merges, agreement with the reference would say little about the merge order, so the
  // training result is checked first.
  ASSERT_GE(f.merges.size(), 250u);
  const auto tok = Tokenizer::from_json(f.json.dump());
  for (const std::string& doc : corpus(300, 5, true)) ASSERT_EQ(tok.encode(doc), f.reference(doc)) << doc;
  // Hand-picked texts the random ones may miss.
  for (const char* doc : {"", " ", "Привет, мир! 你好 世界 😀😀", "12345678 v2.0", "e\u0301te", "I'm They'LL\r\n\r\n  x",
                          "a<|eot_id|>b", "<|eot_id", "<|begin_of_text|><|begin_of_text|>"}) {
    // The empty text must still give the begin token, and "<|eot_id" without its end is ordinary
    // text.
    EXPECT_EQ(tok.encode(doc), f.reference(doc)) << doc;
  }
}

TEST(Llama3Tokenizer, RoundTripsAndSkipsSpecialTokens) {
  const auto tok = Tokenizer::from_json(llama3().json.dump());
  for (const std::string& doc : corpus(200, 9, false)) {
    // By default, decode leaves out special tokens, which removes the begin token that encode
    // added; passing false shows it in front of the text.
    ASSERT_EQ(tok.decode(tok.encode(doc)), doc);
    ASSERT_EQ(tok.decode(tok.encode(doc), false), "<|begin_of_text|>" + doc);
  }
  const std::string with = "a<|eot_id|>b";
  EXPECT_EQ(tok.decode(tok.encode(with, false)), "ab");
  EXPECT_EQ(tok.decode(tok.encode(with, false), false), with);
  // Ids that split a character decode to U+FFFD, never to ill-formed UTF-8.
  const auto euro = tok.encode("€", false);
  // In this vocabulary the single-byte tokens have the byte's value as their id, so 0xE2 is the
  // first byte of the three that make up "€". On its own it cannot form a character.
  std::vector<TokenId> first_byte = {static_cast<TokenId>(0xE2)};
  EXPECT_EQ(tok.decode(first_byte), "\uFFFD");
  EXPECT_GE(euro.size(), 1u);
}

TEST(Llama3Tokenizer, VocabularyQueries) {
  const Llama3& f = llama3();
  const auto tok = Tokenizer::from_json(f.json.dump());
  // The size counts the three added tokens along with the model's own vocabulary.
  EXPECT_EQ(tok.vocab_size(), f.first_added + 3);
  EXPECT_EQ(tok.token_to_id("<|eot_id|>"), f.first_added + 2);
  EXPECT_EQ(tok.id_to_token(f.first_added), "<|begin_of_text|>");
  // The space is stored under its byte-level form U+0120 but keeps id 32. The condition is true
  // wherever ' ' is 0x20, so id 32 is what the test expects.
  EXPECT_EQ(tok.token_to_id(bl(" ")), 0x20 == ' ' ? std::optional<TokenId>(' ') : std::nullopt);
  EXPECT_EQ(tok.id_to_token(' '), "\u0120");
  EXPECT_EQ(tok.token_to_id("not a token"), std::nullopt);
  EXPECT_EQ(tok.bos_id(), f.first_added);
  // The file does contain <|end_of_text|>, yet without a configuration that names it no end token
  // is reported.
  EXPECT_EQ(tok.eos_id(), std::nullopt);
}

TEST(Llama3Tokenizer, AddedTokensInsideWordsAreNeverSplit) {
  const auto tok = Tokenizer::from_json(llama3().json.dump());
  const TokenId eot = *tok.token_to_id("<|eot_id|>");
  auto plain = [&](const char* s) { return tok.encode(s, false); };
  // The expected ids come from encoding the two halves separately, which is how the text must
  // behave when a special token stands inside a word.
  std::vector<TokenId> want = plain("hel");
  want.push_back(eot);
  for (TokenId id : plain("lo")) want.push_back(id);
  EXPECT_EQ(tok.encode("hel<|eot_id|>lo", false), want);
  for (TokenId id : tok.encode("<|eot_id", false)) EXPECT_NE(id, eot);
}

TEST(AddedTokens, FlagsDecideWhatTheTokenTakes) {
  // No merges: every byte is its own token, so the ids spell out what the added token took.
  struct Case {
    const char* name;
    bool lstrip, rstrip, single_word;
    const char* text;
    // In "a  <m> b" with lstrip the token takes both spaces before it, so "a# b" remains: the byte
    // a, the token, a space and b. The ideographic space U+3000 counts as white space too, and for
    // single_word a digit counts as part of a word while a full stop does not.
    const char* ids;  // bytes, with '#' for the added token
  } cases[] = {
      {"plain", false, false, false, "a <m> b", "a # b"},
      {"lstrip", true, false, false, "a  <m> b", "a# b"},
      {"rstrip", false, true, false, "a <m>  b", "a #b"},
      {"lstrip and rstrip", true, true, false, "a\t<m>\u3000b", "a#b"},
      {"single word, alone", false, false, true, "a <m> b", "a # b"},
      {"single word, inside a word", false, false, true, "a<m>b", "a<m>b"},
      {"single word, after a digit", false, false, true, "1<m>", "1<m>"},
      {"single word, after punctuation", false, false, true, ".<m>.", ".#."},
  };
  for (const Case& c : cases) {
    Json j = testing::llama3_tokenizer({});
    j["added_tokens"] = Json::array({Json{{"id", 300},
                                          {"content", "<m>"},
                                          {"single_word", c.single_word},
                                          {"lstrip", c.lstrip},
                                          {"rstrip", c.rstrip},
                                          {"normalized", false},
                                          {"special", true}}});
    // Without a post-processor no begin token is added, so the ids match the spelled-out bytes one
    // for one.
    j["post_processor"] = nullptr;
    std::vector<TokenId> want;
    // Id 300 is above the largest byte value, so the added token cannot be mistaken for a byte.
    for (unsigned char ch : std::string(c.ids)) want.push_back(ch == '#' ? 300 : ch);
    EXPECT_EQ(Tokenizer::from_json(j.dump()).encode(c.text), want) << c.name;
  }
}

TEST(AddedTokens, RawTokensMatchBeforeTheNormalizerNormalizedOnesAfter) {
  // Normalizer x -> y. Raw "x1" matches the text as written; normalized "y2" and "x3" (its
  // content normalized to "y3") match the normalized text.
  Json j = testing::llama3_tokenizer({});
  j["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", "x"}}}, {"content", "y"}};
  j["post_processor"] = nullptr;
  auto added = [](int id, const char* s, bool normalized) {
    return Json{{"id", id},        {"content", s},    {"single_word", false},
                {"lstrip", false}, {"rstrip", false}, {"normalized", normalized},
                {"special", false}};
  };
  // The three ids tell apart which token matched. "x2" becomes "y2" and gives 301. "x3" becomes
  // "y3", the normalized content of 302.
  j["added_tokens"] = Json::array({added(300, "x1", false), added(301, "y2", true), added(302, "x3", true)});
  const auto tok = Tokenizer::from_json(j.dump());
  EXPECT_EQ(tok.encode("x1"), (std::vector<TokenId>{300}));
  EXPECT_EQ(tok.encode("x2"), (std::vector<TokenId>{301}));
  EXPECT_EQ(tok.encode("x3"), (std::vector<TokenId>{302}));
  // Token 300 is raw, so its content "x1" is not normalized to "y1". This text therefore stays two
  // plain bytes.
  EXPECT_EQ(tok.encode("y1"), (std::vector<TokenId>{'y', '1'}));
}

// ---- SentencePiece-style BPE (Llama 2 layout) ----

const std::string kSp = "\u2581";

// A small vocabulary whose merges can be followed by hand. Their order is their rank, and later
// ones build on earlier ones: "ell" needs "ll", and "▁Hell" needs both "▁H" and "ell".
Json llama2_json() {
  return testing::llama2_tokenizer({kSp, "H", "e", "l", "o", "w", "r", "d", "a", "b"},
                                   {{"l", "l"}, {kSp, "H"}, {"e", "ll"}, {kSp + "H", "ell"}, {"o", "r"}, {kSp, "w"}});
}

TEST(Llama2Tokenizer, HandWorkedIds) {
  const auto tok = Tokenizer::from_json(llama2_json().dump());
  // Looks up an id by its piece. The result is dereferenced without a check, so the piece must be
  // in the vocabulary.
  auto id = [&](const std::string& s) { return *tok.token_to_id(s); };
  // "▁Hello▁world": ll, ▁H, e+ll, ▁H+ell, o+r, ▁+w in rank order.
  EXPECT_EQ(tok.encode("Hello world"),
            (std::vector<TokenId>{1, id(kSp + "Hell"), id("o"), id(kSp + "w"), id("or"), id("l"), id("d")}));
  // i and € are not in the vocabulary: byte fallback.
  EXPECT_EQ(tok.encode("Hi €", false),
            (std::vector<TokenId>{id(kSp + "H"), id("<0x69>"), id(kSp), id("<0xE2>"), id("<0x82>"), id("<0xAC>")}));
  // Decoding has to join the three byte pieces back into one character and drop the marker added
  // at the start.
  EXPECT_EQ(tok.decode(tok.encode("Hi €")), "Hi €");
  // Each stretch of text between special tokens is normalized on its own, so gets its "▁".
  EXPECT_EQ(tok.encode("a<s>b"), (std::vector<TokenId>{1, id(kSp), id("a"), 1, id(kSp), id("b")}));
  EXPECT_EQ(tok.bos_id(), 1);
  // A decoded byte run that is not UTF-8 gives one U+FFFD per byte.
  EXPECT_EQ(tok.decode({id("<0xE2>"), id("<0x82>"), id("a")}), "\uFFFD\uFFFDa");
}

// Llama 2 layout with merges learned on "▁" words; the reference runs the naive BPE over the
// whole normalized text (the library cuts it before each "▁" run: the results must agree).
TEST(Llama2Tokenizer, MatchesReferenceOnWholeTexts) {
  std::mt19937 rng(23);
  // Puts one marker in front and turns each space into another, so "a b" becomes "▁a▁b" and " a"
  // becomes "▁▁a".
  auto normalize = [](const std::string& text) {
    std::string s = kSp;
    for (char c : text) s += c == ' ' ? kSp : std::string(1, c);
    return s;
  };
  std::unordered_map<std::string, int64_t> words;
  for (int d = 0; d < 300; ++d) {
    const std::string n = normalize(testing::random_text(rng, 20));
    std::size_t start = 0;
    // Cuts the text before each run of markers: "▁a▁▁b" gives the words "▁a" and "▁▁b". The search
    // starts at 1 to pass over the leading marker.
    for (std::size_t p = n.find(kSp, 1); p != std::string::npos; p = n.find(kSp, p + 1)) {
      // A marker that directly follows another belongs to the same run, so no cut is made there.
      // The text starts with a three-byte marker, so a later one lies at 3 or beyond and the
      // subtraction cannot go below zero.
      if (n.compare(p - kSp.size(), kSp.size(), kSp) == 0) continue;
      ++words[n.substr(start, p - start)];
      start = p;
    }
    // The last word has no marker after it to end it, so it is counted here.
    ++words[n.substr(start)];
  }
  const auto merges = testing::train_bpe(words, 200);
  // Characters of the merges are pieces; others (from rare words) fall back to bytes.
  std::vector<std::string> pieces;
  for (const auto& [l, r] : merges)
    for (const auto& ch : testing::split_chars(l + r)) pieces.push_back(ch);
  const Json j = testing::llama2_tokenizer(pieces, merges);
  const auto tok = Tokenizer::from_json(j.dump());
  std::map<std::pair<std::string, std::string>, int> ranks;
  for (std::size_t r = 0; r < merges.size(); ++r) ranks.emplace(merges[r], static_cast<int>(r));
  const Json& vocab = j["model"]["vocab"];
  for (int d = 0; d < 200; ++d) {
    const std::string text = testing::random_text(rng, 1 + d % 30);
    std::vector<std::string> symbols;
    // The starting symbols for the reference: a character that is a piece stands for itself, and
    // another becomes one byte piece per UTF-8 byte, so a missing "€" gives <0xE2>, <0x82>,
    // <0xAC>.
    for (const auto& ch : testing::split_chars(normalize(text))) {
      if (vocab.contains(ch)) {
        symbols.push_back(ch);
        continue;
      }
      // The byte must be unsigned: a negative char would be widened and print as more than two hex
      // digits.
      for (unsigned char b : ch) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        symbols.push_back(buf);
      }
    }
    std::vector<TokenId> want = {1};
    // Runs over the whole text at once and not word by word, so a merge that crossed the library's
    // cuts would show up as a difference.
    for (const auto& s : testing::naive_bpe(symbols, ranks)) want.push_back(vocab[s].get<int>());
    ASSERT_EQ(tok.encode(text), want) << text;
  }
}

TEST(Llama2Tokenizer, RoundTrips) {
  const auto tok = Tokenizer::from_json(llama2_json().dump());
  // The vocabulary has only a few letters, so much of this text passes through byte pieces. Spaces
  // at the start must survive, with just the one added marker removed.
  for (const std::string& doc : corpus(200, 13, false)) ASSERT_EQ(tok.decode(tok.encode(doc)), doc) << doc;
}

TEST(MetaspaceTokenizer, PrependSchemesAndSplit) {
  struct Case {
    const char* scheme;
    bool split;
    // With "first" only the start of the text gets a marker, so the "c" after <s> has none;
    // "always" marks that part too. Without splitting, "▁a▁b" is merged as one word, and the
    // first-ranked merge joins "a" to the marker after it, leaving "▁", "a▁" and "b".
    std::vector<std::string> tokens;
  } cases[] = {
      {"first", true, {kSp + "a", kSp + "b", "<s>", "c"}},
      {"first", false, {kSp, "a" + kSp, "b", "<s>", "c"}},
      {"always", true, {kSp + "a", kSp + "b", "<s>", kSp + "c"}},
      {"never", true, {"a", kSp + "b", "<s>", "c"}},
  };
  for (const Case& c : cases) {
    Json j = testing::llama2_tokenizer({kSp, "a", "b", "c"}, {{"a", kSp}, {kSp, "a"}, {kSp, "b"}, {kSp, "c"}});
    // The normalizer is removed so that Metaspace alone decides where markers go; otherwise the
    // schemes could not be told apart.
    j["normalizer"] = nullptr;
    j["pre_tokenizer"] = {
        {"type", "Metaspace"}, {"replacement", kSp}, {"prepend_scheme", c.scheme}, {"split", c.split}};
    j["decoder"] = {{"type", "Metaspace"}, {"replacement", kSp}, {"prepend_scheme", c.scheme}, {"split", c.split}};
    const auto tok = Tokenizer::from_json(j.dump());
    std::vector<std::string> got;
    for (TokenId id : tok.encode("a b<s>c", false)) got.push_back(tok.id_to_token(id));
    EXPECT_EQ(got, c.tokens) << c.scheme << " split " << c.split;
    if (std::string(c.scheme) != "never") {
      EXPECT_EQ(tok.decode(tok.encode("a b")), "a b") << c.scheme;
    }
  }
}

TEST(Templates, PairTemplateAndMissingPair) {
  const auto tok = Tokenizer::from_json(llama2_json().dump());
  auto a = tok.encode("Hello", false), b = tok.encode("world", false);
  std::vector<TokenId> want = {1};
  // The pair template repeats <s> before the second text: 1, the ids of "Hello", 1, the ids of
  // "world".
  want.insert(want.end(), a.begin(), a.end());
  want.push_back(1);
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(tok.encode_pair("Hello", "world"), want);
  Json j = llama2_json();
  // Without a pair template, encoding a pair must throw rather than make up a layout from the
  // single one.
  j["post_processor"].erase("pair");
  EXPECT_THROW(Tokenizer::from_json(j.dump()).encode_pair("a", "b"), ValueError);
}

TEST(TokenizerConfig, BosEosSettings) {
  const std::vector<TokenId> body = Tokenizer::from_json(llama2_json().dump()).encode("Hello", false);
  auto with = [&](std::initializer_list<TokenId> pre, std::initializer_list<TokenId> post) {
    std::vector<TokenId> v(pre);
    v.insert(v.end(), body.begin(), body.end());
    v.insert(v.end(), post);
    return v;
  };
  struct Case {
    const char* config;
    std::vector<TokenId> ids;
    // What the tokenizer reports is separate from what encode adds: with add_bos_token false the
    // text gets no <s>, but bos_id is still 1, and naming an eos_token sets eos_id without
    // appending it. In the last case the configured </s> replaces the template's <s>, so encoding
    // starts with 2.
    std::optional<TokenId> bos, eos;
  } cases[] = {
      {"{}", with({1}, {}), 1, std::nullopt},
      {R"({"add_bos_token": false})", with({}, {}), 1, std::nullopt},
      {R"({"add_eos_token": true, "eos_token": "</s>"})", with({1}, {2}), 1, 2},
      {R"({"bos_token": {"__type": "AddedToken", "content": "<s>"}, "eos_token": "</s>"})", with({1}, {}), 1, 2},
      {R"({"bos_token": "</s>", "add_bos_token": true})", with({2}, {}), 2, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.write("tokenizer.json", llama2_json().dump());
    dir.write("tokenizer_config.json", c.config);
    // This is not a valid model, so loading would fail if the directory search preferred it to the
    // JSON file.
    dir.write("tokenizer.model", "not read: tokenizer.json comes first");
    const auto tok = Tokenizer::load(dir.path.string());
    EXPECT_EQ(tok.encode("Hello"), c.ids) << c.config;
    EXPECT_EQ(tok.bos_id(), c.bos) << c.config;
    EXPECT_EQ(tok.eos_id(), c.eos) << c.config;
  }
  testing::TempDir dir;
  dir.write("tokenizer.json", llama2_json().dump());
  // The named token is not in the vocabulary. Loading must fail, with a message that gives the
  // file, the key and the value.
  dir.write("tokenizer_config.json", R"({"bos_token": "<nope>"})");
  try {
    Tokenizer::load(dir.path.string());
    FAIL();
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("tokenizer_config.json: bos_token '<nope>'"), std::string::npos) << e.what();
  }
}

TEST(Llama3Tokenizer, ConcurrentEncodesAgree) {
  const auto tok = Tokenizer::from_json(llama3().json.dump());
  const auto docs = corpus(400, 21, true);
  std::vector<std::vector<TokenId>> want;
  // Results from a single thread serve as the reference for the threads below.
  for (const auto& d : docs) want.push_back(tok.encode(d));
  // Each thread counts in its own element, so the counting itself needs no lock.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The starting point shifts with the thread and the pass, so the threads tend to work on
      // different documents at the same moment.
      for (int pass = 0; pass < 3; ++pass)
        for (std::size_t k = (t + pass) % docs.size(); k < docs.size(); k += 1)
          if (tok.encode(docs[k]) != want[k]) ++mismatches[t];
    });
  }
  // The counters may be read only after the threads have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace vorlen::text
