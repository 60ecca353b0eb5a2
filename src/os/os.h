// Every call chaffer makes into the operating system goes through here, so that
// a port replaces os_posix.cc (or os_win32.cc) and nothing else.
//
// Failing calls return false (or -1) and leave the system error code in errno,
// where error_text() turns it into the text of the "label: text" form.
#ifndef CHAFFER_OS_OS_H
#define CHAFFER_OS_OS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace os {

/// A raw, unbuffered file handle; -1 when closed.
using Handle = int;
constexpr Handle kNoHandle = -1;

/// What stat() says of a name, not following a symbolic link.
struct FileInfo {
  bool exists;   ///< false when nothing of that name is there
  bool regular;  ///< a plain file, not a link, directory, FIFO or device
  bool directory;
  unsigned mode;   ///< permission bits (0777 mask); 0666 where the system has none
  unsigned owner;  ///< user and group ids; 0 where the system has none
  unsigned group;
  uint64_t size = 0;        ///< bytes, for a plain file
  unsigned long links = 1;  ///< names the file has; 1 where the system does not count them
  uint64_t device = 0;      ///< with inode, which file it is; 0 where the system has none
  uint64_t inode = 0;
  bool symlink = false;  ///< a symbolic link itself
};

// --------------------------------------------------------------------------
// Names: errors, what is under a name, moving one.

/// The system's text for an error code, as strerror gives it in the C
/// locale. Safe in a signal handler where the C library keeps the texts in a
/// table of its own (glibc) and on Windows, whose texts are chaffer's own.
const char* error_text(int err);

/// Whether a name is there, not following a symbolic link: free only on a
/// clear "no such file"; unknown, with errno set, when the test itself failed.
enum class NameState { free, taken, unknown };
NameState name_state(const char* name);

/// Fills info for name; false with errno set when it cannot be looked at.
bool stat_name(const char* name, FileInfo& info);

/// Whether path is a directory (a symbolic link to one will do) in which the
/// process may make files: false with errno set when it is not there, ENOTDIR
/// when it is something else, EACCES or EROFS when the process may not write
/// in it. Windows has no such test short of making a file: there it tells
/// only that the directory is there.
bool usable_directory(const char* path);

/// The directory that path is in, as the platform separates names: "." for
/// a bare name.
std::string directory_of(const char* path);

/// Whether the process may write the file at path: false with errno set
/// when it is not there or may not be written (the effective ids, as an
/// open checks them; root passes anything but a read-only file system). On
/// Windows only the read-only attribute tells.
bool writable_file(const char* path);

/// Renames from to to, but never replaces: fails with EEXIST when to exists,
/// and with EXDEV across file systems. Never copies.
bool move_noreplace(const char* from, const char* to);

// --------------------------------------------------------------------------
// Files: opening, reading, writing, mapping, bringing to the disk, closing.

/// Opens an existing plain file for reading, as raw bytes, following a
/// symbolic link. Anything else is refused without waiting for it (a FIFO
/// would block the open): EISDIR for a directory, EINVAL for the rest.
Handle open_read(const char* name);

/// The same, but a symbolic link in the last component is refused too
/// (ELOOP): for files in a directory that others may write.
Handle open_read_nofollow(const char* name);

/// Opens a file of the sysop's own for reading (a rule or match file): a
/// plain file, a FIFO, a pipe ("<(make-rules)") or a device, links
/// followed; only a directory is refused (EISDIR). The open of a FIFO waits
/// for its writer, as any reader's does.
Handle open_read_any(const char* name);

/// Creates a new file for writing, as raw bytes, with at most the permission
/// bits in mode; fails with EEXIST when the name is already there.
Handle create_new(const char* name, unsigned mode);

/// Reads up to size bytes; returns the count, 0 at the end of the file, -1 on
/// a failure (interrupted reads are retried).
long read(Handle h, void* buffer, std::size_t size);

/// Reads up to size bytes at offset without moving the file position that
/// read() goes on from; the same results as read().
long read_at(Handle h, uint64_t offset, void* buffer, std::size_t size);

/// Writes all size bytes or fails; a short write with no error is reported as
/// ENOSPC, which is what it means on every file system chaffer meets.
bool write_all(Handle h, const void* data, std::size_t size);

/// A piece of memory to be written.
struct Span {
  const void* data;
  std::size_t size;
};

/// Writes the spans in order, all of them or fails, like write_all.
bool write_spans(Handle h, const Span* spans, int count);

/// The size of an open file.
bool file_size(Handle h, uint64_t& size);

/// Maps length bytes of h from offset (a multiple of 1 MiB) for reading;
/// null with errno set when the system cannot, and ENOSYS where it has no
/// mapping at all, so that the caller reads instead.
const unsigned char* map_view(Handle h, uint64_t offset, std::size_t length);
void unmap_view(const unsigned char* view, std::size_t length);

/// Runs handler when a mapped view can no longer be read because the file
/// shrank under it; the handler must end the process.
void on_lost_mapping(void (*handler)());

/// Pushes a written file's data to the disk.
bool sync(Handle h);

/// Pushes the directory entry of path (its parent directory) to the disk.
bool sync_parent_dir(const char* path);

/// Whether sync_file_system works here (Linux's syncfs): then one call after
/// many files are written stands for a sync of each.
bool has_sync_file_system();

/// Pushes everything written to the file system that holds the directory dir
/// to the disk, data and names; false with errno set (ENOSYS where
/// has_sync_file_system() is false).
bool sync_file_system(const char* dir);

/// Closes h; the handle is gone even when this fails.
bool close(Handle h);

/// Takes the handle out of h, leaving kNoHandle there, and then closes it:
/// a close gives the handle up even when it fails, and an undo or a signal
/// handler that looks at h must never close it a second time (by then the
/// number may be another file's). True when h held none or the close
/// succeeded; false with errno set.
inline bool close_taken(Handle& h) {
  const Handle taken = h;
  h = kNoHandle;
  return taken == kNoHandle || close(taken);
}

/// A handle that the scope owns, closed however the scope ends: for a file
/// that is only read, or one whose failure has already decided the outcome.
/// A close whose result counts goes through close_taken(owned.h) first.
struct OwnedHandle {
  Handle h = kNoHandle;
  OwnedHandle() = default;
  explicit OwnedHandle(Handle handle) : h(handle) {}
  ~OwnedHandle() { close_taken(h); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
};
bool remove(const char* name);

// --------------------------------------------------------------------------
// Memory and the signals that writes raise.

/// Memory that lives until the process ends; null when there is none.
void* allocate(std::size_t size);

/// Broken pipes on standard output and writes over the file size limit
/// become write errors instead of signals that would end the run between two
/// steps.
void ignore_write_signals();

// --------------------------------------------------------------------------
// The clock.

/// Local date and time now, broken down.
struct LocalTime {
  int year;     ///< e.g. 1996
  int month;    ///< 0 to 11
  int day;      ///< 1 to 31
  int weekday;  ///< 0 = Sunday
  int hour, minute, second;
};
LocalTime local_time();

/// The same in UTC, which never goes back an hour.
LocalTime utc_time();

/// Seconds of the calendar clock, to tell when the local time has moved on.
long long clock_seconds();

/// The local date and time at seconds of the calendar clock.
LocalTime local_time_at(long long seconds);

/// Milliseconds of a clock that only goes forward, cheap to read and coarse
/// (it may lag by some milliseconds): it tells when enough time has passed
/// to ask thread_cpu_ms, which costs a system call.
long long tick_ms();

/// Milliseconds of processor time that the calling thread has used, -1
/// where the system cannot tell. It never runs ahead of tick_ms.
long long thread_cpu_ms();

// --------------------------------------------------------------------------
// Paths, links and owners.

/// Whether c separates a path's directories: '/', and on Windows '\\' too
/// (on POSIX a backslash is a byte of a name).
bool is_separator(char c);

/// The last component of a path: what follows its last directory separator;
/// the path itself where nothing follows it, "." for an empty one.
const char* last_component(const char* path);

/// Gives the file from a second name to, never replacing: EEXIST when to is
/// there, ENOSYS where the file system has no such links.
bool link_noreplace(const char* from, const char* to);

/// Whether two names are one file; false with errno set when either cannot be
/// looked at.
bool same_file(const char* a, const char* b, bool& same);

/// Gives a new file the owner and group of like where the process may: all of
/// them as the superuser, the group alone as the owner who is in it. Where it
/// may not, the file keeps the process's own; that is no failure.
bool copy_owner(Handle h, const FileInfo& like);

// --------------------------------------------------------------------------
// Interruptions and the error stream.

/// The interruptions a run must answer: SIGINT, SIGTERM, SIGHUP and SIGQUIT
/// (on Windows Ctrl-C, Ctrl-Break and the console closing, as SIGINT, SIGBREAK
/// and SIGTERM). handler runs in a signal handler, or on Windows in a thread of
/// its own, and may call only what is safe there: close, move_noreplace,
/// remove, write_error, end_by_signal.
void on_interrupt(void (*handler)(int sig));

/// Holds interruptions back while true, so that the steps between two states
/// on disk run whole; on false one that came meanwhile is delivered.
void hold_interrupts(bool hold);

/// Ends the process as signal sig ends it, the way a calling shell sees it.
[[noreturn]] void end_by_signal(int sig);

/// "SIGTERM" and the like; "signal" for one without a name here.
const char* signal_name(int sig);

/// Writes text to the error stream at once, with the line ends the platform's
/// text streams have; safe where handler above may call it.
void write_error(const char* text);

/// Whether standard output and the error stream are one file (a log that a
/// script fills with ">>log 2>&1"): true when they are, with terminal set
/// when that file is a terminal. False when they are not, or cannot be told
/// apart.
bool output_shares_errors(bool& terminal);

// --------------------------------------------------------------------------
// Directories, locks and other programs: what chaffer-inbound and chaffer-recover
// need beyond a run of chaffer.

/// Fills names with the names in the directory dir, without "." and "..", in
/// no particular order; false with errno set when it cannot be read whole.
bool list_dir(const char* dir, std::vector<std::string>& names);

/// The directory that relative paths start from; false with errno set.
bool current_dir(std::string& dir);

/// The full path of this process's own program file; false with errno set
/// where the system does not tell (ENOSYS).
bool own_program(std::string& path);

/// Whether path names a program file that this process may start, following
/// a symbolic link.
bool can_run(const char* path);

/// What the file of a program called name ends with: "" on POSIX, ".exe"
/// on Windows.
const char* program_suffix();

/// What separates the directories of the PATH: ':' on POSIX, ';' on Windows.
char path_list_separator();

/// Creates the directory name for the process's user alone; EEXIST when the
/// name is taken.
bool make_dir(const char* name);

/// Opens the directory name itself for looking at and making names in, never
/// through a symbolic link in its last component (ELOOP; ENOTDIR for anything
/// but a directory). The handle names that directory whatever is renamed or
/// put in its place later.
Handle open_dir_nofollow(const char* name);

/// What stat says of the file or directory open under h.
bool stat_handle(Handle h, FileInfo& info);

/// Creates the directory name in the directory open under dir, for the
/// process's user alone; EEXIST when the name is taken.
bool make_dir_in(Handle dir, const char* name);

/// The user the process acts as; 0 for the superuser, and where the system
/// has no such ids.
unsigned user_id();

/// The path with every symbolic link, "." and ".." taken out; false with
/// errno set when some part of it is not there.
bool real_path(const char* path, std::string& resolved);

/// Removes the directory name, which must be empty.
bool remove_dir(const char* name);

/// Renames from to to in one step, replacing what to names (a file, or an
/// empty directory when from is one); EXDEV across file systems, never a copy.
bool move_replace(const char* from, const char* to);

/// Opens the file name, creating it (readable to all) when it is missing, and
/// takes its lock for this process alone. Never through a symbolic link
/// (ELOOP), and only a plain file (EINVAL for a FIFO, a device, ...), which
/// is opened without waiting for a writer; waiting up to wait_seconds while
/// another process holds it: kNoHandle with ETIMEDOUT when it is still held
/// then. The lock lasts while the handle is open and goes with the process,
/// however that ends. Nothing is ever written to the file.
Handle lock_file(const char* name, long wait_seconds);

/// Runs program (a path; args[0] is what it gets as argv[0]) with the rest
/// of args, in the directory cwd, with this process's environment and
/// standard streams, and waits for it to end: its exit status, or 128 + the
/// signal that ended it (on Windows its exit code, 128 + SIGINT for Ctrl-C,
/// and 255 for a larger code, such as a crash's); -1 with errno set when it
/// could not be started. Standard output must be flushed first.
int run_program(const char* program, const std::vector<std::string>& args, const char* cwd);

/// A function of a shared library that is loaded only when a run needs it
/// (one that costs the start of every run otherwise), looked for in the
/// system's own places by its file name. Null where the library or the
/// function is missing; the library stays loaded.
using LibraryFunction = void (*)();
LibraryFunction library_function(const char* library, const char* function);

}  // namespace os

#endif
