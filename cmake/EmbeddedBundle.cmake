# Compiles the web client's build output (${ORVANE_WEB_DIST}) into the executable; see
# src/base/embedded_bundle.hpp for the format. Defines the host tool orvane_bundle_generator and the library
# orvane_ui_bundle, which provides orvane::embedded_ui_bundle() (src/lib/embedded_ui_bundle.hpp).

set(ORVANE_BUNDLE_QUALITY 11 CACHE STRING
    "Brotli quality (0-11) of the embedded web client; lower builds faster and ships a larger executable")

# The generator links only orvane_base (Brotli and the bundle format), never the core and its network stack.
add_executable(orvane_bundle_generator tools/bundle_generator.cpp)
target_link_libraries(orvane_bundle_generator PRIVATE orvane_base Threads::Threads)

set(orvane_ui_bundle_dir "${CMAKE_CURRENT_BINARY_DIR}/ui_bundle")
set(orvane_ui_bundle_index "${orvane_ui_bundle_dir}/ui_bundle_index.cpp")
set(orvane_ui_bundle_assembler "${orvane_ui_bundle_dir}/ui_bundle.S")
set(orvane_ui_bundle_blob "${orvane_ui_bundle_dir}/ui_bundle.bin")

# The depfile names every file and directory of the dist directory, which catches edits, additions and removals
# made there by hand; the stamp covers every web build on top of that.
add_custom_command(
  OUTPUT "${orvane_ui_bundle_index}" "${orvane_ui_bundle_assembler}" "${orvane_ui_bundle_blob}"
  COMMAND orvane_bundle_generator
          --dist "${ORVANE_WEB_DIST}"
          --output-dir "${orvane_ui_bundle_dir}"
          --name ui
          --depfile "${orvane_ui_bundle_dir}/ui_bundle.d"
          --cache-dir "${orvane_ui_bundle_dir}/cache"
          --quality "${ORVANE_BUNDLE_QUALITY}"
  DEPENDS "${ORVANE_WEB_STAMP}" orvane_bundle_generator
  DEPFILE "${orvane_ui_bundle_dir}/ui_bundle.d"
  COMMENT "Compressing the web client into the executable"
  VERBATIM)

add_library(orvane_ui_bundle STATIC "${orvane_ui_bundle_index}" "${orvane_ui_bundle_assembler}")
target_link_libraries(orvane_ui_bundle PUBLIC orvane_base)
# The assembler's own dependency scan does not see .incbin, so a changed blob has to be named here.
set_source_files_properties("${orvane_ui_bundle_assembler}" PROPERTIES OBJECT_DEPENDS "${orvane_ui_bundle_blob}")
