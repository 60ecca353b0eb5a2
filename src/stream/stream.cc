/*
 * Moves bytes block by block from a file or memory to a file or string, copying only where it
 * must. read_bytes drains the block the Reader holds and calls refill once pos reaches end, while
 * put_copy and put_view both end in add_span, which queues pointers until flush writes them.
 * Queued spans may point into the reader's block, so refill and release_reader flush the attached
 * writers before that block is replaced or unmapped. A Writer has no destructor that writes, so
 * its last spans go out only with a final flush.
 */
#include "stream/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fail/fail.h"

namespace {

// Adds a span, joining it to the last one where the two touch.
void add_span(Writer& out, const void* data, std::size_t size, const char* label) {
  if (size == 0) return;
  if (out.span_count > 0) {
    os::Span& last = out.spans[out.span_count - 1];
    // Successive copies lie end to end in the buffer, so 10 bytes and then 5 make one span of 15
    // and take a single slot.
    if (static_cast<const unsigned char*>(last.data) + last.size == data) {
      last.size += size;
      return;
    }
  }
  // Only put_view can meet a full table here, as put_copy empties it beforehand.
  if (out.span_count == Writer::kMaxSpans) flush(out, label);
  out.spans[out.span_count++] = os::Span{data, size};
}

}  // namespace

Reader make_reader(os::Handle handle, unsigned char* buffer, std::size_t capacity) {
  return Reader{ReaderKind::read, handle, buffer,  capacity, 0,      0, 0, 0,
                buffer,           0,      nullptr, nullptr,  nullptr};
}

Reader make_reader_at(os::Handle handle, unsigned char* buffer, std::size_t capacity,
                      uint64_t offset) {
  Reader in = make_reader(handle, buffer, capacity);
  in.kind = ReaderKind::read_at;
  in.base = offset;
  return in;
}

Reader make_mapped_reader(os::Handle handle, unsigned char* buffer, std::size_t capacity) {
  Reader in = make_reader(handle, buffer, capacity);
  uint64_t size = 0;
  // An empty file has nothing to map, so it stays with read(), whose first refill reports the end.
  if (!os::file_size(handle, size) || size == 0) return in;
  std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(kMapWindow, size));
  const unsigned char* view = os::map_view(handle, 0, length);
  if (!view) return in;  // read() serves where this file cannot be mapped
  in.kind = ReaderKind::mapped;
  in.size = size;
  in.buffer = view;
  in.end = length;
  return in;
}

Reader memory_reader(const void* data, std::size_t size) {
  auto* bytes = static_cast<const unsigned char*>(data);
  return Reader{ReaderKind::memory,
                os::kNoHandle,
                bytes,
                0,
                0,
                size,
                0,
                0,
                nullptr,
                0,
                nullptr,
                nullptr,
                nullptr};
}

namespace {

void flush_before_refill(Reader& in) {
  if (in.before_refill) flush(*in.before_refill, "msgwrite");
  if (in.before_refill_too) flush(*in.before_refill_too, "msgwrite");
}

}  // namespace

void release_reader(Reader& in) {
  flush_before_refill(in);
  // in.end is the length of the window, so the unmapping has to come before it is reset.
  if (in.kind == ReaderKind::mapped && in.buffer) os::unmap_view(in.buffer, in.end);
  in.buffer = nullptr;
  // Advancing by end rather than pos skips bytes not yet read, and keeps each window's offset a
  // multiple of kMapWindow.
  in.base += in.end;
  in.pos = in.end = 0;
}

Writer make_writer(os::Handle handle, unsigned char* buffer, std::size_t capacity) {
  Writer w;
  w.handle = handle;
  w.buffer = buffer;
  w.capacity = capacity;
  w.used = 0;
  w.memory = nullptr;
  w.span_count = 0;
  w.label = nullptr;
  return w;
}

Writer memory_writer(std::string& memory, unsigned char* buffer, std::size_t capacity) {
  Writer w = make_writer(os::kNoHandle, buffer, capacity);
  w.memory = &memory;
  return w;
}

uint64_t reader_offset(const Reader& in) { return in.base + in.pos; }

bool refill(Reader& in) {
  switch (in.kind) {
    case ReaderKind::mapped: {
      release_reader(in);  // which flushes the writer first
      // A file of 2.5 MiB is mapped as windows of 1, 1 and 0.5 MiB; then base equals size and the
      // input ends with error untouched.
      if (in.base >= in.size) return false;
      std::size_t length =
          static_cast<std::size_t>(std::min<uint64_t>(kMapWindow, in.size - in.base));
      in.buffer = os::map_view(in.handle, in.base, length);
      if (!in.buffer) {
        in.error = errno;
        return false;
      }
      in.end = length;
      return true;
    }
    case ReaderKind::memory:
    case ReaderKind::read:
    case ReaderKind::read_at:
      break;
  }
  flush_before_refill(in);
  // read_at takes base as its offset, so base must move past the old block before the call.
  in.base += in.end;
  in.pos = in.end = 0;
  if (in.kind == ReaderKind::memory) return false;  // it held everything from the start
  long n = in.kind == ReaderKind::read_at
               ? os::read_at(in.handle, in.base, in.read_buffer, in.capacity)
               : os::read(in.handle, in.read_buffer, in.capacity);
  if (n < 0) {
    in.error = errno;
    return false;
  }
  in.end = static_cast<std::size_t>(n);
  return n > 0;
}

std::size_t read_bytes(Reader& in, void* data, std::size_t size) {
  unsigned char* dst = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < size) {
    if (in.pos == in.end && !refill(in)) break;
    std::size_t n = std::min(size - got, in.end - in.pos);
    std::memcpy(dst + got, in.buffer + in.pos, n);
    in.pos += n;
    got += n;
  }
  return got;
}

void put_copy(Writer& out, const void* data, std::size_t size, const char* label) {
  // The flush comes first: once copied, the bytes must find a span free.
  if (size > out.capacity - out.used || out.span_count == Writer::kMaxSpans) {
    flush(out, label);
    if (size > out.capacity) {
      add_span(out, data, size, label);
      // The caller's bytes may not outlive this call, so a block larger than the whole buffer is
      // written at once instead of staying queued.
      flush(out, label);
      return;
    }
  }
  unsigned char* at = out.buffer + out.used;
  std::memcpy(at, data, size);
  out.used += size;
  add_span(out, at, size, label);
}

void put_view(Writer& out, const void* data, std::size_t size, const char* label) {
  add_span(out, data, size, label);
}

void flush(Writer& out, const char* label) {
  if (out.span_count == 0) return;
  int count = out.span_count;
  // Only the counters are reset here: the spans and the buffer keep their contents, which the
  // write below still reads through count.
  out.span_count = 0;
  out.used = 0;
  if (out.memory) {
    for (int i = 0; i < count; ++i)
      out.memory->append(static_cast<const char*>(out.spans[i].data), out.spans[i].size);
  } else if (!os::write_spans(out.handle, out.spans, count)) {
    // Only bytes of a mapped input can be out of reach of a write: the file
    // was cut short under the mapping, as a lost mapping shows elsewhere.
    if (errno == EFAULT) fail_errno("unexpected eof", EIO);
    fail_errno(out.label ? out.label : label);
  }
}
