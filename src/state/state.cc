#include "state/state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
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
  std::unordered_map<Key, std::size_t, Hash> at;

  const Value* find(const Key& key) const {
    auto it = at.find(key);
    return it == at.end() ? nullptr : &rows[it->second].second;
  }
  // The key's row (made empty where there is none yet), and whether it
  // was made.
  std::pair<Value&, bool> add(const Key& key) {
    auto [it, made] = at.try_emplace(key, rows.size());
    if (made) rows.emplace_back(key, Value{});
    last = it->second;
    return {rows[it->second].second, made};
  }
  // The last row that add gave, and taking back a row that it made: the
  // last one of the vector, as rows are only ever taken back newest first.
  std::size_t last = 0;
  void drop_last() {
    at.erase(rows.back().first);
    rows.pop_back();
  }
  void clear() {
    rows.clear();
    at.clear();
  }
};

}  // namespace

struct FloodStore {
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
  /// row an arrival added to or made, and each hold with what it was.
  struct Undo {
    enum Kind { copy, area_post, post, seen, hold } kind = copy;
    std::size_t row = 0;
    bool made = false;
    uint64_t origin_key = 0;
    std::pair<std::string, std::string> held;
    long long held_before = 0;
  };
  bool marked = false;
  std::vector<Undo> undo;

  ~FloodStore() {
    finalize_queries(queries);
    sqlite3_close(db);
  }
};

struct FloodLook {
  sqlite3* db = nullptr;
  Queries queries;

  ~FloodLook() {
    finalize_queries(queries);
    sqlite3_close(db);
  }
};

namespace {

// The one line a run says about its state file; what follows is counted
// without it.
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
  // Persistent in the file: every later connection reads it in WAL mode.
  if (!exec(store, "PRAGMA journal_mode=WAL")) return false;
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

int wait_ms() {
  // Only the tests set it, to find a held lock without waiting ten seconds.
  if (const char* ms = std::getenv("CHAFFER_STATE_WAIT_MS"); ms && *ms) return std::atoi(ms);
  return kDefaultWaitMs;
}

bool open_store(FloodStore& store, const std::string& path, long long now, bool look) {
  // A look at a file that is not there yet is a look at an empty one, made
  // in memory: the file is no more made than written.
  os::FileInfo info;
  const bool in_memory = look && !os::stat_name(path.c_str(), info) && errno == ENOENT;
  const int flags = in_memory ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY
                    : look    ? SQLITE_OPEN_READONLY
                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  store.path = path;
  store.in_memory = in_memory;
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
  // never mail. A large packet looks up every message: its pages are read
  // through a mapping, and the commit's are kept in a cache of their own.
  if (!look && !exec(store, "PRAGMA synchronous=NORMAL")) return false;
  if (!exec(store, "PRAGMA mmap_size=268435456") || !exec(store, "PRAGMA cache_size=-16384"))
    return false;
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

// The message's own earlier arrival, in this run or in the file: true with
// it in found.
bool earlier_self(FloodStore& store, const Arrival& arrival, Seen& found) {
  uint64_t dup = 0;
  if (!dup_of(arrival, dup)) return false;
  if (const Seen* seen = store.seen_now.find(dup)) {
    found = *seen;
    return true;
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
  FloodStore* store = usable(state);
  if (!store) return false;
  uint64_t in_file = 0;
  if (!in_file_count(*store, state, {false, false, window}, arrival, in_file)) return false;
  const uint64_t* now = store->copies_now.find(arrival.fingerprint);
  count = in_file + (now ? *now : 0);
  Seen self;
  if (earlier_self(*store, arrival, self) && self.fingerprint == arrival.fingerprint &&
      self.t >= state.now - window && count > 0)
    --count;
  return usable(state) != nullptr;
}

bool flood_posts(FloodState& state, const Arrival& arrival, long long window, bool per_area,
                 uint64_t& count) {
  FloodStore* store = usable(state);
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
  Seen self;
  const Seen me = seen_of(arrival, state.now);
  if (earlier_self(*store, arrival, self) && self.has_origin && self.origin == me.origin &&
      (!per_area || self.area == me.area) && self.t >= state.now - window && count > 0)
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
  // Only what opening set is read here: the run's thread may be saying
  // that the store failed at this moment.
  if (!store || store->in_memory) return nullptr;
  auto look = std::make_shared<FloodLook>();
  if (sqlite3_open_v2(store->path.c_str(), &look->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return nullptr;
  sqlite3_busy_timeout(look->db, wait_ms());
  // A 32-bit process has no room for a mapping a connection.
  const char* setup = sizeof(void*) >= 8
                          ? "PRAGMA mmap_size=268435456; PRAGMA cache_size=-4096; BEGIN"
                          : "PRAGMA cache_size=-4096; BEGIN";
  if (sqlite3_exec(look->db, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      prepare_queries(look->db, look->queries) != SQLITE_OK)
    return nullptr;
  return look;
}

bool flood_look_up(FloodLook& look, const FloodState& state, Arrival& arrival) {
  arrival.looked_up = false;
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

void flood_hold(FloodState& state, const std::string& origin, const std::string& rule,
                long long until) {
  FloodStore* store = usable(state);
  if (!store || origin.empty()) return;
  auto [it, made] = store->holds.try_emplace({origin, rule}, 0);
  if (it->second >= until) return;
  if (store->marked) {
    FloodStore::Undo u;
    u.kind = FloodStore::Undo::hold;
    u.made = made;
    u.held = it->first;
    u.held_before = it->second;
    store->undo.push_back(std::move(u));
  }
  it->second = until;
  store->new_holds.push_back({origin, rule, until});
}

void flood_arrive(FloodState& state, const Arrival& arrival) {
  FloodStore* store = usable(state);
  if (!store) return;
  Seen self;
  if (earlier_self(*store, arrival, self)) return;
  if (!usable(state)) return;
  using Undo = FloodStore::Undo;
  auto log = [&](Undo::Kind kind, std::size_t row, bool made, uint64_t origin_key = 0) {
    if (!store->marked) return;
    Undo u;
    u.kind = kind;
    u.row = row;
    u.made = made;
    u.origin_key = origin_key;
    store->undo.push_back(std::move(u));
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
}

FloodMark flood_mark(FloodState& state) {
  FloodStore* store = usable(state);
  if (!store) return {};
  store->marked = true;
  return {store->undo.size(), store->new_holds.size()};
}

void flood_settled(FloodState& state) {
  if (FloodStore* store = usable(state)) store->undo.clear();
}

void flood_take_back(FloodState& state, const FloodMark& mark) {
  FloodStore* store = usable(state);
  if (!store || !store->marked || mark.undo > store->undo.size()) return;
  using Undo = FloodStore::Undo;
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
      case Undo::hold:
        if (u->made)
          store->holds.erase(u->held);
        else
          store->holds[u->held] = u->held_before;
        break;
    }
  }
  store->undo.resize(mark.undo);
  store->new_holds.resize(std::min(mark.new_holds, store->new_holds.size()));
}

void flood_forget(FloodState& state) { state.store.reset(); }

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

void flood_commit(FloodState& state) {
  FloodStore* store = usable(state);
  if (!store) return;
  FloodStore& st = *store;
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
  st.copies_now.at.clear();
  st.area_posts_now.at.clear();
  st.seen_now.at.clear();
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
  FloodStore* store = usable(state);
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
  FloodStore* store = usable(state);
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
  return FloodState{nullptr, flood_now()};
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
