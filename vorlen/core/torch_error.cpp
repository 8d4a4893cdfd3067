#include "vorlen/core/torch_error.h"

#include "vorlen/common/error_text.h"

namespace vorlen::core {

std::string torch_message(const c10::Error& e) {
  std::string text = without_backtrace(e.what_without_backtrace());
  // An enforce failure starts "[enforce fail at alloc_cpu.cpp:75] err == 0. ": a location and
  // a condition that mean nothing to a user; the sentence after them says what failed.
  if (text.rfind("[enforce fail at ", 0) == 0) {
    const size_t close = text.find("] ");
    const size_t sentence = close == std::string::npos ? close : text.find(". ", close);
    if (sentence != std::string::npos) text = text.substr(sentence + 2);
  }
  return text;
}

}  // namespace vorlen::core
