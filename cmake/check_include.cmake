# Compiles a file that includes HEADER with the include directories a target's sources get
# (INCLUDES, joined by '|'), and checks the outcome against EXPECT:
#   reached  the header is found and compiles;
#   refused  the compiler does not find the header.
# cmake -DCOMPILER=... -DINCLUDES=... -DHEADER=... -DEXPECT=reached|refused -DWORK=dir -P check_include.cmake
string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(flags)
foreach(dir IN LISTS include_dirs)
  list(APPEND flags "-I${dir}")
endforeach()
string(MAKE_C_IDENTIFIER "${HEADER}" probe_name)
file(MAKE_DIRECTORY ${WORK})
set(probe ${WORK}/${probe_name}.cpp)
file(WRITE ${probe} "#include \"${HEADER}\"\n")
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
  message(FATAL_ERROR "EXPECT must be reached or refused")
endif()
