# Writes build_info.cpp with the build's UTC time and the source revision.
# SOURCE_DATE_EPOCH, when set, fixes the time (reproducible builds).
string(TIMESTAMP BUILD_TIME "%Y-%m-%d_%H:%M:%S" UTC)
set(COMMIT "${COMMIT_OVERRIDE}")
if(COMMIT STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --verify -q HEAD
    OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(COMMIT "")
  endif()
endif()
string(TOLOWER "${COMMIT}" COMMIT)
string(LENGTH "${COMMIT}" COMMIT_LENGTH)
if(NOT COMMIT MATCHES "^[0-9a-f]+$" OR NOT COMMIT_LENGTH EQUAL 40)
  set(COMMIT "0000000000000000000000000000000000000000")
endif()
set(CHAINPEEK_VERSION "${VERSION}")
set(CHAINPEEK_BUILD_TIME "${BUILD_TIME}")
set(CHAINPEEK_COMMIT "${COMMIT}")
configure_file("${SOURCE_DIR}/cmake/build_info.cpp.in" "${OUTPUT}" @ONLY)
