// Failing the C run-time's file calls on one file, for the tests of what the front end does when
// writing a file goes wrong part way. A test executable that links stdio_faults is linked with
// --wrap for fopen, fwrite, fflush and fclose: the calls of the code under test reach the
// wrappers, which pass every call through to the run-time unless it is the one armed to fail.
// Nothing in the product changes; the native build's linker does the redirection.
#pragma once

#include <string_view>

namespace stdio_faults {

enum class Step { open, write, flush, close };

// From now on the nth call (counting from 1) of `step` on the file whose path ends with `name`
// fails: the open gives no stream, a write puts only part of its bytes and reports the short
// count, a flush writes nothing and reports an error, a close releases the stream and reports
// an error. The counts start again at each arm.
void arm(std::string_view name, Step step, int nth);
void disarm();

// The calls of `step` on the armed file since the last arm, the failing one included.
int calls(Step step);

}  // namespace stdio_faults
