// vorlen.Tokenizer: the library's tokenizer (Hugging Face tokenizer.json or SentencePiece
// tokenizer.model), ids as Python lists. Batches are encoded on every intra-op thread with the
// GIL released.
#include <ATen/Parallel.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings.h"
#include "vorlen/text/tokenizer.h"

namespace vorlen::python {

using text::TokenId;
using text::Tokenizer;

// Exposes the library's Tokenizer directly, without a wrapper class like the one the model has.
// The longer calls release the GIL, which is possible because their arguments have already been
// converted to C++ strings and vectors.
void bind_tokenizer(py::module_& m) {
  py::class_<Tokenizer>(m, "Tokenizer", R"(Text <-> token ids, as Hugging Face's tokenizers (tokenizer.json)
or SentencePiece (tokenizer.model) encode and decode.

    tok = vorlen.Tokenizer.from_pretrained("/models/Llama-3.2-1B")
    ids = tok.encode("Hello world")           # [128000, 9906, 1917]
    tok.decode(ids, skip_special_tokens=True)  # "Hello world")")
      .def_static(
          "from_pretrained",
          [](const std::string& path) {
            py::gil_scoped_release release;
            return Tokenizer::load(path);
          },
          py::arg("path"),
          "Loads a model directory (tokenizer.json, else tokenizer.model, with tokenizer_config.json when present) "
          "or one such file.")
      .def(
          "encode",
          [](const Tokenizer& t, const std::string& text, bool add_special_tokens) {
            // Declared outside the inner block so that it outlives it; pybind turns it into a
            // Python list once the GIL is held again.
            std::vector<TokenId> ids;
            {
              py::gil_scoped_release release;
              ids = t.encode(text, add_special_tokens);
            }
            return ids;
          },
          py::arg("text"), py::arg("add_special_tokens") = true,
          "The token ids of `text`, with the model's special tokens (bos, ...) when add_special_tokens.")
      .def(
          "encode_batch",
          [](const Tokenizer& t, const std::vector<std::string>& texts, bool add_special_tokens) {
            // Sized up front so that each task writes only its own slot. The threads then need no
            // lock, no reallocation can move the slots, and the results keep the order of the
            // texts.
            std::vector<std::vector<TokenId>> out(texts.size());
            {
              // Nothing inside this block may touch a Python object, on this thread or on the
              // pool's; texts and out are plain C++ data.
              py::gil_scoped_release release;
              // One text per task: the tokenizer is immutable, so threads share it safely (an
              // error in any is rethrown here).
              at::parallel_for(0, static_cast<int64_t>(texts.size()), 1, [&](int64_t begin, int64_t end) {
                // A thread gets a range, not a single index: three texts on two threads can be
                // split into [0, 2) and [2, 3). For an empty list the body is not called, and the
                // result is an empty list.
                for (int64_t i = begin; i < end; ++i) out[i] = t.encode(texts[i], add_special_tokens);
              });
            }
            return out;
          },
          py::arg("texts"), py::arg("add_special_tokens") = true,
          "encode() of each text, on every intra-op thread, without the GIL.")
      .def(
          "decode",
          [](const Tokenizer& t, const std::vector<TokenId>& ids, bool skip_special_tokens) {
            // The guard ends before pybind builds the str. That step needs valid UTF-8 and would
            // raise UnicodeDecodeError otherwise, so decode() has to replace broken bytes itself.
            py::gil_scoped_release release;
            return t.decode(ids, skip_special_tokens);
          },
          py::arg("ids"), py::arg("skip_special_tokens") = false,
          "The text of token ids (bytes that do not form UTF-8 come out as U+FFFD); special tokens left out when "
          "skip_special_tokens.")
      .def("token_to_id", &Tokenizer::token_to_id, py::arg("token"), "The id of a token string, or None.")
      .def("id_to_token", &Tokenizer::id_to_token, py::arg("id"), "The token string of an id.")
      .def_property_readonly("vocab_size", &Tokenizer::vocab_size,
                             "One past the largest id, added tokens included: the embedding rows a model needs.")
      .def_property_readonly("bos_token_id", &Tokenizer::bos_id)
      .def_property_readonly("eos_token_id", &Tokenizer::eos_id)
      .def_property_readonly("source", &Tokenizer::source, "The file(s) the tokenizer was loaded from.")
      .def("__repr__", [](const Tokenizer& t) {
        // Built from the source and the vocabulary size alone, so printing a tokenizer never lists
        // its tokens.
        return "Tokenizer(" + t.source() + ", vocabulary " + std::to_string(t.vocab_size()) + ")";
      });
}

}  // namespace vorlen::python
