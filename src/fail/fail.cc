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

struct Recovered {
  std::string message;
};
}  // namespace

void set_fail_undo(void (*undo)(void*), void* context) {
  g_undo = undo;
  g_undo_context = undo ? context : nullptr;
}

void set_fail_hook(void (*hook)(const std::string&)) { g_hook = hook; }

void fail_message(const std::string& message) {
  if (g_recoverable > 0) throw Recovered{message};
  if (g_hook) {
    g_hook(message);
    std::abort();  // a hook that returns is a bug in a test
  }
  // Report lines printed so far come first, so a shared log reads in order.
  std::fflush(stdout);
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
  if (g_undo) {
    void (*undo)(void*) = g_undo;
    g_undo = nullptr;  // a failure inside the undo must not start it again
    undo(g_undo_context);
  }
  std::exit(1);
}

void fail_errno(const std::string& label, int err) {
  fail_message(label + ": " + os::error_text(err) + "\n");
}

void fail_errno(const std::string& label) { fail_errno(label, errno); }

std::string run_recoverable(const std::function<void()>& body) {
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
    return failure.message;
  }
  return "";
}
