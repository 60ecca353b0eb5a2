// The type-2 mail packet as chaffer reads and writes it, and the operations
// that carry it from the input to the output over the byte stream.
//
// Every operation here either completes or ends the run through fail.h; none
// returns an error. What the packet's bytes make impossible to read (cut
// short, a broken header, a field too long) ends it as damaged
// (fail_damaged), a failed read as any other failure; both are named by the
// Reader's name where it has one. All bytes pass as they are: no text translation anywhere.
#ifndef CHAFFER_PACKET_PACKET_H
#define CHAFFER_PACKET_PACKET_H

#include <cstddef>
#include <cstdint>

#include "stream/stream.h"

/// The 58-byte packet header, kept as read; only the date fields are looked at.
struct PacketHeader {
  unsigned char bytes[58];
};

/// Date fields of a packet header, as the 16-bit signed values they hold.
struct PacketDate {
  int16_t year, month, day, hour, minute, second;
};
PacketDate packet_date(const PacketHeader& header);

/// The 34-byte message header, kept as read.
struct MessageHeader {
  unsigned char bytes[34];
};

/// The message type word; a message proper has 2, the end of a packet 0.
uint16_t msg_type(const MessageHeader& header);

constexpr std::size_t kNameLimit = 37;      ///< longest To and From name accepted
constexpr std::size_t kSubjectLimit = 73;   ///< longest Subject accepted
constexpr std::size_t kChunkLimit = 30000;  ///< a body chunk holds kChunkLimit + 1 bytes
constexpr std::size_t kMsgBufferSize = 30010;

/// The current message. One record serves every message of a run.
struct MessageFields {
  MessageHeader header;
  char to_name[40];
  char from_name[40];
  char subject[80];
  char* msgbuffer;    ///< kMsgBufferSize bytes, for a first chunk that the input splits
  bool more_body;     ///< the chunk is full (kChunkLimit + 1 bytes, no NUL) and the body goes on
  char area_tag[80];  ///< set by the verdict, never by this module
  /// The first chunk of the body text, without its NUL: in msgbuffer, or
  /// straight in the input where it lies whole in what the reader holds.
  /// Valid until the input is read again.
  const char* chunk;
  std::size_t chunk_size;
  uint64_t start;  ///< offset of the message in the input
};

/// Reads one NUL-ended text, or the next piece of a long one, into buffer,
/// which has room for limit + 1 bytes. True when the buffer filled up before
/// the NUL: it then holds limit + 1 bytes of text and no NUL. The input ending
/// inside the text ends the run with "unexpected eof", as a damaged packet
/// (a failed read as a failure of its own).
bool read_field(char* buffer, std::size_t limit, Reader& in);

/// Copies the 58-byte packet header; "header-read" or "pkt-header-write".
PacketHeader copy_packet_header(Reader& in, Writer& out);

/// Reads the packet header and writes it nowhere, for a program that reads
/// a packet without rewriting it; "header-read".
PacketHeader skip_packet_header(Reader& in);

/// Ends the run as damaged, as read_message would, where the bytes after the
/// packet header begin neither a message nor the packet's end: a file that is
/// no packet, whose header's "date" is whatever bytes it began with. Takes
/// nothing from the input.
void check_first_message(Reader& in);

/// Puts a header copied before at the start of another packet, as the first
/// bytes of out (the quarantine packet, a released one).
void put_packet_header(Writer& out, const PacketHeader& header, const char* label);

/// Reads the next message's header, names, subject and first body chunk.
/// False at the end of the packet: fewer than 34 bytes left, or a type word
/// of 0. Any other type word is a damaged packet and ends the run, as does a
/// failed read.
bool read_message(Reader& in, MessageFields& message);

/// Writes the current message whole, reading the rest of its body as it goes.
void write_message(Writer& out, Reader& in, MessageFields& message);

/// Reads and drops the rest of the current message's body.
void skip_message(Reader& in, MessageFields& message);

/// The two zero bytes that end a packet.
void write_packet_end(Writer& out);

#endif
