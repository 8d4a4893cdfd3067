// The command line's manners, end to end: every usage error of a table across the commands
// is refused before any work with exit status 2 and a message naming the flag (the nearest
// known flag for a mistyped one, how to get the processes a layout needs); the other exit
// statuses (runtime failure 1, a peer lost 3, a signal 128 + N) and their listing in
// `vorlen --help`; --version everywhere; and every command's help text checked against its
// option table (VORLEN_HELP_FORMAT=json): every option listed, every flag the text names one
// the command (or the command it names) takes, nothing of training in eval's and nothing of
// virtual stages in generate's.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_args.h"
#include "tests/support/multirank.h"
#include "vorlen/io/npy.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

int vorlen(const Args& args, std::string* out, int timeout_s = 120, const std::vector<std::string>& env = {}) {
  return vorlen::testing::run_vorlen(args, out, timeout_s, env);
}

using vorlen::testing::cat;

using vorlen::testing::write_text;

class CommandLine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorlen_cli_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string out;
    ASSERT_EQ(vorlen({"init", "--preset", "tiny", "--out", (dir_ / "tiny").string()}, &out), 0) << out;
    std::string text;
    for (int i = 0; i < 400; ++i) text += "the quick brown fox jumps over the lazy dog " + std::to_string(i) + "\n";
    write_text(dir_ / "corpus.txt", text);
    vorlen::io::save_npy((dir_ / "ids.npy").string(), at::arange(4000, at::kLong).remainder(256));
    fs::create_directories(dir_ / "broken");
    write_text(dir_ / "broken" / "config.json", "{\"hidden_size\": 256,");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string path(const std::string& name) { return (dir_ / name).string(); }
  static fs::path dir_;
};

fs::path CommandLine::dir_;

struct UsageCase {
  Args args;  // {dir} is the test's directory
  std::string message;
};

std::string subst(std::string s, const std::string& dir) {
  for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
  return s;
}

// The table of usage errors: each exits 2 before any work (no process joined a job, no
// thread count chosen, nothing written), its message naming what to change.
TEST_F(CommandLine, UsageErrorsExit2BeforeAnyWork) {
  const Args train = {
      "train",        "--model", "{dir}/tiny",   "--data", "{dir}/corpus.txt", "--seq-len",           "32",
      "--steps",      "2",       "--grad-accum", "1",      "--json-log",       "{dir}/out/log.jsonl", "--save",
      "{dir}/out/run"};
  const Args eval = {"eval", "--model", "{dir}/tiny", "--data", "{dir}/corpus.txt", "--seq-len", "32"};
  const Args generate = {"generate", "--model", "{dir}/tiny", "--prompt-ids", "1,2,3"};
  const std::vector<UsageCase> cases = {
      // A mistyped flag or command: the nearest known one.
      {cat(train, {"--modle", "x"}), "unknown flag --modle (did you mean --model?)"},
      {cat(train, {"--grad-acum", "2"}), "unknown flag --grad-acum (did you mean --grad-accum?)"},
      {cat(eval, {"--batchs", "2"}), "unknown flag --batchs (did you mean --batches?)"},
      {cat(generate, {"--max-new", "4"}), "unknown flag --max-new (did you mean --max-new-tokens?)"},
      {{"trian", "--model", "x"}, "unknown command 'trian' (did you mean 'train'?)"},
      // Each command takes only its own flags.
      {cat(eval, {"--shuffle"}), "unknown flag --shuffle"},
      {cat(eval, {"--recompute-interval", "1"}), "unknown flag --recompute-interval"},
      {cat(generate, {"--virtual-stages", "2"}), "unknown flag --virtual-stages"},
      // A layout that needs processes: how to get them.
      {cat(train, {"--tp", "2"}),
       "= 2 does not divide the number of processes (1): start 2 processes with --nproc 2, or run under a launcher "
       "that sets RANK and WORLD_SIZE"},
      {cat(eval, {"--pp", "2", "--tp", "2"}), "start 4 processes with --nproc 4"},
      {cat(train, {"--nproc", "3", "--tp", "2"}), "(3): give --nproc a multiple of 2"},
      // Values the optimiser or the schedule cannot run with, refused before the model loads.
      {cat(train, {"--lr", "-1"}), "--lr must not be negative, got -1"},
      {cat(train, {"--beta2", "1"}), "--beta2 must lie in [0, 1), got 1"},
      {cat(train, {"--clip-grad", "-0.5"}), "--clip-grad must not be negative"},
      {cat(train, {"--min-lr", "0.1"}), "--min-lr 0.1 must lie in [0, --lr 0.0003]"},
      {cat(train, {"--min-lr", "1e-5", "--warmup", "5"}), "--steps (2) must be more than --warmup (5)"},
      // What needs what.
      {{"train", "--model", "{dir}/tiny", "--data", "{dir}/corpus.txt", "--plot-every", "2"},
       "--plot-every draws the --json-log: give --json-log FILE"},
      {cat(train, {"--sample-every", "2"}), "--sample-every needs --sample-prompt TEXT"},
      {cat(train, {"--sample-prompt", "x"}), "--sample-prompt needs --sample-every N"},
      {{"train", "--model", "{dir}/tiny", "--data", "{dir}/ids.npy", "--seq-len", "32", "--sample-every", "1",
        "--sample-prompt", "x"},
       "--sample-prompt needs a tokenizer: give --tokenizer"},
      {cat(train, {"--sample-every", "1", "--sample-prompt", "abc", "--sample-tokens", "1022"}),
       "--sample-prompt (encoded with bytes): prompt 0 has 3 tokens and up to 1022 new tokens"},
      // Inputs that are not there.
      {{"train", "--model", "{dir}/absent", "--data", "{dir}/corpus.txt"}, "--model {dir}/absent: no such directory"},
      {{"train", "--model", "{dir}/tiny", "--data", "{dir}/absent.txt"}, "--data {dir}/absent.txt: no such file"},
      {{"eval", "--model", "{dir}/tiny", "--data", "{dir}/absent.npy"}, "--data {dir}/absent.npy: no such file"},
      {{"generate", "--model", "{dir}/absent", "--prompt-ids", "1"}, "--model {dir}/absent: no such directory"},
      {{"merge", "--in", "{dir}/absent", "--out", "{dir}/out/m"}, "--in {dir}/absent: no such directory"},
      {{"init", "--config", "{dir}/absent.json", "--out", "{dir}/out/i"}, "--config {dir}/absent.json: no such file"},
      {{"tokenize", "--tokenizer", "{dir}/absent", "--out", "{dir}/out/t.npy", "{dir}/corpus.txt"},
       "--tokenizer {dir}/absent: no such file"},
      {{"plot", "{dir}/absent"}, "run {dir}/absent not found"},
      // generate: what the recomputing reference cannot do.
      {cat(generate, {"--recompute", "--temperature", "0.5"}), "--recompute decodes greedily"},
      {cat(generate, {"--prompt", "hello"}), "--prompt needs a tokenizer"},
  };
  for (const auto& c : cases) {
    Args args;
    for (const auto& a : c.args) args.push_back(subst(a, dir_.string()));
    const std::string expected = subst(c.message, dir_.string());
    SCOPED_TRACE(expected);
    std::string out;
    EXPECT_EQ(vorlen(args, &out), 2) << out;
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    // Before any work: no rank joined a job or chose its threads, nothing was written.
    EXPECT_EQ(out.find("threads: "), std::string::npos) << out;
    EXPECT_EQ(out.find("cached model"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir_ / "out")) << out;
    std::error_code ec;
    fs::remove_all(dir_ / "out", ec);
  }
}

// The other exit statuses: a failure at run time 1 (a damaged file, a loss that is not finite),
// a peer that died 3 on the ranks it left behind (and the launcher's own status names the
// first failure), and the table of them all in `vorlen --help`.
TEST_F(CommandLine, RuntimeFailuresPeersAndTheStatusTable) {
  std::string out;
  EXPECT_EQ(vorlen({"eval", "--model", path("broken"), "--data", path("corpus.txt"), "--seq-len", "32"}, &out), 1)
      << out;
  EXPECT_NE(out.find(path("broken/config.json")), std::string::npos) << out;
  EXPECT_EQ(vorlen({"train", "--model", path("tiny"), "--data", path("corpus.txt"), "--seq-len", "32", "--steps", "3",
                    "--grad-accum", "1", "--lr", "1e30", "--clip-grad", "0"},
                   &out),
            1)
      << out;
  EXPECT_NE(out.find("is not finite"), std::string::npos) << out;
  // Rank 1 kills itself: rank 0 loses its peer and leaves with 3; the launcher reports rank 1.
  EXPECT_EQ(vorlen({"selftest-ranks", "--nproc", "2", "--fail-rank", "1", "--fault", "die", "--steps", "1000"}, &out),
            128 + 9)
      << out;
  EXPECT_NE(out.find("rank 1 failed first: killed by signal 9"), std::string::npos) << out;
  EXPECT_NE(out.find("rank 0 also failed to communicate (exit status 3)"), std::string::npos) << out;

  ASSERT_EQ(vorlen({"--help"}, &out), 0) << out;
  for (const char* line : {"exit status:", "  0 ", "  1 ", "  2        a usage error", "  3        a communication",
                           "128 + N  stopped by signal N", "143 for SIGTERM"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(CommandLine, VersionEverywhere) {
  for (const Args& args : std::vector<Args>{{"--version"},
                                            {"version"},
                                            {"train", "--version"},
                                            {"eval", "--model", "/absent", "--version"},
                                            {"generate", "--version"},
                                            {"bench", "train", "--version"},
                                            {"plot", "--version"},
                                            {"merge", "--version"}}) {
    std::string out;
    EXPECT_EQ(vorlen(args, &out), 0) << args[0] << "\n" << out;
    EXPECT_EQ(out, "vorlen " VORLEN_VERSION "\n") << args[0];
  }
}

// ---------------------------------------------------------------------------------------
// Help against the option tables.

// A command's option table, with the help text it renders (VORLEN_HELP_FORMAT=json).
json option_table(const Args& command) {
  std::string out;
  EXPECT_EQ(vorlen(cat(command, {"--help"}), &out, 60, {"VORLEN_HELP_FORMAT=json"}), 0) << out;
  try {
    return json::parse(out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << command[0] << ": not one JSON object: " << e.what() << "\n" << out;
    return json::object();
  }
}

// Every name a table accepts (without "--").
std::set<std::string> accepted(const json& table) {
  std::set<std::string> names = {"help", "version"};
  for (const auto& o : table["options"]) {
    names.insert(o["name"].get<std::string>());
    for (const auto& a : o["aliases"]) names.insert(a.get<std::string>());
  }
  return names;
}

// The option entries of a help text: "  --name" at the start of a line.
std::set<std::string> listed(const std::string& text) {
  std::set<std::string> out;
  static const std::regex entry(R"(^  --([a-z0-9-]+))");
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) out.insert(m[1]);
  }
  return out;
}

TEST_F(CommandLine, HelpTextsAgreeWithTheirOptionTables) {
  const std::vector<Args> commands = {{"init"},
                                      {"train"},
                                      {"eval"},
                                      {"generate"},
                                      {"merge"},
                                      {"tokenize"},
                                      {"plot"},
                                      {"bench", "gemm"},
                                      {"bench", "attention"},
                                      {"bench", "train"},
                                      {"bench", "generate"},
                                      {"selftest-ranks"}};
  std::map<std::string, json> tables;
  for (const auto& c : commands) tables[c.size() > 1 ? c[0] + " " + c[1] : c[0]] = option_table(c);
  // A flag named after another command ("vorlen merge --in DIR") is that command's.
  static const std::regex mention(R"((?:vorlen (init|train|eval|generate|merge|tokenize|plot|bench) )?--([a-z0-9-]+))");
  for (const auto& [name, table] : tables) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(table.contains("text")) << table.dump();
    const std::string text = table["text"].get<std::string>();
    EXPECT_EQ(text.rfind("usage: vorlen " + name, 0), 0u) << text;
    std::set<std::string> options;
    for (const auto& o : table["options"]) options.insert(o["name"].get<std::string>());
    EXPECT_EQ(listed(text), options) << "every option of the table listed, and nothing else\n" << text;
    const std::set<std::string> own = accepted(table);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), mention); it != std::sregex_iterator(); ++it) {
      const std::string other = (*it)[1], flag = (*it)[2];
      if (!other.empty() && other != "bench" && tables.count(other)) {
        EXPECT_TRUE(accepted(tables.at(other)).count(flag))
            << "'" << it->str() << "': " << other << " has no --" << flag;
      } else {
        EXPECT_TRUE(own.count(flag)) << "the help names --" << flag << ", which " << name << " does not take";
      }
    }
  }
  // What each command does not do is not in its help.
  for (const char* flag :
       {"recompute-interval", "recompute-grad-step", "grad-reduce-dtype", "seed", "shuffle", "steps", "lr"})
    EXPECT_FALSE(accepted(tables["eval"]).count(flag)) << "eval takes --" << flag;
  EXPECT_FALSE(accepted(tables["generate"]).count("virtual-stages"));
  EXPECT_TRUE(accepted(tables["eval"]).count("json"));
  EXPECT_TRUE(accepted(tables["generate"]).count("ids"));
  for (const char* flag : {"plot-every", "sample-every", "sample-prompt", "sample-tokens"})
    EXPECT_TRUE(accepted(tables["train"]).count(flag)) << flag;
}

}  // namespace
