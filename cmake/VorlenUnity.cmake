# Unity builds of the test binaries.
#
# A test source spends most of its compile time loading the precompiled LibTorch header and
# instantiating the same GoogleTest and LibTorch templates as its neighbours; compiling a few
# of them as one translation unit does that once (measured: the three tests/pipe sources
# take 43 s as one unit, 102 s one by one). Sources are grouped per binary, at most
# VORLEN_UNITY_GROUP_SIZE to a group, and never two that define the same name at file scope
# (test helpers live in anonymous namespaces, which a unity build merges). Sources that
# skip the precompiled header stay on their own: they are quick anyway.
#
# The scan reads definitions at the start of a line, as clang-format lays them out
# (functions, variables, types, aliases, macros). Should it miss one, the compiler names the
# redefinition; configure with -DVORLEN_UNITY_TESTS=OFF to build every source on its own.

option(VORLEN_UNITY_TESTS "Compile the test sources of each binary in a few combined translation units" ON)
set(VORLEN_UNITY_GROUP_SIZE 4 CACHE STRING "Most test sources in one unity translation unit")

# vorlen_file_scope_names(<names> <aliases> <file>): the names <file> defines at file scope.
# <aliases> holds "name=line" for declarations that may repeat word for word (aliases,
# using-declarations, extern declarations, macros).
function(vorlen_file_scope_names names_out aliases_out file)
  # One list element per line: brackets, semicolons and backslashes would bend CMake's
  # list splitting, so they are replaced first.
  file(READ "${file}" text)
  string(REGEX REPLACE "[][\\]" "@" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  list(FILTER lines INCLUDE REGEX "^[A-Za-z_#]")
  set(names "")
  set(aliases "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(namespace|using namespace|template|public|private|protected)( |$|<|:)"
       OR line MATCHES "^#[ ]*[a-ce-z]" OR line MATCHES "^[A-Z][A-Z0-9_]*\\(")
      continue()  # namespaces, templates, preprocessor lines but #define, TEST(...) and other macros
    endif()
    string(MAKE_C_IDENTIFIER "${line}" whole)
    if(line MATCHES "^(namespace|using) ([A-Za-z_][A-Za-z0-9_]*) =")
      list(APPEND aliases "${CMAKE_MATCH_2}=${whole}")
    elseif(line MATCHES "^#[ ]*define ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND aliases "${CMAKE_MATCH_1}=${whole}")
    elseif(line MATCHES "^using ([A-Za-z_:][A-Za-z0-9_:]*)")
      list(APPEND aliases "${CMAKE_MATCH_1}=${whole}")
    elseif(line MATCHES "^extern ")
      list(APPEND aliases "${whole}=${whole}")
    elseif(line MATCHES "^(struct|class|union|enum class|enum struct|enum) ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_2}")
    else()
      # A function: the name before the first parenthesis, unless an initialiser comes
      # first. Otherwise variables: every name followed by an initialiser or the line's end.
      string(FIND "${line}" "(" paren)
      string(FIND "${line}" "=" assign)
      if(paren GREATER -1 AND (assign EQUAL -1 OR paren LESS assign))
        string(SUBSTRING "${line}" 0 ${paren} head)
        if(head MATCHES "([A-Za-z_][A-Za-z0-9_]*|operator[^ ]*)$")
          list(APPEND names "${CMAKE_MATCH_1}")
        endif()
      else()
        if(paren GREATER -1)
          string(SUBSTRING "${line}" 0 ${paren} line)
        endif()
        string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*( =| \\{|@|,|$)" found "${line}")
        foreach(f IN LISTS found)
          string(REGEX REPLACE "[^A-Za-z0-9_].*$" "" f "${f}")
          list(APPEND names "${f}")
        endforeach()
      endif()
    endif()
  endforeach()
  set(${names_out} "${names}" PARENT_SCOPE)
  set(${aliases_out} "${aliases}" PARENT_SCOPE)
endfunction()

# vorlen_unity_tests(<target>): groups the target's sources that use the precompiled header.
function(vorlen_unity_tests target)
  if(NOT VORLEN_UNITY_TESTS)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  list(SORT srcs)
  set(groups "")
  foreach(src IN LISTS srcs)
    get_source_file_property(skip "${src}" SKIP_PRECOMPILE_HEADERS)
    if(skip OR NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    vorlen_file_scope_names(names aliases "${src}")
    set(alias_names "")
    foreach(a IN LISTS aliases)
      string(REGEX REPLACE "=.*" "" n "${a}")
      list(APPEND alias_names "${n}")
    endforeach()
    set(chosen "")
    foreach(g IN LISTS groups)
      if(NOT chosen STREQUAL "")
        break()
      endif()
      list(LENGTH group_${g}_srcs size)
      set(clash FALSE)
      if(size GREATER_EQUAL VORLEN_UNITY_GROUP_SIZE)
        set(clash TRUE)
      endif()
      foreach(n IN LISTS names)
        if(n IN_LIST group_${g}_names OR n IN_LIST group_${g}_alias_names)
          set(clash TRUE)
        endif()
      endforeach()
      foreach(a IN LISTS aliases)
        string(REGEX REPLACE "=.*" "" n "${a}")
        if(n IN_LIST group_${g}_names OR (n IN_LIST group_${g}_alias_names AND NOT a IN_LIST group_${g}_aliases))
          set(clash TRUE)
        endif()
      endforeach()
      if(NOT clash)
        set(chosen ${g})
      endif()
    endforeach()
    if(chosen STREQUAL "")
      list(LENGTH groups chosen)
      list(APPEND groups ${chosen})
    endif()
    list(APPEND group_${chosen}_srcs "${src}")
    list(APPEND group_${chosen}_names ${names})
    list(APPEND group_${chosen}_aliases ${aliases})
    list(APPEND group_${chosen}_alias_names ${alias_names})
  endforeach()
  foreach(g IN LISTS groups)
    list(LENGTH group_${g}_srcs size)
    if(size GREATER 1)
      set_source_files_properties(${group_${g}_srcs} PROPERTIES UNITY_GROUP ${target}_${g})
      if(VORLEN_UNITY_VERBOSE)
        message(STATUS "unity ${target}_${g}: ${group_${g}_srcs}")
      endif()
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A file-scope type that uses a type of an anonymous namespace is fine in its own file but
  # warned about once that file is included into another.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
