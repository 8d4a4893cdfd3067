// Weight conversion: shards against slices of the full tensors, save(load(x)) against x, and
// the LoRA merge against W + s·B·A computed as a plain sum of outer products.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <set>
#include <string>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/pipeline/key_map.h"
#include "vorlen/model/llama/pipeline/weight_conversion.h"

using namespace vorlen::model::llama;

namespace {

// H 8, 4 query heads of width 2, 2 kv heads (KV 4), I 12, V 16.
constexpr int64_t H = 8, KV = 4, I = 12, V = 16;

LlamaConfig small_config(bool bias = false) {
  return LlamaConfig(nlohmann::json{{"hidden_size", H},
                                    {"intermediate_size", I},
                                    {"num_attention_heads", 4},
                                    {"num_key_value_heads", 2},
                                    {"vocab_size", V},
                                    {"attention_bias", bias},
                                    {"lora_alpha", 16.0}});
}

// Every tensor gets distinct values, so a wrong row or column cannot match by accident.
at::Tensor distinct(std::vector<int64_t> shape, double offset) {
  // The element count is the product of the sizes. For {16, 8} that is 128, giving the values
  // offset to offset + 127, which float represents exactly, so the tests can compare with
  // at::equal.
  int64_t n = 1;
  for (auto s : shape) n *= s;
  return (at::arange(n, at::kFloat) + offset).reshape(shape);
}

std::string L(int i, const std::string& member) { return "model.layers." + std::to_string(i) + "." + member; }

// A full Hugging Face state dict of `layers` decoder layers.
StateDict hf_state(int layers, bool bias) {
  StateDict sd;
  double offset = 0;
  auto add = [&](const std::string& name, std::vector<int64_t> shape) {
    sd.insert(name, distinct(shape, offset));
    // The step exceeds the largest tensor here, 16 x 8 = 128 elements, so value ranges of
    // different tensors never overlap. A tensor stored under the wrong name therefore fails the
    // comparison as surely as a wrong row does.
    offset += 1000;
  };
  add("model.embed_tokens.weight", {V, H});
  for (int i = 0; i < layers; ++i) {
    add(L(i, "input_layernorm.weight"), {H});
    add(L(i, "self_attn.q_proj.weight"), {H, H});
    add(L(i, "self_attn.k_proj.weight"), {KV, H});
    add(L(i, "self_attn.v_proj.weight"), {KV, H});
    add(L(i, "self_attn.o_proj.weight"), {H, H});
    if (bias) {
      add(L(i, "self_attn.q_proj.bias"), {H});
      add(L(i, "self_attn.k_proj.bias"), {KV});
      add(L(i, "self_attn.v_proj.bias"), {KV});
      add(L(i, "self_attn.o_proj.bias"), {H});
    }
    add(L(i, "post_attention_layernorm.weight"), {H});
    add(L(i, "mlp.gate_proj.weight"), {I, H});
    add(L(i, "mlp.up_proj.weight"), {I, H});
    add(L(i, "mlp.down_proj.weight"), {H, I});
  }
  add("model.norm.weight", {H});
  add("lm_head.weight", {V, H});
  return sd;
}

// A new mapping holding the same tensor objects (what reading a file gives the loader).
StateDict copy_of(const StateDict& sd) {
  // get_weights_ removes what it converts from its input, so tests hand it this mapping and keep
  // the original for comparison. Because the tensors are shared, same_object can still tell a
  // pass-through from a copy.
  StateDict out;
  for (const auto& item : sd) out.insert(item.key(), item.value());
  return out;
}

std::vector<std::string> keys(const StateDict& sd) { return sd.keys(); }

// How a rank holds a Hugging Face tensor, written out independently of the code under test:
// the dimension it is cut along, or -1 for whole.
int64_t shard_dim(const std::string& hf) {
  // This test covers input_layernorm, post_attention_layernorm and the final model.norm, which are
  // not cut.
  if (hf.find("norm") != std::string::npos) return -1;
  if (hf.find("o_proj.bias") != std::string::npos) return -1;
  // These two layers are split by input feature, which is the second dimension of a {out, in}
  // weight. Their output has full width on every rank, which is why the o_proj bias above stays
  // whole.
  if (hf.find("o_proj.weight") != std::string::npos || hf.find("down_proj") != std::string::npos) return 1;
  return 0;  // embedding, output, q/k/v weights and biases, gate, up
}

bool same_object(const at::Tensor& a, const at::Tensor& b) {
  return a.unsafeGetTensorImpl() == b.unsafeGetTensorImpl();
}

}  // namespace

TEST(WeightConversion, OneRankLoadThenSaveReproducesTheCheckpoint) {
  for (bool bias : {false, true}) {
    SCOPED_TRACE(bias ? "with bias" : "without bias");
    const LlamaConfig config = small_config(bias);
    const Pipe2HF map = get_pipe2hf(2, bias);
    const StateDict hf = hf_state(2, bias);
    // tmp is consumed by the load while hf stays complete as the reference for the round trip.
    StateDict tmp = copy_of(hf), sd;
    get_weights_(sd, tmp, map, 0, 1);
    // Each tensor of hf_state is used by some map entry, so a full load must leave nothing behind.
    EXPECT_TRUE(tmp.is_empty());
    EXPECT_EQ(keys(sd), map.keys());  // one entry per map entry, in map order
    // With one rank nothing is cut, so the fused weight is simply the 8 query, 4 key and 4 value
    // rows stacked in that order.
    EXPECT_TRUE(at::equal(sd["1.self_attn.qkv_proj.weight"],
                          at::cat({hf[L(0, "self_attn.q_proj.weight")], hf[L(0, "self_attn.k_proj.weight")],
                                   hf[L(0, "self_attn.v_proj.weight")]})));
    // Decoder layer i takes two pipeline indices, 2i + 1 for attention and 2i + 2 for the MLP.
    // Layer 1 thus has its MLP at 4, and the final norm and output follow at 5.
    EXPECT_TRUE(at::equal(sd["4.mlp.gate_up_proj.weight"],
                          at::cat({hf[L(1, "mlp.gate_proj.weight")], hf[L(1, "mlp.up_proj.weight")]})));
    // Norms pass through uncopied; in the saving direction every unfused tensor does too.
    EXPECT_TRUE(same_object(sd["1.input_layernorm.weight"], hf[L(0, "input_layernorm.weight")]));
    EXPECT_TRUE(same_object(sd["5.norm.weight"], hf["model.norm.weight"]));

    StateDict out;
    put_weights_(out, sd, map, config, 1);
    // The names are compared as sets because the order differs: hf_state lists q_proj before
    // o_proj and the MLP last, while the loaded dict follows the map.
    const auto out_keys = out.keys(), hf_keys = hf.keys();
    EXPECT_EQ(std::set<std::string>(out_keys.begin(), out_keys.end()),
              std::set<std::string>(hf_keys.begin(), hf_keys.end()));
    for (const auto& item : hf) {
      SCOPED_TRACE(item.key());
      EXPECT_TRUE(at::equal(out[item.key()], item.value()));
      // at::equal looks at values only and would accept a strided view, so the memory layout needs
      // its own check.
      EXPECT_TRUE(out[item.key()].is_contiguous());
    }
    EXPECT_TRUE(same_object(out[L(1, "post_attention_layernorm.weight")], sd["4.post_attention_layernorm.weight"]));
    EXPECT_TRUE(same_object(out["lm_head.weight"], sd["5.lm_head.weight"]));
  }
}

TEST(WeightConversion, RankOneOfTwoTakesItsQueryKeyValueRows) {
  const LlamaConfig config = small_config();
  // Restricting the map to one entry makes the load ignore the other tensors of the full state
  // dict, so only the fused attention weight is produced.
  const Pipe2HF map = restrict_to(get_pipe2hf(1), {"1.self_attn.qkv_proj.weight"});
  const StateDict hf = hf_state(1, false);
  const at::Tensor q = hf[L(0, "self_attn.q_proj.weight")], k = hf[L(0, "self_attn.k_proj.weight")],
                   v = hf[L(0, "self_attn.v_proj.weight")];
  StateDict tmp = copy_of(hf), sd;
  get_weights_(sd, tmp, map, /*tp_rank=*/1, /*tp_size=*/2);
  const at::Tensor fused = sd["1.self_attn.qkv_proj.weight"];
  // Rank 1 of 2 holds 4 query, 2 key and 2 value rows, 8 in total.
  ASSERT_EQ(fused.sizes(), (std::vector<int64_t>{8, 8}));
  // Each projection must be cut before fusing. Halving the fused 16 rows instead would give rank 1
  // rows 8 to 16, which are all the keys and values and no queries.
  EXPECT_TRUE(at::equal(fused, at::cat({q.slice(0, 4, 8), k.slice(0, 2, 4), v.slice(0, 2, 4)})));
  EXPECT_TRUE(fused.is_contiguous());

  StateDict out;
  // Saving splits the fused shard back into its three projections but does not gather across
  // ranks, so the results below are still rank 1's halves.
  put_weights_(out, sd, map, config, 2);
  EXPECT_EQ(keys(out), (std::vector<std::string>{L(0, "self_attn.q_proj.weight"), L(0, "self_attn.k_proj.weight"),
                                                 L(0, "self_attn.v_proj.weight")}));
  EXPECT_TRUE(at::equal(out[L(0, "self_attn.q_proj.weight")], q.slice(0, 4, 8)));
  EXPECT_TRUE(at::equal(out[L(0, "self_attn.k_proj.weight")], k.slice(0, 2, 4)));
  EXPECT_TRUE(at::equal(out[L(0, "self_attn.v_proj.weight")], v.slice(0, 2, 4)));
}

TEST(WeightConversion, ShardsOfAllRanksReassembleTheFullTensors) {
  struct Case {
    int tp;
    bool bias;
    std::vector<int64_t> partitions;
  };
  for (const Case& c : {Case{2, false, {}}, Case{2, true, {}}, Case{2, true, {0, 3, 6}}}) {
    SCOPED_TRACE("tp " + std::to_string(c.tp) + (c.bias ? " bias" : "") +
                 (c.partitions.empty() ? " per-layer" : " one-stage"));
    const LlamaConfig config = small_config(c.bias);
    const Pipe2HF map = get_pipe2hf(2, c.bias, true, 1, c.partitions);
    const StateDict hf = hf_state(2, c.bias);
    std::vector<StateDict> outs(c.tp);
    for (int r = 0; r < c.tp; ++r) {
      StateDict tmp = copy_of(hf), sd;
      get_weights_(sd, tmp, map, r, c.tp);
      EXPECT_TRUE(tmp.is_empty());
      for (const auto& item : sd) EXPECT_TRUE(item.value().is_contiguous()) << item.key();
      // The fused shards have the shapes the parallel layers hold.
      const std::string qkv =
          c.partitions.empty() ? "1.self_attn.qkv_proj.weight" : "0.layers.0.self_attn.qkv_proj.weight";
      EXPECT_EQ(sd[qkv].sizes(), (std::vector<int64_t>{(H + 2 * KV) / c.tp, H}));
      put_weights_(outs[r], sd, map, config, c.tp);
    }
    for (const auto& item : hf) {
      SCOPED_TRACE(item.key());
      const int64_t dim = shard_dim(item.key());
      std::vector<at::Tensor> parts;
      for (int r = 0; r < c.tp; ++r) {
        ASSERT_TRUE(outs[r].contains(item.key()));
        parts.push_back(outs[r][item.key()]);
        if (dim < 0) {
          EXPECT_TRUE(at::equal(parts.back(), item.value()));  // whole on every rank
        }
      }
      if (dim >= 0) {
        EXPECT_TRUE(at::equal(at::cat(parts, dim), item.value()));
      }
    }
  }
}

TEST(WeightConversion, LoadsOnlyTheLocalStageAndLeavesTheRest) {
  // Stage 1 of two: decoder layer 1 and the head. The input also holds stage 0's tensors and
  // a tensor no map entry uses.
  const Pipe2HF full = get_pipe2hf(2, false, true, 1, {0, 3, 6});
  std::vector<std::string> local;
  // rfind with position 0 can match only at the start of the key, so this selects on the stage
  // prefix and not on a layer number further inside the name.
  for (const auto& key : full.keys())
    if (key.rfind("1.", 0) == 0) local.push_back(key);
  const Pipe2HF map = restrict_to(full, local);
  StateDict hf = hf_state(2, false);
  hf.insert("model.rotary_emb.inv_freq", at::ones({4}));
  StateDict tmp = copy_of(hf), sd;
  get_weights_(sd, tmp, map, 0, 2);
  EXPECT_EQ(keys(sd), local);

  std::vector<std::string> unused;
  // The condition is the complement of what stage 1 consumes: layer 1, the final norm and the
  // output weight. The embedding, layer 0 and inv_freq remain, with inv_freq last because it was
  // inserted last.
  for (const auto& key : hf.keys())
    if (key.find("layers.1.") == std::string::npos && key != "model.norm.weight" && key != "lm_head.weight")
      unused.push_back(key);
  EXPECT_EQ(keys(tmp), unused);  // exactly the unused entries, in their order
  for (const auto& key : unused) EXPECT_TRUE(same_object(tmp[key], hf[key]));
}

TEST(WeightConversion, FileByFileFillsTheStateDictStepByStep) {
  const Pipe2HF map = get_pipe2hf(2);
  const StateDict hf = hf_state(2, false);
  StateDict one_pass, tmp = copy_of(hf);
  // This single load of the whole state dict is the reference that the two partial loads must
  // match, in key order as well as in values.
  get_weights_(one_pass, tmp, map, 1, 2);

  // File 1: embedding and layer 0; file 2: layer 1 and the head.
  StateDict file1, file2;
  for (const auto& item : hf) {
    const bool first = item.key() == "model.embed_tokens.weight" || item.key().find("layers.0.") != std::string::npos;
    (first ? file1 : file2).insert(item.key(), item.value());
  }
  StateDict sd;
  // The map also lists layer 1 and the head, which file 1 lacks. Those entries are skipped without
  // an error, which is what allows loading one file at a time.
  get_weights_(sd, file1, map, 1, 2);
  EXPECT_TRUE(file1.is_empty());
  // The keys come in map order, not file order: the file has q_proj before o_proj and the MLP at
  // its end.
  EXPECT_EQ(keys(sd), (std::vector<std::string>{"0.weight", "1.input_layernorm.weight", "2.mlp.down_proj.weight",
                                                "2.mlp.gate_up_proj.weight", "2.post_attention_layernorm.weight",
                                                "1.self_attn.o_proj.weight", "1.self_attn.qkv_proj.weight"}));
  get_weights_(sd, file2, map, 1, 2);
  EXPECT_TRUE(file2.is_empty());
  // The orders agree because the file boundary follows the map: all entries from file 1 precede
  // those from file 2. Files split differently would append their entries in another order.
  ASSERT_EQ(keys(sd), keys(one_pass));
  for (const auto& item : one_pass) EXPECT_TRUE(at::equal(sd[item.key()], item.value())) << item.key();

  // A later input holding a tensor again replaces the entry in place.
  StateDict again;
  again.insert(L(0, "input_layernorm.weight"), at::zeros({H}));
  // The input holds only this one tensor, so the other entries of sd are skipped and must keep
  // their values. The unchanged key list shows that the replaced entry neither moved nor appeared
  // twice.
  get_weights_(sd, again, map, 1, 2);
  EXPECT_EQ(keys(sd), keys(one_pass));
  EXPECT_TRUE(at::equal(sd["1.input_layernorm.weight"], at::zeros({H})));
}

TEST(WeightConversion, LoadingFailuresNameTheTensor) {
  const Pipe2HF map = get_pipe2hf(2);
  {
    // Layer 0's key projection is missing: the entries before it are converted, the group
    // stays in the input, nothing after it is touched.
    StateDict tmp = hf_state(2, false), sd;
    tmp.erase(L(0, "self_attn.k_proj.weight"));
    try {
      get_weights_(sd, tmp, map, 0, 2);
      ADD_FAILURE() << "no error";
    } catch (const vorlen::KeyError& e) {
      EXPECT_NE(std::string(e.what()).find(L(0, "self_attn.k_proj.weight")), std::string::npos) << e.what();
    }
    EXPECT_EQ(keys(sd), (std::vector<std::string>{"0.weight", "1.input_layernorm.weight", "2.mlp.down_proj.weight",
                                                  "2.mlp.gate_up_proj.weight", "2.post_attention_layernorm.weight",
                                                  "1.self_attn.o_proj.weight"}));
    EXPECT_TRUE(tmp.contains(L(0, "self_attn.q_proj.weight")));
    EXPECT_TRUE(tmp.contains(L(0, "self_attn.v_proj.weight")));
    EXPECT_TRUE(tmp.contains(L(1, "input_layernorm.weight")));
    EXPECT_FALSE(tmp.contains(L(0, "self_attn.o_proj.weight")));
  }
  {
    // A missing first member only means the group is in another input.
    StateDict tmp = hf_state(1, false), sd;
    tmp.erase(L(0, "mlp.gate_proj.weight"));
    get_weights_(sd, tmp, get_pipe2hf(1), 0, 2);
    EXPECT_FALSE(sd.contains("2.mlp.gate_up_proj.weight"));
    EXPECT_EQ(keys(tmp), std::vector<std::string>{L(0, "mlp.up_proj.weight")});
  }
  // A cut dimension that tp does not divide: named with its shape, and left in the input.
  struct Bad {
    std::string name;
    std::vector<int64_t> shape;
    int tp;
  };
  for (const Bad& b : {Bad{"model.embed_tokens.weight", {15, H}, 2}, Bad{L(0, "mlp.down_proj.weight"), {H, 10}, 4},
                       Bad{L(0, "self_attn.k_proj.weight"), {3, H}, 2}}) {
    SCOPED_TRACE(b.name);
    StateDict tmp = hf_state(1, false), sd;
    tmp[b.name] = at::zeros(b.shape);
    try {
      get_weights_(sd, tmp, get_pipe2hf(1), 0, b.tp);
      ADD_FAILURE() << "no error";
    } catch (const vorlen::ValueError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(b.name), std::string::npos) << msg;
      EXPECT_NE(msg.find("[" + std::to_string(b.shape[0]) + ", " + std::to_string(b.shape[1]) + "]"), std::string::npos)
          << msg;
    }
    EXPECT_TRUE(tmp.contains(b.name));
  }
  StateDict tmp, sd;
  EXPECT_THROW(get_weights_(sd, tmp, map, 2, 2), vorlen::ValueError);
}

TEST(WeightConversion, SavingSkipsUndefinedAndUnmappedEntries) {
  const LlamaConfig config = small_config();
  const Pipe2HF map = get_pipe2hf(1);
  StateDict model;
  model.insert("0.weight", at::ones({V / 2, H}));
  model.insert("1.self_attn.rotary_emb.inv_freq", at::ones({1}));  // a buffer: not mapped
  model.insert("3.norm.weight", at::Tensor());                     // not a tensor
  model.insert("2.mlp.gate_up_proj.weight", distinct({I, H}, 0));
  StateDict out;
  put_weights_(out, model, map, config, 2);
  EXPECT_EQ(keys(out), (std::vector<std::string>{"model.embed_tokens.weight", L(0, "mlp.gate_proj.weight"),
                                                 L(0, "mlp.up_proj.weight")}));
  EXPECT_TRUE(same_object(out["model.embed_tokens.weight"], model["0.weight"]));
  EXPECT_TRUE(at::equal(out[L(0, "mlp.up_proj.weight")], model["2.mlp.gate_up_proj.weight"].slice(0, I / 2, I)));

  // Fused rows that do not fit [query | equal key and value] are refused, not mis-cut.
  StateDict bad;
  bad.insert("1.self_attn.qkv_proj.weight", at::zeros({H / 2 + 3, H}));
  EXPECT_THROW(put_weights_(out, bad, map, config, 2), vorlen::ValueError);
}

// Tied embeddings: every entry that reads model.embed_tokens.weight gets its shard (the last
// one consumes it), and saving writes the embedding once, never the head's copy.
TEST(WeightConversion, TiedHeadCopyLoadsFromTheEmbeddingAndIsNotSaved) {
  LlamaConfig config = small_config();
  config.set("tie_word_embeddings", true);
  StateDict full = hf_state(1, false);
  full.erase("lm_head.weight");
  // The whole map as if one stage held the embedding and a head copy (on a real pipeline they
  // are on two stages); P = 2 adds a second embedding layer and a second head copy.
  for (int64_t P : {1, 2}) {
    SCOPED_TRACE(P);
    const Pipe2HF map = get_pipe2hf(1, false, true, P, {}, true);
    const std::string head = std::to_string(2 + P) + ".lm_head.weight";
    ASSERT_EQ(map[head].single(), "model.embed_tokens.weight");
    StateDict tmp = copy_of(full), sd;
    get_weights_(sd, tmp, map, 1, 2);
    EXPECT_TRUE(tmp.is_empty()) << "left over: " << tmp.keys().front();
    const at::Tensor piece = full["model.embed_tokens.weight"].chunk(2, 0)[1];
    for (const auto& item : map)
      if (item.value().front() == "model.embed_tokens.weight") {
        EXPECT_TRUE(at::equal(sd[item.key()], piece)) << item.key();
      }

    StateDict out;
    put_weights_(out, sd, map, config, 2);
    EXPECT_FALSE(out.contains("lm_head.weight"));
    EXPECT_TRUE(same_object(out["model.embed_tokens.weight"], sd[std::to_string(P - 1) + ".weight"]));
    // A stage holding only the head copy writes nothing for it.
    StateDict head_only, none;
    head_only.insert(head, sd[head]);
    put_weights_(none, head_only, map, config, 2);
    EXPECT_TRUE(none.is_empty());
  }
}

namespace {

// W + s · sum_k outer(B[:, k], A[k, :]), without matmul.
at::Tensor merged_oracle(const at::Tensor& W, const at::Tensor& A, const at::Tensor& B, double s) {
  // The clone keeps the in-place additions below away from the caller's W. Each step adds one
  // rank-one matrix of W's shape, and their sum over k equals B·A.
  at::Tensor acc = W.clone();
  for (int64_t k = 0; k < A.size(0); ++k) acc += s * at::outer(B.select(1, k), A.select(0, k));
  return acc;
}

}  // namespace

TEST(LoraMerge, FoldsTheAdapterIntoTheBaseWeight) {
  // The base weight has the size of one rank's fused shard at tp 2: (8 + 8) / 2 = 8 rows.
  const int64_t rows = (H + 2 * KV) / 2, rank = 4;
  StateDict model;
  // The weights require grad as in a model being trained, so the check on merged below shows that
  // the result is detached from the autograd graph.
  model.insert("3.self_attn.qkv_proj.base_layer.weight", at::randn({rows, H}).requires_grad_());
  model.insert("3.self_attn.qkv_proj.lora_A.default.weight", at::randn({rank, H}).requires_grad_());
  model.insert("3.self_attn.qkv_proj.lora_B.default.weight", at::randn({rows, rank}).requires_grad_());
  model.insert("3.self_attn.qkv_proj.base_layer.bias", at::randn({rows}));
  const at::Tensor W = model["3.self_attn.qkv_proj.base_layer.weight"];
  const at::Tensor A = model["3.self_attn.qkv_proj.lora_A.default.weight"];
  const at::Tensor B = model["3.self_attn.qkv_proj.lora_B.default.weight"];
  // W is the same tensor object the model holds, so an in-place merge would change it too. Only a
  // cloned snapshot can reveal that.
  const at::Tensor W_before = W.detach().clone();

  for (double alpha : {16.0, 4.0}) {  // 4.0 = the rank: W + B·A
    SCOPED_TRACE(alpha);
    LlamaConfig config = small_config();
    config.set("lora_alpha", alpha);
    // The scale is alpha divided by the adapter rank: 16 / 4 = 4 in the first round and 4 / 4 = 1
    // in the second.
    const at::Tensor expected = merged_oracle(W.detach(), A.detach(), B.detach(), alpha / rank);
    for (int call = 0; call < 2; ++call) {  // the model is not changed, so repeating agrees
      auto [name, merged] = lora_weights_("3.self_attn.qkv_proj.base_layer.weight", W, model, config);
      EXPECT_EQ(name, "3.self_attn.qkv_proj.weight");
      // A matrix product and a sum of outer products round differently, so exact equality cannot
      // be expected here.
      EXPECT_TRUE(at::allclose(merged, expected, 1e-5, 1e-5));
      EXPECT_FALSE(same_object(merged, W));
      EXPECT_FALSE(merged.requires_grad());
    }
    EXPECT_TRUE(at::equal(W.detach(), W_before));
  }

  // No adapter for the bias: renamed, unchanged. Names without the segment: untouched.
  LlamaConfig no_alpha = small_config();
  // Without lora_alpha, a call that reads it throws. The calls that follow therefore also prove
  // that renaming and pass-through do not need it.
  no_alpha.erase("lora_alpha");
  auto [bias_name, bias] = lora_weights_("3.self_attn.qkv_proj.base_layer.bias",
                                         model["3.self_attn.qkv_proj.base_layer.bias"], model, no_alpha);
  EXPECT_EQ(bias_name, "3.self_attn.qkv_proj.bias");
  EXPECT_TRUE(same_object(bias, model["3.self_attn.qkv_proj.base_layer.bias"]));
  // The first name belongs to an adapter tensor and has no base_layer segment, so it is returned
  // as it is. A merely serves as the tensor to be handed back.
  for (const char* plain : {"3.self_attn.qkv_proj.lora_A.default.weight", "5.norm.weight"}) {
    auto [n, t] = lora_weights_(plain, A, model, no_alpha);
    EXPECT_EQ(n, plain);
    EXPECT_TRUE(same_object(t, A));
  }
  // lora_alpha is needed only when something is merged.
  EXPECT_THROW(lora_weights_("3.self_attn.qkv_proj.base_layer.weight", W, model, no_alpha), vorlen::AttributeError);

  // A without B.
  StateDict broken = copy_of(model);
  // Only the copied mapping loses its entry. With lora_A present and lora_B absent, the merge must
  // fail rather than return the base weight unmerged.
  broken.erase("3.self_attn.qkv_proj.lora_B.default.weight");
  try {
    lora_weights_("3.self_attn.qkv_proj.base_layer.weight", W, broken, small_config());
    ADD_FAILURE() << "no error";
  } catch (const vorlen::KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("3.self_attn.qkv_proj.lora_B.default.weight"), std::string::npos);
  }
}

TEST(LoraMerge, SavingWritesMergedWeightsUnderHuggingFaceNames) {
  const LlamaConfig config = small_config(true);
  const Pipe2HF map = get_pipe2hf(1, true);
  const int64_t rank = 2;
  StateDict model;
  const at::Tensor W = distinct({H + 2 * KV, H}, 0), A = at::randn({rank, H}), B = at::randn({H + 2 * KV, rank});
  model.insert("1.self_attn.qkv_proj.base_layer.weight", W);
  model.insert("1.self_attn.qkv_proj.base_layer.bias", distinct({H + 2 * KV}, 500));
  model.insert("1.self_attn.qkv_proj.lora_A.default.weight", A);
  model.insert("1.self_attn.qkv_proj.lora_B.default.weight", B);
  model.insert("2.post_attention_layernorm.weight", at::ones({H}));
  StateDict out;
  put_weights_(out, model, map, config, 1);
  EXPECT_EQ(keys(out), (std::vector<std::string>{L(0, "self_attn.q_proj.weight"), L(0, "self_attn.k_proj.weight"),
                                                 L(0, "self_attn.v_proj.weight"), L(0, "self_attn.q_proj.bias"),
                                                 L(0, "self_attn.k_proj.bias"), L(0, "self_attn.v_proj.bias"),
                                                 L(0, "post_attention_layernorm.weight")}));
  const at::Tensor merged = merged_oracle(W, A, B, 16.0 / rank);
  EXPECT_TRUE(at::allclose(out[L(0, "self_attn.q_proj.weight")], merged.slice(0, 0, H), 1e-5, 1e-4));
  EXPECT_TRUE(at::allclose(out[L(0, "self_attn.v_proj.weight")], merged.slice(0, H + KV), 1e-5, 1e-4));
  EXPECT_TRUE(
      at::equal(out[L(0, "self_attn.k_proj.bias")], model["1.self_attn.qkv_proj.base_layer.bias"].slice(0, H, H + KV)));
  EXPECT_TRUE(at::equal(model["1.self_attn.qkv_proj.base_layer.weight"], distinct({H + 2 * KV, H}, 0)));
}

// Each member of a fused projection with an adapter of its own: its rows of the rank's shard gain
// (alpha / r) · B_m·A_m, the others stay; at tp 2 the rows are the members' shard rows.
TEST(LoraMerge, PerProjectionAdaptersFoldIntoTheirRowsOfAFusedShard) {
  struct Case {
    const char* fused;
    std::vector<int64_t> rows;  // the members' rows of one of 2 ranks' shards
    std::vector<const char*> members;
    std::vector<bool> adapted;
  };
  const Case cases[] = {
      {"3.self_attn.qkv_proj", {H / 2, KV / 2, KV / 2}, {"q_proj", "k_proj", "v_proj"}, {true, false, true}},
      {"3.mlp.gate_up_proj", {I / 2, I / 2}, {"gate_proj", "up_proj"}, {true, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fused);
    int64_t total = 0;
    for (int64_t r : c.rows) total += r;
    const int64_t rank = 3;
    const std::string base = std::string(c.fused) + ".base_layer.weight";
    StateDict model;
    model.insert(base, at::randn({total, H}));
    at::Tensor expected = model[base].clone();
    int64_t begin = 0;
    for (size_t m = 0; m < c.members.size(); ++m) {
      if (c.adapted[m]) {
        const std::string prefix = std::string(c.fused) + "." + c.members[m] + ".lora_";
        const at::Tensor A = at::randn({rank, H}), B = at::randn({c.rows[m], rank});
        model.insert(prefix + "A.default.weight", A);
        model.insert(prefix + "B.default.weight", B);
        expected.narrow(0, begin, c.rows[m])
            .copy_(merged_oracle(expected.narrow(0, begin, c.rows[m]), A, B, 16.0 / rank));
      }
      begin += c.rows[m];
    }
    auto [name, merged] = lora_weights_(base, model[base], model, small_config());
    EXPECT_EQ(name, std::string(c.fused) + ".weight");
    EXPECT_TRUE(at::allclose(merged, expected, 1e-5, 1e-4));
    // A member's B of the wrong rows is refused, naming the weight.
    StateDict bad = copy_of(model);
    const std::string b = std::string(c.fused) + "." + c.members[0] + ".lora_B.default.weight";
    bad[b] = at::randn({c.rows[0] + 1, rank});
    EXPECT_THROW(lora_weights_(base, bad[base], bad, small_config()), vorlen::ValueError);
  }
}
