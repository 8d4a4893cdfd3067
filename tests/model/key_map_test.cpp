// Key map: every layout against hand-written tables, entry by entry and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/pipeline/key_map.h"

using namespace vorlen::model::llama;

namespace {

using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Flattens the map into a vector in insertion order. Comparing two vectors checks keys, names and
// order together, where looking up single keys would miss a change of order.
Entries entries(const Pipe2HF& map) {
  Entries out;
  for (const auto& item : map) out.emplace_back(item.key(), item.value().names);
  return out;
}

// Hugging Face names of decoder layer i.
std::string L(int i, const std::string& member) { return "model.layers." + std::to_string(i) + "." + member; }
// The order query, key, value is part of the expected result, since the name lists are compared
// element by element. The kind is "weight" or "bias".
std::vector<std::string> qkv(int i, const std::string& kind) {
  return {L(i, "self_attn.q_proj." + kind), L(i, "self_attn.k_proj." + kind), L(i, "self_attn.v_proj." + kind)};
}
// Gate comes before up, and the comparison is sensitive to that order as well.
std::vector<std::string> gate_up(int i) { return {L(i, "mlp.gate_proj.weight"), L(i, "mlp.up_proj.weight")}; }

// The six decoder-layer entries of layer i in template order, attention members under engine
// index `attn`, MLP members under `mlp`.
Entries layer(int i, const std::string& attn, const std::string& mlp) {
  // The entries are sorted by member name, not by engine index. With attn "1" and mlp "2" the
  // indices therefore run 1, 2, 2, 2, 1, 1; an unsplit layer passes the same index twice.
  return {
      {attn + ".input_layernorm.weight", {L(i, "input_layernorm.weight")}},
      {mlp + ".mlp.down_proj.weight", {L(i, "mlp.down_proj.weight")}},
      {mlp + ".mlp.gate_up_proj.weight", gate_up(i)},
      {mlp + ".post_attention_layernorm.weight", {L(i, "post_attention_layernorm.weight")}},
      {attn + ".self_attn.o_proj.weight", {L(i, "self_attn.o_proj.weight")}},
      {attn + ".self_attn.qkv_proj.weight", qkv(i, "weight")},
  };
}

// Units of the one-stage-one-layer layout: attention half (odd unit) or MLP half (even unit).
Entries attention_unit(int i, const std::string& prefix) {
  // The attention members keep the relative order they have in layer(), but stand together because
  // each half is a unit of its own here.
  return {
      {prefix + ".input_layernorm.weight", {L(i, "input_layernorm.weight")}},
      {prefix + ".self_attn.o_proj.weight", {L(i, "self_attn.o_proj.weight")}},
      {prefix + ".self_attn.qkv_proj.weight", qkv(i, "weight")},
  };
}
Entries mlp_unit(int i, const std::string& prefix) {
  // The post-attention norm belongs to this half, as it is applied to the input of the MLP.
  return {
      {prefix + ".mlp.down_proj.weight", {L(i, "mlp.down_proj.weight")}},
      {prefix + ".mlp.gate_up_proj.weight", gate_up(i)},
      {prefix + ".post_attention_layernorm.weight", {L(i, "post_attention_layernorm.weight")}},
  };
}

Entries cat(std::vector<Entries> parts) {
  // Joins the parts in the order given without sorting or dropping duplicates, so the order of the
  // arguments is itself part of the expectation.
  Entries out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(KeyMap, PerLayerSplitWorkedExample) {
  // Written out in full: the 15 entries of two split decoder layers.
  const Entries expected = {
      {"0.weight", {"model.embed_tokens.weight"}},
      {"1.input_layernorm.weight", {"model.layers.0.input_layernorm.weight"}},
      {"2.mlp.down_proj.weight", {"model.layers.0.mlp.down_proj.weight"}},
      {"2.mlp.gate_up_proj.weight", {"model.layers.0.mlp.gate_proj.weight", "model.layers.0.mlp.up_proj.weight"}},
      {"2.post_attention_layernorm.weight", {"model.layers.0.post_attention_layernorm.weight"}},
      {"1.self_attn.o_proj.weight", {"model.layers.0.self_attn.o_proj.weight"}},
      {"1.self_attn.qkv_proj.weight",
       {"model.layers.0.self_attn.q_proj.weight", "model.layers.0.self_attn.k_proj.weight",
        "model.layers.0.self_attn.v_proj.weight"}},
      {"3.input_layernorm.weight", {"model.layers.1.input_layernorm.weight"}},
      {"4.mlp.down_proj.weight", {"model.layers.1.mlp.down_proj.weight"}},
      {"4.mlp.gate_up_proj.weight", {"model.layers.1.mlp.gate_proj.weight", "model.layers.1.mlp.up_proj.weight"}},
      {"4.post_attention_layernorm.weight", {"model.layers.1.post_attention_layernorm.weight"}},
      {"3.self_attn.o_proj.weight", {"model.layers.1.self_attn.o_proj.weight"}},
      {"3.self_attn.qkv_proj.weight",
       {"model.layers.1.self_attn.q_proj.weight", "model.layers.1.self_attn.k_proj.weight",
        "model.layers.1.self_attn.v_proj.weight"}},
      {"5.norm.weight", {"model.norm.weight"}},
      {"5.lm_head.weight", {"lm_head.weight"}},
  };
  // The count is 1 embedding + 2 layers of 6 entries + norm and head = 15. Index 0 is the
  // embedding, 1 to 4 are the layer halves, and 5 holds both norm and head.
  const Pipe2HF map = get_pipe2hf(2);
  EXPECT_EQ(entries(map), expected);
  // Spelling out the other arguments pins the defaults: no bias, split layers, one partition and
  // no boundary list.
  EXPECT_EQ(entries(get_pipe2hf(2, false, true, 1, {})), expected);
  // An entry fused from several Hugging Face tensors is a group; an entry with one name is not,
  // and single() returns that name.
  EXPECT_TRUE(map["1.self_attn.qkv_proj.weight"].is_group());
  EXPECT_FALSE(map["0.weight"].is_group());
  EXPECT_EQ(map["0.weight"].single(), "model.embed_tokens.weight");
}

TEST(KeyMap, PerLayerVariants) {
  // Each case holds a finished map and its table, so the loop below needs no knowledge of the
  // arguments that made it.
  struct Case {
    const char* what;
    Pipe2HF map;
    Entries expected;
  };
  // The arguments are layer count, bias, split and partition count P. The P embedding copies take
  // indices 0 to P-1, the layers follow, and the norm shares its index with the first of P heads.
  // For P=3 with one split layer that gives embeddings 0 to 2, attention 3, MLP 4, norm and head
  // 5, and further heads 6 and 7. Bias entries come after all six weights of their layer.
  const std::vector<Case> cases = {
      {"L=2 unsplit", get_pipe2hf(2, false, false),
       cat({{{"0.weight", {"model.embed_tokens.weight"}}},
            layer(0, "1", "1"),
            layer(1, "2", "2"),
            {{"3.norm.weight", {"model.norm.weight"}}, {"3.lm_head.weight", {"lm_head.weight"}}}})},
      {"L=1 bias split", get_pipe2hf(1, true, true),
       cat({{{"0.weight", {"model.embed_tokens.weight"}}},
            layer(0, "1", "2"),
            {{"1.self_attn.o_proj.bias", {L(0, "self_attn.o_proj.bias")}},
             {"1.self_attn.qkv_proj.bias", qkv(0, "bias")},
             {"3.norm.weight", {"model.norm.weight"}},
             {"3.lm_head.weight", {"lm_head.weight"}}}})},
      {"P=2 L=1 unsplit", get_pipe2hf(1, false, false, 2),
       cat({{{"0.weight", {"model.embed_tokens.weight"}}, {"1.weight", {"model.embed_tokens.weight"}}},
            layer(0, "2", "2"),
            {{"3.norm.weight", {"model.norm.weight"}},
             {"3.lm_head.weight", {"lm_head.weight"}},
             {"4.lm_head.weight", {"lm_head.weight"}}}})},
      {"P=3 L=1 split", get_pipe2hf(1, false, true, 3),
       cat({{{"0.weight", {"model.embed_tokens.weight"}},
             {"1.weight", {"model.embed_tokens.weight"}},
             {"2.weight", {"model.embed_tokens.weight"}}},
            layer(0, "3", "4"),
            {{"5.norm.weight", {"model.norm.weight"}},
             {"5.lm_head.weight", {"lm_head.weight"}},
             {"6.lm_head.weight", {"lm_head.weight"}},
             {"7.lm_head.weight", {"lm_head.weight"}}}})},
  };
  // The trace adds the case's label to a failure, which would otherwise show only the two tables.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(entries(c.map), c.expected);
  }
}

TEST(KeyMap, OneStageOneLayerWorkedExamples) {
  // In this layout the embedding, norm and head entries come first, ahead of all layer entries,
  // even when norm and head sit on a later stage.
  const Entries head_on_1 = {{"0.embed_tokens.weight", {"model.embed_tokens.weight"}},
                             {"1.norm.weight", {"model.norm.weight"}},
                             {"1.lm_head.weight", {"lm_head.weight"}}};
  // Boundaries {0, 3, 6} cut six units: embedding 0, attention and MLP of layer 0 as 1 and 2,
  // those of layer 1 as 3 and 4, and the head 5. Stage 0 takes units 0 to 2 and stage 1 takes 3 to
  // 5. The number after "layers" counts halves within a stage and starts again at 0 on the next.
  const Entries two_stages = cat({head_on_1, attention_unit(0, "0.layers.0"), mlp_unit(0, "0.layers.1"),
                                  attention_unit(1, "1.layers.0"), mlp_unit(1, "1.layers.1")});
  // Must be an ASSERT: the checks below index into the vector, and a shorter one would be read out
  // of range.
  ASSERT_EQ(two_stages.size(), 15u);
  // The first rows of the table, spelled out, pin the helpers above.
  EXPECT_EQ(two_stages[3],
            (Entries::value_type{"0.layers.0.input_layernorm.weight", {"model.layers.0.input_layernorm.weight"}}));
  // Row 7 follows the 3 leading entries, the 3 of the attention unit, and the down projection in
  // row 6.
  EXPECT_EQ(two_stages[7],
            (Entries::value_type{"0.layers.1.mlp.gate_up_proj.weight",
                                 {"model.layers.0.mlp.gate_proj.weight", "model.layers.0.mlp.up_proj.weight"}}));
  EXPECT_EQ(entries(get_pipe2hf(2, false, true, 1, {0, 3, 6})), two_stages);

  // With a single stage the position after "layers" runs on across decoder layers, 0 to 3 for two
  // layers, since it counts halves and not layers.
  const Entries whole = cat({{{"0.embed_tokens.weight", {"model.embed_tokens.weight"}},
                              {"0.norm.weight", {"model.norm.weight"}},
                              {"0.lm_head.weight", {"lm_head.weight"}}},
                             attention_unit(0, "0.layers.0"),
                             mlp_unit(0, "0.layers.1"),
                             attention_unit(1, "0.layers.2"),
                             mlp_unit(1, "0.layers.3")});
  EXPECT_EQ(entries(get_pipe2hf(2, false, true, 1, {0, 6})), whole);

  // Bias members go with the attention half, after its weights.
  const Entries with_bias = cat({{{"0.embed_tokens.weight", {"model.embed_tokens.weight"}},
                                  {"0.norm.weight", {"model.norm.weight"}},
                                  {"0.lm_head.weight", {"lm_head.weight"}}},
                                 attention_unit(0, "0.layers.0"),
                                 {{"0.layers.0.self_attn.o_proj.bias", {L(0, "self_attn.o_proj.bias")}},
                                  {"0.layers.0.self_attn.qkv_proj.bias", qkv(0, "bias")}},
                                 mlp_unit(0, "0.layers.1")});
  // One layer makes four units (embedding, attention, MLP, head), so {0, 4} puts them all on stage
  // 0.
  EXPECT_EQ(entries(get_pipe2hf(1, true, true, 1, {0, 4})), with_bias);
}

TEST(KeyMap, OneStageOneLayerEdgeCases) {
  // Four stages, the second empty: it adds no layer entries; the head names the last stage.
  const Entries empty_middle = cat({{{"0.embed_tokens.weight", {"model.embed_tokens.weight"}},
                                     {"3.norm.weight", {"model.norm.weight"}},
                                     {"3.lm_head.weight", {"lm_head.weight"}}},
                                    attention_unit(0, "0.layers.0"),
                                    mlp_unit(0, "0.layers.1"),
                                    attention_unit(1, "2.layers.0"),
                                    mlp_unit(1, "3.layers.0")});
  // The repeated 3 is the empty stage 1. Stage 2 holds only unit 3, the attention half of layer 1;
  // stage 3 holds units 4 and 5, that layer's MLP half and the head.
  EXPECT_EQ(entries(get_pipe2hf(2, false, true, 1, {0, 3, 3, 4, 6})), empty_middle);

  // Layer count, split flag and partition count are not used by this layout.
  const std::vector<int64_t> b = {0, 2, 4, 6};
  const Entries reference = entries(get_pipe2hf(2, false, true, 1, b));
  // A layer count of 0 is accepted here because the boundaries decide the layers; without a
  // boundary list the same count is an error.
  EXPECT_EQ(entries(get_pipe2hf(0, false, true, 1, b)), reference);
  EXPECT_EQ(entries(get_pipe2hf(7, false, false, 3, b)), reference);
  // Stage 1 holds the MLP half of layer 0 and the attention half of layer 1.
  EXPECT_EQ(reference[6].first, "1.layers.0.mlp.down_proj.weight");
  // Row 9 comes after the 3 leading entries and 3 each for the halves of layer 0. Its key says
  // position 1 within stage 1, while its Hugging Face name says decoder layer 1: two different
  // counts that happen to agree.
  EXPECT_EQ(reference[9].first, "1.layers.1.input_layernorm.weight");
  EXPECT_EQ(reference[9].second, std::vector<std::string>{L(1, "input_layernorm.weight")});

  // The boundary list is read only; repeated calls agree; no list gives the per-layer map.
  EXPECT_EQ(b, (std::vector<int64_t>{0, 2, 4, 6}));
  EXPECT_EQ(entries(get_pipe2hf(2, false, true, 1, b)), reference);
  EXPECT_EQ(b, (std::vector<int64_t>{0, 2, 4, 6}));
  // The per-layer layout calls its first key "0.weight", whereas the boundary layout calls it
  // "0.embed_tokens.weight", so the first key is enough to tell them apart.
  EXPECT_EQ(entries(get_pipe2hf(2)).front().first, "0.weight");
}

TEST(KeyMap, RejectsLayoutsWithoutAPlaceForTheHead) {
  EXPECT_THROW(get_pipe2hf(0), vorlen::ValueError);
  EXPECT_THROW(get_pipe2hf(-1, false, false), vorlen::ValueError);
  // With no partitions there would be no embedding copy and no head entry at all.
  EXPECT_THROW(get_pipe2hf(2, false, true, 0), vorlen::ValueError);
  // A single boundary encloses no stage, as n stages need n + 1 boundaries.
  EXPECT_THROW(get_pipe2hf(2, false, true, 1, {0}), vorlen::ValueError);
}

TEST(KeyMap, RestrictToKeepsLocalEntriesInMapOrder) {
  const Pipe2HF full = get_pipe2hf(2, false, true, 1, {0, 3, 6});
  // Local names in another order, with names the map does not know.
  const Pipe2HF local = restrict_to(full, {"1.lm_head.weight", "1.layers.0.self_attn.qkv_proj.weight", "bogus",
                                           "1.norm.weight", "1.layers.0.input_layernorm.weight"});
  // The order is that of the full map: norm and head first, then the layer entries, although the
  // request lists the head first and the norm later. The unknown name is dropped without an error.
  const Entries expected = {{"1.norm.weight", {"model.norm.weight"}},
                            {"1.lm_head.weight", {"lm_head.weight"}},
                            {"1.layers.0.input_layernorm.weight", {L(1, "input_layernorm.weight")}},
                            {"1.layers.0.self_attn.qkv_proj.weight", qkv(1, "weight")}};
  EXPECT_EQ(entries(local), expected);
  EXPECT_TRUE(restrict_to(full, {}).is_empty());
  // The full map still has its 15 entries, so restricting builds a new map and leaves its source
  // alone.
  EXPECT_EQ(full.size(), 15u);
}

// Tied embeddings: the head entries name the embedding, every other entry stays as it is.
TEST(KeyMap, TiedEmbeddingsMapEveryHeadToTheEmbedding) {
  // The keys in heads are the only ones whose Hugging Face name may differ between the tied and
  // the untied map.
  struct Case {
    const char* what;
    Pipe2HF tied, untied;
    std::vector<std::string> heads;
  };
  // The last argument, true, ties the embeddings. With P=2 and one unsplit layer the embeddings
  // take 0 and 1 and the layer 2, so the heads are at 3 and 4, and both must change.
  const std::vector<Case> cases = {
      {"per-layer", get_pipe2hf(2, false, true, 1, {}, true), get_pipe2hf(2), {"5.lm_head.weight"}},
      {"per-layer P=2",
       get_pipe2hf(1, true, false, 2, {}, true),
       get_pipe2hf(1, true, false, 2),
       {"3.lm_head.weight", "4.lm_head.weight"}},
      {"one stage per rank",
       get_pipe2hf(2, false, true, 1, {0, 3, 6}, true),
       get_pipe2hf(2, false, true, 1, {0, 3, 6}),
       {"1.lm_head.weight"}},
      {"whole model",
       get_pipe2hf(2, false, true, 1, {0, 6}, true),
       get_pipe2hf(2, false, true, 1, {0, 6}),
       {"0.lm_head.weight"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the keys in order: tying changes only what an entry points to, never which entries
    // exist. It is an ASSERT because the loop below looks up every untied key in the tied map.
    ASSERT_EQ(c.tied.keys(), c.untied.keys());
    for (const auto& item : c.untied) {
      const bool head = std::find(c.heads.begin(), c.heads.end(), item.key()) != c.heads.end();
      // Checks the case itself first: the listed keys must be exactly those that name
      // lm_head.weight when untied, so a head left out of the list cannot go unnoticed.
      EXPECT_EQ(item.value().front() == "lm_head.weight", head) << item.key();
      // A head entry must now name the embedding; any other entry must equal its untied value,
      // including the fused groups.
      EXPECT_EQ(c.tied[item.key()], head ? HFName("model.embed_tokens.weight") : item.value()) << item.key();
    }
  }
}
