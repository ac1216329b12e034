# The project version, set once by project(VERSION) in the top-level file, as a
# header every tool includes for its --version. The renderer-facing version
# functions of the library return their own fixed numbers: those belong to the
# shader interface, not to the release.
set(FERNFALL_VERSION_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/FernfallVersion.h.in
               ${FERNFALL_VERSION_DIR}/FernfallVersion.h @ONLY)
add_library(fernfall_version INTERFACE)
target_include_directories(fernfall_version INTERFACE ${FERNFALL_VERSION_DIR})
