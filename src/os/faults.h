// Fault injection for the test build of chaffer, chaffer_faults (CHAFFER_FAULTS
// defined). The build that sysops run has none of this: every macro below is
// empty there, and no file name is remembered.
//
// CHAFFER_FAULT holds one or more plans, comma-separated:
//
//   OP:FILE:ERRNO       the first call of OP about FILE fails with ERRNO
//   OP:FILE:N:ERRNO     its N-th call (counted from 1) does
//   write:FILE:short    every write syscall on FILE writes only a part of what
//                       it is asked: the cut moves in turn over the places
//                       where the spans it gathers meet (and a byte either
//                       side) and the middle of each span; a syscall asked
//                       for one byte writes it
//   write:FILE:N:short  the same for the syscalls of the N-th write call only
//   short=C1/C2/...     in place of "short": the first syscall of each such
//                       call writes at most C1 bytes, the second at most C2,
//                       and so on, the rest all they are asked
// The write syscalls are writev() and write() in os_posix.cc (a writev cut
// short is finished span by span with write()), WriteFile in os_win32.cc.
//
// e.g. "write:in.pkt:2:ENOSPC" or "sync:in.pkt:EIO,move:TAA.AAA:EBUSY". FILE is
// the last component of the path the call is about, as the program was given it
// ("in.pkt" for "mail/in.pkt"), or "*" for any file; with "*", N counts the
// calls of OP about every file. "*SUFFIX" is any file whose name ends in
// SUFFIX, for a name that a run makes up as it goes ("*-in.pkt" for the
// quarantine packet of in.pkt, whose name begins with the time); N counts
// the calls about all of them. ERRNO is one of ENOSPC, EIO, EACCES, ENOMEM,
// EXDEV, EEXIST, EPERM, EROFS, EBUSY, ENOENT, EINVAL, ENOSYS and (not on
// Windows) EDQUOT. A plan that does not parse, an unknown error name, "short"
// for an op other than write, or a FILE of digits only (a plan of the old
// "op:n:ERRNO" form) ends the process at its first call with an injection
// point, with a message and status 125, before the run has touched anything: a
// mistyped plan must not pass for one that never fired. A failing call fails
// before it does anything (close: after the real close, which gives the handle
// up all the same).
//
// The ops, and the file each is about:
//   stat     the name looked at (stat_name)
//   access   the directory looked at (usable_directory): "access:q:EACCES"
//   move     the source: "move:in.pkt" moves the packet aside,
//            "move:TAA.AAA" moves it back
//   open     the file opened for reading (open_read, open_read_nofollow): the rule file, then
//            the original under its temporary name
//   create   the new file (create_new)
//   read, write, map, sync, close
//            the file open under the handle, as its open or create named it;
//            "?" for a handle that neither opened. write is write_all and
//            write_spans alike: a call, however many syscalls it makes.
//   syncdir  the directory whose entry sync_parent_dir pushes: its last
//            component, "." for the working directory. The sync inside it
//            (POSIX only) is about the same directory: "sync:." fails it.
//   remove   the name removed
//   link     the name the file has (link_noreplace): the new packet's own
//   chown    the file open under the handle (copy_owner)
//   alloc    no file: its file is "-" ("alloc:-:ENOMEM" or "alloc:*:ENOMEM")
// and those of chaffer-inbound alone:
//   mkdir, rmdir   the directory made or removed
//   opendir  the directory opened as a handle (open_dir_nofollow)
//   replace  the source of move_replace
//   lock     the lock file
//   spawn    the program started ("spawn:chaffer")
// Every other call of the os module (name_state, file_size, stat_handle,
// list_dir, unmap_view and the like) has no injection point.
//
// CHAFFER_FAULT_COUNTS=PATH makes the process write, as it exits, one line
// "op file calls" for each op and file it called, e.g. "close r.cfg 1", and a
// line "short-write file syscalls" for each file whose write syscalls a short
// plan cut, so that a test can make every call of a run fail in turn and
// knows when it has tried them all. (A file name with a blank in it would
// make its line ambiguous; the tests give none.)
#ifndef CHAFFER_OS_FAULTS_H
#define CHAFFER_OS_FAULTS_H

#include <cstddef>
#include <string>

#include "os/os.h"

namespace os {

/// 0, or the error code with which this call of op about path must fail.
int injected_fault(const char* op, const char* path);

/// The same for a call about the file open under h.
int injected_fault_on(const char* op, Handle h);

/// The close of h: its fault, and h's name forgotten.
int injected_close_fault(Handle h);

/// Remembers path as the file open under h (nothing for kNoHandle), and
/// forgets it again.
void name_handle(Handle h, const char* path);
void forget_handle(Handle h);

/// How many of the size bytes a write syscall on h is asked to write: size,
/// or fewer (never 0) where a short write is planned. pieces are the count
/// spans that the syscall gathers, which place the cuts; null for a plain
/// write, which is one span of size.
std::size_t short_write_length(Handle h, const Span* pieces, int count, std::size_t size);

/// Replaces the plans of CHAFFER_FAULT, and starts every count afresh: for
/// tests that link the faults library into themselves.
void plan_faults(const char* plans);

/// How many calls of op about file this process made (with the file as FILE
/// names it), or for op "short-write" how many syscalls a short plan cut.
long fault_count(const char* op, const char* file);

}  // namespace os

// Placed first in each os call: in the test build, fails the call as planned
// with errno set and result returned; elsewhere nothing at all. The _ON form is
// for calls about an open handle.
#if defined(CHAFFER_FAULTS)
#define FAIL_IF_INJECTED_WITH(check, result) \
  do {                                       \
    if (int injected = (check)) {            \
      errno = injected;                      \
      return result;                         \
    }                                        \
  } while (0)
#define FAIL_IF_INJECTED(op, path, result) \
  FAIL_IF_INJECTED_WITH(::os::injected_fault(op, path), result)
#define FAIL_IF_INJECTED_ON(op, handle, result) \
  FAIL_IF_INJECTED_WITH(::os::injected_fault_on(op, handle), result)
// After the real close: the handle is forgotten whether or not it fails.
#define FAIL_CLOSE_IF_INJECTED(handle, result) \
  FAIL_IF_INJECTED_WITH(::os::injected_close_fault(handle), result)
#define NAME_HANDLE(handle, path) ::os::name_handle(handle, path)
#define FORGET_HANDLE(handle) ::os::forget_handle(handle)
// The length a write syscall asks for: size, but less in a short write.
#define WRITE_LENGTH(handle, size) ::os::short_write_length(handle, nullptr, 0, size)
// Cuts the iovecs of a writev, made from spans, down to a planned short write:
// count becomes the number of them that the syscall is given.
#define SHORTEN_WRITEV(handle, spans, iov, count)                                              \
  do {                                                                                         \
    std::size_t fault_asked = 0;                                                               \
    for (int fault_i = 0; fault_i < (count); ++fault_i) fault_asked += (iov)[fault_i].iov_len; \
    std::size_t fault_left = ::os::short_write_length(handle, spans, count, fault_asked);      \
    if (fault_left == fault_asked) break;                                                      \
    int fault_kept = 0;                                                                        \
    while (fault_left > (iov)[fault_kept].iov_len) fault_left -= (iov)[fault_kept++].iov_len;  \
    (iov)[fault_kept].iov_len = fault_left;                                                    \
    (count) = fault_kept + 1;                                                                  \
  } while (0)
#else
#define FAIL_IF_INJECTED(op, path, result) \
  do {                                     \
  } while (0)
#define FAIL_IF_INJECTED_ON(op, handle, result) \
  do {                                          \
  } while (0)
#define FAIL_CLOSE_IF_INJECTED(handle, result) \
  do {                                         \
  } while (0)
#define NAME_HANDLE(handle, path) \
  do {                            \
  } while (0)
#define FORGET_HANDLE(handle) \
  do {                        \
  } while (0)
#define WRITE_LENGTH(handle, size) (size)
#define SHORTEN_WRITEV(handle, spans, iov, count) \
  do {                                            \
  } while (0)
#endif

#endif
