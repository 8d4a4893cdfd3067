// The tokenizer.model path: a BPE model trained here with Debian's spm_train on a small
// mixed-script text, checked against the spm_encode command line tool (an independent user of
// the same model), plus bos/eos settings, round trips, control pieces and bad ids.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/text/fixtures.h"
#include "vorlen/common/errors.h"
#include "vorlen/text/tokenizer.h"

namespace vorlen::text {
namespace {

// One line of text over the reference alphabet, without line breaks.
std::string line_of(std::mt19937& rng) {
  std::string s = testing::random_text(rng, 3 + rng() % 20);
  std::string out;
  for (char32_t c : testing::code_points(s)) {
    // The corpus and the command line tools work line by line. A break left inside the text would
    // spread one entry over two lines, and the ids read back would no longer pair with their text.
    if (c == '\n' || c == '\r' || c == 0x85 || c == 0x2028) c = ' ';
    out += testing::utf8(c);
  }
  return out;
}

// A Llama-like SentencePiece BPE model (identity normalization, spaces kept, byte fallback)
// trained once per test run, with the text it was trained on.
struct SpFixture {
  // Holds the corpus, the model and the scratch files that later tests write. Those tests share
  // this directory, so each needs file names that do not clash with files still in use.
  testing::TempDir dir;
  std::string model;
  std::vector<std::string> lines;
  // Empty when training worked. A gtest FAIL cannot return from a constructor, so the reason is
  // kept here for REQUIRE_MODEL to report.
  std::string error;

  SpFixture() {
    std::mt19937 rng(17);
    std::string text;
    for (int k = 0; k < 600; ++k) {
      // Entry k becomes corpus line k, the pairing that the comparison with spm_encode relies on.
      lines.push_back(line_of(rng));
      text += lines.back() + "\n";
    }
    const std::string corpus = dir.write("corpus.txt", text);
    const std::string prefix = (dir.path / "sp").string();
    // Identity normalization and kept spaces let a decode give back the exact text, and byte
    // fallback covers characters outside the vocabulary. The timeout stops a hung trainer from
    // blocking the test run.
    const std::string cmd = "timeout 120 spm_train --input=" + corpus + " --model_prefix=" + prefix +
                            " --vocab_size=400 --model_type=bpe --character_coverage=1.0 --byte_fallback=true"
                            " --normalization_rule_name=identity --remove_extra_whitespaces=false"
                            " --num_threads=2 --minloglevel=2 > " +
                            (dir.path / "train.log").string() + " 2>&1";
    // A nonzero status covers a missing program, a timeout and a failed training alike. The model
    // path then stays empty, so tests must check the error before using it.
    if (std::system(cmd.c_str()) != 0) {
      error = "spm_train failed (is Debian's sentencepiece installed?): " + cmd;
      return;
    }
    model = prefix + ".model";
  }

  // Ids of each line as spm_encode prints them.
  std::vector<std::vector<int>> spm_encode() const {
    const std::string out = (dir.path / "ids.txt").string();
    const std::string cmd = "timeout 60 spm_encode --model=" + model + " --output_format=id < " +
                            (dir.path / "corpus.txt").string() + " > " + out;
    // EXPECT is used because ASSERT cannot return from a function with a result. If the command
    // fails, the caller's size check catches the missing lines.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out);
    std::vector<std::vector<int>> ids;
    for (std::string line; std::getline(in, line);) {
      std::istringstream ss(line);
      // The entry is added before any id is read, so a blank output line still gives an empty list
      // and later lines keep their index.
      ids.emplace_back();
      for (int id; ss >> id;) ids.back().push_back(id);
    }
    return ids;
  }
};

// Trains on the first call and hands the same object to later callers, so the slow external
// training runs once per process. Initialization of a local static is thread-safe.
const SpFixture& sp() {
  static const SpFixture f;
  return f;
}

// This is a macro because FAIL returns from the function it stands in: inside a helper function it
// would leave the helper and let the test go on without a model.
#define REQUIRE_MODEL() \
  if (!sp().error.empty()) FAIL() << sp().error

TEST(SentencePieceTokenizer, MatchesSpmEncode) {
  REQUIRE_MODEL();
  const auto tok = Tokenizer::load(sp().model);
  const auto want = sp().spm_encode();
  // This must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(want.size(), sp().lines.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    const std::vector<TokenId> ids(want[k].begin(), want[k].end());
    ASSERT_EQ(tok.encode(sp().lines[k], false), ids) << sp().lines[k];
    // With the default arguments, encode puts <s>, id 1, in front and adds no </s>. Passing false
    // gives the bare ids that spm_encode prints.
    std::vector<TokenId> with_bos = {1};
    with_bos.insert(with_bos.end(), ids.begin(), ids.end());
    ASSERT_EQ(tok.encode(sp().lines[k]), with_bos);
  }
}

TEST(SentencePieceTokenizer, RoundTripsAndVocabulary) {
  REQUIRE_MODEL();
  const auto tok = Tokenizer::load(sp().model);
  std::mt19937 rng(99);
  for (int k = 0; k < 200; ++k) {
    // Odd rounds use lines the model was trained on; even rounds build new text, so the round trip
    // does not depend on having seen the line.
    const std::string text = k % 2 ? sp().lines[k] : line_of(rng) + " 中文字 ∑ " + line_of(rng);
    const auto ids = tok.encode(text);
    ASSERT_EQ(tok.decode(ids), text);
    // Passing false keeps special tokens in the output, and <s> must come out with no space
    // between it and the text.
    ASSERT_EQ(tok.decode(ids, false), "<s>" + text);
  }
  EXPECT_EQ(tok.vocab_size(), 400);
  EXPECT_EQ(tok.bos_id(), 1);
  EXPECT_EQ(tok.eos_id(), 2);
  EXPECT_EQ(tok.token_to_id("</s>"), 2);
  EXPECT_TRUE(tok.token_to_id("<0x41>").has_value());  // byte fallback pieces
  // An unknown string gives no id at all, rather than the id of the unknown piece.
  EXPECT_EQ(tok.token_to_id("no such piece"), std::nullopt);
  EXPECT_EQ(tok.id_to_token(1), "<s>");
  // Control pieces are not matched in the text.
  for (TokenId id : tok.encode("<s></s>", false)) EXPECT_GT(id, 2);
  // With 400 pieces the valid ids run from 0 to 399, so 400 is the first one past the end.
  EXPECT_THROW(tok.decode({1, 400}), IndexError);
  EXPECT_THROW(tok.id_to_token(-1), IndexError);
}

TEST(SentencePieceTokenizer, ConfigSettingsFromTheDirectory) {
  REQUIRE_MODEL();
  // The ids without special tokens are the fixed middle part; each case below states only what the
  // configuration puts before and after them.
  const auto body = Tokenizer::load(sp().model).encode(sp().lines[0], false);
  auto with = [&](std::vector<TokenId> pre, std::vector<TokenId> post) {
    pre.insert(pre.end(), body.begin(), body.end());
    pre.insert(pre.end(), post.begin(), post.end());
    return pre;
  };
  struct Case {
    const char* config;
    // The second case shows that add_bos_token turns off the default <s>. The third swaps the
    // roles, with </s> opening the text and <s> closing it, so the expected ids are 2, the body,
    // 1. Its added_tokens_decoder entry repeats a piece the model already has under the same id,
    // which is accepted.
    std::vector<TokenId> ids;
  } cases[] = {
      {R"({"add_bos_token": true, "add_eos_token": true})", with({1}, {2})},
      {R"({"add_bos_token": false})", with({}, {})},
      {R"({"bos_token": {"content": "</s>"}, "eos_token": "<s>", "add_eos_token": true,
           "added_tokens_decoder": {"1": {"content": "<s>", "special": true}}})",
       with({2}, {1})},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps one configuration from leaking into the next.
    testing::TempDir dir;
    std::filesystem::copy_file(sp().model, dir.path / "tokenizer.model");
    dir.write("tokenizer_config.json", c.config);
    EXPECT_EQ(Tokenizer::load(dir.path.string()).encode(sp().lines[0]), c.ids) << c.config;
  }
  testing::TempDir dir;
  std::filesystem::copy_file(sp().model, dir.path / "tokenizer.model");
  // Id 400 lies just past the model's 400 pieces, so this entry would add a token the model does
  // not have, and loading must fail.
  dir.write("tokenizer_config.json", R"({"added_tokens_decoder": {"400": {"content": "<extra>"}}})");
  EXPECT_THROW(Tokenizer::load(dir.path.string()), FormatError);
}

// Other whitespace settings, user-defined symbols, and unknown characters with and without byte
// fallback: ids as spm_encode gives them, text as spm_decode gives it back.
TEST(SentencePieceTokenizer, MatchesSpmOnOtherSettings) {
  REQUIRE_MODEL();
  const char* settings[] = {
      "--byte_fallback=false --add_dummy_prefix=false '--user_defined_symbols=<tag>,ab'",
      "--byte_fallback=true --remove_extra_whitespaces=true --user_defined_symbols=xyz",
  };
  // These cover leading, trailing and doubled spaces, user-defined symbols side by side,
  // characters the training text may lack, and the space marker U+2581 written literally in the
  // input.
  std::vector<std::string> lines = {"  two  spaces ", "ab<tag>ab  <tag>", "unknown \u01c5 and \U0001F600 here",
                                    "\u2581marker\u2581 x"};
  for (size_t k = 0; k < 200; ++k) lines.push_back(sp().lines[k]);
  for (const char* s : settings) {
    SCOPED_TRACE(s);
    // Both settings use the same prefix, so the second pass overwrites the first one's files. Each
    // pass must finish its reads before the next one trains.
    const std::string prefix = (sp().dir.path / "other").string();
    const std::string train = std::string("timeout 120 spm_train --input=") + (sp().dir.path / "corpus.txt").string() +
                              " --model_prefix=" + prefix +
                              " --vocab_size=500 --model_type=bpe --character_coverage=1.0"
                              " --normalization_rule_name=identity --num_threads=2 --minloglevel=2 " +
                              s + " > /dev/null 2>&1";
    ASSERT_EQ(std::system(train.c_str()), 0) << train;
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    const std::string in = sp().dir.write("other_in.txt", text);
    const std::string ids_file = prefix + ".ids", back_file = prefix + ".back";
    const std::string model = prefix + ".model";
    ASSERT_EQ(
        std::system(
            ("timeout 60 spm_encode --model=" + model + " --output_format=id < " + in + " > " + ids_file).c_str()),
        0);
    ASSERT_EQ(
        std::system(("timeout 60 spm_decode --model=" + model + " --input_format=id < " + ids_file + " > " + back_file)
                        .c_str()),
        0);
    std::ifstream ids_in(ids_file), back_in(back_file);
    const auto tok = Tokenizer::load(model);
    for (const auto& l : lines) {
      std::string id_line, back;
      // Both outputs must have a line for each input line; a short file fails here instead of
      // shifting the comparison.
      ASSERT_TRUE(std::getline(ids_in, id_line) && std::getline(back_in, back));
      std::vector<TokenId> want;
      std::istringstream ss(id_line);
      for (int id; ss >> id;) want.push_back(id);
      ASSERT_EQ(tok.encode(l, false), want) << l;
      // The decoded text is compared with spm_decode's output and not with the input, because
      // removed spaces and unknown characters do not come back.
      EXPECT_EQ(tok.decode(want), back) << l;
    }
    // Sequences no text encodes to (lone markers, broken byte runs, the unknown piece), without
    // the control pieces <s> and </s>, decoded as spm_decode does.
    std::mt19937 rng(7);
    std::vector<std::vector<TokenId>> random_ids;
    std::string id_text;
    for (int k = 0; k < 100; ++k) {
      random_ids.emplace_back();
      for (int n = 1 + rng() % 12; n > 0; --n) {
        const TokenId id = static_cast<TokenId>(rng() % tok.vocab_size());
        const std::string piece = tok.id_to_token(id);
        // A line break byte would split the decoded output and shift the lines after it. Skipped
        // ids still use up a turn, so a sequence may end up empty; its blank line keeps the
        // pairing.
        if (id == 1 || id == 2 || piece == "<0x0A>" || piece == "<0x0D>") continue;  // controls, line breaks
        random_ids.back().push_back(id);
        id_text += std::to_string(id) + " ";
      }
      id_text += "\n";
    }
    const std::string random_in = sp().dir.write("random_ids.txt", id_text);
    ASSERT_EQ(
        std::system(("timeout 60 spm_decode --model=" + model + " --input_format=id < " + random_in + " > " + back_file)
                        .c_str()),
        0);
    // Opened only after the command above has rewritten the file, since the earlier stream belongs
    // to the previous contents.
    std::ifstream random_back(back_file);
    for (const auto& ids : random_ids) {
      std::string back;
      ASSERT_TRUE(std::getline(random_back, back));
      EXPECT_EQ(tok.decode(ids), back) << ::testing::PrintToString(ids);
    }
  }
}

// Three refusals are checked, each with a FormatError: a model type that is not supported, an
// empty piece and a truncated file. The bytes of the second model are passed with their length,
// 21, because they contain a zero byte at which a plain C string would end.
TEST(SentencePieceTokenizer, ModelsItCannotRunAreRefusedByName) {
  REQUIRE_MODEL();
  const std::string prefix = (sp().dir.path / "unigram").string();
  const std::string train = "timeout 120 spm_train --input=" + (sp().dir.path / "corpus.txt").string() +
                            " --model_prefix=" + prefix +
                            " --vocab_size=400 --character_coverage=1.0 --minloglevel=2 > /dev/null 2>&1";
  ASSERT_EQ(std::system(train.c_str()), 0) << train;
  try {
    Tokenizer::load(prefix + ".model");
    // ADD_FAILURE records the failure without returning, so the later checks still run.
    ADD_FAILURE() << "loaded";
  } catch (const FormatError& e) {
    // The default trainer makes a unigram model with the nmt_nfkc character map.
    EXPECT_NE(std::string(e.what()).find(prefix + ".model: trainer_spec.model_type is UNIGRAM"), std::string::npos)
        << e.what();
  }
  // An empty piece (here a user-defined one, which would match everywhere without advancing)
  // is refused: pieces "<unk>" (UNKNOWN) and "" (USER_DEFINED), trainer_spec.model_type BPE.
  const std::string empty_piece = sp().dir.write(
      "empty.model", std::string("\x0a\x09\x0a\x05<unk>\x18\x02\x0a\x04\x0a\x00\x18\x04\x12\x02\x18\x02", 21));
  try {
    Tokenizer::load(empty_piece);
    ADD_FAILURE() << "loaded";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("piece 1 is empty"), std::string::npos) << e.what();
  }
  // A model cut short is not a model.
  std::ifstream f(sp().model, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string cut = sp().dir.write("cut.model", bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(Tokenizer::load(cut), FormatError);
}

TEST(SentencePieceTokenizer, ConcurrentEncodesAgree) {
  REQUIRE_MODEL();
  const auto tok = Tokenizer::load(sp().model);
  std::vector<std::vector<TokenId>> want;
  for (const auto& l : sp().lines) want.push_back(tok.encode(l));
  // One counter per thread, so the threads share the tokenizer but write to separate elements.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. What is
    // captured by reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (std::size_t k = t; k < want.size(); ++k)
        if (tok.encode(sp().lines[k]) != want[k]) ++bad[t];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vorlen::text
