#include "packet/packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/fail.h"

namespace {

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The input ending inside a message carries no system error of its own;
// "No data available" says what happened better than a stale code would.
[[noreturn]] void unexpected_eof(const Reader& in) {
  fail_errno("\nunexpected eof", in.error ? in.error : ENODATA);
}

std::size_t read_block(Reader& in, void* data, std::size_t size) {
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

// Adds a span, joining it to the last one where the two touch.
void add_span(Writer& out, const void* data, std::size_t size, const char* label) {
  if (size == 0) return;
  if (out.span_count > 0) {
    os::Span& last = out.spans[out.span_count - 1];
    if (static_cast<const unsigned char*>(last.data) + last.size == data) {
      last.size += size;
      return;
    }
  }
  if (out.span_count == Writer::kMaxSpans) flush(out, label);
  out.spans[out.span_count++] = os::Span{data, size};
}

// Copies into the writer's buffer: for bytes that will not stay where they are.
void put(Writer& out, const void* data, std::size_t size, const char* label) {
  // The flush comes first: once copied, the bytes must find a span free.
  if (size > out.capacity - out.used || out.span_count == Writer::kMaxSpans) {
    flush(out, label);
    if (size > out.capacity) {
      add_span(out, data, size, label);
      flush(out, label);
      return;
    }
  }
  unsigned char* at = out.buffer + out.used;
  std::memcpy(at, data, size);
  out.used += size;
  add_span(out, at, size, label);
}

// Points at bytes the reader holds; they stay valid until its next refill,
// which flushes the writer first.
void put_view(Writer& out, const void* data, std::size_t size, const char* label) {
  add_span(out, data, size, label);
}

void put_text(Writer& out, const char* text) {
  put(out, text, std::strlen(text) + 1, "msgtextwrite");
}

// Walks the rest of a body text up to and including its NUL, handing each
// span of the input to sink.
template <typename Sink>
void pass_rest_of_body(Reader& in, Sink sink) {
  for (;;) {
    if (in.pos == in.end && !refill(in)) unexpected_eof(in);
    const unsigned char* start = in.buffer + in.pos;
    std::size_t avail = in.end - in.pos;
    const void* nul = std::memchr(start, 0, avail);
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - start) + 1
                        : avail;
    sink(start, n);
    in.pos += n;
    if (nul) return;
  }
}

// The first chunk of a body: left where it lies when the reader holds it
// whole, copied into msgbuffer when it straddles a refill.
void read_first_chunk(Reader& in, MessageFields& message) {
  const unsigned char* start = in.buffer + in.pos;
  std::size_t n = std::min(in.end - in.pos, kChunkLimit + 1);
  if (const void* nul = std::memchr(start, 0, n)) {
    message.chunk = reinterpret_cast<const char*>(start);
    message.chunk_size = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - start);
    message.more_body = false;
    in.pos += message.chunk_size + 1;
    return;
  }
  if (n == kChunkLimit + 1) {
    message.chunk = reinterpret_cast<const char*>(start);
    message.chunk_size = n;
    message.more_body = true;
    in.pos += n;
    return;
  }
  message.more_body = read_field(message.msgbuffer, kChunkLimit, in);
  message.chunk = message.msgbuffer;
  message.chunk_size = message.more_body ? kChunkLimit + 1 : std::strlen(message.msgbuffer);
}

}  // namespace

PacketDate packet_date(const PacketHeader& h) {
  auto field = [&](int offset) { return static_cast<int16_t>(le16(h.bytes + offset)); };
  return PacketDate{field(4), field(6), field(8), field(10), field(12), field(14)};
}

uint16_t msg_type(const MessageHeader& header) { return le16(header.bytes); }

Reader make_reader(os::Handle handle, unsigned char* buffer, std::size_t capacity) {
  return Reader{handle, buffer, capacity, 0, 0, 0, 0, buffer, false, 0, nullptr};
}

Reader make_mapped_reader(os::Handle handle, unsigned char* buffer, std::size_t capacity) {
  Reader in = make_reader(handle, buffer, capacity);
  uint64_t size = 0;
  if (!os::file_size(handle, size) || size == 0) return in;
  std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(kMapWindow, size));
  const unsigned char* view = os::map_view(handle, 0, length);
  if (!view) return in;  // read() serves where this file cannot be mapped
  in.mapped = true;
  in.size = size;
  in.buffer = view;
  in.end = length;
  return in;
}

Reader memory_reader(const void* data, std::size_t size) {
  auto* bytes = static_cast<const unsigned char*>(data);
  return Reader{os::kNoHandle, bytes, 0, 0, size, 0, 0, nullptr, false, 0, nullptr};
}

void release_reader(Reader& in) {
  if (in.before_refill) flush(*in.before_refill, "msgwrite");
  if (in.mapped && in.buffer) os::unmap_view(in.buffer, in.end);
  in.buffer = nullptr;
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
  return w;
}

Writer memory_writer(std::string& memory, unsigned char* buffer, std::size_t capacity) {
  Writer w = make_writer(os::kNoHandle, buffer, capacity);
  w.memory = &memory;
  return w;
}

uint64_t reader_offset(const Reader& in) { return in.base + in.pos; }

bool refill(Reader& in) {
  if (in.mapped) {
    release_reader(in);  // which flushes the writer first
    if (in.base >= in.size) return false;
    std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(kMapWindow, in.size - in.base));
    in.buffer = os::map_view(in.handle, in.base, length);
    if (!in.buffer) {
      in.error = errno;
      return false;
    }
    in.end = length;
    return true;
  }
  if (in.before_refill) flush(*in.before_refill, "msgwrite");
  in.base += in.end;
  in.pos = in.end = 0;
  if (in.handle == os::kNoHandle) return false;
  long n = os::read(in.handle, in.read_buffer, in.capacity);
  if (n < 0) {
    in.error = errno;
    return false;
  }
  in.end = static_cast<std::size_t>(n);
  return n > 0;
}

void flush(Writer& out, const char* label) {
  if (out.span_count == 0) return;
  int count = out.span_count;
  out.span_count = 0;
  out.used = 0;
  if (out.memory) {
    for (int i = 0; i < count; ++i)
      out.memory->append(static_cast<const char*>(out.spans[i].data), out.spans[i].size);
  } else if (!os::write_spans(out.handle, out.spans, count)) {
    fail_errno(label);
  }
}

bool read_field(char* buffer, std::size_t limit, Reader& in) {
  std::size_t stored = 0;
  for (;;) {
    if (in.pos == in.end && !refill(in)) unexpected_eof(in);
    const unsigned char* start = in.buffer + in.pos;
    std::size_t n = std::min(limit + 1 - stored, in.end - in.pos);
    if (const void* nul = std::memchr(start, 0, n)) {
      n = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - start) + 1;
      std::memcpy(buffer + stored, start, n);
      in.pos += n;
      return false;
    }
    std::memcpy(buffer + stored, start, n);
    in.pos += n;
    stored += n;
    if (stored == limit + 1) return true;
  }
}

PacketHeader copy_packet_header(Reader& in, Writer& out) {
  PacketHeader header;
  if (read_block(in, header.bytes, sizeof header.bytes) < sizeof header.bytes)
    fail_errno("header-read", in.error ? in.error : ENODATA);
  // Written at once, so that a packet path that cannot take even the header
  // says so under its own label, before anything else is done.
  put(out, header.bytes, sizeof header.bytes, "pkt-header-write");
  flush(out, "pkt-header-write");
  return header;
}

bool read_message(Reader& in, MessageFields& message) {
  message.start = reader_offset(in);
  if (read_block(in, message.header.bytes, sizeof message.header.bytes) <
      sizeof message.header.bytes) {
    // A short header is how a packet without its closing zeros ends; a read
    // error is not, or the rest of the mail would be dropped unseen.
    if (in.error) fail_errno("msgheader-read", in.error);
    return false;
  }
  message.more_body = false;
  uint16_t type = msg_type(message.header);
  if (type == 0) return false;
  if (type != 2) {
    // Anything else is damage: cutting the packet short here would toss a
    // part of it as if it were whole.
    char label[96];
    std::snprintf(label, sizeof label, "damaged message header at offset %llu (type 0x%04x)",
                  static_cast<unsigned long long>(message.start), static_cast<unsigned>(type));
    fail_errno(label, EBADMSG);
  }
  if (read_field(message.to_name, kNameLimit, in)) fail_errno("read-to", EMSGSIZE);
  if (read_field(message.from_name, kNameLimit, in)) fail_errno("read-from", EMSGSIZE);
  if (read_field(message.subject, kSubjectLimit, in)) fail_errno("read-subj", EMSGSIZE);
  if (in.pos == in.end && !refill(in)) unexpected_eof(in);
  read_first_chunk(in, message);
  return true;
}

void write_message(Writer& out, Reader& in, MessageFields& message) {
  // A message that the reader still holds whole goes out as it came in,
  // without a copy. That is nearly every message.
  if (message.start >= in.base) {
    if (message.more_body) {
      const unsigned char* rest = in.buffer + in.pos;
      const void* nul = std::memchr(rest, 0, in.end - in.pos);
      if (nul) {
        in.pos = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - in.buffer) + 1;
        message.more_body = false;
      }
    }
    if (!message.more_body) {
      std::size_t from = static_cast<std::size_t>(message.start - in.base);
      put_view(out, in.buffer + from, in.pos - from, "msgwrite");
      return;
    }
  }
  put(out, message.header.bytes, sizeof message.header.bytes, "msgheaderwrite");
  put_text(out, message.to_name);
  put_text(out, message.from_name);
  put_text(out, message.subject);
  if (message.chunk == message.msgbuffer)
    put(out, message.chunk, message.chunk_size, "msgbodywrite");
  else
    put_view(out, message.chunk, message.chunk_size, "msgbodywrite");
  if (!message.more_body) {
    put(out, "", 1, "msgbodywrite");
    return;
  }
  pass_rest_of_body(in, [&](const unsigned char* data, std::size_t size) {
    put_view(out, data, size, "msgbodywrite");
  });
  message.more_body = false;
}

void skip_message(Reader& in, MessageFields& message) {
  if (!message.more_body) return;
  pass_rest_of_body(in, [](const unsigned char*, std::size_t) {});
  message.more_body = false;
}

void write_packet_end(Writer& out) {
  static const unsigned char zeros[2] = {0, 0};
  put(out, zeros, sizeof zeros, "pkt-end-write");
}
