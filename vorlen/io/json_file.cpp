/*
 * Parses JSON under a size limit and a nesting limit, turning the parser's own exceptions into
 * FormatError; read_json_file() applies the byte limit while loading and then hands the text to
 * parse_json(), which checks it again for callers that bring their own text.
 */
#include "vorlen/io/json_file.h"

#include "vorlen/common/errors.h"
#include "vorlen/io/read_file.h"

namespace vorlen::io {

nlohmann::json parse_json(std::string_view text, const std::string& name, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes)
    throw FormatError(str_cat(name, ": ", text.size(), " bytes of JSON exceed the limit of ",
                              show_bytes(limits.max_bytes), " for a ", limits.kind));
  using Event = nlohmann::json::parse_event_t;
  // `depth` counts the containers already open, so the top-level object starts at 0.
  const nlohmann::json::parser_callback_t guard = [&](int depth, Event event, nlohmann::json&) {
    // With max_depth 64, containers opening at depth 0 to 63 pass and one at depth 64 throws,
    // which stops the parse there.
    if ((event == Event::object_start || event == Event::array_start) && depth >= limits.max_depth)
      throw FormatError(
          str_cat(name, ": JSON nested deeper than ", limits.max_depth, " levels, the limit for a ", limits.kind));
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(str_cat(name, ": not valid JSON: ", e.what()));
  }
}

nlohmann::json read_json_file(const std::string& path, const JsonLimits& limits) {
  return parse_json(read_whole_file(path, limits.kind, limits.max_bytes), path, limits);
}

}  // namespace vorlen::io
