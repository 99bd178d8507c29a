// MaskLiterals: a statement's shape for logs, without its values.
#include <vector>

#include "sqlscan/mongo.h"
#include "sqlscan/scan.h"

namespace keplo::sqlscan {

namespace {

bool maskDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string MaskLiterals(Dialect d, std::string_view text) {
  if (d == Dialect::MongoDB) return MaskMongo(text);
  // One pass of the lexer, with DELIMITER lines read at statement starts as
  // the splitter reads them; the tokens are kept for the look-ahead below.
  std::vector<token> all;
  scanner sc(d, text);
  bool at_start = true;
  token t;
  while (sc.next(at_start, &t)) {
    all.push_back(t);
    if (t.kind == tokDelim) {
      at_start = true;
    } else if (t.kind == tokWord || t.kind == tokIdent || t.kind == tokString || t.kind == tokPunct) {
      at_start = false;
    }
  }
  auto at = [&](size_t i) { return text.substr(all[i].start, all[i].end - all[i].start); };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < all.size(); i++) {
    const token& k = all[i];
    const std::string_view s = at(i);
    switch (k.kind) {
      case tokComment:
      case tokVersion:
        out += ' ';
        break;
      case tokWord:
        if (maskDigit(s[0])) {
          // 3.14 is three tokens; they become one mask.
          if (i + 2 < all.size() && all[i + 1].kind == tokPunct && at(i + 1) == "." &&
              all[i + 1].start == k.end && all[i + 2].kind == tokWord && all[i + 2].start == all[i + 1].end &&
              maskDigit(at(i + 2)[0])) {
            i += 2;
          }
          out += "***";
        } else if (s.size() == 1 && (s[0] == 'x' || s[0] == 'X' || s[0] == 'b' || s[0] == 'B' || s[0] == 'n' ||
                                     s[0] == 'N') &&
                   i + 1 < all.size() && all[i + 1].kind == tokString && all[i + 1].start == k.end &&
                   text[all[i + 1].start] == '\'') {
          // The prefix of X'0A' or N'abc' goes with its string.
        } else {
          out += s;
        }
        break;
      case tokString:
        out += "'***'";
        break;
      default:
        out += s;
    }
  }
  return out;
}

}  // namespace keplo::sqlscan
