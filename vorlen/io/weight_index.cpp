/*
 * Turns the JSON index of a sharded checkpoint into a map from tensor name to shard file name.
 * Both public readers parse under the same kIndexJson bounds and pass the result to one validator,
 * so a file and a text in memory are accepted or refused by the same rules.
 */
#include "vorlen/io/weight_index.h"

#include "vorlen/common/errors.h"
#include "vorlen/io/json_file.h"

namespace vorlen::io {
namespace {

// Keeps messages short when a hostile index holds huge names or values.
std::string shown(std::string s) {
  if (s.size() > 200) s = s.substr(0, 200) + "...";
  return s;
}

WeightMap weight_map_of(const nlohmann::json& index, const std::string& name) {
  if (!index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object())
    throw FormatError(str_cat(name, ": not an index with a \"weight_map\" object"));
  WeightMap out;
  for (const auto& [tensor, shard] : index["weight_map"].items()) {
    // The type test must come first: on a non-string, get_ref would throw the JSON library's own
    // exception instead of a FormatError.
    if (!shard.is_string() || shard.get_ref<const std::string&>().empty())
      throw FormatError(str_cat(name, ": weight_map entry '", shown(tensor), "' is ",
                                shown(shard.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                                ", not the name of a shard file"));
    out.emplace(tensor, shard.get<std::string>());
  }
  return out;
}

}  // namespace

WeightMap read_weight_index(const std::string& path) { return weight_map_of(read_json_file(path, kIndexJson), path); }

WeightMap parse_weight_index(std::string_view text, const std::string& name) {
  return weight_map_of(parse_json(text, name, kIndexJson), name);
}

}  // namespace vorlen::io
