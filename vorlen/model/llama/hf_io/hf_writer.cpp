/*
 * Writes a model's config and tensors as a Hugging Face checkpoint directory, all or nothing. The
 * arguments and the target are checked and the tensors are split into shards by size before
 * anything touches the disk. The files are then written to a staging directory inside the target
 * and renamed into place one by one. Any exception on that path removes both the moved and the
 * staged files, then propagates.
 */
#include "vorlen/model/llama/hf_io/hf_writer.h"

#include <torch/torch.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/common/json_text.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/safetensors.h"

namespace vorlen::model::llama {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSingleFile = "model.safetensors";
constexpr const char* kIndexFile = "model.safetensors.index.json";

int64_t tensor_bytes(const at::Tensor& t) { return t.numel() * static_cast<int64_t>(t.element_size()); }

// Takes a zero-based index but numbers from one: shard_name(0, 3) gives
// "model-00001-of-00003.safetensors".
std::string shard_name(size_t i, size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "model-%05zu-of-%05zu.safetensors", i + 1, n);
  return buf;
}

}  // namespace

void check_output_dir(const std::string& dir) {
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  if (!fs::exists(st)) return;
  if (!fs::is_directory(st)) throw ValueError(str_cat("output path ", dir, " exists and is not a directory"));
  fs::directory_iterator it(dir, ec);
  if (ec) throw ValueError(str_cat("cannot list output directory ", dir, ": ", ec.message()));
  if (it != fs::directory_iterator()) {
    throw ValueError(str_cat("output directory ", dir, " is not empty (it holds '", it->path().filename().string(),
                             "'); refusing to overwrite it; choose a new or empty directory"));
  }
}

void write_hf_checkpoint(const std::string& dir, const LlamaConfig& config, const io::TensorDict& tensors,
                         int64_t max_shard_size, const io::DerivedModes* modes) {
  if (max_shard_size <= 0) throw ValueError(str_cat("max shard size must be positive, got ", max_shard_size));
  check_output_dir(dir);

  // Plan the shards: consecutive runs of tensors in key order.
  std::vector<std::vector<size_t>> shards;
  int64_t current = 0, total = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const at::Tensor& t = tensors[i].value();
    if (!t.defined()) throw ValueError(str_cat("tensor ", tensors[i].key(), " is undefined"));
    const int64_t bytes = tensor_bytes(t);
    // With a limit of 10 and tensors of 4, 5 and 3 bytes, the first two share a shard (9) and the
    // third opens another (12 > 10). Requiring current > 0 keeps a shard that holds no bytes yet
    // from being closed.
    if (shards.empty() || (current > 0 && current + bytes > max_shard_size)) {
      shards.emplace_back();
      current = 0;
    }
    shards.back().push_back(i);
    current += bytes;
    total += bytes;
  }
  // With no tensors there is still one shard, so model.safetensors gets written.
  if (shards.empty()) shards.emplace_back();

  if (modes) {
    // Adding "/." makes "a/b" and "a/b/" both normalise to "a/b/"; the first parent_path drops the
    // trailing slash, the second yields "a".
    const std::string parent = fs::path(dir + "/.").lexically_normal().parent_path().parent_path().string();
    if (!parent.empty()) io::make_dirs(parent);
    io::make_dir_with_mode(dir, modes->dir);  // an existing (empty) directory stays as it is
  } else {
    io::make_dirs(dir);
  }
  // Staging inside `dir` lets the moves below be plain renames within one directory tree.
  const fs::path staging = fs::path(dir) / str_cat(".vorlen-staging-", ::getpid());
  std::vector<std::string> names;  // final file names, in the order they are moved in
  std::vector<fs::path> moved;
  try {
    io::make_dirs(staging.string());
    nlohmann::json weight_map = nlohmann::json::object();
    for (size_t s = 0; s < shards.size(); ++s) {
      const std::string name = shards.size() == 1 ? kSingleFile : shard_name(s, shards.size());
      io::TensorDict part;
      for (size_t i : shards[s]) {
        part.insert(tensors[i].key(), tensors[i].value());
        weight_map[tensors[i].key()] = name;
      }
      io::save_file(part, (staging / name).string());
      names.push_back(name);
    }
    if (shards.size() > 1) {
      nlohmann::json index = {{"metadata", {{"total_size", total}}}, {"weight_map", weight_map}};
      io::write_file_atomic((staging / kIndexFile).string(), json_dump(index, 2) + "\n");
      names.push_back(kIndexFile);
    }
    config.to_json_file((staging / "config.json").string());
    names.push_back("config.json");
    // Modes are set before the moves, so no file appears under its final name with other
    // permissions.
    if (modes)
      for (const auto& name : names) io::set_mode((staging / name).string(), modes->file);
    // config.json last: a directory with a config holds the complete checkpoint.
    for (const auto& name : names) {
      fs::rename(staging / name, fs::path(dir) / name);
      moved.push_back(fs::path(dir) / name);
    }
    fs::remove(staging);
  } catch (...) {
    std::error_code ec;
    // The error_code overloads keep a failed cleanup from replacing the exception being rethrown.
    for (const auto& p : moved) fs::remove(p, ec);
    fs::remove_all(staging, ec);
    throw;
  }
}

}  // namespace vorlen::model::llama
