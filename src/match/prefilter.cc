#include "match/prefilter.h"

// The pattern as Vectorscan's prefilter gets it: without its "^", "$" and
// \A, \Z, \z, \G outside classes. Those hold at other places there (its
// line end is LF alone, ours CR too), and without them a pattern matches
// wherever it did and more, which is all a prefilter may do.
std::string prefilter_source(std::string_view source) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      if (!in_class && std::string_view("AZzG").find(source[i + 1]) != std::string_view::npos) {
        ++i;
        continue;
      }
      out += c;
      out += source[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" first in a class, after a "^" or not, is one of its bytes.
      if (i + 1 < source.size() && source[i + 1] == '^') out += source[++i];
      if (i + 1 < source.size() && source[i + 1] == ']') out += source[++i];
      continue;
    }
    if (c == '^' || c == '$') continue;
    out += c;
  }
  return out;
}
