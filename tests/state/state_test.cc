// The fingerprint that tells copies of one text apart from other texts:
// what a flood changes from copy to copy (its area, kludges, SEEN-BY, tear
// and Origin lines, blanks and case) must not change it; what makes another
// text (a quote, another word) must. And a body in pieces, cut anywhere,
// has the fingerprint of the whole.
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/state.h"

namespace {

const std::string kText = "Buy cheap watches now!\rBest prices in town.\r";

std::string body(const std::string& area, const std::string& kludges, const std::string& text,
                 const std::string& tail) {
  return "AREA:" + area + "\r" + kludges + text + tail;
}

const std::string kBase = body("NET.CHAT", "\x01MSGID: 2:5020/1 1234abcd\r", kText,
                               "--- GoldED+\r * Origin: a node (2:5020/1)\rSEEN-BY: 5020/1 2\r"
                               "\x01PATH: 5020/1\r");

TEST(Fingerprint, WhatAFloodChangesLeavesItAsItIs) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"another area", body("R50.SYSOP", "\x01MSGID: 2:5020/1 1234abcd\r", kText, "")},
      {"other kludges",
       body("NET.CHAT", "\x01MSGID: 2:5030/4 99\r\x01PID: Bot 1\r\x01TZUTC: 0300\r", kText, "")},
      {"kludges among the text",
       body("NET.CHAT", "", "Buy cheap watches now!\r\x01X: y\rBest prices in town.\r", "")},
      {"SEEN-BY and PATH",
       body("NET.CHAT", "", kText, "SEEN-BY: 5030/1 2 3\rSEEN-BY: 5040/9\r\x01PATH: 5030/1\r")},
      {"tear lines", body("NET.CHAT", "", kText, "---\r")},
      {"a tear line with text", body("NET.CHAT", "", kText, "--- tosser 1.0\r")},
      {"another Origin", body("NET.CHAT", "", kText, " * Origin: elsewhere (1:2/3.4)\r")},
      {"blanks",
       body("NET.CHAT", "", "  Buy \t cheap   watches now!  \r\r\rBest prices in\ttown.   \r", "")},
      {"a line end for a blank",
       body("NET.CHAT", "", "Buy cheap\rwatches now! Best prices in town.", "")},
      {"CR LF", body("NET.CHAT", "", "Buy cheap watches now!\r\nBest prices in town.\r\n", "")},
      {"case", body("NET.CHAT", "", "BUY CHEAP WATCHES NOW!\rbest PRICES in TOWN.\r", "")},
      {"no AREA line", kText},
  };
  const Fingerprint base = fingerprint_of(kBase.data(), kBase.size());
  for (const Case& c : cases)
    EXPECT_EQ(fingerprint_of(c.body.data(), c.body.size()), base) << c.name;
}

TEST(Fingerprint, AnotherTextIsAnother) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"a quote of it", body("NET.CHAT", "",
                             " AN> Buy cheap watches now!\r AN> Best prices in "
                             "town.\r",
                             "")},
      {"a reply under it", body("NET.CHAT", "", kText + "No thanks.\r", "")},
      {"another word", body("NET.CHAT", "", "Buy cheap clocks now!\rBest prices in town.\r", "")},
      {"words run together",
       body("NET.CHAT", "", "Buy cheapwatches now!\rBest prices in town.\r", "")},
      {"8-bit case is not folded",
       body("NET.CHAT", "", "Buy cheap watches now! \xc4\rBest prices in town.\r", "")},
      // Only the first line can be the AREA line, and only "--- " a tear.
      {"an AREA line among the text", body("NET.CHAT", "", "AREA:X\r" + kText, "")},
      {"a rule of dashes", body("NET.CHAT", "", kText + "-----\r", "")},
      {"an Origin-like line", body("NET.CHAT", "", kText + "* Origin: no blank first\r", "")},
  };
  const Fingerprint base = fingerprint_of(kBase.data(), kBase.size());
  const std::string umlaut =
      body("NET.CHAT", "", "Buy cheap watches now! \xe4\rBest prices in town.\r", "");
  for (const Case& c : cases)
    EXPECT_NE(fingerprint_of(c.body.data(), c.body.size()), base) << c.name;
  EXPECT_NE(fingerprint_of(umlaut.data(), umlaut.size()),
            fingerprint_of(cases[4].body.data(), cases[4].body.size()));
}

// Text of letters, 8-bit bytes and blanks of every kind, in runs of any
// length: its fingerprint is that of the one line it makes, blanks made one
// and letters folded, as a plain reading makes it here.
TEST(Fingerprint, AgreesWithAPlainReadingOfAnyText) {
  std::mt19937 rng(2026);
  const std::string alphabet = "abcXYZqu\xe4\xc4 ";
  const std::string blanks[] = {" ", "  ", "\t", "\r", "\r\n", " \t \r\n\n "};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int words = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int w = 0; w < words; ++w) {
      if (w > 0 || round % 3 == 0)
        text += blanks[std::uniform_int_distribution<std::size_t>(0, 5)(rng)];
      const int n = std::uniform_int_distribution<int>(1, round % 2 ? 40 : 6)(rng);
      for (int i = 0; i < n; ++i)
        text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 2)(rng)];
    }
    if (round % 5 == 0) text += "  \r";
    std::string plain;
    bool blank = false;
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        blank = !plain.empty();
        continue;
      }
      if (blank) plain += ' ';
      blank = false;
      plain += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    ASSERT_EQ(fingerprint_of(text.data(), text.size()), fingerprint_of(plain.data(), plain.size()))
        << text;
  }
}

// Cut at every kind of place: inside a line's head (a "SEEN-BY:" or an
// Origin split between two pieces), at a CR, between CR and LF.
TEST(Fingerprint, PiecesMakeTheFingerprintOfTheWhole) {
  const std::string bodies[] = {
      kBase,
      body("A", "\x01MSGID: 1:2/3 4\r", "x  y\r\nz\r", "SEEN-BY: 1/2\r * Origin: o (1:2/3)\r---"),
      "AREA:B\r--- \r * Origin:\rSEEN-BY:\r\x01\r\r\n\n\nq",
      std::string(20000, 'a') + "\r SEEN-BY: not at the start\r" + std::string(3000, ' ') + "b",
  };
  std::mt19937 rng(1996);
  for (const std::string& b : bodies) {
    const Fingerprint whole = fingerprint_of(b.data(), b.size());
    for (int round = 0; round < 200; ++round) {
      Fingerprinter f;
      fingerprint_start(f);
      std::size_t at = 0;
      while (at < b.size()) {
        std::size_t n = std::uniform_int_distribution<std::size_t>(0, round % 2 ? 3 : 700)(rng);
        n = std::min(n, b.size() - at);
        fingerprint_add(f, b.data() + at, n);
        at += n;
      }
      ASSERT_EQ(fingerprint_end(f), whole) << "round " << round << " of " << b.substr(0, 20);
    }
  }
}

}  // namespace

// The counts of a run through marks, take backs and spills, against a
// plain model of them: the list of the run's arrivals that stand, in order.
// A round of chaffer-inbound marks each packet and batch and takes back
// what failed; a run past its rows in memory spills them to its temporary
// tables, and a take back then goes back through a savepoint there.
namespace {

struct Modelled {
  int text, origin, area;
  unsigned msgid;
};

Arrival arrival_of(const Modelled& m) {
  Arrival a;
  a.fingerprint = {static_cast<uint64_t>(m.text) * uint64_t{0x9e3779b97f4a7c15} + 1,
                   static_cast<uint64_t>(m.text) + 7};
  a.origin = "2:5020/" + std::to_string(m.origin);
  a.area = "AREA" + std::to_string(m.area);
  a.msgid = "2:5020/1 " + std::to_string(m.msgid);
  arrival_keys(a);
  return a;
}

// What the counts must say of m before it arrives, and whether it is new:
// its own earlier arrival (the same MSGID in the same area) is no copy or
// post of it, and a second arrival adds nothing.
struct Expected {
  uint64_t copies = 0, posts = 0, area_posts = 0;
  bool is_new = true;
};

Expected expected(const std::vector<Modelled>& stands, const Modelled& m) {
  Expected e;
  const Modelled* self = nullptr;
  for (const Modelled& s : stands) {
    if (s.text == m.text) ++e.copies;
    if (s.origin == m.origin) ++e.posts;
    if (s.origin == m.origin && s.area == m.area) ++e.area_posts;
    if (!self && s.msgid == m.msgid && s.area == m.area) self = &s;
  }
  if (self) {
    e.is_new = false;
    if (self->text == m.text) --e.copies;
    if (self->origin == m.origin) {
      --e.posts;
      --e.area_posts;
    }
  }
  return e;
}

}  // namespace

TEST(FloodCounts, MarksTakeBacksAndSpillsCountAsAPlainList) {
  constexpr long long kWindow = 3600;
  setenv("CHAFFER_STATE_NOW", "1800000000", 1);
  for (const char* spill : {"", "1", "20", "100"}) {
    SCOPED_TRACE(std::string("spilled after rows: ") + spill);
    setenv("CHAFFER_STATE_SPILL_ROWS", spill, 1);
    char made[] = "/tmp/chaffer-counts-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string path = std::string(made) + "/s.db";
    std::mt19937 rng(27);
    auto pick = [&](unsigned n) { return static_cast<int>(rng() % n); };
    std::vector<Modelled> stands;
    std::vector<Modelled> all;  ///< every arrival asked, for MSGIDs that come again
    {
      FloodState state = open_flood_state(path, "s.db", kWindow);
      ASSERT_TRUE(flood_usable(state));
      std::vector<std::pair<FloodMark, std::size_t>> marks;  ///< and the list's length then
      unsigned next_msgid = 1;
      for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int op = pick(20);
        if (op < 3) {
          marks.push_back({flood_mark(state), stands.size()});
        } else if (op < 5 && !marks.empty()) {
          const std::size_t i = static_cast<std::size_t>(pick(static_cast<unsigned>(marks.size())));
          flood_take_back(state, marks[i].first);
          stands.resize(marks[i].second);
          marks.resize(i + 1);
        } else if (op == 5) {
          flood_settled(state);
          marks.clear();
        } else {
          Modelled m{pick(6), pick(4), pick(3), next_msgid++};
          if (!all.empty() && pick(6) == 0) {  // a message that arrives again
            const Modelled& again =
                all[static_cast<std::size_t>(pick(static_cast<unsigned>(all.size())))];
            m.msgid = again.msgid;
            m.area = again.area;
          }
          all.push_back(m);
          const Arrival a = arrival_of(m);
          const Expected e = expected(stands, m);
          uint64_t copies = 0, posts = 0, area_posts = 0;
          ASSERT_TRUE(flood_copies(state, a, kWindow, copies));
          ASSERT_TRUE(flood_posts(state, a, kWindow, false, posts));
          ASSERT_TRUE(flood_posts(state, a, kWindow, true, area_posts));
          EXPECT_EQ(copies, e.copies);
          EXPECT_EQ(posts, e.posts);
          EXPECT_EQ(area_posts, e.area_posts);
          flood_arrive(state, a);
          if (e.is_new) stands.push_back(m);
        }
      }
      flood_commit(state);
      ASSERT_TRUE(flood_usable(state));
    }
    // The file holds what stood at the commit, and nothing of what was
    // taken back.
    FloodState again = open_flood_state(path, "s.db", kWindow);
    ASSERT_TRUE(flood_usable(again));
    for (int text = 0; text < 6; ++text)
      for (int origin = 0; origin < 4; ++origin) {
        const Modelled fresh{text, origin, 0, 0xffffffffu};
        const Expected e = expected(stands, fresh);
        uint64_t copies = 0, area_posts = 0;
        ASSERT_TRUE(flood_copies(again, arrival_of(fresh), kWindow, copies));
        ASSERT_TRUE(flood_posts(again, arrival_of(fresh), kWindow, true, area_posts));
        EXPECT_EQ(copies, e.copies) << "text " << text;
        EXPECT_EQ(area_posts, e.area_posts) << "origin " << origin;
      }
    again = FloodState{};
    std::filesystem::remove_all(made);
  }
  unsetenv("CHAFFER_STATE_SPILL_ROWS");
  unsetenv("CHAFFER_STATE_NOW");
}
