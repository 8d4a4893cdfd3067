/*
 * Converts between a rank number and its (pipe, data, model) coordinates, and lists the ranks that
 * share some of them. Axis names are resolved to positions 0, 1 and 2, and dims_ is stored in that
 * same order, so the named queries index it directly. get_rank and get_coord are inverses on the
 * grid, and both listing methods go through them instead of repeating the arithmetic.
 */
#include "vorlen/pipe/topology.h"

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"

namespace vorlen::pipe {

ProcessTopology::ProcessTopology(int pp, int dp, int tp) : dims_{pp, dp, tp} {
  if (pp < 1 || dp < 1 || tp < 1)
    throw ValueError(
        str_cat("process topology sizes must be at least 1 (pipe ", pp, ", data ", dp, ", model ", tp, ")"));
}

ProcessTopology ProcessTopology::from_parallel_state() {
  namespace ps = core::parallel_state;
  return ProcessTopology(ps::get_pipeline_model_parallel_world_size(), ps::get_data_parallel_world_size(),
                         ps::get_tensor_model_parallel_world_size());
}

const std::vector<std::string>& ProcessTopology::axes() {
  // The order here must match the order of dims_ and of the get_rank arguments, because axis_index
  // returns a position in this list.
  static const std::vector<std::string> names{"pipe", "data", "model"};
  return names;
}

int ProcessTopology::axis_index(const std::string& axis) const {
  for (int i = 0; i < 3; ++i)
    if (axes()[i] == axis) return i;
  throw ValueError(str_cat("unknown topology axis '", axis, "' (axes are pipe, data, model)"));
}

int ProcessTopology::get_dim(const std::string& axis) const { return dims_[axis_index(axis)]; }

int ProcessTopology::get_rank(int pipe, int data, int model) const {
  // Without this check a bad coordinate would alias another rank: on a 2 x 2 x 2 grid, (0, 0, 2)
  // would give 2, which belongs to (0, 1, 0).
  if (pipe < 0 || pipe >= dims_[0] || data < 0 || data >= dims_[1] || model < 0 || model >= dims_[2])
    throw IndexError(str_cat("coordinates (pipe ", pipe, ", data ", data, ", model ", model, ") outside the ", dims_[0],
                             " x ", dims_[1], " x ", dims_[2], " topology"));
  return (pipe * dims_[1] + data) * dims_[2] + model;
}

ProcessCoord ProcessTopology::get_coord(int rank) const {
  if (rank < 0 || rank >= world_size())
    throw IndexError(str_cat("rank ", rank, " outside a topology of ", world_size(), " ranks"));
  ProcessCoord c;
  // Peels the coordinates off from the fastest axis. On a 2 x 2 x 2 grid, rank 5 gives model 5 % 2
  // = 1, data (5 / 2) % 2 = 0 and pipe 5 / 4 = 1.
  c.model = rank % dims_[2];
  c.data = (rank / dims_[2]) % dims_[1];
  c.pipe = rank / (dims_[2] * dims_[1]);
  return c;
}

std::vector<std::vector<int>> ProcessTopology::get_axis_comm_lists(const std::string& axis) const {
  const int a = axis_index(axis);
  // The two other axes, in axis order; the later one varies fastest.
  int o1 = -1, o2 = -1;
  // The conditional picks which variable to assign: the first axis other than a goes to o1, the
  // next to o2. For "data" that leaves o1 = 0 and o2 = 2.
  for (int i = 0; i < 3; ++i)
    if (i != a) (o1 < 0 ? o1 : o2) = i;
  std::vector<std::vector<int>> lists;
  for (int i = 0; i < dims_[o1]; ++i)
    for (int j = 0; j < dims_[o2]; ++j) {
      std::vector<int> ranks;
      for (int k = 0; k < dims_[a]; ++k) {
        std::array<int, 3> c{};
        c[o1] = i;
        c[o2] = j;
        c[a] = k;
        ranks.push_back(get_rank(c[0], c[1], c[2]));
      }
      lists.push_back(std::move(ranks));
    }
  return lists;
}

std::vector<int> ProcessTopology::get_axis_list(const std::string& axis, int index) const {
  const int a = axis_index(axis);
  if (index < 0 || index >= dims_[a])
    throw IndexError(str_cat("index ", index, " outside axis '", axis, "' of size ", dims_[a]));
  std::vector<int> ranks;
  for (int r = 0; r < world_size(); ++r) {
    ProcessCoord c = get_coord(r);
    const int v = a == 0 ? c.pipe : a == 1 ? c.data : c.model;
    if (v == index) ranks.push_back(r);
  }
  return ranks;
}

}  // namespace vorlen::pipe
