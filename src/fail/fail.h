// The one way a run ends in failure: the message on the error stream, then the
// undo of whatever the run has done on disk, then exit status 1.
//
// Below every other module but the os one, so that the packet, stream and rule
// code can end a run without knowing which program runs it.
#ifndef CHAFFER_FAIL_FAIL_H
#define CHAFFER_FAIL_FAIL_H

#include <string>

/// Ends the run with "label: text of err\n", the system-error form.
[[noreturn]] void fail_errno(const std::string& label, int err);

/// The same with the error code current at the call.
[[noreturn]] void fail_errno(const std::string& label);

/// Ends the run with a message that is already complete (line ends included).
[[noreturn]] void fail_message(const std::string& message);

/// What a failure undoes: undo(context) runs after the message and before the
/// exit, once; a failure inside it does not start it again. It may print
/// further messages. A null undo clears it: from then on a failure undoes
/// nothing.
void set_fail_undo(void (*undo)(void* context), void* context);

/// Replaces printing and exiting, for the tests and the fuzzers: the hook gets
/// the complete message and must not return (it throws).
void set_fail_hook(void (*hook)(const std::string& message));

#endif
