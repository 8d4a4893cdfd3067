// LibTorch errors on one line: real c10::Errors (a shape mismatch, a failed allocation) lose
// their backtrace and source location, a message quoting one loses the backtrace in its
// middle, and with_operation names what was being done.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>

#include "vorlen/common/error_text.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/torch_error.h"

namespace {

using vorlen::without_backtrace;
using vorlen::core::torch_message;
using vorlen::core::with_operation;

template <class F>
c10::Error torch_error_of(F&& f) {
  try {
    f();
  } catch (const c10::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no c10::Error";
  return c10::Error("none", "");
}

TEST(TorchError, MessagesLoseTheirBacktrace) {
  const c10::Error shape = torch_error_of([] { (void)(at::ones({2, 3}) + at::ones({4})); });
  const std::string full = shape.what();
  if (full.find("frame #") == std::string::npos) GTEST_SKIP() << "this LibTorch prints no backtrace:\n" << full;
  EXPECT_EQ(torch_message(shape),
            "The size of tensor a (3) must match the size of tensor b (4) at non-singleton dimension 1");
  EXPECT_EQ(without_backtrace(full), torch_message(shape));

  // A petabyte is more than any machine grants.
  const c10::Error alloc = torch_error_of([] { (void)at::empty({int64_t(1) << 48}, at::kFloat); });
  EXPECT_EQ(torch_message(alloc).rfind("DefaultCPUAllocator: can't allocate memory: you tried to allocate "
                                       "1125899906842624 bytes",
                                       0),
            0u)
      << torch_message(alloc);
  EXPECT_EQ(torch_message(alloc).find('\n'), std::string::npos);

  // One of our messages quoting LibTorch's what() among other errors keeps the others.
  const std::string quoted = "/m/a.bin: " + full + "; /m/b.safetensors: truncated";
  const std::string line = without_backtrace(quoted);
  EXPECT_EQ(line.find("frame #"), std::string::npos) << line;
  EXPECT_EQ(line.rfind("/m/a.bin: The size of tensor a (3)", 0), 0u) << line;
  EXPECT_NE(line.find("; /m/b.safetensors: truncated"), std::string::npos) << line;
  EXPECT_EQ(without_backtrace("first line\n  second line\n"), "first line second line");
}

TEST(TorchError, WithOperationNamesTheOperation) {
  try {
    with_operation("initialising lm_head.weight", [] { return at::empty({int64_t(1) << 48}, at::kFloat); });
    ADD_FAILURE() << "allocated";
  } catch (const vorlen::core::TorchError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("initialising lm_head.weight: DefaultCPUAllocator: can't allocate", 0), 0u)
        << e.what();
  }
  // Our own errors pass unchanged; results are returned.
  EXPECT_THROW(with_operation("x", [] { throw vorlen::ValueError("/m/config.json: bad"); }), vorlen::ValueError);
  EXPECT_EQ(with_operation("sum", [] { return at::ones({3}).sum().item<int64_t>(); }), 3);
}

}  // namespace
