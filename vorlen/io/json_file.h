// Bounded JSON: the reader for the JSON files vorlen takes from outside (config.json, the
// checkpoint index files, tokenizer_config.json, trainer_state.json).
//
// Each kind of file has a size bound and a nesting-depth bound. The size is checked before
// anything is read; the depth while parsing (the parser's callback sees every container as
// it opens), so a deeply nested file is rejected after at most `max_depth` levels have been
// built, never parsed whole. Every failure is a vorlen::FormatError naming the file and, for
// a bound, the bound.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlen::io {

struct JsonLimits {
  const char* kind;    // what the file is, in messages: "config file"
  uint64_t max_bytes;  // whole file
  int max_depth;       // containers nested in each other; the top-level object is depth 1
};

// Hugging Face config.json files are a few KB; label maps make some a few hundred KB.
inline constexpr JsonLimits kConfigJson{"config file", uint64_t(16) << 20, 64};
// model.safetensors.index.json / pytorch_model.bin.index.json: about 100 bytes per tensor
// (the largest public checkpoints list about 100 000 tensors, 10 MB).
inline constexpr JsonLimits kIndexJson{"checkpoint index", uint64_t(256) << 20, 64};
// tokenizer_config.json: added-token tables can hold a few hundred thousand entries.
inline constexpr JsonLimits kTokenizerConfigJson{"tokenizer config", uint64_t(64) << 20, 64};
// tokenizer.json: the vocabulary and merges; the largest public ones are about 35 MB.
inline constexpr JsonLimits kTokenizerJson{"tokenizer file", uint64_t(512) << 20, 64};
// trainer_state.json: grows with the logged history of a run.
inline constexpr JsonLimits kTrainerStateJson{"trainer state", uint64_t(256) << 20, 64};

/// Reads and parses `path` (a regular file, see ReadFile) within `limits`.
///
///   nlohmann::json config = read_json_file("ckpt/config.json", kConfigJson);
nlohmann::json read_json_file(const std::string& path, const JsonLimits& limits);

/// Parses `text` within `limits`; `name` (usually the path) goes into messages.
nlohmann::json parse_json(std::string_view text, const std::string& name, const JsonLimits& limits);

}  // namespace vorlen::io
