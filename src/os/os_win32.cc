#include "os/os.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include "os/faults.h"

// Names arrive through main's argv in the ANSI code page, so the A calls see
// them exactly as the C runtime handed them over.

namespace os {

namespace {

// A Windows error with no errno of its own travels in errno above every C
// runtime code, and error_text() asks Windows for its text.
constexpr int kWin32Errors = 0x10000000;

// Sets errno for a failed Windows call, the way the POSIX side would see it.
void set_errno_from(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
      errno = EACCES;
      break;
    // Another program (a mailer still receiving, a virus scanner) has the
    // file open: busy, not forbidden.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EBUSY;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_NOT_SAME_DEVICE:
      errno = EXDEV;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_WRITE_PROTECT:
      errno = EROFS;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      errno = EINVAL;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      errno = EMFILE;
      break;
    case ERROR_INVALID_HANDLE:
      errno = EBADF;
      break;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      errno = EPIPE;
      break;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_IO_DEVICE:
    case ERROR_NOT_READY:
      errno = EIO;
      break;
    default:
      errno = kWin32Errors + static_cast<int>(code & 0xFFFF);
      break;
  }
}

void set_errno_from_last_error() { set_errno_from(GetLastError()); }

HANDLE win_handle(Handle h) { return reinterpret_cast<HANDLE>(_get_osfhandle(h)); }

// WriteFile until all is written: the body of write_all and write_spans.
bool write_whole(Handle h, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Less in a short write of the test build.
    DWORD want = static_cast<DWORD>(WRITE_LENGTH(h, size > 0x40000000 ? 0x40000000 : size));
    DWORD done = 0;
    if (!WriteFile(win_handle(h), p, want, &done, nullptr)) {
      set_errno_from_last_error();
      return false;
    }
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    p += done;
    size -= done;
  }
  return true;
}

// Opened only to look: the link itself rather than its target, a directory
// as well as a file, and a device shows as one. With the right to read its
// security where that is given, for a directory's owner and access list;
// errno is set when it fails.
HANDLE open_to_look(const char* name) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileA(name, READ_CONTROL, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    h = CreateFileA(name, 0, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) set_errno_from_last_error();
  return h;
}

// Wraps a Windows handle in a C runtime descriptor, which is what Handle is.
Handle adopt(HANDLE h, int flags) {
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return kNoHandle;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    int err = errno;
    CloseHandle(h);
    errno = err;
  }
  return fd;
}

}  // namespace

const char* error_text(int err) {
  // The texts chaffer prints on every platform, so that the messages read the
  // same to a sysop on Windows as in the manual. The Windows C runtime has no
  // text at all for some of these ("Unknown error") and words others its own
  // way ("Not enough space", "Improper link").
  static const struct {
    int err;
    const char* text;
  } texts[] = {
      {EPERM, "Operation not permitted"},   {ENOENT, "No such file or directory"},
      {EIO, "Input/output error"},          {EBADF, "Bad file descriptor"},
      {ENOMEM, "Cannot allocate memory"},   {EACCES, "Permission denied"},
      {EBUSY, "Device or resource busy"},   {EEXIST, "File exists"},
      {EXDEV, "Invalid cross-device link"}, {ENOTDIR, "Not a directory"},
      {EISDIR, "Is a directory"},           {EINVAL, "Invalid argument"},
      {EMFILE, "Too many open files"},      {ENOSPC, "No space left on device"},
      {EROFS, "Read-only file system"},     {EPIPE, "Broken pipe"},
      {ENAMETOOLONG, "File name too long"}, {EMSGSIZE, "Message too long"},
      {ENODATA, "No data available"},       {EBADMSG, "Bad message"},
  };
  for (const auto& t : texts)
    if (t.err == err) return t.text;
  if (err >= kWin32Errors) {
    static char text[256];
    DWORD code = static_cast<DWORD>(err - kWin32Errors);
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    // Windows ends its texts with a full stop and a line end, and may break
    // a long one; the message form wants one line and adds its own end.
    while (n > 0 &&
           (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.' || text[n - 1] == ' '))
      --n;
    for (DWORD i = 0; i < n; ++i)
      if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
    if (n == 0)
      std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(code));
    else
      text[n] = '\0';
    return text;
  }
  return std::strerror(err);
}

NameState name_state(const char* name) {
  if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES) return NameState::taken;
  // Only a clear "not there" makes a name free; anything else may hide a file.
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND) return NameState::free;
  set_errno_from(code);
  return NameState::unknown;
}

namespace {

// The process's own user, and whether a SID is one that stands where root
// stands on POSIX: the system itself, or the Administrators group.
bool own_user(PSID sid) {
  static char buffer[256];
  static PSID me = [] {
    HANDLE token = nullptr;
    DWORD n = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return PSID(nullptr);
    bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &n);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid : PSID(nullptr);
  }();
  return me && EqualSid(sid, me);
}

bool like_root(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// A directory's owner and its access for others, from its security
// descriptor, in FileInfo's terms: owner 0 for this user, the system or the
// Administrators (as POSIX gives root's and this user's own id), else the
// last part of the owner's SID; mode 0700, and 077 with it when the access
// list lets anyone else in (or there is none, which lets everyone in).
void directory_access(HANDLE h, FileInfo& info) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD code =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd);
  // One that cannot be read is taken as open to all: what it lets in is
  // not known.
  info.mode = 0777;
  if (code != ERROR_SUCCESS) return;
  info.owner = 0;
  if (owner && IsValidSid(owner) && !own_user(owner) && !like_root(owner)) {
    UCHAR parts = *GetSidSubAuthorityCount(owner);
    DWORD last = parts > 0 ? *GetSidSubAuthority(owner, parts - 1u) : 1;
    info.owner = last == 0 ? 1 : static_cast<unsigned>(last);
  }
  bool others = dacl == nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount && !others; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // An entry for children alone says nothing of the directory itself.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (allowed->Mask == 0 || own_user(sid) || like_root(sid) || (owner && EqualSid(sid, owner)))
      continue;
    others = true;
  }
  LocalFree(sd);
  info.mode = others ? 0777 : 0700;
}

// Fills info from a handle opened on the name itself (a link rather than its
// target); false with errno set.
bool fill_info(HANDLE h, FileInfo& info) {
  info = FileInfo{false, false, false, 0, 0, 0};
  BY_HANDLE_FILE_INFORMATION about;
  bool disk = GetFileType(h) == FILE_TYPE_DISK;
  if (disk && !GetFileInformationByHandle(h, &about)) {
    set_errno_from_last_error();
    return false;
  }
  DWORD attributes = disk ? about.dwFileAttributes : 0;
  if (disk) {
    info.size = static_cast<uint64_t>(about.nFileSizeHigh) << 32 | about.nFileSizeLow;
    info.links = about.nNumberOfLinks;
    info.device = about.dwVolumeSerialNumber;
    info.inode = static_cast<uint64_t>(about.nFileIndexHigh) << 32 | about.nFileIndexLow;
  }
  info.exists = true;
  info.symlink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = disk && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                         FILE_ATTRIBUTE_DEVICE));
  // Windows keeps one bit of permission on a file, "read-only"; it stands
  // for the write bits. A directory's access is its access list.
  info.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (info.directory && !info.symlink) directory_access(h, info);
  return true;
}

}  // namespace

bool stat_name(const char* name, FileInfo& info) {
  info = FileInfo{false, false, false, 0, 0, 0};
  FAIL_IF_INJECTED("stat", name, false);
  HANDLE h = open_to_look(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = fill_info(h, info);
  int err = errno;
  CloseHandle(h);
  errno = err;
  return ok;
}

bool usable_directory(const char* path) {
  FAIL_IF_INJECTED("access", path, false);
  // A link to a directory carries the directory's attribute too.
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    set_errno_from_last_error();
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return false;
  }
  // The read-only attribute means nothing on a directory, and the access
  // list is only settled by trying: the create in it tells.
  return true;
}

std::string directory_of(const char* path) {
  std::string dir = path;
  std::size_t slash = dir.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  // "C:" alone is the drive's current directory, not its root.
  if (slash == 0 || dir[slash - 1] == ':') return dir.substr(0, slash + 1);
  return dir.substr(0, slash);
}

bool writable_file(const char* path) {
  FAIL_IF_INJECTED("access", path, false);
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    set_errno_from_last_error();
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool move_noreplace(const char* from, const char* to) {
  FAIL_IF_INJECTED("move", from, false);
  // No MOVEFILE_REPLACE_EXISTING: an existing target fails the move. No
  // MOVEFILE_COPY_ALLOWED: across volumes it fails too, instead of copying.
  if (MoveFileExA(from, to, 0)) return true;
  set_errno_from_last_error();
  return false;
}

namespace {

// Whether a handle just opened on a name itself is not of the kind wanted:
// a directory, or a plain file (neither a directory nor a device), on a
// disk and no reparse point (ELOOP). Then it is closed and errno says why
// (ENOTDIR, or EINVAL for a file).
bool refused_kind(HANDLE h, bool directory) {
  BY_HANDLE_FILE_INFORMATION about;
  int refused = 0;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &about))
    refused = directory ? ENOTDIR : EINVAL;
  else if (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    refused = ELOOP;
  else if (directory
               ? !(about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
               : (about.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
    refused = directory ? ENOTDIR : EINVAL;
  if (!refused) return false;
  CloseHandle(h);
  errno = refused;
  return true;
}

// Windows refuses to open a directory as a file: a failed open of one says
// what it is (EISDIR), and any other keeps its own error.
bool refused_as_directory(HANDLE h, const char* name) {
  if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return false;
  DWORD attributes = GetFileAttributesA(name);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return true;
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// Opens a plain file for reading; with follow false a reparse point (a
// symbolic link, a junction) is opened as itself and refused on that very
// handle, so that nothing can be put in its place between a look and the
// open.
Handle open_plain(const char* name, bool follow) {
  // FILE_SHARE_DELETE: a failing run moves the original back while this
  // handle on it is still open.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
                      (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (refused_as_directory(h, name)) return kNoHandle;
  if (h != INVALID_HANDLE_VALUE) {
    // A pipe or a device ("CON", "NUL") is no file to read a packet from.
    int refused = GetFileType(h) != FILE_TYPE_DISK ? EINVAL : 0;
    BY_HANDLE_FILE_INFORMATION about;
    if (!refused && !follow && GetFileInformationByHandle(h, &about) &&
        (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      refused = ELOOP;
    if (refused) {
      CloseHandle(h);
      errno = refused;
      return kNoHandle;
    }
  }
  Handle fd = adopt(h, _O_RDONLY);
  NAME_HANDLE(fd, name);
  return fd;
}

}  // namespace

Handle open_read(const char* name) {
  FAIL_IF_INJECTED("open", name, kNoHandle);
  return open_plain(name, true);
}

Handle open_read_nofollow(const char* name) {
  FAIL_IF_INJECTED("open", name, kNoHandle);
  return open_plain(name, false);
}

Handle open_read_any(const char* name) {
  FAIL_IF_INJECTED("open", name, kNoHandle);
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (refused_as_directory(h, name)) return kNoHandle;
  Handle fd = adopt(h, _O_RDONLY);
  NAME_HANDLE(fd, name);
  return fd;
}

Handle create_new(const char* name, unsigned mode) {
  FAIL_IF_INJECTED("create", name, kNoHandle);
  // A read-only original gives a read-only packet; the handle made here may
  // still write it. Nobody else opens a packet that is half written.
  DWORD attributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // FILE_SHARE_DELETE alone: an interrupted run removes the file while this
  // handle is still open.
  HANDLE h =
      CreateFileA(name, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, attributes, nullptr);
  Handle fd = adopt(h, _O_WRONLY);
  NAME_HANDLE(fd, name);
  return fd;
}

long read(Handle h, void* buffer, std::size_t size) {
  FAIL_IF_INJECTED_ON("read", h, -1);
  DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(win_handle(h), buffer, want, &got, nullptr)) return static_cast<long>(got);
  DWORD code = GetLastError();
  if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
  set_errno_from(code);
  return -1;
}

long read_at(Handle h, uint64_t offset, void* buffer, std::size_t size) {
  FAIL_IF_INJECTED_ON("read", h, -1);
  // ReadFile at an offset moves the position of a handle opened for
  // synchronous reads; it is put back, since read() goes on from there.
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(win_handle(h), zero, &position, FILE_CURRENT)) {
    set_errno_from(GetLastError());
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  long result = static_cast<long>(got);
  if (ReadFile(win_handle(h), buffer, want, &got, &at)) {
    result = static_cast<long>(got);
  } else {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) {
      result = 0;
    } else {
      set_errno_from(code);
      result = -1;
    }
  }
  if (!SetFilePointerEx(win_handle(h), position, nullptr, FILE_BEGIN)) {
    set_errno_from(GetLastError());
    return -1;
  }
  return result;
}

bool write_all(Handle h, const void* data, std::size_t size) {
  FAIL_IF_INJECTED_ON("write", h, false);
  return write_whole(h, data, size);
}

bool write_spans(Handle h, const Span* spans, int count) {
  FAIL_IF_INJECTED_ON("write", h, false);
  // WriteFileGather takes only whole pages of an unbuffered file, so the
  // spans go one by one; joined where they touch, they are few and large.
  for (int i = 0; i < count; ++i)
    if (!write_whole(h, spans[i].data, spans[i].size)) return false;
  return true;
}

bool file_size(Handle h, uint64_t& size) {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(win_handle(h), &n)) {
    set_errno_from_last_error();
    return false;
  }
  size = static_cast<uint64_t>(n.QuadPart);
  return true;
}

const unsigned char* map_view(Handle h, uint64_t offset, std::size_t length) {
  FAIL_IF_INJECTED_ON("map", h, nullptr);
  HANDLE mapping = CreateFileMappingA(win_handle(h), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) {
    set_errno_from_last_error();
    return nullptr;
  }
  // The view keeps the mapping alive; its handle is not needed any more.
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                             static_cast<DWORD>(offset & 0xFFFFFFFF), length);
  if (!view) set_errno_from_last_error();
  int err = errno;
  CloseHandle(mapping);
  errno = err;
  return static_cast<const unsigned char*>(view);
}

void unmap_view(const unsigned char* view, std::size_t) { UnmapViewOfFile(view); }

namespace {
void (*g_lost_mapping)() = nullptr;

LONG CALLBACK page_error(EXCEPTION_POINTERS* exception) {
  if (g_lost_mapping && exception->ExceptionRecord->ExceptionCode == EXCEPTION_IN_PAGE_ERROR)
    g_lost_mapping();
  return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

void on_lost_mapping(void (*handler)()) {
  // Windows will not cut a file short while a view of it is mapped, but a
  // file on a network share can still become unreadable under the view.
  static bool watching = false;
  g_lost_mapping = handler;
  if (handler && !watching) watching = AddVectoredExceptionHandler(1, page_error) != nullptr;
}

bool sync(Handle h) {
  FAIL_IF_INJECTED_ON("sync", h, false);
  if (FlushFileBuffers(win_handle(h))) return true;
  set_errno_from_last_error();
  return false;
}

bool sync_parent_dir([[maybe_unused]] const char* path) {
  FAIL_IF_INJECTED("syncdir", ::os::directory_of(path).c_str(), false);
  // Windows gives no ordinary user a call that flushes a directory. NTFS keeps
  // directory entries in its metadata journal, which FlushFileBuffers on the
  // new file has already forced to the disk.
  return true;
}

bool has_sync_file_system() { return false; }

bool sync_file_system(const char*) {
  errno = ENOSYS;
  return false;
}

bool close(Handle h) {
  bool closed = _close(h) == 0;
  FAIL_CLOSE_IF_INJECTED(h, false);
  return closed;
}

bool remove(const char* name) {
  FAIL_IF_INJECTED("remove", name, false);
  if (DeleteFileA(name)) return true;
  DWORD code = GetLastError();
  // Windows will not delete a read-only file, and a read-only packet is the
  // one thing a run must be able to delete: its own temporary copy, or the
  // new packet's own name once the packet path names it too. The attribute is
  // the file's, not the name's, so it goes back on through a handle for the
  // names that stay.
  DWORD attributes = GetFileAttributesA(name);
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY)) {
    HANDLE h = CreateFileA(name, FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      FILE_BASIC_INFO basic{};  // times left zero: unchanged
      basic.FileAttributes = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      bool deleted =
          SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) && DeleteFileA(name);
      code = GetLastError();
      basic.FileAttributes = attributes;
      SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
      CloseHandle(h);
      if (deleted) return true;
    }
  }
  set_errno_from(code);
  return false;
}

void* allocate(std::size_t size) {
  FAIL_IF_INJECTED("alloc", "-", nullptr);
  return std::malloc(size);
}

// Windows has no SIGPIPE nor SIGXFSZ: such writes already fail as errors.
void ignore_write_signals() {}

long long clock_seconds() { return static_cast<long long>(std::time(nullptr)); }

long long tick_ms() { return static_cast<long long>(GetTickCount64()); }

long long thread_cpu_ms() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return -1;
  auto count = [](const FILETIME& f) {
    return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  // In units of 100 ns.
  return (count(kernel) + count(user)) / 10000;
}

LocalTime local_time() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth - 1, t.wDay, t.wDayOfWeek, t.wHour, t.wMinute, t.wSecond};
}

LocalTime utc_time() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  return LocalTime{t.wYear, t.wMonth - 1, t.wDay, t.wDayOfWeek, t.wHour, t.wMinute, t.wSecond};
}

LocalTime local_time_at(long long seconds) {
  auto at = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_s(&tm, &at);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_wday,
                   tm.tm_hour,        tm.tm_min, tm.tm_sec};
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

const char* last_component(const char* path) {
  const char* last = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') last = p + 1;
  if (*last) return last;
  return *path ? path : ".";  // "C:\\" is its own last component
}

bool link_noreplace(const char* from, const char* to) {
  FAIL_IF_INJECTED("link", from, false);
  if (CreateHardLinkA(to, from, nullptr)) return true;
  DWORD code = GetLastError();
  // What FAT and shares without hard links say.
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED)
    errno = ENOSYS;
  else
    set_errno_from(code);
  return false;
}

namespace {
bool file_id(const char* name, BY_HANDLE_FILE_INFORMATION& about) {
  HANDLE h = open_to_look(name);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, &about);
  if (!ok) set_errno_from_last_error();
  int err = errno;
  CloseHandle(h);
  errno = err;
  return ok;
}
}  // namespace

bool same_file(const char* a, const char* b, bool& same) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!file_id(a, ia) || !file_id(b, ib)) return false;
  same = ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
  return true;
}

// A new file already inherits its directory's access list.
bool copy_owner([[maybe_unused]] Handle h, const FileInfo&) {
  FAIL_IF_INJECTED_ON("chown", h, false);
  return true;
}

namespace {
void (*g_interrupt)(int) = nullptr;
CRITICAL_SECTION g_hold;
bool g_registered = false;

BOOL WINAPI console_event(DWORD event) {
  int sig = event == CTRL_C_EVENT       ? SIGINT
            : event == CTRL_BREAK_EVENT ? SIGBREAK
            : event == CTRL_CLOSE_EVENT ? SIGTERM
                                        : 0;
  if (!sig || !g_interrupt) return FALSE;
  // The handler runs in a thread of its own, beside the run: it waits until
  // the run is between two states on disk, and the run waits for it then.
  EnterCriticalSection(&g_hold);
  g_interrupt(sig);
  LeaveCriticalSection(&g_hold);
  return TRUE;
}
}  // namespace

void on_interrupt(void (*handler)(int)) {
  if (!g_registered) {
    InitializeCriticalSection(&g_hold);
    g_registered = SetConsoleCtrlHandler(console_event, TRUE) != 0;
  }
  g_interrupt = handler;
}

void hold_interrupts(bool hold) {
  if (!g_registered) return;
  if (hold)
    EnterCriticalSection(&g_hold);
  else
    LeaveCriticalSection(&g_hold);
}

void end_by_signal(int) {
  // What a console program ended by Ctrl-C exits with.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "Ctrl-C";
    case SIGBREAK:
      return "Ctrl-Break";
    case SIGTERM:
      return "the console closing";
    default:
      return "signal";
  }
}

bool output_shares_errors(bool& terminal) {
  HANDLE out = win_handle(1);
  HANDLE err = win_handle(2);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) return false;
  // A console is one when both are consoles; a file, when both name it.
  DWORD type = GetFileType(out);
  if (type != GetFileType(err)) return false;
  if (type == FILE_TYPE_CHAR) {
    terminal = true;
    return true;
  }
  if (type != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!GetFileInformationByHandle(out, &a) || !GetFileInformationByHandle(err, &b)) return false;
  terminal = false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

void write_error(const char* text) {
  // Raw to the handle, in pieces that end at each line feed, which goes out
  // as CR LF as the C runtime's text streams would write it.
  const Handle h = 2;
  for (const char* p = text; *p;) {
    const char* end = std::strchr(p, '\n');
    std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (n > 0 && !write_whole(h, p, n)) return;
    if (!end) return;
    if (!write_whole(h, "\r\n", 2)) return;
    p = end + 1;
  }
}

bool list_dir(const char* dir, std::vector<std::string>& names) {
  names.clear();
  // As opendir: an empty name is no directory, not the current one.
  if (!*dir) {
    errno = ENOENT;
    return false;
  }
  std::string pattern = dir;
  if (*last_component(dir) != '\0') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // The root of a drive has no "." and "..": when empty, nothing matches.
    if (code == ERROR_FILE_NOT_FOUND) return true;
    set_errno_from(code);
    return false;
  }
  do {
    const char* name = found.cFileName;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.push_back(name);
  } while (FindNextFileA(h, &found));
  DWORD code = GetLastError();
  FindClose(h);
  if (code == ERROR_NO_MORE_FILES) return true;
  set_errno_from(code);
  return false;
}

bool current_dir(std::string& dir) {
  DWORD n = GetCurrentDirectoryA(0, nullptr);
  std::string buffer(n + 1, '\0');
  if (n == 0 || (n = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data())) == 0 ||
      n >= buffer.size()) {
    set_errno_from_last_error();
    return false;
  }
  dir.assign(buffer.data(), n);
  return true;
}

bool own_program(std::string& path) {
  std::string buffer(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      set_errno_from_last_error();
      return false;
    }
    if (n < buffer.size()) {
      path.assign(buffer.data(), n);
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool can_run(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

const char* program_suffix() { return ".exe"; }

char path_list_separator() { return ';'; }

namespace {

// The security of a directory for this process's user alone, as POSIX's mode
// 0700 makes one: its own access list, none taken from the directory it is
// in, with full access for the user and for the system (which stands where
// root does), passed on to what is made in it. Null with errno set when it
// cannot be made.
PSECURITY_DESCRIPTOR private_security() {
  static PSECURITY_DESCRIPTOR sd = [] {
    PSECURITY_DESCRIPTOR made = nullptr;
    HANDLE token = nullptr;
    char buffer[256];
    DWORD n = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return made;
    bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &n);
    CloseHandle(token);
    LPSTR me = nullptr;
    if (!ok || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &me))
      return made;
    std::string sddl = std::string("D:P(A;OICI;FA;;;") + me + ")(A;OICI;FA;;;SY)";
    LocalFree(me);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &made,
                                                              nullptr))
      made = nullptr;
    return made;
  }();
  if (!sd) errno = EACCES;
  return sd;
}

}  // namespace

bool make_dir(const char* name) {
  FAIL_IF_INJECTED("mkdir", name, false);
  SECURITY_ATTRIBUTES security{sizeof security, private_security(), FALSE};
  if (!security.lpSecurityDescriptor) return false;
  if (CreateDirectoryA(name, &security)) return true;
  set_errno_from_last_error();
  return false;
}

Handle open_dir_nofollow(const char* name) {
  FAIL_IF_INJECTED("opendir", name, kNoHandle);
  // No FILE_SHARE_DELETE: while the handle is open nobody may rename or
  // remove the directory, which is how Windows pins it. A reparse point is
  // opened as itself and refused.
  HANDLE h = CreateFileA(name,
                         FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_SUBDIRECTORY |
                             FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return kNoHandle;
  }
  if (refused_kind(h, true)) return kNoHandle;
  Handle fd = adopt(h, _O_RDONLY);
  NAME_HANDLE(fd, name);
  return fd;
}

bool stat_handle(Handle h, FileInfo& info) {
  info = FileInfo{false, false, false, 0, 0, 0};
  HANDLE handle = win_handle(h);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return fill_info(handle, info);
}

bool make_dir_in(Handle dir, const char* name) {
  FAIL_IF_INJECTED("mkdir", name, false);
  PSECURITY_DESCRIPTOR sd = private_security();
  if (!sd) return false;
  // Made below the handle itself, as mkdirat makes it: NtCreateFile's root
  // directory is the one Windows call that takes a directory by its handle.
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (n <= 1) {
    errno = EINVAL;
    return false;
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, wide.data(), n);
  wide.resize(static_cast<std::size_t>(n - 1));
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, win_handle(dir), sd);
  // ntdll is in every process; its import library is not in every MinGW.
  using CreateFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                      PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
  using ToError = ULONG(NTAPI*)(NTSTATUS);
  static const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  static const auto nt_create_file =
      ntdll ? reinterpret_cast<CreateFile>(
                  reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtCreateFile")))
            : nullptr;
  static const auto to_error = ntdll ? reinterpret_cast<ToError>(reinterpret_cast<void (*)()>(
                                           GetProcAddress(ntdll, "RtlNtStatusToDosError")))
                                     : nullptr;
  if (!nt_create_file || !to_error) {
    errno = ENOSYS;
    return false;
  }
  IO_STATUS_BLOCK io;
  HANDLE made = nullptr;
  NTSTATUS status =
      nt_create_file(&made, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io, nullptr,
                     FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) {
    CloseHandle(made);
    return true;
  }
  set_errno_from(to_error(status));
  return false;
}

unsigned user_id() { return 0; }

bool real_path(const char* path, std::string& resolved) {
  // Opened through every link and junction on the way; the system then
  // names the file itself.
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return false;
  }
  std::string buffer(MAX_PATH, '\0');
  DWORD n = 0;
  for (;;) {
    n = GetFinalPathNameByHandleA(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n < buffer.size()) break;
    buffer.resize(n + 1);
  }
  if (n == 0) set_errno_from_last_error();
  int err = errno;
  CloseHandle(h);
  errno = err;
  if (n == 0) return false;
  buffer.resize(n);
  // "\\?\C:\dir" and "\\?\UNC\server\share" as the paths a user writes.
  if (buffer.rfind("\\\\?\\UNC\\", 0) == 0)
    buffer = "\\\\" + buffer.substr(8);
  else if (buffer.rfind("\\\\?\\", 0) == 0)
    buffer = buffer.substr(4);
  resolved = buffer;
  return true;
}

bool remove_dir(const char* name) {
  FAIL_IF_INJECTED("rmdir", name, false);
  if (RemoveDirectoryA(name)) return true;
  set_errno_from_last_error();
  return false;
}

bool move_replace(const char* from, const char* to) {
  FAIL_IF_INJECTED("replace", from, false);
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
  set_errno_from_last_error();
  return false;
}

Handle lock_file(const char* name, long wait_seconds) {
  FAIL_IF_INJECTED("lock", name, kNoHandle);
  // Whoever may write the directory could have put a link or a device
  // there: a reparse point is opened as itself and refused, as is anything
  // but a plain file, on the handle that takes the lock.
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      DWORD attributes = GetFileAttributesA(name);
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ELOOP : EINVAL;
        return kNoHandle;
      }
      SetLastError(ERROR_ACCESS_DENIED);
    }
    set_errno_from_last_error();
    return kNoHandle;
  }
  if (refused_kind(h, false)) return kNoHandle;
  for (long tries = wait_seconds * 10;; --tries) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
      return adopt(h, _O_RDONLY);
    DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION || tries <= 0) {
      CloseHandle(h);
      if (code == ERROR_LOCK_VIOLATION)
        errno = ETIMEDOUT;
      else
        set_errno_from(code);
      return kNoHandle;
    }
    Sleep(100);
  }
}

namespace {
// One argument as the C runtime's command line parser takes it apart again:
// quoted, with the backslashes before a quote doubled.
void append_quoted(std::string& line, const std::string& arg) {
  if (!line.empty()) line += ' ';
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, '\\');
  line += '"';
}
}  // namespace

int run_program(const char* program, const std::vector<std::string>& args, const char* cwd) {
  FAIL_IF_INJECTED("spawn", program, -1);
  std::string line;
  for (const std::string& a : args) append_quoted(line, a);
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd, &start,
                      &process)) {
    set_errno_from_last_error();
    return -1;
  }
  CloseHandle(process.hThread);
  DWORD code = 0;
  bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
               GetExitCodeProcess(process.hProcess, &code);
  if (!ended) set_errno_from_last_error();
  int err = errno;
  CloseHandle(process.hProcess);
  errno = err;
  if (!ended) return -1;
  // What a shell shows for a program that Ctrl-C ended; any other code that
  // is no int (a crash's exception code) as one that no program here exits
  // with.
  if (code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) return 128 + SIGINT;
  return code > 255 ? 255 : static_cast<int>(code);
}

LibraryFunction library_function(const char* library, const char* function) {
  // Only from the system's own directory: never one that lies beside a
  // packet or in the current directory.
  HMODULE module = LoadLibraryExA(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return reinterpret_cast<LibraryFunction>(GetProcAddress(module, function));
}

}  // namespace os
