# The interface embedded into the program: web-ui/dist once the interface has been built, else
# the small fixture under tests/, so that the C++ build never needs npm. Tests always get the
# fixture as well, whatever the program embeds.
set(TOVREL_WEBUI_DIST ${CMAKE_SOURCE_DIR}/web-ui/dist)
set(TOVREL_WEBUI_KIT_DIST ${CMAKE_SOURCE_DIR}/web-ui/dist-kit)
set(TOVREL_FIXTURE_DIST ${CMAKE_SOURCE_DIR}/tests/fixtures/interface/dist)
set(TOVREL_DEFAULT_ICON ${CMAKE_SOURCE_DIR}/icons/32x32.png)

# Globbed on every build, so that a dist that appears, loses or gains files reconfigures.
file(GLOB_RECURSE TOVREL_WEBUI_FILES CONFIGURE_DEPENDS ${TOVREL_WEBUI_DIST}/*)
file(GLOB_RECURSE TOVREL_WEBUI_KIT_FILES CONFIGURE_DEPENDS ${TOVREL_WEBUI_KIT_DIST}/*)
file(GLOB_RECURSE TOVREL_FIXTURE_FILES CONFIGURE_DEPENDS ${TOVREL_FIXTURE_DIST}/*)

# tovrel_embed_assets(<name> <dist> <label> [FUNCTION <fn>] <files...>): the static library
# tovrel_<name> holding the blob of <dist> and its index, with the accessor
# tovrel::context::<fn>() (default embedded_<name>).
function(tovrel_embed_assets name dist label)
  cmake_parse_arguments(E "" "FUNCTION" "" ${ARGN})
  if(NOT E_FUNCTION)
    set(E_FUNCTION embedded_${name})
  endif()
  set(out ${CMAKE_BINARY_DIR}/embedded/${name})
  add_custom_command(
    OUTPUT ${out}/blob.bin ${out}/icon.rgba ${out}/index.cpp
    COMMAND tovrel-asset-embed --dist ${dist} --icon ${TOVREL_DEFAULT_ICON} --out ${out}
            --symbol tovrel_${name} --function ${E_FUNCTION} --label ${label}
    DEPENDS tovrel-asset-embed ${TOVREL_DEFAULT_ICON} ${E_UNPARSED_ARGUMENTS}
    COMMENT "Embedding ${label}"
    VERBATIM)
  set(TOVREL_ASSET_SYMBOL tovrel_${name})
  set(TOVREL_ASSET_BLOB ${out}/blob.bin)
  set(TOVREL_ASSET_ICON ${out}/icon.rgba)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/asset_blob.S.in ${out}/blob.S @ONLY)
  # .incbin is invisible to the dependency scanner: without this a rebuilt dist is not
  # embedded again.
  set_source_files_properties(${out}/blob.S PROPERTIES OBJECT_DEPENDS "${out}/blob.bin;${out}/icon.rgba")
  add_library(tovrel_${name} STATIC ${out}/blob.S ${out}/index.cpp)
  target_link_libraries(tovrel_${name} PUBLIC tovrel_context)
endfunction()

if(EXISTS ${TOVREL_WEBUI_DIST}/index.html)
  set(TOVREL_EMBEDDED_LABEL "web-ui/dist")
  tovrel_embed_assets(app ${TOVREL_WEBUI_DIST} ${TOVREL_EMBEDDED_LABEL} ${TOVREL_WEBUI_FILES})
else()
  set(TOVREL_EMBEDDED_LABEL "tests/fixtures/interface/dist (no web-ui/dist)")
  tovrel_embed_assets(app ${TOVREL_FIXTURE_DIST} ${TOVREL_EMBEDDED_LABEL} ${TOVREL_FIXTURE_FILES})
endif()
message(STATUS "Embedded interface: ${TOVREL_EMBEDDED_LABEL}")
tovrel_embed_assets(fixture ${TOVREL_FIXTURE_DIST} "tests/fixtures/interface/dist" ${TOVREL_FIXTURE_FILES})
# The program with the fixture in place of the interface (tovrel-uploader-fixture): the browser
# tests of the shell itself run it, whatever the interface looks like today.
tovrel_embed_assets(fixture_app ${TOVREL_FIXTURE_DIST} "tests/fixtures/interface/dist"
                    FUNCTION embedded_app ${TOVREL_FIXTURE_FILES})
# The program with the browser tests' build of the interface (tovrel-uploader-kit): the same
# interface plus the widget kit page and the shell client reachable from the page.
if(EXISTS ${TOVREL_WEBUI_KIT_DIST}/index.html)
  tovrel_embed_assets(kit_app ${TOVREL_WEBUI_KIT_DIST} "web-ui/dist-kit"
                      FUNCTION embedded_app ${TOVREL_WEBUI_KIT_FILES})
endif()
