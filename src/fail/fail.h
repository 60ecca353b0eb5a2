// The one way a run ends in failure: the message on the error stream, then the
// undo of whatever the run has done on disk, then exit status 1.
//
// Below every other module but the os one, so that the packet, stream and rule
// code can end a run without knowing which program runs it.
#ifndef CHAFFER_FAIL_FAIL_H
#define CHAFFER_FAIL_FAIL_H

#include <functional>
#include <string>

/// The exit status of a run that stopped because the packet itself is damaged
/// (cut short, a broken header, a field too long) and left it exactly as it
/// was: a calling script may hand it to the tosser's own handling of bad
/// packets. Every other failure exits with 1.
constexpr int kStatusDamaged = 2;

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

/// The one place where a failure does not end the run: runs body, and a
/// failure inside it prints nothing, runs no undo (one that is set stays set)
/// and leaves body by an exception, so that destructors run on the way out.
/// Returns the complete message, or "" when body completed. For a program
/// that reads many inputs and must report each one that cannot be read and
/// go on with the next (chaffer-check --stats); whatever body opens it must
/// hold in objects that close it. Never around what the undo protects: the
/// undo is there because a failure there must put the files back; nor around
/// a mapped input, whose loss fails from a signal handler, where nothing may
/// be thrown. Scopes nest and belong to the thread that runs them; a failure
/// belongs to the innermost one, and one outside every scope takes the hook
/// or the normal path.
std::string run_recoverable(const std::function<void()>& body);

#endif
