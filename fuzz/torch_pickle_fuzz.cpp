// libFuzzer target: the restricted unpickler on arbitrary data.pkl bytes. Every storage
// record is 64 bytes, so well-formed pickles can also build tensors and views on them.
// Anything may be rejected with vorlen::FormatError; nothing may crash or read out of bounds.
#include <ATen/ATen.h>

#include <cstddef>
#include <cstdint>

#include "vorlen/common/errors.h"
#include "vorlen/io/torch_pickle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vorlen::io::RecordLoader load = [](const std::string&) { return at::zeros({64}, at::kByte).storage(); };
  try {
    const auto dict = vorlen::io::unpickle_tensor_dict(data, size, load, "fuzz");
    for (const auto& item : dict) (void)item.value().contiguous().sum();
  } catch (const vorlen::FormatError&) {
  }
  return 0;
}
