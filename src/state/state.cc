#include "state/state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "fail/fail.h"
#include "os/os.h"

// Header only, inlined: one hash on every platform, with nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

#ifdef CHAFFER_HAVE_SQLITE
#include <sqlite3.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What each byte is to the fingerprint: a blank (space, tab, LF, or a CR
// between two lines that count) or text, and what it is put out as (a
// blank as a space, a-z as A-Z).
struct ByteClass {
  unsigned char blank[256];
  unsigned char out[256];
  ByteClass() {
    for (int c = 0; c < 256; ++c) {
      blank[c] = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      out[c] = static_cast<unsigned char>(blank[c] ? ' ' : c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
};
const ByteClass kBytes;

XXH3_state_t& hash_of(Fingerprinter& f) { return *static_cast<XXH3_state_t*>(f.hash.get()); }

// Hands what is put out to the hash. A blank at the end is kept back unless
// the text has ended: it is left out if no more text follows.
void flush_out(Fingerprinter& f, bool ended) {
  std::size_t n = f.used;
  const bool keep_back = !ended && f.after_blank && n > 0;
  if (keep_back) --n;
  if (n) XXH3_128bits_update(&hash_of(f), f.out, n);
  f.used = keep_back ? 1 : 0;
  if (keep_back) f.out[0] = ' ';
}

// Room enough in out for one more step below, sixteen bytes at most.
constexpr std::size_t kOutMargin = 32;

// Whether the line that begins at q surely counts, from the bytes before
// end alone; false where it is left out, and where they cannot tell.
inline bool counts_surely(const unsigned char* q, const unsigned char* end) {
  const std::ptrdiff_t n = end - q;
  if (n <= 0) return false;
  switch (*q) {
    case '\x01':
    case '\n':  // after the CR of CR LF: the line's head comes after it
      return false;
    case 'S':
      return n >= 8 && std::memcmp(q, "SEEN-BY:", 8) != 0;
    case ' ':
      return n >= 10 && std::memcmp(q, " * Origin:", 10) != 0;
    case '-':
      return n >= 4 && !(q[1] == '-' && q[2] == '-' && (q[3] == ' ' || q[3] == '\r'));
    default:
      return true;
  }
}

// Puts out the text of a line that counts, and of the lines after it that
// surely count: their CRs are blanks like any other. Stops at end, or at
// the CR before a line that needs a closer look (returned, not put out).
// Every body byte of a counting run passes here, so it takes no branch a
// byte: each byte is stored, and the pointer moves on unless it is a blank
// after a blank (the blank that starts a run stands for the run; one before
// any text has a "blank" before it from the start).
const unsigned char* put_text(Fingerprinter& f, const unsigned char* p, const unsigned char* end) {
  unsigned char* o = f.out + f.used;
  unsigned after = f.after_blank ? 1u : 0u;
  unsigned char* const full = f.out + sizeof f.out - kOutMargin;
  const unsigned char* stop_at = end;  // a CR that ends the stretch, or end
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    if (o > full) {
      f.used = static_cast<std::size_t>(o - f.out);
      f.after_blank = after != 0;
      flush_out(f, false);
      o = f.out + f.used;
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i at_cr = _mm_cmpeq_epi8(v, cr);
    if (unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(at_cr))) {
      // Each CR before a line that needs a look ends the stretch there.
      for (; crs; crs &= crs - 1) {
        const unsigned char* c = p + __builtin_ctz(crs);
        if (!counts_surely(c + 1, end)) {
          stop_at = c;
          break;
        }
      }
      if (stop_at != end) break;
    }
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), at_cr),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    // Signed compares: bytes of 0x80 and up are below 'a' and stay as they are.
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('z' + 1)));
    const __m128i folded = _mm_sub_epi8(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
    const __m128i put = _mm_or_si128(_mm_andnot_si128(blank, folded), _mm_and_si128(blank, space));
    const unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(blank));
    const unsigned dropped = blanks & ((blanks << 1) | after);
    if (dropped == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), put);
      o += 16;
    } else {
      alignas(16) unsigned char bytes[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(bytes), put);
      for (unsigned i = 0; i < 16; ++i) {
        *o = bytes[i];
        o += 1 - ((dropped >> i) & 1u);
      }
    }
    after = (blanks >> 15) & 1u;
    p += 16;
  }
#endif
  while (p < end) {
    if (o > full) {
      f.used = static_cast<std::size_t>(o - f.out);
      f.after_blank = after != 0;
      flush_out(f, false);
      o = f.out + f.used;
    }
    const unsigned char* stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), 16);
    for (; p < stop; ++p) {
      if (*p == '\r' && (p == stop_at || !counts_surely(p + 1, end))) break;
      const unsigned blank = kBytes.blank[*p];
      *o = kBytes.out[*p];
      o += 1 - (blank & after);
      after = blank;
    }
    if (p < stop) break;  // at the CR
  }
  f.used = static_cast<std::size_t>(o - f.out);
  f.after_blank = after != 0;
  return p;
}

// Puts out bytes that hold no CR.
void put_bytes(Fingerprinter& f, const unsigned char* p, const unsigned char* end) {
  put_text(f, p, end);
}

// A line's end is a blank of the text.
void put_line_end(Fingerprinter& f) {
  static const unsigned char kSpace = ' ';
  put_bytes(f, &kSpace, &kSpace + 1);
}

bool starts(const unsigned char* head, std::size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::memcmp(head, prefix.data(), prefix.size()) == 0;
}

// Whether the line that begins with the size bytes at head is left out;
// where size is short of sizeof Fingerprinter::head, they are all of it.
bool left_out(const unsigned char* h, std::size_t n, bool first_line) {
  if (n == 0) return false;
  if (h[0] == '\x01') return true;
  if (first_line && starts(h, n, "AREA:")) return true;
  if (starts(h, n, "SEEN-BY:") || starts(h, n, " * Origin:")) return true;
  // The tear line: "---" alone or with text after a blank.
  return n == 3 ? starts(h, n, "---") : starts(h, n, "--- ");
}

void decide(Fingerprinter& f) {
  auto* head = reinterpret_cast<const unsigned char*>(f.head);
  f.skipping = left_out(head, f.head_used, f.first_line);
  f.first_line = false;
  f.in_line = true;
  if (!f.skipping) put_bytes(f, head, head + f.head_used);  // the head holds no CR
}

void end_line(Fingerprinter& f) {
  if (!f.in_line) decide(f);
  if (!f.skipping) put_line_end(f);
  f.in_line = false;
  f.skipping = false;
  f.head_used = 0;
}

}  // namespace

void fingerprint_start(Fingerprinter& f) {
  if (!f.hash) {
    XXH3_state_t* made = XXH3_createState();
    if (!made) fail_errno("\nalloc(fingerprint)", ENOMEM);
    f.hash =
        std::shared_ptr<void>(made, [](void* p) { XXH3_freeState(static_cast<XXH3_state_t*>(p)); });
  }
  XXH3_128bits_reset(&hash_of(f));
  f.head_used = 0;
  f.in_line = f.skipping = false;
  f.after_blank = true;
  f.first_line = true;
  f.used = 0;
}

void fingerprint_add(Fingerprinter& f, const char* data, std::size_t size) {
  auto* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  while (p < end) {
    if (!f.in_line && f.head_used == 0) {
      // LFs that begin a line are the line end of CR LF.
      while (p < end && *p == '\n') ++p;
      if (p == end) return;
      // A line whole in the piece is decided from its own bytes.
      const auto* cr = static_cast<const unsigned char*>(
          std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
      if (cr) {
        const bool out = left_out(p, static_cast<std::size_t>(cr - p), f.first_line);
        f.first_line = false;
        if (out) {
          p = cr + 1;
          continue;
        }
        f.in_line = true;
        f.skipping = false;
      }
    }
    if (!f.in_line) {
      // The line goes on past this piece: its head is kept until it tells.
      while (p < end && f.head_used < sizeof f.head && *p != '\r') {
        if (*p == '\n' && f.head_used == 0) {
          ++p;
          continue;
        }
        f.head[f.head_used++] = static_cast<char>(*p++);
      }
      if (p == end) return;
      if (*p == '\r') {
        end_line(f);
        ++p;
        continue;
      }
      decide(f);
    }
    if (f.skipping) {
      const auto* cr = static_cast<const unsigned char*>(
          std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
      if (!cr) return;
      p = cr;
    } else {
      p = put_text(f, p, end);
    }
    if (p < end) {  // at the CR
      end_line(f);
      ++p;
    }
  }
}

Fingerprint fingerprint_end(Fingerprinter& f) {
  if (f.in_line || f.head_used) end_line(f);
  // No text follows the last blank.
  if (f.after_blank && f.used > 0) --f.used;
  flush_out(f, true);
  XXH128_hash_t h = XXH3_128bits_digest(&hash_of(f));
  return Fingerprint{h.high64, h.low64};
}

Fingerprint fingerprint_of(const char* data, std::size_t size) {
  Fingerprinter f;
  fingerprint_start(f);
  fingerprint_add(f, data, size);
  return fingerprint_end(f);
}

std::string origin_text(uint32_t zone, uint32_t net, uint32_t node, uint32_t point) {
  // Appended piece by piece, for the false -Wrestrict of MinGW's g++ 12.
  std::string text = std::to_string(zone);
  text += ':';
  text += std::to_string(net);
  text += '/';
  text += std::to_string(node);
  if (point) {
    text += '.';
    text += std::to_string(point);
  }
  return text;
}

long long flood_now() {
  // Only the tests set it, to make hours pass between two runs.
  const char* now = std::getenv("CHAFFER_STATE_NOW");
  if (now && *now) return std::strtoll(now, nullptr, 10);
  return os::clock_seconds();
}

bool flood_usable(const FloodState& state) { return state.store != nullptr; }

#ifdef CHAFFER_HAVE_SQLITE

namespace {

// "CHAF": what tells our file from another program's SQLite file.
constexpr int kApplicationId = 0x43484146;
constexpr int kSchemaVersion = 1;
// Long enough for 16 runs at once to take their turns at the commit; a
// lock held longer than this is a stuck process, not a busy one.
constexpr int kDefaultWaitMs = 10000;

// The counts are kept a row for each text, origin and area a run met, not
// a row a message: every message of a run arrives at the run's one time,
// so a run's copies of one text are one row with their number, and a count
// is a sum over the runs that met the key within the window. A message is
// then one row in copies and one in seen, whatever its origin; seen is
// what tells a message that arrives again (its MSGID in its area) from a
// new one. The indexes on t are what the pruning walks, oldest first.
constexpr const char* kSchema = R"(
CREATE TABLE copies(fp_hi INTEGER NOT NULL, fp_lo INTEGER NOT NULL, t INTEGER NOT NULL,
                    n INTEGER NOT NULL, PRIMARY KEY(fp_hi, fp_lo, t)) WITHOUT ROWID;
CREATE INDEX copies_t ON copies(t);
CREATE TABLE posts(origin TEXT NOT NULL, area TEXT NOT NULL, t INTEGER NOT NULL,
                   n INTEGER NOT NULL, PRIMARY KEY(origin, area, t)) WITHOUT ROWID;
CREATE INDEX posts_t ON posts(t);
CREATE TABLE seen(dup INTEGER PRIMARY KEY, t INTEGER NOT NULL, fp_hi INTEGER NOT NULL,
                  fp_lo INTEGER NOT NULL, origin INTEGER, area INTEGER NOT NULL);
CREATE INDEX seen_t ON seen(t);
CREATE TABLE holds(origin TEXT NOT NULL, rule TEXT NOT NULL, until INTEGER NOT NULL,
                   PRIMARY KEY(origin, rule));
)";

int64_t as_column(uint64_t v) { return static_cast<int64_t>(v); }

uint64_t hash64(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

struct FingerprintHash {
  std::size_t operator()(const Fingerprint& f) const { return static_cast<std::size_t>(f.low); }
};

using Seen = SeenArrival;

// One origin's posts in one area, as this run counts them: by the hashes
// of the two (as seen keeps them too), and the texts for the file.
struct AreaPosts {
  uint64_t origin = 0, area = 0;
  bool operator==(const AreaPosts&) const = default;
};

struct AreaPostsHash {
  std::size_t operator()(const AreaPosts& p) const {
    return static_cast<std::size_t>(p.origin ^ (p.area * 0x9e3779b97f4a7c15ULL));
  }
};

struct PostsRow {
  std::string origin, area;
  uint64_t n = 0;
};

// What a connection has asked the file of an origin's posts: in one area
// (area 0 for all) within one window.
struct PostsAsked {
  AreaPosts posts;
  long long window = 0;
  bool operator==(const PostsAsked&) const = default;
};

struct PostsAskedHash {
  std::size_t operator()(const PostsAsked& p) const {
    return AreaPostsHash{}(p.posts) ^ static_cast<std::size_t>(p.window);
  }
};

void bind_text(sqlite3_stmt* s, int at, const std::string& text) {
  sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The lookups of the counts, on the run's connection or on one of a
// thread that looks up ahead of it.
struct Queries {
  sqlite3_stmt* copies = nullptr;
  sqlite3_stmt* posts = nullptr;
  sqlite3_stmt* area_posts = nullptr;
  sqlite3_stmt* by_dup = nullptr;
  // What the file said of an origin's posts within a window: the file does
  // not change under the connection's one read transaction, and one origin
  // posts many of a packet's messages.
  std::unordered_map<PostsAsked, uint64_t, PostsAskedHash> posts_in_file;
  // The last message asked about by its MSGID, as the file has it.
  uint64_t looked_up = 0;
  bool looked_up_valid = false;
  bool found = false;
  Seen found_seen;
};

int prepare_queries(sqlite3* db, Queries& q) {
  struct {
    const char* sql;
    sqlite3_stmt*& s;
  } const all[] = {
      {"SELECT coalesce(sum(n), 0) FROM copies WHERE fp_hi = ?1 AND fp_lo = ?2 AND t >= ?3",
       q.copies},
      {"SELECT coalesce(sum(n), 0) FROM posts WHERE origin = ?1 AND t >= ?2", q.posts},
      {"SELECT coalesce(sum(n), 0) FROM posts WHERE origin = ?1 AND area = ?2 AND t >= ?3",
       q.area_posts},
      {"SELECT fp_hi, fp_lo, origin, area, t FROM seen WHERE dup = ?1", q.by_dup},
  };
  for (const auto& one : all)
    if (int rc = sqlite3_prepare_v2(db, one.sql, -1, &one.s, nullptr); rc != SQLITE_OK) return rc;
  return SQLITE_OK;
}

void finalize_queries(Queries& q) {
  for (sqlite3_stmt* s : {q.copies, q.posts, q.area_posts, q.by_dup}) sqlite3_finalize(s);
}

// Steps a counting query to its one row (a sum, 0 where nothing counts).
int step_count(sqlite3_stmt* s, uint64_t& count) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) count = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  sqlite3_reset(s);
  return rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// What the file holds for one ask of the arrival, into count.
int file_count(Queries& q, const FloodAsk& ask, const Arrival& a, long long now, uint64_t& count) {
  count = 0;
  if (!ask.posts) {
    sqlite3_bind_int64(q.copies, 1, as_column(a.fingerprint.high));
    sqlite3_bind_int64(q.copies, 2, as_column(a.fingerprint.low));
    sqlite3_bind_int64(q.copies, 3, now - ask.window);
    return step_count(q.copies, count);
  }
  if (a.origin.empty()) return SQLITE_OK;
  const PostsAsked key{{a.origin_key, ask.per_area ? a.area_key : 0}, ask.window};
  if (auto it = q.posts_in_file.find(key); it != q.posts_in_file.end()) {
    count = it->second;
    return SQLITE_OK;
  }
  sqlite3_stmt* s = ask.per_area ? q.area_posts : q.posts;
  int at = 1;
  bind_text(s, at++, a.origin);
  if (ask.per_area) bind_text(s, at++, a.area);
  sqlite3_bind_int64(s, at, now - ask.window);
  int rc = step_count(s, count);
  if (rc == SQLITE_OK) q.posts_in_file.emplace(key, count);
  return rc;
}

// The arrival's own earlier arrival as the file keeps it: found, and then
// it in self.
int file_self(Queries& q, uint64_t dup, bool& found, Seen& self) {
  if (!q.looked_up_valid || q.looked_up != dup) {
    sqlite3_stmt* s = q.by_dup;
    sqlite3_bind_int64(s, 1, as_column(dup));
    int rc = sqlite3_step(s);
    q.found = rc == SQLITE_ROW;
    if (q.found) {
      Seen& f = q.found_seen;
      f.fingerprint = {static_cast<uint64_t>(sqlite3_column_int64(s, 0)),
                       static_cast<uint64_t>(sqlite3_column_int64(s, 1))};
      f.has_origin = sqlite3_column_type(s, 2) != SQLITE_NULL;
      f.origin = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
      f.area = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
      f.t = sqlite3_column_int64(s, 4);
    }
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
    q.looked_up = dup;
    q.looked_up_valid = true;
  }
  found = q.found;
  if (found) self = q.found_seen;
  return SQLITE_OK;
}

// A run's rows handed to SQLite as a table that only this connection
// sees: one INSERT ... SELECT then writes them all. A statement of its own
// a row (its binding, its start and its end) cost more than the row's
// place in the B-tree, in a packet of new messages.
struct RowSource {
  std::size_t rows = 0;
  void (*column)(const void* data, std::size_t row, int column, sqlite3_context* out) = nullptr;
  const void* data = nullptr;
};

struct RowsTable {
  sqlite3_vtab base{};
  const RowSource* const* source = nullptr;
};

struct RowsCursor {
  sqlite3_vtab_cursor base{};
  std::size_t row = 0;
};

// Null outside a commit's statement, where the table is empty.
const RowSource* source_of(sqlite3_vtab_cursor* c) {
  return *reinterpret_cast<RowsTable*>(c->pVtab)->source;
}

int rows_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(c0, c1, c2, c3, c4, c5)");
  if (rc != SQLITE_OK) return rc;
  auto* table = new RowsTable;
  table->source = static_cast<const RowSource* const*>(aux);
  *out = &table->base;
  return SQLITE_OK;
}

int rows_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  info->estimatedCost = 1e6;
  return SQLITE_OK;
}

int rows_disconnect(sqlite3_vtab* table) {
  delete reinterpret_cast<RowsTable*>(table);
  return SQLITE_OK;
}

int rows_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = &(new RowsCursor)->base;
  return SQLITE_OK;
}

int rows_close(sqlite3_vtab_cursor* c) {
  delete reinterpret_cast<RowsCursor*>(c);
  return SQLITE_OK;
}

int rows_filter(sqlite3_vtab_cursor* c, int, const char*, int, sqlite3_value**) {
  reinterpret_cast<RowsCursor*>(c)->row = 0;
  return SQLITE_OK;
}

int rows_next(sqlite3_vtab_cursor* c) {
  ++reinterpret_cast<RowsCursor*>(c)->row;
  return SQLITE_OK;
}

int rows_eof(sqlite3_vtab_cursor* c) {
  const RowSource* source = source_of(c);
  return !source || reinterpret_cast<RowsCursor*>(c)->row >= source->rows;
}

int rows_column(sqlite3_vtab_cursor* c, sqlite3_context* out, int column) {
  const RowSource* source = source_of(c);
  source->column(source->data, reinterpret_cast<RowsCursor*>(c)->row, column, out);
  return SQLITE_OK;
}

int rows_rowid(sqlite3_vtab_cursor* c, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<RowsCursor*>(c)->row);
  return SQLITE_OK;
}

// Eponymous alone (no xCreate): the table can never be made in the file,
// which a plain sqlite3 shell then still opens.
sqlite3_module make_rows_module() {
  sqlite3_module m{};
  m.xConnect = rows_connect;
  m.xBestIndex = rows_best_index;
  m.xDisconnect = rows_disconnect;
  m.xOpen = rows_open;
  m.xClose = rows_close;
  m.xFilter = rows_filter;
  m.xNext = rows_next;
  m.xEof = rows_eof;
  m.xColumn = rows_column;
  m.xRowid = rows_rowid;
  return m;
}

const sqlite3_module kRowsModule = make_rows_module();

// This run's rows of one table: in a vector, as they are written (sorted
// in place, with no walk over a hash table's nodes), found by their key
// through an index.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
struct RunRows {
  std::vector<std::pair<Key, Value>> rows;
  // The index: open addressing over the rows' places (plus one; 0 is an
  // empty slot), at most half full. A node a row in a hash table cost
  // most of the judging thread's time and twice the rows' memory.
  std::vector<uint32_t> slots;

  std::size_t slot_of(const Key& key) const {
    // Fibonacci hashing over the key's own hash, which may be the key.
    const uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> 32) & (slots.size() - 1);
  }
  // The slot that holds key, or the empty one where it would go.
  std::size_t probe(const Key& key) const {
    std::size_t i = slot_of(key);
    while (slots[i] != 0 && !(rows[slots[i] - 1].first == key)) i = (i + 1) & (slots.size() - 1);
    return i;
  }
  void grow() {
    std::vector<uint32_t> old;
    old.swap(slots);
    slots.assign(std::max<std::size_t>(1024, old.size() * 2), 0);
    for (std::size_t r = 0; r < rows.size(); ++r)
      slots[probe(rows[r].first)] = static_cast<uint32_t>(r + 1);
  }
  const Value* find(const Key& key) const {
    if (slots.empty()) return nullptr;
    const uint32_t at = slots[probe(key)];
    return at == 0 ? nullptr : &rows[at - 1].second;
  }
  // The key's row (made empty where there is none yet), and whether it
  // was made.
  std::pair<Value&, bool> add(const Key& key) {
    if ((rows.size() + 1) * 2 > slots.size()) grow();
    const std::size_t i = probe(key);
    const bool made = slots[i] == 0;
    if (made) {
      rows.emplace_back(key, Value{});
      // Fewer rows than slots, and the spill keeps them far below 2^32.
      slots[i] = static_cast<uint32_t>(rows.size());
    }
    last = slots[i] - 1;
    return {rows[last].second, made};
  }
  // The last row that add gave, and taking back a row that it made: the
  // last one of the vector, as rows are only ever taken back newest first.
  std::size_t last = 0;
  void drop_last() {
    // Deleted in place: each later slot of the run moves back to the
    // emptied one where its own start allows, so that no probe stops early.
    std::size_t i = probe(rows.back().first);
    slots[i] = 0;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t j = (i + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
      const std::size_t home = slot_of(rows[slots[j] - 1].first);
      // Whether home lies cyclically in (i, j]: then the entry stays.
      const bool stays = i <= j ? i < home && home <= j : i < home || home <= j;
      if (stays) continue;
      slots[i] = slots[j];
      slots[j] = 0;
      i = j;
    }
    rows.pop_back();
  }
  // The index alone, for rows that are sorted in place.
  void drop_index() { std::vector<uint32_t>().swap(slots); }
  void clear() {
    rows.clear();
    drop_index();
  }
};

// The lookups of this run's spilled rows.
struct RunQueries {
  sqlite3_stmt* copies = nullptr;
  sqlite3_stmt* posts = nullptr;
  sqlite3_stmt* area_posts = nullptr;
  sqlite3_stmt* seen = nullptr;
};

void finalize_run_queries(RunQueries& q) {
  for (sqlite3_stmt* s : {q.copies, q.posts, q.area_posts, q.seen}) sqlite3_finalize(s);
  q = RunQueries{};
}

// Rows in memory (and undo entries) before a spill: some megabytes of
// them, whatever the packet holds. CHAFFER_STATE_SPILL_ROWS (the tests
// only) makes a spill of a few messages.
constexpr std::size_t kSpillRows = 16 * 1024;

std::size_t spill_rows() {
  if (const char* n = std::getenv("CHAFFER_STATE_SPILL_ROWS"); n && *n)
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::strtoull(n, nullptr, 10)));
  return kSpillRows;
}

// The spilled posts that memory mirrors at most (about 1 MiB of them).
constexpr std::size_t kMirroredPosts = 8192;

// The filter of spilled keys: 2^23 bits (1 MiB), two a key. It answers
// well for a few million keys; past that, most keys are asked of the
// tables, which is slower but still exact.
constexpr unsigned kFilterBits = 23;
constexpr uint64_t kCopyKey = 0x8cb92ba72f3d8dd7ULL, kPostKey = 0x5851f42d4c957f2dULL,
                   kAreaKey = 0x9e3779b97f4a7c15ULL, kSeenKey = 0xc2b2ae3d27d4eb4fULL;

uint64_t copy_key(const Fingerprint& f) { return f.low ^ kCopyKey; }
uint64_t post_key(uint64_t origin) { return origin ^ kPostKey; }
uint64_t area_key(uint64_t origin, uint64_t area) { return origin ^ (area * kAreaKey); }
uint64_t seen_key(uint64_t dup) { return dup ^ kSeenKey; }

// Bit numbers below 2^23: a size_t on every machine.
std::pair<std::size_t, std::size_t> filter_bits(uint64_t key) {
  const uint64_t a = key * 0xff51afd7ed558ccdULL, b = (key ^ (key >> 31)) * 0xc4ceb9fe1a85ec53ULL;
  return {static_cast<std::size_t>(a >> (64 - kFilterBits)),
          static_cast<std::size_t>(b >> (64 - kFilterBits))};
}

void filter_add(std::vector<uint64_t>& filter, uint64_t key) {
  const auto [a, b] = filter_bits(key);
  filter[a / 64] |= uint64_t{1} << (a % 64);
  filter[b / 64] |= uint64_t{1} << (b % 64);
}

bool filter_has(const std::vector<uint64_t>& filter, uint64_t key) {
  if (filter.empty()) return false;
  const auto [a, b] = filter_bits(key);
  return (filter[a / 64] >> (a % 64) & 1) && (filter[b / 64] >> (b % 64) & 1);
}

}  // namespace

// A connection that a failure, which ends the process by exit without
// the run's destructors, still closes: SQLite removes a WAL file's -wal
// and -shm only as its last connection closes. use is held by every call
// that uses the connection, so that the close never comes in the middle
// of one; a closed connection is a failed one.
struct OpenConnection {
  std::mutex use;
  OpenConnection();
  virtual ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  virtual void close_now() = 0;
};

namespace {

// Never destroyed: a connection may close after the statics are gone.
std::mutex& connections_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<OpenConnection*>& connections() {
  static auto* all = new std::vector<OpenConnection*>;
  return *all;
}

}  // namespace

struct FloodStore : OpenConnection {
  sqlite3* db = nullptr;
  std::string path;
  bool in_memory = false;
  std::string shown;
  long long keep = 0;
  bool broken = false;
  bool opening = false;  ///< a failure is kept in error, not said yet
  bool busy = false;     ///< the failure was another connection's lock
  std::string error;
  Queries queries;
  // This run's arrivals, as they will be written.
  RunRows<Fingerprint, uint64_t, FingerprintHash> copies_now;
  RunRows<AreaPosts, PostsRow, AreaPostsHash> area_posts_now;
  std::unordered_map<uint64_t, uint64_t> posts_now;  ///< by the origin's hash
  RunRows<uint64_t, Seen> seen_now;
  std::map<std::pair<std::string, std::string>, long long> holds;
  std::vector<FloodHold> new_holds;
  const RowSource* rows = nullptr;  ///< what the table run_rows gives, while a commit writes
  /// What flood_take_back undoes, newest last, while marked is set: each
  /// row an arrival added to or made in memory since the last spill.
  struct Undo {
    enum Kind { copy, area_post, post, seen } kind = copy;
    std::size_t row = 0;
    bool made = false;
    uint64_t origin_key = 0;
  };
  /// And each hold with what it was, from the first mark on (holds stay in
  /// memory: one an origin and rule).
  struct HoldUndo {
    bool made = false;
    std::pair<std::string, std::string> held;
    long long held_before = 0;
  };
  bool marked = false;
  std::vector<Undo> undo;
  std::vector<HoldUndo> hold_undo;
  // A mark made since the last spill is its place in undo; one that a
  // spill met is a savepoint of the connection, where the spilled tables
  // stood at the mark.
  struct Pending {
    uint64_t id = 0;
    std::size_t undo = 0;
  };
  std::vector<Pending> pending;
  std::vector<uint64_t> saved;  ///< the savepoints' marks, oldest first
  uint64_t next_mark = 1;
  // Past spill_at rows in memory, the run's rows go to tables of the
  // connection's temporary database (spilled), a file of SQLite's own that
  // goes with the connection, and the memory starts again. The filter says
  // which keys those tables may hold, so that a key they cannot hold is not
  // asked of them.
  std::size_t spill_at = 0;
  bool spilled = false;
  uint64_t spills = 0;
  std::vector<uint64_t> filter;
  RunQueries run_queries;
  // What the spilled tables hold of posts while they are few, as they are
  // in most packets (some thousands of origins and areas): every message
  // asks for its origin's, which memory answers rather than the tables.
  // Off for good once they pass kMirroredPosts.
  bool posts_mirrored = true;
  std::unordered_map<AreaPosts, uint64_t, AreaPostsHash> spilled_area_posts;
  std::unordered_map<uint64_t, uint64_t> spilled_posts;

  void close_now() override {
    finalize_queries(queries);
    queries = Queries{};
    finalize_run_queries(run_queries);
    sqlite3_close(db);
    db = nullptr;
    broken = true;
  }
  ~FloodStore() override {
    std::lock_guard<std::mutex> in_use(use);
    close_now();
  }
};

struct FloodLook : OpenConnection {
  sqlite3* db = nullptr;
  Queries queries;

  void close_now() override {
    finalize_queries(queries);
    queries = Queries{};
    sqlite3_close(db);
    db = nullptr;
  }
  ~FloodLook() override {
    std::lock_guard<std::mutex> in_use(use);
    close_now();
  }
};

namespace {

void close_at_exit() {
  // Held throughout: a connection that its thread ends meanwhile waits in
  // its destructor, closed, until this is done.
  std::lock_guard<std::mutex> hold(connections_lock());
  const std::vector<OpenConnection*>& all = connections();
  // Newest first: the lookups' connections, then the run's, whose close
  // finds itself the last and removes the -wal and -shm files. One in use
  // by a thread for longer than the wait is left open.
  for (auto c = all.rbegin(); c != all.rend(); ++c) {
    std::unique_lock<std::mutex> using_it((*c)->use, std::defer_lock);
    for (int i = 0; i < 100 && !using_it.try_lock(); ++i) sqlite3_sleep(2);
    if (using_it.owns_lock()) (*c)->close_now();
  }
}

}  // namespace

OpenConnection::OpenConnection() {
  static const int at_exit = std::atexit(close_at_exit);
  (void)at_exit;
  std::lock_guard<std::mutex> hold(connections_lock());
  connections().push_back(this);
}

OpenConnection::~OpenConnection() {
  std::lock_guard<std::mutex> hold(connections_lock());
  auto& all = connections();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

namespace {

// The one line a run says about its state file; what follows is counted
// without it. Met in the judging thread, warn keeps the line (KeepLines)
// and the run prints it with the verdict of the message that met it.
void give_up(FloodStore& store, const std::string& what) {
  if (store.broken) return;
  store.broken = true;
  store.error = what;
  if (!store.opening) warn(store.shown + ": " + what + "; no count holds in this run");
}

void give_up(FloodStore& store, int rc) {
  give_up(store, store.db ? sqlite3_errmsg(store.db) : sqlite3_errstr(rc));
  store.busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

bool exec(FloodStore& store, const char* sql) {
  int rc = sqlite3_exec(store.db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) give_up(store, rc);
  return rc == SQLITE_OK;
}

// A query of one integer; false (said) where it fails.
bool integer(FloodStore& store, const char* sql, long long& value) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(store.db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK && rc != SQLITE_DONE) give_up(store, rc);
  sqlite3_finalize(s);
  return rc == SQLITE_OK || rc == SQLITE_DONE;
}

bool prepare(FloodStore& store, const char* sql, sqlite3_stmt*& s) {
  int rc = sqlite3_prepare_v2(store.db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) give_up(store, rc);
  return rc == SQLITE_OK;
}

const char* kNotOurs = "not a state file of chaffer";

// The schema, made once by whichever run comes first.
bool make_schema(FloodStore& store) {
  long long tables = 0, id = 0;
  if (!integer(store, "SELECT count(*) FROM sqlite_schema", tables)) return false;
  if (tables > 0) {
    // Another run may have made it since the first look.
    if (!integer(store, "PRAGMA application_id", id)) return false;
    if (id == kApplicationId) return true;
    give_up(store, kNotOurs);
    return false;
  }
  // Persistent in the file: every later connection reads it in WAL mode,
  // in pages of 16 KiB (a new file's only: WAL keeps the size a file has).
  // Larger pages than SQLite's 4 KiB make the commit's WAL fewer frames,
  // and its index (the -shm file, mapped by every connection) smaller.
  if (!exec(store, "PRAGMA page_size=16384") || !exec(store, "PRAGMA journal_mode=WAL"))
    return false;
  if (!exec(store, "BEGIN IMMEDIATE")) return false;
  bool ok = integer(store, "PRAGMA application_id", id) &&
            integer(store, "SELECT count(*) FROM sqlite_schema", tables);
  if (ok && id == 0 && tables == 0) {
    ok = exec(store, kSchema) &&
         exec(store, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str()) &&
         exec(store, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  } else if (ok && id != kApplicationId) {
    give_up(store, kNotOurs);
    ok = false;
  }
  if (!ok) {
    sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return exec(store, "COMMIT");
}

// The page caches of the run's connection and of each that looks up
// ahead of it (SQLite's default is 2 MiB).
constexpr const char* kConnectionCache = "PRAGMA mmap_size=0; PRAGMA cache_size=-2048";
constexpr const char* kLookCache = "PRAGMA mmap_size=0; PRAGMA cache_size=-1024";

int wait_ms() {
  // Only the tests set it, to find a held lock without waiting ten seconds.
  if (const char* ms = std::getenv("CHAFFER_STATE_WAIT_MS"); ms && *ms) return std::atoi(ms);
  return kDefaultWaitMs;
}

bool open_store(FloodStore& store, const std::string& path, long long now, bool look) {
  // A look at a file that is not there yet is a look at an empty one, made
  // in memory: the file is no more made than written.
  os::FileInfo info;
  const bool there = os::stat_name(path.c_str(), info);
  const bool missing = !there && errno == ENOENT;
  // Only a plain file of its own name: SQLite would follow a link, and
  // write its journal beside whatever a device or FIFO is (state /dev/null
  // made /dev/null-journal). A link put there after this look is refused
  // by the open itself; a look that fails leaves it to the open too.
  if (there && !info.regular) {
    give_up(store, info.symlink     ? "a symbolic link, not a plain file"
                   : info.directory ? os::error_text(EISDIR)
                                    : "not a plain file");
    return false;
  }
  const bool in_memory = look && missing;
  // A look opens the file for writing where it may, though it writes
  // nothing: SQLite removes the -wal and -shm files of a WAL file when its
  // last connection closes, but only a connection that may write them.
  const int flags = (in_memory ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY
                     : look    ? SQLITE_OPEN_READWRITE
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOFOLLOW;
  store.path = path;
  store.in_memory = in_memory;
  store.spill_at = spill_rows();
  // SQLite keeps statistics of its memory behind a mutex taken at every
  // allocation, which the connections of the threads that look ahead then
  // share; nothing here reads them. Set before the library's first use.
  static const int unstatistical = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)unstatistical;
  int rc = sqlite3_open_v2(in_memory ? ":memory:" : path.c_str(), &store.db, flags, nullptr);
  if (rc != SQLITE_OK) {
    give_up(store, rc);
    return false;
  }
  sqlite3_busy_timeout(store.db, wait_ms());
  if (rc = sqlite3_create_module(store.db, "run_rows", &kRowsModule, &store.rows);
      rc != SQLITE_OK) {
    give_up(store, rc);
    return false;
  }
  if (!look && sqlite3_db_readonly(store.db, "main") == 1) {
    give_up(store, sqlite3_errstr(SQLITE_READONLY));
    return false;
  }
  long long id = 0, version = 0;
  if (!integer(store, "PRAGMA application_id", id)) return false;
  if (id == 0 && (!look || in_memory) && !make_schema(store)) return false;
  if (!integer(store, "PRAGMA application_id", id) ||
      !integer(store, "PRAGMA user_version", version))
    return false;
  if (id != kApplicationId || version != kSchemaVersion) {
    give_up(store, kNotOurs);
    return false;
  }
  // In WAL mode a power cut loses at most the last commits: counts too low,
  // never mail. The caches are small and nothing is mapped, so that what
  // a run holds of the file is a few megabytes however large the file
  // grows (a mapping's pages count as the process's once read).
  if (!look && !exec(store, "PRAGMA synchronous=NORMAL")) return false;
  if (!exec(store, kConnectionCache)) return false;
  if (rc = prepare_queries(store.db, store.queries); rc != SQLITE_OK) {
    give_up(store, rc);
    return false;
  }
  sqlite3_stmt* s = nullptr;
  if (!prepare(store, "SELECT origin, rule, until FROM holds WHERE until > ?1", s)) return false;
  sqlite3_bind_int64(s, 1, now);
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    auto text = [&](int column) {
      const unsigned char* t = sqlite3_column_text(s, column);
      return std::string(t ? reinterpret_cast<const char*>(t) : "");
    };
    store.holds[{text(0), text(1)}] = sqlite3_column_int64(s, 2);
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    give_up(store, rc);
    return false;
  }
  // The run's reads in one transaction: one lock for them all rather than
  // one a query (a system call or two each), and counts from one moment.
  // The commit ends it before it writes.
  return exec(store, "BEGIN");
}

FloodStore* usable(FloodState& state) {
  FloodStore* store = state.store.get();
  return store && !store->broken ? store : nullptr;
}

// The store for one call, held against a close at exit; none where it
// cannot be used.
struct InUse {
  std::unique_lock<std::mutex> lock;
  FloodStore* store = nullptr;
};

InUse use(FloodState& state) {
  FloodStore* store = state.store.get();
  if (!store) return {};
  InUse in_use{std::unique_lock<std::mutex>(store->use), store};
  if (store->broken) in_use.store = nullptr;
  return in_use;
}

Seen seen_of(const Arrival& a, long long now) {
  Seen s;
  s.fingerprint = a.fingerprint;
  s.has_origin = !a.origin.empty();
  s.origin = a.origin_key;
  s.area = a.area_key;
  s.t = now;
  return s;
}

// The key that makes two arrivals one: the MSGID in the area. False
// without a MSGID.
bool dup_of(const Arrival& a, uint64_t& dup) {
  dup = a.dup;
  return !a.msgid.empty();
}

// Steps one of the run's queries to its row: the columns through row, or
// nothing where there is none. False (said) where it fails.
bool step_run(FloodStore& store, sqlite3_stmt* s, const std::function<void(sqlite3_stmt*)>& row) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) row(s);
  sqlite3_reset(s);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
  give_up(store, rc);
  return false;
}

uint64_t column_count(sqlite3_stmt* s) { return static_cast<uint64_t>(sqlite3_column_int64(s, 0)); }

// This run's spilled copies of a text, posts of an origin (in one area
// where area_too) and earlier arrival of a MSGID: what they add to the
// memory's. False where the tables fail.
bool spilled_copies(FloodStore& store, const Fingerprint& f, uint64_t& count) {
  count = 0;
  if (!filter_has(store.filter, copy_key(f))) return true;
  sqlite3_stmt* s = store.run_queries.copies;
  sqlite3_bind_int64(s, 1, as_column(f.high));
  sqlite3_bind_int64(s, 2, as_column(f.low));
  return step_run(store, s, [&](sqlite3_stmt* r) { count = column_count(r); });
}

bool spilled_posts(FloodStore& store, const Arrival& a, bool area_too, uint64_t& count) {
  count = 0;
  if (store.posts_mirrored) {
    if (area_too) {
      auto it = store.spilled_area_posts.find({a.origin_key, a.area_key});
      if (it != store.spilled_area_posts.end()) count = it->second;
    } else {
      auto it = store.spilled_posts.find(a.origin_key);
      if (it != store.spilled_posts.end()) count = it->second;
    }
    return true;
  }
  const uint64_t key = area_too ? area_key(a.origin_key, a.area_key) : post_key(a.origin_key);
  if (!filter_has(store.filter, key)) return true;
  sqlite3_stmt* s = area_too ? store.run_queries.area_posts : store.run_queries.posts;
  sqlite3_bind_int64(s, 1, as_column(a.origin_key));
  if (area_too) sqlite3_bind_int64(s, 2, as_column(a.area_key));
  return step_run(store, s, [&](sqlite3_stmt* r) { count = column_count(r); });
}

bool spilled_self(FloodStore& store, uint64_t dup, long long now, bool& found, Seen& self) {
  found = false;
  if (!filter_has(store.filter, seen_key(dup))) return true;
  sqlite3_stmt* s = store.run_queries.seen;
  sqlite3_bind_int64(s, 1, as_column(dup));
  return step_run(store, s, [&](sqlite3_stmt* r) {
    found = true;
    self.fingerprint = {static_cast<uint64_t>(sqlite3_column_int64(r, 0)),
                        static_cast<uint64_t>(sqlite3_column_int64(r, 1))};
    self.has_origin = sqlite3_column_type(r, 2) != SQLITE_NULL;
    self.origin = static_cast<uint64_t>(sqlite3_column_int64(r, 2));
    self.area = static_cast<uint64_t>(sqlite3_column_int64(r, 3));
    self.t = now;
  });
}

// The message's own earlier arrival, in this run or in the file: true with
// it in found.
bool earlier_self(FloodStore& store, const Arrival& arrival, long long now, Seen& found) {
  uint64_t dup = 0;
  if (!dup_of(arrival, dup)) return false;
  if (const Seen* seen = store.seen_now.find(dup)) {
    found = *seen;
    return true;
  }
  if (store.spilled) {
    bool in_run = false;
    if (!spilled_self(store, dup, now, in_run, found)) return false;
    if (in_run) return true;
  }
  if (arrival.looked_up) {
    if (arrival.in_file_self) found = arrival.self;
    return arrival.in_file_self;
  }
  bool in_file = false;
  if (int rc = file_self(store.queries, dup, in_file, found); rc != SQLITE_OK) {
    give_up(store, rc);
    return false;
  }
  return in_file;
}

// What the file holds for one ask of the arrival: looked up ahead, or now.
bool in_file_count(FloodStore& store, const FloodState& state, const FloodAsk& ask,
                   const Arrival& arrival, uint64_t& count) {
  if (arrival.looked_up) {
    auto at = std::find(state.asks.begin(), state.asks.end(), ask);
    if (at != state.asks.end() &&
        static_cast<std::size_t>(at - state.asks.begin()) < arrival.in_file.size()) {
      count = arrival.in_file[static_cast<std::size_t>(at - state.asks.begin())];
      return true;
    }
  }
  if (int rc = file_count(store.queries, ask, arrival, state.now, count); rc != SQLITE_OK) {
    give_up(store, rc);
    return false;
  }
  return true;
}

}  // namespace

FloodState open_flood_state(const std::string& path, const std::string& shown, long long keep,
                            bool look) {
  FloodState state;
  state.now = flood_now();
  // While runs at once make a new file, one of them switching it to WAL,
  // SQLite answers some of the others "locked" without waiting: those try
  // again, for as long as a lock is waited for.
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms());
  for (;;) {
    auto store = std::make_shared<FloodStore>();
    store->shown = shown;
    store->keep = keep;
    store->opening = true;
    if (open_store(*store, path, state.now, look)) {
      store->opening = false;
      state.store = std::move(store);
      return state;
    }
    if (!store->busy || std::chrono::steady_clock::now() >= give_up_at) {
      warn(shown + ": " + store->error + "; no count holds in this run");
      return state;
    }
    store.reset();
    sqlite3_sleep(20);
  }
}

bool flood_copies(FloodState& state, const Arrival& arrival, long long window, uint64_t& count) {
  InUse in_use = use(state);
  FloodStore* store = in_use.store;
  if (!store) return false;
  uint64_t in_file = 0;
  if (!in_file_count(*store, state, {false, false, window}, arrival, in_file)) return false;
  const uint64_t* now = store->copies_now.find(arrival.fingerprint);
  count = in_file + (now ? *now : 0);
  if (store->spilled) {
    uint64_t spilled = 0;
    if (!spilled_copies(*store, arrival.fingerprint, spilled)) return false;
    count += spilled;
  }
  Seen self;
  if (earlier_self(*store, arrival, state.now, self) && self.fingerprint == arrival.fingerprint &&
      self.t >= state.now - window && count > 0)
    --count;
  return usable(state) != nullptr;
}

bool flood_posts(FloodState& state, const Arrival& arrival, long long window, bool per_area,
                 uint64_t& count) {
  InUse in_use = use(state);
  FloodStore* store = in_use.store;
  if (!store || arrival.origin.empty()) return false;
  uint64_t in_file = 0;
  if (!in_file_count(*store, state, {true, per_area, window}, arrival, in_file)) return false;
  count = in_file;
  if (per_area) {
    if (const PostsRow* now = store->area_posts_now.find({arrival.origin_key, arrival.area_key}))
      count += now->n;
  } else {
    auto it = store->posts_now.find(arrival.origin_key);
    if (it != store->posts_now.end()) count += it->second;
  }
  if (store->spilled) {
    uint64_t spilled = 0;
    if (!spilled_posts(*store, arrival, per_area, spilled)) return false;
    count += spilled;
  }
  Seen self;
  const Seen me = seen_of(arrival, state.now);
  if (earlier_self(*store, arrival, state.now, self) && self.has_origin &&
      self.origin == me.origin && (!per_area || self.area == me.area) &&
      self.t >= state.now - window && count > 0)
    --count;
  return usable(state) != nullptr;
}

void arrival_keys(Arrival& a) {
  a.origin_key = a.origin.empty() ? 0 : hash64(a.origin);
  a.area_key = hash64(a.area);
  a.dup = 0;
  if (!a.msgid.empty()) {
    std::string key = a.msgid;
    key += '\0';
    key += a.area;
    a.dup = hash64(key);
  }
}

std::shared_ptr<FloodLook> open_flood_look(const FloodState& state) {
  const FloodStore* store = state.store.get();
  // Only what opening set is read here: the judging thread may be giving
  // the store up at this moment.
  if (!store || store->in_memory) return nullptr;
  auto look = std::make_shared<FloodLook>();
  if (sqlite3_open_v2(store->path.c_str(), &look->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return nullptr;
  sqlite3_busy_timeout(look->db, wait_ms());
  if (sqlite3_exec(look->db, kLookCache, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(look->db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      prepare_queries(look->db, look->queries) != SQLITE_OK)
    return nullptr;
  return look;
}

bool flood_look_up(FloodLook& look, const FloodState& state, Arrival& arrival) {
  arrival.looked_up = false;
  std::lock_guard<std::mutex> in_use(look.use);
  if (!look.db) return false;
  arrival.in_file.resize(state.asks.size());
  for (std::size_t i = 0; i < state.asks.size(); ++i)
    if (file_count(look.queries, state.asks[i], arrival, state.now, arrival.in_file[i]) !=
        SQLITE_OK)
      return false;
  arrival.in_file_self = false;
  if (uint64_t dup = 0; dup_of(arrival, dup) && file_self(look.queries, dup, arrival.in_file_self,
                                                          arrival.self) != SQLITE_OK)
    return false;
  arrival.looked_up = true;
  return true;
}

long long flood_held_until(const FloodState& state, const std::string& origin,
                           const std::string& rule) {
  const FloodStore* store = state.store.get();
  if (!store || store->broken || origin.empty()) return 0;
  auto it = store->holds.find({origin, rule});
  return it != store->holds.end() && it->second > state.now ? it->second : 0;
}

namespace {

// One statement that reads run_rows, with the run's time as ?1 where it
// asks for it.
bool write_rows(FloodStore& store, const RowSource& rows, const char* sql, long long now) {
  if (rows.rows == 0) return true;
  sqlite3_stmt* s = nullptr;
  if (!prepare(store, sql, s)) return false;
  if (sqlite3_bind_parameter_count(s) > 0) sqlite3_bind_int64(s, 1, now);
  store.rows = &rows;
  int rc = sqlite3_step(s);
  store.rows = nullptr;
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) give_up(store, rc);
  return rc == SQLITE_DONE;
}

// Adds a run's counts (two columns of a key and a number a row) to a
// table's, at the run's time. Another run may have started in the same
// second: its rows are this run's too, and the numbers add up.
bool add_counts(FloodStore& store, const RowSource& rows, const char* table, long long now) {
  const std::string sql = std::string("INSERT INTO ") + table +
                          " SELECT c0, c1, ?1, c2 FROM run_rows WHERE true"
                          " ON CONFLICT DO UPDATE SET n = n + excluded.n";
  return write_rows(store, rows, sql.c_str(), now);
}

}  // namespace

void flood_hold(FloodState& state, const std::string& origin, const std::string& rule,
                long long until) {
  FloodStore* store = usable(state);
  if (!store || origin.empty()) return;
  auto [it, made] = store->holds.try_emplace({origin, rule}, 0);
  if (it->second >= until) return;
  if (store->marked) store->hold_undo.push_back({made, it->first, it->second});
  it->second = until;
  store->new_holds.push_back({origin, rule, until});
}

namespace {

// The run's temporary tables of spilled rows, made at the first spill,
// and their lookups. As the file's tables, less the time: every row is the
// run's.
bool start_spilling(FloodStore& store) {
  if (store.spilled) return true;
  constexpr const char* kRunTables = R"(
PRAGMA temp_store=FILE;
CREATE TEMP TABLE run_copies(fp_hi INTEGER NOT NULL, fp_lo INTEGER NOT NULL, n INTEGER NOT NULL,
                             PRIMARY KEY(fp_hi, fp_lo)) WITHOUT ROWID;
CREATE TEMP TABLE run_posts(okey INTEGER NOT NULL, akey INTEGER NOT NULL, origin TEXT NOT NULL,
                            area TEXT NOT NULL, n INTEGER NOT NULL,
                            PRIMARY KEY(okey, akey)) WITHOUT ROWID;
CREATE TEMP TABLE run_seen(dup INTEGER PRIMARY KEY, fp_hi INTEGER NOT NULL,
                           fp_lo INTEGER NOT NULL, origin INTEGER, area INTEGER NOT NULL);
PRAGMA temp.cache_size=-1024;
)";
  if (!exec(store, kRunTables)) return false;
  RunQueries& q = store.run_queries;
  if (!prepare(store, "SELECT n FROM temp.run_copies WHERE fp_hi = ?1 AND fp_lo = ?2", q.copies) ||
      !prepare(store, "SELECT coalesce(sum(n), 0) FROM temp.run_posts WHERE okey = ?1", q.posts) ||
      !prepare(store, "SELECT n FROM temp.run_posts WHERE okey = ?1 AND akey = ?2", q.area_posts) ||
      !prepare(store, "SELECT fp_hi, fp_lo, origin, area FROM temp.run_seen WHERE dup = ?1",
               q.seen))
    return false;
  store.filter.assign(std::size_t{1} << (kFilterBits - 6), 0);
  store.spilled = true;
  return true;
}

// Rows for the spilled tables, as run_rows gives them: copies and seen as
// memory keeps them, so that they can go as they are.
using SpillCopy = std::pair<Fingerprint, uint64_t>;
struct SpillPost {
  uint64_t origin_key = 0, area_key = 0;
  const PostsRow* texts = nullptr;
  uint64_t n = 0;
};
using SpillSeen = std::pair<uint64_t, Seen>;

struct SpillRows {
  std::vector<SpillCopy> copies;
  std::vector<SpillPost> posts;
  std::vector<SpillSeen> seen;
  void clear() {
    copies.clear();
    posts.clear();
    seen.clear();
  }
};

// Adds rows to the spilled tables, and their keys to the filter.
bool write_spill(FloodStore& store, const SpillRows& rows) {
  for (const SpillCopy& c : rows.copies) filter_add(store.filter, copy_key(c.first));
  for (const SpillPost& p : rows.posts) {
    filter_add(store.filter, post_key(p.origin_key));
    filter_add(store.filter, area_key(p.origin_key, p.area_key));
  }
  for (const SpillSeen& v : rows.seen) filter_add(store.filter, seen_key(v.first));
  const RowSource copies{rows.copies.size(),
                         [](const void* data, std::size_t row, int column, sqlite3_context* out) {
                           const SpillCopy& c =
                               (*static_cast<const std::vector<SpillCopy>*>(data))[row];
                           const uint64_t v[] = {c.first.high, c.first.low, c.second};
                           sqlite3_result_int64(out, as_column(v[column < 3 ? column : 2]));
                         },
                         &rows.copies};
  const RowSource posts{
      rows.posts.size(),
      [](const void* data, std::size_t row, int column, sqlite3_context* out) {
        const SpillPost& p = (*static_cast<const std::vector<SpillPost>*>(data))[row];
        if (column == 2 || column == 3) {
          const std::string& t = column == 2 ? p.texts->origin : p.texts->area;
          sqlite3_result_text(out, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
          return;
        }
        const uint64_t v[] = {p.origin_key, p.area_key, p.n};
        sqlite3_result_int64(out, as_column(v[column < 2 ? column : 2]));
      },
      &rows.posts};
  const RowSource seen{
      rows.seen.size(),
      [](const void* data, std::size_t row, int column, sqlite3_context* out) {
        const auto& [dup, v] = (*static_cast<const std::vector<SpillSeen>*>(data))[row];
        if (column == 3 && !v.has_origin) {
          sqlite3_result_null(out);
          return;
        }
        const uint64_t c[] = {dup, v.fingerprint.high, v.fingerprint.low, v.origin, v.area};
        sqlite3_result_int64(out, as_column(c[column < 5 ? column : 4]));
      },
      &rows.seen};
  if (!write_rows(store, copies,
                  "INSERT INTO temp.run_copies SELECT c0, c1, c2 FROM run_rows WHERE true"
                  " ON CONFLICT DO UPDATE SET n = n + excluded.n",
                  0) ||
      !write_rows(store, posts,
                  "INSERT INTO temp.run_posts SELECT c0, c1, c2, c3, c4 FROM run_rows WHERE true"
                  " ON CONFLICT DO UPDATE SET n = n + excluded.n",
                  0) ||
      !write_rows(store, seen,
                  "INSERT OR IGNORE INTO temp.run_seen SELECT c0, c1, c2, c3, c4 FROM run_rows", 0))
    return false;
  if (store.posts_mirrored) {
    for (const SpillPost& p : rows.posts) {
      store.spilled_area_posts[{p.origin_key, p.area_key}] += p.n;
      store.spilled_posts[p.origin_key] += p.n;
    }
    if (store.spilled_area_posts.size() > kMirroredPosts) {
      store.posts_mirrored = false;
      decltype(store.spilled_area_posts)().swap(store.spilled_area_posts);
      decltype(store.spilled_posts)().swap(store.spilled_posts);
    }
  }
  return true;
}

// The mirror of the spilled posts made again from the tables, after they
// went back to a savepoint.
bool mirror_posts(FloodStore& store) {
  if (!store.posts_mirrored) return true;
  store.spilled_area_posts.clear();
  store.spilled_posts.clear();
  sqlite3_stmt* s = nullptr;
  if (!prepare(store, "SELECT okey, akey, n FROM temp.run_posts", s)) return false;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto origin = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    const auto n = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
    store.spilled_area_posts[{origin, static_cast<uint64_t>(sqlite3_column_int64(s, 1))}] = n;
    store.spilled_posts[origin] += n;
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) give_up(store, rc);
  return rc == SQLITE_DONE;
}

// Moves the rows in memory to the spilled tables. Each mark made since the
// last spill becomes a savepoint there, where the tables hold what was
// counted at the mark: what memory held then (the rows less what undo
// logged after the mark) goes in before it, and each stretch of undo after
// it. Memory and undo then start again, empty.
bool spill(FloodStore& store) {
  if (!start_spilling(store)) return false;
  const std::size_t first = store.pending.empty() ? store.undo.size() : store.pending.front().undo;
  // What each row holds of arrivals after the first pending mark.
  std::vector<uint64_t> copies_later(store.copies_now.rows.size(), 0);
  std::vector<uint64_t> posts_later(store.area_posts_now.rows.size(), 0);
  std::vector<bool> seen_later(store.seen_now.rows.size(), false);
  using Undo = FloodStore::Undo;
  for (std::size_t i = first; i < store.undo.size(); ++i) {
    const Undo& u = store.undo[i];
    if (u.kind == Undo::copy) ++copies_later[u.row];
    if (u.kind == Undo::area_post) ++posts_later[u.row];
    if (u.kind == Undo::seen) seen_later[u.row] = true;
  }
  SpillRows rows;
  const bool as_they_are = store.pending.empty();
  if (as_they_are) {
    // Nothing after a mark to keep apart: memory's own rows go, no copy of
    // them made (and given back after, for their room).
    store.copies_now.drop_index();
    store.seen_now.drop_index();
    rows.copies.swap(store.copies_now.rows);
    rows.seen.swap(store.seen_now.rows);
  } else {
    for (std::size_t i = 0; i < store.copies_now.rows.size(); ++i) {
      const auto& [key, n] = store.copies_now.rows[i];
      if (n > copies_later[i]) rows.copies.push_back({key, n - copies_later[i]});
    }
    for (std::size_t i = 0; i < store.seen_now.rows.size(); ++i)
      if (!seen_later[i]) rows.seen.push_back(store.seen_now.rows[i]);
  }
  for (std::size_t i = 0; i < store.area_posts_now.rows.size(); ++i) {
    const auto& [key, row] = store.area_posts_now.rows[i];
    if (row.n > posts_later[i])
      rows.posts.push_back({key.origin, key.area, &row, row.n - posts_later[i]});
  }
  // In the order of their keys: each lands beside the one before.
  std::sort(rows.copies.begin(), rows.copies.end(), [](const SpillCopy& a, const SpillCopy& b) {
    return std::pair(as_column(a.first.high), as_column(a.first.low)) <
           std::pair(as_column(b.first.high), as_column(b.first.low));
  });
  std::sort(rows.seen.begin(), rows.seen.end(), [](const SpillSeen& a, const SpillSeen& b) {
    return as_column(a.first) < as_column(b.first);
  });
  const bool written = write_spill(store, rows);
  if (as_they_are) {
    rows.copies.swap(store.copies_now.rows);
    rows.seen.swap(store.seen_now.rows);
  }
  if (!written) return false;
  for (std::size_t m = 0; m < store.pending.size(); ++m) {
    if (!exec(store, ("SAVEPOINT m" + std::to_string(store.pending[m].id)).c_str())) return false;
    store.saved.push_back(store.pending[m].id);
    const std::size_t end =
        m + 1 < store.pending.size() ? store.pending[m + 1].undo : store.undo.size();
    rows.clear();
    for (std::size_t i = store.pending[m].undo; i < end; ++i) {
      const Undo& u = store.undo[i];
      if (u.kind == Undo::copy) rows.copies.push_back({store.copies_now.rows[u.row].first, 1});
      if (u.kind == Undo::area_post) {
        const auto& [key, row] = store.area_posts_now.rows[u.row];
        rows.posts.push_back({key.origin, key.area, &row, 1});
      }
      if (u.kind == Undo::seen) rows.seen.push_back(store.seen_now.rows[u.row]);
    }
    if (!write_spill(store, rows)) return false;
  }
  store.copies_now.clear();
  store.area_posts_now.clear();
  store.posts_now.clear();
  store.seen_now.clear();
  store.undo.clear();
  store.pending.clear();
  ++store.spills;
  return true;
}

std::size_t rows_in_memory(const FloodStore& store) {
  return store.copies_now.rows.size() + store.area_posts_now.rows.size() +
         store.seen_now.rows.size() + store.undo.size();
}

}  // namespace

void flood_arrive(FloodState& state, const Arrival& arrival) {
  InUse in_use = use(state);
  FloodStore* store = in_use.store;
  if (!store) return;
  Seen self;
  if (earlier_self(*store, arrival, state.now, self)) return;
  if (!usable(state)) return;
  using Undo = FloodStore::Undo;
  auto log = [&](Undo::Kind kind, std::size_t row, bool made, uint64_t origin_key = 0) {
    if (store->marked) store->undo.push_back({kind, row, made, origin_key});
  };
  auto [copies, copy_made] = store->copies_now.add(arrival.fingerprint);
  ++copies;
  log(Undo::copy, store->copies_now.last, copy_made);
  if (!arrival.origin.empty()) {
    ++store->posts_now[arrival.origin_key];
    log(Undo::post, 0, false, arrival.origin_key);
    auto [row, made] = store->area_posts_now.add({arrival.origin_key, arrival.area_key});
    if (made) {
      row.origin = arrival.origin;
      row.area = arrival.area;
    }
    ++row.n;
    log(Undo::area_post, store->area_posts_now.last, made);
  }
  if (uint64_t dup = 0; dup_of(arrival, dup)) {
    auto [seen, made] = store->seen_now.add(dup);
    if (made) {
      seen = seen_of(arrival, state.now);
      log(Undo::seen, store->seen_now.last, true);
    }
  }
  if (rows_in_memory(*store) >= store->spill_at) spill(*store);
}

FloodMark flood_mark(FloodState& state) {
  FloodStore* store = usable(state);
  if (!store) return {};
  store->marked = true;
  const uint64_t id = store->next_mark++;
  store->pending.push_back({id, store->undo.size()});
  return {store->undo.size(), store->new_holds.size(), id, store->spills, store->hold_undo.size()};
}

void flood_settled(FloodState& state) {
  InUse in_use = use(state);
  FloodStore* store = in_use.store;
  if (!store) return;
  store->undo.clear();
  store->hold_undo.clear();
  store->pending.clear();
  // What the savepoints kept stands: the first release lets go of all.
  if (!store->saved.empty()) {
    exec(*store, ("RELEASE m" + std::to_string(store->saved.front())).c_str());
    store->saved.clear();
  }
}

void flood_take_back(FloodState& state, const FloodMark& mark) {
  InUse in_use = use(state);
  FloodStore* store = in_use.store;
  if (!store || !store->marked || mark.id == 0 || mark.hold_undo > store->hold_undo.size()) return;
  using Undo = FloodStore::Undo;
  if (mark.spills == store->spills) {
    // Since the mark, all in memory.
    auto at = std::find_if(store->pending.begin(), store->pending.end(),
                           [&](const FloodStore::Pending& p) { return p.id == mark.id; });
    if (at == store->pending.end() || mark.undo > store->undo.size()) return;
    store->pending.erase(at + 1, store->pending.end());
    for (auto u = store->undo.rbegin();
         u != store->undo.rend() - static_cast<std::ptrdiff_t>(mark.undo); ++u) {
      switch (u->kind) {
        case Undo::copy:
          if (u->made)
            store->copies_now.drop_last();
          else
            --store->copies_now.rows[u->row].second;
          break;
        case Undo::area_post:
          if (u->made)
            store->area_posts_now.drop_last();
          else
            --store->area_posts_now.rows[u->row].second.n;
          break;
        case Undo::post: {
          auto it = store->posts_now.find(u->origin_key);
          if (--it->second == 0) store->posts_now.erase(it);
          break;
        }
        case Undo::seen:
          store->seen_now.drop_last();
          break;
      }
    }
    store->undo.resize(mark.undo);
  } else {
    // A spill came after the mark: the spilled tables go back to their
    // savepoint, and memory holds nothing from before the mark.
    auto at = std::find(store->saved.begin(), store->saved.end(), mark.id);
    if (at == store->saved.end()) return;
    if (!exec(*store, ("ROLLBACK TO m" + std::to_string(mark.id)).c_str())) return;
    store->saved.erase(at + 1, store->saved.end());
    if (!mirror_posts(*store)) return;
    store->copies_now.clear();
    store->area_posts_now.clear();
    store->posts_now.clear();
    store->seen_now.clear();
    store->undo.clear();
    store->pending.clear();
    // The mark's place is now a savepoint of its own: a later spill and a
    // later take back to it find the tables as they are now.
    ++store->spills;
  }
  for (auto h = store->hold_undo.rbegin();
       h != store->hold_undo.rend() - static_cast<std::ptrdiff_t>(mark.hold_undo); ++h) {
    if (h->made)
      store->holds.erase(h->held);
    else
      store->holds[h->held] = h->held_before;
  }
  store->hold_undo.resize(mark.hold_undo);
  store->new_holds.resize(std::min(mark.new_holds, store->new_holds.size()));
}

void flood_forget(FloodState& state) { state.store.reset(); }

void flood_commit(FloodState& state) {
  InUse in_use = use(state);
  FloodStore* store = in_use.store;
  if (!store) return;
  FloodStore& st = *store;
  // The counts were read and judged by; a failure from here on loses only
  // what this run would have added, and says so.
  struct SayLost {
    FloodStore& st;
    ~SayLost() {
      st.opening = false;
      if (st.broken) warn(st.shown + ": " + st.error + "; this run's arrivals were not saved");
    }
  } say_lost{st};
  st.opening = true;
  // What is in memory joins what was spilled; nothing is taken back now.
  st.pending.clear();
  if (st.spilled && !spill(st)) return;
  if (!exec(st, "COMMIT") || !exec(st, "BEGIN IMMEDIATE")) return;
  sqlite3_stmt* hold = nullptr;
  bool ok = prepare(st,
                    "INSERT INTO holds(origin, rule, until) VALUES(?1, ?2, ?3) "
                    "ON CONFLICT(origin, rule) DO UPDATE SET until = max(until, excluded.until)",
                    hold);
  // Each table's rows in the order of its keys: each insert then lands
  // beside the one before, in a page the cache holds, rather than anywhere
  // in the file. Sorted in place, they are no longer where the indexes
  // say: the run's counting ends here.
  st.copies_now.drop_index();
  st.area_posts_now.drop_index();
  st.seen_now.drop_index();
  auto signed_order = [](const Fingerprint& a, const Fingerprint& b) {
    return std::pair(as_column(a.high), as_column(a.low)) <
           std::pair(as_column(b.high), as_column(b.low));
  };
  using Copies = std::vector<std::pair<Fingerprint, uint64_t>>;
  Copies& copies = st.copies_now.rows;
  std::sort(copies.begin(), copies.end(),
            [&](const auto& a, const auto& b) { return signed_order(a.first, b.first); });
  const RowSource copy_rows{
      copies.size(),
      [](const void* data, std::size_t row, int column, sqlite3_context* out) {
        const auto& r = (*static_cast<const Copies*>(data))[row];
        const uint64_t v[] = {r.first.high, r.first.low, r.second};
        sqlite3_result_int64(out, as_column(v[column < 3 ? column : 2]));
      },
      &copies};
  ok = ok && add_counts(st, copy_rows, "copies(fp_hi, fp_lo, t, n)", state.now);
  // In the order of the key's two columns.
  using Posts = std::vector<std::pair<AreaPosts, PostsRow>>;
  Posts& posts = st.area_posts_now.rows;
  std::sort(posts.begin(), posts.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.origin, a.second.area) < std::tie(b.second.origin, b.second.area);
  });
  const RowSource post_rows{
      posts.size(),
      [](const void* data, std::size_t row, int column, sqlite3_context* out) {
        const PostsRow& r = (*static_cast<const Posts*>(data))[row].second;
        if (column == 0)
          sqlite3_result_text(out, r.origin.data(), static_cast<int>(r.origin.size()),
                              SQLITE_STATIC);
        else if (column == 1)
          sqlite3_result_text(out, r.area.data(), static_cast<int>(r.area.size()), SQLITE_STATIC);
        else
          sqlite3_result_int64(out, as_column(r.n));
      },
      &posts};
  ok = ok && add_counts(st, post_rows, "posts(origin, area, t, n)", state.now);
  using Seens = std::vector<std::pair<uint64_t, Seen>>;
  Seens& seens = st.seen_now.rows;
  std::sort(seens.begin(), seens.end(),
            [](const auto& a, const auto& b) { return as_column(a.first) < as_column(b.first); });
  const RowSource seen_rows{
      seens.size(),
      [](const void* data, std::size_t row, int column, sqlite3_context* out) {
        const auto& [dup, s] = (*static_cast<const Seens*>(data))[row];
        switch (column) {
          case 0:
            sqlite3_result_int64(out, as_column(dup));
            break;
          case 1:
            sqlite3_result_int64(out, s.t);
            break;
          case 2:
            sqlite3_result_int64(out, as_column(s.fingerprint.high));
            break;
          case 3:
            sqlite3_result_int64(out, as_column(s.fingerprint.low));
            break;
          case 4:
            if (s.has_origin)
              sqlite3_result_int64(out, as_column(s.origin));
            else
              sqlite3_result_null(out);
            break;
          default:
            sqlite3_result_int64(out, as_column(s.area));
            break;
        }
      },
      &seens};
  ok = ok && write_rows(st, seen_rows,
                        "INSERT OR IGNORE INTO seen(dup, t, fp_hi, fp_lo, origin, area) "
                        "SELECT c0, c1, c2, c3, c4, c5 FROM run_rows",
                        0);
  if (ok && st.spilled) {
    // The spilled tables in the order of the file's keys, as above.
    const std::string now = std::to_string(state.now);
    ok = exec(st,
              ("INSERT INTO main.copies(fp_hi, fp_lo, t, n) SELECT fp_hi, fp_lo, " + now +
               ", n FROM temp.run_copies WHERE true ON CONFLICT DO UPDATE SET n = n + excluded.n;"
               "INSERT INTO main.posts(origin, area, t, n) SELECT origin, area, " +
               now +
               ", n FROM temp.run_posts WHERE true ORDER BY origin, area"
               " ON CONFLICT DO UPDATE SET n = n + excluded.n;"
               "INSERT OR IGNORE INTO main.seen(dup, t, fp_hi, fp_lo, origin, area) SELECT dup, " +
               now + ", fp_hi, fp_lo, origin, area FROM temp.run_seen")
                  .c_str());
  }
  auto done = [&](sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) give_up(st, rc);
    return rc == SQLITE_DONE;
  };
  for (std::size_t i = 0; ok && i < st.new_holds.size(); ++i) {
    const FloodHold& h = st.new_holds[i];
    bind_text(hold, 1, h.origin);
    bind_text(hold, 2, h.rule);
    sqlite3_bind_int64(hold, 3, h.until);
    ok = done(hold);
  }
  sqlite3_finalize(hold);
  if (ok) {
    const std::string before = std::to_string(state.now - st.keep);
    const std::string prune = "DELETE FROM copies WHERE t < " + before +
                              "; DELETE FROM posts WHERE t < " + before +
                              "; DELETE FROM seen WHERE t < " + before +
                              "; DELETE FROM holds WHERE until <= " + std::to_string(state.now);
    ok = exec(st, prune.c_str());
  }
  if (!ok) {
    sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return;
  }
  if (!exec(st, "COMMIT")) sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
  st.copies_now.clear();
  st.posts_now.clear();
  st.area_posts_now.clear();
  st.seen_now.clear();
  st.new_holds.clear();
}

std::vector<FloodHold> flood_holds(const FloodState& state) {
  std::vector<FloodHold> out;
  if (!state.store || state.store->broken) return out;
  for (const auto& [key, until] : state.store->holds)
    if (until > state.now) out.push_back({key.first, key.second, until});
  return out;
}

std::vector<FloodCount> flood_largest(FloodState& state, std::size_t limit) {
  std::vector<FloodCount> out;
  InUse in_use = use(state);
  FloodStore* store = in_use.store;
  if (!store) return out;
  struct Query {
    const char* kind;
    const char* sql;
  };
  const Query queries[] = {
      {"copies",
       "SELECT printf('%016x%016x', fp_hi, fp_lo), sum(n) AS c FROM copies "
       "GROUP BY fp_hi, fp_lo ORDER BY c DESC, 1 LIMIT ?1"},
      {"posts",
       "SELECT origin, sum(n) AS c FROM posts GROUP BY origin ORDER BY c DESC, 1 LIMIT ?1"},
      {"area posts",
       "SELECT origin || ' ' || area, sum(n) AS c FROM posts "
       "GROUP BY origin, area ORDER BY c DESC, 1 LIMIT ?1"},
  };
  for (const Query& q : queries) {
    sqlite3_stmt* s = nullptr;
    if (!prepare(*store, q.sql, s)) return out;
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(limit));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const unsigned char* key = sqlite3_column_text(s, 0);
      out.push_back({q.kind, key ? reinterpret_cast<const char*>(key) : "",
                     static_cast<uint64_t>(sqlite3_column_int64(s, 1))});
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
      give_up(*store, rc);
      return out;
    }
  }
  return out;
}

long flood_release(FloodState& state, const std::string& origin) {
  InUse in_use = use(state);
  FloodStore* store = in_use.store;
  if (!store) return -1;
  sqlite3_stmt* s = nullptr;
  if (!prepare(*store, "DELETE FROM holds WHERE origin = ?1", s)) return -1;
  bind_text(s, 1, origin);
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    give_up(*store, rc);
    return -1;
  }
  long ended = sqlite3_changes(store->db);
  if (!exec(*store, "COMMIT")) return -1;
  for (auto it = store->holds.begin(); it != store->holds.end();)
    it = it->first.first == origin ? store->holds.erase(it) : std::next(it);
  return ended;
}

bool flood_supported() { return true; }

#else  // no SQLite in this build: the match file's reader refuses a "state" line

struct FloodStore {};
struct FloodLook {};

FloodState open_flood_state(const std::string&, const std::string& shown, long long, bool) {
  warn(shown + ": this chaffer was built without SQLite; no count holds in this run");
  return FloodState{nullptr, flood_now(), {}};
}
void arrival_keys(Arrival&) {}
bool flood_copies(FloodState&, const Arrival&, long long, uint64_t&) { return false; }
bool flood_posts(FloodState&, const Arrival&, long long, bool, uint64_t&) { return false; }
std::shared_ptr<FloodLook> open_flood_look(const FloodState&) { return nullptr; }
bool flood_look_up(FloodLook&, const FloodState&, Arrival&) { return false; }
long long flood_held_until(const FloodState&, const std::string&, const std::string&) { return 0; }
void flood_hold(FloodState&, const std::string&, const std::string&, long long) {}
void flood_arrive(FloodState&, const Arrival&) {}
FloodMark flood_mark(FloodState&) { return {}; }
void flood_take_back(FloodState&, const FloodMark&) {}
void flood_settled(FloodState&) {}
void flood_forget(FloodState& state) { state.store.reset(); }
void flood_commit(FloodState&) {}
std::vector<FloodHold> flood_holds(const FloodState&) { return {}; }
std::vector<FloodCount> flood_largest(FloodState&, std::size_t) { return {}; }
long flood_release(FloodState&, const std::string&) { return -1; }
bool flood_supported() { return false; }

#endif
