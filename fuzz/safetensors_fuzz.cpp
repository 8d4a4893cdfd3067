// libFuzzer target: the safetensors header validator and tensor reads on arbitrary bytes.
// Anything may be rejected with vorlen::FormatError; nothing may crash or read out of bounds.
#include <ATen/ATen.h>

#include <cstddef>
#include <cstdint>

#include "vorlen/common/errors.h"
#include "vorlen/io/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto file = vorlen::io::SafetensorsFile::from_buffer(data, size, "fuzz");
    for (const auto& info : file.header().tensors) {
      try {
        const at::Tensor t = file.get(info.name);
        (void)t.numel();
      } catch (const vorlen::FormatError&) {
        // dtypes this LibTorch lacks
      }
    }
  } catch (const vorlen::FormatError&) {
  }
  return 0;
}
