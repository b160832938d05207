# simdjson for a cross build. libsimdjson-dev can be installed for one
# architecture only, so a cross build has the native package's headers (the
# same for every architecture) and the target's runtime library
# (libsimdjson14:<arch>), and no CMake package for the target. This defines the
# target that the package would, from those two; the headers and the library
# come from the same Debian release, so they are of one version.
find_path(TOLVA_SIMDJSON_INCLUDE_DIR simdjson.h REQUIRED)
find_library(TOLVA_SIMDJSON_LIBRARY NAMES simdjson libsimdjson.so.14 REQUIRED)
add_library(simdjson::simdjson SHARED IMPORTED)
set_target_properties(
  simdjson::simdjson
  PROPERTIES IMPORTED_LOCATION ${TOLVA_SIMDJSON_LIBRARY}
             INTERFACE_INCLUDE_DIRECTORIES ${TOLVA_SIMDJSON_INCLUDE_DIR}
             INTERFACE_COMPILE_DEFINITIONS SIMDJSON_THREADS_ENABLED=1
             INTERFACE_LINK_LIBRARIES Threads::Threads)
message(STATUS "simdjson: ${TOLVA_SIMDJSON_LIBRARY} with the headers in ${TOLVA_SIMDJSON_INCLUDE_DIR}")
