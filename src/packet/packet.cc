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

void write_out(Writer& out, const void* data, std::size_t size, const char* label) {
  if (out.memory) {
    out.memory->append(static_cast<const char*>(data), size);
  } else if (!os::write_all(out.handle, data, size)) {
    fail_errno(label);
  }
}

void put(Writer& out, const void* data, std::size_t size, const char* label) {
  if (size <= out.capacity - out.used) {
    std::memcpy(out.buffer + out.used, data, size);
    out.used += size;
    return;
  }
  flush(out, label);
  if (size >= out.capacity) {
    write_out(out, data, size, label);
    return;
  }
  std::memcpy(out.buffer, data, size);
  out.used = size;
}

void put_text(Writer& out, const char* text) {
  put(out, text, std::strlen(text) + 1, "msgtextwrite");
}

// Walks the rest of a body text up to and including its NUL, handing each
// span of the input buffer to sink. Long bodies never pass through msgbuffer.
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

}  // namespace

PacketDate packet_date(const PacketHeader& h) {
  auto field = [&](int offset) { return static_cast<int16_t>(le16(h.bytes + offset)); };
  return PacketDate{field(4), field(6), field(8), field(10), field(12), field(14)};
}

uint16_t msg_type(const MessageHeader& header) { return le16(header.bytes); }

Reader make_reader(os::Handle handle, unsigned char* buffer, std::size_t capacity) {
  return Reader{handle, buffer, capacity, 0, 0, 0, 0};
}

Reader memory_reader(const void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  return Reader{os::kNoHandle, bytes, size, 0, size, 0, 0};
}

Writer make_writer(os::Handle handle, unsigned char* buffer, std::size_t capacity) {
  return Writer{handle, buffer, capacity, 0, nullptr};
}

Writer memory_writer(std::string& memory, unsigned char* buffer, std::size_t capacity) {
  return Writer{os::kNoHandle, buffer, capacity, 0, &memory};
}

uint64_t reader_offset(const Reader& in) { return in.base + in.pos; }

bool refill(Reader& in) {
  in.base += in.end;
  in.pos = in.end = 0;
  if (in.handle == os::kNoHandle) return false;
  long n = os::read(in.handle, in.buffer, in.capacity);
  if (n < 0) {
    in.error = errno;
    return false;
  }
  in.end = static_cast<std::size_t>(n);
  return n > 0;
}

void flush(Writer& out, const char* label) {
  if (out.used == 0) return;
  std::size_t used = out.used;
  out.used = 0;
  write_out(out, out.buffer, used, label);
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
  put(out, header.bytes, sizeof header.bytes, "pkt-header-write");
  return header;
}

bool read_message(Reader& in, MessageFields& message) {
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
                  static_cast<unsigned long long>(reader_offset(in) - sizeof message.header.bytes),
                  static_cast<unsigned>(type));
    fail_errno(label, EBADMSG);
  }
  if (read_field(message.to_name, kNameLimit, in)) fail_errno("read-to", EMSGSIZE);
  if (read_field(message.from_name, kNameLimit, in)) fail_errno("read-from", EMSGSIZE);
  if (read_field(message.subject, kSubjectLimit, in)) fail_errno("read-subj", EMSGSIZE);
  message.more_body = read_field(message.msgbuffer, kChunkLimit, in);
  return true;
}

void write_message(Writer& out, Reader& in, MessageFields& message) {
  put(out, message.header.bytes, sizeof message.header.bytes, "msgheaderwrite");
  put_text(out, message.to_name);
  put_text(out, message.from_name);
  put_text(out, message.subject);
  if (!message.more_body) {
    put(out, message.msgbuffer, std::strlen(message.msgbuffer) + 1, "msgbodywrite");
    return;
  }
  put(out, message.msgbuffer, kChunkLimit + 1, "msgbodywrite");
  pass_rest_of_body(in, [&](const unsigned char* data, std::size_t size) {
    put(out, data, size, "msgbodywrite");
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
