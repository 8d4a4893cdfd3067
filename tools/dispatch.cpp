#include <iostream>

#include "tools/commands.h"
#include "tools/error_report.h"
#include "tools/options.h"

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
    "  --version\n"
    "Run 'vorlen <command> --help' for a command's options.\n";

}  // namespace

int dispatch(const Args& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  const std::string& cmd = args[0];
  const Args rest(args.begin() + 1, args.end());
  try {
    if (cmd == "--version" || cmd == "version") {
      std::cout << "vorlen " << VORLEN_VERSION << "\n";
      return 0;
    }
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
    return report_error(cmd);
  }
  std::cerr << "vorlen: unknown command '" << cmd << "'\n" << kUsage;
  return 2;
}

}  // namespace vorlen::tools
