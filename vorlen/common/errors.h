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

/// What an error about a file or directory that does not exist carries besides its kind, so a
/// front end can tell it apart (the Python package raises FileNotFoundError for it).
struct PathNotFound {
  virtual ~PathNotFound() = default;
};
/// An error of kind `Base` about a path that does not exist: caught as a Base everywhere.
///
///   throw NotFoundError<ValueError>(str_cat("`model` ", dir, ": no such directory"));
template <class Base>
struct NotFoundError : Base, PathNotFound {
  using Base::Base;
};

/// An operation that failed on this rank only because it failed on another: the ranks agreed
/// on the outcome, and another rank's own error is the cause. Launchers report that rank, not
/// this one.
struct PeerFailure : std::runtime_error {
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

#include <vector>

namespace vorlen {

/// A collective, transfer or rendezvous that failed because a peer died, stalled or never
/// came. what() is one line naming the group, the operation and the peers; the fields let a
/// caller map it to an exit status or add context (the step) without parsing the text.
struct CommError : std::runtime_error {
  CommError(const std::string& message, std::string group, std::string operation, std::vector<int> peers,
            bool timed_out)
      : std::runtime_error(message),
        group(std::move(group)),
        operation(std::move(operation)),
        peers(std::move(peers)),
        timed_out(timed_out) {}
  std::string group;       // "tensor", "pipeline", "data", "world"
  std::string operation;   // "all_reduce", "broadcast", "send to rank 3", "rendezvous", ...
  std::vector<int> peers;  // global ranks that did not answer, where known
  bool timed_out;          // false: a peer is known to have gone (or never came)
};

}  // namespace vorlen
