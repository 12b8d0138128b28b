# One static library per layer. Every source under src/ is assigned to a layer by the first
# matching rule below, so a new module needs no build edit. A layer links only the layers
# beneath it, so code cannot reach upward by accident.
file(GLOB_RECURSE TOVREL_ALL_SOURCES RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/src/*.cpp)

# rule: <regex on the path under the source dir> <layer>
set(TOVREL_LAYER_RULES
  "^src/runtime/"               runtime
  "^src/telemetry/log"          telemetry
  "^src/shared/security_scope"  services
  "^src/shared/metrics"         services
  "^src/shared/"                shared
  "^src/context/"               context
  "^src/platform/desktop/"      desktop
  "^src/platform/"              platform
  "^src/database/"              database
  "^src/main/main\\.cpp$"        entry
  "^src/main/"                  main
  "^src/interface/"             interface
  "."                           services)

foreach(layer runtime telemetry shared context platform desktop database services interface main entry)
  set(TOVREL_SOURCES_${layer} "")
endforeach()
foreach(src ${TOVREL_ALL_SOURCES})
  set(rules ${TOVREL_LAYER_RULES})
  while(rules)
    list(POP_FRONT rules pattern layer)
    if(src MATCHES "${pattern}")
      list(APPEND TOVREL_SOURCES_${layer} ${CMAKE_SOURCE_DIR}/${src})
      break()
    endif()
  endwhile()
endforeach()

function(tovrel_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  set(srcs ${TOVREL_SOURCES_${name}})
  if(srcs)
    add_library(tovrel_${name} STATIC ${srcs})
    target_include_directories(tovrel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tovrel_${name} PUBLIC ${L_DEPS})
  else()
    add_library(tovrel_${name} INTERFACE)
    target_include_directories(tovrel_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tovrel_${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

tovrel_layer(runtime DEPS Threads::Threads)
if(NOT TOVREL_RUNTIME_ONLY)
  tovrel_layer(telemetry DEPS fmt::fmt Threads::Threads)
  tovrel_layer(shared DEPS tovrel_runtime tovrel_telemetry nlohmann_json::nlohmann_json
               PkgConfig::GLIB OpenSSL::Crypto)
  tovrel_layer(context DEPS tovrel_shared PkgConfig::BROTLIDEC)
  tovrel_layer(platform DEPS tovrel_shared PkgConfig::LIBSECRET)
  # The desktop's own toolkits: the window, the tray icon and the notifications.
  tovrel_layer(desktop DEPS tovrel_platform PkgConfig::GTK3 PkgConfig::APPINDICATOR
               PkgConfig::WEBKIT PkgConfig::LIBNOTIFY)
  tovrel_layer(database DEPS tovrel_platform SQLite::SQLite3)
  tovrel_layer(services DEPS tovrel_database CURL::libcurl PkgConfig::PCRE2 PkgConfig::HTTPLIB
               OpenSSL::SSL)
  # The commands sit above every service, so no service, actor or repository can call one.
  tovrel_layer(interface DEPS tovrel_services)
  # The shells and the process wiring; the executable adds only the entry.
  tovrel_layer(main DEPS tovrel_interface tovrel_context tovrel_desktop PkgConfig::GLIB)
  set(TOVREL_APP_SOURCES ${TOVREL_SOURCES_entry})
endif()
