// A JSON-lines log: one object per line, appended to a file. Every line goes out whole in
// one write and every write is checked, so a full disk or a vanished file fails the run with
// a message naming the file instead of leaving a log that silently stops.
//
//   JsonLinesFile log("--json-log", "run/log.jsonl");
//   log.append({{"step", 1}, {"loss", 2.5}});   // {"step":1,"loss":2.5}\n
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vorlen::train {

class JsonLinesFile {
 public:
  /// Opens (creates, or appends to) `path`; `what` names it in messages ("--json-log").
  /// Throws std::runtime_error naming the file when it cannot be opened.
  JsonLinesFile(std::string what, std::string path);
  ~JsonLinesFile();
  JsonLinesFile(const JsonLinesFile&) = delete;
  JsonLinesFile& operator=(const JsonLinesFile&) = delete;

  /// Writes `record` as one line, keys in their insertion order; throws naming the file
  /// when the write fails.
  void append(const nlohmann::ordered_json& record);
  /// Closes the file, reporting a failure; the destructor closes silently.
  void close();

 private:
  [[noreturn]] void fail(const char* action, int err) const;

  std::string what_, path_;
  int fd_ = -1;
};

}  // namespace vorlen::train
