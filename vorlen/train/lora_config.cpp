/*
 * Parses, checks and describes LoRA settings and converts them to and from a PEFT
 * adapter_config.json. Both inputs, the comma-separated list and the JSON, collect module names in
 * a set and pass it through in_layer_order, so targets come out in one fixed order without
 * repeats. The JSON reader refuses settings it cannot represent before it fills a LoraConfig, then
 * runs validate and rethrows its ValueError as a FormatError that carries the path. A config put
 * together through the setters is checked only when validate is called.
 */
#include "vorlen/train/lora_config.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "vorlen/common/errors.h"

namespace vorlen::train {

using nlohmann::json;

const std::vector<std::string>& lora_projections() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The order of this list is the layer order that in_layer_order imposes.
  static const std::vector<std::string> names = {"q_proj",    "k_proj",  "v_proj",   "o_proj",
                                                 "gate_proj", "up_proj", "down_proj"};
  return names;
}

namespace {

// Module names in layer order, each once.
std::vector<std::string> in_layer_order(const std::set<std::string>& chosen) {
  std::vector<std::string> out;
  // Walks the fixed list because a std::set iterates alphabetically: {k_proj, q_proj} comes out as
  // q_proj, k_proj. A name outside the list would be dropped silently, so callers check names
  // before inserting them.
  for (const auto& p : lora_projections())
    if (chosen.count(p)) out.push_back(p);
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool is_projection(const std::string& name) {
  const auto& all = lora_projections();
  return std::find(all.begin(), all.end(), name) != all.end();
}

}  // namespace

std::vector<std::string> parse_lora_targets(const std::string& list) {
  std::set<std::string> chosen;
  std::stringstream ss(list);
  // getline yields nothing for an empty list or after a final comma, so "q," means just q, while
  // "q,,v" yields an empty item that is refused below.
  for (std::string item; std::getline(ss, item, ',');) {
    item.erase(0, item.find_first_not_of(" \t"));
    // For an item of blanks the first erase has already emptied it; find_last_not_of then returns
    // npos, and npos + 1 wraps to 0, which is a valid position in an empty string.
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == "all" || item == "all-linear") {
      chosen.insert(lora_projections().begin(), lora_projections().end());
      continue;
    }
    // "q" becomes "q_proj", while "q_proj", six characters long and ending in the suffix, is kept.
    // A bare "_proj" is only five long, so it turns into "_proj_proj" and is refused.
    const std::string module =
        item.size() > 5 && item.compare(item.size() - 5, 5, "_proj") == 0 ? item : item + "_proj";
    if (item.empty() || !is_projection(module))
      throw ValueError(str_cat("`lora_targets`: unknown projection '", item,
                               "' (expected q, k, v, o, gate, up, down, their _proj names, or all)"));
    chosen.insert(module);
  }
  if (chosen.empty()) throw ValueError(str_cat("`lora_targets` names no projection: '", list, "'"));
  return in_layer_order(chosen);
}

bool LoraConfig::targets(const std::string& projection) const {
  return std::find(targets_.begin(), targets_.end(), projection) != targets_.end();
}

void LoraConfig::validate() const {
  if (rank_ < 1) throw ValueError(str_cat("`lora_rank` must be at least 1, got ", rank_));
  // The finiteness test is needed because NaN <= 0 is false and would let NaN through.
  if (!std::isfinite(alpha_) || alpha_ <= 0) throw ValueError(str_cat("`lora_alpha` must be positive, got ", alpha_));
  // Negating the accepted range also catches NaN, for which both comparisons are false.
  if (!(dropout_ >= 0 && dropout_ < 1)) throw ValueError(str_cat("`lora_dropout` must lie in [0, 1), got ", dropout_));
  if (targets_.empty()) throw ValueError("`lora_targets` names no projection");
  // Membership and repeats are checked, but not the order of the targets.
  std::set<std::string> seen;
  for (const auto& t : targets_) {
    if (!is_projection(t))
      throw ValueError(str_cat("`lora_targets`: '", t, "' is not a projection of a decoder layer (",
                               joined(lora_projections()), ")"));
    if (!seen.insert(t).second) throw ValueError(str_cat("`lora_targets` names '", t, "' twice"));
  }
}

std::string LoraConfig::describe() const {
  std::ostringstream s;
  s << "r " << rank_ << ", alpha " << alpha_ << ", dropout " << dropout_ << " on " << joined(targets_);
  return s.str();
}

json adapter_config_json(const LoraConfig& c, const std::string& base_model) {
  // nlohmann::json keeps keys sorted, as PEFT writes them.
  return json{{"alpha_pattern", json::object()},
              {"auto_mapping", nullptr},
              {"base_model_name_or_path", base_model},
              {"bias", "none"},
              {"fan_in_fan_out", false},
              {"inference_mode", true},
              {"init_lora_weights", true},
              {"layer_replication", nullptr},
              {"layers_pattern", nullptr},
              {"layers_to_transform", nullptr},
              {"loftq_config", json::object()},
              {"lora_alpha", c.alpha()},
              {"lora_dropout", c.dropout()},
              {"megatron_config", nullptr},
              {"megatron_core", "megatron.core"},
              {"modules_to_save", nullptr},
              {"peft_type", "LORA"},
              {"r", c.rank()},
              {"rank_pattern", json::object()},
              {"revision", nullptr},
              {"target_modules", c.targets()},
              {"task_type", "CAUSAL_LM"},
              {"use_dora", false},
              {"use_rslora", false}};
}

LoraConfig lora_config_from_json(const json& j, const std::string& path) {
  auto fail = [&](const std::string& what) { return FormatError(str_cat(path, ": ", what)); };
  if (!j.is_object()) throw fail("not a JSON object");
  // A missing key, null, {} and [] all count as unset; any other value, even false or 0, counts as
  // set.
  auto is_empty = [&](const char* key) {
    if (!j.contains(key)) return true;
    const json& v = j[key];
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
  };
  // Indexing a const json with a missing key is undefined, so callers must first know that the key
  // is present.
  auto unsupported = [&](const char* key, const std::string& why) {
    return fail(str_cat("\"", key, "\": ", j[key].dump(), " is not supported (", why, ")"));
  };

  const std::string type =
      j.contains("peft_type") && j["peft_type"].is_string() ? j["peft_type"].get<std::string>() : "";
  if (type != "LORA")
    throw fail(str_cat("\"peft_type\" is ", j.contains("peft_type") ? j["peft_type"].dump() : "missing",
                       "; only LORA adapters are supported"));
  if (j.contains("bias") && !(j["bias"].is_string() && j["bias"] == "none"))
    throw unsupported("bias", "adapters without bias terms only");
  // A flag may be absent or false. Null is not a boolean and is refused.
  for (const char* flag : {"fan_in_fan_out", "use_rslora", "use_dora"})
    if (j.contains(flag) && !(j[flag].is_boolean() && !j[flag].get<bool>()))
      throw unsupported(flag, "plain LoRA with weights stored (out, in), scaled by lora_alpha / r");
  for (const char* key : {"rank_pattern", "alpha_pattern", "layers_to_transform", "layers_pattern", "modules_to_save",
                          "layer_replication"})
    if (!is_empty(key)) throw unsupported(key, "one rank and alpha for every targeted projection of every layer");

  LoraConfig c;
  // A rank written as 8.0 is a floating-point number in JSON and is refused.
  if (!j.contains("r") || !j["r"].is_number_integer()) throw fail("\"r\" must be an integer");
  c.rank(j["r"].get<int64_t>());
  if (!j.contains("lora_alpha") || !j["lora_alpha"].is_number()) throw fail("\"lora_alpha\" must be a number");
  c.alpha(j["lora_alpha"].get<double>());
  if (j.contains("lora_dropout") && !j["lora_dropout"].is_null()) {
    if (!j["lora_dropout"].is_number()) throw fail("\"lora_dropout\" must be a number");
    c.dropout(j["lora_dropout"].get<double>());
  }
  if (!j.contains("target_modules")) throw fail("no \"target_modules\"");
  const json& t = j["target_modules"];
  std::set<std::string> chosen;
  // PEFT reads other strings as a pattern over module names, so even "q_proj" given as a plain
  // string ends in the error below. In an array, names must be complete: "q" is not accepted here
  // as it is in parse_lora_targets.
  if (t.is_string() && (t == "all-linear" || t == "all")) {
    chosen.insert(lora_projections().begin(), lora_projections().end());
  } else if (t.is_array()) {
    for (const auto& m : t) {
      if (!m.is_string() || !is_projection(m.get<std::string>()))
        throw fail(str_cat("\"target_modules\" holds ", m.dump(), ", which is not a projection of a decoder layer (",
                           joined(lora_projections()), ")"));
      chosen.insert(m.get<std::string>());
    }
  } else {
    throw unsupported("target_modules", "a list of projection names, or \"all-linear\"");
  }
  // The set has already merged repeated names, so validate cannot report a duplicate here. An
  // empty array gives no targets, which validate refuses.
  c.targets(in_layer_order(chosen));
  try {
    c.validate();
  } catch (const ValueError& e) {
    throw fail(e.what());
  }
  return c;
}

}  // namespace vorlen::train
