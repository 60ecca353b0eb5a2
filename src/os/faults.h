// Fault injection for the test build of chaffer (CHAFFER_FAULTS defined): the
// environment variable CHAFFER_FAULT="op:n:ERRNO" makes the n-th call of op
// fail with that error, e.g. "write:2:ENOSPC"; several, comma-separated, may
// be given. The ops are the names FAIL_IF_INJECTED uses in the os module.
// CHAFFER_FAULT_COUNTS=PATH makes the process write, as it exits, one line
// "op calls" for each op it called, so that a test can make every call of a
// run fail in turn and knows when it has tried them all.
// The build that sysops run has none of this: FAIL_IF_INJECTED is empty there.
#ifndef CHAFFER_OS_FAULTS_H
#define CHAFFER_OS_FAULTS_H

namespace os {

/// 0, or the error code with which this call of op must fail.
int injected_fault(const char* op);

}  // namespace os

// Placed first in each os call: in the test build, fails the call as planned
// with errno set and result returned; elsewhere nothing at all.
#if defined(CHAFFER_FAULTS)
#define FAIL_IF_INJECTED(op, result)                 \
  do {                                              \
    if (int injected = ::os::injected_fault(op)) {  \
      errno = injected;                             \
      return result;                                \
    }                                               \
  } while (0)
#else
#define FAIL_IF_INJECTED(op, result) \
  do {                               \
  } while (0)
#endif

#endif
