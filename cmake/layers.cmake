# Layers: one static library per folder of src/, each seeing only the headers of the layers
# before it.
#
# Every layer gets a folder of its own under the build tree holding a link to its own source
# folder and to each earlier layer's; that folder is the layer's only project include path.
# Sources include "<layer>/<module>.hpp", so naming a later layer's header is a compile error.

set(QVN_LAYERS "")

# Unity builds of the layers: a few sources per translation unit share the parse of their
# common headers, which is most of a cold build's time on few cores. A source whose file-local
# names clash with another's of its layer is listed in unity_skip.cmake and compiled alone.
option(QVN_UNITY "Compile each layer's sources in batches of one translation unit" OFF)
set(QVN_UNITY_BATCH 8 CACHE STRING "Sources per unity translation unit of a layer")
if(QVN_UNITY)
  include(${CMAKE_CURRENT_LIST_DIR}/unity_skip.cmake)
endif()
set(QVN_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# Flags every project target shares (and the precompiled header depends on).
add_library(qvn_layer_flags INTERFACE)
target_compile_definitions(qvn_layer_flags INTERFACE ${QVN_ASIO_DEFINITIONS})
target_include_directories(qvn_layer_flags SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
# Boost.JSON's target brings definitions of its own; every layer gets them so that all share
# one precompiled header.
target_link_libraries(qvn_layer_flags INTERFACE Boost::json)
# The precompiled header holds Asio, whose headers refer to its compiled part.
target_link_libraries(qvn_layer_flags INTERFACE qvn_asio)

# The precompiled header every layer reuses (QVN_PCH): the heavy, stable library headers.
if(QVN_PCH)
  add_library(qvn_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(qvn_pch PRIVATE qvn_layer_flags)
  target_compile_options(qvn_pch PRIVATE ${QVN_WARNINGS} ${QVN_COMMON_FLAGS})
  target_precompile_headers(qvn_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)
endif()

# Makes the include folder of `name` with links to the given layers' source folders and sets
# QVN_LAYER_INCLUDE_<name> to it (in the caller's and the parent scope).
function(qvn_layer_dirs name)
  set(dir ${QVN_LAYER_ROOT}/${name})
  file(MAKE_DIRECTORY ${dir})
  set(visible ${QVN_LAYERS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/${name})
    list(APPEND visible ${name})
  endif()
  foreach(layer ${visible})
    if(EXISTS ${CMAKE_SOURCE_DIR}/src/${layer} AND NOT EXISTS ${dir}/${layer})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${dir}/${layer} SYMBOLIC)
    endif()
  endforeach()
  set(QVN_LAYER_INCLUDE_${name} ${dir} PARENT_SCOPE)
  set(QVN_LAYER_INCLUDE_${name} ${dir} CACHE INTERNAL "")
endfunction()

# qvn_layer(name [libraries...]): the layer's library, linking the layer before it.
function(qvn_layer name)
  list(LENGTH QVN_LAYERS count)
  qvn_layer_dirs(${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  # A folder of a layer may hold the sources of an executable of its own (QVN_LAYER_EXCLUDE_<name>,
  # a regular expression of paths), which the layer's library leaves out.
  if(QVN_LAYER_EXCLUDE_${name})
    list(FILTER sources EXCLUDE REGEX "${QVN_LAYER_EXCLUDE_${name}}")
  endif()
  if(sources)
    add_library(qvn_${name} STATIC ${sources})
    set(scope PRIVATE)
    target_include_directories(qvn_${name} PRIVATE ${QVN_LAYER_INCLUDE_${name}})
    target_compile_options(qvn_${name} PRIVATE ${QVN_WARNINGS} ${QVN_COMMON_FLAGS})
    if(QVN_PCH)
      target_precompile_headers(qvn_${name} REUSE_FROM qvn_pch)
    endif()
    if(QVN_UNITY)
      set_target_properties(qvn_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QVN_UNITY_BATCH})
      # g++ takes the included sources for headers and warns about their file-local types
      # inside coroutine frames; each such type is still used by one source only.
      target_compile_options(qvn_${name} PRIVATE -Wno-subobject-linkage)
    endif()
    target_link_libraries(qvn_${name} PRIVATE qvn_layer_flags)
  else()
    # A layer with no module yet: nothing to compile, it only passes the layers below on.
    add_library(qvn_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(count GREATER 0)
    list(GET QVN_LAYERS -1 below)
    target_link_libraries(qvn_${name} ${scope} qvn_${below})
  endif()
  if(ARGN)
    # Libraries a layer adds are public: the layers above see their headers too.
    if(scope STREQUAL "PRIVATE")
      target_link_libraries(qvn_${name} PUBLIC ${ARGN})
    else()
      target_link_libraries(qvn_${name} INTERFACE ${ARGN})
    endif()
  endif()
  list(APPEND QVN_LAYERS ${name})
  set(QVN_LAYERS ${QVN_LAYERS} PARENT_SCOPE)
  set(QVN_TOP_LAYER ${name} PARENT_SCOPE)
endfunction()
