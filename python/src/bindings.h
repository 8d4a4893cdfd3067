// What the parts of the extension module vorlen._vorlen share: JSON <-> Python values, joining
// the job, the one model-parallel layout a process runs at a time, and the functions that
// define each part's classes.
#pragma once

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

#include <string>

namespace vorlen::python {

namespace py = pybind11;

/// A Python value (dict with str keys, list, tuple, str, bool, int, float, None, os.PathLike)
/// as JSON; TypeError naming `where` for anything else.
nlohmann::json to_json(py::handle value, const std::string& where = "value");
/// JSON as Python values (dicts, lists, str, int, float, bool, None).
py::object to_python(const nlohmann::json& value);

/// Joins the job the environment describes (torchrun's, Slurm's or Open MPI's variables; one
/// process when none is set) unless this process has joined one: gives the process its intra-op
/// threads (`threads`, else OMP_NUM_THREADS, else its share of the cores), then rendezvous.
/// Collective with the job's other ranks. Call with the GIL released.
void ensure_joined(int threads = 0);

/// A live object built at tensor x pipeline sizes tp x pp. The model-parallel groups are
/// process-wide and layers find theirs at every call, so objects of different sizes cannot live
/// side by side in one process: acquiring sizes other than those held throws RuntimeError
/// naming both. Released on destruction.
class LayoutLease {
 public:
  LayoutLease(int tp, int pp, const std::string& what);
  ~LayoutLease();
  LayoutLease(const LayoutLease&) = delete;
  LayoutLease& operator=(const LayoutLease&) = delete;

 private:
  int tp_, pp_;
};

void bind_errors(py::module_& m);
void bind_model(py::module_& m);
void bind_tokenizer(py::module_& m);
void bind_train(py::module_& m);

}  // namespace vorlen::python

namespace pybind11::detail {

// JSON crosses as Python values: configuration sections in (a dict), records out.
template <>
struct type_caster<nlohmann::json> {
  PYBIND11_TYPE_CASTER(nlohmann::json, const_name("dict"));
  bool load(handle src, bool) {
    value = vorlen::python::to_json(src, "configuration");
    return true;
  }
  static handle cast(const nlohmann::json& j, return_value_policy, handle) {
    return vorlen::python::to_python(j).release();
  }
};

}  // namespace pybind11::detail
