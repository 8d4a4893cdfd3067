#include "vorlen/model/llama/memory_estimate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/tensors.h"
#include "vorlen/pipe/partition.h"

namespace vorlen::model::llama {

namespace {

enum class Kind { kEmbedding, kAttention, kMlp, kLayer, kHead };

// Per-unit figures on one tensor-parallel rank, in doubles so that no config overflows them.
struct UnitFigures {
  double params = 0;
  double act_per_token = 0;  // elements every micro-batch keeps per token until its backward
};

struct Shape {
  double H, I, V, Q, KV, tp;
  bool bias, tied;
};

UnitFigures figures(Kind k, const Shape& s) {
  const double attn_params =
      (s.Q + 2 * s.KV) * s.H / s.tp + s.H * s.Q / s.tp + s.H + (s.bias ? (s.Q + 2 * s.KV) / s.tp + s.H : 0.0);
  const double mlp_params = 3 * s.I * s.H / s.tp + s.H;
  // Kept for backward, at least (per token): attention: the input, the normalised input and
  // its statistics, queries, keys and values with their rotated copies and the rotary
  // products, the attention output and the projection's; MLP: input, normalised input, gate
  // and up, the activation and the product, the projection's output. At tp 1 on the tiny
  // preset this is 0.85 of the measured growth of the peak resident size per token.
  const double attn_act = 4 * s.H + 4 * (s.Q + s.KV) / s.tp;
  const double mlp_act = 3 * s.H + 4 * s.I / s.tp;
  switch (k) {
    case Kind::kEmbedding:
      return {s.V * s.H / s.tp, s.H};
    case Kind::kAttention:
      return {attn_params, attn_act};
    case Kind::kMlp:
      return {mlp_params, mlp_act};
    case Kind::kLayer:
      return {attn_params + mlp_params, attn_act + mlp_act};
    case Kind::kHead:
      return {s.H + (s.tied ? 0.0 : s.V * s.H / s.tp), s.H};
  }
  return {};
}

// What a pipeline unit's modules hold besides their tensors' data (module objects, parameter
// and buffer records, names): about 14 KiB per decoder half measured on LibTorch 1.13 (the
// peak resident size of a fused-layout evaluation grew by 174 MB from 2000 to 8000 layers of
// width 8). Counted so that a model of very many small layers is refused, not killed.
constexpr double kUnitBytes = 12 * 1024;

// A number from a one-line file such as memory.max; 0 for "max", absent or unreadable.
double read_limit(const char* path) {
  std::ifstream f(path);
  std::string text;
  if (!(f >> text)) return 0;
  char* end = nullptr;
  const double x = std::strtod(text.c_str(), &end);
  return end != text.c_str() && x > 0 ? x : 0;
}

}  // namespace

std::string format_bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int u = 0;
  while (bytes >= 1024 && u < 6) {
    bytes /= 1024;
    ++u;
  }
  char buf[64];
  if (u == 6 && bytes >= 1024)
    std::snprintf(buf, sizeof buf, "%.3g EiB", bytes);
  else
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return buf;
}

double available_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  double have = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0;
  for (const char* limit : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    const double x = read_limit(limit);
    if (x > 0 && (have == 0 || x < have)) have = x;
  }
  return have;
}

MemoryNeed estimate_memory(const ModelLayout& spec, const LlamaConfig& c, int world_size, int local_processes,
                           int64_t grad_accum, bool training, bool adapters_only) {
  const int tp = std::max(1, spec.tp()), pp = std::max(1, spec.pp());
  const double head_dim = static_cast<double>(c.head_dim());
  const Shape shape{static_cast<double>(c.hidden_size()),
                    static_cast<double>(c.intermediate_size()),
                    static_cast<double>(c.vocab_size()),
                    static_cast<double>(c.num_attention_heads()) * head_dim,
                    static_cast<double>(c.num_key_value_heads()) * head_dim,
                    static_cast<double>(tp),
                    c.attention_bias(),
                    c.tie_word_embeddings()};
  const int64_t L = std::max<int64_t>(1, c.num_hidden_layers());
  const bool split = spec.split_layers();
  const double S = static_cast<double>(spec.seq_len()), tokens = S * static_cast<double>(spec.micro_batch());
  const double bytes = spec.dtype() == "bfloat16" ? 2 : 4;
  const int64_t units = (split ? 2 * L : L) + 2;
  // Rotary tables are built for max(S, max_position_embeddings) rows of the head width.
  const double rotary_rows = std::max(S, static_cast<double>(c.max_position_embeddings()));

  // The stage boundaries the job will use: given, or balanced by work as the model does. A
  // config too large for integer work counts cannot fit anywhere: it gets equal stages.
  std::vector<int64_t> parts = spec.partition();
  if (parts.empty()) {
    const double work =
        static_cast<double>(L) * (figures(Kind::kLayer, shape).params * tp + S * shape.Q) + shape.V * shape.H;
    if (work < 1e17 && units >= pp) {
      const auto p = pipe::partition_balanced(unit_work(c, spec.seq_len(), split), pp);
      parts.assign(p.begin(), p.end());
    } else {
      for (int s = 0; s <= pp; ++s) parts.push_back(units * s / pp);
    }
  }

  std::vector<RankMemory> stages;
  for (int s = 0; s < pp && s + 1 < static_cast<int>(parts.size()); ++s) {
    double params = 0, kept = 0, largest_unit = 0, inputs = 0, attention_units = 0, stage_units = 0;
    bool attention = false, head = false;
    const int64_t a = parts[static_cast<size_t>(s)], b = parts[static_cast<size_t>(s) + 1];
    // Units of a kind repeat: count each kind once and multiply (a million layers stay cheap).
    for (Kind k : {Kind::kEmbedding, Kind::kAttention, Kind::kMlp, Kind::kLayer, Kind::kHead}) {
      int64_t n = 0;
      if (k == Kind::kEmbedding || k == Kind::kHead) {
        const int64_t u = k == Kind::kEmbedding ? 0 : units - 1;
        n = u >= a && u < b ? 1 : 0;
      } else if (k == Kind::kLayer) {
        n = split ? 0 : std::max<int64_t>(0, std::min(b, units - 1) - std::max<int64_t>(a, 1));
      } else if (split) {
        // Attention halves sit at odd units, MLP halves at even ones, in [1, units - 1).
        const int64_t lo = std::max<int64_t>(a, 1), hi = std::min(b, units - 1);
        const int64_t odd = hi / 2 - lo / 2;  // odd units in [lo, hi)
        n = hi <= lo ? 0 : (k == Kind::kAttention ? odd : (hi - lo) - odd);
      }
      if (n == 0) continue;
      const UnitFigures f = figures(k, shape);
      params += static_cast<double>(n) * f.params;
      kept += static_cast<double>(n) * f.act_per_token;
      inputs += static_cast<double>(n) * shape.H;
      largest_unit = std::max(largest_unit, f.act_per_token);
      attention = attention || k == Kind::kAttention || k == Kind::kLayer;
      if (k == Kind::kAttention || k == Kind::kLayer) attention_units += static_cast<double>(n);
      stage_units += static_cast<double>(n);
      head = head || k == Kind::kHead;
    }
    RankMemory m;
    m.weights = params * bytes;
    // The logits in fp32: training keeps them, the log-probabilities and their gradient;
    // evaluation the logits and the log-probabilities.
    const double logits = head ? tokens * shape.V / tp * 4 * (training ? 3 : 2) : 0;
    // A fused stage has one rotary embedding and one mask; the per-layer layout one of each per
    // attention layer. A table is built from float32 angles of half its width, so its
    // construction briefly needs 1.5 tables more.
    const double rotaries = spec.fused() ? (attention ? 1.0 : 0.0) : attention_units;
    const double table = rotary_rows * head_dim * 4;
    m.tables = rotaries * 2 * table + (rotaries > 0 ? 1.5 * table : 0.0) +
               (spec.attention_form() != "cuda" ? rotaries * S * S : 0.0) + stage_units * kUnitBytes;
    if (training) {
      m.gradients = adapters_only ? 0 : params * bytes;
      m.optimizer = adapters_only ? 0 : 2 * params * bytes;
      const int interval = spec.recompute_interval();
      // Checkpointed chunks keep only their inputs, and one chunk is recomputed at a time.
      const double per_micro_batch = interval > 0 ? inputs + largest_unit * interval : kept;
      const double in_flight = static_cast<double>(std::min<int64_t>(std::max<int64_t>(1, grad_accum), pp - s));
      m.activations = in_flight * tokens * std::min(kept, per_micro_batch) * bytes + logits;
    } else {
      m.activations = tokens * (shape.H + largest_unit) * bytes + logits;
    }
    stages.push_back(m);
  }

  MemoryNeed need;
  const int per_stage = std::max(1, world_size / pp);  // tp x dp ranks hold each stage
  need.local_processes = std::max(1, std::min(local_processes, world_size));
  // Every rank when all are here; otherwise as many of the lightest.
  std::vector<std::pair<double, int>> by_size;
  for (const auto& m : stages) by_size.push_back({m.total(), per_stage});
  std::sort(by_size.begin(), by_size.end());
  int left = need.local_processes;
  for (const auto& [total, count] : by_size) {
    const int n = std::min(left, count);
    need.bytes += n * total;
    left -= n;
  }
  for (const auto& m : stages)
    if (m.total() > need.largest.total()) need.largest = m;
  return need;
}

void check_memory(const ModelLayout& spec, const LlamaConfig& config, int world_size, int local_processes,
                  int64_t grad_accum, bool training, bool adapters_only) {
  const double have = available_memory();
  if (have <= 0) return;
  const MemoryNeed need =
      estimate_memory(spec, config, world_size, local_processes, grad_accum, training, adapters_only);
  if (need.bytes <= have) return;
  const RankMemory& r = need.largest;
  std::string parts = str_cat("weights ", format_bytes(r.weights));
  if (training && !adapters_only)
    parts += str_cat(", gradients ", format_bytes(r.gradients), ", AdamW moments ", format_bytes(r.optimizer));
  parts +=
      str_cat(", activations ", format_bytes(r.activations), " for `seq_len` ", spec.seq_len(), " x `micro_batch` ",
              spec.micro_batch(), ", rotary tables, masks and module state ", format_bytes(r.tables));
  throw ValueError(str_cat("not enough memory: the job needs at least ", format_bytes(need.bytes), " on this machine (",
                           need.local_processes, need.local_processes == 1 ? " process" : " processes",
                           "; the largest rank: ", parts, "), but the machine has ", format_bytes(have),
                           ": use a shorter `seq_len`, a smaller `micro_batch`, `recompute_interval`, more pipeline or "
                           "tensor-parallel ranks, or more machines"));
}

double checkpoint_memory(const LlamaConfig& c, double element_bytes) {
  double total = 0, largest = 0;
  for (const auto& row : llama_tensor_rows()) {
    if (!has_tensor(row, c)) continue;
    double n = 1;
    for (int64_t d : full_shape(row, c)) n *= static_cast<double>(d);
    total += (row.per_layer() ? static_cast<double>(c.num_hidden_layers()) : 1.0) * n;
    largest = std::max(largest, n);
  }
  return total * element_bytes + 2 * largest * 4;
}

void check_checkpoint_memory(const LlamaConfig& config, double element_bytes, const std::string& operation) {
  const double have = available_memory();
  if (have <= 0) return;
  const double need = checkpoint_memory(config, element_bytes);
  if (need <= have) return;
  throw ValueError(str_cat("not enough memory: ", operation, " holds the whole model (", model_parameters(config),
                           " parameters) and needs at least ", format_bytes(need), ", but the machine has ",
                           format_bytes(have)));
}

}  // namespace vorlen::model::llama
