// Every subcommand's --help, and the option checks the help describes: --help exits at once
// without running anything, names every option with its default (or says it is required, or
// is a switch), and shows the defaults the command really uses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/multirank.h"

namespace {

using Args = std::vector<std::string>;

// A benchmark run by mistake takes minutes: the bound catches it.
int vorlen(const Args& args, std::string* out) { return vorlen::testing::run_vorlen(args, out, 60); }

// The help entries, by flag name: the option's line and its continuation lines.
std::vector<std::pair<std::string, std::string>> entries(const std::string& help) {
  // The pairs stay in the order of the text, and a flag printed twice gives two pairs. A nameless
  // pair stands for each heading, the opening "usage:" line included, so callers that walk the
  // result must expect empty names.
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream ss(help);
  for (std::string line; std::getline(ss, line);) {
    // The indentation alone decides what a line is: two spaces and "--" start an entry, four
    // spaces continue the one before, no indentation is a heading. Blank lines, and lines indented
    // by two spaces without dashes, match none of these and leave the current entry open, so an
    // entry may go on after a blank line.
    if (line.rfind("  --", 0) == 0) {
      // The search starts after the two spaces and the dashes, since the leading spaces would
      // otherwise match first. For "  --tp N" the space is found at 6 and the name is the 4
      // characters from 2, "--tp"; a switch alone on its line has no such space and the rest of
      // the line is its name.
      const size_t end = line.find(' ', 4);
      out.push_back({line.substr(2, end == std::string::npos ? std::string::npos : end - 2), line});
    } else if (!out.empty() && line.rfind("    ", 0) == 0) {
      // The line break is kept here, so a phrase wrapped over two lines is not found in this raw
      // text; entry() below joins the words for that. Indented lines after a heading are gathered
      // under its nameless pair and so cannot leak into the option above it.
      out.back().second += "\n" + line;
    } else if (!line.empty() && line[0] != ' ') {
      out.push_back({"", ""});  // a heading ends the entry before it
    }
  }
  return out;
}

// The entry of `flag`, its whitespace runs made single spaces.
std::string entry(const std::string& help, const std::string& flag) {
  // The first entry of that name wins. The comparison is on the whole name with its dashes, so
  // "--lora" does not pick up "--lora-rank".
  for (const auto& [name, text] : entries(help)) {
    if (name != flag) continue;
    // Reading word by word drops line breaks and column padding alike, so the tests can search for
    // a phrase without knowing where the help wraps it or how wide its columns are.
    std::stringstream words(text);
    std::string out;
    for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
    return out;
  }
  // A missing flag gives an empty text, in which no expected phrase is found, so the caller's
  // check fails instead of passing unnoticed.
  return "";
}

// One row of the help table: a command line and what its help must show. The options and switches
// are compared as sets, so their order is free. A switch the command does not list has no effect,
// because the switches are looked up only for names found in the help.
struct HelpCase {
  Args args;
  std::vector<std::string> options;                           // every option the command takes
  std::set<std::string> switches;                             // of which these take no value (and show no default)
  std::vector<std::pair<std::string, std::string>> defaults;  // option, its default as shown
};

// The options shared by train, bench train and bench pack. An option added to that shared group in
// the program has to be added here too, or the exact comparison of the sets fails for all three.
const std::vector<std::string> kJobOptions = {"--tp",
                                              "--pp",
                                              "--virtual-stages",
                                              "--layout",
                                              "--partition",
                                              "--no-split-dlayer",
                                              "--seq-len",
                                              "--micro-batch",
                                              "--recompute-interval",
                                              "--recompute-grad-step",
                                              "--low-mem",
                                              "--attention-form",
                                              "--dtype",
                                              "--precision",
                                              "--grad-reduce-dtype",
                                              "--seed"};
// The members of kJobOptions that take no value. A new switch among the job options belongs in
// both lists: missing here, it would be expected to show a default.
const std::set<std::string> kJobSwitches = {"--no-split-dlayer", "--low-mem"};

// eval's: no backward, so nothing of recomputation, gradient reduction or the seed.
const std::vector<std::string> kEvalJobOptions = {
    "--tp",      "--pp",          "--virtual-stages", "--layout",         "--partition", "--no-split-dlayer",
    "--seq-len", "--micro-batch", "--low-mem",        "--attention-form", "--dtype",     "--precision"};

// The launcher's and the network's options, which every command running on ranks takes.
const std::vector<std::string> kLaunchOptions = {"--nnodes", "--node-rank",    "--master-addr", "--master-port",
                                                 "--iface",  "--rdzv-timeout", "--job-id",      "--timeout"};

// Takes its list by value and returns the extended copy, so the shared constants are never
// changed. --nproc and --threads are not among the launcher's options here, so each row that needs
// them names them itself.
std::vector<std::string> with_launch(std::vector<std::string> own) {
  own.insert(own.end(), kLaunchOptions.begin(), kLaunchOptions.end());
  return own;
}

// The model and parallel options of generate and bench generate (no sequence shape).
const std::vector<std::string> kGenerateJobOptions = {
    "--tp", "--pp", "--layout", "--partition", "--no-split-dlayer", "--attention-form", "--dtype", "--seed"};

// Adds the launcher's options as well, through with_launch, so a row must not wrap the result in
// with_launch again; the sets would hide the repetition.
std::vector<std::string> with_generate_job(std::vector<std::string> own) {
  own.insert(own.end(), kGenerateJobOptions.begin(), kGenerateJobOptions.end());
  return with_launch(own);
}

// Joins two lists where no helper fits: eval's row uses it with kEvalJobOptions, since with_job
// would also demand the recomputation, gradient reduction and seed options that eval does not
// take.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The job options and then the launcher's, for commands that take the full set. The two bench rows
// built with it still state their own defaults, as the shared list carries names and no values.
std::vector<std::string> with_job(std::vector<std::string> own) {
  own.insert(own.end(), kJobOptions.begin(), kJobOptions.end());
  return with_launch(own);
}

// Adds the two job switches to a command's own. With an empty argument, as for bench pack, the job
// switches are the whole answer.
std::set<std::string> with_job_switches(std::set<std::string> own) {
  own.insert(kJobSwitches.begin(), kJobSwitches.end());
  return own;
}

// Runs each command's help once, splits it with entries() and checks it in three ways: the set of
// names, whether each entry shows a value, and selected defaults. A command's new option therefore
// needs its name here, its place among the switches if it takes no value, and a default only if
// that value is worth pinning.
TEST(Help, EveryCommandListsEveryOptionWithItsDefault) {
  const std::vector<HelpCase> cases = {
      {{"train", "--help"},
       with_job({"--nproc",
                 "--threads",
                 "--model",
                 "--data",
                 "--data-format",
                 "--cache-dir",
                 "--resume",
                 "--tokenizer",
                 "--grad-accum",
                 "--steps",
                 "--lr",
                 "--min-lr",
                 "--warmup",
                 "--weight-decay",
                 "--beta1",
                 "--beta2",
                 "--eps",
                 "--clip-grad",
                 "--zero",
                 "--shuffle",
                 "--eval-data",
                 "--eval-fraction",
                 "--eval-every",
                 "--eval-batches",
                 "--save",
                 "--save-every",
                 "--keep-last",
                 "--background-save",
                 "--save-dtype",
                 "--json-log",
                 "--config",
                 "--print-config",
                 "--plot-every",
                 "--sample-every",
                 "--sample-prompt",
                 "--sample-tokens",
                 "--pack",
                 "--document-mask",
                 "--field",
                 "--append-eos",
                 "--no-append-eos",
                 "--overwrite",
                 "--override",
                 "--lora-rank",
                 "--lora-alpha",
                 "--lora-dropout",
                 "--lora-targets",
                 "--lora"}),
       with_job_switches({"--shuffle", "--background-save", "--print-config", "--pack", "--document-mask",
                          "--append-eos", "--no-append-eos", "--overwrite", "--override"}),
       {{"--seq-len", "256"},
        {"--lora-rank", "0"},
        {"--lora-alpha", "16"},
        {"--micro-batch", "1"},
        {"--grad-accum", "4"},
        {"--steps", "10"},
        {"--lr", "0.0003"},
        {"--beta2", "0.95"},
        {"--clip-grad", "1"},
        {"--attention-form", "cpu"},
        {"--recompute-interval", "0"},
        {"--data-format", "auto"},
        {"--keep-last", "0"},
        {"--zero", "0"},
        {"--precision", "fp32"},
        {"--grad-reduce-dtype", "float32"}}},
      {{"eval", "-h"},
       with_launch(
           cat({"--nproc", "--threads", "--model", "--data", "--data-format", "--tokenizer", "--field", "--append-eos",
                "--no-append-eos", "--cache-dir", "--lora", "--batches", "--skip-samples", "--logits", "--json"},
               kEvalJobOptions)),
       with_job_switches({"--json", "--append-eos", "--no-append-eos"}),
       {{"--seq-len", "256"}, {"--batches", "1"}}},
      // The benchmark's own defaults for the shared options.
      {{"bench", "train", "--help"},
       with_job({"--nproc", "--threads", "--preset", "--grad-accum", "--steps", "--warmup-steps", "--zero", "--profile",
                 "--compare-precision", "--weight-cast", "--lora-rank", "--compare-full"}),
       with_job_switches({"--compare-precision", "--compare-full"}),
       {{"--seq-len", "512"},
        {"--micro-batch", "4"},
        {"--grad-accum", "8"},
        {"--steps", "5"},
        {"--preset", "small"},
        {"--lora-rank", "0"}}},
      {{"bench", "pack", "--help"},
       with_job({"--nproc", "--threads", "--preset", "--grad-accum", "--steps", "--examples", "--prompt-min",
                 "--prompt-max", "--completion-min", "--completion-max", "--data", "--tokenizer"}),
       with_job_switches({}),
       {{"--seq-len", "512"}, {"--micro-batch", "4"}, {"--grad-accum", "2"}, {"--steps", "3"}, {"--preset", "small"}}},
      {{"generate", "--help"},
       with_generate_job({"--nproc", "--threads", "--model", "--prompt", "--prompt-ids", "--tokenizer", "--cache-dir",
                          "--lora", "--max-new-tokens", "--temperature", "--top-k", "--top-p", "--ignore-eos",
                          "--logits", "--recompute", "--ids"}),
       {"--no-split-dlayer", "--ignore-eos", "--recompute", "--ids"},
       {{"--max-new-tokens", "64"}, {"--temperature", "0"}, {"--top-k", "0"}, {"--top-p", "1"}}},
      {{"bench", "generate", "--help"},
       with_generate_job({"--nproc", "--threads", "--preset", "--batch", "--prompt-len", "--new-tokens", "--profile"}),
       {"--no-split-dlayer"},
       {{"--preset", "small"}, {"--batch", "1"}, {"--prompt-len", "128"}, {"--new-tokens", "128"}}},
      {{"bench", "gemm", "--help"},
       {"--size", "--shapes", "--preset", "--rows", "--tp", "--runs", "--threads", "--dtype"},
       {},
       {{"--size", "64,512,2048"}, {"--runs", "5"}, {"--dtype", "both"}, {"--preset", "small"}, {"--rows", "2048"}}},
      {{"bench", "attention", "--help"},
       {"--seq", "--iters", "--warmup", "--threads", "--dtype"},
       {},
       {{"--seq", "512,1024,2048"}, {"--iters", "7"}, {"--warmup", "2"}, {"--dtype", "float32"}}},
      {{"selftest-ranks", "--help"},
       with_launch({"--nproc", "--threads", "--fail-rank", "--fault", "--tp", "--steps", "--hold-s"}),
       {},
       {{"--hold-s", "0"}, {"--fault", "exit"}, {"--nnodes", "1"}, {"--node-rank", "0"}, {"--rdzv-timeout", "300"}}},
      {{"plot", "--help"},
       {"--out", "--log-loss", "--max-points", "--title"},
       {"--log-loss"},
       {{"--max-points", "2000"}}},
      {{"init", "--help"},
       {"--preset", "--config", "--tokenizer", "--vocab-size", "--out", "--seed", "--dtype", "--max-shard-size"},
       {},
       {{"--seed", "0"}, {"--max-shard-size", "5GB"}}},
      {{"merge", "--help"},
       {"--in", "--out", "--max-shard-size", "--model", "--lora"},
       {},
       {{"--max-shard-size", "5GB"}}},
      {{"tokenize", "--help"},
       {"--tokenizer", "--out", "--append-eos", "--field", "--threads", "--no-progress"},
       {"--append-eos", "--no-progress"},
       {{"--field", "text"}, {"--threads", "0"}}},
  };
  // A command whose help does not exit with 0 ends the whole test at the ASSERT, leaving the later
  // rows unchecked; the other checks report and go on.
  for (const auto& c : cases) {
    // Reads two arguments, so each row needs at least two: for a benchmark they are "bench" and
    // its name, for the others the command and its help flag.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::string out;
    ASSERT_EQ(vorlen(c.args, &out), 0) << out;
    // Asking rfind for position 0 tests the start of the output, so anything printed ahead of the
    // usage line fails too.
    EXPECT_EQ(out.rfind("usage: vorlen ", 0), 0u) << out;
    std::set<std::string> listed;
    for (const auto& [name, text] : entries(out)) {
      if (name.empty()) continue;
      listed.insert(name);
      // This looks in the raw entry, where line breaks remain. The marker "(default: " with its
      // closing space must therefore stay on one line of the help; a wrap straight after the colon
      // would count as showing no default.
      const bool shows = text.find("(default: ") != std::string::npos || text.find("(required)") != std::string::npos;
      // The equality works both ways: an option with a value must show a default or "(required)",
      // and a switch must show neither.
      EXPECT_EQ(shows, !c.switches.count(name)) << text;
    }
    // An option missing from the help and one the table does not know both fail. An old name
    // printed as an entry of its own would fail as well; aliases belong inside the entry of the
    // current name.
    EXPECT_EQ(listed, std::set<std::string>(c.options.begin(), c.options.end())) << out;
    // The closing parenthesis is part of the search: without it, an expected 1 would also be found
    // in "(default: 16)". The value is compared as text, so 0.0003 shown as 3e-4 would fail.
    for (const auto& [flag, value] : c.defaults)
      EXPECT_NE(entry(out, flag).find("(default: " + value + ")"), std::string::npos) << entry(out, flag);
  }
}

// Options renamed to say what they select keep their old names, and --attention-form says which
// attention call form each value builds.
TEST(Help, RenamedOptionsKeepTheirOldNames) {
  std::string out;
  ASSERT_EQ(vorlen({"train", "--help"}, &out), 0) << out;
  // Each part is sought in the joined text of the entry, so "cuda the packed key/value
  // flash-attention form" matches although the value and its description may stand in separate
  // columns or lines. Their order within the entry is not checked.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"--attention-form",
       {"also accepted as --device", "cuda the packed key/value flash-attention form",
        "cpu the fused-attention form of the NPU operator"}},
      {"--recompute-interval",
       {"also accepted as --activation-checkpoint-interval", "also accepted as --checkpoint-interval"}},
      {"--recompute-grad-step", {"also accepted as --checkpoint-grad-step"}},
  };
  for (const auto& [flag, parts] : cases)
    for (const auto& part : parts) EXPECT_NE(entry(out, flag).find(part), std::string::npos) << entry(out, flag);
}

// Shows that help wins over the rest of the command line. The exit status alone would not do,
// since a finished benchmark could also end with 0, so the output is searched for signs of results
// too.
TEST(Help, HelpRunsNothing) {
  std::string out;
  // Before the benchmark name, after it, and among other options: help, never a run.
  ASSERT_EQ(vorlen({"bench", "--help"}, &out), 0) << out;
  // The spaces on both sides make this a whole name at an indentation. The flags belong to
  // different benchmarks (--size to gemm, --iters to attention, --grad-accum to train), so the
  // help of plain "bench" has to cover several of them.
  for (const char* flag : {"--size", "--iters", "--preset", "--grad-accum", "--attention-form"})
    EXPECT_NE(out.find(std::string("  ") + flag + " "), std::string::npos) << flag << " missing in:\n" << out;
  // The model path /nonexistent would be an error if it were looked at before the help flag, and
  // the large step and token counts would make a real run slow enough to notice.
  for (const Args& args : std::vector<Args>{{"bench", "gemm", "--help"},
                                            {"bench", "train", "--steps", "100", "--help"},
                                            {"bench", "attention", "--seq", "4096", "-h"},
                                            {"bench", "generate", "--new-tokens", "500", "--help"},
                                            {"generate", "--model", "/nonexistent", "--prompt-ids", "1", "-h"},
                                            {"train", "--model", "/nonexistent", "--help"}}) {
    ASSERT_EQ(vorlen(args, &out), 0) << out;
    // The help texts themselves must stay free of these three strings, or this test fails without
    // anything having run.
    EXPECT_EQ(out.find("gflops="), std::string::npos) << out;
    EXPECT_EQ(out.find("fused_ms="), std::string::npos) << out;
    EXPECT_EQ(out.find("tokens_per_s="), std::string::npos) << out;
  }
  // Without a benchmark name and without a help flag, the usage text comes with status 2, where
  // "bench --help" above gives 0.
  EXPECT_EQ(vorlen({"bench"}, &out), 2) << out;
  EXPECT_NE(out.find("usage: vorlen bench <benchmark>"), std::string::npos) << out;
  EXPECT_EQ(vorlen({"bench", "matmul"}, &out), 2) << out;
  EXPECT_NE(out.find("unknown benchmark 'matmul'"), std::string::npos) << out;
}

// Values a field cannot hold, or its option does not allow, are usage errors naming the
// flag: never a silent wrap or a default in their place.
TEST(Help, BadValuesAreUsageErrorsNamingTheFlag) {
  // Many rows sit one past a ceiling, such as 4097 for 4096. Others would wrap in a narrower
  // field: 4294967298 is 2^32 + 2 and would become a plausible --tp 2 in 32 bits, and
  // 18446744073709551616 is 2^64, which would become seed 0. Messages name the flag as typed, so
  // --device is not reported as --attention-form. The --max-shard-size rows are the exception and
  // quote the size instead. With --model m and --data d, the bad value must be reported ahead of
  // any complaint about those paths.
  const std::vector<std::pair<Args, std::string>> cases = {
      // Every integer flag has a ceiling: past it, or past what the field holds, a usage error.
      {{"bench", "train", "--tp", "4294967298"}, "flag --tp must be at most 4096, got 4294967298"},
      {{"bench", "train", "--pp", "4097"}, "flag --pp must be at most 4096, got 4097"},
      {{"bench", "train", "--nproc", "5000"}, "flag --nproc must be at most 4096, got 5000"},
      {{"bench", "train", "--threads", "4097"}, "flag --threads must be at most 4096, got 4097"},
      {{"bench", "train", "--grad-accum", "4294967297"}, "flag --grad-accum must be at most 1048576"},
      {{"bench", "train", "--seq-len", "9223372036854775808"}, "flag --seq-len must be at most 16777216"},
      {{"bench", "train", "--micro-batch", "16777217"}, "flag --micro-batch must be at most 16777216"},
      {{"bench", "train", "--steps", "1048577"}, "flag --steps must be at most 1048576"},
      {{"bench", "train", "--warmup-steps", "4294967296"}, "flag --warmup-steps must be at most 1048576"},
      {{"bench", "train", "--activation-checkpoint-interval", "16777217"},
       "flag --activation-checkpoint-interval must be at most 16777216"},
      {{"bench", "train", "--checkpoint-grad-step", "16777217"},
       "flag --checkpoint-grad-step must be at most 16777216"},
      {{"bench", "train", "--partition", "0,2147483648,10"}, "flag --partition must be at most 2147483647"},
      {{"bench", "gemm", "--size", "32769"}, "flag --size must be at most 32768"},
      {{"bench", "gemm", "--runs", "1048577"}, "flag --runs must be at most 1048576"},
      {{"bench", "gemm", "--threads", "0"}, "flag --threads must be at least 1"},
      {{"bench", "attention", "--seq", "512,1048577"}, "flag --seq must be at most 1048576"},
      {{"bench", "attention", "--warmup", "1048577"}, "flag --warmup must be at most 1048576"},
      {{"train", "--model", "m", "--data", "d", "--steps", "1099511627777"},
       "flag --steps must be at most 1099511627776"},
      {{"train", "--model", "m", "--data", "d", "--warmup", "1099511627777"},
       "flag --warmup must be at most 1099511627776"},
      {{"train", "--model", "m", "--data", "d", "--eval-every", "1099511627777"}, "flag --eval-every must be at most"},
      {{"train", "--model", "m", "--data", "d", "--eval-batches", "1073741825"},
       "flag --eval-batches must be at most 1073741824"},
      {{"train", "--model", "m", "--data", "d", "--save-every", "1099511627777"}, "flag --save-every must be at most"},
      {{"train", "--model", "m", "--data", "d", "--keep-last", "1048577"}, "flag --keep-last must be at most 1048576"},
      {{"eval", "--model", "m", "--data", "d", "--skip-samples", "1125899906842625"},
       "flag --skip-samples must be at most 1125899906842624"},
      {{"selftest-ranks", "--hold-s", "86401"}, "flag --hold-s must be at most 86400"},
      {{"selftest-ranks", "--fail-rank", "4096"}, "flag --fail-rank must be at most 4095"},
      {{"merge", "--in", "a", "--out", "b", "--max-shard-size", "1e30"}, "size '1e30' must be at most 1e18 bytes"},
      {{"merge", "--in", "a", "--out", "b", "--max-shard-size", "0.5"}, "size '0.5' must be at least 1 byte"},
      {{"bench", "train", "--seed", "-1"}, "flag --seed must not be negative, got -1"},
      {{"bench", "train", "--seed", "18446744073709551616"}, "flag --seed must be at most 18446744073709551615"},
      {{"bench", "train", "--device", "gpu"}, "flag --device must be 'cpu', 'cuda' or 'npu', got 'gpu'"},
      {{"bench", "train", "--preset", "huge"}, "flag --preset must be 'tiny' or 'small', got 'huge'"},
      {{"bench", "train", "--steps", "0"}, "flag --steps must be at least 1, got 0"},
      {{"bench", "train", "--partition", "0,x,10"}, "flag --partition expects comma-separated integers, got '0,x,10'"},
      {{"bench", "train", "--checkpoint-interval", "-2"}, "flag --checkpoint-interval must not be negative"},
      {{"bench", "train", "--checkpoint-interval", "1", "--activation-checkpoint-interval", "1"},
       "flags --checkpoint-interval and --activation-checkpoint-interval set the same option"},
      {{"bench", "train", "--nproc", "2", "--nproc=2"}, "flag --nproc given twice"},
      {{"bench", "train", "--low-mem=1"}, "flag --low-mem takes no value"},
      {{"bench", "train", "extra"}, "unexpected argument 'extra'"},
      {{"bench", "gemm", "--size", "1x"}, "flag --size expects comma-separated integers, got '1x'"},
      {{"bench", "attention", "--seq", "512,0"}, "flag --seq must be at least 1, got 0"},
      {{"bench", "attention", "--iters", "-3"}, "flag --iters must be at least 1, got -3"},
      {{"eval", "--model", "m", "--data", "d", "--device", "tpu"}, "flag --device must be 'cpu', 'cuda' or 'npu'"},
      {{"eval", "--model", "m", "--data", "d", "--batches", "99999999999999999999"}, "flag --batches must be at most"},
      {{"train", "--model", "m", "--data", "d", "--micro-batch", "0"}, "flag --micro-batch must be at least 1, got 0"},
      {{"train", "--model", "m", "--data", "d", "--lr", "nan"}, "flag --lr expects a number, got 'nan'"},
      {{"selftest-ranks", "--hold-s", "-1"}, "flag --hold-s must not be negative"},
  };
  for (const auto& [args, message] : cases) {
    std::string out;
    // The status must be exactly 2: a value that slipped through and failed later at run time
    // would end with 1.
    EXPECT_EQ(vorlen(args, &out), 2) << args[0] << " " << args[1] << "\n" << out;
    // The message is sought as a part of the output, so rows may leave out its tail, such as the
    // ", got ..." after a ceiling.
    EXPECT_NE(out.find(message), std::string::npos) << out;
    // Each of these errors also has to point to the help; the quote and parenthesis after --help
    // are part of the expected wording, so rephrasing that hint breaks every row.
    EXPECT_NE(out.find("--help')"), std::string::npos) << out;
  }
}

}  // namespace
