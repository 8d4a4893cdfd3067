// vorlen tokenize run as a command on small tokenizer.json fixtures: its .npy equals the
// library's encoding of each document alone, in input order, at any thread count; the dtype
// follows the vocabulary; bad input is an error naming the file and line and leaves no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/multirank.h"
#include "tests/text/fixtures.h"
#include "vorlen/text/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorlen::text::TokenId;
using vorlen::text::Tokenizer;
namespace tt = vorlen::text::testing;
using tt::char_tokenizer;

using vorlen::testing::vorlen_bin;

// Two intra-op threads: the models here are tiny, and a busy machine slows a process that
// spins a thread per core (tokenize's own threads are not LibTorch's).
int run_vorlen(const std::vector<std::string>& args, std::string* out, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {vorlen_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("OMP_NUM_THREADS=2");
  return vorlen::testing::run_command(argv, out, 300, env);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A .npy read by hand: its descr and its 1-D values.
struct Npy {
  std::string descr;
  std::vector<int64_t> values;
};

Npy read_npy(const fs::path& p) {
  const std::string b = slurp(p);
  EXPECT_GE(b.size(), 10u);
  EXPECT_EQ(b.substr(0, 6), "\x93NUMPY");
  const size_t header_len = size_t(uint8_t(b[8])) | size_t(uint8_t(b[9])) << 8;
  const std::string header = b.substr(10, header_len);
  EXPECT_EQ((10 + header_len) % 64, 0u) << "the data starts aligned";
  Npy out;
  const size_t d = header.find("'descr': '") + 10;
  out.descr = header.substr(d, header.find('\'', d) - d);
  const size_t s = header.find("'shape': (") + 10;
  const int64_t n = std::stoll(header.substr(s));
  const size_t width = out.descr == "|u1" ? 1 : out.descr == "<u2" ? 2 : 4;
  EXPECT_EQ(b.size(), 10 + header_len + size_t(n) * width) << p;
  for (int64_t i = 0; i < n; ++i) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + 10 + header_len + size_t(i) * width, width);  // little-endian host
    out.values.push_back(v);
  }
  return out;
}

// Mixed documents: scripts, digits, whitespace runs, an added token inside a word.
const std::vector<std::string> kDocs = {
    "The theory of 12345 cats.\n\n  Then   they ran.",
    "Grüße aus Köln — Привет, мир! 東京 2024",
    "tab\there<|eot_id|>inside a word",
    "",
    "last one, no newline",
};

std::string line_of(const std::string& text, const std::string& field = "text") {
  return json{{field, text}, {"id", 7}}.dump() + "\n";
}

// The Llama 3 layout (byte-level BPE, the split regex, a <|begin_of_text|> template) with
// eos <|end_of_text|> from tokenizer_config.json, in a model directory of its own.
std::string llama3_dir(const tt::TempDir& dir) {
  const std::string g = "\u0120";  // the byte-level character of a space
  const json tok = tt::llama3_tokenizer(
      {{"t", "h"}, {"th", "e"}, {g, "the"}, {"i", "n"}, {g, "in"}, {"a", "n"}, {g, "an"}, {"1", "2"}});
  fs::create_directories(dir.path / "llama3");
  dir.write("llama3/tokenizer.json", tok.dump());
  dir.write("llama3/tokenizer_config.json",
            json{{"bos_token", "<|begin_of_text|>"}, {"eos_token", "<|end_of_text|>"}}.dump());
  return (dir.path / "llama3").string();
}

std::vector<int64_t> encode_all(const Tokenizer& tok, const std::vector<std::string>& docs, bool eos) {
  std::vector<int64_t> out;
  for (const auto& d : docs) {
    for (TokenId id : tok.encode(d)) out.push_back(id);
    if (eos) out.push_back(*tok.eos_id());
  }
  return out;
}

// Every file in `dir` (what a failed run must not add to).
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class Tokenize : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path / name).string(); }
  std::string write(const std::string& name, const std::string& content) const { return dir_.write(name, content); }
  tt::TempDir dir_;
};

// Text files are one document each, JSONL files one per line (blank lines skipped), in the
// order given; each encodes as the library encodes it alone (bos included), and
// --append-eos puts the eos after each.
TEST_F(Tokenize, EqualsTheLibraryPerDocumentInInputOrder) {
  const std::string tok_dir = llama3_dir(dir_);
  const Tokenizer tok = Tokenizer::load(tok_dir);
  ASSERT_TRUE(tok.eos_id());
  const std::string a = write("a.txt", kDocs[0]), b = write("b.txt", kDocs[1]);
  const std::string j = write("c.jsonl", line_of(kDocs[2]) + "\n" + line_of(kDocs[3]) + "  \r\n" +
                                             json{{"text", kDocs[4]}}.dump());  // no final newline
  const std::vector<std::string> docs = kDocs;
  for (const bool eos : {false, true}) {
    SCOPED_TRACE(eos ? "--append-eos" : "no eos");
    std::string out;
    std::vector<std::string> args = {"tokenize", "--tokenizer", tok_dir, "--out", path("out.npy"), a, b, j};
    if (eos) args.push_back("--append-eos");
    ASSERT_EQ(run_vorlen(args, &out), 0) << out;
    EXPECT_NE(out.find("tokenized 5 documents"), std::string::npos) << out;
    const Npy npy = read_npy(path("out.npy"));
    EXPECT_EQ(npy.descr, "<u2");  // 256 bytes + 8 merges + 3 added tokens
    EXPECT_EQ(npy.values, encode_all(tok, docs, eos));
  }
  // Given as the tokenizer.json file alone, no tokenizer_config.json: the same ids without eos.
  std::string out;
  ASSERT_EQ(
      run_vorlen({"tokenize", "--tokenizer", tok_dir + "/tokenizer.json", "--out", path("file.npy"), a, b, j}, &out), 0)
      << out;
  EXPECT_EQ(read_npy(path("file.npy")).values, encode_all(Tokenizer::load(tok_dir + "/tokenizer.json"), docs, false));
}

// --field picks the text out of each JSON line; other fields are ignored.
TEST_F(Tokenize, JsonlField) {
  const std::string tok_dir = llama3_dir(dir_);
  const Tokenizer tok = Tokenizer::load(tok_dir);
  std::string lines;
  for (const auto& d : kDocs) lines += json{{"text", "not this"}, {"body", d}}.dump() + "\n";
  const std::string j = write("d.jsonl", lines);
  std::string out;
  ASSERT_EQ(run_vorlen({"tokenize", "--tokenizer", tok_dir, "--field", "body", "--out", path("f.npy"), j}, &out), 0)
      << out;
  EXPECT_EQ(read_npy(path("f.npy")).values, encode_all(tok, kDocs, false));
}

// The smallest unsigned dtype that holds every id of the vocabulary.
TEST_F(Tokenize, DtypeFollowsTheVocabulary) {
  struct Case {
    int vocab;
    std::string descr;
  };
  const std::string text = write("t.txt", "then the ant ran away <top>");
  for (const Case& c : {Case{200, "|u1"}, Case{256, "|u1"}, Case{257, "<u2"}, Case{60000, "<u2"}, Case{65536, "<u2"},
                        Case{70000, "<u4"}}) {
    SCOPED_TRACE(c.vocab);
    const std::string tok_file = write("tok.json", char_tokenizer(c.vocab).dump());
    const Tokenizer tok = Tokenizer::load(tok_file);
    ASSERT_EQ(tok.vocab_size(), c.vocab);
    std::string out;
    ASSERT_EQ(run_vorlen({"tokenize", "--tokenizer", tok_file, "--out", path("v.npy"), text}, &out), 0) << out;
    const Npy npy = read_npy(path("v.npy"));
    EXPECT_EQ(npy.descr, c.descr);
    EXPECT_EQ(npy.values, encode_all(tok, {slurp(text)}, false));
    EXPECT_EQ(npy.values.back(), c.vocab - 1);  // the top id survives the narrowing
  }
}

// A corpus of many batches: the same bytes at 1 and 4 threads, equal to the library's
// encoding line by line.
TEST_F(Tokenize, SameResultAtAnyThreadCount) {
  const std::string tok_dir = llama3_dir(dir_);
  const Tokenizer tok = Tokenizer::load(tok_dir);
  const std::vector<std::string> words = {"the ", "in ", "an ", "Köln ", "мир ", "12 ", "345 ", "  ", "theory\n"};
  std::vector<std::string> docs;
  std::string lines;
  uint64_t x = 99;
  while (lines.size() < (size_t(5) << 19)) {  // 2.5 MB: about ten batches
    std::string doc;
    const size_t n = 5 + (x >> 40) % 60;
    for (size_t i = 0; i < n; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      doc += words[(x >> 33) % words.size()];
    }
    docs.push_back(doc);
    lines += line_of(doc);
  }
  const std::string j = write("big.jsonl", lines), small = write("small.txt", kDocs[1]);
  docs.push_back(kDocs[1]);
  std::string out;
  ASSERT_EQ(run_vorlen({"tokenize", "--tokenizer", tok_dir, "--threads", "1", "--append-eos", "--out", path("t1.npy"),
                        j, small},
                       &out),
            0)
      << out;
  ASSERT_EQ(run_vorlen({"tokenize", "--tokenizer", tok_dir, "--threads", "4", "--append-eos", "--out", path("t4.npy"),
                        j, small},
                       &out),
            0)
      << out;
  EXPECT_TRUE(slurp(path("t1.npy")) == slurp(path("t4.npy")));
  EXPECT_EQ(read_npy(path("t4.npy")).values, encode_all(tok, docs, true));
}

// Bad input: an error naming the file, the line or byte offset; nothing written under the
// output name (an existing file there keeps its content) and no temporary left beside it.
TEST_F(Tokenize, BadInputIsAClearErrorAndLeavesNoFile) {
  const std::string tok_dir = llama3_dir(dir_);
  const std::string ok = write("ok.txt", "fine text");
  struct Case {
    std::string name, content;  // an input file written for the case ("" name: none)
    std::vector<std::string> extra;
    std::vector<std::string> expect;  // pieces of the message
  };
  const std::vector<Case> cases = {
      {"nofield.jsonl", line_of("a") + line_of("b", "body"), {}, {"nofield.jsonl:2", "no field \"text\""}},
      {"nostring.jsonl", line_of("a") + "{\"text\": 5}\n", {}, {"nostring.jsonl:2", "not a string"}},
      {"badjson.jsonl", line_of("a") + line_of("b") + "{\"text\": \"c\n", {}, {"badjson.jsonl:3", "not a JSON"}},
      {"array.jsonl", "[1, 2]\n", {}, {"array.jsonl:1", "expected a JSON object"}},
      {"bad.txt",
       "ab\nc\xff"
       "def",
       {},
       {"bad.txt:2: invalid UTF-8 at byte offset 4"}},
      {"badline.jsonl", line_of("a") + "{\"text\": \"x\xc3(\"}\n", {}, {"badline.jsonl:2", "byte offset 31"}},
      {"", "", {path("missing.txt")}, {"missing.txt"}},
      {"", "", {"--field", "body", ok}, {}},  // control: a text file has no fields, this succeeds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.empty() ? c.extra.back() : c.name);
    for (const bool existing : {false, true}) {
      const std::string out_path = path("out.npy");
      fs::remove(out_path);
      if (existing) write("out.npy", "previous");
      const auto before = listing(dir_.path);
      std::vector<std::string> args = {"tokenize", "--tokenizer", tok_dir, "--out", out_path, ok};
      if (!c.name.empty()) args.push_back(write(c.name, c.content));
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      std::string out;
      const int status = run_vorlen(args, &out);
      if (c.expect.empty()) {
        EXPECT_EQ(status, 0) << out;
        continue;
      }
      // A file that is not there is a usage error, found before any work; a bad one a failure.
      EXPECT_EQ(status, c.name.empty() ? 2 : 1) << out;
      for (const auto& piece : c.expect) EXPECT_NE(out.find(piece), std::string::npos) << piece << " in: " << out;
      auto after = listing(dir_.path);
      if (!c.name.empty() && !before.count(c.name)) after.erase(c.name);
      EXPECT_EQ(after, before);
      if (existing) {
        EXPECT_EQ(slurp(out_path), "previous");
      }
    }
  }
}

// Usage errors: no input files, an unknown flag, --append-eos with a tokenizer without eos.
TEST_F(Tokenize, UsageErrors) {
  const std::string tok_file = write("tok.json", char_tokenizer(200).dump());
  const std::string text = write("t.txt", "the");
  std::string out;
  EXPECT_EQ(run_vorlen({"tokenize", "--tokenizer", tok_file, "--out", path("o.npy")}, &out), 2) << out;
  EXPECT_NE(out.find("missing FILES"), std::string::npos) << out;
  EXPECT_EQ(run_vorlen({"tokenize", "--tokenizer", tok_file, "--out", path("o.npy"), "--bogus", text}, &out), 2) << out;
  EXPECT_NE(out.find("--bogus"), std::string::npos) << out;
  // The template's $A has bos only; without tokenizer_config.json there is no eos.
  const json no_eos = tt::llama3_tokenizer({});
  const std::string no_eos_file = write("noeos.json", no_eos.dump());
  EXPECT_EQ(run_vorlen({"tokenize", "--tokenizer", no_eos_file, "--append-eos", "--out", path("o.npy"), text}, &out), 1)
      << out;
  EXPECT_NE(out.find("no eos token"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(path("o.npy")));
}

// "loss a -> b" of the "done: ..." line of a train run.
std::string loss_line(const std::string& out) {
  const size_t at = out.find("done: ");
  if (at == std::string::npos) return "no done line in: " + out;
  const size_t loss = out.find("loss", at);
  return out.substr(loss, out.find(',', loss) - loss);
}

// train --tokenizer: the text is tokenized (as vorlen tokenize does) into .vorlen-tokens/
// beside it, trained on exactly like that token file, reused while unchanged (by eval
// --tokenizer too) and redone when the text changes; contradictory or impossible settings
// are refused before any work.
TEST_F(Tokenize, TrainTokenizesTextFirstAndReusesIt) {
  std::string out;
  const std::string model = path("T");
  ASSERT_EQ(run_vorlen({"init", "--preset", "tiny", "--out", model, "--seed", "0"}, &out), 0) << out;
  const std::string tok = write("tok.json", char_tokenizer(200).dump());
  auto corpus = [](uint64_t x) {
    const std::vector<std::string> words = {"the", "cat", "sat", "on", "a", "mat", "and", "then", "ran"};
    std::string lines;
    for (int d = 0; d < 300; ++d) {
      std::string doc;
      for (int w = 0; w < 12; ++w) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        doc += (w ? " " : "") + words[(x >> 33) % words.size()];
      }
      lines += line_of(doc);
    }
    return lines;
  };
  const std::string data = write("c.jsonl", corpus(1));
  const std::vector<std::string> shape = {"--seq-len", "16", "--steps", "2", "--lr", "1e-3"};
  auto train = [&](const std::vector<std::string>& extra, std::string* o) {
    std::vector<std::string> args = {"train", "--model", model};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), shape.begin(), shape.end());
    return run_vorlen(args, o);
  };
  auto cached = [&]() {
    std::vector<fs::path> npys;
    for (const auto& e : fs::directory_iterator(dir_.path / ".vorlen-tokens"))
      if (e.path().extension() == ".npy") npys.push_back(e.path());
    return npys;
  };

  ASSERT_EQ(train({"--data", data, "--tokenizer", tok}, &out), 0) << out;
  EXPECT_NE(out.find("c.jsonl: tokenized 300 documents"), std::string::npos) << out;
  EXPECT_NE(out.find("data: " + data + " tokenized with " + tok + ": 300 documents, "), std::string::npos) << out;
  const std::string trained_on_text = loss_line(out);
  ASSERT_EQ(cached().size(), 1u);
  ASSERT_EQ(run_vorlen({"tokenize", "--tokenizer", tok, "--out", path("c.npy"), data}, &out), 0) << out;
  EXPECT_TRUE(slurp(cached()[0]) == slurp(path("c.npy")));
  ASSERT_EQ(train({"--data", path("c.npy")}, &out), 0) << out;
  EXPECT_EQ(loss_line(out), trained_on_text);
  // eval --tokenizer reads the same cached ids (and says so) as eval of the .npy.
  std::string text_eval, npy_eval;
  ASSERT_EQ(
      run_vorlen({"eval", "--model", model, "--data", data, "--tokenizer", tok, "--seq-len", "16", "--batches", "3"},
                 &text_eval),
      0)
      << text_eval;
  EXPECT_NE(text_eval.find("data: " + data + " tokenized with "), std::string::npos) << text_eval;
  ASSERT_EQ(
      run_vorlen({"eval", "--model", model, "--data", path("c.npy"), "--seq-len", "16", "--batches", "3"}, &npy_eval),
      0)
      << npy_eval;
  EXPECT_EQ(text_eval.substr(text_eval.rfind("loss ")), npy_eval.substr(npy_eval.rfind("loss ")));

  // Unchanged: reused, not tokenized again.
  ASSERT_EQ(train({"--data", data, "--tokenizer", tok}, &out), 0) << out;
  EXPECT_EQ(out.find("tokenized 300 documents"), std::string::npos) << out;
  EXPECT_EQ(loss_line(out), trained_on_text);
  // Changed text: tokenized again into the same cache file.
  write("c.jsonl", corpus(2));
  ASSERT_EQ(train({"--data", data, "--tokenizer", tok}, &out), 0) << out;
  EXPECT_NE(out.find("tokenized 300 documents"), std::string::npos) << out;
  ASSERT_EQ(cached().size(), 1u);
  ASSERT_EQ(run_vorlen({"tokenize", "--tokenizer", tok, "--out", path("c2.npy"), data}, &out), 0) << out;
  EXPECT_TRUE(slurp(cached()[0]) == slurp(path("c2.npy")));

  // Refused before any work, naming what to do.
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string big = write("big.json", char_tokenizer(300).dump());
  for (const Bad& b : {Bad{{"--data", data, "--tokenizer", tok, "--data-format", "u16"}, "--data-format u16"},
                       Bad{{"--data", data}, "give --tokenizer"},
                       Bad{{"--data", data, "--tokenizer", big}, "has 300 tokens, more than the vocab_size 256"}}) {
    SCOPED_TRACE(b.message);
    EXPECT_EQ(train(b.args, &out), 2) << out;
    EXPECT_NE(out.find(b.message), std::string::npos) << out;
  }
}

// The tokenizer and generation files of the model directory travel with it: into each
// checkpoint train --save writes, and from there into what merge writes, byte for byte.
TEST_F(Tokenize, TokenizerFilesTravelThroughTrainAndMerge) {
  std::string out;
  const std::string model = path("T");
  ASSERT_EQ(run_vorlen({"init", "--preset", "tiny", "--out", model, "--seed", "0"}, &out), 0) << out;
  const std::map<std::string, std::string> files = {
      {"tokenizer.json", char_tokenizer(200).dump()},
      {"tokenizer_config.json", R"({"bos_token": "<s>", "eos_token": "</s>"})"},
      {"tokenizer.model", std::string("\x0a\x05\x0a\x01\x61\x00\xff", 7)},
      {"special_tokens_map.json", R"({"bos_token": "<s>"})"},
      {"generation_config.json", R"({"bos_token_id": 1, "eos_token_id": 2})"}};
  for (const auto& [name, content] : files) write("T/" + name, content);
  const std::string data = write("c.txt", std::string(4000, 'a'));
  ASSERT_EQ(run_vorlen({"train", "--model", model, "--data", data, "--seq-len", "16", "--steps", "1", "--save",
                        path("S"), "--nproc", "2", "--pp", "2"},
                       &out),
            0)
      << out;
  ASSERT_EQ(run_vorlen({"merge", "--in", path("S"), "--out", path("M")}, &out), 0) << out;
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(slurp(dir_.path / "S" / "step-00000001" / name) == content);
    EXPECT_TRUE(slurp(dir_.path / "M" / name) == content);
  }
}

// train --tokenizer ends each document with the tokenizer's eos (after the <s> its template
// puts first), exactly as tokenize --append-eos does, with --field and --no-append-eos as
// there; the tokenizer it came with travels into the checkpoint and the merged model, which
// generate then uses with nothing but --model and --prompt. init --tokenizer makes a model
// for a tokenizer; --vocab-size sizes one; the named real shapes give their parameter counts.
TEST_F(Tokenize, TrainSeparatesDocumentsAndItsTokenizerTravelsToGenerate) {
  std::string out;
  const std::string tok = path("tokdir");
  fs::create_directories(tok);
  write("tokdir/tokenizer.json", char_tokenizer(200).dump());
  write("tokdir/tokenizer_config.json", R"({"bos_token": "<s>", "eos_token": "</s>"})");
  std::string text_lines, body_lines;
  const int docs = 150;
  for (int d = 0; d < docs; ++d) {
    const std::string doc = "then the cat " + std::to_string(d) + " sat on an ant";
    text_lines += line_of(doc);
    body_lines += line_of(doc, "body");
  }
  const std::string data = write("docs.jsonl", text_lines), body = write("body.jsonl", body_lines);
  const std::string model = path("M0");
  ASSERT_EQ(run_vorlen({"init", "--preset", "tiny", "--out", model}, &out), 0) << out;
  // The token file train says it trained on.
  auto trained_tokens = [&](const std::vector<std::string>& extra, const std::string& save) {
    std::vector<std::string> args = {"train", "--model", model, "--tokenizer", tok, "--seq-len", "16", "--steps", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!save.empty()) args.insert(args.end(), {"--save", save});
    EXPECT_EQ(run_vorlen(args, &out), 0) << out;
    const size_t at = out.find(", in ", out.find("data: "));
    return at == std::string::npos ? Npy{} : read_npy(out.substr(at + 5, out.find('\n', at) - at - 5));
  };
  auto tokenized = [&](const std::vector<std::string>& extra, const std::string& file) {
    std::vector<std::string> args = {"tokenize", "--tokenizer", tok, "--out", path("ref.npy")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    EXPECT_EQ(run_vorlen(args, &out), 0) << out;
    return read_npy(path("ref.npy")).values;
  };
  auto count = [](const std::vector<int64_t>& v, int64_t id) { return std::count(v.begin(), v.end(), id); };

  const Npy with_eos = trained_tokens({"--data", data}, path("S"));
  EXPECT_EQ(with_eos.values, tokenized({"--append-eos"}, data));
  EXPECT_EQ(count(with_eos.values, 2), docs);  // one </s> per document
  EXPECT_EQ(count(with_eos.values, 1), docs);  // after the <s> the template puts first
  EXPECT_EQ(with_eos.values.back(), 2);
  const Npy joined = trained_tokens({"--data", data, "--no-append-eos"}, "");
  EXPECT_EQ(joined.values, tokenized({}, data));
  EXPECT_EQ(with_eos.values.size(), joined.values.size() + docs);
  EXPECT_EQ(trained_tokens({"--data", body, "--field", "body"}, "").values,
            tokenized({"--append-eos", "--field", "body"}, body));
  std::printf("[ figures  ] %d documents: %zu tokens with an eos after each (= tokenize --append-eos), %zu without\n",
              docs, with_eos.values.size(), joined.values.size());

  // The merged model has the tokenizer; generate needs nothing else.
  ASSERT_EQ(run_vorlen({"merge", "--in", path("S"), "--out", path("merged")}, &out), 0) << out;
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
    EXPECT_TRUE(slurp(dir_.path / "S" / "step-00000001" / name) == slurp(dir_.path / "tokdir" / name)) << name;
    EXPECT_TRUE(slurp(dir_.path / "merged" / name) == slurp(dir_.path / "tokdir" / name)) << name;
  }
  ASSERT_EQ(run_vorlen({"generate", "--model", path("merged"), "--prompt", "the cat", "--max-new-tokens", "4"}, &out),
            0)
      << out;
  EXPECT_NE(out.find("the cat"), std::string::npos) << out;

  // init for a tokenizer: its vocabulary and special ids, its files and a generation config.
  ASSERT_EQ(run_vorlen({"init", "--preset", "tiny", "--tokenizer", tok, "--out", path("fortok")}, &out), 0) << out;
  EXPECT_NE(out.find("vocabulary 200 of " + tok), std::string::npos) << out;
  const json config = json::parse(slurp(dir_.path / "fortok" / "config.json"));
  EXPECT_EQ(config["vocab_size"], 200);
  EXPECT_EQ(config["bos_token_id"], 1);
  EXPECT_EQ(config["eos_token_id"], 2);
  EXPECT_EQ(json::parse(slurp(dir_.path / "fortok" / "generation_config.json")),
            (json{{"bos_token_id", 1}, {"eos_token_id", 2}}));
  EXPECT_TRUE(slurp(dir_.path / "fortok" / "tokenizer.json") == slurp(dir_.path / "tokdir" / "tokenizer.json"));
  ASSERT_EQ(run_vorlen({"generate", "--model", path("fortok"), "--prompt", "an ant", "--max-new-tokens", "2"}, &out), 0)
      << out;
  ASSERT_EQ(run_vorlen({"init", "--preset", "tiny", "--vocab-size", "512", "--out", path("v512")}, &out), 0) << out;
  EXPECT_EQ(json::parse(slurp(dir_.path / "v512" / "config.json"))["vocab_size"], 512);
  EXPECT_EQ(
      run_vorlen({"init", "--preset", "tiny", "--tokenizer", tok, "--vocab-size", "100", "--out", path("x")}, &out), 2);
  EXPECT_NE(out.find("--vocab-size 100 is smaller than the vocabulary of --tokenizer " + tok + " (200 tokens)"),
            std::string::npos)
      << out;
  // The published sizes of the models whose shapes these are.
  ASSERT_EQ(run_vorlen({"init", "--help"}, &out), 0) << out;
  const std::string help = std::regex_replace(out, std::regex("\\s+"), " ");   // unwrapped
  EXPECT_NE(help.find("1,235,814,400 parameters"), std::string::npos) << out;  // Llama-3.2-1B
  EXPECT_NE(help.find("8,030,261,248 parameters"), std::string::npos) << out;  // Llama-3.1-8B
}

// A job whose ranks start on their own (RANK, WORLD_SIZE, ...): rank 0 tokenizes, rank 1
// waits for its file and trains on it; when rank 0's tokenization fails, rank 1 stops at
// once with rank 0's error instead of waiting out its time.
TEST_F(Tokenize, RanksOfAnExternalJobShareRankZerosTokenization) {
  std::string out;
  const std::string model = path("T");
  ASSERT_EQ(run_vorlen({"init", "--preset", "tiny", "--out", model, "--seed", "0"}, &out), 0) << out;
  const std::string tok = write("tok.json", char_tokenizer(200).dump());
  std::string lines;
  for (int d = 0; d < 200; ++d) lines += line_of("then the ant ran to the man number " + std::to_string(d));
  const std::string good = write("good.jsonl", lines), bad = write("bad.jsonl", lines + "{\"body\": \"x\"}\n");
  auto job = [&](const std::string& data, std::string(&outs)[2]) {
    const std::string port = std::to_string(vorlen::testing::free_port());
    int rc[2] = {-1, -1};
    std::vector<std::thread> ranks;
    for (int r = 0; r < 2; ++r)
      ranks.emplace_back([&, r] {
        rc[r] = run_vorlen({"train", "--model", model, "--data", data, "--tokenizer", tok, "--tp", "2", "--seq-len",
                            "16", "--steps", "1"},
                           &outs[r],
                           {"RANK=" + std::to_string(r), "WORLD_SIZE=2", "LOCAL_RANK=" + std::to_string(r),
                            "LOCAL_WORLD_SIZE=2", "MASTER_ADDR=127.0.0.1", "MASTER_PORT=" + port,
                            "SLURM_PROCID=", "OMPI_COMM_WORLD_RANK=", "VORLEN_LAUNCHED=", "VORLEN_TIMEOUT_S=120"});
      });
    for (auto& t : ranks) t.join();
    return std::make_pair(rc[0], rc[1]);
  };
  std::string outs[2];
  EXPECT_EQ(job(good, outs), std::make_pair(0, 0)) << outs[0] << "\n---\n" << outs[1];
  EXPECT_NE(outs[0].find("good.jsonl: tokenized 200 documents"), std::string::npos) << outs[0];
  EXPECT_EQ(outs[1].find("tokenized 200"), std::string::npos) << outs[1];

  const auto start = std::chrono::steady_clock::now();
  // Rank 1 fails only because rank 0 did: the exit status of a peer's failure.
  EXPECT_EQ(job(bad, outs), std::make_pair(1, 3)) << outs[0] << "\n---\n" << outs[1];
  EXPECT_NE(outs[0].find("bad.jsonl:201: no field \"text\""), std::string::npos) << outs[0];
  EXPECT_NE(outs[1].find("rank 0 failed to tokenize " + bad + ": " + bad + ":201: no field \"text\""),
            std::string::npos)
      << outs[1];
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100)) << "rank 1 waited out its time";
}

}  // namespace
