// Interruption by signals: Ctrl-C (SIGINT) asks the program to stop the work in progress;
// SIGHUP and SIGTERM, or a standard output that can no longer be written, ask it to save
// and end. The handlers only set flags and wake a pipe; the main thread notices, cancels
// what it waits for, and returns. SIGPIPE is ignored, so a closed output is an error
// value, never a sudden death.
#pragma once

#include <atomic>

namespace ostrel::platform {

// Installs the handlers. Called once at start-up, before anything waits.
void installSignalHandlers();

// True from an interruption (or a request to end) until `clearInterrupt`: the flag the
// HTTP client polls as its cancellation.
const std::atomic<bool>& interruptFlag();

bool interruptPending();

// Forgets a Ctrl-C once it has been handled. A request to end is never forgotten.
void clearInterrupt();

// True once the program has been asked to end (SIGHUP, SIGTERM, or `requestEnd`).
bool endRequested();

// Asks the program to end as SIGTERM does; for failures found by the program itself.
void requestEnd();

// Sends the program the interruption a Ctrl-C sends; for tests.
void raiseInterrupt();

}  // namespace ostrel::platform
