// The one way a run ends in failure: the message on the error stream, then the
// undo of whatever the run has done on disk, then exit status 1 (2 for a
// damaged packet).
//
// Below every other module but the os one, so that the packet, stream and rule
// code can end a run without knowing which program runs it.
#ifndef CHAFFER_FAIL_FAIL_H
#define CHAFFER_FAIL_FAIL_H

#include <functional>
#include <initializer_list>
#include <string>

/// The exit status of a run that stopped because the packet itself is damaged
/// (cut short, a broken header, a field too long) and left it exactly as it
/// was: a calling script may hand it to the tosser's own handling of bad
/// packets. Every other failure exits with 1.
constexpr int kStatusDamaged = 2;

/// "label: text of err", the system-error form, without a line end.
std::string error_of(const std::string& label, int err);

/// Ends the run with "label: text of err\n", the system-error form.
[[noreturn]] void fail_errno(const std::string& label, int err);

/// The same with the error code current at the call.
[[noreturn]] void fail_errno(const std::string& label);

/// Ends the run with a message that is already complete (line ends included).
[[noreturn]] void fail_message(const std::string& message);

/// The same for a failure that the packet's own bytes make, which leaves it
/// as it was: exit status kStatusDamaged. Only for content; a failed read,
/// a file that changes under the run and the like go through the others.
[[noreturn]] void fail_damaged(const std::string& message);
[[noreturn]] void fail_damaged_errno(const std::string& label, int err);

/// Puts text (line ends included) on the error stream, after whatever the
/// report has printed: stdout is flushed first and, where the two streams
/// are one file, the text begins on a line of its own. Report lines end
/// without a line end, so in a log filled with ">>log 2>&1" the text takes
/// one first, unless it begins with one: after a line that this process left
/// open (see stdout_line_open), and, before it has printed anything, where
/// the file is no terminal (the last run's line may still be open there).
void error_line(const std::string& text);

/// A line for the sysop that does not end the run (text without its line
/// end), through error_line.
void warn(const std::string& text);

/// The same in the system-error form, "label: text of err".
void warn_errno(const std::string& label, int err);

/// The same from a signal handler, where nothing may allocate: the pieces
/// in turn, then ": " and the text of err unless err is 0, and a line end,
/// straight to the error stream (os::write_error). The report lines go to
/// standard output through a buffer that the handler cannot flush, so no
/// line end is put before them.
void warn_in_handler(std::initializer_list<const char*> pieces, int err = 0);

/// For a thread that is not the run's: while one lives, error_line and warn
/// in its thread keep their text instead of printing it, and a failure
/// outside every run_recoverable scope leaves by the exception all the same
/// (the thread's body must catch everything). The error stream, the line
/// state that error_line keeps for it and the undo are the run's alone, so
/// that two threads never write them at once; take() hands what was kept
/// (line ends included) to the run, which prints it with error_line where it
/// would have met it itself. One a thread at a time.
class KeepLines {
 public:
  KeepLines();
  ~KeepLines();
  KeepLines(const KeepLines&) = delete;
  KeepLines& operator=(const KeepLines&) = delete;
  /// What was kept since the last take, and nothing kept from then on.
  std::string take();

 private:
  std::string kept_;
};

/// Tells error_line whether the last thing printed on standard output left
/// its line open (it ended in anything but a line end).
void stdout_line_open(bool open);

/// Tells error_line that another program has written to standard output
/// since (a child that shares it): where its last line stands is unknown
/// again, as before anything was printed.
void stdout_line_unknown();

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
/// or the normal path. Where status is given, it gets the exit status that
/// the failure would have ended the run with (1, or kStatusDamaged).
std::string run_recoverable(const std::function<void()>& body, int* status = nullptr);

#endif
