/*
 * Merges the id lists of one or two encoded sequences into one, with special tokens where a
 * template places them. parse_post_processor checks the JSON and builds the processor, recursing
 * for a Sequence, while bos_eos_template builds the same template object without JSON. process
 * then picks the single or the pair template by the number of encodings and leaves one merged
 * encoding behind. It indexes the encodings without checks of its own and relies on those made
 * while parsing.
 */
#include "vorlen/text/post_processor.h"

#include <map>

namespace vorlen::text {
namespace {

class TemplatePost final : public PostProcessor {
 public:
  TemplatePost(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair, bool has_pair)
      : single_(std::move(single)), pair_(std::move(pair)), has_pair_(has_pair) {}
  void process(std::vector<std::vector<int32_t>>& encodings) const override {
    // Without this test the empty pair_ would be walked and both sequences would vanish from the
    // result.
    if (encodings.size() == 2 && !has_pair_) {
      throw ValueError("this tokenizer's TemplateProcessing has no pair template, so it cannot encode a pair");
    }
    const auto& tpl = encodings.size() == 1 ? single_ : pair_;
    std::vector<int32_t> out;
    std::size_t n = 0;
    for (const auto& e : encodings) n += e.size();
    out.reserve(n + 8);
    for (const TemplatePiece& p : tpl) {
      // A piece with a negative sequence brings its own ids, the others pick an input. With the
      // template {1}, A, {2} and the input {{10, 11}}, out becomes 1, 10, 11, 2.
      const auto& ids = p.sequence < 0 ? p.ids : encodings[p.sequence];
      out.insert(out.end(), ids.begin(), ids.end());
    }
    // ids refers into encodings during the loop, so the result is built apart and moved in at the
    // end. A template that follows in a Sequence finds one encoding and applies its single
    // template to the merged ids.
    encodings.assign(1, std::move(out));
  }
  const std::vector<TemplatePiece>* single_template() const override { return &single_; }
  void special_ids(std::vector<int32_t>& out) const override {
    // Sequence pieces have empty ids and add nothing. Duplicates stay: a token used once in both
    // templates is appended twice.
    for (const auto* tpl : {&single_, &pair_})
      for (const TemplatePiece& p : *tpl) out.insert(out.end(), p.ids.begin(), p.ids.end());
  }

 private:
  std::vector<TemplatePiece> single_, pair_;
  bool has_pair_;
};

class IdentityPost final : public PostProcessor {
 public:
  void process(std::vector<std::vector<int32_t>>&) const override {}
};

class SequencePost final : public PostProcessor {
 public:
  explicit SequencePost(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  void process(std::vector<std::vector<int32_t>>& encodings) const override {
    for (const auto& s : steps_) s->process(encodings);
  }
  const std::vector<TemplatePiece>* single_template() const override {
    // The first step with a template wins; the pointer leads into that step and is valid as long
    // as the step lives.
    for (const auto& s : steps_)
      if (auto* t = s->single_template()) return t;
    return nullptr;
  }
  void special_ids(std::vector<int32_t>& out) const override {
    for (const auto& s : steps_) s->special_ids(out);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// Turns a JSON template into pieces in list order, looking token names up in special. A sequence
// may occur more than once, since seen tracks presence and not a count.
std::vector<TemplatePiece> parse_template(const Json& list, const JsonPlace& at,
                                          const std::map<std::string, std::vector<int32_t>>& special, bool pair) {
  if (!list.is_array()) at.fail("expected an array of {\"SpecialToken\": ...} and {\"Sequence\": ...}");
  std::vector<TemplatePiece> out;
  bool seen[2] = {false, false};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const JsonPlace here = at.index(i);
    const Json& e = list[i];
    expect_object(e, here);
    if (e.size() != 1) here.fail("expected one of SpecialToken or Sequence");
    TemplatePiece p;
    if (e.contains("SpecialToken")) {
      const JsonPlace st = here.key("SpecialToken");
      expect_keys(e["SpecialToken"], st, {"id", "type_id"});
      const std::string name = get_string(e["SpecialToken"], "id", st);
      auto it = special.find(name);
      if (it == special.end()) st.key("id").fail(str_cat("'", name, "' is not among the special_tokens"));
      p.ids = it->second;
    } else if (e.contains("Sequence")) {
      const JsonPlace sq = here.key("Sequence");
      expect_keys(e["Sequence"], sq, {"id", "type_id"});
      const std::string which = get_string(e["Sequence"], "id", sq);
      if (which != "A" && which != "B") sq.key("id").fail(str_cat("expected A or B, found '", which, "'"));
      p.sequence = which == "A" ? 0 : 1;
      // A single text gives process one encoding, so a piece with sequence 1 would index past its
      // end.
      if (p.sequence == 1 && !pair) sq.key("id").fail("the single template cannot hold sequence B");
      seen[p.sequence] = true;
    } else {
      here.fail(str_cat("unsupported template piece '", e.begin().key(), "'"));
    }
    out.push_back(std::move(p));
  }
  if (!seen[0] || (pair && !seen[1])) at.fail(pair ? "the template must hold $A and $B" : "the template must hold $A");
  return out;
}

}  // namespace

std::unique_ptr<PostProcessor> parse_post_processor(const Json& j, const JsonPlace& at) {
  if (j.is_null()) return nullptr;
  const std::string type = type_of(j, at);
  if (type == "Sequence") {
    expect_keys(j, at, {"type", "processors"});
    const Json& list = member(j, "processors");
    if (!list.is_array()) at.key("processors").fail("expected an array");
    std::vector<std::unique_ptr<PostProcessor>> steps;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto p = parse_post_processor(list[i], at.key("processors").index(i));
      // A null entry gives no processor and is dropped, so SequencePost can call its steps without
      // a null check.
      if (p) steps.push_back(std::move(p));
    }
    return std::make_unique<SequencePost>(std::move(steps));
  }
  if (type == "ByteLevel") {
    expect_keys(j, at, {"type", "add_prefix_space", "trim_offsets", "use_regex"});
    return std::make_unique<IdentityPost>();
  }
  if (type == "TemplateProcessing") {
    expect_keys(j, at, {"type", "single", "pair", "special_tokens"});
    std::map<std::string, std::vector<int32_t>> special;
    const Json& st = member(j, "special_tokens");
    // With null here the map stays empty, and parse_template then rejects a SpecialToken piece.
    if (!st.is_null()) {
      expect_object(st, at.key("special_tokens"));
      for (auto it = st.begin(); it != st.end(); ++it) {
        const JsonPlace here = at.key("special_tokens").key(it.key());
        expect_keys(*it, here, {"id", "ids", "tokens"});
        const Json& ids = member(*it, "ids");
        if (!ids.is_array() || ids.empty()) here.key("ids").fail("expected a non-empty array of ids");
        std::vector<int32_t> v;
        for (const Json& id : ids) {
          // The type is tested before the value is read, and the bounds make the cast to int32_t
          // lossless: 2147483647 passes, 2147483648 is rejected.
          if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() >= (int64_t(1) << 31)) {
            here.key("ids").fail(str_cat("expected ids in [0, 2^31), found ", id.dump()));
          }
          v.push_back(static_cast<int32_t>(id.get<int64_t>()));
        }
        special[it.key()] = std::move(v);
      }
    }
    auto single = parse_template(member(j, "single"), at.key("single"), special, false);
    const Json& pair_json = member(j, "pair");
    std::vector<TemplatePiece> pair;
    if (!pair_json.is_null()) pair = parse_template(pair_json, at.key("pair"), special, true);
    return std::make_unique<TemplatePost>(std::move(single), std::move(pair), !pair_json.is_null());
  }
  at.key("type").fail(str_cat("unsupported post-processor type '", type, "'"));
}

std::unique_ptr<PostProcessor> bos_eos_template(std::optional<int32_t> bos, std::optional<int32_t> eos) {
  std::vector<TemplatePiece> single, pair;
  // single is a copy taken after the round for A. With bos 1 and eos 2 it is {1}, A, {2}, and pair
  // ends as {1}, A, {2}, {1}, B, {2}.
  for (int seq = 0; seq < 2; ++seq) {
    if (bos) pair.push_back({-1, {*bos}});
    pair.push_back({seq, {}});
    if (eos) pair.push_back({-1, {*eos}});
    if (seq == 0) single = pair;
  }
  return std::make_unique<TemplatePost>(std::move(single), std::move(pair), true);
}

}  // namespace vorlen::text
