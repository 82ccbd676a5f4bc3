#pragma once

#include <string>

namespace worker_main {

// Makes the process safe to run under any supervisor before anything else
// happens: standard descriptors that are closed are pointed at the null
// device (so no socket ever takes descriptor 2 and receives log lines), a
// write to a closed pipe is an error instead of a signal, error dialogs are
// off on Windows, and an internal fault writes a short report to standard
// error and ends the process with status 2.
void PrepareProcess();

// The first element of the argument list as it was given, in UTF-8 (on
// Windows taken from the wide command line, so a path outside the ANSI code
// page survives); empty when the list is empty.
std::string InvocationPath(int argc, char** argv);

}  // namespace worker_main
