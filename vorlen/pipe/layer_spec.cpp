/*
 * Runs a spec's stored factory and checks the result: the constructor rejects an empty factory,
 * and build() rejects a layer without module or forward, so a BuiltLayer it returns has both.
 */
#include "vorlen/pipe/layer_spec.h"

#include <cxxabi.h>

#include <cstdlib>

#include "vorlen/common/errors.h"

namespace vorlen::pipe {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : type.name();
  // __cxa_demangle allocates its result with malloc and returns null on failure, which free
  // accepts.
  std::free(name);
  return out;
}

LayerSpec::LayerSpec(std::string type_name, Factory factory)
    : type_name_(std::move(type_name)), factory_(std::move(factory)) {
  if (!factory_) throw ValueError(str_cat("LayerSpec '", type_name_, "' has no factory"));
}

BuiltLayer LayerSpec::build() const {
  BuiltLayer built = factory_();
  if (built.type_name.empty()) built.type_name = type_name_;
  if (!built.module || !built.forward)
    throw ValueError(str_cat("LayerSpec '", type_name_, "' built no module or no forward"));
  return built;
}

}  // namespace vorlen::pipe
