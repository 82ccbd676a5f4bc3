#pragma once

namespace worker_main {

// Makes the process safe to run under any supervisor before anything else
// happens: standard descriptors that are closed are pointed at the null
// device (so no socket ever takes descriptor 2 and receives log lines), a
// write to a closed pipe is an error instead of a signal, error dialogs are
// off on Windows, and an internal fault writes a short report to standard
// error and ends the process with status 2.
void PrepareProcess();

}  // namespace worker_main
