// The error kinds the library raises. Messages name the offending file, field, tensor or
// shape; texts that users or tests match on are kept verbatim.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace vorlen {

/// A value of the right type but the wrong content (also: a tuple of the wrong arity).
struct ValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
/// A name looked up in a mapping that does not hold it.
struct KeyError : std::out_of_range {
  using std::out_of_range::out_of_range;
};
/// An index outside its sequence.
struct IndexError : std::out_of_range {
  using std::out_of_range::out_of_range;
};
/// A record field that is not present.
struct AttributeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
/// A kernel back end or library that is not available.
struct ImportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
/// A consistency check that failed.
struct AssertionError : std::logic_error {
  using std::logic_error::logic_error;
};
/// A file that cannot be read, or whose content breaks its format.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Concatenates streamable values into one message.
template <class... Args>
std::string str_cat(const Args&... args) {
  std::ostringstream os;
  (os << ... << args);
  return os.str();
}

}  // namespace vorlen
