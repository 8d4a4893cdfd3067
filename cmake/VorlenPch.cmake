# The precompiled header, applied only where it pays.
#
# cmake/pch.h precompiles <torch/torch.h>. A file that parses LibTorch's heavy headers
# compiles in about half the time with it; a file that does not still pays for loading the
# precompiled image (over 500 MB), several times what it costs on its own. So each source is
# scanned at configure time: it gets the precompiled header when it includes a heavy header,
# directly or through the project's own headers; every other source skips it. (A source
# edited to include a heavy header builds correctly either way, and gets the header again
# at the next configure.)

# Headers that make a translation unit heavy: LibTorch's umbrella header and the module and
# optimiser headers that pull in most of it. Measured here, one file at a time: a file with
# <torch/torch.h> compiles 2x faster with the precompiled header, a light file 2-2.5x
# slower; with <ATen/ATen.h> alone it is a wash either way (so such files skip it and start
# before the precompiled header is built), and the c10d headers, which it does not hold, are
# about 20 % slower with it.
set(VORLEN_HEAVY_INCLUDE_REGEX "^(torch/torch\\.h|torch/all\\.h|torch/nn\\.h|torch/nn/|torch/optim)")

# vorlen_includes_heavy(<out> <file>): TRUE when <file>, or a project header it includes
# (resolved beside the including file, then from the source root), includes a heavy header.
function(vorlen_includes_heavy out file)
  string(MAKE_C_IDENTIFIER "${file}" key)
  get_property(known GLOBAL PROPERTY VORLEN_HEAVY_${key} SET)
  if(known)
    get_property(heavy GLOBAL PROPERTY VORLEN_HEAVY_${key})
    set(${out} ${heavy} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY VORLEN_HEAVY_${key} FALSE)  # a header that includes itself ends here
  set(heavy FALSE)
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" inc "${line}")
    if(inc MATCHES "${VORLEN_HEAVY_INCLUDE_REGEX}")
      set(heavy TRUE)
      break()
    endif()
    foreach(candidate "${dir}/${inc}" "${CMAKE_SOURCE_DIR}/${inc}")
      if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
        get_filename_component(candidate "${candidate}" REALPATH)
        vorlen_includes_heavy(sub "${candidate}")
        if(sub)
          set(heavy TRUE)
        endif()
        break()
      endif()
    endforeach()
    if(heavy)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY VORLEN_HEAVY_${key} ${heavy})
  set(${out} ${heavy} PARENT_SCOPE)
endfunction()

# vorlen_use_pch(<target>): the shared precompiled header for the target's heavy sources;
# the others are marked SKIP_PRECOMPILE_HEADERS.
function(vorlen_use_pch target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(any FALSE)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$" OR src MATCHES "cmake/pch\\.cpp$")
      continue()
    endif()
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${src_dir}")
    vorlen_includes_heavy(heavy "${path}")
    if(heavy)
      set(any TRUE)
    else()
      set_source_files_properties("${src}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(any)
    target_precompile_headers(${target} REUSE_FROM vorlen_pch)
  endif()
endfunction()
