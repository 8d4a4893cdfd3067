// libFuzzer target: a whole torch.save file (the zip container, its records and the pickle
// inside) through torch_load. Anything may be rejected with vorlen::FormatError; nothing may
// crash or read out of bounds.
#include <ATen/ATen.h>
#include <c10/util/Logging.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/memfd_file.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/torch_pickle.h"

// LibTorch's errors record a symbolised stack trace when raised, which costs milliseconds;
// the zip reader raises one for every malformed archive.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  c10::SetStackTraceFetcher([] { return std::string(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = vorlen::fuzz::as_file(data, size);
  try {
    const auto dict = vorlen::io::torch_load(path);
    for (const auto& item : dict) (void)item.value().contiguous().sum();
  } catch (const vorlen::FormatError&) {
  }
  return 0;
}
