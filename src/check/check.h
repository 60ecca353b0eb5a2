// chaffer-check: what chaffer would do to a packet, shown message by message,
// without moving, writing or locking anything.
#ifndef CHAFFER_CHECK_CHECK_H
#define CHAFFER_CHECK_CHECK_H

/// Loads the rules in argv[2] as chaffer does, then prints one line for each
/// message of the packet named by argv[1] and a summary line:
///
///   1 area NET.CHAT from "John Doe" to "All" subj "Hello": keep
///   2 area NET.CHAT from "Spam Sender" to "All" subj "Buy now": kill by rule 3 (line 7) "f */Spam Sender"
///   3 netmail from "Spam Sender" to "Sysop" subj "Buy now": keep
///   3 messages: 2 kept, 1 killed
///
/// Returns the exit status of a complete run; a bad rule file or a packet
/// that cannot be read whole ends the process from inside, with chaffer's
/// message and status 1, after the lines of the messages read until then.
int run_check(int argc, char** argv);

#endif
