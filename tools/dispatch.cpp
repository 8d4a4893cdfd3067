/*
 * Turns the argument list into one command call and its exit status. Help is tried first, then the
 * version, then the command names; a name that matches none ends in a usage error with a
 * suggestion. Exceptions a command lets out become an exit status through report_error().
 */
#include <iostream>

#include "tools/commands.h"
#include "tools/error_report.h"
#include "tools/exit_status.h"
#include "tools/options.h"
#include "vorlen/common/utf8.h"

namespace vorlen::tools {
namespace {

const char* kUsage =
    "usage: vorlen <command> [options]\n"
    "commands:\n"
    "  init      write a fresh Hugging Face checkpoint from a preset or a config file\n"
    "  train     fine-tune a Hugging Face checkpoint with tensor/pipeline/data parallelism\n"
    "  eval      the loss of a checkpoint on data, optionally dumping logits\n"
    "  generate  the model's continuation of prompts (text or token ids), with a key/value cache\n"
    "  merge     turn the per-rank shards training saved into one Hugging Face checkpoint\n"
    "  tokenize  text or JSONL files into a .npy of token ids with a Hugging Face tokenizer\n"
    "  plot      loss, learning rate, throughput and memory curves of runs' JSON logs (HTML or SVG)\n"
    "  bench     throughput against this machine's own limits (gemm, attention, train, generate)\n"
    "Run 'vorlen <command> --help' for a command's options; --version prints the version.\n";

// Used only to suggest a name for a mistyped command. The chain of tests in dispatch() does the
// choosing, so a new command needs an entry in both, and in kUsage if users are to see it.
const std::vector<std::string> kCommands = {"init",     "train", "eval",  "generate",      "merge",
                                            "tokenize", "plot",  "bench", "selftest-ranks"};

// --version anywhere before "--": the version, whatever else the arguments say.
bool wants_version(const Args& args) {
  for (const auto& a : args) {
    // Arguments after "--" are left to the command: "generate -- --version" still reaches
    // cmd_generate.
    if (a == "--") return false;
    if (a == "--version") return true;
  }
  return false;
}

}  // namespace

int dispatch(const Args& args) {
  // The empty test must come first, since args[0] does not exist then. No arguments print the same
  // help but return the usage status.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::cout << kUsage << "\n" << kExitStatusHelp;
    return args.empty() ? kExitUsage : kExitOk;
  }
  const std::string& cmd = args[0];
  const Args rest(args.begin() + 1, args.end());
  // Tested before the command runs, so "train --version" trains nothing, and even an unknown
  // command with --version succeeds.
  if (cmd == "version" || wants_version(args)) {
    std::cout << "vorlen " << VORLEN_VERSION << "\n";
    return kExitOk;
  }
  // The mapping of errors to exit statuses (exit_status.h); a rank's own is in the launcher.
  try {
    if (cmd == "init") return cmd_init(rest);
    if (cmd == "train") return cmd_train(rest);
    if (cmd == "eval") return cmd_eval(rest);
    if (cmd == "merge") return cmd_merge(rest);
    if (cmd == "tokenize") return cmd_tokenize(rest);
    if (cmd == "generate") return cmd_generate(rest);
    if (cmd == "plot") return cmd_plot(rest);
    if (cmd == "bench") return cmd_bench(rest);
    if (cmd == "selftest-ranks") return cmd_selftest_ranks(rest);
  } catch (...) {
    // Must stay inside the handler: report_error() rethrows the exception being handled to learn
    // its type.
    return report_error(cmd);
  }
  // Reached only when no name matched, as each branch above returns or throws.
  const std::string guess = nearest_name(cmd, kCommands);
  std::cerr << "vorlen: unknown command '" << escape_invalid_utf8(cmd) << "'"
            << (guess.empty() ? "" : " (did you mean '" + guess + "'?)") << "\n"
            << kUsage;
  return kExitUsage;
}

}  // namespace vorlen::tools
