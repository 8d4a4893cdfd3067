// What a command prints as its result, kept apart from what it says while it works: while a
// ResultOutput is alive, std::cout writes to standard error (progress, notes, statistics), and
// write() puts the result on standard output, so `vorlen eval --json ... | jq` or
// `vorlen generate ... > out.txt` gets the result alone. Under the vorlen launcher a worker's
// result lines carry a mark (kResultMark) that has the launcher pass them on as they are,
// without the "[rank R] " prefix of the rest of the workers' output.
//
//   ResultOutput result;                 // first thing in the command
//   ... std::cout << "cached model in DIR" << std::endl;   // to standard error
//   result.write("loss 2.5\n");          // to standard output, on the rank that has it
#pragma once

#include <iosfwd>
#include <string>

namespace vorlen::tools {

/// The first byte of a result line a launched worker writes (ASCII record separator), and the
/// variable the launcher sets to 1 in its workers' environment to ask for it.
inline constexpr char kResultMark = '\x1e';
inline constexpr const char* kResultMarkVariable = "VORLEN_RESULT_MARK";

class ResultOutput {
 public:
  ResultOutput();
  ~ResultOutput();
  ResultOutput(const ResultOutput&) = delete;
  ResultOutput& operator=(const ResultOutput&) = delete;

  /// Writes `text` (whole lines; a missing final newline is added) to standard output.
  void write(const std::string& text);

 private:
  std::streambuf* saved_;
};

}  // namespace vorlen::tools
