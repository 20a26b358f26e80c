# Writes the linker's dynamic list for a program that loads MODULE at run time: every symbol the
# module leaves undefined, so the program exports its own definitions of them (and nothing else).
# NEEDS gets the linker options that keep the program's own ones (namespace velotrix) in the
# program even where nothing else in it calls them.
#   cmake -DMODULE=<module.so> -DNM=<nm> -DOUTPUT=<list> -DNEEDS=<options> -P module-exports.cmake
execute_process(COMMAND ${NM} -D --undefined-only --without-symbol-versions --format=posix ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} cannot read ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(text "{\n")
set(needs "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" symbol "${line}")
  if(symbol)
    string(APPEND text "  ${symbol};\n")
    if(symbol MATCHES "^_ZN?K?8velotrix")
      string(APPEND needs "-Wl,-u,${symbol}\n")
    endif()
  endif()
endforeach()
string(APPEND text "};\n")
foreach(pair "OUTPUT;text" "NEEDS;needs")
  list(GET pair 0 file_var)
  list(GET pair 1 content_var)
  file(WRITE ${${file_var}}.new "${${content_var}}")
  file(COPY_FILE ${${file_var}}.new ${${file_var}} ONLY_IF_DIFFERENT)
  file(REMOVE ${${file_var}}.new)
endforeach()
