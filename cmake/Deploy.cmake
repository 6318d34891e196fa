# Turns deploy/settings.cmake into a header (target deploy_settings, #include "deploy/settings.h")
# and a JSON file for the page build (ORV_PAGE_SETTINGS_JSON).
include(${PROJECT_SOURCE_DIR}/deploy/settings.cmake)
set(ORV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/deploy/settings.h.in ${ORV_GENERATED_DIR}/deploy/settings.h @ONLY)
set(ORV_PAGE_SETTINGS_JSON ${ORV_GENERATED_DIR}/deploy/page-settings.json)
configure_file(${PROJECT_SOURCE_DIR}/deploy/page-settings.json.in ${ORV_PAGE_SETTINGS_JSON} @ONLY)
add_library(deploy_settings INTERFACE)
target_include_directories(deploy_settings INTERFACE ${ORV_GENERATED_DIR})

# orv_quic_pinned_source(<out_var> <pem file or ""> <server name> <generated file>)
#
# Generates the translation unit that defines the pinned QUIC certificate and server name
# (internal/certs/pinned.h). The deployment's goes into the static library certs_pinned, which
# every executable linking the QUIC transport gets; an executable that compiles a unit of its own
# from this function never pulls the library's in.
function(orv_quic_pinned_source out_var pem_file name generated)
  set(ORV_PINNED_PEM "")
  if(NOT pem_file STREQUAL "")
    if(NOT EXISTS "${pem_file}" OR IS_DIRECTORY "${pem_file}")
      message(FATAL_ERROR "ORV_QUIC_PINNED_CERT_FILE: cannot read ${pem_file}")
    endif()
    file(READ "${pem_file}" ORV_PINNED_PEM)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem_file}")
  endif()
  set(ORV_PINNED_NAME "${name}")
  configure_file(${PROJECT_SOURCE_DIR}/deploy/quic_pinned.cpp.in ${generated} @ONLY)
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()

orv_quic_pinned_source(_orv_pinned_src "${ORV_QUIC_PINNED_CERT_FILE}" "${ORV_QUIC_SERVER_NAME}"
  ${ORV_GENERATED_DIR}/deploy/quic_pinned.cpp)
add_library(certs_pinned STATIC ${_orv_pinned_src})
target_include_directories(certs_pinned PUBLIC ${PROJECT_SOURCE_DIR}/proxy-core)
