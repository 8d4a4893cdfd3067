// The usage error of the vorlen command, and Flags: a plain parser of "--name value",
// "--name=value" and boolean "--name" over sets of flag names (init and merge use it; the
// commands that build a model declare typed options instead, tools/options.h). Unknown,
// repeated or malformed flags are errors that name the flag.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlen::tools {

/// A usage error: the message is shown with the command's usage and exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Flags {
 public:
  /// valued: flags that take a value; switches: flags that do not.
  Flags(const std::vector<std::string>& args, const std::set<std::string>& valued,
        const std::set<std::string>& switches);

  bool has(const std::string& name) const { return values_.count(name) > 0; }
  bool on(const std::string& name) const { return has(name); }
  std::string str(const std::string& name, const std::string& fallback) const;
  /// Required flag: UsageError naming it when absent.
  std::string str(const std::string& name) const;
  int64_t integer(const std::string& name, int64_t fallback) const;
  double real(const std::string& name, double fallback) const;
  /// Comma-separated integers ("0,3,6").
  std::vector<int64_t> integers(const std::string& name) const;
  /// Arguments that are not flags, in order.
  const std::vector<std::string>& positional() const { return positional_; }
  /// The original arguments without the given flags (and their values).
  std::vector<std::string> without(const std::set<std::string>& names) const;

 private:
  std::vector<std::string> args_;
  std::set<std::string> valued_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

/// "5GB", "500MB", "1.5GiB", "123" (bytes) -> bytes; UsageError when malformed.
int64_t parse_size(const std::string& text);

}  // namespace vorlen::tools
