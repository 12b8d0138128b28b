# One static library per layer. Every source under src/ is assigned to a layer by the first
# matching rule below, so a new module needs no build edit. A layer links only the layers
# beneath it, so code cannot reach upward by accident; tools/layer-check reads this file and
# fails the unit tests on an include that runs up this order or on any cycle between folders.
#
# The order, lowest first, and why each layer sits where it does:
#   runtime          threads, channels, timers: needs nothing of ours
#   shared           the kernel of errors, text, time, URLs: every layer uses it
#   telemetry        the log calls and their filter and console: every layer above logs
#   platform         our layers over Linux; they log, and the database finds its folder here
#   desktop          the toolkits of the window, tray icon and notifications (beside the rest:
#                    only the shells link it)
#   database         SQLite, the schema and the repositories
#   telemetry_stack  the log writers into the database and the daily file (telemetry::init):
#                    a folder of their own, as they use the database and the data folder
#   observability    error reports; the web client's panic hook reports through it
#   modules          the services: auth, i18n, system, logging, notifications, monitor,
#                    targets, tray, upload recovery, maintenance
#   http             the web client; it reads the token of modules/auth
#   actors           the monitoring and upload actors, which call the services and the client
#   interface        the IPC commands, above every service, actor and repository
#   context          configuration and the embedded interface, for the shells
#   main             the shells and the process wiring; the executables add only the entry
file(GLOB_RECURSE TOVREL_ALL_SOURCES RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/src/*.cpp)

# rule: <regex on the path under the source dir> <layer>
set(TOVREL_LAYER_RULES
  "^src/runtime/"                                       runtime
  "^src/shared/"                                        shared
  "^src/telemetry/"                                     telemetry
  "^src/platform/desktop/"                              desktop
  "^src/platform/"                                      platform
  "^src/database/"                                      database
  "^src/telemetry_stack/"                               telemetry_stack
  "^src/observability/"                                 observability
  "^src/modules/"                                       modules
  "^src/http/"                                          http
  "^src/actors/"                                        actors
  "^src/interface/"                                     interface
  "^src/context/"                                       context
  "^src/main/main\\.cpp$"                               entry
  "^src/main/"                                          main)

set(TOVREL_LAYER_NAMES runtime shared telemetry platform desktop database telemetry_stack
    observability modules http actors interface context main entry)
foreach(layer ${TOVREL_LAYER_NAMES})
  set(TOVREL_SOURCES_${layer} "")
endforeach()
foreach(src ${TOVREL_ALL_SOURCES})
  set(rules ${TOVREL_LAYER_RULES})
  set(found "")
  while(rules)
    list(POP_FRONT rules pattern layer)
    if(src MATCHES "${pattern}")
      list(APPEND TOVREL_SOURCES_${layer} ${CMAKE_SOURCE_DIR}/${src})
      set(found ${layer})
      break()
    endif()
  endwhile()
  if(NOT found)
    message(FATAL_ERROR "${src} matches no layer rule of cmake/layers.cmake")
  endif()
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

# The entry is compiled into each executable, each with its own embedded interface.
function(tovrel_program_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  set(TOVREL_APP_SOURCES ${TOVREL_SOURCES_${name}} PARENT_SCOPE)
endfunction()

tovrel_layer(runtime DEPS Threads::Threads)
if(NOT TOVREL_RUNTIME_ONLY)
  tovrel_layer(shared DEPS tovrel_runtime fmt::fmt nlohmann_json::nlohmann_json PkgConfig::GLIB
               OpenSSL::Crypto)
  tovrel_layer(telemetry DEPS tovrel_shared SQLite::SQLite3)
  tovrel_layer(platform DEPS tovrel_telemetry PkgConfig::LIBSECRET CURL::libcurl)
  tovrel_layer(desktop DEPS tovrel_platform PkgConfig::GTK3 PkgConfig::APPINDICATOR
               PkgConfig::WEBKIT PkgConfig::LIBNOTIFY)
  tovrel_layer(database DEPS tovrel_platform SQLite::SQLite3)
  tovrel_layer(telemetry_stack DEPS tovrel_database)
  tovrel_layer(observability DEPS tovrel_telemetry_stack PkgConfig::PCRE2)
  tovrel_layer(modules DEPS tovrel_observability)
  tovrel_layer(http DEPS tovrel_modules CURL::libcurl OpenSSL::SSL)
  tovrel_layer(actors DEPS tovrel_http)
  tovrel_layer(interface DEPS tovrel_actors)
  tovrel_layer(context DEPS tovrel_shared PkgConfig::BROTLIDEC)
  tovrel_layer(main DEPS tovrel_interface tovrel_context tovrel_desktop PkgConfig::HTTPLIB)
  tovrel_program_layer(entry DEPS tovrel_main)
endif()
