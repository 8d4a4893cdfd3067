// libFuzzer target: the weight_map of a sharded checkpoint's index file. Anything may be
// rejected with vorlen::FormatError; nothing may crash, and every entry accepted names a file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlen/common/errors.h"
#include "vorlen/io/weight_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto map =
        vorlen::io::parse_weight_index(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
    for (const auto& [tensor, shard] : map)
      if (shard.empty()) __builtin_trap();
  } catch (const vorlen::FormatError&) {
  }
  return 0;
}
