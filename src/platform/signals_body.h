// What the shared interruption flags need from each system's body, and what the bodies'
// handlers call; for src/platform/signals*.cc only.
#pragma once

namespace ostrel::platform {

// Sets the flags (with `end`, the request to end too) and wakes every wait. Safe inside
// a signal handler.
void noteInterrupt(bool end);

// Makes every wait of the program return; safe inside a signal handler.
void wakeWaits();

// Undoes the wakes made so far, so that the next wait waits.
void forgetWakes();

}  // namespace ostrel::platform
