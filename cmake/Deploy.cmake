# Turns deploy/settings.cmake into a header (target deploy_settings, #include "deploy/settings.h")
# and a JSON file for the page build (ORV_PAGE_SETTINGS_JSON).
include(${PROJECT_SOURCE_DIR}/deploy/settings.cmake)
set(ORV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/deploy/settings.h.in ${ORV_GENERATED_DIR}/deploy/settings.h @ONLY)
set(ORV_PAGE_SETTINGS_JSON ${ORV_GENERATED_DIR}/deploy/page-settings.json)
configure_file(${PROJECT_SOURCE_DIR}/deploy/page-settings.json.in ${ORV_PAGE_SETTINGS_JSON} @ONLY)
add_library(deploy_settings INTERFACE)
target_include_directories(deploy_settings INTERFACE ${ORV_GENERATED_DIR})
