/*
 * Builds the table of broken packets that tests run against the programs, each row pairing the
 * packet's bytes with the output expected for it. A few shared pieces, namely a packet header, the
 * fixed part of a message header, one message the rules keep and one they kill, are joined and
 * then cut short, overfilled or given a wrong type. The expected lines are put together beside the
 * bytes, and offsets are taken from the sizes of the pieces, so bytes and text have to change
 * together.
 */
#include "support/damaged_packets.h"

#include "support/e2e.h"
#include "support/packet_builder.h"

const std::string kDamagedPacketRules = "f */Spammer\n";

// The lambda runs once, at the first call; later calls return the same table, so references into
// it hold until the program exits.
const std::vector<DamagedPacket>& damaged_packets() {
  static const std::vector<DamagedPacket> table = [] {
    // The rows count on 58 bytes here: substr(0, 57) lacks just the last one, and a first message
    // starts at offset 58.
    const std::string header = packet_header();
    // The fixed 34 bytes of a message header, up to where the To name begins; rows append their
    // own strings after it.
    const std::string msg_head = packed_message({}).substr(0, 34);
    // The damage comes after nothing, after a kept message, or after a kept
    // and a killed one, so that each program is seen to have reported them.
    const TestMessage spam{"All", "Spammer", "Buy", "AREA:SPAM\rnow\r", 2};
    // No end of packet is added, so a row can append its damage directly, and kept.size() is the
    // offset at which that damage starts.
    const std::string kept = header + packed_message({});
    const std::string both = kept + packed_message(spam);
    // Has to repeat the names, subject and area that a default TestMessage carries.
    const std::string kept_line =
        "1 area TEST.ECHO from \"John Doe\" to \"All\" subj \"Hello\": keep\n";
    // The number is the message's place in its packet: 2 for the spam in both, 1 where the long
    // spam stands alone.
    auto spam_line = [](int number) {
      return std::to_string(number) +
             " area SPAM from \"Spammer\" to \"All\" subj \"Buy\": kill by rule 1 (line 1) "
             "\"f */Spammer\"\n";
    };
    const std::string spam_killed = killed("SPAM", "Spammer", "All", "Buy", 1);
    // Bodies of three chunks, the file ending inside the last: a kept one is
    // written out as it is read, a killed one passed over.
    auto cut_long_body = [&](const TestMessage& m) {
      // The 100 bytes cut off are far fewer than the 70000 of the body, so the end falls inside
      // the body, with all three names whole.
      std::string packet = header + packed_message(m);
      return packet.substr(0, packet.size() - 100);
    };
    const TestMessage long_kept{"a", "b", "c", echo_body("A", 70000), 2};
    const TestMessage long_spam{"All", "Spammer", "Buy", echo_body("SPAM", 70000), 2};
    // The endings are the C library's wording for ENODATA and, below, EMSGSIZE; too_long starts at
    // the colon because each row puts the failing read before it.
    const std::string eof = "unexpected eof: No data available\n";
    const std::string too_long = ": Message too long\n";
    // The type is printed as a number read low byte first: in the text that is no packet, bytes 58
    // and 59 are "m" (0x6d) and "e" (0x65), giving 0x656d.
    auto damaged_at = [](std::size_t offset, const std::string& type) {
      return "damaged message header at offset " + std::to_string(offset) + " (type " + type +
             "): Bad message\n";
    };
    // Strings with a NUL inside are given their length, as in ("to\0fr", 5), since without it they
    // would end at the first NUL.
    std::vector<DamagedPacket> packets{
        {.name = "empty packet", .packet = "", .failure = "header-read: No data available\n"},
        {.name = "packet header cut short",
         .packet = header.substr(0, 57),
         .failure = "header-read: No data available\n"},
        {.name = "To name too long",
         .packet = header + msg_head + std::string(38, 't') + '\0',
         .failure = "read-to" + too_long,
         .chaffer_out = processing()},
        {.name = "From name too long",
         .packet = kept + msg_head + "to" + '\0' + std::string(38, 'f') + '\0',
         .failure = "read-from" + too_long,
         .chaffer_out = processing(),
         .check_out = kept_line},
        {.name = "Subject too long",
         .packet = both + msg_head + std::string("to\0from\0", 8) + std::string(74, 's') + '\0',
         .failure = "read-subj" + too_long,
         .chaffer_out = processing() + spam_killed,
         .check_out = kept_line + spam_line(2)},
        {.name = "end inside the To name",
         .packet = kept + msg_head + "to",
         .failure = eof,
         .chaffer_out = processing(),
         .check_out = kept_line},
        {.name = "end inside the From name",
         .packet = header + msg_head + std::string("to\0fr", 5),
         .failure = eof,
         .chaffer_out = processing()},
        {.name = "end inside the Subject",
         .packet = both + msg_head + std::string("to\0from\0su", 10),
         .failure = eof,
         .chaffer_out = processing() + spam_killed,
         .check_out = kept_line + spam_line(2)},
        {.name = "end inside the body",
         .packet = kept + msg_head + std::string("to\0from\0subj\0body", 17),
         .failure = eof,
         .chaffer_out = processing(),
         .check_out = kept_line},
        {.name = "end inside a later chunk of a kept body",
         .packet = cut_long_body(long_kept),
         .failure = eof,
         .chaffer_out = processing(),
         .check_out = "1 area A from \"b\" to \"a\" subj \"c\": keep\n"},
        {.name = "end inside a later chunk of a killed body",
         .packet = cut_long_body(long_spam),
         .failure = eof,
         .chaffer_out = processing() + spam_killed,
         .check_out = spam_line(1)},
        {.name = "message type 1",
         .packet = kept + packed_message({"a", "b", "c", "d", 1}) + std::string(2, '\0'),
         .failure = damaged_at(kept.size(), "0x0001"),
         .chaffer_out = processing(),
         .check_out = kept_line},
        // A transfer cut short inside a message header: the tosser must see
        // the packet whole to call it short.
        {.name = "message header cut short",
         .packet = kept + packed_message({}).substr(0, 33),
         .failure = "message header cut short at offset " + std::to_string(kept.size()) +
                    ": No data available\n",
         .chaffer_out = processing(),
         .check_out = kept_line},
        {.name = "message header cut after its first byte",
         .packet = both + std::string(1, '\x02'),
         .failure = "message header cut short at offset " + std::to_string(both.size()) +
                    ": No data available\n",
         .chaffer_out = processing() + spam_killed,
         .check_out = kept_line + spam_line(2)},
        // Damage at the first message is found before the Processing line,
        // which would show the header's date: of a file that is no packet,
        // whatever bytes it began with.
        {.name = "message type bytes swapped",
         .packet = header + packed_message({"a", "b", "c", "d", 0x0200}),
         .failure = damaged_at(58, "0x0200")},
        {.name = "a text that is no packet",
         .packet = "This is a text file, and no packet at all, whatever its name says: "
                   "its first 58 bytes are no header.\n",
         .failure = damaged_at(58, "0x656d")},
    };
    // Rows give only what follows the file name, so a test must store the packet as in.pkt for the
    // text to match.
    for (DamagedPacket& d : packets) d.failure = "in.pkt: " + d.failure;
    return packets;
  }();
  return table;
}
