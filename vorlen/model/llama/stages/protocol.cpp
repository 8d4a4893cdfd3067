/*
 * Shares the source rank's micro-batch with its tensor-parallel group and reads the real length
 * back out of the labels. The packed variant stacks its equally wide inputs into one broadcast;
 * the padded one widens them to the layout and sends each separately, as its labels have one
 * column more. The ranks of a group must agree on the variant and on whether positions is defined,
 * since both decide the buffers they receive into.
 */
#include "vorlen/model/llama/stages/protocol.h"

#include <torch/torch.h>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::model::llama {

namespace ps = core::parallel_state;

// One element stands for the whole batch. item() copies it to the host, which waits for the device
// when the labels live there.
int64_t read_seq_len(const at::Tensor& labels) { return labels.select(0, 0).select(0, 0).item<int64_t>(); }

// The other ranks of the tensor group size their receive buffers from the layout, not from the
// data: a micro-batch of another shape would be read by them as garbage, so the source refuses it.
static void check_broadcast_shape(const StageContext& stage, const char* what, const at::Tensor& t, int64_t width) {
  if (t.dim() == 2 && t.size(0) == stage.batch_size && t.size(1) == width) return;
  throw ValueError(str_cat("low-memory input: the micro-batch's ", what, " have shape ", t.sizes(),
                           ", the layout expects [", stage.batch_size, ", ", width, "] (micro-batch size ",
                           stage.batch_size, ", sequence length ", stage.slen, ")"));
}

void packed_input_broadcast(const StageContext& stage, at::Tensor& ids, at::Tensor& labels, at::Tensor& positions) {
  auto group = ps::get_tensor_model_parallel_group();
  const auto device = ps::current_device();
  const int64_t parts = positions.defined() ? 3 : 2;
  if (stage.is_source()) {
    check_broadcast_shape(stage, "ids", ids, stage.slen);
    check_broadcast_shape(stage, "labels", labels, stage.slen);
    if (parts == 3) check_broadcast_shape(stage, "positions", positions, stage.slen);
    // Stacking along rows turns batch size 2, slen 8 and positions into a [6, 8] tensor, which the
    // receivers chunk back into three [2, 8] pieces. The cast to int64 matches their buffer.
    at::Tensor packed = (parts == 3 ? at::cat({ids, labels, positions}, 0) : at::cat({ids, labels}, 0))
                            .to(device, at::kLong)
                            .contiguous();
    group->broadcast(packed, stage.src);
  } else {
    at::Tensor packed = at::zeros({stage.batch_size * parts, stage.slen}, at::TensorOptions(at::kLong).device(device));
    group->broadcast(packed, stage.src);
    auto pieces = packed.chunk(parts, 0);
    ids = pieces[0];
    labels = pieces[1];
    if (parts == 3) positions = pieces[2];
  }
}

void padded_input_broadcast(const StageContext& stage, at::Tensor& ids, at::Tensor& labels, at::Tensor& positions) {
  auto group = ps::get_tensor_model_parallel_group();
  const auto device = ps::current_device();
  if (stage.is_source()) {
    // Padding comes before the shape check, so short batches pass and longer ones are refused.
    // With slen 8, 5 ids gain 3 columns and their 6 labels become 9, which is slen + 1.
    const int64_t pad_len = stage.slen - ids.size(1);
    if (pad_len > 0) {
      ids = pad_dim1(ids, pad_len, 0);
      labels = pad_dim1(labels, pad_len, kIgnoreIndex);
      if (positions.defined()) positions = pad_dim1(positions, pad_len, 0);
    }
    check_broadcast_shape(stage, "ids", ids, stage.slen);
    check_broadcast_shape(stage, "labels", labels, stage.slen + 1);
    if (positions.defined()) check_broadcast_shape(stage, "positions", positions, stage.slen);
    ids = ids.to(device).contiguous();
    labels = labels.to(device).contiguous();
    if (positions.defined()) positions = positions.to(device, at::kLong).contiguous();
  } else {
    const auto opts = at::TensorOptions(at::kLong).device(device);
    ids = at::empty({stage.batch_size, stage.slen}, opts);
    labels = at::empty({stage.batch_size, stage.slen + 1}, opts);
    if (positions.defined()) positions = at::empty({stage.batch_size, stage.slen}, opts);
  }
  // Broadcasts pair up across ranks by order, so ids, labels and positions must go out in the same
  // sequence on each rank.
  group->broadcast(ids, stage.src);
  group->broadcast(labels, stage.src);
  if (positions.defined()) group->broadcast(positions, stage.src);
}

}  // namespace vorlen::model::llama
