// Packets damaged in each way that reading one can meet, for the three levels
// that read them: the packet code itself, chaffer and chaffer-check. Each
// level fails with the same message, named by the packet (in.pkt), and the
// programs with kStatusDamaged; they report the messages they had read before
// it, each in its own way.
#ifndef CHAFFER_TESTS_DAMAGED_PACKETS_H
#define CHAFFER_TESTS_DAMAGED_PACKETS_H

#include <string>
#include <vector>

#include "fail/fail.h"

struct DamagedPacket {
  std::string name;
  std::string packet;
  std::string failure;           ///< what every level ends with, "in.pkt: ..."
  std::string chaffer_out = "";  ///< what chaffer prints before it, time stamps masked
  std::string check_out = "";    ///< what chaffer-check prints before it
};

/// The rule file the programs read the damaged packets with. It kills the
/// messages from "Spammer" and keeps the rest.
extern const std::string kDamagedPacketRules;

const std::vector<DamagedPacket>& damaged_packets();

#endif
