// vorlen.LlamaForCausalLM: a model of any checkpoint form vorlen reads, on one process (tp 1 x
// pp 1), its tensors shared with Python: input ids in, logits out as the tensor the model
// computed, parameters as the model's own tensors. The model is the per-layer pipeline layout,
// whose layers take any sequence length (their causal masks grow with it), so a forward runs on
// the input's own width without padding.
#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/pybind.h>
#include <torch/torch.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "vorlen/common/errors.h"
#include "vorlen/model/llama/build.h"
#include "vorlen/model/llama/generation/eos.h"
#include "vorlen/model/llama/generation/generation.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/init.h"
#include "vorlen/model/llama/loss/cross_entropy.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/checkpoint_model.h"

namespace vorlen::python {

namespace llama = model::llama;
namespace gen = model::llama::generation;

namespace {

// Holds one loaded model together with what its calls need. The constructor takes the 1 x 1 layout
// lease, joins the job and loads the weights. After that, forward and loss both go through
// logits(), and generate uses a decoder that is built on first use. Every id tensor for logits or
// loss passes checked_ids before the model sees it.
class Model {
 public:
  // lease_ is taken in the initialiser list, before anything is joined or loaded, so a process
  // that already holds other sizes is refused at once. If a later step of the constructor throws,
  // the finished lease_ member is still destroyed and the sizes are given back.
  Model(const std::string& path, const std::string& dtype, const std::string& precision, const std::string& cache_dir)
      : lease_(1, 1, "a LlamaForCausalLM") {
    // Does nothing when the process has already joined. It expects the GIL to be released, which
    // from_pretrained does before it constructs the Model.
    ensure_joined();
    layout_.layout("per-layer").seq_len(1).micro_batch(1).dtype(dtype).precision(precision);
    model_ = train::load_checkpoint_model(layout_, path, cache_dir);
    // Python's train() and eval() change this mode later; nothing else in this class touches it.
    model_->eval();
    // The side files (tokenizer, generation settings) of a training checkpoint are in its step.
    source_dir_ = train::is_training_checkpoint(path) ? train::resolve_step_dir(path) : path;
    // Kept as a plain number because checked_ids compares every id with it on each call.
    vocab_size_ = model_->config->vocab_size();
  }

  // The logits [B, S, V] the model computes for ids [B, S], in its compute dtype.
  at::Tensor logits(const at::Tensor& input_ids) {
    // The checked copy is always int64, so callers may pass any integer dtype.
    const at::Tensor ids = checked_ids(input_ids, "input_ids");
    return model_->forward({ids, ids})[0];
  }

  // A float32 result is handed out as it is and shares the model's output storage. Any other
  // compute dtype, such as bfloat16, gives a new float32 tensor. loss() calls logits() directly
  // and so skips this conversion.
  at::Tensor forward(const at::Tensor& input_ids) {
    // No grad guard here: whether the result carries a graph follows the caller's grad mode,
    // unlike generate().
    at::Tensor out = logits(input_ids);
    return out.scalar_type() == at::kFloat ? out : out.to(at::kFloat);
  }

  // The causal-LM loss: logits at position t scored against labels[t + 1], -100 ignored.
  at::Tensor loss(const at::Tensor& input_ids, const at::Tensor& labels) {
    // Equal shapes are required because the same narrowing by S - 1 positions is applied to both
    // logits and labels further down.
    if (!labels.sizes().equals(input_ids.sizes()))
      throw ValueError(str_cat("labels ", labels.sizes(), " must have the shape of input_ids ", input_ids.sizes()));
    // The dim() test comes first because size(1) of a 1-D tensor would raise LibTorch's own index
    // error. Inputs of any other rank fall through to checked_ids, which reports the shape it
    // wants.
    if (input_ids.dim() == 2 && input_ids.size(1) < 2)
      throw ValueError(str_cat("input_ids ", input_ids.sizes(),
                               " has one position: the loss scores each position's next token, so it needs two"));
    // Labels may hold -100, which input ids may not. They are checked before the forward pass, so
    // a bad label costs no computation.
    at::Tensor targets = checked_ids(labels, "labels", /*ignored=*/true);
    const at::Tensor out = logits(input_ids);
    const int64_t S = out.size(1);
    // Both narrows are views, so nothing is copied. With S = 4, the logits at positions 0, 1, 2
    // meet the labels at positions 1, 2, 3; the logits at position 3 have no next token, and the
    // label at position 0 is not scored.
    return llama::ParallelCrossEntropy({out.narrow(1, 0, S - 1), targets.narrow(1, 1, S - 1)});
  }

  // The options are taken by value because the eos ids are filled in here. The call runs without
  // autograd whatever the caller's grad mode is.
  gen::GenerationResult generate(const gen::TokenRows& prompts, gen::GenerationOptions o,
                                 const std::optional<std::vector<int64_t>>& eos) {
    // No value means the model's own eos ids, read through source_dir_. A value that holds an
    // empty list is kept as it is, so it means no eos ids at all.
    o.eos_token_ids = eos ? *eos : gen::model_eos_token_ids(source_dir_);
    torch::NoGradGuard no_grad;
    // Built on the first generate() and reused by later ones, so a model used only for logits or
    // loss never makes one.
    if (!decoder_) decoder_ = std::make_unique<gen::CachedDecoder>(*model_);
    return decoder_->generate(prompts, o);
  }

  // The id that fills the rows of a tensor of generated ids after they stopped.
  int64_t pad_id() {
    const auto& j = model_->config->json();
    // The type test matters as well as contains(): a config may carry "pad_token_id": null, which
    // must fall through to the eos ids.
    if (j.contains("pad_token_id") && j["pad_token_id"].is_number_integer()) return j["pad_token_id"].get<int64_t>();
    const auto eos = gen::model_eos_token_ids(source_dir_);
    // A model may list several eos ids, and the first one is used. With neither a pad id nor an
    // eos id, rows are filled with 0.
    return eos.empty() ? 0 : eos.front();
  }

  // Gathers the weights, writes them with a config, then adds the tokenizer and generation files
  // from source_dir_. Since the weights come from the live model, changes made through Python's
  // parameter tensors are saved too.
  void save_pretrained(const std::string& dir) {
    llama::StateDict tensors;
    model_->put_weights_(tensors);
    // A separate config built from the same JSON, so that stamping it for this directory leaves
    // the config of the live model unchanged.
    llama::LlamaConfig config(model_->config->json());
    config.stamp_written(dir, tensors);
    llama::write_hf_checkpoint(dir, config, tensors);
    train::copy_model_side_files(source_dir_, dir);
  }

  // Gives the bindings the live module, not a copy; the reference is valid only as long as this
  // Model.
  llama::LlamaForCausalLMPipe& module() { return *model_; }
  const std::string& source() const { return source_dir_; }
  int64_t vocab_size() const { return vocab_size_; }
  const llama::ModelLayout& layout() const { return layout_; }

 private:
  // `ids` as int64 [B, S] on the CPU, each id in [0, V) (or -100 where `ignored`).
  at::Tensor checked_ids(const at::Tensor& ids, const char* name, bool ignored = false) const {
    // The rank is tested first, so size(0) and size(1) are read only when both dimensions exist.
    // Empty batches and empty sequences are refused here as well, so later code can count on at
    // least one id.
    if (ids.dim() != 2 || ids.size(0) < 1 || ids.size(1) < 1)
      throw ValueError(str_cat(name, " must be a [batch, sequence] tensor of token ids, got shape ", ids.sizes()));
    // Bool counts as an integral type in LibTorch unless excluded, and a mask passed by mistake
    // would otherwise be read as ids 0 and 1.
    if (!at::isIntegralType(ids.scalar_type(), /*includeBool=*/false))
      throw ValueError(str_cat(name, " must hold integer token ids, got dtype ", ids.scalar_type()));
    if (!ids.device().is_cpu()) throw ValueError(str_cat(name, " must be on the CPU, got ", ids.device()));
    // For a tensor that is already int64 this returns the same tensor, not a copy, so the result
    // may share the caller's memory and must not be written to.
    at::Tensor out = ids.to(at::kLong);
    at::Tensor bad = (out < 0) | (out >= vocab_size_);
    // Clears the mark where the id is -100. With a vocabulary of 256, labels [-100, 7, 300] are
    // first marked [true, false, true] and then [false, false, true], so only 300 is reported.
    if (ignored) bad &= out != -100;
    if (bad.any().item<bool>()) {
      // nonzero() gives one [row, column] pair per marked id in row-major order, so the first pair
      // is the first bad id as one reads the batch. This search runs only once a bad id is known
      // to exist.
      const at::Tensor at = bad.nonzero()[0];
      const int64_t b = at[0].item<int64_t>(), s = at[1].item<int64_t>();
      throw ValueError(str_cat(name, "[", b, ", ", s, "] = ", out[b][s].item<int64_t>(),
                               " is outside the vocabulary [0, ", vocab_size_, ")", ignored ? " (or -100)" : ""));
    }
    return out;
  }

  // Declared first so that it is built first and destroyed last: the sizes stay held until the
  // decoder and this object's hold on the model are gone.
  LayoutLease lease_;
  llama::ModelLayout layout_;
  std::shared_ptr<llama::LlamaForCausalLMPipe> model_;
  // Made from a reference to *model_, so it must stay declared after model_ and thus be destroyed
  // before it.
  std::unique_ptr<gen::CachedDecoder> decoder_;
  // The directory given to from_pretrained, or the resolved step directory for a training
  // checkpoint. The eos ids and the side files to copy are looked up here, so it has to stay
  // readable after loading.
  std::string source_dir_;
  int64_t vocab_size_ = 0;
};

// Prompts given as a tensor (1-D: one prompt; 2-D: rows of equal length) or as lists of ids.
struct Prompts {
  // One vector of ids per prompt, owned here, so generation can read them after the GIL is
  // released.
  gen::TokenRows rows;
  enum Form { kTensor1, kTensor2, kList, kLists } form;
};

// Turns the Python argument into plain rows and remembers its form, which generated() needs to
// answer in kind. It touches Python objects throughout, so the GIL must be held. Ids are not
// compared with the vocabulary here.
Prompts read_prompts(const py::object& input) {
  Prompts p;
  if (THPVariable_Check(input.ptr())) {
    at::Tensor t = input.cast<at::Tensor>();
    if ((t.dim() != 1 && t.dim() != 2) || !at::isIntegralType(t.scalar_type(), false))
      throw ValueError(
          str_cat("input_ids must be a 1-D or 2-D tensor of token ids, got ", t.sizes(), " ", t.scalar_type()));
    p.form = t.dim() == 1 ? Prompts::kTensor1 : Prompts::kTensor2;
    // A 1-D tensor of P ids becomes one row [1, P]. The loop below reads each row through a raw
    // pointer, which is right only for int64 values lying side by side, hence both the conversion
    // and contiguous().
    at::Tensor rows = (t.dim() == 1 ? t.unsqueeze(0) : t).to(at::kLong).contiguous();
    for (int64_t b = 0; b < rows.size(0); ++b) {
      const int64_t* r = rows[b].data_ptr<int64_t>();
      p.rows.emplace_back(r, r + rows.size(1));
    }
    return p;
  }
  // Builds the one TypeError used for every unsuitable argument. The repr is cut to 80 bytes so
  // that a long list does not flood the message.
  const auto not_ids = [&] {
    return py::type_error(
        str_cat("input_ids must be a tensor of token ids, a list of ids or a list of such lists, got ",
                py::repr(input).cast<std::string>().substr(0, 80)));
  };
  // Strings and bytes are sequences to Python as well, so they have to be excluded by name before
  // the general sequence test.
  if (py::isinstance<py::str>(input) || py::isinstance<py::bytes>(input) || !py::isinstance<py::sequence>(input))
    throw not_ids();
  py::sequence list = input.cast<py::sequence>();
  try {
    // The first item alone decides the form: [1, 2, 3] is one prompt, while [[1, 2], [3]] is two
    // prompts of different lengths. An empty list takes the other branch and becomes a single
    // prompt without ids.
    if (list.size() > 0 && !py::isinstance<py::int_>(list[0])) {
      p.form = Prompts::kLists;
      for (auto row : list) {
        if (py::isinstance<py::str>(row)) throw not_ids();
        p.rows.push_back(row.cast<std::vector<int64_t>>());
      }
    } else {
      p.form = Prompts::kList;
      p.rows.push_back(list.cast<std::vector<int64_t>>());
    }
  } catch (const py::cast_error&) {
    // Reached by mixed content such as [1, "a"], where the first item picks a form that a later
    // item does not fit. The TypeError thrown inside the try block is not a cast_error and passes
    // this handler untouched.
    throw not_ids();
  }
  return p;
}

// Each prompt followed by its new tokens, in the form the prompts came in; rows of a 2-D
// tensor that stopped early are filled with `pad`.
py::object generated(const Prompts& p, const gen::TokenRows& tokens, int64_t pad) {
  // The prompts are const and stay as read; the new tokens are appended to this copy. tokens must
  // have a row for each prompt, in the same order.
  gen::TokenRows rows = p.rows;
  for (size_t b = 0; b < rows.size(); ++b) rows[b].insert(rows[b].end(), tokens[b].begin(), tokens[b].end());
  // This form always holds exactly one row, so the outer list is dropped: [1, 2] continued by 7
  // comes back as [1, 2, 7], not [[1, 2, 7]].
  if (p.form == Prompts::kList) return py::cast(rows[0]);
  if (p.form == Prompts::kLists) return py::cast(rows);
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  // The whole tensor starts as pad and each row is then copied over its beginning. Rows of 5 and 3
  // ids give a [2, 5] tensor whose second row ends in two pads.
  at::Tensor out = at::full({static_cast<int64_t>(rows.size()), static_cast<int64_t>(width)}, pad, at::kLong);
  for (size_t b = 0; b < rows.size(); ++b)
    std::copy(rows[b].begin(), rows[b].end(), out[static_cast<int64_t>(b)].data_ptr<int64_t>());
  // A 1-D prompt was read as a single row, so its result is that row without the batch dimension.
  return py::cast(p.form == Prompts::kTensor1 ? out[0] : out);
}

// Copying an at::Tensor copies a handle, not the data, so writes made in Python through these
// tensors reach the model.
std::vector<std::pair<std::string, at::Tensor>> named_parameters(torch::nn::Module& m) {
  std::vector<std::pair<std::string, at::Tensor>> out;
  for (const auto& item : m.named_parameters()) out.emplace_back(item.key(), item.value());
  return out;
}

}  // namespace

// Registers the class and init_model. pybind converts the arguments before a lambda body runs and
// the result after it ends, so a body that works only on C++ values can release the GIL for its
// whole length.
void bind_model(py::module_& m) {
  py::class_<Model>(m, "LlamaForCausalLM", R"(A Llama model on this process (tensor and pipeline size 1).

    model = vorlen.LlamaForCausalLM.from_pretrained("tiny")      # a Hugging Face directory,
    logits = model(input_ids)                                     # or a training checkpoint
    loss = model.loss(input_ids, labels=input_ids)
    ids = model.generate(input_ids, max_new_tokens=32)

Parameters are the model's own tensors (named_parameters()): changing them changes the model.)")
      .def_static(
          "from_pretrained",
          [](const std::string& path, const std::string& dtype, const std::string& precision,
             const std::optional<std::string>& cache_dir) {
            // Loading can take long, and ensure_joined() asks for the GIL to be released. The
            // guard ends with the lambda, before pybind wraps the new object.
            py::gil_scoped_release release;
            return std::make_unique<Model>(path, dtype, precision, cache_dir.value_or(""));
          },
          py::arg("path"), py::arg("dtype") = "float32", py::arg("precision") = "fp32",
          py::arg("cache_dir") = py::none(),
          R"(Loads a model: a Hugging Face checkpoint directory (safetensors, sharded or not, or
pytorch_model.bin; converted once into the per-stage cache beside it, or in `cache_dir`), a
cache directory, or a training checkpoint (a run directory, meaning its latest step, or a
step directory). dtype: "float32" or "bfloat16" parameters; precision: "fp32", or "bf16"
(float32 parameters, bfloat16 compute).)")
      .def(
          "__call__",
          [](Model& self, const at::Tensor& ids) {
            py::gil_scoped_release release;
            return self.forward(ids);
          },
          py::arg("input_ids"),
          "Logits [B, S, V] float32 of token ids [B, S] (a LongTensor): the tensor the model computed, not a copy "
          "(a bfloat16 model's are converted).")
      .def(
          "forward",
          [](Model& self, const at::Tensor& ids) {
            py::gil_scoped_release release;
            return self.forward(ids);
          },
          py::arg("input_ids"), "The same as calling the model.")
      .def(
          "loss",
          [](Model& self, const at::Tensor& ids, const at::Tensor& labels) {
            py::gil_scoped_release release;
            return self.loss(ids, labels);
          },
          py::arg("input_ids"), py::arg("labels"),
          R"(The causal-LM loss as a scalar tensor (with its graph when grad is enabled): the mean
cross entropy of the logits at each position t < S - 1 against labels[:, t + 1], positions whose
label is -100 left out; labels has input_ids' shape (pass input_ids itself to score the text).)")
      .def(
          "generate",
          [](Model& self, const py::object& input_ids, int64_t max_new_tokens, double temperature, int64_t top_k,
             double top_p, uint64_t seed, const py::object& eos_token_id) {
            // Must run before the GIL is released below, since it inspects Python objects; the
            // same holds for reading eos_token_id.
            const Prompts prompts = read_prompts(input_ids);
            std::optional<std::vector<int64_t>> eos;
            // None leaves the optional empty, which selects the model's eos ids. A single id
            // becomes a list of one, and [] stays an empty list, which turns stopping on eos off.
            if (!eos_token_id.is_none())
              eos = py::isinstance<py::int_>(eos_token_id) ? std::vector<int64_t>{eos_token_id.cast<int64_t>()}
                                                           : eos_token_id.cast<std::vector<int64_t>>();
            gen::GenerationOptions o;
            o.max_new_tokens = max_new_tokens;
            o.sampling.temperature = temperature;
            o.sampling.top_k = top_k;
            o.sampling.top_p = top_p;
            o.seed = seed;
            gen::GenerationResult r;
            int64_t pad = 0;
            {
              // Released only inside this block. generated() builds Python objects and so has to
              // come after the block has taken the GIL back.
              py::gil_scoped_release release;
              r = self.generate(prompts.rows, o, eos);
              pad = self.pad_id();
            }
            return generated(prompts, r.tokens, pad);
          },
          py::arg("input_ids"), py::arg("max_new_tokens") = 32, py::arg("temperature") = 0.0, py::arg("top_k") = 0,
          py::arg("top_p") = 1.0, py::arg("seed") = 0, py::arg("eos_token_id") = py::none(),
          R"(Continues the prompts with a key/value cache: input_ids is a LongTensor [B, P] (or [P]),
or a list of ids, or a list of such lists (prompts of any lengths). Returns each prompt
followed by its new tokens in the same form (a tensor's rows that stopped early are padded
with pad_token_id, else the eos id). temperature 0 is greedy; otherwise sampling from the
top_k most likely tokens (0: all) within top_p of the probability, seeded by `seed`. A row
stops after an eos token: `eos_token_id` (an id or a list; [] for none), by default the
model's (generation_config.json, config.json).)")
      .def(
          "save_pretrained",
          [](Model& self, const std::string& dir) {
            py::gil_scoped_release release;
            self.save_pretrained(dir);
          },
          py::arg("path"),
          "Writes a standard Hugging Face checkpoint (config.json, model.safetensors) into `path`, which must be "
          "absent or empty, with the tokenizer and generation files of the model it came from.")
      .def_property_readonly(
          "config", [](Model& self) { return to_python(self.module().config->hf_fields()); },
          "The model's config.json as a dict.")
      .def(
          "named_parameters", [](Model& self) { return named_parameters(self.module()); },
          "The (name, tensor) pairs of the model's parameters, under the pipeline model's names (layer index first, "
          "query/key/value and gate/up projections fused): the model's own tensors.")
      .def(
          "parameters",
          [](Model& self) {
            std::vector<at::Tensor> out;
            for (const auto& p : self.module().parameters()) out.push_back(p);
            return out;
          },
          "The model's own parameter tensors.")
      .def(
          "train",
          [](Model& self, bool mode) -> Model& {
            // Returning self by reference lets pybind find the Python object already registered
            // for this address, so model.train() gives back the same model and calls can be
            // chained.
            self.module().train(mode);
            return self;
          },
          py::arg("mode") = true, py::return_value_policy::reference,
          "Training mode (activation recomputation where configured); returns the model.")
      .def(
          "eval",
          [](Model& self) -> Model& {
            self.module().eval();
            return self;
          },
          py::return_value_policy::reference, "Evaluation mode (the default); returns the model.")
      .def_property_readonly("vocab_size", &Model::vocab_size)
      .def_property_readonly("source", &Model::source, "The directory the model was read from.")
      .def_property_readonly("dtype", [](Model& self) { return self.layout().dtype(); })
      .def("__repr__", [](Model& self) {
        const auto& c = *self.module().config;
        return str_cat("LlamaForCausalLM(", self.source(), ": ", c.num_hidden_layers(), " layers, hidden ",
                       c.hidden_size(), ", vocabulary ", c.vocab_size(), ", ", self.layout().dtype(), ")");
      });

  // Builds no Model, so it takes no layout lease and does not call ensure_joined().
  m.def(
      "init_model",
      [](const std::string& out, const std::string& preset, uint64_t seed, const std::string& dtype,
         const std::optional<std::string>& config_file) {
        py::gil_scoped_release release;
        // A config file wins over the preset, which is then ignored. The dtype reaches the config
        // only through the preset, but the writer below receives it in both cases.
        llama::LlamaConfig config =
            config_file ? llama::config_from_file(*config_file) : llama::preset_config(preset, dtype);
        return llama::write_fresh_checkpoint(out, config, config_file ? *config_file : "preset " + preset, seed,
                                             llama::dtype_from_name(dtype));
      },
      py::arg("path"), py::arg("preset") = "tiny", py::arg("seed") = 0, py::arg("dtype") = "float32",
      py::arg("config") = py::none(),
      R"(Writes a freshly initialised model as a Hugging Face checkpoint into `path` (absent or
empty), as `vorlen init` does: the "tiny" preset (4 layers, hidden 256, byte-level vocabulary of
256) or "small" (8 layers, hidden 512, vocabulary 8192), or a config.json given as `config`.
Returns the number of parameters.)");
}

}  // namespace vorlen::python
