/*
 * Joins the components of a tokenizer.json into one tokenizer backend. The constructor builds them
 * from the parsed JSON, and an optional config may then change the bos and eos ids and the
 * post-processor. Encoding splits the text at added tokens, normalizes the parts between, splits
 * again, then passes words to the BPE model; special tokens are added by a separate call on the
 * finished id lists. Decoding turns ids into strings, added tokens first and model tokens second,
 * and runs the decoder over them.
 */
#include "vorlen/text/hf_tokenizer.h"

#include "vorlen/io/json_file.h"

namespace vorlen::text {
namespace {

class HfTokenizer final : public TokenizerBackend {
 public:
  HfTokenizer(const Json& root, const std::string& file) {
    const JsonPlace top{file, ""};
    expect_keys(root, top,
                {"version", "truncation", "padding", "added_tokens", "normalizer", "pre_tokenizer", "model",
                 "post_processor", "decoder"});
    for (const char* key : {"truncation", "padding"}) {
      if (!member(root, key).is_null()) {
        top.key(key).fail("only null is supported (encode returns every token of the text, unpadded)");
      }
    }
    normalizer_ = parse_normalizer(member(root, "normalizer"), top.key("normalizer"));
    pre_ = parse_pre_tokenizer(member(root, "pre_tokenizer"), top.key("pre_tokenizer"));
    const Json& model = member(root, "model");
    const JsonPlace model_at = top.key("model");
    expect_object(model, model_at);
    // A model without a type is read as BPE; any other named type is refused.
    const std::string type = model.contains("type") ? get_string(model, "type", model_at) : "BPE";
    if (type != "BPE") model_at.key("type").fail(str_cat("unsupported model type '", type, "' (BPE is supported)"));
    model_ = BpeModel::parse(model, model_at);
    // Takes the normalizer, so normalizer_ must be built before this.
    added_.parse(member(root, "added_tokens"), top.key("added_tokens"), normalizer_.get());
    // The check below calls id_to_token, which reads both model_ and added_, so those must be
    // filled by now.
    post_ = parse_post_processor(member(root, "post_processor"), top.key("post_processor"));
    // Every id a template adds must be a token, or encode would give ids that decode refuses.
    if (post_) {
      std::vector<int32_t> ids;
      post_->special_ids(ids);
      for (int32_t id : ids)
        if (!id_to_token(id))
          top.key("post_processor")
              .fail(str_cat("special token id ", id, " is neither in the vocabulary nor an added token"));
    }
    decoder_ = parse_decoder(member(root, "decoder"), top.key("decoder"));
    source = file;
    detect_bos_eos();
  }

  // First of two splits, made on the raw text. Only a segment at byte 0 counts as the origin: if
  // "<s>" is split off the front of "<s>hi", the segment "hi" starts at 3 and does not. Ids are
  // appended to out, which is not cleared.
  void encode_sequence(std::string_view text, std::vector<int32_t>& out) const override {
    added_.split(
        false, text, [&](std::size_t b, std::size_t e) { encode_segment(text.substr(b, e - b), b == 0, out); },
        [&](int32_t id) { out.push_back(id); });
  }

  void add_special_tokens(std::vector<std::vector<int32_t>>& encodings) const override {
    if (post_) post_->process(encodings);
  }

  std::string decode(const int32_t* ids, std::size_t n, bool skip_special_tokens) const override {
    std::vector<std::string> tokens;
    tokens.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      // Added tokens win when the model also has the id. Skipping applies only to added tokens
      // marked special; the others go through the decoder like model tokens.
      if (const AddedToken* t = added_.by_id(ids[k])) {
        if (!(skip_special_tokens && t->special)) tokens.push_back(t->content);
      } else if (const std::string* s = model_->id_to_token(ids[k])) {
        tokens.push_back(*s);
      } else {
        throw IndexError(str_cat("token id ", ids[k], " (at position ", k, ") has no token in ", source));
      }
    }
    // Without a decoder the strings are joined by single spaces, with none before the first.
    if (!decoder_) {
      std::string out;
      for (std::size_t k = 0; k < tokens.size(); ++k) out += (k ? " " : "") + tokens[k];
      return out;
    }
    decoder_->decode_chain(tokens);
    std::string out;
    for (const std::string& t : tokens) out += t;
    return out;
  }

  std::optional<int32_t> token_to_id(std::string_view token) const override {
    int32_t id = added_.token_to_id(token);
    if (id < 0) id = model_->token_to_id(token);
    return id < 0 ? std::nullopt : std::optional<int32_t>(id);
  }

  std::optional<std::string> id_to_token(int32_t id) const override {
    if (const AddedToken* t = added_.by_id(id)) return t->content;
    if (const std::string* s = model_->id_to_token(id)) return *s;
    return std::nullopt;
  }

  // The larger of the two ends, not a sum, since added and model tokens share one range of ids.
  int64_t vocab_size() const override { return std::max(model_->id_end(), added_.id_end()); }

  /// Applies tokenizer_config.json: its bos/eos tokens, and add_bos_token/add_eos_token (when
  /// either is given, the template becomes "[bos] $A [eos]", as Llama tokenizers build it).
  void apply_config(const TokenizerConfig& c) {
    // Looks in added tokens and the model alike; a configured token that neither has is an error,
    // not ignored.
    auto id_of = [&](const std::optional<std::string>& token, const char* key) -> std::optional<int32_t> {
      if (!token) return std::nullopt;
      auto id = token_to_id(*token);
      if (!id) throw FormatError(str_cat(c.file, ": ", key, " '", *token, "' is not a token of ", source));
      return id;
    };
    // Read from the file's template rather than from bos_id and eos_id, which the next lines may
    // overwrite.
    const bool had_bos = template_bos_.has_value(), had_eos = template_eos_.has_value();
    if (c.bos_token) bos_id = id_of(c.bos_token, "bos_token");
    if (c.eos_token) eos_id = id_of(c.eos_token, "eos_token");
    // With neither flag given, the post-processor from the file stays in place.
    if (!c.add_bos_token && !c.add_eos_token) return;
    // A missing flag falls back to what the template did: if only add_eos_token is given and the
    // template starts with a bos, the bos is kept.
    const bool add_bos = c.add_bos_token.value_or(had_bos), add_eos = c.add_eos_token.value_or(had_eos);
    if (add_bos && !bos_id) throw FormatError(str_cat(c.file, ": add_bos_token is set but there is no bos_token"));
    if (add_eos && !eos_id) throw FormatError(str_cat(c.file, ": add_eos_token is set but there is no eos_token"));
    post_ = bos_eos_template(add_bos ? bos_id : std::nullopt, add_eos ? eos_id : std::nullopt);
  }

 private:
  void encode_segment(std::string_view segment, bool at_origin, std::vector<int32_t>& out) const {
    std::string_view text = segment;
    // One buffer per thread, because this const method may not write to members. text may view it
    // until the split below returns, so nothing called from there may enter encode_segment again
    // on the same thread.
    thread_local std::string normalized;
    if (normalizer_) {
      normalized.assign(segment);
      normalizer_->normalize(normalized);
      text = normalized;
    }
    // Second split, on the normalized text, so b and e are offsets into text and not into segment.
    // A part is at the origin only if its segment was and it starts that segment.
    added_.split(
        true, text,
        [&](std::size_t b, std::size_t e) { encode_words(text.substr(b, e - b), at_origin && b == 0, out); },
        [&](int32_t id) { out.push_back(id); });
  }

  void encode_words(std::string_view text, bool at_origin, std::vector<int32_t>& out) const {
    // With no pre-tokenizer the whole part goes to the model as one word.
    if (pre_.empty()) {
      model_->tokenize(text, out);
      return;
    }
    thread_local Pieces a, b;
    // words is a reference, so the buffers passed here must stay untouched until the loop ends.
    const Pieces& words = pre_tokenize(pre_, text, at_origin, a, b);
    for (std::size_t k = 0; k < words.size(); ++k) model_->tokenize(words[k], out);
  }

  // bos/eos as the single template shows them: the special token right before $A, and the one
  // right after it.
  void detect_bos_eos() {
    const std::vector<TemplatePiece>* t = post_ ? post_->single_template() : nullptr;
    if (!t) return;
    for (std::size_t k = 0; k < t->size(); ++k) {
      // Sequence 0 is $A and a negative sequence marks a special token. In "[bos] $A [eos]" this
      // stops at k = 1 and takes pieces 0 and 2. A neighbour with several ids is not taken, since
      // bos and eos are single ids.
      if ((*t)[k].sequence != 0) continue;
      if (k > 0 && (*t)[k - 1].sequence < 0 && (*t)[k - 1].ids.size() == 1) template_bos_ = (*t)[k - 1].ids[0];
      if (k + 1 < t->size() && (*t)[k + 1].sequence < 0 && (*t)[k + 1].ids.size() == 1) {
        template_eos_ = (*t)[k + 1].ids[0];
      }
    }
    bos_id = template_bos_;
    eos_id = template_eos_;
  }

  std::unique_ptr<Normalizer> normalizer_;
  std::vector<std::unique_ptr<PreTokenizer>> pre_;
  std::unique_ptr<BpeModel> model_;
  AddedVocabulary added_;
  std::unique_ptr<PostProcessor> post_;
  std::unique_ptr<Decoder> decoder_;
  // What the file's own template adds, kept apart from bos_id and eos_id so that apply_config can
  // still tell after changing those.
  std::optional<int32_t> template_bos_, template_eos_;
};

}  // namespace

std::shared_ptr<TokenizerBackend> make_hf_tokenizer(std::string_view json_text, const std::string& file,
                                                    const TokenizerConfig* config) {
  const Json root = io::parse_json(json_text, file, io::kTokenizerJson);
  auto t = std::make_shared<HfTokenizer>(root, file);
  if (config) {
    // Runs before source is extended, so its errors name the config and the tokenizer file
    // separately.
    t->apply_config(*config);
    t->source = str_cat(file, " + ", config->file);
  }
  return t;
}

}  // namespace vorlen::text
