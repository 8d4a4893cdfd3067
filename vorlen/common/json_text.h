// JSON text of a value that may hold strings from outside (paths, tensor names, error texts):
// nlohmann's dump() throws type_error 316 on a string that is not UTF-8, which would replace
// the real error or lose a result at the moment it is written. json_dump writes such strings
// (and keys) with their invalid bytes escaped as \xHH instead (see utf8.h); text that is
// well-formed is written exactly as dump() writes it.
//
//   json_dump(nlohmann::json{{"path", "save\xff"}}, 1);  // {"path": "save\\xFF"}
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "vorlen/common/utf8.h"

namespace vorlen {

/// A copy of `j` whose strings and keys have their invalid UTF-8 bytes escaped.
template <class Json>
Json json_escaped(const Json& j) {
  if (j.is_string()) return escape_invalid_utf8(j.template get_ref<const std::string&>());
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& v : j) out.push_back(json_escaped(v));
    return out;
  }
  if (j.is_object()) {
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[escape_invalid_utf8(it.key())] = json_escaped(it.value());
    return out;
  }
  return j;
}

/// j.dump(indent), escaping what is not UTF-8 instead of throwing.
template <class Json>
std::string json_dump(const Json& j, int indent = -1) {
  try {
    return j.dump(indent);
  } catch (const nlohmann::json::type_error& e) {
    if (e.id != 316) throw;
    return json_escaped(j).dump(indent);
  }
}

}  // namespace vorlen
