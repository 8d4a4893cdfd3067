// libFuzzer target: the .npy reader and the token data reader on arbitrary file content.
// Anything may be rejected with a vorlen error; nothing may crash, hang or read out of bounds.
#include <ATen/ATen.h>
#include <c10/util/Logging.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/memfd_file.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/npy.h"
#include "vorlen/train/data.h"

// LibTorch's errors record a symbolised stack trace when raised, which costs milliseconds.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  c10::SetStackTraceFetcher([] { return std::string(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = vorlen::fuzz::as_file(data, size);
  try {
    const at::Tensor t = vorlen::io::load_npy(path);
    (void)t.numel();
  } catch (const vorlen::FormatError&) {
  }
  // Sequence length and vocabulary from the last byte, so both the check and reads vary.
  const uint8_t knob = size > 0 ? data[size - 1] : 0;
  const int64_t seq_len = 1 + knob % 5, vocab = knob & 0x80 ? 1 << 20 : 300;
  for (auto format : {vorlen::train::TokenFormat::Auto, vorlen::train::TokenFormat::U16}) {
    try {
      vorlen::train::TokenData tokens(path, seq_len, vocab, format);
      tokens.shuffle(knob);
      const auto batch = tokens.batch(tokens.num_samples() - 1, 3);  // crosses the epoch end
      if (batch.first.size(0) != 3 || batch.first.max().item<int64_t>() >= vocab) __builtin_trap();
    } catch (const vorlen::FormatError&) {
    } catch (const vorlen::ValueError&) {
    }
  }
  return 0;
}
