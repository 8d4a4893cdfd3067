/*
 * Formats exceptions as single lines on standard error. Caught ones go through report_error(),
 * which also picks the exit status; uncaught ones reach on_terminate() once
 * report_uncaught_errors() has installed it. Both get their text from error_line().
 */
#include "tools/error_report.h"

#include <c10/util/Exception.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "tools/exit_status.h"
#include "tools/options.h"
#include "vorlen/common/error_text.h"
#include "vorlen/common/utf8.h"
#include "vorlen/core/torch_error.h"

namespace vorlen::tools {

std::string error_line(const std::exception& e) {
  // Paths and names in messages come from outside as bytes: shown with bad bytes as \xHH.
  if (const auto* torch = dynamic_cast<const c10::Error*>(&e))
    return escape_invalid_utf8(with_flag_names("LibTorch: " + core::torch_message(*torch)));
  return escape_invalid_utf8(with_flag_names(without_backtrace(e.what())));
}

int report_error(const std::string& command, const std::string& where) {
  std::cout.flush();  // what the command printed before comes first
  const std::string prefix = "vorlen " + command + where + ": ";
  try {
    // Rethrows the exception the caller is handling; with none active this would end the process.
    // UsageError is caught before the general handler so that it keeps its own status and hint.
    throw;
  } catch (const UsageError& e) {
    std::cerr << prefix << error_line(e) << " (see 'vorlen " << command << " --help')" << std::endl;
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << prefix << "error: " << error_line(e) << std::endl;
  } catch (...) {
    std::cerr << prefix << "error: an exception of unknown type" << std::endl;
  }
  return kExitFailure;
}

namespace {

void write_line(const std::string& line) {
  for (size_t done = 0; done < line.size();) {
    // A write may take only part of the line, so the loop resumes after the bytes written; on
    // failure it gives up.
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void on_terminate() {
  std::string line = "vorlen: fatal: ";
  try {
    if (std::exception_ptr p = std::current_exception()) std::rethrow_exception(p);
    line += "the program ended without an exception to report";
  } catch (const std::exception& e) {
    line += error_line(e);
  } catch (...) {
    line += "an exception of unknown type";
  }
  std::cout.flush();
  write_line(line + "\n");
  // Skips static destructors and exit handlers, which is why std::cout is flushed by hand above.
  std::_Exit(1);
}

}  // namespace

void report_uncaught_errors() { std::set_terminate(on_terminate); }

}  // namespace vorlen::tools
