// How a command reports the error that ends it: one line on standard error, never a
// backtrace, and the exit status of its kind.
#pragma once

#include <exception>
#include <string>

namespace vorlen::tools {

/// The message of `e` as one line: a LibTorch error (c10::Error) as "LibTorch: MESSAGE" without
/// its backtrace and source location, any backtrace a message quotes removed, lines joined, the
/// library's settings named as this command's flags (with_flag_names), bytes that are not
/// UTF-8 escaped (escape_invalid_utf8).
std::string error_line(const std::exception& e);

/// Called in a catch block: prints the exception being handled and returns the exit status.
/// UsageError: "vorlen COMMAND WHERE: MESSAGE (see 'vorlen COMMAND --help')", 2; any other
/// error: "vorlen COMMAND WHERE: error: MESSAGE", 1. WHERE is e.g. " (rank 3)" or empty.
int report_error(const std::string& command, const std::string& where = "");

/// Makes an exception that nothing catches (one thrown by a destructor or on a thread) end the
/// process with one line "vorlen: fatal: MESSAGE" instead of the runtime's own report.
void report_uncaught_errors();

}  // namespace vorlen::tools
