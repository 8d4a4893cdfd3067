# What the Python package needs, looked for without failing: sets VORLEN_PYTHON_FOUND, and
# VORLEN_PYTHON_MISSING to what is absent.
#
# The package is built for Debian's /usr/bin/python3 (the python3 first on PATH may be another
# interpreter, without torch): its python3-torch loads the same libtorch shared libraries that
# vorlen links (torch/lib/*.so are links to them), so tensors pass between the two without
# copies. The interpreter is named explicitly; its torch must resolve to the libtorch_cpu.so
# linked here, and libtorch_python.so (the torch.Tensor type casters) is taken from beside it.

set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the package is built for (with python3-torch)")
set(VORLEN_PYTHON_FOUND FALSE)
set(VORLEN_PYTHON_MISSING "")

find_package(Python3 COMPONENTS Interpreter Development.Module QUIET)
if(NOT Python3_FOUND)
  list(APPEND VORLEN_PYTHON_MISSING "${Python3_EXECUTABLE} with its headers (python3-dev)")
else()
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import os, torch; print(os.path.dirname(torch.__file__))"
                  RESULT_VARIABLE torch_rc OUTPUT_VARIABLE torch_dir ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT torch_rc EQUAL 0)
    list(APPEND VORLEN_PYTHON_MISSING "torch for ${Python3_EXECUTABLE} (python3-torch)")
  else()
    # The Python torch must be the libtorch this build links, or tensors would cross between two
    # copies of LibTorch.
    get_filename_component(py_torch_cpu "${torch_dir}/lib/libtorch_cpu.so" REALPATH)
    find_library(VORLEN_TORCH_CPU_LIBRARY torch_cpu HINTS ${TORCH_INSTALL_PREFIX}/lib NO_CACHE)
    get_filename_component(linked_torch_cpu "${VORLEN_TORCH_CPU_LIBRARY}" REALPATH)
    find_library(VORLEN_TORCH_PYTHON_LIBRARY torch_python HINTS "${torch_dir}/lib" ${TORCH_INSTALL_PREFIX}/lib)
    if(NOT py_torch_cpu STREQUAL linked_torch_cpu)
      list(APPEND VORLEN_PYTHON_MISSING
           "a Python torch on the linked libtorch (${Python3_EXECUTABLE}'s is ${py_torch_cpu}, this build links ${linked_torch_cpu})")
    elseif(NOT VORLEN_TORCH_PYTHON_LIBRARY)
      list(APPEND VORLEN_PYTHON_MISSING "libtorch_python.so (python3-torch)")
    endif()
  endif()
endif()
find_package(pybind11 2.6 CONFIG QUIET)
if(NOT pybind11_FOUND)
  list(APPEND VORLEN_PYTHON_MISSING "pybind11 (pybind11-dev)")
endif()
if(NOT VORLEN_PYTHON_MISSING)
  set(VORLEN_PYTHON_FOUND TRUE)
else()
  list(JOIN VORLEN_PYTHON_MISSING ", " VORLEN_PYTHON_MISSING)
  message(STATUS "Python package: not built by default, missing ${VORLEN_PYTHON_MISSING}")
endif()
