/*
 * Turns the JSON description of a normalizer into an object that rewrites a string in place.
 * parse_normalizer picks the class by the type tag and calls itself for the entries of a Sequence,
 * extending the JsonPlace so that errors name the exact field. Replace steps get their pattern
 * from parse_replace_pattern and do their work in replace_all.
 */
#include "vorlen/text/normalizer.h"

namespace vorlen::text {
namespace {

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prepend) : prepend_(std::move(prepend)) {}
  void normalize(std::string& s) const override {
    if (!s.empty()) s.insert(0, prepend_);
  }

 private:
  std::string prepend_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(SplitPattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(std::string& s) const override { replace_all(s, pattern_, content_); }

 private:
  SplitPattern pattern_;
  std::string content_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void normalize(std::string& s) const override {
    // Order matters, as each step sees the text the one before it left: Prepend "▁" and then
    // Replace " " by "▁" takes "a b" to "▁a b" and then to "▁a▁b".
    for (const auto& n : steps_) n->normalize(s);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

void replace_all(std::string& s, const SplitPattern& pattern, std::string_view content) {
  // Kept per thread so that its capacity is reused. The swap at the end leaves the old text in it,
  // hence the clear on entry.
  thread_local std::string out;
  out.clear();
  std::size_t prev = 0;
  bool any = false;
  pattern.for_each_match(s, [&](std::size_t b, std::size_t e) {
    out.append(s, prev, b - prev);
    out.append(content);
    prev = e;
    any = true;
  });
  // Without a match `s` is already the result, so the copy and swap are skipped.
  if (!any) return;
  out.append(s, prev, std::string::npos);
  s.swap(out);
}

SplitPattern parse_replace_pattern(const Json& j, const JsonPlace& at) {
  expect_object(j, at);
  if (j.size() == 1 && j.contains("String")) {
    const std::string s = get_string(j, "String", at);
    // Checked here so that the error names the file and field; SplitPattern::literal would throw a
    // ValueError without them.
    if (s.empty()) at.key("String").fail("an empty pattern replaces nothing");
    return SplitPattern::literal(s);
  }
  if (j.size() == 1 && j.contains("Regex")) {
    try {
      return SplitPattern::regex(get_string(j, "Regex", at));
    } catch (const ValueError& e) {
      at.key("Regex").fail(e.what());
    }
  }
  at.fail("expected {\"String\": ...} or {\"Regex\": ...}");
}

std::unique_ptr<Normalizer> parse_normalizer(const Json& j, const JsonPlace& at) {
  if (j.is_null()) return nullptr;
  const std::string type = type_of(j, at);
  if (type == "Sequence") {
    expect_keys(j, at, {"type", "normalizers"});
    const Json& list = member(j, "normalizers");
    if (!list.is_array()) at.key("normalizers").fail("expected an array");
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto n = parse_normalizer(list[i], at.key("normalizers").index(i));
      // A null entry parses to nullptr and is dropped, so SequenceNormalizer can call its steps
      // without a check.
      if (n) steps.push_back(std::move(n));
    }
    return std::make_unique<SequenceNormalizer>(std::move(steps));
  }
  if (type == "Prepend") {
    expect_keys(j, at, {"type", "prepend"});
    return std::make_unique<PrependNormalizer>(get_string(j, "prepend", at));
  }
  if (type == "Replace") {
    expect_keys(j, at, {"type", "pattern", "content"});
    return std::make_unique<ReplaceNormalizer>(parse_replace_pattern(member(j, "pattern"), at.key("pattern")),
                                               get_string(j, "content", at));
  }
  at.key("type").fail(str_cat("unsupported normalizer type '", type, "'"));
}

}  // namespace vorlen::text
