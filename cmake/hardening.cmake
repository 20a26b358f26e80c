# Debian's hardening flags (fortify, stack protector, format checks, RELRO and immediate binding)
# from dpkg-buildflags, so the program that goes into the package is built as Debian builds its own.
# The build type keeps choosing optimisation and debug information, and file names stay as they
# are; sanitizer and Debug builds leave the flags out (fortify needs optimisation).
option(VELOTRIX_HARDEN "Build with the hardening flags of dpkg-buildflags" ON)
find_program(VELOTRIX_DPKG_BUILDFLAGS dpkg-buildflags)
if(VELOTRIX_HARDEN AND VELOTRIX_DPKG_BUILDFLAGS AND NOT VELOTRIX_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  function(velotrix_buildflags kind out)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+bindnow
              ${VELOTRIX_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      set(flags "")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O[0-9sgz]?|g[0-9]?)$")
    # Source paths stay absolute: crash reports name files relative to the source root.
    list(FILTER flags EXCLUDE REGEX "^-f[a-z]*-prefix-map=")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()
  velotrix_buildflags(CPPFLAGS cppflags)
  velotrix_buildflags(CXXFLAGS cxxflags)
  velotrix_buildflags(CFLAGS cflags)
  velotrix_buildflags(LDFLAGS ldflags)
  add_compile_options(${cppflags} "$<$<COMPILE_LANGUAGE:CXX>:${cxxflags}>" "$<$<COMPILE_LANGUAGE:C>:${cflags}>")
  add_link_options(${ldflags})
  message(STATUS "Hardening flags from dpkg-buildflags: ${cppflags} ${cxxflags} ${ldflags}")
endif()
