// libFuzzer target: config.json as vorlen reads it, through the bounded JSON reader into a
// LlamaConfig, every field accessor and the derived sizes, and back to text. Anything may be
// rejected with a vorlen error; nothing may crash, and what is accepted round-trips.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlen/common/errors.h"
#include "vorlen/io/json_file.h"
#include "vorlen/model/llama/config/llama_config.h"
#include "vorlen/model/llama/config/parallel_config.h"

namespace {

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const vorlen::ValueError&) {
  } catch (const vorlen::AttributeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorlen::model::llama::LlamaConfig;
  nlohmann::json j;
  try {
    j = vorlen::io::parse_json(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz",
                               vorlen::io::kConfigJson);
  } catch (const vorlen::FormatError&) {
    return 0;
  }
  if (!j.is_object()) return 0;
  const LlamaConfig c(j);
  quietly([&] { (void)c.hidden_size(); });
  quietly([&] { (void)c.intermediate_size(); });
  quietly([&] { (void)c.num_hidden_layers(); });
  quietly([&] { (void)c.num_attention_heads(); });
  quietly([&] { (void)c.num_key_value_heads(); });
  quietly([&] { (void)c.vocab_size(); });
  quietly([&] { (void)c.hidden_act(); });
  quietly([&] { (void)c.rms_norm_eps(); });
  quietly([&] { (void)c.rope_theta(); });
  quietly([&] { (void)c.max_position_embeddings(); });
  quietly([&] { (void)c.attention_bias(); });
  quietly([&] { (void)c.tie_word_embeddings(); });
  quietly([&] { (void)c.initializer_range(); });
  quietly([&] { (void)c.head_dim(); });
  quietly([&] { (void)c.device(); });
  quietly([&] { (void)c.split_dlayer(); });
  quietly([&] { (void)c.partition_method(); });
  quietly([&] { (void)c.one_layerspec(); });
  quietly([&] { (void)c.checkpoint_interval(); });
  quietly([&] { (void)c.seq_len(); });
  quietly([&] { (void)c.lora_alpha(); });
  const vorlen::model::llama::ParallelConfig p(j);
  quietly([&] { (void)p.params_dtype(); });
  // What was accepted is written back (as config.json is when the cache is built) and reads
  // back to the same record.
  const std::string text = c.to_json_string();
  if (vorlen::io::parse_json(text, "fuzz (written)", vorlen::io::kConfigJson) != j) __builtin_trap();
  return 0;
}
