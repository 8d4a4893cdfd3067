// The per-rank file name that cache files and saved checkpoint files share:
// "tensor-TT-of-TT-pipeline-PP-of-PP.safetensors", tensor-parallel rank and size, then pipeline
// rank and size, ranks counted from 1, every number zero-padded to at least two digits.
// One formatter and one parser, so every reader agrees with the writer.
#pragma once

#include <optional>
#include <string>

namespace vorlen::model::llama {

/// The file name of (tensor-parallel rank, size; pipeline rank, size), ranks from 0.
///
///   model_file(0, 2, 3, 4);  // "tensor-01-of-02-pipeline-04-of-04.safetensors"
std::string model_file(int tp_rank, int tp_size, int pp_rank, int pp_size);

/// The coordinates a per-rank file name carries (ranks from 0, as model_file takes them).
struct ModelFileName {
  int tp_rank = 0, tp_size = 0, pp_rank = 0, pp_size = 0;
  /// True when the name is one model_file writes: sizes at least 1, ranks within them, and
  /// the numbers written as model_file writes them (zero-padded to two digits, no more).
  bool well_formed = false;
};

/// The coordinates of a name of the per-rank pattern (decimal numbers in the four places), or
/// nothing for any other name (including numbers too large for an int).
///
///   parse_model_file("tensor-02-of-02-pipeline-01-of-01.safetensors");  // {1, 2, 0, 1, well formed}
///   parse_model_file("tensor-2-of-2-pipeline-1-of-1.safetensors");      // {1, 2, 0, 1, not well formed}
///   parse_model_file("model.safetensors");                               // nothing
std::optional<ModelFileName> parse_model_file(const std::string& name);

}  // namespace vorlen::model::llama
