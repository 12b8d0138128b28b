# The tests' work folder, resolved once here for the C++ tests, the session scripts and the
# browser tests alike. The watcher drops every file below a folder name that
# shared::should_skip_dir accepts (this list; tests/platform/paths_test.cpp checks the result
# against the real rule), so a build tree below one ("tmp" of a clone in the system's temporary
# folder) moves its work to $HOME/tovrel-test-work/<hash>.
function(tovrel_resolve_work_dir out configured)
  set(skipped tmp temp node_modules __pycache__ $recycle.bin "system volume information" cache
              private previews lost+found)
  string(REPLACE "/" ";" parts "${configured}")
  set(moved FALSE)
  foreach(part IN LISTS parts)
    string(TOLOWER "${part}" lower)
    if(part STREQUAL "" OR part STREQUAL "." OR part STREQUAL "..")
      continue()
    endif()
    if(part MATCHES "^\\." OR lower MATCHES "\\.photoslibrary$" OR lower IN_LIST skipped)
      set(moved TRUE)
    endif()
  endforeach()
  if(NOT moved)
    set(${out} "${configured}" PARENT_SCOPE)
    return()
  endif()
  set(home "$ENV{HOME}")
  if(home STREQUAL "")
    set(home /var/lib)
  endif()
  string(SHA256 hash "${configured}")
  string(SUBSTRING "${hash}" 0 12 hash)
  set(${out} "${home}/tovrel-test-work/${hash}" PARENT_SCOPE)
endfunction()
tovrel_resolve_work_dir(TOVREL_TEST_WORK_DIR ${CMAKE_BINARY_DIR}/test-work)
file(MAKE_DIRECTORY ${TOVREL_TEST_WORK_DIR})
# Kept in the cache for scripts that run the test executables by hand (scripts/test-asan).
set(TOVREL_TEST_WORK_DIR "${TOVREL_TEST_WORK_DIR}" CACHE INTERNAL "the tests' work folder")
