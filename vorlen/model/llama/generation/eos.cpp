/*
 * Gathers a model directory's stop tokens by reading one JSON file at a time and taking the first
 * that names any, then adding the tokenizer's own id. Ids keep the order they have in the file.
 */
#include "vorlen/model/llama/generation/eos.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "vorlen/common/errors.h"
#include "vorlen/io/json_file.h"

namespace vorlen::model::llama::generation {

namespace fs = std::filesystem;

// eos_token_id of a JSON file (an integer or a list of them); nothing when the file or the
// field is absent or null.
std::vector<int64_t> eos_token_ids_of(const std::string& json_path) {
  const fs::path path(json_path);
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as absent instead of
  // throwing.
  if (!fs::exists(path, ec)) return {};
  const nlohmann::json j = io::read_json_file(path.string(), io::kConfigJson);  // a regular file, bounded
  if (!j.is_object() || !j.contains("eos_token_id") || j["eos_token_id"].is_null()) return {};
  const auto& v = j["eos_token_id"];
  std::vector<int64_t> out;
  auto add = [&](const nlohmann::json& x) {
    // Refuses 2.0, strings and nested lists; the message dumps the whole field, so a bad element
    // appears in context.
    if (!x.is_number_integer())
      throw FormatError(
          str_cat(path.string(), ": eos_token_id must be an integer or a list of integers, got ", v.dump()));
    out.push_back(x.get<int64_t>());
  };
  if (v.is_array())
    for (const auto& x : v) add(x);
  else
    add(v);
  return out;
}

std::vector<int64_t> model_eos_token_ids(const std::string& model_dir, std::optional<int64_t> tokenizer_eos) {
  std::vector<int64_t> ids = eos_token_ids_of((fs::path(model_dir) / "generation_config.json").string());
  // An empty list also leads here; the two files' ids are not merged.
  if (ids.empty()) ids = eos_token_ids_of((fs::path(model_dir) / "config.json").string());
  // With ids {1, 2}, a tokenizer id of 2 changes nothing and 3 gives {1, 2, 3}.
  if (tokenizer_eos && std::find(ids.begin(), ids.end(), *tokenizer_eos) == ids.end()) ids.push_back(*tokenizer_eos);
  return ids;
}

}  // namespace vorlen::model::llama::generation
