// The kernels of the two attention back ends, with the call forms of their accelerator
// libraries, and the registry the attention layer looks them up in by library name.
//
//   "flash_attn" (the "cuda" variant): packed key/value flash attention and rotary
//       embedding with [S, D/2] tables, keys rotated in place.
//   "torch_npu" (every other variant): rotary multiply with tables broadcast against
//       [B, H, S, D], and fused attention over explicitly repeated kv heads with a bool mask.
//
// On the CPU these run our fused kernel; tensors on a CUDA device use the composite
// formulas of LibTorch's own device ops. Everything is differentiable in its tensor inputs
// (rotary tables included, though stages pass constant tables).
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>

#include <string>
#include <vector>

namespace vorlen::kernels {

// ---- "flash_attn" -------------------------------------------------------------------------

/// Attention of q [B, S, Hq, D] over kv [B, S, 2, Hkv, D] (kv[:, :, 0] keys, kv[:, :, 1]
/// values); query head j reads kv head j / (Hq / Hkv). softmax_scale defaults to 1/√D.
/// Returns [B, S, Hq, D]. Non-causal attention is plain (unmasked) softmax attention.
at::Tensor flash_attn_kvpacked_func(const at::Tensor& q, const at::Tensor& kv, bool causal,
                                    c10::optional<double> softmax_scale = c10::nullopt);

/// Rotate-half rotary embedding of x [B, S, H, D] with tables cos, sin [>= S, R/2] (row t for
/// position t, R <= D the rotated width, normally D): for x1 = x[..., :R/2],
/// x2 = x[..., R/2:R], the result is [x1·c − x2·s, x2·c + x1·s, x[..., R:]]. Returns a new
/// tensor of x's dtype.
at::Tensor apply_rotary_emb(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);

/// Rotates the keys kv[:, :, 0] of kv [B, S, 2, Hkv, D] in place (through kv's storage, so a
/// larger tensor kv views is overwritten too); values are left as they were. Returns kv.
at::Tensor apply_rotary_emb_kv_(const at::Tensor& kv, const at::Tensor& cos, const at::Tensor& sin);

// ---- "torch_npu" --------------------------------------------------------------------------

/// x·cos + rotate_half(x)·sin with rotate_half(x) = [−x2, x1] over the last dimension;
/// cos and sin broadcast against x (e.g. [1, 1, S, D] for x [B, H, S, D]). Returns a new
/// tensor of x's dtype.
at::Tensor npu_rotary_mul(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);

/// Fused attention of q, k, v [B, S, head_num, D] (layout "BSND"; k and v already carry
/// head_num heads). atten_mask is bool with at least S × S in its last two dimensions, true
/// = hidden; its top-left S × S corner is used. Element 0 of the result is the output
/// [B, S, head_num, D]. Any layout but "BSND" is a ValueError.
std::vector<at::Tensor> npu_fusion_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                             int64_t head_num, const std::string& input_layout,
                                             const at::Tensor& atten_mask, double scale);

// ---- registry -----------------------------------------------------------------------------

/// The kernels of the "cuda" variant.
struct CudaBackend {
  at::Tensor (*flash_attn_kvpacked_func)(const at::Tensor& q, const at::Tensor& kv, bool causal,
                                         c10::optional<double> softmax_scale);
  at::Tensor (*apply_rotary_emb)(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);
  at::Tensor (*apply_rotary_emb_kv_)(const at::Tensor& kv, const at::Tensor& cos, const at::Tensor& sin);
};

/// The kernels of the NPU variant.
struct NpuBackend {
  at::Tensor (*npu_rotary_mul)(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);
  std::vector<at::Tensor> (*npu_fusion_attention)(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                                  int64_t head_num, const std::string& input_layout,
                                                  const at::Tensor& atten_mask, double scale);
};

/// A registered back end: its library name and the one kernel table it provides.
struct Backend {
  std::string name;
  const CudaBackend* cuda = nullptr;
  const NpuBackend* npu = nullptr;
};

/// Library name of each variant's kernels.
inline constexpr const char* kCudaBackendName = "flash_attn";
inline constexpr const char* kNpuBackendName = "torch_npu";

/// The back end registered as `name`; throws ImportError("No module named '<name>'") when
/// none is registered or it has been hidden.
///
///   const CudaBackend& fa = *find_backend("flash_attn").cuda;
const Backend& find_backend(const std::string& name);

/// find_backend("flash_attn").cuda / find_backend("torch_npu").npu.
const CudaBackend& load_cuda_backend();
const NpuBackend& load_npu_backend();

/// Names of the back ends that can currently be loaded.
std::vector<std::string> available_backends();

/// Hides (false) or restores (true) a registered back end, so tests can exercise the
/// "library not installed" path; an unregistered name is a KeyError.
void set_backend_available(const std::string& name, bool available);

}  // namespace vorlen::kernels
