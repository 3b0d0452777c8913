# Builds the web client with npm so that the embedded bundle always matches web/.
# Produces the target orvane_web and the stamp file ORVANE_WEB_STAMP, which changes whenever web/dist is rebuilt.

set(ORVANE_WEB_STAMP "${CMAKE_CURRENT_BINARY_DIR}/web-dist.stamp")

if(ORVANE_BUILD_WEB)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  file(GLOB_RECURSE orvane_web_inputs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/web/src/*"
    "${CMAKE_CURRENT_SOURCE_DIR}/web/public/*"
    "${CMAKE_CURRENT_SOURCE_DIR}/web/tooling/*")
  list(APPEND orvane_web_inputs
    "${CMAKE_CURRENT_SOURCE_DIR}/web/index.html"
    "${CMAKE_CURRENT_SOURCE_DIR}/web/package.json"
    "${CMAKE_CURRENT_SOURCE_DIR}/web/package-lock.json"
    "${CMAKE_CURRENT_SOURCE_DIR}/web/vite.config.ts"
    "${CMAKE_CURRENT_SOURCE_DIR}/web/tsconfig.json")
  add_custom_command(
    OUTPUT "${ORVANE_WEB_STAMP}"
    COMMAND "${NPM_EXECUTABLE}" run --silent build
    COMMAND "${CMAKE_COMMAND}" -E touch "${ORVANE_WEB_STAMP}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/web"
    DEPENDS ${orvane_web_inputs}
    COMMENT "Building the web client"
    USES_TERMINAL VERBATIM)
else()
  # The dist directory is given from outside; it only has to exist.
  add_custom_command(
    OUTPUT "${ORVANE_WEB_STAMP}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${ORVANE_WEB_STAMP}"
    DEPENDS "${ORVANE_WEB_DIST}/index.html"
    VERBATIM)
endif()
add_custom_target(orvane_web DEPENDS "${ORVANE_WEB_STAMP}")
