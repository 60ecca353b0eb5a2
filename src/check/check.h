// chaffer-check: what chaffer would do to a packet, shown message by message,
// or to many packets, counted rule by rule; without moving, writing or
// locking anything.
#ifndef CHAFFER_CHECK_CHECK_H
#define CHAFFER_CHECK_CHECK_H

/// chaffer-check PKT RULES: loads the rules as chaffer does, then prints one
/// line for each message of the packet and a summary line:
///
///   1 area NET.CHAT from "John Doe" to "All" subj "Hello": keep
///   2 area NET.CHAT from "Spam Sender" to "All" subj "Buy now": kill by rule 3 (line 7) "f */Spam Sender"
///   3 netmail from "Spam Sender" to "Sysop" subj "Buy now": keep
///   3 messages: 2 kept, 1 killed
///
/// A bad rule file or a packet that cannot be read whole ends the process
/// from inside, with chaffer's message and its status (2 for a damaged
/// packet, else 1), after the lines of the messages read until then.
///
/// chaffer-check --rules RULES: the rule file alone, "N rules" ("1 rule"), or
/// chaffer's message for it and status 1.
///
/// chaffer-check --stats RULES PACKET...: a table, tab separated, of the
/// messages each rule kills over the packets, every rule in file order (the
/// dead ones with 0), then the total:
///
///   rule  line  killed  text
///   1     7     2       f */Spam Sender
///   total       2
///
/// A packet that cannot be read whole counts for nothing (chaffer would leave
/// it as it was); its failure goes to the error stream, named by the packet,
/// the others are read all the same, and the status is 1.
///
/// Returns the exit status of a complete run.
int run_check(int argc, char** argv);

#endif
