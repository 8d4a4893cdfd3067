// Post-processors of tokenizer.json, which add the special tokens of a template around the
// encoded sequences when special tokens are asked for:
//   TemplateProcessing {single, pair, special_tokens}  e.g. single "<s> $A", pair "<s> $A <s> $B"
//   ByteLevel {add_prefix_space, trim_offsets, use_regex}  (offsets only: ids unchanged)
//   Sequence {processors}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vorlen/text/json_util.h"

namespace vorlen::text {

/// One element of a template: a run of special token ids, or sequence A (0) or B (1).
struct TemplatePiece {
  int sequence = -1;  // -1: special tokens
  std::vector<int32_t> ids;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  /// Rewrites the encodings (one for a single text, two for a pair) in place.
  virtual void process(std::vector<std::vector<int32_t>>& encodings) const = 0;
  /// The single template when this is (or holds) a TemplateProcessing.
  virtual const std::vector<TemplatePiece>* single_template() const { return nullptr; }
  /// Appends every id a template of this can put into an encoding.
  virtual void special_ids(std::vector<int32_t>& out) const {}
};

/// The post-processor of a "post_processor" value (null for none). Throws vorlen::FormatError
/// naming the field for an unknown type or option, or a template token without ids.
///
///   auto p = parse_post_processor(j["post_processor"], {"tokenizer.json", "post_processor"});
std::unique_ptr<PostProcessor> parse_post_processor(const Json& j, const JsonPlace& at);

/// The template "[bos] $A [eos]" for a single text and "[bos] $A [eos] [bos] $B [eos]" for a
/// pair, each special token present when asked for.
///
///   auto p = bos_eos_template(1, std::nullopt);  // "<s> $A", "<s> $A <s> $B"
std::unique_ptr<PostProcessor> bos_eos_template(std::optional<int32_t> bos, std::optional<int32_t> eos);

}  // namespace vorlen::text
