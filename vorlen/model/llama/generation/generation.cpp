// The cached decoding loop, its stage runner and the sampling of the next token.
#include "vorlen/model/llama/generation/generation.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/build.h"
#include "vorlen/model/llama/generation/kv_cache.h"
#include "vorlen/model/llama/layers/head.h"
#include "vorlen/model/llama/layers/rotary_embedding.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/stages/fused_stages.h"
#include "vorlen/pipe/engine.h"

namespace vorlen::model::llama::generation {

namespace ps = core::parallel_state;
namespace tp = core::tensor_parallel;

// ---- key/value cache ----------------------------------------------------------------------

KVCache KVCache::allocate(const ParallelAttention& attn, int64_t rows, int64_t slots, c10::ScalarType dtype) {
  const auto options = at::TensorOptions().dtype(dtype).device(ps::current_device());
  const std::vector<int64_t> shape = {rows, attn.n_local_kv_heads, slots, attn.head_dim};
  return KVCache{at::zeros(shape, options), at::zeros(shape, options)};
}

namespace {

// Rotate-half rotary embedding of x [B, n, heads, D] by rows c, s [B, n, 1, D/2]:
// [x1 c - x2 s, x2 c + x1 s] for the two halves x1, x2 of the head.
at::Tensor rotate(const at::Tensor& x, const at::Tensor& c, const at::Tensor& s) {
  const int64_t half = x.size(-1) / 2;
  at::Tensor x1 = x.narrow(-1, 0, half), x2 = x.narrow(-1, half, half);
  return at::cat({x1 * c - x2 * s, x2 * c + x1 * s}, -1);
}

}  // namespace

namespace {

// Decoding steps of at most this many slots run the fused loop below; longer ones (prefill)
// run batched products.
constexpr int64_t kFusedSlots = 4;

float dot(const float* a, const float* b, int64_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The attention of a short decoding step in one pass per (row, kv head), with no tensor made
// along the way: the step's keys (rotated) and values written into the cache in place, each
// query head rotated, scored against the cache's first `used` slots with the mask, the
// softmax and the weighted sum of values in float32, written into out [B, n, nq D].
// qkv [B, n, (nq + 2 nkv) D] contiguous, cos/sin [B, n, D/2], hidden [B, n, used] bool.
template <class E>
void fused_step(const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin, const at::Tensor& hidden,
                KVCache& cache, int64_t start, int64_t nq, int64_t nkv, int64_t D, const at::Tensor& out) {
  const int64_t B = qkv.size(0), n = qkv.size(1), W = qkv.size(2), G = nq / nkv, half = D / 2, used = start + n;
  const int64_t T = cache.k.size(2);
  const E* in = qkv.data_ptr<E>();
  const at::Tensor c32 = cos.to(at::kFloat).contiguous(), s32 = sin.to(at::kFloat).contiguous();
  const float *cp = c32.data_ptr<float>(), *sp = s32.data_ptr<float>();
  const at::Tensor mask = hidden.contiguous();
  const bool* hp = mask.data_ptr<bool>();
  E *kc = cache.k.data_ptr<E>(), *vc = cache.v.data_ptr<E>();
  E* o = out.data_ptr<E>();
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  // Rotate-half: [x1 c - x2 s, x2 c + x1 s] for the halves x1, x2 of a head.
  auto rotate_into = [&](const E* x, const float* c, const float* s, float* y) {
    for (int64_t j = 0; j < half; ++j) {
      const float x1 = static_cast<float>(x[j]), x2 = static_cast<float>(x[j + half]);
      y[j] = x1 * c[j] - x2 * s[j];
      y[j + half] = x2 * c[j] + x1 * s[j];
    }
  };
  // Every (row, kv head) writes its own cache slots first: the scores of that head read them.
  at::parallel_for(0, B * nkv, 1, [&](int64_t t0, int64_t t1) {
    std::vector<float> key(static_cast<size_t>(D)), q(static_cast<size_t>(D)), acc(static_cast<size_t>(D));
    std::vector<float> kf(static_cast<size_t>(used * D)), vf(static_cast<size_t>(used * D));
    std::vector<float> p(static_cast<size_t>(used));
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t b = t / nkv, h = t % nkv;
      E* kh = kc + (b * nkv + h) * T * D;
      E* vh = vc + (b * nkv + h) * T * D;
      for (int64_t i = 0; i < n; ++i) {
        const E* row = in + (b * n + i) * W;
        const float *c = cp + (b * n + i) * half, *s = sp + (b * n + i) * half;
        rotate_into(row + (nq + h) * D, c, s, key.data());
        for (int64_t j = 0; j < D; ++j) kh[(start + i) * D + j] = static_cast<E>(key[j]);
        std::copy(row + (nq + nkv + h) * D, row + (nq + nkv + h + 1) * D, vh + (start + i) * D);
      }
      // The head's keys and values in float32 once, for its G n query rows.
      for (int64_t j = 0; j < used * D; ++j) kf[j] = static_cast<float>(kh[j]), vf[j] = static_cast<float>(vh[j]);
      for (int64_t i = 0; i < n; ++i) {
        const E* row = in + (b * n + i) * W;
        const float *c = cp + (b * n + i) * half, *s = sp + (b * n + i) * half;
        const bool* m = hp + (b * n + i) * used;
        for (int64_t g = 0; g < G; ++g) {
          const int64_t head = h * G + g;
          rotate_into(row + head * D, c, s, q.data());
          float mx = -std::numeric_limits<float>::infinity();
          for (int64_t j = 0; j < used; ++j) {
            p[j] = m[j] ? -std::numeric_limits<float>::infinity() : scale * dot(q.data(), kf.data() + j * D, D);
            mx = std::max(mx, p[j]);
          }
          float sum = 0;
          for (int64_t j = 0; j < used; ++j) sum += (p[j] = m[j] ? 0.0f : std::exp(p[j] - mx));
          std::fill(acc.begin(), acc.end(), 0.0f);
          for (int64_t j = 0; j < used; ++j) {
            if (p[j] == 0.0f) continue;
            const float* vj = vf.data() + j * D;
            for (int64_t e = 0; e < D; ++e) acc[e] += p[j] * vj[e];
          }
          E* dst = o + (b * n + i) * nq * D + head * D;
          for (int64_t e = 0; e < D; ++e) dst[e] = static_cast<E>(acc[e] / sum);
        }
      }
    }
  });
}

}  // namespace

at::Tensor cached_attention(ParallelAttention& a, const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                            const at::Tensor& hidden, KVCache& cache, int64_t start) {
  const int64_t B = x.size(0), n = x.size(1), D = a.head_dim;
  const int64_t nq = a.n_local_heads, nkv = a.n_local_kv_heads, G = nq / nkv, used = start + n;
  if (used > cache.k.size(2))
    throw ValueError(
        str_cat("key/value cache of ", cache.k.size(2), " slots cannot take slots [", start, ", ", used, ")"));
  at::Tensor qkv = a.qkv_proj->forward(x).first;  // [B, n, (Q + 2 KV)/tp] laid out [q | k | v]
  const auto t = qkv.scalar_type();
  if (n <= kFusedSlots && qkv.device().is_cpu() && (t == at::kFloat || t == at::kBFloat16) &&
      cache.k.scalar_type() == t && cache.k.is_contiguous() && cache.v.is_contiguous() && D % 2 == 0) {
    at::Tensor c = qkv.contiguous(), out = at::empty({B, n, nq * D}, qkv.options());
    if (t == at::kBFloat16)
      fused_step<c10::BFloat16>(c, cos, sin, hidden, cache, start, nq, nkv, D, out);
    else
      fused_step<float>(c, cos, sin, hidden, cache, start, nq, nkv, D, out);
    return a.o_proj->forward(out).first;
  }
  at::Tensor q = qkv.narrow(-1, 0, a.q_size).view({B, n, nq, D});
  at::Tensor k = qkv.narrow(-1, a.q_size, a.kv_size).view({B, n, nkv, D});
  at::Tensor v = qkv.narrow(-1, a.q_size + a.kv_size, a.kv_size).view({B, n, nkv, D});
  at::Tensor c = cos.unsqueeze(2), s = sin.unsqueeze(2);
  q = rotate(q, c, s);
  cache.k.narrow(2, start, n).copy_(rotate(k, c, s).transpose(1, 2));
  cache.v.narrow(2, start, n).copy_(v.transpose(1, 2));
  at::Tensor keys = cache.k.narrow(2, 0, used), values = cache.v.narrow(2, 0, used);  // [B, NKV/tp, used, D]

  // The G query heads of kv head h (query head h G + g) attend as one block of G n rows:
  // q [B, n, NKV, G, D] -> [B, NKV, G n, D], scores [B, NKV, G n, used].
  at::Tensor qg = q.view({B, n, nkv, G, D}).permute({0, 2, 3, 1, 4}).reshape({B, nkv, G * n, D});
  const bool low = x.scalar_type() != at::kFloat && x.scalar_type() != at::kDouble;
  if (low) {
    qg = qg.to(at::kFloat);
    keys = keys.to(at::kFloat);
    values = values.to(at::kFloat);
  }
  // One decoding position: products of G rows with the cache, which a batched matrix product
  // would run as B NKV/tp tiny products one after another; as broadcast element-wise products
  // and sums they are single passes over the cache.
  const bool one = n == 1;
  at::Tensor scores = one ? (qg.unsqueeze(3) * keys.unsqueeze(2)).sum(-1) : at::matmul(qg, keys.transpose(-1, -2));
  scores.mul_(1.0 / std::sqrt(static_cast<double>(D)));
  at::Tensor m = hidden.view({B, 1, 1, n, used}).expand({B, nkv, G, n, used}).reshape({B, nkv, G * n, used});
  scores.masked_fill_(m, -std::numeric_limits<double>::infinity());
  at::Tensor p = at::softmax(scores, -1);
  at::Tensor out = one ? (p.unsqueeze(-1) * values.unsqueeze(2)).sum(-2) : at::matmul(p, values);  // [B, NKV, G n, D]
  out = out.view({B, nkv, G, n, D}).permute({0, 3, 1, 2, 4}).reshape({B, n, nq * D});
  if (low) out = out.to(x.scalar_type());
  return a.o_proj->forward(out).first;
}

// ---- sampling -----------------------------------------------------------------------------

void check_sampling(const SamplingOptions& o) {
  if (!(o.temperature >= 0) || !std::isfinite(o.temperature))
    throw ValueError(str_cat("temperature must be a finite number >= 0, got ", o.temperature));
  if (o.top_k < 0) throw ValueError(str_cat("top_k must be >= 0, got ", o.top_k));
  if (!(o.top_p > 0 && o.top_p <= 1)) throw ValueError(str_cat("top_p must be in (0, 1], got ", o.top_p));
}

at::Tensor sample_tokens(const at::Tensor& logits, const SamplingOptions& o, at::Generator& generator) {
  check_sampling(o);
  if (logits.dim() != 2) throw ValueError(str_cat("sample_tokens: logits must be [B, V], got ", logits.sizes()));
  if (o.temperature == 0) return logits.argmax(-1).to(at::kLong);
  const int64_t V = logits.size(1);
  at::Tensor l = logits.to(at::kDouble) / o.temperature;
  const double neg_inf = -std::numeric_limits<double>::infinity();
  if (o.top_k > 0 && o.top_k < V) {
    at::Tensor kth = std::get<0>(l.topk(o.top_k, -1)).narrow(-1, o.top_k - 1, 1);
    l = l.masked_fill(l < kth, neg_inf);
  }
  if (o.top_p < 1) {
    auto [sorted, order] = l.sort(-1, /*descending=*/true);
    at::Tensor p = at::softmax(sorted, -1);
    // Drop a token when the ones before it already reach top_p; the first always stays.
    at::Tensor drop = (p.cumsum(-1) - p) >= o.top_p;
    drop.select(-1, 0).fill_(false);
    l = l.scatter(-1, order, sorted.masked_fill(drop, neg_inf));
  }
  at::Tensor cdf = at::softmax(l, -1).cumsum(-1);  // [B, V] double
  at::Tensor u = at::rand({logits.size(0), 1}, generator, at::TensorOptions().dtype(at::kDouble));
  // The first token whose cumulative probability exceeds u (scaled by the total, which
  // rounding keeps just off 1); clamped to the last kept token.
  at::Tensor index = (cdf <= u * cdf.narrow(-1, V - 1, 1)).sum(-1);
  at::Tensor last_kept = (V - 1) - at::isfinite(l).flip({-1}).to(at::kLong).argmax(-1);
  return at::minimum(index, last_kept).to(at::kLong);
}

// ---- prompts ------------------------------------------------------------------------------

void check_prompts(const LlamaConfig& config, const TokenRows& prompts, int64_t max_new_tokens) {
  if (prompts.empty()) throw ValueError("no prompts to generate from");
  if (max_new_tokens < 1) throw ValueError(str_cat("max_new_tokens must be >= 1, got ", max_new_tokens));
  const int64_t V = config.vocab_size(), P = config.max_position_embeddings();
  for (size_t b = 0; b < prompts.size(); ++b) {
    const auto& row = prompts[b];
    if (row.empty()) throw ValueError(str_cat("prompt ", b, " is empty"));
    for (size_t i = 0; i < row.size(); ++i)
      if (row[i] < 0 || row[i] >= V)
        throw ValueError(str_cat("prompt ", b, ": token id ", row[i], " at position ", i,
                                 " is outside the model's vocabulary [0, ", V, ")"));
    const int64_t L = static_cast<int64_t>(row.size());
    if (L + max_new_tokens > P)
      throw ValueError(str_cat("prompt ", b, " has ", L, " tokens and up to ", max_new_tokens,
                               " new tokens were asked for: ", L + max_new_tokens, " positions, more than the model's ",
                               P, " (max_position_embeddings)"));
  }
}

at::Tensor share_tokens(at::Tensor tokens) {
  tokens = tokens.to(at::kLong).contiguous();
  if (ps::is_pipeline_last_stage())
    ps::get_tensor_model_parallel_group()->broadcast(tokens, ps::get_tensor_model_parallel_src_rank());
  auto pipeline = ps::get_pipeline_model_parallel_group();
  pipeline->broadcast(tokens, pipeline->ranks().back());
  return tokens;
}

// ---- the stage runner ---------------------------------------------------------------------

namespace {

// One piece of a stage, in order: embedding, attention half, MLP half, or head.
struct Step {
  enum Kind { kEmbed, kAttention, kMLP, kHead } kind = kEmbed;
  std::shared_ptr<tp::VocabParallelEmbedding> embed;
  std::shared_ptr<RMSNorm> norm;  // input_layernorm, post_attention_layernorm, final norm
  std::shared_ptr<ParallelAttention> attn;
  std::shared_ptr<ParallelMLP> mlp;
  std::shared_ptr<tp::ColumnParallelLinear> lm_head;
  int cache = -1;  // attention: index of its cache
};

using Seconds = std::chrono::duration<double>;

}  // namespace

struct CachedDecoder::Impl {
  LlamaForCausalLMPipe& model;
  LlamaConfigPtr config;
  std::vector<Step> steps;
  std::vector<KVCache> caches;
  std::shared_ptr<LlamaRotaryEmbedding> rope;
  c10::ScalarType dtype = at::kFloat;

  explicit Impl(LlamaForCausalLMPipe& m) : model(m), config(m.config) {
    if (model.num_chunks() != 1)
      throw ValueError(
          str_cat("generation runs one model chunk per pipeline rank, the model has ", model.num_chunks()));
    for (const auto& layer : model.local_layers()) collect(layer.module, layer.type_name);
    if (steps.empty()) throw ValueError("generation: this pipeline stage holds no layers");
    if (model.is_first_stage() && steps.front().kind != Step::kEmbed)
      throw ValueError("generation: the first pipeline stage does not start with the embedding");
    if (model.is_last_stage() && steps.back().kind != Step::kHead)
      throw ValueError("generation: the last pipeline stage does not end with the head");
    for (const auto& p : model.parameters()) {
      dtype = p.scalar_type();
      break;
    }
    rope = std::make_shared<LlamaRotaryEmbedding>(config);
  }

  void add_attention(const std::shared_ptr<RMSNorm>& norm, const std::shared_ptr<ParallelAttention>& attn) {
    Step s;
    s.kind = Step::kAttention;
    s.norm = norm;
    s.attn = attn;
    s.cache = static_cast<int>(caches.size());
    caches.emplace_back();
    steps.push_back(s);
  }
  void add_mlp(const std::shared_ptr<RMSNorm>& norm, const std::shared_ptr<ParallelMLP>& mlp) {
    Step s;
    s.kind = Step::kMLP;
    s.norm = norm;
    s.mlp = mlp;
    steps.push_back(s);
  }
  void add_embed(const std::shared_ptr<tp::VocabParallelEmbedding>& e) {
    Step s;
    s.kind = Step::kEmbed;
    s.embed = e;
    steps.push_back(s);
  }
  void add_head(const std::shared_ptr<RMSNorm>& norm, const std::shared_ptr<tp::ColumnParallelLinear>& head) {
    Step s;
    s.kind = Step::kHead;
    s.norm = norm;
    s.lm_head = head;
    steps.push_back(s);
  }
  // A decoder half or whole layer.
  bool add_layer(const std::shared_ptr<torch::nn::Module>& m) {
    if (auto d = std::dynamic_pointer_cast<ParallelDecoderLayer>(m)) {
      add_attention(d->input_layernorm, d->self_attn);
      add_mlp(d->post_attention_layernorm, d->mlp);
    } else if (auto a = std::dynamic_pointer_cast<ParallelAttentionOfDecoderLayer>(m)) {
      add_attention(a->input_layernorm, a->self_attn);
    } else if (auto f = std::dynamic_pointer_cast<ParallelMLPOfDecoderLayer>(m)) {
      add_mlp(f->post_attention_layernorm, f->mlp);
    } else {
      return false;
    }
    return true;
  }

  void collect(const std::shared_ptr<torch::nn::Module>& m, const std::string& type_name) {
    if (auto stage = std::dynamic_pointer_cast<ParallelMiddlePipe>(m)) {
      if (auto start = std::dynamic_pointer_cast<ParallelStartPipe>(m)) add_embed(start->embed_tokens);
      if (auto whole = std::dynamic_pointer_cast<ParallelLlamaPipe>(m)) add_embed(whole->embed_tokens);
      for (size_t j = 0; j < stage->layers->size(); ++j)
        if (!add_layer(stage->layers->ptr(j)))
          throw ValueError(str_cat("generation: unknown layer in stage ", type_name));
      if (auto end = std::dynamic_pointer_cast<ParallelEndPipe>(m)) add_head(end->norm, end->lm_head);
      return;
    }
    if (auto e = std::dynamic_pointer_cast<tp::VocabParallelEmbedding>(m)) return add_embed(e);
    if (auto h = std::dynamic_pointer_cast<ParallelRMSNormHead>(m)) return add_head(h->norm, h->lm_head);
    if (!add_layer(m)) throw ValueError(str_cat("generation: the pipeline layer ", type_name, " is not supported"));
  }

  // Runs this stage on the step's input (ids [B, n] on the first stage, else received) and
  // returns the last stage's full-vocabulary logits [B, V] float32 (undefined elsewhere).
  at::Tensor run_step(const at::Tensor& ids, const at::Tensor& cos, const at::Tensor& sin, const at::Tensor& hidden,
                      int64_t start) {
    const int64_t B = ids.size(0), n = ids.size(1);
    auto pipeline = ps::get_pipeline_model_parallel_group();
    at::Tensor x;
    if (!model.is_first_stage()) {
      x = at::empty({B, n, config->hidden_size()}, at::TensorOptions().dtype(dtype).device(ps::current_device()));
      pipeline->recv(x, ps::get_pipeline_model_parallel_prev_rank());
    }
    at::Tensor logits;
    for (Step& s : steps) {
      switch (s.kind) {
        case Step::kEmbed:
          x = s.embed->forward(ids);
          break;
        case Step::kAttention:
          x.add_(cached_attention(*s.attn, s.norm->forward(x), cos, sin, hidden, caches[s.cache], start));
          break;
        case Step::kMLP:
          x.add_(s.mlp->forward(s.norm->forward(x)));
          break;
        case Step::kHead: {
          at::Tensor local = s.lm_head->forward(s.norm->forward(x.narrow(1, n - 1, 1))).first;  // [B, 1, V/tp]
          local = local.select(1, 0).to(at::kFloat).contiguous();
          auto group = ps::get_tensor_model_parallel_group();
          logits = group->size() == 1 ? local : at::cat(group->all_gather(local), -1);
          break;
        }
      }
    }
    if (!model.is_last_stage()) pipeline->send(x.contiguous(), ps::get_pipeline_model_parallel_next_rank());
    return logits;
  }
};

CachedDecoder::CachedDecoder(LlamaForCausalLMPipe& model) : impl_(std::make_unique<Impl>(model)) {}
CachedDecoder::~CachedDecoder() = default;
int64_t CachedDecoder::num_caches() const { return static_cast<int64_t>(impl_->caches.size()); }

GenerationResult CachedDecoder::generate(const TokenRows& prompts, const GenerationOptions& o) {
  Impl& m = *impl_;
  check_prompts(*m.config, prompts, o.max_new_tokens);
  check_sampling(o.sampling);
  torch::NoGradGuard no_grad;
  m.model.eval();
  GenerationResult r;
  const int64_t B = static_cast<int64_t>(prompts.size());
  int64_t P = 0;
  for (const auto& row : prompts) {
    P = std::max<int64_t>(P, static_cast<int64_t>(row.size()));
    r.prompt_tokens += static_cast<int64_t>(row.size());
  }
  const int64_t N = o.max_new_tokens;
  r.tokens.assign(B, {});
  const int64_t T = P + N;  // slots (the last new token is never fed back: one spare)

  const auto device = ps::current_device();
  const auto long_options = at::TensorOptions().dtype(at::kLong).device(device);
  for (auto& s : m.steps)
    if (s.kind == Step::kAttention) m.caches[s.cache] = KVCache::allocate(*s.attn, B, T, m.dtype);
  // Rotary rows [T, D/2] in the activations' dtype: the rotate-half tables of either layout.
  at::Tensor probe = at::empty({1}, at::TensorOptions().dtype(m.dtype).device(device));
  auto [cos_table, sin_table] = m.rope->forward(probe, T);
  const int64_t half = m.config->head_dim() / 2;
  cos_table = cos_table.reshape({T, -1}).narrow(1, 0, half);
  sin_table = sin_table.reshape({T, -1}).narrow(1, 0, half);

  // Left padding: pad[b] slots before row b's first token; pad ids are 0 (never attended).
  at::Tensor pad = at::empty({B}, at::kLong);
  at::Tensor ids = at::zeros({B, P}, at::kLong);
  for (int64_t b = 0; b < B; ++b) {
    const int64_t L = static_cast<int64_t>(prompts[b].size());
    pad[b] = P - L;
    ids[b].narrow(0, P - L, L).copy_(at::tensor(prompts[b], at::kLong));
  }
  pad = pad.to(device);
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(o.seed);
  std::vector<bool> finished(B, false);
  int64_t active = B;

  // Slots [start, start + n) of every row: rotary rows by position, the mask over keys
  // [0, start + n), the model, then the shared next tokens.
  auto step = [&](const at::Tensor& step_ids, int64_t start) {
    const int64_t n = step_ids.size(1), used = start + n;
    at::Tensor slots = at::arange(start, used, long_options);                     // [n]
    at::Tensor positions = (slots.unsqueeze(0) - pad.unsqueeze(1)).clamp_min(0);  // [B, n]
    at::Tensor cos = cos_table.index_select(0, positions.flatten()).view({B, n, half});
    at::Tensor sin = sin_table.index_select(0, positions.flatten()).view({B, n, half});
    at::Tensor keys = at::arange(used, long_options).view({1, 1, used});
    at::Tensor queries = slots.view({1, n, 1});
    at::Tensor first = pad.view({B, 1, 1});
    // Hidden: a later key, or a pad key (except a pad slot's own, so every row sees one key).
    at::Tensor hidden = (keys > queries) | ((keys < first) & (keys != queries));
    at::Tensor logits = m.run_step(step_ids.to(device), cos, sin, hidden, start);
    at::Tensor next = logits.defined() ? sample_tokens(logits, o.sampling, generator) : at::zeros({B}, long_options);
    if (o.keep_first_logits && start == 0 && logits.defined()) r.first_logits = logits.cpu();
    return share_tokens(next).cpu();
  };
  auto record = [&](const at::Tensor& next) {
    const auto* t = next.data_ptr<int64_t>();
    for (int64_t b = 0; b < B; ++b) {
      if (finished[b]) continue;
      r.tokens[b].push_back(t[b]);
      for (int64_t e : o.eos_token_ids)
        if (t[b] == e) finished[b] = true;
      if (finished[b]) --active;
    }
  };

  ps::barrier();
  const auto t0 = std::chrono::steady_clock::now();
  at::Tensor next = step(ids, 0);
  record(next);
  const auto t1 = std::chrono::steady_clock::now();
  for (int64_t i = 1; i < N && active > 0; ++i) {
    r.decode_tokens += active;
    const auto s0 = std::chrono::steady_clock::now();
    next = step(next.view({B, 1}), P + i - 1);
    record(next);
    r.step_seconds.push_back(Seconds(std::chrono::steady_clock::now() - s0).count());
  }
  const auto t2 = std::chrono::steady_clock::now();
  r.prefill_seconds = Seconds(t1 - t0).count();
  r.decode_seconds = Seconds(t2 - t1).count();
  for (auto& c : m.caches) c = KVCache{};  // the caches' memory goes back at once
  return r;
}

std::vector<int64_t> recompute_greedy(LlamaForCausalLMPipe& model, pipe::PipelineEngine& engine,
                                      const ModelLayout& layout, const std::vector<int64_t>& prompt,
                                      int64_t max_new_tokens, int64_t length, const std::vector<int64_t>& eos,
                                      at::Tensor* first_logits) {
  const int64_t P = static_cast<int64_t>(prompt.size());
  if (P == 0 || max_new_tokens < 1 || length < P + max_new_tokens)
    throw ValueError(str_cat("recompute_greedy: a prompt of ", P, " tokens and ", max_new_tokens,
                             " new ones do not fit in length ", length));
  int64_t position = 0;
  at::Tensor last;  // [1, V] on the last stage's ranks, from the schedule's first micro-batch
  auto hook = std::move(model.on_last_stage_outputs);
  model.on_last_stage_outputs = [&](const pipe::Activations& out) {
    if (last.defined()) return;
    auto parts = core::parallel_state::get_tensor_model_parallel_group()->all_gather(
        out[0].detach().select(1, position).to(at::kFloat).contiguous());
    last = at::cat(parts, -1);
  };
  std::vector<int64_t> seq = prompt, out;
  try {
    for (int64_t i = 0; i < max_new_tokens; ++i) {
      position = static_cast<int64_t>(seq.size()) - 1;
      at::Tensor ids = at::zeros({1, length}, at::kLong);
      ids[0].narrow(0, 0, static_cast<int64_t>(seq.size())).copy_(at::tensor(seq, at::kLong));
      const auto inputs = stage_inputs(layout, ids, at::zeros({1, length}, at::kLong));
      last = at::Tensor();
      engine.eval_batch([&](int) { return inputs; });
      if (i == 0 && first_logits && last.defined()) *first_logits = last.clone();
      at::Tensor next = last.defined() ? last.argmax(-1).to(at::kLong) : at::zeros({1}, at::kLong);
      const int64_t t = share_tokens(next).item<int64_t>();
      seq.push_back(t);
      out.push_back(t);
      if (std::find(eos.begin(), eos.end(), t) != eos.end()) break;
    }
  } catch (...) {
    model.on_last_stage_outputs = std::move(hook);
    throw;
  }
  model.on_last_stage_outputs = std::move(hook);
  return out;
}

}  // namespace vorlen::model::llama::generation
