// vorlen bench pack: how much of each training step instruction data fills, one padded example
// per sequence against packed sequences, on a corpus of short examples, with the step time
// and tokens/s of both layouts measured in one run (steps alternating on one model).
//
//   filled  = example tokens per step / (B x M x dp x S): the rest is padding;
//   counted = targets the loss counts per step / (B x M x dp x S) (completions only).
// The corpus is synthetic (prompt and completion lengths drawn uniformly from the given ranges,
// random ids), or --data FILE.jsonl with --tokenizer DIR.
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <chrono>
#include <iostream>
#include <random>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/launcher.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/activation_tuple.h"
#include "vorlen/model/llama/init.h"
#include "vorlen/pipe/engine.h"
#include "vorlen/text/chat_format.h"
#include "vorlen/text/tokenizer.h"
#include "vorlen/train/instruction_data.h"

namespace vorlen::tools {

namespace ps = core::parallel_state;

namespace {

// Runs as the default initializer of BenchPackOptions::job, because the layout is configured
// through setter calls. Without layout options a micro-batch is 4 rows of 512 positions, 2048 in
// all.
ModelLayout pack_job() {
  ModelLayout j;
  j.seq_len(512);
  j.micro_batch(4);
  return j;
}

struct BenchPackOptions {
  LaunchOptions launch;
  std::string preset = "small";
  ModelLayout job = pack_job();
  int grad_accum = 2;
  int steps = 3;
  int64_t examples = 4000;
  // Both ends of each range are inclusive, and equal ends give a fixed length. With the defaults
  // an example has from 8 + 8 = 16 to 64 + 96 = 160 tokens.
  int64_t prompt_min = 8, prompt_max = 64, completion_min = 8, completion_max = 96;
  std::string data, tokenizer;
};

// Examples of random ids: a prompt (not counted) and a completion (counted).
std::vector<text::InstructionExample> synthetic(const BenchPackOptions& o, int64_t vocab) {
  // The fixed seed makes every process that runs this with the same options build the same corpus
  // in the same order. bench relies on that: replicas pick their rows by index alone and exchange
  // no data.
  std::mt19937_64 rng(17);
  // The distribution requires lo <= hi; cmd_bench_pack rejects reversed ranges before the
  // benchmark runs.
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  std::vector<text::InstructionExample> out;
  for (int64_t i = 0; i < o.examples; ++i) {
    text::InstructionExample e;
    const int64_t p = uniform(o.prompt_min, o.prompt_max), c = uniform(o.completion_min, o.completion_max);
    for (int64_t t = 0; t < p + c; ++t) {
      e.ids.push_back(static_cast<text::TokenId>(uniform(0, vocab - 1)));
      // One flag per id, so ids and counts stay the same length: p = 2, c = 3 gives 0 0 1 1 1.
      e.counts.push_back(t >= p ? 1 : 0);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// One way of laying out the corpus, with its own measurements. Only timed steps add to step_s and
// the three counters, so the warm-up leaves them at zero.
struct Layout {
  const char* name;
  train::SampleBatch rows;
  train::LayoutStats stats;
  std::vector<double> step_s;
  int64_t filled = 0, counted = 0, positions = 0;  // over the timed steps, this replica
};

// Lays the same examples out twice, trains one model on both layouts in turn, and reports how full
// the steps were and how fast they ran. The counters stay local to the replica; no reduction over
// ranks takes place.
int bench(const BenchPackOptions& o) {
  const ModelLayout& spec = o.job;
  const auto base = preset_config(o.preset);
  const std::vector<text::InstructionExample> examples =
      o.data.empty() ? synthetic(o, base.vocab_size())
                     : train::read_instruction_examples(o.data, text::Tokenizer::load(o.tokenizer),
                                                        text::ChatFormat::load(o.tokenizer), base.vocab_size());
  const int64_t B = spec.micro_batch(), S = spec.seq_len(), M = o.grad_accum;
  const int64_t D = ps::get_data_parallel_world_size(), d = ps::get_data_parallel_rank();
  std::vector<Layout> layouts;
  // Padded comes first and packed second; the final ratio indexes rates by this order.
  for (bool pack : {false, true}) {
    Layout l{pack ? "packed" : "padded", {}, {}, {}, 0, 0, 0};
    l.rows = train::lay_out_examples(examples, S, pack, &l.stats);
    layouts.push_back(std::move(l));
  }
  auto model = build_model(spec, base);
  // Both layouts go through this one engine, so they share weights and optimizer state and differ
  // only in the rows they feed.
  pipe::PipelineEngine engine(model, pipe::EngineOptions().micro_batches(M).lr(1e-4).clip_grad(1.0));
  // Runs step k on one layout. The engine gets its data through the inputs callback, which also
  // does the counting, so the counters grow by one micro-batch per call.
  auto step = [&](Layout& l, int64_t k, bool timed) {
    const int64_t n = l.stats.rows;
    auto inputs = [&](int m) {
      // Gives each step, replica and micro-batch its own block of B consecutive rows. With D = 2,
      // M = 2, B = 4, step 1 on replica 1 starts micro-batch 0 at ((1 * 2 + 1) * 2 + 0) * 4 = 24
      // and micro-batch 1 at 28.
      const int64_t first = ((k * D + d) * M + m) * B;
      // Wraps past the last row, so a layout with few rows repeats them: with n = 10, a block
      // starting at 8 reads rows 8, 9, 0, 1. The two layouts wrap at different points, since n is
      // the layout's own row count.
      at::Tensor index = (at::arange(B, at::kLong) + first).remainder(n);
      if (timed)
        for (int64_t i = 0; i < B; ++i) {
          const int64_t r = index[i].item<int64_t>();
          l.filled += l.stats.row_tokens[static_cast<size_t>(r)];
          // Positions whose target is kIgnoreIndex do not enter the loss, so the remaining ones
          // are the counted targets of this row.
          l.counted += (l.rows.targets[r] != model::llama::kIgnoreIndex).sum().item<int64_t>();
          l.positions += S;
        }
      // A layout without explicit positions passes on an undefined tensor, which cannot be
      // indexed.
      return stage_inputs(spec, l.rows.inputs.index_select(0, index), l.rows.targets.index_select(0, index),
                          l.rows.positions.defined() ? l.rows.positions.index_select(0, index) : at::Tensor());
    };
    const auto t0 = std::chrono::steady_clock::now();
    engine.train_batch(inputs);
    if (timed) l.step_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  // Warm-up takes k = 0 and timed steps start at k = 1, so timed steps read the warm-up's rows
  // only after wrapping round.
  for (auto& l : layouts) step(l, 0, false);  // warm-up
  for (int k = 1; k <= o.steps; ++k)
    for (auto& l : layouts) step(l, k, true);

  say0(str_cat("corpus examples=", examples.size(), o.data.empty() ? " (synthetic)" : str_cat(" (", o.data, ")"),
               " seq_len=", S, " micro_batch=", B, " grad_accum=", M, " dp=", D, " preset=", o.preset));
  std::vector<double> rates;
  for (auto& l : layouts) {
    double total = 0;
    for (double s : l.step_s) total += s;
    // The divisor is nonzero because --steps has a minimum of 1.
    const double step_s = total / static_cast<double>(l.step_s.size());
    const double filled = static_cast<double>(l.filled) / static_cast<double>(l.positions);
    const double counted = static_cast<double>(l.counted) / static_cast<double>(l.positions);
    // Scales this replica's tokens by the replica count, taking the others to be about as full.
    // With 3072 filled tokens in 6 s and D = 2 this gives 1024 tokens/s.
    const double tokens_per_s = static_cast<double>(l.filled) * static_cast<double>(D) / total;
    rates.push_back(tokens_per_s);
    // data_filled comes from the layout's statistics, step_filled only from rows drawn in timed
    // steps, so the two can differ when the steps do not cover the rows evenly.
    say0(str_cat("layout ", l.name, " rows=", l.stats.rows, " data_filled=", num(l.stats.filled(), "%.3f"),
                 " step_filled=", num(filled, "%.3f"), " step_counted=", num(counted, "%.3f"),
                 " step_s=", num(step_s, "%.3f"), " (mean of ", o.steps, ") example_tokens_per_s=", num(tokens_per_s),
                 " counted_tokens_per_s=", num(static_cast<double>(l.counted) * static_cast<double>(D) / total)));
  }
  say0(str_cat("compare packed/padded example_tokens_per_s=", num(rates[1] / rates[0], "%.2f"),
               " (steps alternating in one process)"));
  return 0;
}

const OptionTable<BenchPackOptions>& bench_pack_options() {
  // Built on the first call and kept for the life of the process, so callers may hold the returned
  // reference.
  static const OptionTable<BenchPackOptions> table = [] {
    using O = BenchPackOptions;
    OptionTable<O> t("vorlen bench pack [options]",
                     "Instruction data padded (one example per sequence) against packed: the share of\n"
                     "each step holding example tokens and counted targets, and tokens/s of both.");
    t.include(&O::launch, launch_options());
    t.section("benchmark");
    t.value("preset", &O::preset, "tiny|small", "the model").choices({{"tiny", ""}, {"small", ""}});
    t.value("grad-accum", &O::grad_accum, "M", "micro-batches per step").min(1).max(1 << 20);
    t.value("steps", &O::steps, "N", "timed steps of each layout").min(1).max(1 << 20);
    t.value("examples", &O::examples, "N", "synthetic examples").min(1).max(int64_t(1) << 30);
    t.value("prompt-min", &O::prompt_min, "N", "synthetic prompt tokens, at least").min(1).max(1 << 20);
    t.value("prompt-max", &O::prompt_max, "N", "synthetic prompt tokens, at most").min(1).max(1 << 20);
    t.value("completion-min", &O::completion_min, "N", "synthetic completion tokens, at least").min(1).max(1 << 20);
    t.value("completion-max", &O::completion_max, "N", "synthetic completion tokens, at most").min(1).max(1 << 20);
    t.value("data", &O::data, "FILE", "instruction JSONL instead of the synthetic corpus").default_text("none");
    t.value("tokenizer", &O::tokenizer, "DIR", "the tokenizer (and chat template) of --data").default_text("none");
    t.include(&O::job, layout_options());
    return t;
  }();
  return table;
}

}  // namespace

std::string bench_pack_help() { return bench_pack_options().help(); }

int cmd_bench_pack(const Args& args) {
  const auto& table = bench_pack_options();
  // Checked before parsing, so help is printed even when the other arguments would be rejected.
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const BenchPackOptions o = table.parse(args);
  return run_distributed({"bench pack", table.without(args, launcher_only_options()), o.launch,
                          [&](int world) {
                            // True when exactly one of the two is given; both or neither pass.
                            if (o.data.empty() != o.tokenizer.empty())
                              throw UsageError("--data and --tokenizer go together");
                            if (o.prompt_min > o.prompt_max || o.completion_min > o.completion_max)
                              throw UsageError("a synthetic length range has its minimum above its maximum");
                            validate_job(o.job, preset_config(o.preset), world, o.grad_accum);
                            check_memory(o.job, preset_config(o.preset), world, o.grad_accum, true);
                          },
                          [&] { return bench(o); }});
}

}  // namespace vorlen::tools
