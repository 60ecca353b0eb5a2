// Lets unit tests see a failure that would end the run: the message it would
// print comes back as the text of a thrown Failure.
#ifndef CHAFFER_TESTS_FAILURE_H
#define CHAFFER_TESTS_FAILURE_H

#include <functional>
#include <string>

#include "fail/fail.h"

struct Failure {
  std::string message;
};

/// The message that f ends the run with, or "" when it completes.
inline std::string failure_of(const std::function<void()>& f) {
  set_fail_hook([](const std::string& message) { throw Failure{message}; });
  std::string message;
  try {
    f();
  } catch (const Failure& failure) {
    message = failure.message;
  }
  set_fail_hook(nullptr);
  return message;
}

#endif
