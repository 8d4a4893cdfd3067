// Reading checkpoints written by Python's torch.save (zip format), e.g. pytorch_model.bin.
//
// The pickle inside is read by a restricted unpickler: it knows only the opcodes that
// torch.save emits for a mapping of tensors and only an allow-list of globals
// (collections.OrderedDict, torch._utils._rebuild_tensor[_v2], torch._utils._rebuild_parameter
// [_with_state] and the torch.*Storage types). Any other global is refused, so loading a
// checkpoint never runs code from it.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Storage.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorlen/io/tensor_dict.h"

namespace vorlen::io {

/// Reads a zip-format torch.save file holding a dict / OrderedDict (e.g. a state dict) of
/// tensors or nn.Parameters. Tensors come back as plain CPU tensors (requires_grad false)
/// in the file's order; views and tensors sharing one storage share memory as they did when
/// saved, and all memory is owned by the tensors. A non-tensor value in the mapping is an
/// error naming its key; an OrderedDict's `_metadata` is ignored. Every failure is a
/// vorlen::FormatError naming the file.
///
///   auto sd = vorlen::io::torch_load("ckpt/pytorch_model.bin");
///   at::Tensor w = sd["model.embed_tokens.weight"];
TensorDict torch_load(const std::string& path);

/// Like torch_load, but returns only the entries named in `keys` (names the file lacks are
/// skipped) and reads only the storage records those tensors use.
TensorDict torch_load(const std::string& path, const std::vector<std::string>& keys);

/// Like torch_load, but returns only the entries for which `wanted(name)` is true (all when
/// `wanted` is empty), reading only the storage records they use.
TensorDict torch_load(const std::string& path, const std::function<bool(const std::string&)>& wanted);

/// Returns the bytes of the archive record `name` (e.g. "data/0") as an owned storage.
using RecordLoader = std::function<c10::Storage(const std::string& name)>;

/// The unpickling step of torch_load on a data.pkl held in memory; `file` names the source
/// in messages. Exposed for tests and fuzzing.
TensorDict unpickle_tensor_dict(const uint8_t* data, size_t size, const RecordLoader& load_record,
                                const std::string& file,
                                const std::function<bool(const std::string&)>& wanted = nullptr);

}  // namespace vorlen::io
