// The byte stream under the packet and the rule file: a Reader that reads a
// file through a buffer or a mapped window of it, or bytes in memory, and a
// Writer that gathers what is to be written as spans.
//
// A Reader's bytes stay put until its next refill, so that a Writer may point
// at them instead of copying them; a reader whose bytes a writer points at
// names that writer in before_refill (and a second one in before_refill_too),
// and every refill flushes it first.
//
// Reading reports its failures (refill returns false and keeps the errno);
// writing ends the run through fail.h with the label it is given.
#ifndef CHAFFER_STREAM_STREAM_H
#define CHAFFER_STREAM_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/os.h"

struct Writer;

/// Where a Reader's bytes come from.
enum class ReaderKind {
  read,     ///< read() into read_buffer
  read_at,  ///< the same at the reader's own offset: the handle's stays where it is
  mapped,   ///< mapped windows of kMapWindow bytes
  memory,   ///< bytes in memory, all held from the start
};

struct Reader {
  ReaderKind kind;
  os::Handle handle;            ///< kNoHandle for memory
  const unsigned char* buffer;  ///< the bytes held: read_buffer, the window, or the memory
  std::size_t capacity;         ///< of read_buffer
  std::size_t pos;              ///< next byte to hand out
  std::size_t end;              ///< bytes held in buffer
  uint64_t base;                ///< offset in the input of buffer[0]
  int error;                    ///< errno of a failed read; 0 when the input simply ended
  unsigned char* read_buffer;   ///< where read() puts the bytes (kind read only)
  uint64_t size;                ///< the file's size (kind mapped only)
  Writer* before_refill;        ///< flushed before the bytes it may point at go away
  Writer* before_refill_too;    ///< a second such writer (the quarantine's), or null
  /// The input's name as a failure shows it (shown_name), or null: what is
  /// wrong with the bytes read is said of the file they came from.
  const char* name = nullptr;
};

/// Writing to a file, or to a string (memory set), gathered as spans: copies
/// in buffer, and bytes that stay where the reader holds them.
struct Writer {
  static constexpr int kMaxSpans = 1024;
  os::Handle handle;
  unsigned char* buffer;
  std::size_t capacity;
  std::size_t used;
  std::string* memory;
  os::Span spans[kMaxSpans];
  int span_count;
  /// Null, or the label of every failure of this writer, whatever the caller
  /// passes: a file beside the packet (the quarantine) fails under its own
  /// name, not under the packet code's labels.
  const char* label;
};

constexpr std::size_t kStreamBuffer = 256 * 1024;
constexpr std::size_t kMapWindow = 1024 * 1024;

/// Reads the file through buffer with read().
Reader make_reader(os::Handle handle, unsigned char* buffer, std::size_t capacity);
/// The same at offsets of its own, from offset on, for a second reader of a
/// file that another reads through the same handle.
Reader make_reader_at(os::Handle handle, unsigned char* buffer, std::size_t capacity,
                      uint64_t offset = 0);
/// Maps the file window by window where the system can; reads through
/// buffer where it cannot.
Reader make_mapped_reader(os::Handle handle, unsigned char* buffer, std::size_t capacity);
Reader memory_reader(const void* data, std::size_t size);
/// Flushes the writers that point into the reader, then gives up what the
/// reader holds (its mapped window).
void release_reader(Reader& in);
Writer make_writer(os::Handle handle, unsigned char* buffer, std::size_t capacity);
Writer memory_writer(std::string& memory, unsigned char* buffer, std::size_t capacity);

/// Replaces the consumed bytes with the next block of the input. False at the
/// end of the input or on a failed read or map, which leaves its errno in
/// error; never ends the run itself, except through the flush of
/// before_refill ("msgwrite") or before_refill_too (its own label).
bool refill(Reader& in);

/// Offset in the input of the next byte to be read.
uint64_t reader_offset(const Reader& in);

/// Copies up to size bytes out of the input; fewer only where it ends or a
/// read fails (see error).
std::size_t read_bytes(Reader& in, void* data, std::size_t size);

/// Copies the bytes into the writer: for bytes that will not stay where they
/// are. A flush that this needs and that fails ends the run with label.
void put_copy(Writer& out, const void* data, std::size_t size, const char* label);

/// Points at bytes that the reader holds; they stay valid until its next
/// refill, which flushes the writer first.
void put_view(Writer& out, const void* data, std::size_t size, const char* label);

/// Writes out what the writer holds; a failure ends the run with label.
void flush(Writer& out, const char* label);

#endif
