// LibTorch errors (c10::Error) as this library reports them: one line naming what was being
// done, without LibTorch's backtrace.
//
//   core::with_operation(str_cat("initialising ", name), [&] { t = at::normal(0, s, shape); });
//   // a failed allocation: "initialising lm_head.weight: DefaultCPUAllocator: can't allocate ..."
#pragma once

#include <c10/util/Exception.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace vorlen::core {

/// A LibTorch error met while doing something named: what() is "OPERATION: MESSAGE".
struct TorchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// LibTorch's message without its backtrace or source location, on one line.
std::string torch_message(const c10::Error& e);

/// f(); a c10::Error it throws becomes a TorchError "OPERATION: MESSAGE". Other errors pass as
/// they are: ours already name their file, field or tensor.
template <class F>
decltype(auto) with_operation(const std::string& operation, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const c10::Error& e) {
    throw TorchError(operation + ": " + torch_message(e));
  }
}

}  // namespace vorlen::core
