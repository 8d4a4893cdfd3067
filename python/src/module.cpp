// The extension module vorlen._vorlen: library errors as Python exceptions, joining a job, and
// the parts the other files define (model.cpp, tokenizer.cpp, train.cpp). The package
// (python/vorlen/__init__.py) imports torch first, which these bindings' tensors rely on.
#include <c10/util/Exception.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "bindings.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/memory.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/process.h"
#include "vorlen/core/rank_env.h"
#include "vorlen/core/threads.h"
#include "vorlen/train/trainer.h"

namespace vorlen::python {

namespace ps = core::parallel_state;
using nlohmann::json;

// ---------------------------------------------------------------------------------------
// JSON <-> Python.

json to_json(py::handle v, const std::string& where) {
  // The order of these tests matters, as the first match decides the JSON type. Containers
  // recurse, and `where` grows along the way so that an error can name the place.
  if (v.is_none()) return nullptr;
  // Must stay ahead of the integer test: Python's bool is a subclass of int, so True would
  // otherwise be stored as 1.
  if (py::isinstance<py::bool_>(v)) return v.cast<bool>();
  if (py::isinstance<py::int_>(v)) {
    // Python's integers are unbounded: int64, then uint64, else an error.
    try {
      // 2^63 does not fit int64 and is taken by the uint64 attempt below. 2^64 and anything under
      // -2^63 fail both and end in the ValueError.
      return v.cast<int64_t>();
    } catch (const py::cast_error&) {
    }
    try {
      return v.cast<uint64_t>();
    } catch (const py::cast_error&) {
      throw py::value_error(str_cat(where, ": the integer ", py::str(v).cast<std::string>(), " does not fit 64 bits"));
    }
  }
  if (py::isinstance<py::float_>(v)) return v.cast<double>();
  if (py::isinstance<py::str>(v)) return v.cast<std::string>();
  // Covers pathlib.Path and other path objects, which become plain strings; reading the JSON back
  // gives a str, not a path.
  if (py::hasattr(v, "__fspath__")) return py::module_::import("os").attr("fspath")(v).cast<std::string>();
  if (py::isinstance<py::dict>(v)) {
    json out = json::object();
    for (auto item : v.cast<py::dict>()) {
      if (!py::isinstance<py::str>(item.first))
        throw py::type_error(str_cat(where, ": keys must be strings, got ", py::repr(item.first).cast<std::string>()));
      const std::string key = item.first.cast<std::string>();
      // Adds the key to the path: a bad value under "lr" inside "optim" is reported at
      // configuration.optim.lr when the conversion started with "configuration".
      out[key] = to_json(item.second, where + "." + key);
    }
    return out;
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    json out = json::array();
    // Items keep the path of their list, without an index. Tuples become JSON arrays too, so they
    // come back from to_python as lists.
    for (auto x : v) out.push_back(to_json(x, where));
    return out;
  }
  throw py::type_error(str_cat(where, ": ", py::repr(v).cast<std::string>(), " (",
                               py::str(v.get_type().attr("__name__")).cast<std::string>(),
                               ") is not a value a configuration can hold"));
}

// Goes through JSON text and Python's own parser, so the GIL must be held. A NaN or infinity is
// written as null by dump() and therefore arrives as None, and a string that is not valid UTF-8
// makes dump() throw.
py::object to_python(const json& v) { return py::module_::import("json").attr("loads")(v.dump()); }

// ---------------------------------------------------------------------------------------
// The job and the one layout of a process.

void ensure_joined(int threads) {
  // Makes repeated calls harmless, but also means that `threads` has an effect only in the call
  // that actually joins.
  if (ps::is_distributed_initialized()) return;
  const core::RankEnvironment job = core::rank_environment();
  // Read while the environment is still complete; the variable removed at the end is gone for any
  // later reader.
  const auto options = ps::options_from_env();
  core::configure_threads(threads, job.local_world_size, job.local_rank);
  // If this throws, the line that clears the variable is not reached, so the environment is
  // unchanged for another attempt.
  ps::init_distributed(options);
  // The rendezvous has the secret now; programs this process starts do not inherit it.
  ::unsetenv("VORLEN_JOB_SECRET");
}

namespace {

// Process-wide record of the live leases. Since LayoutLease refuses sizes that differ from the
// ones held, at most one entry has a count above zero. The mutex guards the map and must be held
// for every access.
struct Leases {
  std::mutex mutex;
  std::map<std::pair<int, int>, std::pair<int, std::string>> held;  // (tp, pp) -> (count, what holds it)
};
// A function-local static is built on first use, and C++ makes that initialisation safe when
// several threads arrive together.
Leases& leases() {
  static Leases l;
  return l;
}

}  // namespace

// Leases of equal sizes share one entry and are counted: with one model at 1 x 1, a second raises
// the count to 2, while a request for 2 x 1 throws. A constructor that throws is never followed by
// its destructor, so a refused request must leave the count alone, and it does.
LayoutLease::LayoutLease(int tp, int pp, const std::string& what) : tp_(tp), pp_(pp) {
  Leases& l = leases();
  // Held across both the check and the increment; otherwise two threads asking for different sizes
  // could both find the map free.
  std::lock_guard<std::mutex> lock(l.mutex);
  for (const auto& [sizes, holder] : l.held)
    if (sizes != std::pair{tp, pp} && holder.first > 0)
      throw std::runtime_error(str_cat(what, " runs at tp ", tp, " x pp ", pp, ", but this process holds ",
                                       holder.second, " at tp ", sizes.first, " x pp ", sizes.second,
                                       ": the model-parallel groups are process-wide, so let that go first (del it) "
                                       "or use a process of its own"));
  // Creates the entry with count 0 if it is absent. This comes after the loop so that a refused
  // request adds no entry.
  auto& h = l.held[{tp, pp}];
  // Only the first holder gives its name. Later ones raise the count, and the name stays even if
  // that first holder goes before them.
  if (h.first++ == 0) h.second = what;
}

LayoutLease::~LayoutLease() {
  Leases& l = leases();
  std::lock_guard<std::mutex> lock(l.mutex);
  // Dropping from 2 to 1 keeps the sizes reserved; only the last release removes the entry and
  // lets other sizes in.
  if (--l.held[{tp_, pp_}].first == 0) l.held.erase({tp_, pp_});
}

// ---------------------------------------------------------------------------------------
// Errors.

namespace {

// vorlen's own exception classes, each a subclass of the builtin a caller expects.
PyObject* g_format_error = nullptr;
// Like its two neighbours, null until bind_errors() fills it. translate() uses these pointers
// without a check, so they must be set before it is registered.
PyObject* g_comm_error = nullptr;
PyObject* g_non_finite_step = nullptr;

// Creates an exception class and publishes it on the module. The name is qualified with "vorlen."
// so that tracebacks show the public package rather than the extension module inside it.
PyObject* new_exception(py::module_& m, const char* name, PyObject* base, const char* doc) {
  const std::string qualified = str_cat("vorlen.", name);
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  // A null result means Python has already set an error, which this turns into a C++ exception for
  // pybind to hand on.
  if (!type) throw py::error_already_set();
  m.add_object(name, py::handle(type));  // the module keeps a reference for the process's life
  return type;
}

// Library errors as Python exceptions of the matching kind, with the same message.
void translate(std::exception_ptr p) {
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr. Returning normally tells
    // pybind that a Python error has been set; an exception that leaves this function goes on to
    // the translator registered before it.
    std::rethrow_exception(p);
  } catch (const py::error_already_set&) {
    throw;  // a Python exception that crossed C++: pybind restores it as it was
  } catch (const py::builtin_exception&) {
    // py::type_error, py::value_error and cast_error are of this kind. pybind's own translator
    // knows which Python exception each one stands for, so they are passed on.
    throw;
  } catch (const CommError& e) {
    PyErr_SetString(g_comm_error, e.what());
  } catch (const train::NonFiniteStep& e) {
    PyErr_SetString(g_non_finite_step, e.what());
  } catch (const std::exception& e) {
    const char* what = e.what();
    // The first cast that succeeds decides, so narrow kinds have to be tested before broad ones.
    // The general std:: classes therefore come near the end, and RuntimeError takes whatever is
    // left.
    if (dynamic_cast<const PathNotFound*>(&e)) {
      PyErr_SetString(PyExc_FileNotFoundError, what);
    } else if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
      const int err = s->code().value();
      // A tuple as the value makes Python call the class with two arguments, which fills errno and
      // strerror. Callers can then test e.errno as with errors raised by Python itself.
      PyErr_SetObject(err == ENOENT ? PyExc_FileNotFoundError : PyExc_OSError, py::make_tuple(err, what).ptr());
    } else if (dynamic_cast<const FormatError*>(&e)) {
      PyErr_SetString(g_format_error, what);
    } else if (dynamic_cast<const KeyError*>(&e)) {
      PyErr_SetString(PyExc_KeyError, what);
    } else if (dynamic_cast<const IndexError*>(&e)) {
      PyErr_SetString(PyExc_IndexError, what);
    } else if (dynamic_cast<const AttributeError*>(&e)) {
      PyErr_SetString(PyExc_AttributeError, what);
    } else if (dynamic_cast<const ImportError*>(&e)) {
      PyErr_SetString(PyExc_ImportError, what);
    } else if (dynamic_cast<const AssertionError*>(&e)) {
      PyErr_SetString(PyExc_AssertionError, what);
    } else if (auto* c = dynamic_cast<const c10::Error*>(&e)) {
      // LibTorch's own errors: the message without its C++ backtrace.
      PyErr_SetString(dynamic_cast<const c10::IndexError*>(&e) ? PyExc_IndexError
                      : dynamic_cast<const c10::ValueError*>(&e) || dynamic_cast<const c10::TypeError*>(&e)
                          ? PyExc_ValueError
                          : PyExc_RuntimeError,
                      c->what_without_backtrace());
    } else if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
               dynamic_cast<const std::length_error*>(&e)) {
      PyErr_SetString(PyExc_ValueError, what);
    } else if (dynamic_cast<const std::out_of_range*>(&e)) {
      PyErr_SetString(PyExc_IndexError, what);
    } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
      PyErr_SetString(PyExc_MemoryError, what);
    } else {
      PyErr_SetString(PyExc_RuntimeError, what);
    }
  }
}

}  // namespace

void bind_errors(py::module_& m) {
  g_format_error = new_exception(m, "FormatError", PyExc_ValueError,
                                 "A file vorlen cannot read, or whose content breaks its format.");
  g_comm_error = new_exception(m, "CommError", PyExc_RuntimeError,
                               "A collective, transfer or rendezvous that failed because a peer died, stalled or "
                               "never came; the message names the group, the operation and the peers.");
  g_non_finite_step = new_exception(m, "NonFiniteStep", PyExc_RuntimeError,
                                    "A training step whose loss or gradient norm is not finite; the trainer takes "
                                    "no further step and saves nothing from that state.");
  // Comes last because the three classes must exist before translate() can run. pybind tries the
  // newest translator first, so this one sees an exception before pybind's defaults do.
  py::register_exception_translator(&translate);
}

}  // namespace vorlen::python

namespace vp = vorlen::python;
namespace ps = vorlen::core::parallel_state;
namespace py = pybind11;

// Runs once, when the package imports the extension.
PYBIND11_MODULE(_vorlen, m) {
  m.doc() = "vorlen's library: models, tokenizers and the trainer (use the vorlen package)";
  // Done first, so the exception classes and the translator are in place before any function that
  // may throw is bound.
  vp::bind_errors(m);

  // The call guard releases the GIL around the call, as ensure_joined() requires; other Python
  // threads keep running while the rendezvous waits for the other ranks.
  m.def(
      "init_distributed", [](int threads) { vp::ensure_joined(threads); }, py::arg("threads") = 0,
      py::call_guard<py::gil_scoped_release>(),
      "Joins the job the environment describes (RANK/WORLD_SIZE/MASTER_ADDR/MASTER_PORT as torchrun sets them, "
      "Slurm's or Open MPI's variables; a single process when none is set) unless this process has joined one. "
      "Gives the process `threads` intra-op threads (0: OMP_NUM_THREADS, else its share of the cores).");
  // May wait for other ranks, as barrier below does, so the GIL is released for both. The queries
  // between them carry no guard and run with the GIL held.
  m.def("destroy_distributed", &ps::destroy_distributed, py::call_guard<py::gil_scoped_release>(),
        "Leaves the job: tears down every process group (rank 0 serves the rendezvous until the others have left).");
  m.def("is_distributed_initialized", &ps::is_distributed_initialized);
  m.def("get_rank", &ps::get_rank, "This process's rank in the job (0 before joining one).");
  m.def("get_world_size", &ps::get_world_size, "Processes in the job (1 before joining one).");
  m.def("barrier", &ps::barrier, py::call_guard<py::gil_scoped_release>(), "Waits for every rank of the job.");
  m.def("bind_to_launcher", &vorlen::core::bind_to_launcher,
        "In a worker a launcher started: dies with the launcher. Returns whether this process is such a worker.");
  m.def("retain_freed_memory", &vorlen::core::retain_freed_memory,
        "Keeps freed memory in the process (no trimming, no mmap for large blocks), as training processes do.");

  vp::bind_model(m);
  vp::bind_tokenizer(m);
  vp::bind_train(m);
}
