// Loading Hugging Face checkpoints into the pipeline model through the per-stage cache, and
// saving the model's shards, end to end over real ranks.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/model/fixtures.h"
#include "tests/model/hf_checkpoint.h"
#include "tests/model/llama_reference.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/manifest.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/hf_io/hf_io.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"

namespace ps = vorlen::core::parallel_state;
namespace io = vorlen::io;
using namespace vorlen::model::llama;
using namespace vorlen::testing;

namespace {

struct Layout {
  int tp, pp;
  bool fused;  // one fused stage per pipeline rank (else one engine layer per half-layer)
};

nlohmann::json layout_overrides(const Layout& l, nlohmann::json extra = {}) {
  nlohmann::json o = {{"partition_method", "uniform"}};
  if (l.fused)
    o = {{"partition_method", l.pp == 1 ? nlohmann::json::array({0, 6}) : nlohmann::json::array({0, 3, 6})},
         {"one_layerspec", true}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

std::shared_ptr<LlamaForCausalLMPipe> build_model(LlamaConfigPtr config) {
  return std::make_shared<LlamaForCausalLMPipe>(std::move(config), tiny_parallel_config(),
                                                vorlen::pipe::PipelineModuleOptions().partition_method("uniform"));
}

void barrier() { ps::get_world_group()->barrier(); }

void zero_params(LlamaForCausalLMPipe& m) {
  torch::NoGradGuard no_grad;
  for (auto& p : m.parameters()) p.zero_();
}

// Every parameter of the local stage equals this rank's cut of the full tensors (converted to
// the parameter's dtype), and the key map covers exactly the stage's parameters.
void expect_params(const LlamaForCausalLMPipe& m, const TensorMap& full) {
  const int r = ps::get_tensor_model_parallel_rank(), tp = ps::get_tensor_model_parallel_world_size();
  const auto params = m.named_parameters();
  ASSERT_EQ(params.size(), m.pipe2hf.size());
  ASSERT_GT(params.size(), 0u);
  for (const auto& item : m.pipe2hf) {
    const at::Tensor* p = params.find(item.key());
    ASSERT_NE(p, nullptr) << item.key();
    EXPECT_EQ(p->scalar_type(), at::kFloat) << item.key();
    const at::Tensor e = expected_shard(item.value(), full, r, tp).to(p->scalar_type());
    EXPECT_TRUE(at::equal(*p, e)) << item.key() << " <- " << to_string(item.value());
  }
}

std::string capture(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// The error message of f(), or "" when it returns.
std::string error_of(const std::function<void()>& f) {
  try {
    capture(f);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

std::set<std::string> cache_files(int tp, int pp) {
  std::set<std::string> names;
  for (int t = 0; t < tp; ++t)
    for (int p = 0; p < pp; ++p) names.insert(model_file(t, tp, p, pp));
  return names;
}

TensorMap with_dtype(const TensorMap& w, at::ScalarType dtype) {
  TensorMap out;
  for (const auto& item : w) out.insert(item.key(), item.value().to(dtype));
  return out;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Path helpers

TEST(CheckpointPaths, CacheDirFileNamesAndShardPaths) {
  for (const char* p : {"/ckpt/llama", "/ckpt/llama/", "/ckpt/llama//"})
    EXPECT_EQ(derived_cache_dir(p), "/ckpt/llama-parallel") << p;
  EXPECT_EQ(derived_cache_dir("llama"), "llama-parallel");

  EXPECT_EQ(model_file(0, 1, 0, 1), "tensor-01-of-01-pipeline-01-of-01.safetensors");
  EXPECT_EQ(model_file(0, 2, 3, 4), "tensor-01-of-02-pipeline-04-of-04.safetensors");
  EXPECT_EQ(model_file(99, 100, 0, 1), "tensor-100-of-100-pipeline-01-of-01.safetensors");

  EXPECT_EQ(shard_path("/ckpt/llama", "idx", "model-00001-of-00002.safetensors"),
            "/ckpt/llama/model-00001-of-00002.safetensors");
  EXPECT_EQ(shard_path("/ckpt/llama/", "idx", "sub/a..b.bin"), "/ckpt/llama/sub/a..b.bin");
  for (const char* bad : {"../x.safetensors", "sub/../../x.bin", "..", "/etc/passwd", ""}) {
    try {
      shard_path("/ckpt/llama", "/ckpt/llama/model.safetensors.index.json", bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const vorlen::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("model.safetensors.index.json"), std::string::npos) << e.what();
    }
  }
}

// ------------------------------------------------------------------------------------------
// from_pretrained: each input form, layouts, the cache's life cycle

struct LoadCase {
  const char* name;
  Form form;
  Layout layout;
  bool bf16 = false;         // checkpoint tensors in bfloat16, parameters fp32
  bool bias = false;         // attention_bias: fused q/k/v bias, whole o_proj bias
  bool given_cache = false;  // cached_dir passed explicitly
};

class FromPretrained : public ::testing::TestWithParam<LoadCase> {};

TEST_P(FromPretrained, WritesReadsAndRebuildsTheStageCache) {
  const LoadCase c = GetParam();
  if (!in_rank_process() && is_bin(c.form) && !python_has_torch())
    GTEST_SKIP() << "/usr/bin/python3 has no torch to write the fixture";
  SharedTempDir tmp;
  const std::string hf = tmp / "llama";
  const std::string cache = c.given_cache ? tmp / "elsewhere/my-cache" : hf + "-parallel";
  const std::string cached_dir = c.given_cache ? cache : "";
  auto config = [&] { return tiny_config(layout_overrides(c.layout, {{"attention_bias", c.bias}})); };
  auto weights = [&] {
    TensorMap w = random_hf_weights(*config(), 23);
    return c.bf16 ? with_dtype(w, at::kBFloat16) : w;
  };
  if (!in_rank_process()) write_hf_checkpoint(hf, *config(), weights(), c.form);

  const Layout l = c.layout;
  run_ranks(l.tp * l.pp, [&] {
    ps::initialize_model_parallel(l.tp, l.pp);
    const int rank = ps::get_rank();
    auto model = build_model(config());
    const TensorMap w = weights();
    const std::string file =
        model_file(ps::get_tensor_model_parallel_rank(), l.tp, ps::get_pipeline_model_parallel_rank(), l.pp);
    auto load = [&](const std::string& path, const std::string& cached) {
      zero_params(*model);
      return capture([&] { model->from_pretrained(path, cached); });
    };
    const std::string announce = "cached model in " + cache + "\n";

    // 1. The first load converts the checkpoint and writes the cache.
    std::string out = load(hf, cached_dir);
    EXPECT_EQ(has(out, announce.c_str()), rank == 0) << out;
    expect_params(*model, w);
    barrier();
    if (rank == 0) {
      std::set<std::string> expected = cache_files(l.tp, l.pp);
      expected.insert("config.json");
      expected.insert("manifest.json");
      expected.insert(".vorlen-lock");
      EXPECT_EQ(list_dir(cache), expected);
      const auto saved = LlamaConfig::from_json_file(cache + "/config.json");
      EXPECT_EQ(saved.get<std::string>("_name_or_path"), cache);
      EXPECT_EQ(saved.get<std::string>("transformers_version"), kTransformersVersion);
      EXPECT_EQ(saved.hidden_size(), 32);
      EXPECT_EQ(model->config->get<std::string>("_name_or_path"), cache);
      EXPECT_FALSE(fs::exists(hf + "-parallel") && c.given_cache) << "derived a cache despite cached_dir";
    }
    // The cache file holds exactly this stage's entries under pipeline names.
    {
      const TensorMap cached = io::load_file(cache + "/" + file);
      std::vector<std::string> keys = cached.keys(), want = model->pipe2hf.keys();
      std::sort(keys.begin(), keys.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(keys, want);
    }

    // 2. A stale file on rank 0 only: all ranks rebuild together.
    barrier();
    if (rank == 0) {
      TensorMap stale;
      stale.insert("stale.weight", at::zeros({2}));
      io::save_file(stale, cache + "/" + file);
    }
    barrier();
    out = load(hf, cached_dir);
    EXPECT_EQ(has(out, announce.c_str()), rank == 0) << out;
    expect_params(*model, w);

    // 3. The checkpoint directory is gone: the next load reads the cache only.
    barrier();
    if (rank == 0) fs::rename(hf, hf + ".away");
    barrier();
    out = load(hf, cached_dir);
    EXPECT_FALSE(has(out, "cached model in")) << out;
    EXPECT_FALSE(has(out, "stale")) << out;
    expect_params(*model, w);

    // 4. The cache directory itself as model_path: loaded directly, nothing derived from it.
    out = load(cache, "");
    EXPECT_FALSE(has(out, "cached model in")) << out;
    expect_params(*model, w);
    barrier();
    if (rank == 0) {
      EXPECT_FALSE(fs::exists(cache + "-parallel"));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FromPretrained,
    ::testing::Values(LoadCase{"BinTp1Pp1", Form::kBin, {1, 1, false}},
                      LoadCase{"ShardedSafetensorsTp2Pp2Bias", Form::kShardedSafetensors, {2, 2, false}, false, true},
                      LoadCase{"BinTp2Pp1FusedGivenCacheDir", Form::kBin, {2, 1, true}, false, false, true},
                      LoadCase{"ShardedBinTp1Pp2Fused", Form::kShardedBin, {1, 2, true}},
                      LoadCase{"Bf16SafetensorsTp2Pp2Fused", Form::kSafetensors, {2, 2, true}, true, true}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// At tp 1 a stage's tensors are whole checkpoint tensors: from safetensors (one file or an
// index) every stage reads them straight from the checkpoint, fusing in memory, and nothing is
// written, not even into a cache directory that was given. The pickled forms are still
// converted into the cache (BinTp1Pp1 above).
TEST(FromPretrainedDirect, Tp1FromSafetensorsWritesNothing) {
  SharedTempDir tmp;
  for (const Form form : {Form::kSafetensors, Form::kShardedSafetensors}) {
    for (const Layout l : {Layout{1, 1, false}, Layout{1, 2, true}}) {
      const std::string hf = tmp / (std::string("llama-") + form_name(form) + "-" + std::to_string(l.pp));
      const std::string given = hf + "-given";
      auto config = [&] { return tiny_config(layout_overrides(l, {})); };
      if (!in_rank_process()) write_hf_checkpoint(hf, *config(), random_hf_weights(*config(), 5), form);
      run_ranks(l.pp, [&] {
        ps::initialize_model_parallel(1, l.pp);
        auto model = build_model(config());
        for (const std::string& cached : {std::string(), given}) {
          zero_params(*model);
          const std::string out = capture([&] { model->from_pretrained(hf, cached); });
          EXPECT_FALSE(has(out, "cache")) << out;
          expect_params(*model, random_hf_weights(*config(), 5));
        }
        barrier();
        EXPECT_FALSE(fs::exists(hf + "-parallel"));
        EXPECT_FALSE(fs::exists(given));
      });
    }
  }
}

// The pickled index wins over the safetensors index, which wins over the single files; each
// route falls back to the next when it cannot be read.
TEST(FromPretrainedRoutes, PickledIndexThenSafetensorsIndexThenSingleFile) {
  if (!in_rank_process() && !python_has_torch()) GTEST_SKIP() << "/usr/bin/python3 has no torch";
  SharedTempDir tmp;
  const std::string hf = tmp / "llama";
  auto config = [] { return tiny_config({{"partition_method", "uniform"}}); };
  if (!in_rank_process()) {
    write_hf_checkpoint(hf, *config(), random_hf_weights(*config(), 1), Form::kShardedBin);
    write_hf_checkpoint(hf, *config(), random_hf_weights(*config(), 2), Form::kShardedSafetensors);
    write_hf_checkpoint(hf, *config(), random_hf_weights(*config(), 3), Form::kSafetensors);
  }
  run_ranks(2, [&] {
    ps::initialize_model_parallel(2, 1);
    auto model = build_model(config());
    const int rank = ps::get_rank();
    auto load = [&](const std::string& cached) {
      zero_params(*model);
      capture([&] { model->from_pretrained(hf, cached); });
    };
    load(tmp / "c1");
    expect_params(*model, random_hf_weights(*config(), 1));

    barrier();
    if (rank == 0) fs::remove(hf + "/pytorch_model-00002-of-00002.bin");
    barrier();
    load(tmp / "c2");
    expect_params(*model, random_hf_weights(*config(), 2));

    barrier();
    if (rank == 0) write_text(hf + "/model.safetensors.index.json", "{\"weight_map\": ");
    barrier();
    load(tmp / "c3");
    expect_params(*model, random_hf_weights(*config(), 3));
  });
}

// A weight_map entry that points outside the checkpoint directory is refused before any
// shard is read; the error names it. With a single file present the load falls back to it.
TEST(FromPretrainedRoutes, ShardNamesLeavingTheCheckpointAreRefused) {
  SharedTempDir tmp;
  const std::string hf = tmp / "llama";
  auto config = [] { return tiny_config({{"partition_method", "uniform"}}); };
  // The outside file holds a complete, valid set of other values: reading it would "work".
  const std::vector<std::string> escapes = {"../outside.safetensors", tmp / "outside.safetensors",
                                            "sub/../../outside.safetensors"};
  auto write_index = [&](const std::string& escape) {
    const TensorMap w = random_hf_weights(*config(), 1);
    nlohmann::json weight_map = nlohmann::json::object();
    TensorMap inside;
    int i = 0;
    for (const auto& item : w) {
      if (i++ % 2 == 0) {
        inside.insert(item.key(), item.value());
        weight_map[item.key()] = "model-00001-of-00002.safetensors";
      } else {
        weight_map[item.key()] = escape;
      }
    }
    io::save_file(inside, hf + "/model-00001-of-00002.safetensors");
    write_text(hf + "/model.safetensors.index.json", nlohmann::json({{"weight_map", weight_map}}).dump());
  };
  if (!in_rank_process()) {
    fs::create_directories(hf + "/sub");
    io::save_file(random_hf_weights(*config(), 2), tmp / "outside.safetensors");
  }
  run_ranks(2, [&] {
    ps::initialize_model_parallel(2, 1);
    auto model = build_model(config());
    const int rank = ps::get_rank();
    for (size_t k = 0; k < escapes.size(); ++k) {
      SCOPED_TRACE(escapes[k]);
      if (rank == 0) write_index(escapes[k]);
      barrier();
      const std::string err = error_of([&] { model->from_pretrained(hf, tmp / ("c" + std::to_string(k))); });
      EXPECT_NE(err.find("'" + escapes[k] + "'"), std::string::npos) << err;
      EXPECT_NE(err.find("leaves the checkpoint directory"), std::string::npos) << err;
      EXPECT_NE(err.find("model.safetensors"), std::string::npos) << err;  // the single file is missing too
      barrier();
    }
    // With a single file beside the bad index, its values are loaded, not the outside file's.
    if (rank == 0) io::save_file(random_hf_weights(*config(), 3), hf + "/model.safetensors");
    barrier();
    zero_params(*model);
    capture([&] { model->from_pretrained(hf, tmp / "c-single"); });
    expect_params(*model, random_hf_weights(*config(), 3));
  });
}

// A tensor missing from the checkpoint fails the load on every rank, in bounded time: a lone
// tensor through the final key check, a fused group's member through the conversion.
TEST(FromPretrainedRoutes, MissingTensorFailsOnEveryRank) {
  struct Case {
    const char* missing;
    int failing_pipeline_rank;
    const char* message;
  };
  const std::vector<Case> cases = {{"model.norm.weight", 1, "pretrained weight's keys not matched!"},
                                   {"model.layers.0.mlp.up_proj.weight", 0, "model.layers.0.mlp.up_proj.weight"}};
  SharedTempDir tmp;
  auto config = [] { return tiny_config({{"partition_method", "uniform"}}); };
  if (!in_rank_process())
    for (size_t k = 0; k < cases.size(); ++k) {
      TensorMap w = random_hf_weights(*config());
      w.erase(cases[k].missing);
      write_hf_checkpoint(tmp / ("llama" + std::to_string(k)), *config(), w, Form::kSafetensors);
    }
  RankOptions options;
  options.timeout_s = 120;
  options.collective_timeout_s = 30;
  run_ranks(
      2,
      [&] {
        ps::initialize_model_parallel(1, 2);
        auto model = build_model(config());
        for (size_t k = 0; k < cases.size(); ++k) {
          SCOPED_TRACE(cases[k].missing);
          const std::string err = error_of([&] { model->from_pretrained(tmp / ("llama" + std::to_string(k))); });
          if (ps::get_pipeline_model_parallel_rank() == cases[k].failing_pipeline_rank)
            EXPECT_NE(err.find(cases[k].message), std::string::npos) << err;
          else
            EXPECT_NE(err.find("failed on another rank"), std::string::npos) << err;
        }
      },
      options);
  // Nothing half-made is left behind: the rank that converted its stage removed its file and
  // config.json again, and the cache directory the rebuild created is gone.
  for (size_t k = 0; k < cases.size(); ++k)
    EXPECT_FALSE(fs::exists(tmp / ("llama" + std::to_string(k) + "-parallel"))) << cases[k].missing;
}

// The cache records what it was built from and is rebuilt, saying why, whenever that no
// longer holds: a replaced weight file, a touched config.json, a missing record, a changed
// cache file, another layout. Without the source it is used as it is. It is as private as
// the checkpoint, and a failed rebuild leaves no config.json or manifest behind.
TEST(FromPretrainedCache, RebuildsWhenItsSourceOrLayoutChanges) {
  SharedTempDir tmp;
  const std::string hf = tmp / "llama", cache = hf + "-parallel";
  auto config = [] { return tiny_config({{"partition_method", "uniform"}}); };
  if (!in_rank_process()) {
    write_hf_checkpoint(hf, *config(), random_hf_weights(*config(), 1), Form::kSafetensors);
    fs::permissions(hf, fs::perms::owner_all, fs::perm_options::replace);
    for (const auto& f : list_dir(hf))
      fs::permissions(hf + "/" + f, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  const std::string stale = "cache " + cache + " is stale (";
  run_ranks(2, [&] {
    ps::initialize_model_parallel(2, 1);
    auto model = build_model(config());
    const int rank = ps::get_rank();
    auto load = [&] {
      zero_params(*model);
      return capture([&] { model->from_pretrained(hf); });
    };
    // Runs `change` on rank 0, then loads on every rank; returns rank 0's output.
    auto after = [&](const std::function<void()>& change) {
      barrier();
      if (rank == 0) change();
      barrier();
      return load();
    };
    std::string out = load();
    EXPECT_EQ(has(out, ("cached model in " + cache).c_str()), rank == 0) << out;
    EXPECT_FALSE(has(out, "stale")) << out;
    expect_params(*model, random_hf_weights(*config(), 1));
    barrier();
    if (rank == 0) {
      // The cache is as private as the checkpoint: 0700 directory, 0600 files.
      struct stat st {};
      ASSERT_EQ(::stat(cache.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      for (const auto& f : list_dir(cache)) {
        ASSERT_EQ(::stat((cache + "/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
      }
      const auto m = io::read_manifest(cache);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->meta["kind"], "conversion-cache");
      EXPECT_EQ(m->files.size(), 3u);  // two stage files and config.json
    }

    // Unchanged: loaded from the cache, nothing said.
    out = load();
    EXPECT_TRUE(out.empty()) << out;

    struct Change {
      const char* what;
      std::function<void()> change;
      const char* reason;  // in rank 0's "is stale (...)" line
      int seed;            // the weights loaded afterwards
    };
    const std::vector<Change> changes = {
        {"replaced model.safetensors",
         [&] { io::save_file(random_hf_weights(*config(), 2), hf + "/model.safetensors"); },
         "model.safetensors changed", 2},
        {"touched config.json",
         [&] {
           const std::string c = hf + "/config.json";
           struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
           ASSERT_EQ(::utimensat(AT_FDCWD, c.c_str(), times, 0), 0);
         },
         "config.json changed", 2},
        {"a new index file", [&] { write_text(hf + "/model.safetensors.index.json", "{\"weight_map\": {}}"); },
         "model.safetensors.index.json is new", 2},
        {"the index file removed again", [&] { fs::remove(hf + "/model.safetensors.index.json"); },
         "model.safetensors.index.json was removed", 2},
        {"missing record", [&] { fs::remove(cache + "/manifest.json"); }, "(it has no record of its source)", 2},
        {"a cache file changed in place (same size)",
         [&] {
           const std::string f = cache + "/" + model_file(1, 2, 0, 1);
           std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
           io.seekp(-4, std::ios::end);
           io.write("\x7f\x7f\x7f\x7f", 4);
         },
         "tensor-02-of-02-pipeline-01-of-01.safetensors has checksum", 2},
    };
    for (const auto& c : changes) {
      SCOPED_TRACE(c.what);
      out = after(c.change);
      if (rank == 0) {
        EXPECT_TRUE(has(out, stale.c_str())) << out;
        EXPECT_TRUE(has(out, c.reason)) << out;
        EXPECT_TRUE(has(out, "): rebuilding")) << out;
        EXPECT_TRUE(has(out, ("cached model in " + cache).c_str())) << out;
      }
      expect_params(*model, random_hf_weights(*config(), c.seed));
    }

    // A rebuild that fails (a tensor missing from the new weights) leaves no record and no
    // config.json; the checkpoint mended, the next load rebuilds.
    TensorMap broken = random_hf_weights(*config(), 3);
    broken.erase("model.norm.weight");
    barrier();
    if (rank == 0) io::save_file(broken, hf + "/model.safetensors");
    barrier();
    out = error_of([&] { model->from_pretrained(hf); });
    EXPECT_TRUE(has(out, "model.norm.weight") || has(out, "failed on another rank")) << out;
    barrier();
    if (rank == 0) {
      EXPECT_FALSE(fs::exists(cache + "/manifest.json"));
      EXPECT_FALSE(fs::exists(cache + "/config.json"));
    }
    out = after([&] { io::save_file(random_hf_weights(*config(), 3), hf + "/model.safetensors"); });
    if (rank == 0) {
      EXPECT_TRUE(has(out, (stale + "it has no record of its source").c_str())) << out;
    }
    expect_params(*model, random_hf_weights(*config(), 3));

    // Without the source the cache is used as it is; a damaged cache file is then an error
    // naming it, and the cache is not removed.
    out = after([&] { fs::rename(hf, hf + ".away"); });
    EXPECT_TRUE(out.empty()) << out;
    expect_params(*model, random_hf_weights(*config(), 3));
    barrier();
    if (rank == 0) {
      std::fstream io(cache + "/" + model_file(0, 2, 0, 1), std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(-4, std::ios::end);
      io.write("\x7f\x7f\x7f\x7f", 4);
    }
    barrier();
    out = error_of([&] { model->from_pretrained(hf); });
    if (rank == 0) {
      EXPECT_TRUE(has(out, "is absent")) << out;
      EXPECT_TRUE(has(out, model_file(0, 2, 0, 1).c_str())) << out;
    } else {
      EXPECT_TRUE(has(out, "failed on rank 0")) << out;
    }
    barrier();
    if (rank == 0) {
      EXPECT_TRUE(fs::exists(cache + "/manifest.json"));
      fs::rename(hf + ".away", hf);
    }
    barrier();
  });
  // Another layout is converted beside the first; both are then loaded from the cache. A
  // changed source drops every layout.
  std::set<std::string> both = {".vorlen-lock", "config.json", "manifest.json", model_file(0, 2, 0, 1),
                                model_file(1, 2, 0, 1)};
  for (int t = 0; t < 2; ++t)
    for (int p = 0; p < 2; ++p) both.insert(model_file(t, 2, p, 2));
  run_ranks(4, [&] {
    ps::initialize_model_parallel(2, 2);
    auto model = build_model(config());
    std::string out = capture([&] { model->from_pretrained(hf); });
    if (ps::get_rank() == 0) {
      EXPECT_TRUE(has(out, ("cache " + cache + ": converting for tp 2 x pp 2 beside tp 2 x pp 1").c_str())) << out;
      EXPECT_EQ(list_dir(cache), both);
    }
    EXPECT_FALSE(has(out, "stale")) << out;
    expect_params(*model, random_hf_weights(*config(), 3));
    zero_params(*model);
    out = capture([&] { model->from_pretrained(hf); });
    EXPECT_TRUE(out.empty()) << out;
    expect_params(*model, random_hf_weights(*config(), 3));
  });
  // The tp 2 file damaged above is rebuilt at its next load, keeping the tp 2 x pp 2
  // conversion, which then loads as it is.
  run_ranks(2, [&] {
    ps::initialize_model_parallel(2, 1);
    auto model = build_model(config());
    const std::string out = capture([&] { model->from_pretrained(hf); });
    if (ps::get_rank() == 0) {
      EXPECT_TRUE(has(out, (stale + cache + ": " + model_file(0, 2, 0, 1) + " has checksum").c_str())) << out;
      EXPECT_TRUE(has(out, "): rebuilding")) << out;
      EXPECT_EQ(list_dir(cache), both);
    }
    expect_params(*model, random_hf_weights(*config(), 3));
  });
  run_ranks(4, [&] {
    ps::initialize_model_parallel(2, 2);
    const int rank = ps::get_rank();
    auto model = build_model(config());
    std::string out = capture([&] { model->from_pretrained(hf); });
    EXPECT_TRUE(out.empty()) << out;
    expect_params(*model, random_hf_weights(*config(), 3));
    barrier();
    if (rank == 0) io::save_file(random_hf_weights(*config(), 4), hf + "/model.safetensors");
    barrier();
    out = capture([&] { model->from_pretrained(hf); });
    if (rank == 0) {
      EXPECT_TRUE(has(out, (stale + "model.safetensors changed): rebuilding").c_str())) << out;
      std::set<std::string> only = {".vorlen-lock", "config.json", "manifest.json"};
      for (int t = 0; t < 2; ++t)
        for (int p = 0; p < 2; ++p) only.insert(model_file(t, 2, p, 2));
      EXPECT_EQ(list_dir(cache), only);
    }
    expect_params(*model, random_hf_weights(*config(), 4));
  });
  // A cache directory given inside the checkpoint, or a directory whose manifest is not a
  // cache's, is refused before anything is written.
  run_ranks(2, [&] {
    ps::initialize_model_parallel(2, 1);
    auto model = build_model(config());
    std::string err = error_of([&] { model->from_pretrained(hf, hf + "/sub/cache"); });
    EXPECT_TRUE(has(err, "lies in the checkpoint")) << err;
    EXPECT_FALSE(fs::exists(hf + "/sub"));
    const std::string other = tmp / "run-step";
    fs::create_directories(other);
    io::Manifest m;
    m.meta = {{"run_id", "x"}, {"step", 1}};
    io::write_manifest(other, m);
    err = error_of([&] { model->from_pretrained(hf, other); });
    EXPECT_TRUE(has(err, "is not a conversion cache's")) << err;
    EXPECT_EQ(list_dir(other), std::set<std::string>{"manifest.json"});
  });
}

// Every present load route that fails reports its own error; absent routes are not blamed.
TEST(FromPretrainedRoutes, EachFailingRouteReportsItsOwnError) {
  SharedTempDir tmp;
  auto config = [] { return tiny_config({{"partition_method", "uniform"}}); };
  const std::string bin_only = tmp / "bin-only", both = tmp / "both", none = tmp / "none";
  if (!in_rank_process()) {
    for (const auto& d : {bin_only, both, none}) {
      fs::create_directories(d);
      config()->to_json_file(d + "/config.json");
    }
    write_text(bin_only + "/pytorch_model.bin", "PK\x03\x04 not really a zip archive");
    write_text(both + "/pytorch_model.bin", "PK\x03\x04 not really a zip archive");
    write_text(both + "/model.safetensors", "\x08\x00\x00\x00\x00\x00\x00\x00{\"a\":1}");
  }
  run_ranks(1, [&] {
    ps::initialize_model_parallel(1, 1);
    auto model = build_model(config());
    std::string err = error_of([&] { model->from_pretrained(bin_only); });
    EXPECT_TRUE(has(err, (bin_only + "/pytorch_model.bin").c_str())) << err;
    EXPECT_FALSE(has(err, "model.safetensors")) << err;
    err = error_of([&] { model->from_pretrained(both); });
    EXPECT_TRUE(has(err, (both + "/pytorch_model.bin").c_str())) << err;
    EXPECT_TRUE(has(err, (both + "/model.safetensors").c_str())) << err;
    err = error_of([&] { model->from_pretrained(none); });
    EXPECT_TRUE(has(err, "no weights (looked for")) << err;
    for (const auto& d : {bin_only, both, none}) {
      EXPECT_FALSE(fs::exists(d + "-parallel")) << d;
    }
  });
}

// ------------------------------------------------------------------------------------------
// save_pretrained

// tp=2, pp=2 (with attention biases): one file per shard under Hugging Face names whose
// tensor-parallel pieces, put back together, are the checkpoint the model was loaded from.
TEST(SavePretrained, OneFilePerShardReassemblesTheCheckpoint) {
  SharedTempDir tmp;
  const std::string hf = tmp / "llama", out = tmp / "out", out2 = tmp / "out-unsafe";
  auto config = [] { return tiny_config({{"partition_method", "uniform"}, {"attention_bias", true}}); };
  if (!in_rank_process()) {
    write_hf_checkpoint(hf, *config(), random_hf_weights(*config()), Form::kSafetensors);
    fs::create_directories(out);
    write_text(out + "/notes.txt", "keep me");
  }
  run_ranks(4, [&] {
    ps::initialize_model_parallel(2, 2);
    const int rank = ps::get_rank();
    auto model = build_model(config());
    capture([&] { model->from_pretrained(hf); });
    const std::string file =
        model_file(ps::get_tensor_model_parallel_rank(), 2, ps::get_pipeline_model_parallel_rank(), 2);
    const std::string text = capture([&] { model->save_pretrained(out); });
    const std::string who = "Rank " + std::to_string(rank) + ": ";
    EXPECT_EQ(lines(text), (std::vector<std::string>{who + "saving the final model to " + out + ": " + file + "...",
                                                     who + "saved the final model to " + out + ": " + file + "."}));
    capture([&] { model->save_pretrained(out2, /*safe_serialization=*/false); });
  });
  if (in_rank_process()) return;

  std::set<std::string> expected = cache_files(2, 2);
  expected.insert("config.json");
  EXPECT_EQ(list_dir(out2), expected);  // no temporary left behind
  expected.insert("notes.txt");
  EXPECT_EQ(list_dir(out), expected);
  EXPECT_EQ(read_text(out + "/notes.txt"), "keep me");
  EXPECT_EQ(LlamaConfig::from_json_file(out + "/config.json").get<std::string>("_name_or_path"), out);
  for (const auto& f : cache_files(2, 2)) EXPECT_EQ(read_text(out + "/" + f), read_text(out2 + "/" + f)) << f;

  const TensorMap full = random_hf_weights(*config());
  std::set<std::string> seen;
  for (int p = 0; p < 2; ++p) {
    const std::string f0 = out + "/" + model_file(0, 2, p, 2), f1 = out + "/" + model_file(1, 2, p, 2);
    EXPECT_EQ(io::SafetensorsFile(f0).metadata(), (io::SafetensorsMetadata{{"format", "pt"}}));
    const TensorMap a = io::load_file(f0), b = io::load_file(f1);
    ASSERT_EQ(a.keys(), b.keys());
    for (const auto& item : a) {
      const std::string& name = item.key();
      SCOPED_TRACE(name);
      ASSERT_TRUE(full.contains(name));
      EXPECT_TRUE(seen.insert(name).second) << "saved by two pipeline stages";
      const int64_t d = saved_cut_dim(name, full[name]);
      const at::Tensor whole = d < 0 ? item.value() : at::cat({item.value(), b[name]}, d);
      if (d < 0) {
        EXPECT_TRUE(at::equal(item.value(), b[name])) << "ranks disagree on a whole tensor";
      }
      EXPECT_TRUE(at::equal(whole, full[name]));
    }
  }
  EXPECT_EQ(seen.size(), full.size());
}

// With dp=2 only one replica of each shard writes; the other creates and prints nothing.
TEST(SavePretrained, RanksOutsideSaveRankDoNothing) {
  SharedTempDir tmp;
  run_ranks(2, [&] {
    ps::initialize_model_parallel(1, 1);
    const int rank = ps::get_rank();
    auto model = build_model(tiny_config({{"partition_method", "uniform"}}));
    EXPECT_EQ(model->save_rank, (std::set<int64_t>{0}));
    const std::string out = tmp / ("out" + std::to_string(rank));
    const std::string text = capture([&] { model->save_pretrained(out); });
    if (rank == 1) {
      EXPECT_EQ(text, "");
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(list_dir(out), (std::set<std::string>{"config.json", model_file(0, 1, 0, 1)}));
    }
  });
}

// A LoRA adapter attached to a fused attention projection is merged into the saved q/k/v:
// W + (alpha / r) · B·A, with no adapter or base_layer name in the file.
TEST(SavePretrained, MergesLoraAdapters) {
  SharedTempDir tmp;
  run_ranks(1, [&] {
    ps::initialize_model_parallel(1, 1);
    auto model = build_model(tiny_config({{"partition_method", "uniform"}, {"lora_alpha", 16.0}}));
    std::string weight_name;
    for (const auto& item : model->pipe2hf)
      if (has(item.key(), "qkv_proj.weight")) {
        weight_name = item.key();
        break;
      }
    ASSERT_FALSE(weight_name.empty());
    const std::string module_name = weight_name.substr(0, weight_name.size() - std::string(".weight").size());
    const auto hf_names = model->pipe2hf[weight_name].names;
    auto qkv = model->named_modules()[module_name];

    torch::manual_seed(4);
    const int64_t r = 4;
    at::Tensor W = torch::randn({64, 32});
    at::Tensor A = torch::randn({r, 32}), B = torch::randn({64, r});
    auto holder = [](const at::Tensor& t) {
      auto m = std::make_shared<torch::nn::Module>();
      m->register_parameter("weight", t.clone());
      return m;
    };
    auto adapter = [&](const at::Tensor& t) {
      auto m = std::make_shared<torch::nn::Module>();
      m->register_module("default", holder(t));
      return m;
    };
    qkv->register_module("base_layer", holder(W));
    qkv->register_module("lora_A", adapter(A));
    qkv->register_module("lora_B", adapter(B));
    {
      torch::NoGradGuard no_grad;
      qkv->named_parameters(false)["weight"].fill_(1e6);  // the unwrapped weight must not be saved
    }
    const std::string out = tmp / "out";
    capture([&] { model->save_pretrained(out); });
    const TensorMap saved = io::load_file(out + "/" + model_file(0, 1, 0, 1));
    for (const auto& k : saved.keys()) {
      EXPECT_FALSE(has(k, "lora")) << k;
      EXPECT_FALSE(has(k, "base_layer")) << k;
    }
    const at::Tensor merged = W + (16.0 / r) * B.matmul(A);
    ASSERT_EQ(hf_names.size(), 3u);
    EXPECT_TRUE(close(saved[hf_names[0]], merged.slice(0, 0, 32), 1e-6, 1e-5));
    EXPECT_TRUE(close(saved[hf_names[1]], merged.slice(0, 32, 48), 1e-6, 1e-5));
    EXPECT_TRUE(close(saved[hf_names[2]], merged.slice(0, 48, 64), 1e-6, 1e-5));
    // The model's own tensors are untouched by the merge.
    EXPECT_TRUE(at::equal(model->named_parameters()[module_name + ".base_layer.weight"], W));
  });
}

// Background saves write the values of the moment of the call, whichever worker runs them.
TEST(SavePretrained, BackgroundSavesKeepTheValuesOfTheCall) {
  SharedTempDir tmp;
  run_ranks(2, [&] {
    ps::initialize_model_parallel(2, 1);
    const int rank = ps::get_rank();
    auto model = build_model(tiny_config({{"partition_method", "uniform"}}));
    const std::string file = model_file(rank, 2, 0, 1);
    auto snapshot = [&] {
      StateDict sd;
      model->put_weights_(sd);
      TensorMap copy;
      for (const auto& item : sd) copy.insert(item.key(), item.value().detach().clone());
      return copy;
    };
    auto update = [&](double add) {
      torch::NoGradGuard no_grad;
      for (auto& p : model->parameters()) p.add_(add);
    };
    auto expect_file = [&](const std::string& path, const TensorMap& want) {
      const TensorMap got = io::load_file(path);
      ASSERT_EQ(got.keys(), want.keys());
      for (const auto& item : want) EXPECT_TRUE(at::equal(got[item.key()], item.value())) << item.key();
    };
    const std::string who = "Rank " + std::to_string(rank) + ": ";
    auto expected_lines = [&](const std::string& out) {
      return std::vector<std::string>{who + "saving the final model to " + out + ": " + file + " in background ...",
                                      who + "saved the final model to " + out + ": " + file + "."};
    };

    // The model's own worker, joined by wait_for_saves.
    const std::string out1 = tmp / "own";
    const TensorMap before1 = snapshot();
    const std::string text1 = capture([&] {
      model->save_pretrained(out1, true, /*background=*/true);
      update(1.0);
      model->wait_for_saves();
    });
    EXPECT_EQ(lines(text1), expected_lines(out1));
    expect_file(out1 + "/" + file, before1);

    // A caller's executor whose thread runs only after the parameters have changed.
    const std::string out2 = tmp / "executor";
    const TensorMap before2 = snapshot();
    std::vector<std::thread> workers;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    int64_t got_rank = -1;
    std::string got_file;
    BackgroundExecutor executor = [&](SaveTask target, int64_t r, StateDict sd, std::string output_file) {
      got_rank = r;
      got_file = output_file;
      return std::function<void()>([&workers, open, target, r, sd, output_file] {
        workers.emplace_back([=] {
          open.wait();
          target(r, sd, output_file);
        });
      });
    };
    const std::string text2 = capture([&] {
      model->save_pretrained(out2, true, executor);
      EXPECT_EQ(workers.size(), 1u) << "start was not called";
      update(5.0);
      gate.set_value();
      for (auto& t : workers) t.join();
    });
    EXPECT_EQ(got_rank, rank);
    EXPECT_EQ(got_file, out2 + "/" + file);
    EXPECT_EQ(lines(text2), expected_lines(out2));
    expect_file(out2 + "/" + file, before2);

    // A write that fails on the caller's thread ends that worker only, without the final line.
    const std::string out3 = tmp / "blocked";
    fs::create_directories(out3 + "/" + file);  // a directory where the file should go
    ::testing::internal::CaptureStderr();
    const std::string text3 = capture([&] {
      model->save_pretrained(out3, true, executor);
      for (size_t i = 1; i < workers.size(); ++i) workers[i].join();
    });
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(text3).size(), 1u) << text3;
    EXPECT_FALSE(has(text3, ": saved the final model to ")) << text3;
    EXPECT_TRUE(has(errors, ("background save to " + out3 + "/" + file + " failed").c_str())) << errors;
  });
}

// ------------------------------------------------------------------------------------------
// Memory of a conversion

namespace {

// Resident set and its peak since the last reset, in bytes (Linux /proc).
int64_t status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return -1;
}
int64_t rss_bytes() { return status_kb("VmRSS:") * 1024; }
int64_t peak_bytes() { return status_kb("VmHWM:") * 1024; }
void reset_peak() { write_text("/proc/self/clear_refs", "5"); }

}  // namespace

// Converting a checkpoint of two shard files (each holding half of every stage's tensors, so
// both are read by every stage) keeps at most about one shard file in memory besides the
// stage's tensors. The figures are printed; the bound checked is deliberately loose.
TEST(FromPretrainedMemory, ConversionHoldsOneShardBesidesTheStage) {
  SharedTempDir tmp;
  auto config = [] {
    return tiny_config({{"partition_method", "uniform"},
                        {"hidden_size", 1024},
                        {"intermediate_size", 2816},
                        {"num_attention_heads", 16},
                        {"num_key_value_heads", 16},
                        {"num_hidden_layers", 4},
                        {"vocab_size", 8192}});
  };
  std::vector<Form> forms = {Form::kShardedSafetensors};
  if (in_rank_process() || python_has_torch()) forms.push_back(Form::kShardedBin);
  if (!in_rank_process()) {
    const TensorMap w = random_hf_weights(*config(), 5);
    for (Form f : forms) write_hf_checkpoint(tmp / form_name(f), *config(), w, f);
  }
  run_ranks(2, [&] {
    ps::initialize_model_parallel(1, 2);
    const int rank = ps::get_rank();
    auto model = build_model(config());
    int64_t stage_bytes = 0;
    for (const auto& p : model->parameters()) stage_bytes += p.numel() * static_cast<int64_t>(p.element_size());
    std::ofstream report(tmp / ("memory-rank" + std::to_string(rank) + ".txt"));
    for (Form f : forms) {
      if (f == Form::kShardedBin && !fs::exists(tmp / "ShardedBin")) continue;
      const std::string hf = tmp / form_name(f);
      const bool bin = f == Form::kShardedBin;
      // The conversion alone: read the shards, keep the stage's tensors, cut them.
      reset_peak();
      int64_t base = rss_bytes();
      StateDict converted = load_model(
          hf, hf + (bin ? "/pytorch_model.bin.index.json" : "/model.safetensors.index.json"),
          bin ? read_torch_shard : read_safetensors_shard,
          [&](StateDict& sd, StateDict& src) { model->get_weights_(sd, src); }, model->pipe2hf);
      const int64_t conversion = peak_bytes() - base;
      EXPECT_EQ(converted.size(), model->pipe2hf.size());
      converted.clear();
      // The whole first load: conversion, cache write, cache read into the parameters.
      reset_peak();
      base = rss_bytes();
      capture([&] { model->from_pretrained(hf, tmp / (std::string("cache-") + form_name(f))); });
      const int64_t whole = peak_bytes() - base;

      int64_t shard = 0;
      for (const auto& e : fs::directory_iterator(hf))
        if (e.path().filename().string().rfind(bin ? "pytorch_model-" : "model-", 0) == 0)
          shard = std::max<int64_t>(shard, static_cast<int64_t>(e.file_size()));
      report << form_name(f) << " rank " << rank << ": stage " << stage_bytes / 1e6 << " MB, largest shard file "
             << shard / 1e6 << " MB; peak above the built model: conversion " << conversion / 1e6
             << " MB, whole from_pretrained " << whole / 1e6 << " MB\n";
      // Loose: holding both shard files at once on top of the stage's tensors would exceed it.
      EXPECT_LT(conversion, stage_bytes + 3 * shard / 2) << form_name(f);
    }
  });
  if (in_rank_process()) return;
  for (int r = 0; r < 2; ++r) std::cout << read_text(tmp / ("memory-rank" + std::to_string(r) + ".txt"));
}
