// The Llama tensor table: shapes and cuts against hand-written expectations (grouped-query
// attention, an explicit head width, attention biases), the key map against the table in both
// layouts, and the parameter counts against the numel of models actually built (tp 1; each
// rank's stage at tp 2 x pp 2) and of a checkpoint `vorlen init` writes.
#include <gtest/gtest.h>
#include <torch/torch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/model/fixtures.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/pipeline/key_map.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/model/llama/stages/protocol.h"
#include "vorlen/model/llama/tensors.h"

namespace ps = vorlen::core::parallel_state;
namespace fs = std::filesystem;
using namespace vorlen::model::llama;
using json = nlohmann::json;
using Shape = std::vector<int64_t>;

namespace {

LlamaConfig config_of(json fields) { return LlamaConfig(std::move(fields)); }

std::string L(int i, const std::string& member) { return "model.layers." + std::to_string(i) + "." + member; }

std::map<std::string, Shape> shapes_of(const std::vector<LlamaTensor>& tensors) {
  std::map<std::string, Shape> out;
  for (const auto& t : tensors) out[t.name] = t.shape;
  return out;
}

std::vector<std::string> names_of(const std::vector<LlamaTensor>& tensors) {
  std::vector<std::string> out;
  for (const auto& t : tensors) out.push_back(t.name);
  return out;
}

int64_t numel(const Shape& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

}  // namespace

// One decoder layer in checkpoint order, every shape written out: grouped-query attention with
// a head width (head_dim 6) that is not hidden / heads (8 / 4 = 2), with and without biases.
TEST(TensorTable, ShapesAndOrderFollowTheConfig) {
  // H 8, NH 4, NKV 2, D 6: Q 24, KV 12; I 10, V 16.
  const json base = {{"hidden_size", 8},        {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 6},
                     {"intermediate_size", 10}, {"vocab_size", 16},         {"num_hidden_layers", 1}};
  using Expected = std::vector<std::pair<std::string, Shape>>;
  const Expected without_bias = {
      {"model.embed_tokens.weight", {16, 8}},
      {L(0, "self_attn.q_proj.weight"), {24, 8}},
      {L(0, "self_attn.k_proj.weight"), {12, 8}},
      {L(0, "self_attn.v_proj.weight"), {12, 8}},
      {L(0, "self_attn.o_proj.weight"), {8, 24}},
      {L(0, "mlp.gate_proj.weight"), {10, 8}},
      {L(0, "mlp.up_proj.weight"), {10, 8}},
      {L(0, "mlp.down_proj.weight"), {8, 10}},
      {L(0, "input_layernorm.weight"), {8}},
      {L(0, "post_attention_layernorm.weight"), {8}},
      {"model.norm.weight", {8}},
      {"lm_head.weight", {16, 8}},
  };
  const Expected with_bias = {
      {"model.embed_tokens.weight", {16, 8}},
      {L(0, "self_attn.q_proj.weight"), {24, 8}},
      {L(0, "self_attn.q_proj.bias"), {24}},
      {L(0, "self_attn.k_proj.weight"), {12, 8}},
      {L(0, "self_attn.k_proj.bias"), {12}},
      {L(0, "self_attn.v_proj.weight"), {12, 8}},
      {L(0, "self_attn.v_proj.bias"), {12}},
      {L(0, "self_attn.o_proj.weight"), {8, 24}},
      {L(0, "self_attn.o_proj.bias"), {8}},
      {L(0, "mlp.gate_proj.weight"), {10, 8}},
      {L(0, "mlp.up_proj.weight"), {10, 8}},
      {L(0, "mlp.down_proj.weight"), {8, 10}},
      {L(0, "input_layernorm.weight"), {8}},
      {L(0, "post_attention_layernorm.weight"), {8}},
      {"model.norm.weight", {8}},
      {"lm_head.weight", {16, 8}},
  };
  for (bool bias : {false, true}) {
    SCOPED_TRACE(bias ? "attention_bias" : "no bias");
    json fields = base;
    fields["attention_bias"] = bias;
    const auto tensors = llama_tensors(config_of(fields));
    Expected got;
    for (const auto& t : tensors) got.emplace_back(t.name, t.shape);
    EXPECT_EQ(got, bias ? with_bias : without_bias);
    for (const auto& t : tensors) {
      EXPECT_EQ(t.row, find_row(t.name)) << t.name;
      EXPECT_EQ(t.layer, t.row->per_layer() ? 0 : -1) << t.name;
    }
  }

  // Without head_dim the head width is hidden / heads; the layers repeat in number order.
  const auto plain = llama_tensors(config_of({{"hidden_size", 8},
                                              {"num_attention_heads", 4},
                                              {"num_key_value_heads", 1},
                                              {"intermediate_size", 10},
                                              {"vocab_size", 16},
                                              {"num_hidden_layers", 3}}));
  ASSERT_EQ(plain.size(), 3u + 3 * 9);
  const auto shapes = shapes_of(plain);
  EXPECT_EQ(shapes.at(L(2, "self_attn.q_proj.weight")), (Shape{8, 8}));
  EXPECT_EQ(shapes.at(L(2, "self_attn.v_proj.weight")), (Shape{2, 8}));
  EXPECT_EQ(plain[1 + 9].name, L(1, "self_attn.q_proj.weight"));
  EXPECT_EQ(plain[1 + 2 * 9].layer, 2);
}

TEST(TensorTable, CutsAndShardShapes) {
  // H 8, NH 4, NKV 2, D 6 (Q 24, KV 12), I 10, V 16 at tp 2.
  const LlamaConfig c = config_of({{"hidden_size", 8},
                                   {"num_attention_heads", 4},
                                   {"num_key_value_heads", 2},
                                   {"head_dim", 6},
                                   {"intermediate_size", 10},
                                   {"vocab_size", 16},
                                   {"attention_bias", true}});
  struct Case {
    std::string name;
    Cut cut;
    Shape shard;  // at tp 2
  };
  const Case cases[] = {
      {"model.embed_tokens.weight", Cut::kDim0, {8, 8}},
      {L(5, "self_attn.q_proj.weight"), Cut::kDim0, {12, 8}},
      {L(5, "self_attn.q_proj.bias"), Cut::kDim0, {12}},
      {L(5, "self_attn.k_proj.weight"), Cut::kDim0, {6, 8}},
      {L(5, "self_attn.v_proj.bias"), Cut::kDim0, {6}},
      {L(5, "self_attn.o_proj.weight"), Cut::kDim1, {8, 12}},
      {L(5, "self_attn.o_proj.bias"), Cut::kWhole, {8}},
      {L(5, "mlp.gate_proj.weight"), Cut::kDim0, {5, 8}},
      {L(5, "mlp.up_proj.weight"), Cut::kDim0, {5, 8}},
      {L(5, "mlp.down_proj.weight"), Cut::kDim1, {8, 5}},
      {L(5, "input_layernorm.weight"), Cut::kWhole, {8}},
      {L(5, "post_attention_layernorm.weight"), Cut::kWhole, {8}},
      {"model.norm.weight", Cut::kWhole, {8}},
      {"lm_head.weight", Cut::kDim0, {8, 8}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int64_t layer = -2;
    const TensorRow* row = find_row(k.name, &layer);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name_at(layer), k.name);
    EXPECT_EQ(layer, row->per_layer() ? 5 : -1);
    EXPECT_EQ(cut_of(k.name), k.cut);
    EXPECT_EQ(shard_shape(*row, c, 2), k.shard);
    EXPECT_EQ(shard_shape(*row, c, 1), full_shape(*row, c));
  }
  // Any layer number; names outside the table have no row and no cut.
  EXPECT_EQ(find_row(L(123456, "mlp.down_proj.weight")), find_row(L(0, "mlp.down_proj.weight")));
  for (const std::string bad : {"model.layers.0.mlp.gate_proj.bias", "model.layers.01.mlp.up_proj.weight",
                                "model.layers.x.mlp.up_proj.weight", "model.layers.3.", "model.rotary_emb.inv_freq",
                                "self_attn.q_proj.weight", "model.layers.{i}.self_attn.q_proj.weight", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(find_row(bad), nullptr);
    try {
      cut_of(bad);
      ADD_FAILURE() << "no error";
    } catch (const vorlen::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("no tensor-parallel layout is known"), std::string::npos) << e.what();
    }
  }
}

// The key map names exactly the table's tensors, fuses exactly the table's groups in member
// order, and puts every tensor in the half its row says.
TEST(TensorTable, KeyMapNamesAreTheTableNames) {
  struct Case {
    bool bias, split;
    std::vector<int64_t> partitions;
  };
  const int layers = 2;
  for (const Case& k : {Case{false, true, {}}, Case{true, true, {}}, Case{true, false, {}},
                        Case{false, true, {0, 3, 6}}, Case{true, true, {0, 2, 5, 6}}}) {
    SCOPED_TRACE(std::string(k.bias ? "bias " : "") + (k.split ? "split " : "whole ") + json(k.partitions).dump());
    const auto table = llama_tensors(config_of({{"num_hidden_layers", layers}, {"attention_bias", k.bias}}));
    const Pipe2HF map = get_pipe2hf(layers, k.bias, k.split, 1, k.partitions);
    std::vector<std::string> mapped;
    for (const auto& item : map) {
      const std::string& pipe = item.key();
      const HFName& hf = item.value();
      std::vector<const TensorRow*> rows;
      for (const auto& name : hf.names) {
        rows.push_back(find_row(name));
        ASSERT_NE(rows.back(), nullptr) << name;
        mapped.push_back(name);
      }
      // A group is one model parameter's rows, in member order.
      for (size_t m = 0; m < rows.size(); ++m) {
        EXPECT_EQ(rows[m]->member, static_cast<int>(m)) << pipe;
        EXPECT_EQ(rows[m]->parameter, rows[0]->parameter) << pipe;
      }
      if (rows[0]->per_layer()) {
        EXPECT_EQ(pipe.substr(pipe.size() - rows[0]->parameter.size()), rows[0]->parameter) << pipe;
        EXPECT_EQ(hf.size(),
                  static_cast<size_t>(std::count_if(
                      table.begin(), table.end(),
                      [&](const LlamaTensor& t) { return t.layer == 0 && t.row->parameter == rows[0]->parameter; })))
            << pipe;
      }
      // The engine unit of the entry holds the row's unit. Per-layer split: 0 embedding, odd
      // attention, even MLP, last the head; fused: the position parity in the stage's list.
      const int64_t engine = std::stoll(pipe.substr(0, pipe.find('.')));
      const Unit unit = rows[0]->unit;
      if (k.partitions.empty() && k.split && unit != Unit::kHead) {
        EXPECT_EQ(engine == 0 ? Unit::kEmbedding : engine % 2 == 1 ? Unit::kAttention : Unit::kMlp, unit) << pipe;
      }
      if (!k.partitions.empty() && rows[0]->per_layer()) {
        const auto pos = pipe.find(".layers.") + 8;
        const int64_t j = k.partitions[engine] + (engine == 0 ? 1 : 0) + std::stoll(pipe.substr(pos));  // unit number
        EXPECT_EQ(unit, j % 2 == 1 ? Unit::kAttention : Unit::kMlp) << pipe;
        int64_t layer = -1;
        find_row(hf.front(), &layer);
        EXPECT_EQ(layer, (j - 1) / 2) << pipe;
      }
    }
    std::sort(mapped.begin(), mapped.end());
    std::vector<std::string> expected = names_of(table);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(mapped, expected);
  }
}

TEST(TensorTable, CheckpointOrder) {
  const auto tensors = llama_tensors(config_of({{"num_hidden_layers", 12}, {"attention_bias", true}}));
  const std::vector<std::string> ordered = names_of(tensors);
  std::vector<std::string> shuffled = ordered;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  EXPECT_EQ(order_hf_names(shuffled), ordered);

  // Layers by number (10 after 2); a layer name outside the table after its layer's rows;
  // other names last, by name.
  EXPECT_EQ(order_hf_names({"zeta", "lm_head.weight", L(10, "input_layernorm.weight"), "alpha",
                            L(2, "mlp.gate_proj.bias"), L(2, "post_attention_layernorm.weight"),
                            L(2, "self_attn.q_proj.weight"), "model.norm.weight", "model.embed_tokens.weight"}),
            (std::vector<std::string>{"model.embed_tokens.weight", L(2, "self_attn.q_proj.weight"),
                                      L(2, "post_attention_layernorm.weight"), L(2, "mlp.gate_proj.bias"),
                                      L(10, "input_layernorm.weight"), "model.norm.weight", "lm_head.weight", "alpha",
                                      "zeta"}));
}

TEST(TensorTable, UnitWorkBalancesMatrixProducts) {
  // H 8, NH 4, NKV 2, I 12, V 16, S 4. Attention: q, k, v, o weights 64 + 32 + 32 + 64, plus
  // S·Q = 4·8 for the causal scores and values; MLP 3·12·8; head 16·8; biases and norms count 0.
  json fields = {{"hidden_size", 8}, {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"intermediate_size", 12},
                 {"vocab_size", 16}, {"num_hidden_layers", 2},   {"attention_bias", true}};
  const LlamaConfig c = config_of(fields);
  EXPECT_EQ(unit_work(c, 4, true), (std::vector<int64_t>{0, 224, 288, 224, 288, 128}));
  EXPECT_EQ(unit_work(c, 4, false), (std::vector<int64_t>{0, 512, 512, 128}));
  // An explicit head width widens q, o and the score products: Q 4·6 = 24, KV 12.
  fields["head_dim"] = 6;
  const int64_t attention = 24 * 8 + 12 * 8 * 2 + 8 * 24 + 4 * 24;
  EXPECT_EQ(unit_work(config_of(fields), 4, true), (std::vector<int64_t>{0, attention, 288, attention, 288, 128}));
}

namespace {

// The number of elements of the parameters of `module` whose names start with `prefix`.
int64_t numel_with_prefix(const torch::nn::Module& module, const std::string& prefix = "") {
  int64_t n = 0;
  for (const auto& p : module.named_parameters())
    if (p.key().rfind(prefix, 0) == 0) n += p.value().numel();
  return n;
}

}  // namespace

// Oracle: the numel of a model built at tp 1, per engine layer of the per-layer layout.
TEST(TensorTable, ParameterCountsMatchABuiltModel) {
  for (bool bias : {false, true}) {
    SCOPED_TRACE(bias ? "attention_bias" : "no bias");
    auto config = vorlen::testing::tiny_config({{"attention_bias", bias}, {"num_hidden_layers", 3}});
    LlamaForCausalLMPipe model(config, vorlen::testing::tiny_parallel_config());
    const UnitParameters u = unit_parameters(*config);
    EXPECT_EQ(numel_with_prefix(model), model_parameters(*config));
    EXPECT_EQ(numel_with_prefix(model, "0."), u.embedding);
    for (int unit = 1; unit <= 6; ++unit)
      EXPECT_EQ(numel_with_prefix(model, std::to_string(unit) + "."), unit % 2 == 1 ? u.attention : u.mlp) << unit;
    EXPECT_EQ(numel_with_prefix(model, "7."), u.head);
    EXPECT_EQ(u.layer(), u.attention + u.mlp);
    RANK = -1, SRC = -1, LOW = false, BS = 1, SLEN = 2047;
  }
}

// Oracle: each rank's stage at tp 2 x pp 2, fused layout cut after the first attention half
// (stage 0: embedding + attention 0; stage 1: MLP 0, layer 1, head).
TEST(TensorTable, ParameterCountsMatchEachRanksStage) {
  vorlen::testing::run_ranks(4, [] {
    vorlen::testing::init_model_parallel(2, 2);
    auto config = vorlen::testing::tiny_config(
        {{"attention_bias", true}, {"partition_method", {0, 2, 6}}, {"one_layerspec", true}});
    LlamaForCausalLMPipe model(config, vorlen::testing::tiny_parallel_config(),
                               vorlen::pipe::PipelineModuleOptions().num_stages(2));
    const UnitParameters u = unit_parameters(*config, 2);
    const int64_t expected =
        ps::get_pipeline_model_parallel_rank() == 0 ? u.embedding + u.attention : u.mlp + u.layer() + u.head;
    EXPECT_EQ(numel_with_prefix(model), expected);
    // Over both stages, one rank's shards are the whole model's count at tp 2.
    EXPECT_EQ(u.embedding + 2 * u.layer() + u.head, model_parameters(*config, 2));
  });
}

// Oracle: the checkpoint `vorlen init` writes holds the table's tensors, shapes and count.
TEST(TensorTable, ParameterCountsMatchAnInitCheckpoint) {
  const std::string bin = vorlen::testing::vorlen_bin();
  ASSERT_TRUE(fs::exists(bin)) << "no vorlen binary at " << bin << " (set VORLEN_BIN)";
  char tmpl[] = "/tmp/vorlen-tensors-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const json fields = {{"hidden_size", 32},        {"intermediate_size", 40}, {"num_attention_heads", 4},
                       {"num_key_value_heads", 1}, {"num_hidden_layers", 2},  {"vocab_size", 48},
                       {"attention_bias", true}};
  std::ofstream(dir / "model.json") << fields.dump();
  std::string out;
  ASSERT_EQ(vorlen::testing::run_command(
                {bin, "init", "--config", (dir / "model.json").string(), "--out", (dir / "hf").string()}, &out, 120),
            0)
      << out;
  const vorlen::io::SafetensorsFile file((dir / "hf/model.safetensors").string());
  const auto tensors = llama_tensors(config_of(fields));
  EXPECT_EQ(file.keys(), names_of(tensors));
  int64_t total = 0;
  for (const auto& key : file.keys()) {
    total += numel(file.info(key).shape);
    EXPECT_EQ(file.info(key).shape, shapes_of(tensors).at(key)) << key;
  }
  EXPECT_EQ(total, model_parameters(config_of(fields)));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Tied embeddings: the checkpoint (and so init, merge and the counts) has no lm_head.weight,
// while the head's product still counts as work; a built one-stage model holds exactly that.
TEST(TensorTable, TiedEmbeddingsHaveNoOutputProjectionTensor) {
  const json base = {{"hidden_size", 8},        {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                     {"intermediate_size", 12}, {"vocab_size", 16},         {"num_hidden_layers", 1}};
  json tied_fields = base;
  tied_fields["tie_word_embeddings"] = true;
  const LlamaConfig untied = config_of(base), tied = config_of(tied_fields);
  std::vector<std::string> expected = names_of(llama_tensors(untied));
  ASSERT_EQ(expected.back(), "lm_head.weight");
  expected.pop_back();
  EXPECT_EQ(names_of(llama_tensors(tied)), expected);
  const TensorRow* head = find_row("lm_head.weight");
  EXPECT_TRUE(has_tensor(*head, false, false));
  EXPECT_FALSE(has_tensor(*head, true, true));
  EXPECT_FALSE(has_tensor(*head, tied));
  for (int64_t tp : {1, 2}) {
    const UnitParameters u = unit_parameters(untied, tp), t = unit_parameters(tied, tp);
    EXPECT_EQ(t.embedding, u.embedding);
    EXPECT_EQ(t.layer(), u.layer());
    EXPECT_EQ(t.head, 8) << "the final norm only";
    EXPECT_EQ(model_parameters(tied, tp), model_parameters(untied, tp) - 16 * 8 / tp);
  }
  EXPECT_EQ(unit_work(tied, 4, true), unit_work(untied, 4, true));

  for (const json& layout :
       {json{{"partition_method", "parameters"}}, json{{"partition_method", {0, 4}}, {"one_layerspec", true}}}) {
    json overrides = tied_fields;
    overrides["num_hidden_layers"] = 1;
    for (auto& [k, v] : layout.items()) overrides[k] = v;
    auto config = vorlen::testing::tiny_config(overrides);
    LlamaForCausalLMPipe model(config, vorlen::testing::tiny_parallel_config());
    EXPECT_EQ(numel_with_prefix(model), model_parameters(*config)) << layout.dump();
    RANK = -1, SRC = -1, LOW = false, BS = 1, SLEN = 2047;
  }
}
