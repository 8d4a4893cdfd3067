// The split patterns of byte-level tokenizers: the Oniguruma-to-PCRE2 translation, the
// GPT-2 and Llama 3 patterns on mixed scripts (hand-worked cases, and random texts against a
// hand-written matcher of each pattern), and the split behaviours.
#include <gtest/gtest.h>

#include <random>

#include "tests/text/fixtures.h"
#include "tests/text/reference.h"
#include "vorlen/common/errors.h"
#include "vorlen/text/known_patterns.h"
#include "vorlen/text/pieces.h"
#include "vorlen/text/pre_tokenizer.h"
#include "vorlen/text/regex.h"

namespace vorlen::text {
namespace {

using testing::kLlama3Pattern;

// Copies the pieces into owned strings, so they compare directly with the expected vectors. With
// kIsolated and no inversion, matches and the stretches between them both come out, in text order.
std::vector<std::string> split_isolated(const SplitPattern& p, std::string_view text) {
  Pieces out;
  split_text(text, p, SplitBehavior::kIsolated, false, out);
  std::vector<std::string> v;
  for (std::size_t k = 0; k < out.size(); ++k) v.emplace_back(out[k]);
  return v;
}

TEST(RegexTranslation, RewritesEscapesWhoseMeaningDiffers) {
  // What \s must become, spelled out so that the result does not hang on PCRE2's own idea of white
  // space. The range \t-\r covers U+0009 to U+000D. U+0085 is in the list and U+180E is not; the
  // split tests below depend on both.
  const std::string space =
      "[\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
      "\\x{205F}\\x{3000}]";
  struct Case {
    const char* in;
    // Some of these are valid in both syntaxes with different meanings: \h is a hex digit in
    // Oniguruma but horizontal space in PCRE2, and (?m:.) lets the dot match a newline, which
    // PCRE2 spells (?s:.). Text that reads the same in both, such as a literal ] right after the
    // opening bracket, must come out unchanged.
    std::string out;
  } cases[] = {
      {"\\s+", space + "+"},  {"a{,3}", "a{0,3}"},
      {"(?m:.)", "(?s:.)"},   {"(?i:'s|'t)", "(?i:'s|'t)"},
      {"\\h", "[0-9a-fA-F]"}, {"\\u00e9", "\\x{00e9}"},
      {"\\v", "\\x{0B}"},     {"[^\\r\\n\\p{L}]", "[^\\r\\n\\p{L}]"},
      {"[]a]", "[]a]"},       {"\\p{N}{1,3}", "\\p{N}{1,3}"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate_pattern(c.in), c.out) << c.in;
}

TEST(RegexTranslation, RejectsConstructsWithoutAnExactTranslation) {
  // Passed on unchanged, a construct like these could split text differently with no sign of it,
  // so translation has to throw instead.
  for (const char* p : {"\\bfoo", "^a", "a$", "(a)\\1", "[a[b]]", "[a&&b]", "(?z:a)", "[\\S]", "\\G"}) {
    EXPECT_THROW(translate_pattern(p), ValueError) << p;
  }
  // The constructor must refuse as well, and its message has to quote the pattern so that the
  // reader can tell which one failed.
  try {
    Regex r("a\\b");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("a\\b"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Regex("(unclosed"), ValueError);
}

TEST(Llama3Split, HandWorkedMixedScripts) {
  // The flag chooses between the hand-written matcher and PCRE2; one table must hold for both.
  for (bool fast : {true, false}) {
    const auto p = SplitPattern::regex(kLlama3Pattern, fast);
    struct Case {
      std::string text;
      // In "x  \n\n  y" the two spaces and both newlines form one piece. Of the two spaces that
      // follow, the first stands alone and the second leads " y". In "'ſ 'S" the second apostrophe
      // is taken together with the space before it, so it can no longer start a contraction and S
      // is left alone.
      std::vector<std::string> pieces;
    } cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"I'm here", {"I", "'m", " here"}},
        {"They'LL go", {"They", "'LL", " go"}},
        {"12345678", {"123", "456", "78"}},
        {"x  \n\n  y", {"x", "  \n\n", " ", " y"}},
        {"Привет, мир!", {"Привет", ",", " мир", "!"}},
        {"你好 世界", {"你好", " 世界"}},
        {"e\u0301te", {"e", "\u0301te"}},  // the combining mark is no letter: it leads the next word
        {"hi 😀😀!", {"hi", " 😀😀!"}},
        {"a\r\nb", {"a", "\r\n", "b"}},
        {"a   ", {"a", "   "}},
        {"...\n\nx", {"...\n\n", "x"}},
        {"a\u00A0b", {"a", "\u00A0b"}},
        {"x\u180E!", {"x", "\u180E!"}},  // U+180E is not \s in Oniguruma
        {"a\u0085\u0085b", {"a", "\u0085", "\u0085b"}},
        {"v2.0", {"v", "2", ".", "0"}},
        {"'ſ 'S", {"'ſ", " '", "S"}},  // long s folds to s
    };
    for (const Case& c : cases) EXPECT_EQ(split_isolated(p, c.text), c.pieces) << c.text << (fast ? " fast" : "");
  }
}

TEST(Gpt2Split, HandWorked) {
  for (bool fast : {true, false}) {
    const auto p = SplitPattern::regex(kGpt2Pattern, fast);
    struct Case {
      std::string text;
      // Unlike the Llama 3 pattern, this one puts no limit of three on a run of digits, so
      // "12345678" stays whole.
      std::vector<std::string> pieces;
    } cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"I'm", {"I", "'m"}},
        {"I'M", {"I", "'", "M"}},  // case-sensitive contractions
        {"12345678", {"12345678"}},
        {"a  b", {"a", " ", " b"}},
        {"\u180E!", {"\u180E!"}},
        {"über 中文 😀", {"über", " 中文", " 😀"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_isolated(p, c.text), c.pieces) << c.text << (fast ? " fast" : "");
  }
}

TEST(PatternSplit, MatchesHandWrittenMatchersOnRandomTexts) {
  // Passing false keeps PCRE2 in charge here. The next test then ties the fast matchers to PCRE2,
  // so together they cover both paths.
  const auto llama3 = SplitPattern::regex(kLlama3Pattern, false);
  const auto gpt2 = SplitPattern::regex(kGpt2Pattern, false);
  std::mt19937 rng(7);
  for (int n = 0; n < 400; ++n) {
    const std::string text = testing::random_text(rng, 1 + n % 25);
    ASSERT_EQ(split_isolated(llama3, text), testing::ref_split(text, false)) << "llama3: " << text;
    ASSERT_EQ(split_isolated(gpt2, text), testing::ref_split(text, true)) << "gpt2: " << text;
  }
}

// The hand-written matchers of the two known patterns against PCRE2 running the same pattern,
// on random texts drawing from the whole of Unicode as well as the reference alphabet.
TEST(PatternSplit, KnownPatternMatchersAgreeWithPcre2) {
  std::mt19937 rng(5);
  auto any_code_point = [&] {
    for (;;) {
      // One draw in four covers the whole code space; the others stay below U+3000, so smaller
      // scripts, marks and spaces turn up often. Surrogates are drawn again because they have no
      // valid UTF-8 form.
      const char32_t c = rng() % 4 == 0 ? rng() % 0x110000 : rng() % 0x3000;
      if (c < 0xD800 || c >= 0xE000) return c;
    }
  };
  for (const char* pattern : {kGpt2Pattern, kLlama3Pattern}) {
    // If the pattern were not recognised, the comparison below could run PCRE2 against itself and
    // pass without testing anything.
    ASSERT_NE(known_pattern(pattern), KnownPattern::kNone);
    const auto fast = SplitPattern::regex(pattern), slow = SplitPattern::regex(pattern, false);
    for (int n = 0; n < 3000; ++n) {
      std::string text = testing::random_text(rng, 1 + n % 12);
      for (int k = 0, m = rng() % 6; k < m; ++k) text += testing::utf8(any_code_point());
      text += testing::random_text(rng, n % 3);
      ASSERT_EQ(split_isolated(fast, text), split_isolated(slow, text)) << pattern << "\n" << text;
    }
  }
  // Recognition needs the exact pattern: one extra space at the end is already a different
  // pattern.
  EXPECT_EQ(known_pattern(std::string(kLlama3Pattern) + " "), KnownPattern::kNone);
}

TEST(PatternSplit, LongWhitespaceRun) {
  for (bool fast : {true, false}) {
    const auto p = SplitPattern::regex(kLlama3Pattern, fast);
    // Long runs are where a backtracking engine may hit its limits. Of the 200000 spaces, 199999
    // form the first piece and the last one joins "x"; the 100000 newlines stay together.
    const std::string text = std::string(200000, ' ') + "x" + std::string(100000, '\n');
    const auto pieces = split_isolated(p, text);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 199999u);
    EXPECT_EQ(pieces[1], " x");
    EXPECT_EQ(pieces[2].size(), 100000u);
  }
}

TEST(PatternSplit, EmptyMatchesAdvance) {
  // "x*" matches empty everywhere except over runs of x.
  Regex r("x*");
  std::vector<std::pair<std::size_t, std::size_t>> m;
  r.for_each_match("axxb", [&](std::size_t b, std::size_t e) { m.emplace_back(b, e); });
  // The match is empty at 0, takes both x's as 1 to 3, and is empty again at the end, 4. No empty
  // match is reported at 3, where the previous match ended.
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{0, 0}, {1, 3}, {4, 4}};
  EXPECT_EQ(m, want);
}

TEST(SplitBehavior, EachBehaviourAndInvert) {
  const auto dash = SplitPattern::literal("-");
  struct Case {
    SplitBehavior behavior;
    bool invert;
    // In "a-b--c" the empty stretch between the two dashes gives no piece. Inverted, the letters
    // count as the matches and the dashes as the gaps, so kRemoved leaves three separate dashes
    // and kMergedWithPrevious joins "b" to the dash before it.
    std::vector<std::string> pieces;
  } cases[] = {
      {SplitBehavior::kRemoved, false, {"a", "b", "c"}},
      {SplitBehavior::kIsolated, false, {"a", "-", "b", "-", "-", "c"}},
      {SplitBehavior::kMergedWithPrevious, false, {"a-", "b-", "-", "c"}},
      {SplitBehavior::kMergedWithNext, false, {"a", "-b", "-", "-c"}},
      {SplitBehavior::kContiguous, false, {"a", "-", "b", "--", "c"}},
      {SplitBehavior::kRemoved, true, {"-", "-", "-"}},
      {SplitBehavior::kMergedWithPrevious, true, {"a", "-b", "-", "-c"}},
  };
  for (const Case& c : cases) {
    Pieces out;
    split_text("a-b--c", dash, c.behavior, c.invert, out);
    std::vector<std::string> got;
    for (std::size_t k = 0; k < out.size(); ++k) got.emplace_back(out[k]);
    EXPECT_EQ(got, c.pieces) << static_cast<int>(c.behavior) << " invert " << c.invert;
  }
}

}  // namespace
}  // namespace vorlen::text
