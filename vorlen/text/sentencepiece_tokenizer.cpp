#include "vorlen/text/sentencepiece_tokenizer.h"

#include <dlfcn.h>
#include <sentencepiece_processor.h>

#include <new>

#include "vorlen/io/read_file.h"

namespace vorlen::text {
namespace {

// tokenizer.model files are a few MB (4 MB for a 256 000-piece vocabulary).
constexpr uint64_t kMaxModelBytes = uint64_t(256) << 20;

// Debian's libsentencepiece carries its own copy of protobuf-lite and exports its symbols; linked
// into a process that also holds LibTorch's libprotobuf, the two copies bind to each other and
// the process crashes while starting. So the library is opened on first use with its own symbols
// bound first and kept out of the global scope (RTLD_LOCAL | RTLD_DEEPBIND). Its classes are
// used through their virtual functions; the three non-virtual functions needed are looked up.
struct SentencePieceLibrary {
  void (*construct)(void* self);                    // SentencePieceProcessor::SentencePieceProcessor()
  void (*destroy_status)(void* self);               // util::Status::~Status()
  const char* (*status_message)(const void* self);  // util::Status::error_message()

  static const SentencePieceLibrary& get() {
    static const SentencePieceLibrary lib;
    return lib;
  }

 private:
  SentencePieceLibrary() {
    void* h = dlopen("libsentencepiece.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!h) {
      throw ImportError(str_cat("cannot load libsentencepiece.so.0 (", dlerror(),
                                "); install Debian's libsentencepiece0 (scripts/setup.sh)"));
    }
    auto sym = [&](const char* name) {
      void* p = dlsym(h, name);
      if (!p) throw ImportError(str_cat("libsentencepiece.so.0 lacks ", name));
      return p;
    };
    construct = reinterpret_cast<void (*)(void*)>(sym("_ZN13sentencepiece22SentencePieceProcessorC1Ev"));
    destroy_status = reinterpret_cast<void (*)(void*)>(sym("_ZN13sentencepiece4util6StatusD1Ev"));
    status_message =
        reinterpret_cast<const char* (*)(const void*)>(sym("_ZNK13sentencepiece4util6Status13error_messageEv"));
  }
};

using sentencepiece::SentencePieceProcessor;
using sentencepiece::util::Status;

// Runs `call` (returning a util::Status) and gives its error message, or nullopt when it
// succeeded. The status is built in place and destroyed through the library's destructor.
template <class F>
std::optional<std::string> status_error(F&& call) {
  const SentencePieceLibrary& lib = SentencePieceLibrary::get();
  alignas(Status) unsigned char storage[sizeof(Status)];
  auto* status = new (storage) Status(call());
  std::optional<std::string> error;
  if (!status->ok()) {
    const char* m = lib.status_message(status);
    error = m ? m : "unknown error";
  }
  lib.destroy_status(status);
  return error;
}

struct ProcessorDeleter {
  void operator()(SentencePieceProcessor* p) const { delete p; }  // virtual: the library's destructor
};

std::unique_ptr<SentencePieceProcessor, ProcessorDeleter> new_processor() {
  const SentencePieceLibrary& lib = SentencePieceLibrary::get();
  void* memory = ::operator new(sizeof(SentencePieceProcessor));
  try {
    lib.construct(memory);
  } catch (...) {
    ::operator delete(memory);
    throw;
  }
  return std::unique_ptr<SentencePieceProcessor, ProcessorDeleter>(static_cast<SentencePieceProcessor*>(memory));
}

class SentencePieceTokenizer final : public TokenizerBackend {
 public:
  SentencePieceTokenizer(const std::string& path, const TokenizerConfig* config) {
    source = path;
    const std::string bytes = io::read_whole_file(path, "tokenizer model", kMaxModelBytes);
    sp_ = new_processor();
    if (auto e = status_error([&] { return sp_->LoadFromSerializedProto(bytes); })) {
      throw FormatError(str_cat(path, ": not a SentencePiece model (", *e, ")"));
    }
    size_ = sp_->GetPieceSize();
    if (sp_->bos_id() >= 0) bos_id = sp_->bos_id();
    if (sp_->eos_id() >= 0) eos_id = sp_->eos_id();
    add_bos_ = bos_id.has_value();
    if (config) apply_config(*config);
  }

  void encode_sequence(std::string_view text, std::vector<int32_t>& out) const override {
    thread_local std::vector<int> ids;
    ids.clear();
    if (auto e = status_error([&] { return sp_->Encode(text, &ids); })) {
      throw ValueError(str_cat(source, ": SentencePiece encode failed (", *e, ")"));
    }
    out.insert(out.end(), ids.begin(), ids.end());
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
    // Control pieces decode to nothing in SentencePiece; shown, they read as their piece.
    std::string out, part;
    std::vector<int> run;
    auto flush = [&] {
      if (run.empty()) return;
      if (auto e = status_error([&] { return sp_->Decode(run, &part); })) {
        throw ValueError(str_cat(source, ": SentencePiece decode failed (", *e, ")"));
      }
      out += part;
      run.clear();
    };
    for (std::size_t k = 0; k < n; ++k) {
      if (sp_->IsControl(ids[k])) {
        if (skip_special_tokens) continue;
        flush();
        out += sp_->IdToPiece(ids[k]);
      } else {
        run.push_back(ids[k]);
      }
    }
    flush();
    return out;
  }

  std::optional<int32_t> token_to_id(std::string_view token) const override {
    const int id = sp_->PieceToId(token);
    // PieceToId answers unk for any unknown piece.
    if (id < 0 || sp_->IdToPiece(id) != token) return std::nullopt;
    return id;
  }

  std::optional<std::string> id_to_token(int32_t id) const override { return sp_->IdToPiece(id); }

  int64_t vocab_size() const override { return size_; }

 private:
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
        if (id < 0 || id >= size_ || sp_->IdToPiece(static_cast<int>(id)) != content) {
          at.fail(str_cat("added token '", content, "' (id ", id, ") is not a piece of ", source,
                          "; added tokens need a tokenizer.json"));
        }
      }
    }
  }

  std::unique_ptr<SentencePieceProcessor, ProcessorDeleter> sp_;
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
