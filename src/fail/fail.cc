#include "fail/fail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "os/os.h"

namespace {
void (*g_undo)(void*) = nullptr;
void* g_undo_context = nullptr;
void (*g_hook)(const std::string&) = nullptr;
thread_local int g_recoverable = 0;  // the run_recoverable scopes a failure is inside
// Where this thread's lines go while a KeepLines lives; null in the run.
thread_local std::string* g_kept = nullptr;
// Where the last line of standard output stands: nothing printed yet, so
// unknown (another program may have left a shared log in mid-line), closed,
// or left open by a report line.
enum class Line { unknown, closed, open } g_line = Line::unknown;

struct Recovered {
  std::string message;
  int status;
};

[[noreturn]] void end_run(const std::string& message, int status) {
  // Another thread than the run's never ends it: the run meets the failure
  // itself, or is handed it.
  if (g_recoverable > 0 || g_kept) throw Recovered{message, status};
  if (g_hook) {
    g_hook(message);
    std::abort();  // a hook that returns is a bug in a test
  }
  error_line(message);
  if (g_undo) {
    void (*undo)(void*) = g_undo;
    g_undo = nullptr;  // a failure inside the undo must not start it again
    undo(g_undo_context);
  }
  std::exit(status);
}

}  // namespace

void set_fail_undo(void (*undo)(void*), void* context) {
  g_undo = undo;
  g_undo_context = undo ? context : nullptr;
}

void set_fail_hook(void (*hook)(const std::string&)) { g_hook = hook; }

KeepLines::KeepLines() { g_kept = &kept_; }

KeepLines::~KeepLines() { g_kept = nullptr; }

std::string KeepLines::take() {
  std::string lines;
  lines.swap(kept_);
  return lines;
}

void stdout_line_open(bool open) { g_line = open ? Line::open : Line::closed; }

void stdout_line_unknown() { g_line = Line::unknown; }

void error_line(const std::string& text) {
  if (g_kept) {
    *g_kept += text;
    return;
  }
  // Report lines printed so far come first, so a shared log reads in order.
  std::fflush(stdout);
  bool terminal = false;
  if (!text.empty() && text[0] != '\n' && g_line != Line::closed &&
      os::output_shares_errors(terminal) && (g_line == Line::open || !terminal))
    std::fputc('\n', stderr);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  if (!text.empty()) g_line = text.back() == '\n' ? Line::closed : Line::open;
}

void warn(const std::string& text) { error_line(text + "\n"); }

std::string error_of(const std::string& label, int err) {
  return label + ": " + os::error_text(err);
}

void warn_errno(const std::string& label, int err) { warn(error_of(label, err)); }

void warn_in_handler(std::initializer_list<const char*> pieces, int err) {
  for (const char* piece : pieces) os::write_error(piece);
  if (err != 0) {
    os::write_error(": ");
    os::write_error(os::error_text(err));
  }
  os::write_error("\n");
}

void fail_message(const std::string& message) { end_run(message, 1); }

void fail_damaged(const std::string& message) { end_run(message, kStatusDamaged); }

void fail_errno(const std::string& label, int err) { fail_message(error_of(label, err) + "\n"); }

void fail_damaged_errno(const std::string& label, int err) {
  fail_damaged(error_of(label, err) + "\n");
}

void fail_errno(const std::string& label) { fail_errno(label, errno); }

std::string run_recoverable(const std::function<void()>& body, int* status) {
  // Left on every way out, an exception that is no failure included, so that
  // a failure after the scope ends the run again.
  struct Scope {
    Scope() { ++g_recoverable; }
    ~Scope() { --g_recoverable; }
  };
  try {
    Scope scope;
    body();
  } catch (const Recovered& failure) {
    if (status) *status = failure.status;
    return failure.message;
  }
  return "";
}
