/*
 * Writes and reads model checkpoints as safetensors files in a directory, either one file or
 * several shards tied together by a JSON index. Writing plans the shards first, builds the files
 * in a staging directory and then renames them into place, undoing the moves if a step throws.
 * Reading follows the index when there is one and falls back to the single file. Two further
 * helpers describe the tensors a Llama config implies and sort tensor names into model order.
 */
#include "tools/hf_checkpoint.h"

#include <torch/torch.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <tuple>

#include "vorlen/common/errors.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/safetensors.h"

namespace vorlen::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSingleFile = "model.safetensors";
constexpr const char* kIndexFile = "model.safetensors.index.json";

// Counts the elements the tensor shows, not its storage, so a view of a larger buffer is charged
// for its own part only.
int64_t tensor_bytes(const at::Tensor& t) { return t.numel() * static_cast<int64_t>(t.element_size()); }

// Takes a zero-based index but numbers from one: shard_name(0, 3) gives
// model-00001-of-00003.safetensors.
std::string shard_name(size_t i, size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "model-%05zu-of-%05zu.safetensors", i + 1, n);
  return buf;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw FormatError(str_cat("cannot open ", path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// A missing path passes, since the writer creates it. An existing directory must have no entries
// at all, hidden ones included, so the cleanup after a failed write can't touch earlier files.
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

void write_hf_checkpoint(const std::string& dir, const model::llama::LlamaConfig& config, const io::TensorDict& tensors,
                         int64_t max_shard_size) {
  if (max_shard_size <= 0) throw ValueError(str_cat("max shard size must be positive, got ", max_shard_size));
  check_output_dir(dir);

  // Plan the shards: consecutive runs of tensors in key order.
  std::vector<std::vector<size_t>> shards;
  int64_t current = 0, total = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const at::Tensor& t = tensors[i].value();
    if (!t.defined()) throw ValueError(str_cat("tensor ", tensors[i].key(), " is undefined"));
    const int64_t bytes = tensor_bytes(t);
    // Without the current > 0 test, a tensor above the limit would leave an empty shard before it;
    // with it, such a tensor simply gets a shard of its own. With a limit of 10, sizes 6, 3, 4, 12
    // become {6, 3}, {4}, {12}.
    if (shards.empty() || (current > 0 && current + bytes > max_shard_size)) {
      shards.emplace_back();
      current = 0;
    }
    shards.back().push_back(i);
    current += bytes;
    total += bytes;
  }
  // With no tensors there is still one empty shard, so model.safetensors gets written and the
  // directory stays readable.
  if (shards.empty()) shards.emplace_back();

  io::make_dirs(dir);
  // Staging sits inside the target directory so that the renames below stay on one filesystem,
  // where no data has to be copied.
  const fs::path staging = fs::path(dir) / str_cat(".vorlen-staging-", ::getpid());
  std::vector<std::string> names;  // final file names, in the order they are moved in
  std::vector<fs::path> moved;
  try {
    io::make_dirs(staging.string());
    nlohmann::json weight_map = nlohmann::json::object();
    for (size_t s = 0; s < shards.size(); ++s) {
      // The shard count is fixed before any file is written because it is part of every shard's
      // name. A lone shard takes the plain name, which the reader finds without an index.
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
      // total_size sums the tensor bytes alone, so it is smaller than the shard files together,
      // which also carry headers.
      nlohmann::json index = {{"metadata", {{"total_size", total}}}, {"weight_map", weight_map}};
      io::write_file_atomic((staging / kIndexFile).string(), index.dump(2) + "\n");
      names.push_back(kIndexFile);
    }
    config.to_json_file((staging / "config.json").string());
    names.push_back("config.json");
    // config.json last: a directory with a config holds the complete checkpoint.
    for (const auto& name : names) {
      fs::rename(staging / name, fs::path(dir) / name);
      moved.push_back(fs::path(dir) / name);
    }
    // remove deletes only an empty directory; if something were left in staging it would throw,
    // and the handler would take the moved files out again.
    fs::remove(staging);
  } catch (...) {
    // Error codes are used here so that a failed cleanup does not replace the exception being
    // rethrown. The target directory itself stays.
    std::error_code ec;
    for (const auto& p : moved) fs::remove(p, ec);
    fs::remove_all(staging, ec);
    throw;
  }
}

io::TensorDict read_hf_checkpoint(const std::string& dir) {
  const fs::path root(dir);
  io::TensorDict out;
  // The index wins when both it and a single file are present.
  if (fs::exists(root / kIndexFile)) {
    const std::string index_path = (root / kIndexFile).string();
    // The false argument makes a syntax error return a discarded value instead of throwing, so it
    // gets the same message as a wrong structure.
    nlohmann::json index = nlohmann::json::parse(read_text(index_path), nullptr, false);
    if (index.is_discarded() || !index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object())
      throw FormatError(str_cat(index_path, ": not an index with a \"weight_map\" object"));
    // Grouping by file means each shard is opened once, however many tensors it holds.
    std::map<std::string, std::vector<std::string>> by_file;
    for (const auto& [name, file] : index["weight_map"].items()) {
      if (!file.is_string()) throw FormatError(str_cat(index_path, ": weight_map entry ", name, " is not a file name"));
      by_file[file.get<std::string>()].push_back(name);
    }
    for (const auto& [file, names] : by_file) {
      const fs::path path = root / file;
      if (!fs::exists(path)) throw FormatError(str_cat(index_path, " names shard ", file, ", which does not exist"));
      io::SafetensorsFile f(path.string());
      for (const auto& name : names)
        if (!f.contains(name))
          throw FormatError(str_cat(index_path, " maps ", name, " to ", file, ", which does not hold it"));
      // Tensors the shard holds but the index does not assign to it are skipped; the reverse case
      // has already thrown above.
      for (const auto& key : f.keys())
        if (std::find(names.begin(), names.end(), key) != names.end()) out.insert(key, f.get(key));
    }
    return out;
  }
  if (fs::exists(root / kSingleFile)) return io::load_file((root / kSingleFile).string());
  throw FormatError(str_cat("no ", kSingleFile, " or ", kIndexFile, " in ", dir));
}

// Weight shapes are {output, input}. With hidden size 4096, 32 heads, 8 key/value heads and
// head_dim 128, Dq is 4096 and Dkv 1024, so k_proj.weight is {1024, 4096}. o_proj maps back to the
// hidden size, which is why its bias has H entries.
std::vector<std::pair<std::string, std::vector<int64_t>>> llama_tensor_layout(const model::llama::LlamaConfig& c) {
  const int64_t H = c.hidden_size(), I = c.intermediate_size(), V = c.vocab_size();
  const int64_t Dq = c.num_attention_heads() * c.head_dim(), Dkv = c.num_key_value_heads() * c.head_dim();
  const bool bias = c.attention_bias();
  std::vector<std::pair<std::string, std::vector<int64_t>>> out = {{"model.embed_tokens.weight", {V, H}}};
  for (int64_t i = 0; i < c.num_hidden_layers(); ++i) {
    const std::string p = str_cat("model.layers.", i, ".");
    out.push_back({p + "self_attn.q_proj.weight", {Dq, H}});
    if (bias) out.push_back({p + "self_attn.q_proj.bias", {Dq}});
    out.push_back({p + "self_attn.k_proj.weight", {Dkv, H}});
    if (bias) out.push_back({p + "self_attn.k_proj.bias", {Dkv}});
    out.push_back({p + "self_attn.v_proj.weight", {Dkv, H}});
    if (bias) out.push_back({p + "self_attn.v_proj.bias", {Dkv}});
    out.push_back({p + "self_attn.o_proj.weight", {H, Dq}});
    if (bias) out.push_back({p + "self_attn.o_proj.bias", {H}});
    out.push_back({p + "mlp.gate_proj.weight", {I, H}});
    out.push_back({p + "mlp.up_proj.weight", {I, H}});
    out.push_back({p + "mlp.down_proj.weight", {H, I}});
    out.push_back({p + "input_layernorm.weight", {H}});
    out.push_back({p + "post_attention_layernorm.weight", {H}});
  }
  out.push_back({"model.norm.weight", {H}});
  out.push_back({"lm_head.weight", {V, H}});
  return out;
}

std::vector<std::string> order_hf_names(std::vector<std::string> names) {
  static const std::vector<std::string> kLayerOrder = {
      "self_attn.q_proj.weight", "self_attn.q_proj.bias", "self_attn.k_proj.weight", "self_attn.k_proj.bias",
      "self_attn.v_proj.weight", "self_attn.v_proj.bias", "self_attn.o_proj.weight", "self_attn.o_proj.bias",
      "mlp.gate_proj.weight",    "mlp.gate_proj.bias",    "mlp.up_proj.weight",      "mlp.up_proj.bias",
      "mlp.down_proj.weight",    "mlp.down_proj.bias",    "input_layernorm.weight",  "post_attention_layernorm.weight",
  };
  static const std::regex kLayer(R"(model\.layers\.(\d+)\.(.+))");
  // (group, layer, position in layer, name): group 0 embed, 1 layers, 2 final norm, 3 head, 4 other.
  auto rank_of = [](const std::string& n) {
    std::smatch m;
    if (n == "model.embed_tokens.weight") return std::make_tuple(0, int64_t{0}, size_t{0}, n);
    if (std::regex_match(n, m, kLayer)) {
      // An unlisted suffix gets the position one past the table's end, so it sorts after the known
      // tensors of its layer, by name.
      const auto pos = std::find(kLayerOrder.begin(), kLayerOrder.end(), m[2].str()) - kLayerOrder.begin();
      return std::make_tuple(1, static_cast<int64_t>(std::stoll(m[1].str())), static_cast<size_t>(pos), n);
    }
    if (n == "model.norm.weight") return std::make_tuple(2, int64_t{0}, size_t{0}, n);
    if (n == "lm_head.weight") return std::make_tuple(3, int64_t{0}, size_t{0}, n);
    return std::make_tuple(4, int64_t{0}, size_t{0}, n);
  };
  std::vector<std::pair<decltype(rank_of(std::string())), std::string>> keyed;
  for (auto& n : names) keyed.emplace_back(rank_of(n), n);
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& k : keyed) names.push_back(k.second);
  return names;
}

}  // namespace vorlen::tools
