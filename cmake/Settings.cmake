# The compiled-in settings: the version, the window icon as raw RGBA bytes and the self-updater's public key.

# The version is one generated object that every executable links beside the core, never part of the core itself:
# a build of another version (the end-to-end updates test has one) shares every other object. An object library,
# so that it is linked in whole wherever it is named, whatever the order of the static libraries around it.
function(orvane_app_version_library name version)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.cpp")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/app_version.cpp.in" "${source}" @ONLY)
  add_library(${name} OBJECT "${source}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
endfunction()
orvane_app_version_library(orvane_app_version "${ORVANE_VERSION}")

# A release build (scripts/package) ignores ORVANE_UPDATE_FEED_URL and ORVANE_UPDATE_PAUSE_SECONDS; a development
# build reads them, so that tests and scripts/run can point the updater at a local feed and see later checks soon.
option(ORVANE_RELEASE_BUILD "build for release: no development-only environment variables" OFF)
# Only the file that reads it gets the definition, so both builds share every other object in the compiler cache.
if(NOT ORVANE_RELEASE_BUILD)
  set_source_files_properties(src/updates/update_task.cpp PROPERTIES COMPILE_DEFINITIONS ORVANE_DEVELOPMENT_BUILD=1)
endif()

pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(orvane_icon_to_rgba tools/icon_to_rgba.cpp)
target_link_libraries(orvane_icon_to_rgba PRIVATE PkgConfig::GDK_PIXBUF)

set(orvane_icon "${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png")
set(orvane_icon_source "${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon.cpp")
add_custom_command(
  OUTPUT "${orvane_icon_source}"
  COMMAND orvane_icon_to_rgba "${orvane_icon}" 32 "${orvane_icon_source}"
  DEPENDS orvane_icon_to_rgba "${orvane_icon}"
  COMMENT "Embedding the window icon"
  VERBATIM)

# The key file is read at configure time; editing it reconfigures.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORVANE_UPDATER_PUBLIC_KEY_FILE}")
execute_process(COMMAND base64 -w0 "${ORVANE_UPDATER_PUBLIC_KEY_FILE}"
                OUTPUT_VARIABLE ORVANE_UPDATER_PUBLIC_KEY COMMAND_ERROR_IS_FATAL ANY)
configure_file(cmake/updater_key.cpp.in "${CMAKE_CURRENT_BINARY_DIR}/generated/updater_key.cpp" @ONLY)

# The key is part of the core: the updaters verify with it, and tests link the core without the shell.
target_sources(orvane_core PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated/updater_key.cpp")
add_library(orvane_settings STATIC "${orvane_icon_source}")
target_link_libraries(orvane_settings PUBLIC orvane_core)
