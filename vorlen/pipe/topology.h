// The process grid of a pipeline job: axes (pipe, data, model), model fastest, so
//   rank = (pipe * dp + data) * tp + model
// as in parallel_state. Pure arithmetic: no communication.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace vorlen::pipe {

/// Coordinates of one rank on the grid.
struct ProcessCoord {
  int pipe = 0;
  int data = 0;
  int model = 0;
  bool operator==(const ProcessCoord& o) const { return pipe == o.pipe && data == o.data && model == o.model; }
};

/// A (pipe, data, model) grid of num_stages x dp x tp ranks.
///
///   ProcessTopology topo(/*pp=*/2, /*dp=*/2, /*tp=*/2);
///   topo.get_rank(1, 0, 1);               // 5
///   topo.get_axis_comm_lists("data");     // {{0,2},{1,3},{4,6},{5,7}}
class ProcessTopology {
 public:
  /// Throws ValueError unless every size is at least 1.
  ProcessTopology(int pp, int dp, int tp);
  /// The grid of the current parallel_state layout (1 x 1 x 1 before it is initialised).
  static ProcessTopology from_parallel_state();

  /// {"pipe", "data", "model"}.
  static const std::vector<std::string>& axes();
  /// {pp, dp, tp}.
  std::vector<int> dims() const { return {dims_[0], dims_[1], dims_[2]}; }
  /// Size along a named axis; throws ValueError for an unknown axis.
  int get_dim(const std::string& axis) const;
  int world_size() const { return dims_[0] * dims_[1] * dims_[2]; }

  /// Throws IndexError for coordinates or ranks outside the grid.
  int get_rank(int pipe, int data, int model) const;
  ProcessCoord get_coord(int rank) const;

  /// The groups along `axis`: one list per combination of the other two coordinates, in
  /// lexicographic order of those (in axis order, later axes fastest), each list the global
  /// ranks ordered by their index along `axis`. For "data": one list per (pipe, model).
  std::vector<std::vector<int>> get_axis_comm_lists(const std::string& axis) const;
  /// All ranks whose coordinate along `axis` is `index`, ascending.
  std::vector<int> get_axis_list(const std::string& axis, int index) const;

  bool operator==(const ProcessTopology& o) const { return dims_ == o.dims_; }
  bool operator!=(const ProcessTopology& o) const { return !(*this == o); }

 private:
  int axis_index(const std::string& axis) const;
  std::array<int, 3> dims_;
};

}  // namespace vorlen::pipe
