# Compiles a file that includes HEADER with the include directories a target's sources get
# (INCLUDES, joined by '|'), and checks the outcome against EXPECT:
#   reached  the header is found and compiles;
#   refused  the compiler does not find the header;
#   below    the header compiles on its own and reaches none of ABOVE (joined by '|', names as they
#            are included, "kfile/tree.h"): the headers of the layers above its own.
# cmake -DCOMPILER=... -DINCLUDES=... -DHEADER=... -DEXPECT=reached|refused|below [-DABOVE=...]
#       -DWORK=dir -P check_include.cmake
string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(flags)
foreach(dir IN LISTS include_dirs)
  list(APPEND flags "-I${dir}")
endforeach()
string(MAKE_C_IDENTIFIER "${HEADER}" probe_name)
file(MAKE_DIRECTORY ${WORK})
set(probe ${WORK}/${probe_name}.cpp)
file(WRITE ${probe} "#include \"${HEADER}\"\n")
if(EXPECT STREQUAL "below")
  # The headers it reads, as the dependency rule lists them: paths split by blanks and escaped
  # line ends.
  execute_process(COMMAND ${COMPILER} -std=c++20 -M ${flags} ${probe}
                  RESULT_VARIABLE result OUTPUT_VARIABLE deps ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} does not compile on its own:\n${errors}")
  endif()
  string(REPLACE "\\\n" " " deps "${deps}")
  string(REGEX REPLACE "[ \t\r\n]+" ";" deps "${deps}")
  string(REPLACE "|" ";" above "${ABOVE}")
  set(reached)
  foreach(dep IN LISTS deps)
    foreach(upper IN LISTS above)
      string(LENGTH "${upper}" n)
      string(LENGTH "${dep}" m)
      if(m GREATER_EQUAL n)
        math(EXPR at "${m} - ${n}")
        string(SUBSTRING "${dep}" ${at} -1 tail)
        if(tail STREQUAL upper)
          list(APPEND reached ${upper})
        endif()
      endif()
    endforeach()
  endforeach()
  if(reached)
    list(REMOVE_DUPLICATES reached)
    message(FATAL_ERROR "${HEADER} reaches ${reached}, which stand above it: an arrow upward")
  endif()
  return()
endif()
execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${flags} ${probe}
                RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
if(EXPECT STREQUAL "reached")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HEADER} should be reached, but:\n${errors}")
  endif()
elseif(EXPECT STREQUAL "refused")
  # GCC says "HEADER: No such file or directory", clang "'HEADER' file not found".
  string(FIND "${errors}" "${HEADER}: No such file" gcc_at)
  string(FIND "${errors}" "'${HEADER}' file not found" clang_at)
  if(result EQUAL 0 OR (gcc_at EQUAL -1 AND clang_at EQUAL -1))
    message(FATAL_ERROR "${HEADER} should not be found (exit ${result}):\n${errors}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be reached, refused or below")
endif()
