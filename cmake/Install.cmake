# Install rules and packages. The layout mirrors the renderer's own shader
# folders, so a release is copied over a renderer installation folder by folder:
#
#   shaders/   FernfallMental.so / FernfallMental.dll   (the renderer loads it)
#   include/   FernfallMental.mi                         (the renderer reads it)
#   bin/       fernfall-probe, fernfall-render and what they load: their own
#              copy of the library and its declarations, and the stand-in
#              renderer, host and plug-in they run it against
#   doc/       the README and the user guide
#   licenses/  what the packages hold under which licence, with the texts
#
# Components: shaders, notes (docs/install.md, docs/host-abi.md), docs,
# licenses, tools. The Windows ZIP holds everything but the tools (the
# stand-ins are no part of a renderer installation); the Linux archive holds
# all five. Tests, benchmarks, examples and import libraries are not
# installed. The Windows ZIP is built by the msvc-abi preset: its DLL has the
# host's C++ ABI.

set(FERNFALL_INSTALL_SHADERS shaders)
set(FERNFALL_INSTALL_DECLARATIONS include)
set(FERNFALL_INSTALL_TOOLS bin)
set(FERNFALL_INSTALL_DOCS doc)
set(FERNFALL_INSTALL_LICENSES licenses)

# The shipped module. Its host import is bound to the host's module, which
# the host process has loaded long before: no search path of its own.
install(TARGETS FernfallMental
  RUNTIME DESTINATION ${FERNFALL_INSTALL_SHADERS} COMPONENT shaders
  LIBRARY DESTINATION ${FERNFALL_INSTALL_SHADERS} COMPONENT shaders
  ARCHIVE DESTINATION lib COMPONENT devel EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/frame/FernfallMental.mi
  DESTINATION ${FERNFALL_INSTALL_DECLARATIONS} COMPONENT shaders)

# The tools find every module beside themselves, as in the build's bin folder.
# The host-ABI build has none: it makes the Windows package's library only.
if(TARGET fernfall-probe)
  set(fernfall_tool_targets fernfall-probe)
  if(TARGET fernfall-render)
    list(APPEND fernfall_tool_targets fernfall-render)
  endif()
  set(fernfall_tool_modules FernfallMental FernfallStandinRenderer FernfallHost FernfallScatterPlugin)
  if(NOT WIN32)
    set_target_properties(${fernfall_tool_targets} FernfallStandinRenderer FernfallHost
      FernfallScatterPlugin PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${fernfall_tool_targets} ${fernfall_tool_modules}
    RUNTIME DESTINATION ${FERNFALL_INSTALL_TOOLS} COMPONENT tools
    LIBRARY DESTINATION ${FERNFALL_INSTALL_TOOLS} COMPONENT tools
    ARCHIVE DESTINATION lib COMPONENT devel EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/frame/FernfallMental.mi
    DESTINATION ${FERNFALL_INSTALL_TOOLS} COMPONENT tools)
  if(EXISTS ${PROJECT_SOURCE_DIR}/standin/renderer/StandinShaders.mi)
    install(FILES ${PROJECT_SOURCE_DIR}/standin/renderer/StandinShaders.mi
      DESTINATION ${FERNFALL_INSTALL_TOOLS} COMPONENT tools)
  endif()
endif()

# The install notes, and what the module assumes of the host's own headers,
# which whoever puts it into a real host checks first.
install(FILES ${PROJECT_SOURCE_DIR}/docs/install.md ${PROJECT_SOURCE_DIR}/docs/host-abi.md
  DESTINATION ${FERNFALL_INSTALL_DOCS} COMPONENT notes)
set(fernfall_guide ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/shaders.md)
if(TARGET fernfall-render)
  # The scene format is the tool's input: it goes where the tool goes.
  foreach(page scene-format.md scene-format.schema.json scene-format.colours.png)
    if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${page})
      install(FILES ${PROJECT_SOURCE_DIR}/docs/${page}
        DESTINATION ${FERNFALL_INSTALL_DOCS} COMPONENT tools)
    endif()
  endforeach()
endif()
install(FILES ${fernfall_guide} DESTINATION ${FERNFALL_INSTALL_DOCS} COMPONENT docs)
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/docs/pictures)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/pictures
    DESTINATION ${FERNFALL_INSTALL_DOCS} COMPONENT docs FILES_MATCHING PATTERN "*.png")
endif()

# Licences: our notice, and the texts of what each package carries compiled
# in. Debian keeps them as its packages' copyright files.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/NOTICES.md
  DESTINATION ${FERNFALL_INSTALL_LICENSES} COMPONENT licenses)
function(fernfall_install_licence file name component)
  if(EXISTS ${file})
    install(FILES ${file} DESTINATION ${FERNFALL_INSTALL_LICENSES} RENAME ${name}
      COMPONENT ${component})
  else()
    message(WARNING "licence text ${file} not found: the packages will lack ${name}")
  endif()
endfunction()
if(WIN32)
  # Every module carries the MinGW-w64 runtime and winpthreads inside, and
  # GCC's support libraries under the runtime exception.
  fernfall_install_licence(/usr/share/doc/mingw-w64-common/copyright mingw-w64.txt licenses)
  fernfall_install_licence(/usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright
    gcc-runtime.txt licenses)
elseif(TARGET fernfall-render)
  # Header-only libraries compiled into fernfall-render; the shared ones
  # (assimp, Embree, TBB) stay the system's own.
  fernfall_install_licence(/usr/share/doc/libcli11-dev/copyright CLI11.txt tools)
  fernfall_install_licence(/usr/share/doc/nlohmann-json3-dev/copyright nlohmann-json.txt tools)
  fernfall_install_licence(/usr/share/doc/libstb-dev/copyright stb.txt tools)
endif()

# Packages: `cpack` in a build folder writes Fernfall-<version>-<system>.zip
# (the mingw preset) or .tar.gz (native builds).
set(CPACK_PACKAGE_NAME Fernfall)
set(CPACK_PACKAGE_VENDOR Fernfall)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Scatter geometry and colour shaders for the renderer")
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_VERBATIM_VARIABLES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME Windows-x64)
  set(CPACK_COMPONENTS_ALL shaders notes docs licenses)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_COMPONENTS_ALL shaders notes docs licenses tools)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
include(CPack)

# The probe against the build's own modules: the version it prints, the shader
# calls through the declaration file, and a declaration file that does not
# match the blocks the shaders read. scripts/check-packages runs the same
# probe on the unpacked packages.
if(FERNFALL_BUILD_TESTS AND TARGET fernfall-probe)
  add_test(NAME release.ProbeVersion COMMAND fernfall-probe --version)
  set_tests_properties(release.ProbeVersion PROPERTIES
    PASS_REGULAR_EXPRESSION "^fernfall-probe ${PROJECT_VERSION}[\r\n]+$")
  add_test(NAME release.ProbeShadesThroughDeclarations
    COMMAND fernfall-probe --shade --declarations ${PROJECT_SOURCE_DIR}/frame/FernfallMental.mi)
  set_tests_properties(release.ProbeShadesThroughDeclarations PROPERTIES
    FAIL_REGULAR_EXPRESSION "WRONG|FAILED|MISSING")
  add_test(NAME release.ProbeRejectsMismatchedDeclarations
    COMMAND fernfall-probe --shade --declarations ${PROJECT_SOURCE_DIR}/packaging/tests/mismatched.mi)
  set_tests_properties(release.ProbeRejectsMismatchedDeclarations PROPERTIES
    PASS_REGULAR_EXPRESSION "\"tintPower\" is declared with another type")
  # Every scene of the shader guide still renders (scripts/make-pictures
  # makes the guide's pictures from the same files).
  if(TARGET fernfall-render AND TARGET fernfall_preview)
    file(GLOB fernfall_guide_scenes ${PROJECT_SOURCE_DIR}/examples/guide/*.json)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/guide)
    foreach(scene ${fernfall_guide_scenes})
      get_filename_component(name ${scene} NAME_WE)
      add_test(NAME guide.${name}
        COMMAND fernfall-render ${scene} --png ${CMAKE_BINARY_DIR}/guide/${name}.png --quiet)
      set_tests_properties(guide.${name} PROPERTIES LABELS tbb)
    endforeach()
  endif()
endif()
