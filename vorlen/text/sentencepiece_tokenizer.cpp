#include "vorlen/text/sentencepiece_tokenizer.h"

#include <algorithm>
#include <unordered_map>

#include "vorlen/common/utf8.h"
#include "vorlen/io/read_file.h"
#include "vorlen/text/bpe.h"
#include "vorlen/text/sentencepiece_model.h"
#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

// tokenizer.model files are a few MB (4 MB for a 256 000-piece vocabulary).
constexpr uint64_t kMaxModelBytes = uint64_t(256) << 20;

constexpr std::string_view kSpace = "\u2581";  // what escaped whitespace becomes
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using Type = SentencePieceModel::PieceType;

const char* model_type_name(int t) {
  switch (t) {
    case 1:
      return "UNIGRAM";
    case 2:
      return "BPE";
    case 3:
      return "WORD";
    case 4:
      return "CHAR";
    default:
      return "unknown";
  }
}

// The byte of a BYTE piece "<0xAB>", or -1.
int piece_byte(const std::string& p) {
  if (p.size() != 6 || p.compare(0, 3, "<0x") != 0 || p[5] != '>') return -1;
  int v = 0;
  for (int k = 3; k < 5; ++k) {
    const char c = p[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

class SentencePieceTokenizer final : public TokenizerBackend {
 public:
  SentencePieceTokenizer(const std::string& path, const TokenizerConfig* config) {
    source = path;
    m_ = parse_sentencepiece_model(io::read_whole_file(path, "tokenizer model", kMaxModelBytes), path);
    check_supported(path);
    size_ = static_cast<int64_t>(m_.pieces.size());
    BpeSpec spec;
    spec.byte_fallback = m_.byte_fallback;
    spec.fuse_unk = true;  // a run of unknown characters is one unknown piece
    for (int32_t id = 0; id < static_cast<int32_t>(m_.pieces.size()); ++id) {
      const auto& p = m_.pieces[id];
      if (p.text.empty()) throw FormatError(str_cat(path, ": not a SentencePiece model (piece ", id, " is empty)"));
      if (!ids_.emplace(p.text, id).second)
        throw FormatError(str_cat(path, ": not a SentencePiece model (piece '", p.text, "' is defined twice)"));
      switch (p.type) {
        case Type::kUnknown:
          unk_id_ = id;
          spec.unk_token = p.text;
          spec.vocab.emplace_back(p.text, id);
          break;
        case Type::kUserDefined:
          user_defined_.push_back(p.text);
          spec.vocab.emplace_back(p.text, id);
          break;
        case Type::kNormal:
        case Type::kByte:
          spec.vocab.emplace_back(p.text, id);
          break;
        default:
          break;
      }
    }
    if (unk_id_ < 0) throw FormatError(str_cat(path, ": not a SentencePiece model (no piece of type UNKNOWN)"));
    spec.merges = merges();
    bpe_ = BpeModel::build(spec, JsonPlace{path, "pieces"});
    // Longest user-defined symbols first, as SentencePiece matches them.
    std::sort(user_defined_.begin(), user_defined_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    if (auto id = control_id(m_.bos_piece)) bos_id = *id;
    if (auto id = control_id(m_.eos_piece)) eos_id = *id;
    add_bos_ = bos_id.has_value();
    if (config) apply_config(*config);
  }

  void encode_sequence(std::string_view text, std::vector<int32_t>& out) const override {
    const std::string normalized = normalize(text);
    if (normalized.empty()) return;
    if (user_defined_.empty()) {
      bpe_->tokenize(normalized, out);
      return;
    }
    // User-defined symbols are whole tokens wherever they stand; BPE runs between them.
    std::string_view rest = normalized;
    size_t start = 0;
    for (size_t i = 0; i < rest.size();) {
      const std::string* hit = nullptr;
      for (const auto& u : user_defined_) {
        if (rest.compare(i, u.size(), u) == 0) {
          hit = &u;
          break;
        }
      }
      if (!hit) {
        i += static_cast<size_t>(std::max(1, utf8_length(static_cast<unsigned char>(rest[i]))));
        continue;
      }
      if (i > start) bpe_->tokenize(rest.substr(start, i - start), out);
      out.push_back(ids_.at(*hit));
      i += hit->size();
      start = i;
    }
    if (start < rest.size()) bpe_->tokenize(rest.substr(start), out);
  }

  void add_special_tokens(std::vector<std::vector<int32_t>>& encodings) const override {
    std::vector<int32_t> out;
    for (const auto& e : encodings) {
      if (add_bos_) out.push_back(*bos_id);
      out.insert(out.end(), e.begin(), e.end());
      if (add_eos_) out.push_back(*eos_id);
    }
    encodings.assign(1, std::move(out));
  }

  std::string decode(const int32_t* ids, std::size_t n, bool skip_special_tokens) const override {
    // Control pieces decode to nothing in SentencePiece; shown, they read as their piece, and the
    // text after one is decoded as a text of its own.
    std::string out;
    size_t run = 0;
    for (size_t k = 0; k < n; ++k) {
      if (m_.pieces[ids[k]].type != Type::kControl) continue;
      out += decode_run(ids + run, k - run);
      if (!skip_special_tokens) out += m_.pieces[ids[k]].text;
      run = k + 1;
    }
    return out + decode_run(ids + run, n - run);
  }

  std::optional<int32_t> token_to_id(std::string_view token) const override {
    auto it = ids_.find(std::string(token));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> id_to_token(int32_t id) const override { return m_.pieces[id].text; }

  int64_t vocab_size() const override { return size_; }

 private:
  // What this reader runs: the BPE models of Llama-family checkpoints, whose text is only
  // cut at whitespace (no character map). Anything else would encode differently from
  // SentencePiece, so it is refused by name.
  void check_supported(const std::string& path) const {
    auto refuse = [&](const std::string& what) {
      throw FormatError(str_cat(path, ": ", what, "; only BPE models without a character map (as Llama's) are read, ",
                                "a tokenizer.json of the model is read instead"));
    };
    if (m_.model_type != 2)
      refuse(str_cat("trainer_spec.model_type is ", model_type_name(m_.model_type), " (", m_.model_type, ")"));
    if (!m_.precompiled_charsmap.empty())
      refuse(str_cat("normalizer_spec rule '", m_.normalizer_name, "' maps characters through a precompiled table"));
    if (!m_.denormalizer_charsmap.empty()) refuse("denormalizer_spec maps characters through a precompiled table");
    if (m_.treat_whitespace_as_suffix) refuse("trainer_spec.treat_whitespace_as_suffix is set");
    for (const auto& p : m_.pieces)
      if (p.type == Type::kUnused) refuse(str_cat("piece '", p.text, "' is of type UNUSED"));
  }

  // The merges of SentencePiece's BPE: two adjacent symbols are joined when their concatenation
  // is a normal piece, the piece of the highest score first. As ranks: every split of a normal
  // piece into two normal pieces, pieces by descending score (then by id).
  std::vector<std::pair<std::string, std::string>> merges() const {
    std::vector<int32_t> order;
    for (int32_t id = 0; id < static_cast<int32_t>(m_.pieces.size()); ++id)
      if (m_.pieces[id].type == Type::kNormal) order.push_back(id);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return m_.pieces[a].score > m_.pieces[b].score; });
    auto normal = [&](std::string_view s) {
      auto it = ids_.find(std::string(s));
      return it != ids_.end() && m_.pieces[it->second].type == Type::kNormal;
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (int32_t id : order) {
      const std::string& p = m_.pieces[id].text;
      for (size_t k = static_cast<size_t>(std::max(1, utf8_length(static_cast<unsigned char>(p[0])))); k < p.size();
           k += static_cast<size_t>(std::max(1, utf8_length(static_cast<unsigned char>(p[k]))))) {
        const std::string_view left(p.data(), k), right(p.data() + k, p.size() - k);
        if (normal(left) && normal(right)) out.emplace_back(left, right);
      }
    }
    return out;
  }

  // SentencePiece's normalization without a character map: extra spaces removed when the model
  // says so, a space put before the text (add_dummy_prefix), spaces written as "▁".
  std::string normalize(std::string_view text) const {
    if (m_.remove_extra_whitespaces)
      while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return {};
    const std::string_view ws = m_.escape_whitespaces ? kSpace : std::string_view(" ");
    std::string out;
    out.reserve(text.size() + text.size() / 2 + 4);
    if (m_.add_dummy_prefix) out += ws;
    bool prev_space = m_.remove_extra_whitespaces;
    for (char c : text) {
      if (c == ' ') {
        if (!(m_.remove_extra_whitespaces && prev_space)) out += ws;
        prev_space = true;
      } else {
        out += c;
        prev_space = false;
      }
    }
    if (m_.remove_extra_whitespaces)
      while (out.size() >= ws.size() && out.compare(out.size() - ws.size(), ws.size(), ws) == 0)
        out.resize(out.size() - ws.size());
    return out;
  }

  // The text of ids without control pieces, as SentencePiece decodes them: "▁" becomes a space,
  // one at the start of the text is dropped (see below), runs of byte pieces become their bytes (each byte that
  // is not part of UTF-8 a U+FFFD), the unknown piece its surface (" ⁇ ").
  std::string decode_run(const int32_t* ids, size_t n) const {
    std::string text, bytes;
    auto flush_bytes = [&] {
      for (size_t i = 0; i < bytes.size();) {
        const int len = utf8_sequence_at(bytes, i);
        if (len > 0) {
          text.append(bytes, i, static_cast<size_t>(len));
          i += static_cast<size_t>(len);
        } else {
          text += kReplacement;
          ++i;
        }
      }
      bytes.clear();
    };
    const bool drop_first_space = m_.add_dummy_prefix || m_.remove_extra_whitespaces;
    for (size_t k = 0; k < n; ++k) {
      const auto& p = m_.pieces[ids[k]];
      if (p.type == Type::kByte) {
        if (const int b = piece_byte(p.text); b >= 0) {
          bytes.push_back(static_cast<char>(b));
          continue;
        }
      }
      flush_bytes();
      if (p.type == Type::kUnknown) {
        text += m_.unk_surface;
        continue;
      }
      std::string_view piece = p.text;
      // At the start: the first piece, or, where extra whitespace is removed, any piece while
      // nothing has been written yet.
      const bool at_start = m_.remove_extra_whitespaces ? text.empty() : k == 0;
      if (at_start && drop_first_space && piece.substr(0, kSpace.size()) == kSpace) piece.remove_prefix(kSpace.size());
      for (size_t at = piece.find(kSpace); at != std::string_view::npos; at = piece.find(kSpace)) {
        text.append(piece.substr(0, at));
        text += ' ';
        piece.remove_prefix(at + kSpace.size());
      }
      text.append(piece);
    }
    flush_bytes();
    return text;
  }

  std::optional<int32_t> control_id(const std::string& piece) const {
    auto it = ids_.find(piece);
    if (it == ids_.end() || m_.pieces[it->second].type != Type::kControl) return std::nullopt;
    return it->second;
  }

  void apply_config(const TokenizerConfig& c) {
    auto id_of = [&](const std::string& token, const char* key) {
      auto id = token_to_id(token);
      if (!id) throw FormatError(str_cat(c.file, ": ", key, " '", token, "' is not a piece of ", source));
      return *id;
    };
    if (c.bos_token) bos_id = id_of(*c.bos_token, "bos_token");
    if (c.eos_token) eos_id = id_of(*c.eos_token, "eos_token");
    add_bos_ = c.add_bos_token.value_or(bos_id.has_value());
    add_eos_ = c.add_eos_token.value_or(false);
    if (add_bos_ && !bos_id) throw FormatError(str_cat(c.file, ": add_bos_token is set but there is no bos token"));
    if (add_eos_ && !eos_id) throw FormatError(str_cat(c.file, ": add_eos_token is set but there is no eos token"));
    // Added tokens beyond the model's pieces would need matching in the text, which this path
    // does not do: refuse them rather than encode them as ordinary text.
    const Json& added = c.added_tokens_decoder;
    if (added.is_object()) {
      for (auto it = added.begin(); it != added.end(); ++it) {
        const JsonPlace at{c.file, str_cat("added_tokens_decoder.", it.key())};
        const std::string content = get_string(*it, "content", at);
        int64_t id = -1;
        try {
          id = std::stoll(it.key());
        } catch (const std::exception&) {
          at.fail("expected an integer id as the key");
        }
        if (id < 0 || id >= size_ || m_.pieces[static_cast<size_t>(id)].text != content) {
          at.fail(str_cat("added token '", content, "' (id ", id, ") is not a piece of ", source,
                          "; added tokens need a tokenizer.json"));
        }
      }
    }
  }

  SentencePieceModel m_;
  std::unordered_map<std::string, int32_t> ids_;  // every piece
  std::vector<std::string> user_defined_;
  std::unique_ptr<BpeModel> bpe_;
  int32_t unk_id_ = -1;
  int64_t size_ = 0;
  bool add_bos_ = false, add_eos_ = false;
};

}  // namespace

std::shared_ptr<TokenizerBackend> make_sentencepiece_tokenizer(const std::string& model_path,
                                                               const TokenizerConfig* config) {
  auto t = std::make_shared<SentencePieceTokenizer>(model_path, config);
  if (config) t->source = str_cat(model_path, " + ", config->file);
  return t;
}

}  // namespace vorlen::text
