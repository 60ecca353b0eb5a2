/*
 * Judges one message against a match table by trying every unexpired rule in turn. read_fields
 * goes over the body and gathers its kludge lines, addresses, net and node lists and line count
 * into a Fields; plain_match then tests the rules in table order against those and the header
 * texts. Within a rule the first condition that fails ends it, and the first kill or keep rule
 * that holds ends the search, while audit rules are only noted on the way. The helpers keep no
 * state between calls.
 */
#include "support/plain_match.h"

#include <string_view>

#include "rules/rules.h"

namespace {

bool fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// Empty parts are kept and the end of the text closes the last one, so there is at least one part:
// "a,b," split at ',' gives "a", "b" and "". The parts point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == at) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool number(std::string_view text, uint32_t& value) {
  // Five digits reach 99999 at most, so the sum cannot overflow before the check against 65535.
  if (text.empty() || text.size() > 5) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535;
}

struct NetNode {
  uint32_t net, node;
};

// A bare node takes the net of the last full entry in the same list: "5020/1 2 2:5030/7.1 8" gives
// 5020/1, 5020/2, 5030/7 and 5030/8. A bare node before the first net, or a token that does not
// parse, is skipped and leaves the net as it was.
void net_nodes(std::string_view list, std::vector<NetNode>& out) {
  bool have_net = false;
  uint32_t net = 0;
  for (std::string_view token : split(list, ' ')) {
    for (std::string_view t : split(token, '\t')) {
      if (t.empty()) continue;
      if (auto c = t.find(':'); c != t.npos) t = t.substr(c + 1);
      if (auto d = t.find('.'); d != t.npos) t = t.substr(0, d);
      uint32_t n = 0, node = 0;
      if (auto s = t.find('/'); s != t.npos) {
        if (!number(t.substr(0, s), n) || !number(t.substr(s + 1), node)) continue;
        net = n;
        have_net = true;
      } else if (!have_net || !number(t, node)) {
        continue;
      }
      out.push_back({net, node});
    }
  }
}

struct Fields {
  std::vector<std::pair<std::string, std::string>> kludges;  // every kludge line, in order
  bool has_origin = false, has_msgid = false;
  Address origin, msgid;
  std::vector<NetNode> path, seenby;
  uint64_t lines = 0;
};

Fields read_fields(const std::string& body) {
  Fields f;
  std::vector<std::string_view> lines = split(body, '\r');
  // The text after the last CR is a line only where it is not empty.
  f.lines = lines.size() - (lines.back().empty() ? 1 : 0);
  for (std::string_view line : lines) {
    while (!line.empty() && line[0] == '\n') line.remove_prefix(1);
    line = line.substr(0, kMatchLineCap);
    if (line.empty()) continue;
    if (line[0] == '\x01') {
      std::size_t end = line.find_first_of(": \t", 1);
      if (end == line.npos) end = line.size();
      std::string name(line.substr(1, end - 1));
      std::string_view value = line.substr(end);
      if (!value.empty() && value[0] == ':') value.remove_prefix(1);
      while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
      f.kludges.emplace_back(name, std::string(value));
      // The first MSGID whose address parses is kept; one that does not parse leaves the flag
      // unset, so a later line gets its turn.
      if (fold_equal(name, "MSGID") && !f.has_msgid) {
        std::size_t blank = value.find_first_of(" \t");
        f.has_msgid = parse_address(value.substr(0, blank), f.msgid);
      }
      if (fold_equal(name, "PATH") && end < line.size() && line[end] == ':')
        net_nodes(value, f.path);
    } else if (line.substr(0, 8) == "SEEN-BY:") {
      net_nodes(line.substr(8), f.seenby);
    } else if (line.substr(0, 10) == " * Origin:") {
      std::size_t open = line.rfind('(');
      if (open == line.npos) continue;
      std::size_t close = line.find(')', open);
      if (close == line.npos) continue;
      // Parsed into a local so that a later Origin line without a valid address cannot spoil an
      // earlier good one; among good ones the last wins.
      Address a;
      if (parse_address(line.substr(open + 1, close - open - 1), a)) {
        f.origin = a;
        f.has_origin = true;
      }
    }
  }
  // Without a usable Origin line the MSGID address stands in, so an origin condition can hold on a
  // message that has only a MSGID.
  if (!f.has_origin && f.has_msgid) {
    f.origin = f.msgid;
    f.has_origin = true;
  }
  return f;
}

bool part(uint32_t want, uint32_t have) { return want == AddressMask::kAny || want == have; }

bool address_holds(const AddressMask& m, const Address& a) {
  return part(m.zone, a.zone) && part(m.net, a.net) && part(m.node, a.node) &&
         part(m.point, a.point) && (m.domain.empty() || fold_equal(m.domain, a.domain));
}

// The entries have no zone, point or domain: the first two are left out of the comparison, and a
// mask that names a domain holds for none.
bool any_net_node(const AddressMask& m, const std::vector<NetNode>& list) {
  if (!m.domain.empty()) return false;
  for (const NetNode& n : list)
    if (part(m.net, n.net) && part(m.node, n.node)) return true;
  return false;
}

bool text_holds(const MatchTable& table, const MatchCondition& c, const std::string& value) {
  switch (c.test) {
    case MatchTest::equal:
      return fold_equal(c.text, value);
    case MatchTest::wildcard:
    case MatchTest::regex:
      return pattern_matches(table.patterns[c.pattern], value.data(), value.size());
    case MatchTest::address:
    case MatchTest::more:
    case MatchTest::less:
    case MatchTest::count:
      break;
  }
  return false;
}

bool count_holds(const MatchCondition& c, uint64_t value) {
  return c.test == MatchTest::more ? value > c.number
                                   : c.test == MatchTest::less && value < c.number;
}

}  // namespace

PlainMatch plain_match(const MatchTable& table, const std::string& area, const std::string& from,
                       const std::string& to, const std::string& subject, const std::string& body) {
  const Fields f = read_fields(body);
  PlainMatch result;
  for (std::size_t r = 0; r < table.rules.size(); ++r) {
    const MatchRule& rule = table.rules[r];
    // An expired rule is passed over but keeps its place in the numbering: with rule 1 expired, an
    // audit rule 2 and a kill rule 3 that both hold give audits {2} and rule 3.
    if (rule.expired) continue;
    bool all = true;
    for (const MatchCondition& c : rule.conditions) {
      bool holds = false;
      switch (c.field) {
        case MatchField::area:
          holds = text_holds(table, c, area);
          break;
        case MatchField::from:
          holds = text_holds(table, c, from);
          break;
        case MatchField::to:
          holds = text_holds(table, c, to);
          break;
        case MatchField::subject:
          holds = text_holds(table, c, subject);
          break;
        case MatchField::body:
          holds = c.test == MatchTest::more || c.test == MatchTest::less
                      ? count_holds(c, body.size())
                      : text_holds(table, c, body);
          break;
        case MatchField::kludge:
          // The first kludge line of that name decides, even where a later one would hold.
          for (const auto& [name, value] : f.kludges) {
            if (!fold_equal(name, c.name)) continue;
            holds = text_holds(table, c, value);
            break;
          }
          break;
        case MatchField::origin:
          holds = f.has_origin && address_holds(c.mask, f.origin);
          break;
        case MatchField::msgid:
          holds = f.has_msgid && address_holds(c.mask, f.msgid);
          break;
        case MatchField::path:
          holds = any_net_node(c.mask, f.path);
          break;
        case MatchField::seenby:
          holds = any_net_node(c.mask, f.seenby);
          break;
        case MatchField::size:
          holds = count_holds(c, body.size());
          break;
        case MatchField::lines:
          holds = count_holds(c, f.lines);
          break;
        case MatchField::copies:
        case MatchField::posts:
          break;  // no state file here: no count is known, none holds
      }
      // A condition fails when its outcome equals its negation. Missing data counts as not
      // holding, so a negated origin condition holds on a message without any address, and a rule
      // with no conditions holds for every message.
      if (holds == c.negated) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    auto number = static_cast<uint32_t>(r + 1);
    if (rule.action == MatchAction::audit) {
      result.audits.push_back(number);
      continue;
    }
    result.kill = rule.action == MatchAction::kill;
    result.rule = number;
    return result;
  }
  return result;
}
