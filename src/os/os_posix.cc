#include "os/os.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include "os/faults.h"

namespace os {

const char* error_text(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // From glibc's own table, with no buffer and no locale: safe in the signal
  // handler that undoes a run, as strerror is not. The texts are strerror's
  // in the C locale, the one the programs run in.
  if (const char* text = strerrordesc_np(err)) return text;
#endif
  return std::strerror(err);
}

NameState name_state(const char* name) {
  struct stat st;
  if (::lstat(name, &st) == 0) return NameState::taken;
  // Only a clear "not there" makes a name free; anything else may hide a file.
  return errno == ENOENT ? NameState::free : NameState::unknown;
}

namespace {

void fill_info(const struct stat& st, FileInfo& info) {
  info.size = static_cast<uint64_t>(st.st_size);
  info.links = static_cast<unsigned long>(st.st_nlink);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.exists = true;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.mode = st.st_mode & 0777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
}

}  // namespace

bool stat_name(const char* name, FileInfo& info) {
  struct stat st;
  FAIL_IF_INJECTED("stat", name, false);
  if (::lstat(name, &st) != 0) {
    info = FileInfo{false, false, false, 0, 0, 0};
    return false;
  }
  fill_info(st, info);
  return true;
}

bool usable_directory(const char* path) {
  FAIL_IF_INJECTED("access", path, false);
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // The effective ids, which a create is checked against; root passes
  // anything but a read-only file system.
  return ::faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

std::string directory_of(const char* path) {
  std::string dir = path;
  std::size_t slash = dir.find_last_of("/");
  if (slash == std::string::npos) return ".";
  return dir.substr(0, slash == 0 ? 1 : slash);
}

bool writable_file(const char* path) {
  FAIL_IF_INJECTED("access", path, false);
  return ::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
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
  FAIL_IF_INJECTED("move", from, false);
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

namespace {

// O_NONBLOCK: a FIFO would hold the open until a writer came; the type is
// looked at on the open file, so that nothing can be put in its place between
// a look and the open.
int open_plain(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Handle open_read(const char* name) {
  FAIL_IF_INJECTED("open", name, kNoHandle);
  int fd = open_plain(name, 0);
  NAME_HANDLE(fd, name);
  return fd;
}

Handle open_read_nofollow(const char* name) {
  FAIL_IF_INJECTED("open", name, kNoHandle);
  int fd = open_plain(name, O_NOFOLLOW);
  NAME_HANDLE(fd, name);
  return fd;
}

Handle open_read_any(const char* name) {
  FAIL_IF_INJECTED("open", name, kNoHandle);
  int fd;
  do fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    fd = -1;
  }
  NAME_HANDLE(fd, name);
  return fd;
}

Handle create_new(const char* name, unsigned mode) {
  FAIL_IF_INJECTED("create", name, kNoHandle);
  int fd;
  do fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode & 0777);
  while (fd < 0 && errno == EINTR);
  NAME_HANDLE(fd, name);
  return fd;
}

long read(Handle h, void* buffer, std::size_t size) {
  FAIL_IF_INJECTED_ON("read", h, -1);
  for (;;) {
    ssize_t n = ::read(h, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

long read_at(Handle h, uint64_t offset, void* buffer, std::size_t size) {
  FAIL_IF_INJECTED_ON("read", h, -1);
  for (;;) {
    ssize_t n = ::pread(h, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

namespace {

// write() until all is written: the body of write_all, and how write_spans
// finishes a writev that wrote less than it was asked.
bool write_whole(Handle h, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(h, p, WRITE_LENGTH(h, size));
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

}  // namespace

bool write_all(Handle h, const void* data, std::size_t size) {
  FAIL_IF_INJECTED_ON("write", h, false);
  return write_whole(h, data, size);
}

bool write_spans(Handle h, const Span* spans, int count) {
  FAIL_IF_INJECTED_ON("write", h, false);
  constexpr int kBatch = 1024;  // IOV_MAX on every system chaffer runs on
  struct iovec iov[kBatch];
  while (count > 0) {
    int n = count < kBatch ? count : kBatch;
    std::size_t total = 0;
    for (int i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<void*>(spans[i].data);
      iov[i].iov_len = spans[i].size;
      total += spans[i].size;
    }
    int asked = n;  // fewer, and the last one cut, in a short write of the test build
    SHORTEN_WRITEV(h, spans, iov, asked);
    ssize_t written;
    do written = ::writev(h, iov, asked);
    while (written < 0 && errno == EINTR);
    if (written < 0) return false;
    if (static_cast<std::size_t>(written) < total) {
      // Rare (a signal, a nearly full disk): finish this batch span by span.
      std::size_t skip = static_cast<std::size_t>(written);
      for (int i = 0; i < n; ++i) {
        if (skip >= spans[i].size) {
          skip -= spans[i].size;
          continue;
        }
        const char* p = static_cast<const char*>(spans[i].data) + skip;
        if (!write_whole(h, p, spans[i].size - skip)) return false;
        skip = 0;
      }
    }
    spans += n;
    count -= n;
  }
  return true;
}

bool file_size(Handle h, uint64_t& size) {
  struct stat st;
  if (::fstat(h, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

const unsigned char* map_view(Handle h, uint64_t offset, std::size_t length) {
  FAIL_IF_INJECTED_ON("map", h, nullptr);
  void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, h, static_cast<off_t>(offset));
  if (view == MAP_FAILED) return nullptr;
  ::madvise(view, length, MADV_SEQUENTIAL);
  return static_cast<const unsigned char*>(view);
}

void unmap_view(const unsigned char* view, std::size_t length) {
  ::munmap(const_cast<unsigned char*>(view), length);
}

namespace {
void (*g_lost_mapping)() = nullptr;
extern "C" void bus_error(int) { g_lost_mapping(); }
}  // namespace

void on_lost_mapping(void (*handler)()) {
  g_lost_mapping = handler;
  std::signal(SIGBUS, handler ? bus_error : SIG_DFL);
}

bool sync(Handle h) {
  FAIL_IF_INJECTED_ON("sync", h, false);
  while (::fsync(h) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool sync_parent_dir(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string dir =
      slash ? std::string(path, slash == path ? 1 : static_cast<std::size_t>(slash - path))
            : std::string(".");
  FAIL_IF_INJECTED("syncdir", dir.c_str(), false);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  NAME_HANDLE(fd, dir.c_str());
  bool ok = sync(fd);
  int err = errno;
  ::close(fd);
  FORGET_HANDLE(fd);
  errno = err;
  return ok;
}

bool has_sync_file_system() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

bool sync_file_system([[maybe_unused]] const char* dir) {
#if defined(__linux__)
  FAIL_IF_INJECTED("syncfs", dir, false);
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  NAME_HANDLE(fd, dir);
  bool ok = ::syncfs(fd) == 0;
  int err = errno;
  ::close(fd);
  FORGET_HANDLE(fd);
  errno = err;
  return ok;
#else
  errno = ENOSYS;
  return false;
#endif
}

bool close(Handle h) {
  bool closed = ::close(h) == 0;
  FAIL_CLOSE_IF_INJECTED(h, false);
  return closed;
}

bool remove(const char* name) {
  FAIL_IF_INJECTED("remove", name, false);
  return ::unlink(name) == 0;
}

void* allocate(std::size_t size) {
  FAIL_IF_INJECTED("alloc", "-", nullptr);
  return std::malloc(size);
}

void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
}

long long clock_seconds() { return static_cast<long long>(std::time(nullptr)); }

long long tick_ms() {
  timespec t{};
#ifdef CLOCK_MONOTONIC_COARSE
  // Read in user space, without a system call: the pattern budget asks it
  // every few thousand match starts.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
#else
  clock_gettime(CLOCK_MONOTONIC, &t);
#endif
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

long long thread_cpu_ms() {
  timespec t{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return -1;
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

namespace {
LocalTime broken_down(const std::tm& tm) {
  return LocalTime{tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_wday,
                   tm.tm_hour,        tm.tm_min, tm.tm_sec};
}
}  // namespace

LocalTime local_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return broken_down(tm);
}

LocalTime utc_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return broken_down(tm);
}

LocalTime local_time_at(long long seconds) {
  auto at = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&at, &tm);
  return broken_down(tm);
}

bool is_separator(char c) { return c == '/'; }

const char* last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  if (*last) return last;
  return *path ? path : ".";  // "/" is its own last component
}

bool link_noreplace(const char* from, const char* to) {
  FAIL_IF_INJECTED("link", from, false);
  if (::link(from, to) == 0) return true;
  // What a file system without hard links (FAT, some network shares) says.
  if (errno == EPERM || errno == EOPNOTSUPP) errno = ENOSYS;
  return false;
}

bool same_file(const char* a, const char* b, bool& same) {
  struct stat sa, sb;
  if (::lstat(a, &sa) != 0 || ::lstat(b, &sb) != 0) return false;
  same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return true;
}

bool copy_owner(Handle h, const FileInfo& like) {
  FAIL_IF_INJECTED_ON("chown", h, false);
  struct stat st;
  if (::fstat(h, &st) != 0) return false;
  if (st.st_uid == like.owner && st.st_gid == like.group) return true;
  if (::fchown(h, like.owner, like.group) == 0) return true;
  if (errno != EPERM) return false;
  // Not the superuser: the group alone, where the process is in it.
  if (st.st_gid != like.group && ::fchown(h, static_cast<uid_t>(-1), like.group) != 0 &&
      errno != EPERM)
    return false;
  return true;
}

namespace {
const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
void (*g_interrupt)(int) = nullptr;
extern "C" void interrupted(int sig) { g_interrupt(sig); }

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterrupts) sigaddset(&set, sig);
  return set;
}
}  // namespace

void on_interrupt(void (*handler)(int)) {
  g_interrupt = handler;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler ? interrupted : SIG_DFL;
  // One interruption at a time: the handler may undo the run and must not be
  // entered again by a second signal in the middle of that.
  action.sa_mask = interrupt_set();
  for (int sig : kInterrupts) ::sigaction(sig, &action, nullptr);
}

void hold_interrupts(bool hold) {
  sigset_t set = interrupt_set();
  ::sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void end_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // a signal whose default is to be ignored
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal";
  }
}

bool output_shares_errors(bool& terminal) {
  struct stat out, err;
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  if (out.st_dev != err.st_dev || out.st_ino != err.st_ino) return false;
  terminal = ::isatty(STDOUT_FILENO) == 1;
  return true;
}

void write_error(const char* text) {
  std::size_t size = std::strlen(text);
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool list_dir(const char* dir, std::vector<std::string>& names) {
  names.clear();
  DIR* d = ::opendir(dir);
  if (!d) return false;
  // readdir says nothing of an error but through errno.
  int err;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(d);
    err = errno;
    if (!entry) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.push_back(name);
  }
  ::closedir(d);
  errno = err;
  return err == 0;
}

bool current_dir(std::string& dir) {
  std::string buffer(256, '\0');
  while (!::getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return false;
    buffer.resize(buffer.size() * 2);
  }
  dir = buffer.c_str();
  return true;
}

bool own_program(std::string& path) {
#if defined(__linux__)
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      path.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
#else
  static_cast<void>(path);
  errno = ENOSYS;
  return false;
#endif
}

bool can_run(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

const char* program_suffix() { return ""; }

char path_list_separator() { return ':'; }

bool make_dir(const char* name) {
  FAIL_IF_INJECTED("mkdir", name, false);
  return ::mkdir(name, 0700) == 0;
}

Handle open_dir_nofollow(const char* name) {
  FAIL_IF_INJECTED("opendir", name, kNoHandle);
  int fd;
  do fd = ::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  NAME_HANDLE(fd, name);
  return fd;
}

bool stat_handle(Handle h, FileInfo& info) {
  struct stat st;
  if (::fstat(h, &st) != 0) return false;
  fill_info(st, info);
  return true;
}

bool make_dir_in(Handle dir, const char* name) {
  FAIL_IF_INJECTED("mkdir", name, false);
  return ::mkdirat(dir, name, 0700) == 0;
}

unsigned user_id() { return static_cast<unsigned>(::geteuid()); }

bool real_path(const char* path, std::string& resolved) {
  char* full = ::realpath(path, nullptr);
  if (!full) return false;
  resolved = full;
  std::free(full);
  return true;
}

bool remove_dir(const char* name) {
  FAIL_IF_INJECTED("rmdir", name, false);
  return ::rmdir(name) == 0;
}

bool move_replace(const char* from, const char* to) {
  FAIL_IF_INJECTED("replace", from, false);
  return ::rename(from, to) == 0;
}

Handle lock_file(const char* name, long wait_seconds) {
  FAIL_IF_INJECTED("lock", name, kNoHandle);
  // Read-only is enough for flock, so that a lock file made by root still
  // lets the tosser's user take the lock.
  // Whoever may write the directory could have put a link or a FIFO there:
  // a link would make root create or lock a file elsewhere, and a FIFO would
  // hold the open for ever.
  int fd = open_plain(name, O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) return kNoHandle;
  // Tried every tenth of a second rather than waited for with an alarm, which
  // would take the process's one timer from whatever else may want it.
  for (long tries = wait_seconds * 10;; --tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      NAME_HANDLE(fd, name);
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || tries <= 0) break;
    struct timespec tenth = {0, 100000000};
    ::nanosleep(&tenth, nullptr);
  }
  int err = errno == EWOULDBLOCK ? ETIMEDOUT : errno;
  ::close(fd);
  errno = err;
  return kNoHandle;
}

int run_program(const char* program, const std::vector<std::string>& args, const char* cwd) {
  FAIL_IF_INJECTED("spawn", program, -1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child tells why it could not start the program through a pipe that
  // the program's start closes: nothing read then means it runs.
  int report[2];
  if (::pipe(report) != 0) return -1;
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(report[1], F_SETFD, FD_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = err;
    return -1;
  }
  if (pid == 0) {
    // What this process holds back or ignores is no business of the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGBUS})
      ::signal(sig, SIG_DFL);
    if (::chdir(cwd) == 0) ::execv(program, argv.data());
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    static_cast<void>(ignored);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  do got = ::read(report[0], &err, sizeof err);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (got == static_cast<ssize_t>(sizeof err)) {
    errno = err;
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

LibraryFunction library_function(const char* library, const char* function) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  void* symbol = dlsym(handle, function);
  LibraryFunction f = nullptr;
  // dlsym hands a function out as an object pointer; copied, not cast.
  if (symbol) std::memcpy(&f, &symbol, sizeof f);
  return f;
}

}  // namespace os
