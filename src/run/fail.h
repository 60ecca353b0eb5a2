// The one way a run ends in failure: the message on the error stream, then the
// undo of whatever the run has done on disk, then exit status 1.
#ifndef CHAFFER_RUN_FAIL_H
#define CHAFFER_RUN_FAIL_H

#include <string>

/// Ends the run with "label: text of err\n", the system-error form.
[[noreturn]] void fail_errno(const std::string& label, int err);

/// The same with the error code current at the call.
[[noreturn]] void fail_errno(const std::string& label);

/// Ends the run with a message that is already complete (line ends included).
[[noreturn]] void fail_message(const std::string& message);

/// Runs after the message and before the exit: the program entry puts the
/// original packet back from here. It may print further messages.
void set_fail_undo(void (*undo)());

/// Replaces printing and exiting, for the tests and the fuzzers: the hook gets
/// the complete message and must not return (it throws).
void set_fail_hook(void (*hook)(const std::string& message));

#endif
