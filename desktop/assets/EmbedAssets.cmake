# orv_embed_assets(<target> SYMBOL <namespace::function> ROOT <dir> [FILES <relative paths...>]
#                  [DEPENDS <targets or files...>])
#
# A static library defining `const assets::Bundle& namespace::function()` over the files under
# ROOT (all of them, or FILES). Without FILES the folder is walked at build time, on every build:
# the generator leaves its output untouched when the inputs did not change.
function(orv_embed_assets target)
  cmake_parse_arguments(ARG "" "SYMBOL;ROOT" "FILES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  if(ARG_FILES)
    set(inputs "")
    foreach(f IN LISTS ARG_FILES)
      list(APPEND inputs ${ARG_ROOT}/${f})
    endforeach()
    add_custom_command(OUTPUT ${out}
      COMMAND embed_assets ${out} ${ARG_SYMBOL} ${ARG_ROOT} ${ARG_FILES}
      DEPENDS embed_assets ${inputs} ${ARG_DEPENDS}
      COMMENT "Embedding ${target}" VERBATIM)
  else()
    add_custom_target(${target}_gen
      COMMAND embed_assets ${out} ${ARG_SYMBOL} ${ARG_ROOT}
      BYPRODUCTS ${out}
      COMMENT "Embedding ${target}" VERBATIM)
    add_dependencies(${target}_gen embed_assets)
    if(ARG_DEPENDS)
      add_dependencies(${target}_gen ${ARG_DEPENDS})
    endif()
  endif()
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC desktop_assets)
  if(NOT ARG_FILES)
    add_dependencies(${target} ${target}_gen)
  endif()
endfunction()
