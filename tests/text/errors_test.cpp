// What the tokenizer refuses, and how it says so: malformed or unsupported tokenizer.json
// content (the message names the file, the field and the value), ids outside the vocabulary,
// ill-formed UTF-8 (with the byte offset), and missing files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/text/fixtures.h"
#include "vorlen/common/errors.h"
#include "vorlen/text/tokenizer.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

using testing::Json;

// Runs f and returns the text of the E it throws, so the template argument checks the exception
// type and the caller checks the wording. Another exception type passes through and fails the
// test. If nothing is thrown, a failure is recorded and the empty string returned, in which the
// caller's find() then matches nothing.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    // Converted to a std::string here because the text behind what() need not outlive the handler.
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return {};
}

TEST(TokenizerFileErrors, NameTheFieldAndValue) {
  using Edit = void (*)(Json&);
  // A row makes one change to an otherwise valid file, so the error can only come from that
  // change. The lambdas capture nothing, which lets them convert to the plain function pointer
  // Edit.
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  } cases[] = {
      {"unknown pre-tokenizer",
       [](Json& j) {
         // The whole object is replaced, not just its type: options left over from the old
         // pre-tokenizer could otherwise be reported in place of the type.
         j["pre_tokenizer"]["pretokenizers"][0] = {{"type", "Whitespace"}};
       },
       "tokenizer.json: pre_tokenizer.pretokenizers[0].type: unsupported pre-tokenizer type 'Whitespace'"},
      {"unknown option", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][1]["foo"] = 1; },
       "pre_tokenizer.pretokenizers[1]: unsupported option 'foo'"},
      {"unknown normalizer",
       [](Json& j) {
         j["normalizer"] = {{"type", "NFKC"}};
       },
       "normalizer.type: unsupported normalizer type 'NFKC'"},
      {"unknown decoder",
       [](Json& j) {
         j["decoder"] = {{"type", "WordPiece"}, {"prefix", "##"}};
       },
       "decoder.type: unsupported decoder type 'WordPiece'"},
      {"unknown post-processor",
       [](Json& j) {
         j["post_processor"] = {{"type", "RobertaProcessing"}};
       },
       "post_processor.type: unsupported post-processor type 'RobertaProcessing'"},
      {"other model", [](Json& j) { j["model"]["type"] = "Unigram"; }, "model.type: unsupported model type 'Unigram'"},
      {"dropout", [](Json& j) { j["model"]["dropout"] = 0.1; }, "model.dropout: only null"},
      {"subword prefix", [](Json& j) { j["model"]["continuing_subword_prefix"] = "##"; },
       "model.continuing_subword_prefix: only null is supported, found \"##\""},
      {"bad split behaviour", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Bogus"; },
       "pretokenizers[0].behavior: unsupported behavior 'Bogus'"},
      {"regex with a construct that has no exact translation",
       [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "\\bword"; },
       "pretokenizers[0].pattern.Regex: regex pattern '\\bword': \\b at offset 0 is not supported"},
      {"regex that does not compile",
       [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(a"; },
       "regex pattern '(a' does not compile"},
      {"merge of an unknown token", [](Json& j) { j["model"]["merges"] = {"zzz q"}; },
       "model.merges[0]: token 'zzz' is not in the vocabulary"},
      {"merge without a space", [](Json& j) { j["model"]["merges"] = {"ab"}; },
       "model.merges[0]: expected two tokens separated by one space, found 'ab'"},
      {"merge of the wrong shape", [](Json& j) { j["model"]["merges"] = Json::array({Json::array({"a"})}); },
       "model.merges[0]: expected \"a b\" or [\"a\", \"b\"]"},
      {"negative id", [](Json& j) { j["model"]["vocab"]["a"] = -3; }, "model.vocab: token 'a' has id -3"},
      {"truncation",
       [](Json& j) {
         j["truncation"] = {{"max_length", 512}};
       },
       "truncation: only null is supported"},
      {"template token without ids",
       [](Json& j) { j["post_processor"]["processors"][1]["special_tokens"] = Json::object(); },
       "single[0].SpecialToken.id: '<|begin_of_text|>' is not among the special_tokens"},
      {"added token without content", [](Json& j) { j["added_tokens"][0].erase("content"); },
       "added_tokens[0].content: missing"},
      {"unknown top-level key", [](Json& j) { j["extra"] = 1; }, "tokenizer.json: unsupported option 'extra'"},
      {"Metaspace replacement of two characters",
       [](Json& j) {
         j["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "ab"}};
       },
       "pre_tokenizer.replacement: expected a single character"},
      {"template token id without a token",
       [](Json& j) { j["post_processor"]["processors"][1]["special_tokens"]["<|begin_of_text|>"]["ids"] = {99999}; },
       "tokenizer.json: post_processor: special token id 99999 is neither in the vocabulary nor an added token"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so edits never add up from one case to the next.
    Json j = testing::llama3_tokenizer({{"a", "b"}});
    c.edit(j);
    // No file name is passed, so messages begin with the default "tokenizer.json", which some rows
    // include in their expected text.
    const std::string m = message_of<FormatError>([&] { Tokenizer::from_json(j.dump()); });
    EXPECT_NE(m.find(c.message), std::string::npos) << c.name << ": " << m;
  }
}

TEST(TokenizerFileErrors, MalformedJsonAndMissingFiles) {
  const std::string full = testing::llama3_tokenizer({}).dump();
  // Half of a JSON object lacks its closing brace and cannot parse. The name given as the last
  // argument must appear in the message in place of the default.
  EXPECT_NE(message_of<FormatError>([&] {
              Tokenizer::from_json(full.substr(0, full.size() / 2), {}, "x/tokenizer.json");
            }).find("x/tokenizer.json: not valid JSON"),
            std::string::npos);
  // Valid JSON of the wrong shape: the parser accepts the array, so the check for an object has to
  // refuse it.
  EXPECT_NE(message_of<FormatError>([] { Tokenizer::from_json("[1, 2]"); }).find("expected an object"),
            std::string::npos);
  testing::TempDir dir;
  // The directory must still be empty at this point, as the message is about finding neither file.
  // That is why tokenizer.model is written only further down.
  EXPECT_NE(message_of<FormatError>([&] {
              Tokenizer::load(dir.path.string());
            }).find("holds neither tokenizer.json nor tokenizer.model"),
            std::string::npos);
  EXPECT_NE(message_of<FormatError>([&] {
              Tokenizer::load((dir.path / "none.json").string());
            }).find("no such file or directory"),
            std::string::npos);
  const std::string bogus = dir.write("tokenizer.model", "not a protobuf");
  EXPECT_NE(message_of<FormatError>([&] { Tokenizer::load(bogus); }).find("not a SentencePiece model"),
            std::string::npos);
}

// Every tokenizer file, named alone or found in a directory, is a regular file or refused by
// name at once: a FIFO is never waited on, a link to /dev/zero never read without end.
TEST(TokenizerFileErrors, SpecialFilesAreRefusedByName) {
  for (const char* name : {"tokenizer.json", "tokenizer.model", "tokenizer_config.json"}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(name) + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
      testing::TempDir dir;
      const std::string path = (dir.path / name).string();
      if (fifo)
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      else
        std::filesystem::create_symlink("/dev/zero", path);
      // tokenizer_config.json is read beside a tokenizer.json; the others are found first.
      if (std::string(name) == "tokenizer_config.json")
        dir.write("tokenizer.json", testing::llama3_tokenizer({}).dump());
      // Should a reader block on the FIFO, a writer that comes after 10 s lets it go on (and
      // the elapsed time fails the test) rather than leave the test hanging.
      std::atomic<bool> done{false};
      // Waits up to 100 * 100 ms = 10 s, or until done is set. Between here and the join only
      // non-fatal checks may be used: a fatal one would return while the thread is still joinable,
      // and its destructor would then terminate the program.
      std::thread unblock([&] {
        for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // O_NONBLOCK keeps this thread from hanging: opening a FIFO for writing fails at once when
        // nobody is reading. If a reader is stuck, the open succeeds, and the close that follows
        // gives it end of file. The link to /dev/zero needs no such help.
        const int fd = fifo ? ::open(path.c_str(), O_WRONLY | O_NONBLOCK) : -1;
        if (fd >= 0) ::close(fd);
      });
      const auto start = std::chrono::steady_clock::now();
      // Tried both ways, through the directory and by the file's own path. The message must hold
      // the full path in both cases.
      for (const std::string& target : {dir.path.string(), path}) {
        // The configuration file is not a tokenizer to load by itself, so it is reached only
        // through its directory.
        if (target == path && std::string(name) == "tokenizer_config.json") continue;
        const std::string m = message_of<FormatError>([&] { Tokenizer::load(target); });
        EXPECT_NE(m.find(path), std::string::npos) << m;
        EXPECT_NE(m.find(fifo ? "is a named pipe (FIFO), not a regular file" : "is a character device"),
                  std::string::npos)
            << m;
      }
      // Set before the join, so the helper wakes within about 100 ms and a passing case does not
      // wait the full 10 s.
      done = true;
      unblock.join();
      // The bound lies well below the 10 s after which a blocked reader is released, so a load
      // that had to be rescued cannot pass.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
  }
}

// Ids far beyond the rest (a file of a few bytes naming id 2^31 - 50) are held as they are,
// without a table of that size: they load at once and answer like any other id.
TEST(TokenizerInputErrors, SparseIdsCostNoTableOfTheirSize) {
  Json j = testing::llama3_tokenizer({});
  j["model"]["vocab"]["zz"] = 2147483000;
  // Entry 2 is <|eot_id|>, as the lookup below shows. The id stays under 2^31 - 1 = 2147483647, so
  // the size, one more than the id, still fits in 32 bits.
  j["added_tokens"][2]["id"] = 2147483597;
  const auto tok = Tokenizer::from_json(j.dump());
  // The size is the highest id plus one, 2147483597 + 1, and not the number of tokens.
  EXPECT_EQ(tok.vocab_size(), 2147483598);
  EXPECT_EQ(tok.token_to_id("zz"), 2147483000);
  EXPECT_EQ(tok.id_to_token(2147483000), "zz");
  EXPECT_EQ(tok.id_to_token(2147483597), "<|eot_id|>");
  EXPECT_EQ(tok.decode({2147483000, 2147483597}, false), "zz<|eot_id|>");
  EXPECT_THROW(tok.id_to_token(2147483001), IndexError);  // a hole
}

TEST(TokenizerInputErrors, IdsOutsideTheVocabulary) {
  Json j = testing::llama3_tokenizer({});
  j["added_tokens"][2]["id"] = 300;  // ids 258..299 are a hole
  const auto tok = Tokenizer::from_json(j.dump());
  EXPECT_EQ(tok.vocab_size(), 301);
  // One id below the range, the first one above it (the size is 301, so 300 is the last valid id),
  // and one far beyond.
  for (TokenId id : {-1, 301, 1 << 30}) {
    // The valid id 5 comes first so that the bad one stands at position 1. A message that always
    // said position 0 would fail.
    const std::string m = message_of<IndexError>([&] { tok.decode({5, id}); });
    EXPECT_NE(m.find(std::to_string(id) + " (at position 1) is outside the vocabulary"), std::string::npos) << m;
    EXPECT_THROW(tok.id_to_token(id), IndexError);
  }
  // 280 is below the size but in the hole, so it gets a different message from an id outside the
  // range.
  EXPECT_NE(message_of<IndexError>([&] { tok.decode({280}); }).find("token id 280 (at position 0) has no token"),
            std::string::npos);
}

TEST(TokenizerInputErrors, IllFormedUtf8NamesTheOffset) {
  const auto tok = Tokenizer::from_json(testing::llama3_tokenizer({}).dump());
  // The offset is that of the first byte of the ill-formed sequence, not of the byte where
  // decoding gave up. In "12345678\xE2\x82" the lead byte is at 8 and the text ends at 10, so 8 is
  // expected.
  struct Case {
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"ab\xC3(", 2},               // lead byte without its continuation
      {"abc\x80", 3},               // stray continuation byte
      {"\xC0\xAF", 0},              // overlong '/'
      {"ok \xED\xA0\x80", 3},       // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
      {"12345678\xE2\x82", 8},      // truncated at the end, after an ASCII block
      {"\xF0\x9F\x98\x80\xFF", 4},  // 0xFF never appears in UTF-8
  };
  for (const Case& c : cases) {
    // The scanner is checked directly first, then through encode, which must report the same
    // offset in its message.
    EXPECT_EQ(first_invalid_utf8(c.text), c.offset);
    const std::string m = message_of<ValueError>([&] { tok.encode(c.text); });
    EXPECT_NE(m.find("text to encode is not valid UTF-8 (byte offset " + std::to_string(c.offset) + ")"),
              std::string::npos)
        << m;
  }
  // Well-formed text gives npos. The sample has sequences of four, three and two bytes and ends
  // with U+10FFFF, the highest code point, so an upper bound set one too low would show here.
  EXPECT_EQ(first_invalid_utf8("\xF0\x9F\x98\x80 \xE4\xB8\xAD \xC3\xA9 \xF4\x8F\xBF\xBF"), std::string::npos);
}

}  // namespace
}  // namespace vorlen::text
