# Writes the built-in release manifest as a C++ source: the digest and size are those of the release archive
# the build packs, so the manifest always describes the archive that ships beside the program.
# Inputs (-D): ARCHIVE, OUTPUT, CORE_VERSION, CORE_PLATFORM, CORE_ARCH, CORE_URL_BASE, CORE_LICENSE.
foreach(var ARCHIVE OUTPUT CORE_VERSION CORE_PLATFORM CORE_ARCH CORE_URL_BASE CORE_LICENSE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "manifest.cmake: ${var} is not set")
  endif()
  # Every value lands inside a JSON string; keep them plain.
  if("${${var}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "manifest.cmake: ${var} must not contain quotes or backslashes")
  endif()
endforeach()

file(SHA256 "${ARCHIVE}" ARCHIVE_SHA256)
file(SIZE "${ARCHIVE}" ARCHIVE_SIZE)
get_filename_component(ARCHIVE_NAME "${ARCHIVE}" NAME)
get_filename_component(here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)

configure_file("${here}/manifest.json.in" "${OUTPUT}.json" @ONLY NEWLINE_STYLE UNIX)
file(READ "${OUTPUT}.json" MANIFEST_TEXT)
# configure_file rewrites the source only when the text changed, so an unchanged archive recompiles nothing.
configure_file("${here}/manifest_text.cpp.in" "${OUTPUT}" @ONLY NEWLINE_STYLE UNIX)
