/*
 * Turns a rank's coordinates into its file name and reads such a name back. The parser walks the
 * name left to right with one position that each helper moves on only when it succeeds, and it
 * must end exactly at the end of the name. It then formats what it read again to judge whether the
 * spelling is the writer's own.
 */
#include "vorlen/model/llama/hf_io/model_file.h"

#include <cstdio>
#include <cstring>

namespace vorlen::model::llama {

std::string model_file(int tp_rank, int tp_size, int pp_rank, int pp_size) {
  char buf[128];
  // The width of two is a minimum, so size 128 is printed as "128".
  std::snprintf(buf, sizeof(buf), "tensor-%02d-of-%02d-pipeline-%02d-of-%02d.safetensors", tp_rank + 1, tp_size,
                pp_rank + 1, pp_size);
  return buf;
}

namespace {

// Consumes `literal` at `pos`.
bool take(const std::string& s, size_t& pos, const char* literal) {
  const size_t n = std::strlen(literal);
  if (s.compare(pos, n, literal) != 0) return false;
  pos += n;
  return true;
}

// Consumes a decimal number of one to nine digits at `pos` (so it fits an int).
bool take_number(const std::string& s, size_t& pos, int* value) {
  size_t end = pos;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == pos || end - pos > 9) return false;
  *value = std::stoi(s.substr(pos, end - pos));
  pos = end;
  return true;
}

}  // namespace

std::optional<ModelFileName> parse_model_file(const std::string& name) {
  int t = 0, tp = 0, p = 0, pp = 0;
  size_t pos = 0;
  if (!(take(name, pos, "tensor-") && take_number(name, pos, &t) && take(name, pos, "-of-") &&
        take_number(name, pos, &tp) && take(name, pos, "-pipeline-") && take_number(name, pos, &p) &&
        take(name, pos, "-of-") && take_number(name, pos, &pp) && take(name, pos, ".safetensors") &&
        pos == name.size()))
    return std::nullopt;
  ModelFileName out{t - 1, tp, p - 1, pp, false};
  // The range tests guard the comparison, which catches spellings such as "002".
  out.well_formed =
      tp >= 1 && pp >= 1 && t >= 1 && t <= tp && p >= 1 && p <= pp && model_file(t - 1, tp, p - 1, pp) == name;
  return out;
}

}  // namespace vorlen::model::llama
