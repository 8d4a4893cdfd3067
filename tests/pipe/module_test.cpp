// ProcessTopology rank arithmetic, stage partitioning and PipelineModule construction.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tests/pipe/toy_layers.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/pipe/module.h"
#include "vorlen/pipe/topology.h"

namespace {

using namespace vorlen::pipe;
using vorlen::pipe::testing::Dense;
namespace ps = vorlen::core::parallel_state;

// The model index runs fastest and the pipe index slowest: with pp 2, dp 2, tp 2, rank 5 is pipe
// 1, data 0, model 1, since (1 * 2 + 0) * 2 + 1 = 5. The expected groups are rebuilt with
// get_rank, so they mean something only because the loop over ranks first ties get_rank to this
// formula.
TEST(ProcessTopology, RankMappingAndCommLists) {
  struct Case {
    int pp, dp, tp;
  };
  // The axis sizes differ in most cases, so two axes swapped in the arithmetic would show; with 2,
  // 2, 2 alone some swaps would keep the sizes right.
  for (Case c : {Case{1, 1, 1}, Case{2, 2, 2}, Case{4, 1, 2}, Case{1, 4, 1}, Case{2, 3, 1}}) {
    SCOPED_TRACE(vorlen::str_cat("pp ", c.pp, " dp ", c.dp, " tp ", c.tp));
    ProcessTopology topo(c.pp, c.dp, c.tp);
    ASSERT_EQ(topo.world_size(), c.pp * c.dp * c.tp);
    EXPECT_EQ(topo.dims(), (std::vector<int>{c.pp, c.dp, c.tp}));
    for (int r = 0; r < topo.world_size(); ++r) {
      ProcessCoord k = topo.get_coord(r);
      EXPECT_EQ(r, (k.pipe * c.dp + k.data) * c.tp + k.model);
      EXPECT_EQ(topo.get_rank(k.pipe, k.data, k.model), r);
    }
    // Data groups: one per (pipe, model) in that order, members by data index.
    std::vector<std::vector<int>> data;
    for (int p = 0; p < c.pp; ++p)
      for (int m = 0; m < c.tp; ++m) {
        data.emplace_back();
        for (int d = 0; d < c.dp; ++d) data.back().push_back(topo.get_rank(p, d, m));
      }
    EXPECT_EQ(topo.get_axis_comm_lists("data"), data);
    // Pipe groups are ordered by (data, model) with members by stage; for 2, 2, 2 they are {0, 4},
    // {1, 5}, {2, 6}, {3, 7}. The comparison is exact, so the order of the groups counts as well
    // as their members.
    std::vector<std::vector<int>> pipe;
    for (int d = 0; d < c.dp; ++d)
      for (int m = 0; m < c.tp; ++m) {
        pipe.emplace_back();
        for (int p = 0; p < c.pp; ++p) pipe.back().push_back(topo.get_rank(p, d, m));
      }
    EXPECT_EQ(topo.get_axis_comm_lists("pipe"), pipe);
    // Model groups are runs of tp consecutive ranks.
    auto model = topo.get_axis_comm_lists("model");
    ASSERT_EQ(static_cast<int>(model.size()), c.pp * c.dp);
    for (size_t g = 0; g < model.size(); ++g)
      for (int m = 0; m < c.tp; ++m) EXPECT_EQ(model[g][m], static_cast<int>(g) * c.tp + m);
  }
  ProcessTopology t(2, 2, 2);
  EXPECT_EQ(t.get_axis_comm_lists("data"), (std::vector<std::vector<int>>{{0, 2}, {1, 3}, {4, 6}, {5, 7}}));
  // The ranks whose pipe index is 1, whatever their other indices: (1 * 2 + 0) * 2 + 0 = 4 up to
  // 7.
  EXPECT_EQ(t.get_axis_list("pipe", 1), (std::vector<int>{4, 5, 6, 7}));
  EXPECT_THROW(t.get_axis_comm_lists("tensor"), vorlen::ValueError);
  EXPECT_THROW(t.get_coord(8), vorlen::IndexError);
  // Each index has to be checked against its own axis: data index 2 is out of range for dp 2, yet
  // the formula would turn it into rank 4, a real rank of the next stage.
  EXPECT_THROW(t.get_rank(0, 2, 0), vorlen::IndexError);
  EXPECT_THROW(ProcessTopology(0, 1, 1), vorlen::ValueError);
}

TEST(Partition, MethodsAndBoundaries) {
  // 10 layers over 4 stages leave a remainder of 2, which goes to the first stages: sizes 3, 3, 2,
  // 2.
  EXPECT_EQ(partition_uniform(10, 4), (std::vector<int>{0, 3, 6, 8, 10}));
  EXPECT_EQ(partition_uniform(4, 4), (std::vector<int>{0, 1, 2, 3, 4}));
  // Heavy first and last layers (embedding, head) with light ones between.
  EXPECT_EQ(partition_balanced({100, 10, 10, 10, 10, 100}, 2), (std::vector<int>{0, 3, 6}));
  EXPECT_EQ(partition_balanced({1, 1, 1, 1, 1, 1, 1, 1}, 4), (std::vector<int>{0, 2, 4, 6, 8}));
  // The stage loads are 5, 4, 5. An even cut by layer count, {0, 2, 4, 6}, would give 6, 2, 6 and
  // a heavier slowest stage.
  EXPECT_EQ(partition_balanced({5, 1, 1, 1, 1, 5}, 3), (std::vector<int>{0, 1, 5, 6}));
  // Weightless layers still spread, and as many layers as stages gives one each.
  EXPECT_EQ(partition_balanced({0, 0, 0, 0}, 2), (std::vector<int>{0, 2, 4}));
  // With no stage allowed to be empty there is one legal cut here, however uneven the weights.
  EXPECT_EQ(partition_balanced({9, 1, 7}, 3), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_THROW(partition_balanced({1, 1}, 3), vorlen::ValueError);
  EXPECT_THROW(partition_uniform(2, 3), vorlen::ValueError);

  // The arguments are the boundaries, the number of layers and the number of stages; S stages take
  // S + 1 boundaries.
  EXPECT_NO_THROW(validate_partition({0, 2, 5}, 5, 2));
  // In order: too few boundaries for two stages, a start other than 0, an end short of the 5
  // layers, an empty stage, and boundaries that go backwards.
  for (const std::vector<int>& bad :
       std::vector<std::vector<int>>{{0, 5}, {1, 3, 5}, {0, 3, 4}, {0, 3, 3, 5}, {0, 4, 2, 5}}) {
    try {
      // Lists of four boundaries are checked against 3 stages, so their length is right and the
      // rejection has to come from the values.
      validate_partition(bad, 5, bad.size() == 4 ? 3 : 2);
      ADD_FAILURE() << "accepted a bad partition";
    } catch (const vorlen::ValueError& e) {
      // The message must print the rejected list; its opening, such as "[1, " for {1, 3, 5}, is
      // enough to recognise it.
      EXPECT_NE(std::string(e.what()).find("[" + std::to_string(bad[0]) + ", "), std::string::npos) << e.what();
    }
  }
}

// Layer widths 4 -> 6 -> 6 -> 6 -> 2 -> 2: parameter counts 30, 42, 42, 14, 6.
std::vector<LayerSpec> five_layers() {
  return {LayerSpec::make<Dense>(4, 6, 1), LayerSpec::make<Dense>(6, 6, 2), LayerSpec::make<Dense>(6, 6, 3),
          LayerSpec::make<Dense>(6, 2, 4), LayerSpec::make<Dense>(2, 2, 5)};
}

// named_parameters() walks submodules in registration order, so comparing these lists checks the
// order of the layers as well as their names.
std::vector<std::string> names_of(const torch::nn::Module& m) {
  std::vector<std::string> names;
  for (const auto& kv : m.named_parameters()) names.push_back(kv.key());
  return names;
}

TEST(PipelineModule, SingleStageBuildsAllLayersWithIndexNames) {
  PipelineModule model(PipelineModuleOptions(five_layers()).partition_method("uniform"));
  EXPECT_EQ(model.num_stages(), 1);
  EXPECT_EQ(model.parts(), (std::vector<int>{0, 5}));
  EXPECT_EQ(names_of(model).front(), "0.linear.weight");
  EXPECT_EQ(names_of(model).back(), "4.linear.bias");
  EXPECT_EQ(model.local_layers()[0].type_name, "vorlen::pipe::testing::Dense");

  // Checkpointed training forward equals the plain forward.
  auto x = torch::randn({3, 4});
  // The input is a tuple whose second tensor stands for labels. The modules compared below are
  // built separately from the same specs, so equal outputs also require that a spec gives the same
  // initial weights on each build.
  auto plain = model.forward({x, torch::zeros({3}, torch::kLong)});
  PipelineModule ckpt(PipelineModuleOptions(five_layers()).activation_checkpoint_interval(2));
  int chunks = 0;
  PipelineModule counted(
      PipelineModuleOptions(five_layers())
          .activation_checkpoint_interval(2)
          .activation_checkpoint_func([&chunks](vorlen::core::RecomputeChunk fn, const Activations& in) {
            // Counts the call, then hands the chunk to the ordinary recompute, so the forward pass
            // still runs through real checkpointing.
            ++chunks;
            return vorlen::core::recompute(std::move(fn), in);
          }));
  auto out = ckpt.forward({x, torch::zeros({3}, torch::kLong)});
  EXPECT_TRUE(out[0].allclose(plain[0]));
  counted.forward({x, torch::zeros({3}, torch::kLong)});
  EXPECT_EQ(chunks, 3);  // {0,1}, {2,3}, {4}
  counted.eval();
  // If the checkpoint function were still used here, the count would rise to 6.
  counted.forward({x, torch::zeros({3}, torch::kLong)});
  EXPECT_EQ(chunks, 3);  // evaluation runs the plain loop

  // A LayerSpec from a raw factory, and one whose factory yields nothing.
  LayerSpec raw("Doubler", [] {
    BuiltLayer b;
    b.module = std::make_shared<torch::nn::Module>();
    // The second tensor is passed through untouched because the next layer in the chain reads
    // in[1] too.
    b.forward = [](const Activations& in) { return Activations{in[0] * 2, in[1]}; };
    return b;
  });
  // The same spec may be listed twice; the two layers chain, giving x * 2 * 2. Doubling is exact
  // in floating point, so the result can be compared with equal.
  PipelineModule doubled(PipelineModuleOptions({raw, raw}));
  EXPECT_EQ(doubled.local_layers()[1].type_name, "Doubler");
  EXPECT_TRUE(doubled.forward({x, x})[0].equal(x * 4));
  EXPECT_THROW(LayerSpec("Empty", [] { return BuiltLayer(); }).build(), vorlen::ValueError);

  EXPECT_THROW(PipelineModule(PipelineModuleOptions(five_layers()).partition_method("bogus")), vorlen::ValueError);
  // This process has a pipeline of one rank, which cannot satisfy a request for two stages.
  EXPECT_THROW(PipelineModule(PipelineModuleOptions(five_layers()).num_stages(2)), vorlen::ValueError);
}

// Each of 4 stages builds only its own layers; the others never exist in the process.
TEST(PipelineModule, BuildsOnlyLocalLayers) {
  vorlen::testing::run_ranks(4, [] {
    ps::initialize_model_parallel(1, 2);  // 2 stages x 2 data replicas
    const int stage = ps::get_pipeline_model_parallel_rank();
    Dense::constructed() = 0;
    struct Case {
      PipelineModuleOptions options;
      std::vector<int> parts;
    };
    // By parameters, cutting after layer 1 gives 30 + 42 = 72 against 42 + 14 + 6 = 62, while
    // cutting after layer 2 would give 114 against 20. By type, all five layers match and count
    // alike, so the cut equals the uniform one.
    std::vector<Case> cases{
        {PipelineModuleOptions(five_layers()).partition_method("uniform"), {0, 3, 5}},
        {PipelineModuleOptions(five_layers()).partition_method("parameters"), {0, 2, 5}},
        {PipelineModuleOptions(five_layers()).partition({0, 4, 5}), {0, 4, 5}},
        {PipelineModuleOptions(five_layers()).partition_method("type:Dense"), {0, 3, 5}},
    };
    for (auto& c : cases) {
      // The counter adds up across modules, so it is reset before each construction to count that
      // one alone.
      Dense::constructed() = 0;
      PipelineModule model(c.options);
      EXPECT_EQ(model.parts(), c.parts);
      EXPECT_EQ(model.stage_id(), stage);
      std::vector<std::string> expected;
      // Names use the index in the full list, so under the uniform cut stage 1 starts at
      // "3.linear.weight", not at 0.
      for (int i = c.parts[stage]; i < c.parts[stage + 1]; ++i) {
        expected.push_back(std::to_string(i) + ".linear.weight");
        expected.push_back(std::to_string(i) + ".linear.bias");
      }
      EXPECT_EQ(names_of(model), expected);
      // "parameters" builds every layer once to count it; the others build only local ones.
      const int local = c.parts[stage + 1] - c.parts[stage];
      // The loop variable is a reference, so comparing addresses picks out the "parameters" case:
      // 5 + 2 = 7 constructions on stage 0 and 5 + 3 = 8 on stage 1.
      EXPECT_EQ(Dense::constructed(), &c == &cases[1] ? 5 + local : local);
    }
    // As many layers as stages: one each, whatever the method.
    for (const char* method : {"uniform", "parameters"}) {
      // The layers hold 20 and 200 parameters, so a cut that followed weight alone would have
      // reason to leave them uneven; neither stage may end up empty.
      PipelineModule two(PipelineModuleOptions({LayerSpec::make<Dense>(4, 4, 1), LayerSpec::make<Dense>(4, 40, 2)})
                             .partition_method(method));
      EXPECT_EQ(two.parts(), (std::vector<int>{0, 1, 2})) << method;
      EXPECT_EQ(names_of(two).front(), std::to_string(stage) + ".linear.weight");
    }
    EXPECT_THROW(PipelineModule(PipelineModuleOptions(five_layers()).partition({0, 5})), vorlen::ValueError);
    EXPECT_THROW(PipelineModule(PipelineModuleOptions({LayerSpec::make<Dense>(4, 4, 1)})), vorlen::ValueError);

    // Two model chunks per rank: 4 model stages {0, 1}, {2}, {3}, {4}; rank 0 holds stages 0
    // and 2, rank 1 stages 1 and 3, named by their index in the full list.
    Dense::constructed() = 0;
    PipelineModule chunked(PipelineModuleOptions(five_layers()).partition_method("uniform").virtual_stages(2));
    EXPECT_EQ(chunked.parts(), (std::vector<int>{0, 2, 3, 4, 5}));
    EXPECT_EQ(chunked.num_chunks(), 2);
    EXPECT_EQ(chunked.num_model_stages(), 4);
    // Chunk c of a rank is model stage c * 2 + stage, as consecutive model stages sit on different
    // ranks.
    EXPECT_EQ(chunked.model_stage(1), 2 + stage);
    const std::vector<std::pair<int, int>> ranges = stage == 0 ? std::vector<std::pair<int, int>>{{0, 2}, {3, 4}}
                                                               : std::vector<std::pair<int, int>>{{2, 3}, {4, 5}};
    std::vector<std::string> expected;
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(chunked.chunk_layer_range(c), ranges[c]) << "chunk " << c;
      for (int i = ranges[c].first; i < ranges[c].second; ++i) {
        expected.push_back(std::to_string(i) + ".linear.weight");
        expected.push_back(std::to_string(i) + ".linear.bias");
      }
    }
    EXPECT_EQ(names_of(chunked), expected);
    // A layer adds two names, a weight and a bias, so half the list is the layer count: 3 on rank
    // 0 (layers 0, 1, 3) and 2 on rank 1 (layers 2, 4).
    EXPECT_EQ(Dense::constructed(), static_cast<int>(expected.size() / 2));
    // A chunk runs exactly its own layers: chunk 1 is the last local layer on both ranks.
    auto x = torch::randn({3, stage == 0 ? 6 : 2});
    const Activations manual = chunked.local_layers().back().forward({x, torch::zeros({3}, torch::kLong)});
    EXPECT_TRUE(chunked.forward_chunk(1, {x, torch::zeros({3}, torch::kLong)})[0].equal(manual[0]));
    // With two chunks there is no single local run of layers, so the calls that assume one must
    // throw; chunk indices run from 0 to 1.
    EXPECT_THROW(chunked.forward({x, x}), vorlen::AssertionError);
    EXPECT_THROW(chunked.local_layer_range(), vorlen::AssertionError);
    EXPECT_THROW(chunked.forward_chunk(2, {x, x}), vorlen::ValueError);
    // Explicit boundaries count model stages; fewer layers than model stages cannot be cut.
    EXPECT_EQ(PipelineModule(PipelineModuleOptions(five_layers()).partition({0, 1, 2, 3, 5}).virtual_stages(2))
                  .chunk_layer_range(1),
              (stage == 0 ? std::pair<int, int>{2, 3} : std::pair<int, int>{3, 5}));
    // These boundaries describe 2 stages, which would fit the ranks, but 2 ranks with 2 chunks
    // need 4.
    EXPECT_THROW(PipelineModule(PipelineModuleOptions(five_layers()).partition({0, 3, 5}).virtual_stages(2)),
                 vorlen::ValueError);
    // 3 chunks on 2 ranks make 6 model stages, more than the 5 layers.
    EXPECT_THROW(PipelineModule(PipelineModuleOptions(five_layers()).virtual_stages(3)), vorlen::ValueError);
    EXPECT_THROW(PipelineModule(PipelineModuleOptions(five_layers()).virtual_stages(0)), vorlen::ValueError);
  });
  // One pipeline rank has nothing to interleave with.
  try {
    PipelineModule one(PipelineModuleOptions(five_layers()).virtual_stages(2));
    ADD_FAILURE() << "two chunks on a one-rank pipeline accepted";
  } catch (const vorlen::ValueError& e) {
    // Other bad options throw ValueError too, so the text is checked to show which rule fired;
    // five layers are enough for two chunks, which rules out the layer count.
    EXPECT_NE(std::string(e.what()).find("needs a pipeline of at least 2 ranks"), std::string::npos) << e.what();
  }
}

// A derived model computes its options in its own constructor and calls init().
struct DerivedModel : PipelineModule {
  explicit DerivedModel(int width) {
    std::vector<LayerSpec> layers;
    for (int i = 0; i < 3; ++i) layers.push_back(LayerSpec::make<Dense>(width, width, i));
    // The layers are built here rather than in the base constructor, so nothing in a derived
    // constructor may use them before this call.
    init(PipelineModuleOptions(layers).partition_method("uniform"));
  }
};

TEST(PipelineModule, DerivedClassInitialisesBase) {
  DerivedModel m(5);
  // Three layers with a weight and a bias each; the names carry no prefix from the derived class.
  EXPECT_EQ(m.named_parameters().size(), 6u);
  EXPECT_EQ(m.named_parameters()["2.linear.weight"].sizes(), (std::vector<int64_t>{5, 5}));
}

}  // namespace
