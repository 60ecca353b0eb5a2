// Every call chaffer makes into the operating system goes through here, so that
// a port replaces os_posix.cc (or os_win32.cc) and nothing else.
//
// Failing calls return false (or -1) and leave the system error code in errno,
// where error_text() turns it into the text of the "label: text" form.
#ifndef CHAFFER_OS_OS_H
#define CHAFFER_OS_OS_H

#include <cstddef>
#include <cstdint>

namespace os {

/// A raw, unbuffered file handle; -1 when closed.
using Handle = int;
constexpr Handle kNoHandle = -1;

/// What stat() says of a name, not following a symbolic link.
struct FileInfo {
  bool exists;      ///< false when nothing of that name is there
  bool regular;     ///< a plain file, not a link, directory, FIFO or device
  bool directory;
  unsigned mode;    ///< permission bits (0777 mask); 0666 where the system has none
};

/// The system's text for an error code, as strerror gives it.
const char* error_text(int err);

/// True when a file, directory or link of that name is there (or cannot be
/// told apart from one because the test itself failed).
bool exists(const char* name);

/// Fills info for name; false with errno set when it cannot be looked at.
bool stat_name(const char* name, FileInfo& info);

/// Renames from to to, but never replaces: fails with EEXIST when to exists,
/// and with EXDEV across file systems. Never copies.
bool move_noreplace(const char* from, const char* to);

/// Opens an existing file for reading, as raw bytes.
Handle open_read(const char* name);

/// Creates a new file for writing, as raw bytes, with at most the permission
/// bits in mode; fails with EEXIST when the name is already there.
Handle create_new(const char* name, unsigned mode);

/// Reads up to size bytes; returns the count, 0 at the end of the file, -1 on
/// a failure (interrupted reads are retried).
long read(Handle h, void* buffer, std::size_t size);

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

/// Closes h; the handle is gone even when this fails.
bool close(Handle h);
bool remove(const char* name);

/// Memory that lives until the process ends; null when there is none.
void* allocate(std::size_t size);

/// Broken pipes on standard output become write errors instead of a signal
/// that would end the run between two steps.
void ignore_broken_pipe();

/// Local date and time now, broken down.
struct LocalTime {
  int year;     ///< e.g. 1996
  int month;    ///< 0 to 11
  int day;      ///< 1 to 31
  int weekday;  ///< 0 = Sunday
  int hour, minute, second;
};
LocalTime local_time();

/// Seconds of the calendar clock, to tell when the local time has moved on.
long long clock_seconds();

}  // namespace os

#endif
