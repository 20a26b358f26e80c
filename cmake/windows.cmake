# The Windows core, cross-built with MinGW-w64: header-only libraries from the build machine,
# GoogleTest from its Debian source package, everything linked statically so the programs run
# with no DLLs beside them. What has no MinGW build in Debian (libcurl, libsodium, SQLite, the web
# engine) stays out; the system's own facilities stand in (WinHTTP for HTTP).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
# The window is the browser-app backend (no WebKitGTK here).
set(VELOTRIX_WINDOW ON CACHE BOOL "" FORCE)
set(VELOTRIX_BENCH OFF CACHE BOOL "" FORCE)

add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
add_link_options(-static -static-libgcc -static-libstdc++)

# Header-only libraries: only their own folders of the build machine's /usr/include, never the
# C library headers beside them.
set(velotrix_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${velotrix_host_headers})
foreach(entry nlohmann)
  if(NOT EXISTS ${velotrix_host_headers}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${velotrix_host_headers}/${entry} SYMBOLIC)
  endif()
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${velotrix_host_headers}
                      INTERFACE_INCLUDE_DIRECTORIES ${velotrix_host_headers})
# cpp-httplib: the window's loopback bridge and the tests' loopback servers (plain HTTP; no OpenSSL
# for MinGW). Debian's installed header needs its Linux library, so the single-header form of the
# same source package is used (scripts/windows-sources.sh puts it into the build folder, with
# Brotli's C sources).
set(velotrix_httplib_dir ${CMAKE_BINARY_DIR}/third_party/httplib)
set(velotrix_brotli_dir ${CMAKE_BINARY_DIR}/third_party/brotli/c)
if(NOT EXISTS ${velotrix_httplib_dir}/httplib.h OR NOT EXISTS ${velotrix_brotli_dir}/include/brotli/decode.h)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-sources.sh ${CMAKE_BINARY_DIR} COMMAND_ERROR_IS_FATAL ANY)
endif()
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${velotrix_httplib_dir}
                      INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")
foreach(alias VELOTRIX_AI_HTTPLIB VELOTRIX_REMOTE_HTTPLIB VELOTRIX_RENDER_HTTPLIB VELOTRIX_SELLER_HTTPLIB
              VELOTRIX_TRANSFER_HTTPLIB)
  add_library(PkgConfig::${alias} ALIAS PkgConfig::HTTPLIB)
endforeach()

# Brotli, for the embedded pages (the program only decodes; the tests also encode). The pages are compressed at build time by the build machine's
# own tool (host-tools/embed_assets, with Debian's libbrotli).
file(GLOB velotrix_brotli_sources ${velotrix_brotli_dir}/common/*.c ${velotrix_brotli_dir}/dec/*.c ${velotrix_brotli_dir}/enc/*.c)
add_library(velotrix_brotli_dec STATIC ${velotrix_brotli_sources})
target_include_directories(velotrix_brotli_dec SYSTEM PUBLIC ${velotrix_brotli_dir}/include)
target_compile_options(velotrix_brotli_dec PRIVATE -w)
add_library(PkgConfig::BROTLI ALIAS velotrix_brotli_dec)
set(VELOTRIX_HOST_EMBED_ASSETS ${CMAKE_BINARY_DIR}/host-tools/embed_assets)
add_custom_command(
  OUTPUT ${VELOTRIX_HOST_EMBED_ASSETS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND /usr/bin/g++ -std=c++20 -O2 ${CMAKE_SOURCE_DIR}/src/shell/window/embed_assets.cpp -o ${VELOTRIX_HOST_EMBED_ASSETS}
          -lbrotlienc
  DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/window/embed_assets.cpp
  COMMENT "Building the page embedder for the build machine"
  VERBATIM)
add_custom_target(velotrix_host_embed_assets DEPENDS ${VELOTRIX_HOST_EMBED_ASSETS})

# GoogleTest from /usr/src/googletest (Debian's googletest package), built only when a test needs it.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Which tests make sense without a window and run under Wine; the others are left out here.
set(VELOTRIX_WINDOWS_TESTS json_test utf8_test sha1_test platform_test matching_test estimate_test command_table_test
    scan_windows_test remote_windows_test seller_windows_test render_windows_test window_core_test loopback_bridge_test)
function(velotrix_windows_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  # The others stay defined (modules add settings to them) but are not built.
  if(NOT name IN_LIST VELOTRIX_WINDOWS_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_UNPARSED_ARGUMENTS})
    return()
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all")
endfunction()
