#include "os/os.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#if defined(CHAFFER_FAULTS)
#include "os/faults.h"
#define FAIL_IF_INJECTED(op, result)             \
  do {                                          \
    if (int injected = injected_fault(op)) {    \
      errno = injected;                         \
      return result;                            \
    }                                           \
  } while (0)
#else
#define FAIL_IF_INJECTED(op, result) \
  do {                               \
  } while (0)
#endif

namespace os {

const char* error_text(int err) { return std::strerror(err); }

bool exists(const char* name) {
  struct stat st;
  if (::lstat(name, &st) == 0) return true;
  // Only a clear "not there" makes a name free; anything else may hide a file.
  return errno != ENOENT && errno != ENOTDIR;
}

bool stat_name(const char* name, FileInfo& info) {
  struct stat st;
  FAIL_IF_INJECTED("stat", false);
  if (::lstat(name, &st) != 0) {
    info = FileInfo{false, false, false, 0};
    return false;
  }
  info.exists = true;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.mode = st.st_mode & 0777;
  return true;
}

#if defined(__linux__)
static bool rename_noreplace(const char* from, const char* to) {
#if defined(SYS_renameat2)
  // Called through syscall() because older C libraries lack the wrapper.
  return ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}
#endif

bool move_noreplace(const char* from, const char* to) {
  FAIL_IF_INJECTED("move", false);
#if defined(__linux__)
  if (rename_noreplace(from, to)) return true;
  // Only a file system (or kernel) that does not know the flag falls back.
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // link() refuses an existing target, which a plain rename() would replace.
  if (::link(from, to) != 0) return false;
  if (::unlink(from) != 0) {
    int err = errno;
    ::unlink(to);
    errno = err;
    return false;
  }
  return true;
}

Handle open_read(const char* name) {
  FAIL_IF_INJECTED("open", kNoHandle);
  int fd;
  do fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  return fd;
}

Handle create_new(const char* name, unsigned mode) {
  FAIL_IF_INJECTED("create", kNoHandle);
  int fd;
  do fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode & 0777);
  while (fd < 0 && errno == EINTR);
  return fd;
}

long read(Handle h, void* buffer, std::size_t size) {
  FAIL_IF_INJECTED("read", -1);
  for (;;) {
    ssize_t n = ::read(h, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool write_all(Handle h, const void* data, std::size_t size) {
  FAIL_IF_INJECTED("write", false);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(h, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sync(Handle h) {
  FAIL_IF_INJECTED("sync", false);
  while (::fsync(h) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool sync_parent_dir(const char* path) {
  FAIL_IF_INJECTED("syncdir", false);
  const char* slash = std::strrchr(path, '/');
  std::string dir = slash ? std::string(path, slash == path ? 1 : static_cast<std::size_t>(slash - path))
                          : std::string(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = sync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool close(Handle h) {
  if (::close(h) != 0) return false;
  FAIL_IF_INJECTED("close", false);
  return true;
}

bool remove(const char* name) {
  FAIL_IF_INJECTED("remove", false);
  return ::unlink(name) == 0;
}

void* allocate(std::size_t size) {
  FAIL_IF_INJECTED("alloc", nullptr);
  return std::malloc(size);
}

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

LocalTime local_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_wday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace os
