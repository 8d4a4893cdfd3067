// Writing Hugging Face checkpoint directories for the loading and saving tests, and the
// shard form a tensor-parallel rank should hold, written out from the sharding table.
#pragma once

#include <gtest/gtest.h>
#include <torch/torch.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/multirank.h"
#include "vorlen/io/npy.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/pipeline/key_map.h"

namespace vorlen::testing {

namespace fs = std::filesystem;
using TensorMap = torch::OrderedDict<std::string, at::Tensor>;

/// A temporary directory shared by a test and its rank processes: the test process creates
/// it and hands its path to the ranks through the environment variable `var`; a rank process
/// reads it from there. Removed (by the test process) when the object goes.
class SharedTempDir {
 public:
  explicit SharedTempDir(const std::string& var = "VORLEN_CKPT_TEST_DIR") {
    if (in_rank_process()) {
      const char* p = std::getenv(var.c_str());
      path_ = p ? p : "";
    } else {
      char tmpl[] = "/tmp/vorlen-ckpt-XXXXXX";
      path_ = mkdtemp(tmpl);
      setenv(var.c_str(), path_.c_str(), 1);
      owner_ = true;
    }
  }
  ~SharedTempDir() {
    std::error_code ec;
    if (owner_) fs::remove_all(path_, ec);
  }
  SharedTempDir(const SharedTempDir&) = delete;
  SharedTempDir& operator=(const SharedTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool owner_ = false;
};

enum class Form { kSafetensors, kShardedSafetensors, kBin, kShardedBin };

inline const char* form_name(Form f) {
  switch (f) {
    case Form::kSafetensors:
      return "Safetensors";
    case Form::kShardedSafetensors:
      return "ShardedSafetensors";
    case Form::kBin:
      return "Bin";
    case Form::kShardedBin:
      return "ShardedBin";
  }
  return "?";
}

inline bool is_bin(Form f) { return f == Form::kBin || f == Form::kShardedBin; }

/// True when Debian's Python (which writes the torch.save fixtures) has torch.
inline bool python_has_torch() {
  static const bool has = [] {
    std::string out;
    return run_command({"/usr/bin/python3", "-c", "import torch, numpy"}, &out, 120) == 0;
  }();
  return has;
}

/// torch.save of an OrderedDict of `tensors` to `path`, through Debian's Python: each tensor
/// goes into a .npy file, a short script reads them back and saves them.
inline void torch_save(const TensorMap& tensors, const std::string& path) {
  const std::string dir = path + ".npy.d";
  fs::create_directories(dir);
  std::ofstream manifest(dir + "/manifest.txt");
  int i = 0;
  for (const auto& item : tensors) {
    const std::string f = std::to_string(i++) + ".npy";
    io::save_npy(dir + "/" + f, item.value());
    manifest << item.key() << '\t' << f << '\n';
  }
  manifest.close();
  const char* script =
      "import sys, collections, numpy, torch\n"
      "src, out = sys.argv[1], sys.argv[2]\n"
      "d = collections.OrderedDict()\n"
      "for line in open(src + '/manifest.txt'):\n"
      "    name, f = line.rstrip('\\n').split('\\t')\n"
      "    d[name] = torch.from_numpy(numpy.load(src + '/' + f))\n"
      "torch.save(d, out)\n";
  std::string out;
  const int rc = run_command({"/usr/bin/python3", "-c", script, dir, path}, &out, 300);
  fs::remove_all(dir);
  ASSERT_EQ(rc, 0) << "torch.save through /usr/bin/python3 failed:\n" << out;
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/// Names of the regular files in `dir`.
inline std::set<std::string> list_dir(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

/// Writes `weights` as a Hugging Face checkpoint in `dir` (config.json included). Sharded
/// forms put the tensors alternately into two files, so the members of every fused group
/// (query/key/value, gate/up) are spread over both files.
inline void write_hf_checkpoint(const std::string& dir, const model::llama::LlamaConfig& config,
                                const TensorMap& weights, Form form) {
  fs::create_directories(dir);
  config.to_json_file(dir + "/config.json");
  if (form == Form::kSafetensors) return io::save_file(weights, dir + "/model.safetensors");
  if (form == Form::kBin) return torch_save(weights, dir + "/pytorch_model.bin");
  const bool bin = form == Form::kShardedBin;
  const std::vector<std::string> files =
      bin ? std::vector<std::string>{"pytorch_model-00001-of-00002.bin", "pytorch_model-00002-of-00002.bin"}
          : std::vector<std::string>{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
  TensorMap parts[2];
  nlohmann::json weight_map = nlohmann::json::object();
  int64_t total = 0, i = 0;
  for (const auto& item : weights) {
    parts[i % 2].insert(item.key(), item.value());
    weight_map[item.key()] = files[i % 2];
    total += item.value().numel() * static_cast<int64_t>(item.value().element_size());
    ++i;
  }
  for (int k = 0; k < 2; ++k) {
    if (bin)
      torch_save(parts[k], dir + "/" + files[k]);
    else
      io::save_file(parts[k], dir + "/" + files[k]);
  }
  nlohmann::json index = {{"metadata", {{"total_size", total}}}, {"weight_map", weight_map}};
  write_text(dir + (bin ? "/pytorch_model.bin.index.json" : "/model.safetensors.index.json"), index.dump(2));
}

inline bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

/// The tensor rank r of tp holds for pipeline entry `h`, cut from the full tensors as the
/// sharding table says (independent of the loader's own conversion).
inline at::Tensor expected_shard(const model::llama::HFName& h, const TensorMap& full, int r, int tp) {
  if (h.is_group()) {
    std::vector<at::Tensor> pieces;
    for (const auto& n : h.names) pieces.push_back(full[n].chunk(tp, 0)[r]);
    return at::cat(pieces, 0);
  }
  const std::string& n = h.single();
  const at::Tensor& t = full[n];
  if (has(n, "embed_tokens") || has(n, "lm_head")) return t.chunk(tp, 0)[r];
  if ((has(n, "o_proj") || has(n, "down_proj")) && t.dim() == 2) return t.chunk(tp, 1)[r];
  return t;
}

/// The dimension along which a Hugging Face tensor is split over tensor-parallel ranks in a
/// saved checkpoint file, or -1 when every rank holds it whole.
inline int64_t saved_cut_dim(const std::string& n, const at::Tensor& t) {
  if (has(n, "embed_tokens") || has(n, "lm_head")) return 0;
  if (has(n, "o_proj") || has(n, "down_proj")) return t.dim() == 2 ? 1 : -1;
  if (has(n, "q_proj") || has(n, "k_proj") || has(n, "v_proj") || has(n, "gate_proj") || has(n, "up_proj")) return 0;
  return -1;
}

}  // namespace vorlen::testing
