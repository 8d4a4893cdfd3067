// Field access for tokenizer files with errors that name the file and the field path
// ("tokenizer.json: pre_tokenizer.pretokenizers[1].behavior: ...").
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

#include "vorlen/common/errors.h"

namespace vorlen::text {

using Json = nlohmann::json;

/// Where a JSON value sits: the file and the path of keys and indices inside it.
struct JsonPlace {
  std::string file, path;
  JsonPlace key(std::string_view k) const { return {file, path.empty() ? std::string(k) : str_cat(path, ".", k)}; }
  JsonPlace index(std::size_t i) const { return {file, str_cat(path, "[", i, "]")}; }
  std::string describe() const { return path.empty() ? file : str_cat(file, ": ", path); }
  [[noreturn]] void fail(std::string_view message) const { throw FormatError(str_cat(describe(), ": ", message)); }
};

/// Throws unless `j` is an object.
inline void expect_object(const Json& j, const JsonPlace& at) {
  if (!j.is_object()) at.fail(str_cat("expected an object, found ", j.type_name()));
}

/// Throws for a key of `j` outside `known`: an option this reader does not know could change
/// the result, so it is never ignored.
inline void expect_keys(const Json& j, const JsonPlace& at, std::initializer_list<std::string_view> known) {
  expect_object(j, at);
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || it.key() == k;
    if (!ok) at.fail(str_cat("unsupported option '", it.key(), "'"));
  }
}

/// The member `key` (null when absent).
inline const Json& member(const Json& j, std::string_view key) {
  static const Json null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

inline bool get_bool(const Json& j, std::string_view key, const JsonPlace& at, bool fallback) {
  const Json& v = member(j, key);
  if (v.is_null()) return fallback;
  if (!v.is_boolean()) at.key(key).fail(str_cat("expected true or false, found ", v.dump()));
  return v.get<bool>();
}

inline std::string get_string(const Json& j, std::string_view key, const JsonPlace& at) {
  const Json& v = member(j, key);
  if (!v.is_string()) at.key(key).fail(v.is_null() ? "missing" : str_cat("expected a string, found ", v.dump()));
  return v.get<std::string>();
}

inline int64_t get_int(const Json& j, std::string_view key, const JsonPlace& at) {
  const Json& v = member(j, key);
  if (!v.is_number_integer())
    at.key(key).fail(v.is_null() ? "missing" : str_cat("expected an integer, found ", v.dump()));
  return v.get<int64_t>();
}

/// The "type" tag of a component.
inline std::string type_of(const Json& j, const JsonPlace& at) {
  expect_object(j, at);
  return get_string(j, "type", at);
}

}  // namespace vorlen::text
