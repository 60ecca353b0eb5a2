#include "packet/packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fail/fail.h"

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// "in.pkt: label", so that in a log of many runs the failure names its packet.
std::string named(const Reader& in, const std::string& label) {
  return in.name ? std::string(in.name) + ": " + label : label;
}

// What the packet's own bytes make: the packet stays as it was, and a script
// may hand it to the tosser's own handling of bad packets.
[[noreturn]] void damaged(const Reader& in, const std::string& label, int err) {
  fail_damaged_errno(named(in, label), err);
}

// A failed read is no damage: the same bytes may read well the next time.
[[noreturn]] void cut_short(const Reader& in, const char* label) {
  if (in.error) fail_errno(named(in, label), in.error);
  // The input ending inside a message carries no system error of its own;
  // "No data available" says what happened better than a stale code would.
  damaged(in, label, ENODATA);
}

[[noreturn]] void unexpected_eof(const Reader& in) { cut_short(in, "unexpected eof"); }

void put_text(Writer& out, const char* text) {
  put_copy(out, text, std::strlen(text) + 1, "msgtextwrite");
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
    std::size_t n =
        nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - start) + 1 : avail;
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
  if (read_bytes(in, header.bytes, sizeof header.bytes) < sizeof header.bytes)
    cut_short(in, "header-read");
  // Written at once, so that a packet path that cannot take even the header
  // says so under its own label, before anything else is done.
  put_copy(out, header.bytes, sizeof header.bytes, "pkt-header-write");
  flush(out, "pkt-header-write");
  return header;
}

PacketHeader skip_packet_header(Reader& in) {
  PacketHeader header;
  if (read_bytes(in, header.bytes, sizeof header.bytes) < sizeof header.bytes)
    cut_short(in, "header-read");
  return header;
}

void put_packet_header(Writer& out, const PacketHeader& header, const char* label) {
  put_copy(out, header.bytes, sizeof header.bytes, label);
}

namespace {

[[noreturn]] void bad_message_type(Reader& in, uint64_t offset, uint16_t type) {
  char label[96];
  std::snprintf(label, sizeof label, "damaged message header at offset %llu (type 0x%04x)",
                static_cast<unsigned long long>(offset), static_cast<unsigned>(type));
  damaged(in, label, EBADMSG);
}

}  // namespace

void check_first_message(Reader& in) {
  // Looked at where the reader holds it; at a block's edge (or the file's
  // end) the first read_message decides as before.
  if (in.pos == in.end && !refill(in)) return;
  if (in.end - in.pos < 2) return;
  const uint16_t type = le16(in.buffer + in.pos);
  if (type != 0 && type != 2) bad_message_type(in, reader_offset(in), type);
}

bool read_message(Reader& in, MessageFields& message) {
  message.start = reader_offset(in);
  std::size_t got = read_bytes(in, message.header.bytes, sizeof message.header.bytes);
  if (got < sizeof message.header.bytes) {
    // A short header is how a packet without its closing zeros ends; a read
    // error is not, or the rest of the mail would be dropped unseen.
    if (in.error) fail_errno(named(in, "msgheader-read"), in.error);
    // Nor is one that begins like a message: that is a transfer cut short,
    // and the tosser must see the packet whole to call it short.
    const unsigned char* h = message.header.bytes;
    if (got > 0 && h[0] == 2 && (got == 1 || h[1] == 0)) {
      damaged(in, "message header cut short at offset " + std::to_string(message.start), ENODATA);
    }
    return false;
  }
  message.more_body = false;
  uint16_t type = msg_type(message.header);
  if (type == 0) return false;
  if (type != 2) {
    // Anything else is damage: cutting the packet short here would toss a
    // part of it as if it were whole.
    bad_message_type(in, message.start, type);
  }
  if (read_field(message.to_name, kNameLimit, in)) damaged(in, "read-to", EMSGSIZE);
  if (read_field(message.from_name, kNameLimit, in)) damaged(in, "read-from", EMSGSIZE);
  if (read_field(message.subject, kSubjectLimit, in)) damaged(in, "read-subj", EMSGSIZE);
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
  put_copy(out, message.header.bytes, sizeof message.header.bytes, "msgheaderwrite");
  put_text(out, message.to_name);
  put_text(out, message.from_name);
  put_text(out, message.subject);
  if (message.chunk == message.msgbuffer)
    put_copy(out, message.chunk, message.chunk_size, "msgbodywrite");
  else
    put_view(out, message.chunk, message.chunk_size, "msgbodywrite");
  if (!message.more_body) {
    put_copy(out, "", 1, "msgbodywrite");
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
  put_copy(out, zeros, sizeof zeros, "pkt-end-write");
}
