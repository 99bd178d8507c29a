// The MongoDB shell-call scanner: tokens, cutting into calls, the call under
// the caret, classification, cleaning, masking, redaction and string decoding.
#include "sqlscan/mongo.h"

#include <algorithm>
#include <initializer_list>

#include "base/text.h"
#include "sqlscan/classify.h"

namespace keplo::sqlscan {

namespace {

constexpr std::string_view kMongoReasonUnknown = "Runs a call Keplo does not recognise, treated as a write";
constexpr std::string_view kMongoReasonOut = "Replaces the collection named by $out with the pipeline's result";
constexpr std::string_view kMongoReasonMerge = "Writes the pipeline's result into another collection ($merge)";
constexpr std::string_view kMongoReasonDropDatabase = "Drops the whole database";

bool mongoSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool mongoDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool mongoWordByte(unsigned char c) {
  return c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || mongoDigit(c) || c >= 0x80;
}

bool mongoIsPunct(const mtok& t, char c) { return t.kind == mtokPunct && t.text.size() == 1 && t.text[0] == c; }
bool mongoOpener(const mtok& t) { return mongoIsPunct(t, '(') || mongoIsPunct(t, '[') || mongoIsPunct(t, '{'); }
bool mongoCloser(const mtok& t) { return mongoIsPunct(t, ')') || mongoIsPunct(t, ']') || mongoIsPunct(t, '}'); }

// The end of a regular-expression literal opened by the "/" at i.
size_t mongoRegexEnd(std::string_view s, size_t i) {
  size_t j = i + 1;
  bool in_class = false;
  while (j < s.size()) {
    const char c = s[j];
    if (c == '\\' && j + 1 < s.size() && s[j + 1] != '\n') {
      j += 2;
      continue;
    }
    j++;
    if (c == '\n') break;
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
    } else if (c == '/') {
      break;
    }
  }
  j = std::min(j, s.size());
  while (j < s.size() && mongoWordByte(static_cast<unsigned char>(s[j]))) j++;
  return j;
}

// For each token, the index of the next token that is not blank space or a
// comment (tokens.size() when there is none).
std::vector<size_t> mongoNextSignificant(const std::vector<mtok>& t) {
  std::vector<size_t> next(t.size());
  size_t after = t.size();
  for (size_t i = t.size(); i-- > 0;) {
    next[i] = after;
    if (t[i].kind != mtokSpace && t[i].kind != mtokComment) after = i;
  }
  return next;
}

// For each token, the index of the previous token that is not blank space or
// a comment (npos when there is none).
std::vector<size_t> mongoPrevSignificant(const std::vector<mtok>& t) {
  std::vector<size_t> prev(t.size());
  size_t before = std::string_view::npos;
  for (size_t i = 0; i < t.size(); i++) {
    prev[i] = before;
    if (t[i].kind != mtokSpace && t[i].kind != mtokComment) before = i;
  }
  return prev;
}

// A token's text with its quotes removed: a string decoded (or, when it
// cannot be, its first and last bytes cut off); any other token unchanged.
std::string unquoteMongo(const mtok& t) {
  if (t.kind != mtokString) return std::string(t.text);
  MongoString s = DecodeMongoString(t.text, 0);
  if (!s.Error) return std::move(s.Value);
  if (t.text.size() < 2) return {};
  return std::string(t.text.substr(1, t.text.size() - 2));
}

using mtoks = std::vector<mtok>;

bool mongoPunctAt(const mtoks& t, size_t i, char c) { return i < t.size() && mongoIsPunct(t[i], c); }
bool mongoKindAt(const mtoks& t, size_t i, mtokKind k) { return i < t.size() && t[i].kind == k; }

// The index of the token that closes the bracket opened at open (any closer
// closes one level), or t.size() when it is not closed.
size_t mongoClose(const mtoks& t, size_t open) {
  int depth = 0;
  for (size_t i = open; i < t.size(); i++) {
    if (mongoOpener(t[i])) {
      depth++;
    } else if (mongoCloser(t[i]) && --depth == 0) {
      return i;
    }
  }
  return t.size();
}

// A call's head: the collection (empty for a database method), the method
// and its argument list, and the command of runCommand and adminCommand.
struct mongoCall {
  std::string collection;
  bool method_found = false;
  std::string method;
  size_t open = 0;   // the "(" of the method's arguments
  size_t close = 0;  // its closing bracket (or the end of the tokens)
  std::string command;
};

std::string mongoCommandName(const mtoks& t, size_t open) {
  if (mongoPunctAt(t, open + 1, '{') && (mongoKindAt(t, open + 2, mtokWord) || mongoKindAt(t, open + 2, mtokString))) {
    return unquoteMongo(t[open + 2]);
  }
  if (mongoKindAt(t, open + 1, mtokString)) return unquoteMongo(t[open + 1]);
  return {};
}

// The head of a call, or false when it has none. A method that hands back
// another database or collection (getSiblingDB, getCollection with a name
// that is not a literal, getDB) and is followed by a further call is not the
// call's method: the call it leads to is, so that a destructive call behind
// such a handle is not taken for a read.
bool mongoHead(const mtoks& t, mongoCall* c) {
  if (!mongoKindAt(t, 0, mtokWord) || t[0].text != "db") return false;
  size_t i = 1;  // the token after a database handle
  while (true) {
    std::string collection;
    if (mongoPunctAt(t, i, '[') && mongoKindAt(t, i + 1, mtokString) && mongoPunctAt(t, i + 2, ']')) {
      collection = unquoteMongo(t[i + 1]);
      i += 3;
    } else {
      if (!mongoPunctAt(t, i, '.') || !mongoKindAt(t, i + 1, mtokWord)) return false;
      const std::string_view w = t[i + 1].text;
      if (!mongoPunctAt(t, i + 2, '(')) {
        collection = std::string(w);
        i += 2;
      } else if (w == "getCollection" && mongoKindAt(t, i + 3, mtokString) && mongoPunctAt(t, i + 4, ')')) {
        collection = unquoteMongo(t[i + 3]);
        i += 5;
      } else {
        const size_t close = mongoClose(t, i + 2);
        if (w == "getCollection" && mongoPunctAt(t, close + 1, '.')) {
          // A computed name: the collection is named by the argument as written.
          for (size_t k = i + 3; k < close; k++) collection += t[k].text;
          i = close + 1;
        } else if (w == "getSiblingDB" && mongoPunctAt(t, close + 1, '.')) {
          i = close + 1;
          continue;
        } else {
          c->collection.clear();
          c->method_found = true;
          c->method = std::string(w);
          c->open = i + 2;
          c->close = close;
          if (w == "runCommand" || w == "adminCommand") c->command = mongoCommandName(t, i + 2);
          return true;
        }
      }
    }
    c->collection = std::move(collection);
    c->method_found = false;
    if (mongoPunctAt(t, i, '.') && mongoKindAt(t, i + 1, mtokWord) && mongoPunctAt(t, i + 2, '(')) {
      c->method_found = true;
      c->method = std::string(t[i + 1].text);
      c->open = i + 2;
      c->close = mongoClose(t, i + 2);
      if (c->method == "getDB" && mongoPunctAt(t, c->close + 1, '.')) {
        i = c->close + 1;
        continue;
      }
    }
    return true;
  }
}

// A key occurs in the tokens [from, to): a word or string followed by ":".
bool mongoHasKey(const mtoks& t, size_t from, size_t to, std::string_view key) {
  for (size_t i = from; i < to && i < t.size(); i++) {
    if ((t[i].kind == mtokWord || t[i].kind == mtokString) && mongoPunctAt(t, i + 1, ':') && unquoteMongo(t[i]) == key) {
      return true;
    }
  }
  return false;
}

bool mongoIn(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

const std::initializer_list<std::string_view> kMongoReadMethods = {
    "find",     "findOne",      "countDocuments", "estimatedDocumentCount", "count",      "distinct", "getIndexes",
    "listIndexes", "indexInformation", "stats", "dataSize", "storageSize", "totalSize", "totalIndexSize", "isCapped",
    "latencyStats", "explain", "getName", "getFullName", "getDB"};

const std::initializer_list<std::string_view> kMongoDbReadMethods = {
    "getCollectionNames", "getCollectionInfos", "listCollections", "stats",     "getName",
    "version",            "serverStatus",       "hostInfo",        "currentOp", "getCollection",
    "getSiblingDB",       "getProfilingStatus", "printCollectionStats"};

const std::initializer_list<std::string_view> kMongoReadCommands = {
    "ping",        "buildinfo",      "hello",         "ismaster",         "serverstatus",     "hostinfo",
    "listcollections", "listdatabases", "listindexes", "collstats",       "dbstats",          "count",
    "distinct",    "find",           "aggregate",     "explain",          "connectionstatus", "getparameter",
    "getcmdlineopts", "datasize",    "replsetgetstatus", "replsetgetconfig", "getlog",        "top",
    "usersinfo",   "rolesinfo",      "listcommands",  "whatsmyuri",       "features",         "currentop",
    "getmore",     "validatedbmetadata", "lockinfo",  "connpoolstats",    "shardingstate",    "getdefaultrwconcern",
    "listsearchindexes", "getshardversion", "dbhash"};

const std::initializer_list<std::string_view> kMongoWriteCommands = {"insert", "update", "delete", "findandmodify",
                                                                     "bulkwrite"};

const std::initializer_list<std::string_view> kMongoDDLCommands = {
    "create", "createindexes", "dropindexes", "renamecollection", "collmod", "createview", "createsearchindexes",
    "dropsearchindex"};

Stmt classifyMongoCommand(const mtoks& t, const mongoCall& c) {
  const std::string& name = c.command;
  const std::string lower = ToLowerASCII(name);
  const size_t from = c.open + 1, to = c.close;
  if (lower == "drop") return result(Kind::KindDestructive, c.method, name, "Drops a collection and its indexes");
  if (lower == "dropdatabase") return result(Kind::KindDestructive, c.method, name, kMongoReasonDropDatabase);
  if (lower == "aggregate" && mongoHasKey(t, from, to, "$out")) {
    return result(Kind::KindDestructive, c.method, name, kMongoReasonOut);
  }
  if (lower == "aggregate" && mongoHasKey(t, from, to, "$merge")) {
    return result(Kind::KindWrite, c.method, name, kMongoReasonMerge);
  }
  if (mongoIn(lower, kMongoReadCommands)) return result(Kind::KindRead, c.method, name);
  if (mongoIn(lower, kMongoWriteCommands)) return result(Kind::KindWrite, c.method, name);
  if (mongoIn(lower, kMongoDDLCommands)) return result(Kind::KindDDL, c.method, name);
  return result(Kind::KindUnknown, c.method, name,
                "Runs the command " + orIt(name, "(unnamed)") + ", which is not on the read allow-list, treated as a write");
}

// Cursor and result methods that only shape or count what a read returns.
const std::initializer_list<std::string_view> kMongoReadModifiers = {
    "limit",   "skip",       "sort",        "count",  "toArray", "pretty", "hint", "explain", "batchSize",
    "maxTimeMS", "projection", "collation", "comment", "allowDiskUse", "itcount", "size", "next", "hasNext"};

// The first method called on a read's result (after the call that ends at
// close) that is not a known modifier, or an empty view. forEach and map run
// code for every document, so db.getCollectionNames().forEach(...) may drop
// every collection.
std::string_view mongoUnknownModifier(const mtoks& t, size_t close) {
  int depth = 0;
  for (size_t i = close + 1; i < t.size(); i++) {
    if (mongoOpener(t[i])) {
      depth++;
    } else if (mongoCloser(t[i])) {
      depth = std::max(0, depth - 1);
    } else if (depth == 0 && mongoIsPunct(t[i], '.') && mongoKindAt(t, i + 1, mtokWord) && mongoPunctAt(t, i + 2, '(') &&
               !mongoIn(t[i + 1].text, kMongoReadModifiers)) {
      return t[i + 1].text;
    }
  }
  return {};
}

Stmt classifyMongoHead(const mtoks& t, const mongoCall& c);

// The class of one call from its tokens (no blank space or comments).
Stmt classifyMongo(const mtoks& t) {
  if (t.empty()) return result(Kind::KindRead, {});
  if (t[0].kind == mtokWord && mongoIn(t[0].text, {"it", "use", "show", "help", "exit", "quit"})) {
    return result(Kind::KindRead, t[0].text);
  }
  mongoCall c;
  if (!mongoHead(t, &c) || !c.method_found) return result(Kind::KindUnknown, {}, c.collection, kMongoReasonUnknown);
  Stmt r = classifyMongoHead(t, c);
  if (r.Kind == Kind::KindRead) {
    if (std::string_view m = mongoUnknownModifier(t, c.close); !m.empty()) {
      return result(Kind::KindUnknown, m, c.collection, kMongoReasonUnknown);
    }
  }
  return r;
}

// The class of a call by its head's method.
Stmt classifyMongoHead(const mtoks& t, const mongoCall& c) {
  const std::string& m = c.method;
  const std::string& coll = c.collection;
  const size_t from = c.open + 1, to = c.close;
  if (!coll.empty()) {
    const bool all = from >= to || (mongoPunctAt(t, from, '{') && mongoPunctAt(t, from + 1, '}'));
    if (m == "drop") return result(Kind::KindDestructive, m, coll, "Drops the collection " + coll + " and its indexes");
    if (mongoIn(m, {"save", "insert", "update", "insertOne", "updateOne", "deleteOne", "insertMany", "replaceOne",
                    "bulkWrite", "findOneAndDelete", "findOneAndUpdate", "findOneAndReplace"})) {
      return result(Kind::KindWrite, m, coll);
    }
    if (m == "remove" || m == "deleteMany") {
      return result(all ? Kind::KindDestructive : Kind::KindWrite, m, coll, "Deletes all documents of " + coll);
    }
    if (m == "updateMany") {
      return result(all ? Kind::KindDestructive : Kind::KindWrite, m, coll, "Updates every document of " + coll);
    }
    if (m == "aggregate") {
      if (mongoHasKey(t, from, to, "$out")) return result(Kind::KindDestructive, m, coll, kMongoReasonOut);
      if (mongoHasKey(t, from, to, "$merge")) return result(Kind::KindWrite, m, coll, kMongoReasonMerge);
      return result(Kind::KindRead, m, coll);
    }
    if (mongoIn(m, {"hideIndex", "unhideIndex", "dropIndex", "dropIndexes", "ensureIndex", "createIndex",
                    "createIndexes", "dropSearchIndex", "createSearchIndex", "renameCollection"})) {
      return result(Kind::KindDDL, m, coll);
    }
    if (mongoIn(m, kMongoReadMethods)) return result(Kind::KindRead, m, coll);
    return result(Kind::KindUnknown, m, coll, kMongoReasonUnknown);
  }
  if (m == "createView" || m == "createCollection") return result(Kind::KindDDL, m);
  if (m == "dropDatabase") return result(Kind::KindDestructive, m, {}, kMongoReasonDropDatabase);
  if (m == "runCommand" || m == "adminCommand") return classifyMongoCommand(t, c);
  if (mongoIn(m, kMongoDbReadMethods)) return result(Kind::KindRead, m);
  return result(Kind::KindUnknown, m, {}, kMongoReasonUnknown);
}

// The bytes of a code point as UTF-8.
void mongoAppend(std::string& out, uint32_t cp) { AppendRune(out, static_cast<char32_t>(cp)); }

// The value of four hex digits at i, or -1.
int64_t mongoHex(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t k = i; k < i + n; k++) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::vector<mtok> mongoTokens(std::string_view s) {
  std::vector<mtok> out;
  // The last token that is not blank space or a comment decides whether "/"
  // opens a regular expression or divides.
  size_t last = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    mtok t;
    t.start = i;
    size_t j = i + 1;
    if (mongoSpaceByte(c)) {
      t.kind = mtokSpace;
      while (j < s.size() && mongoSpaceByte(static_cast<unsigned char>(s[j]))) j++;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      t.kind = mtokComment;
      j = s.find('\n', i);
      if (j == std::string_view::npos) j = s.size();
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      t.kind = mtokComment;
      j = s.find("*/", i + 2);
      j = j == std::string_view::npos ? s.size() : j + 2;
    } else if (c == '"' || c == '\'' || c == '`') {
      t.kind = mtokString;
      while (j < s.size()) {
        if (s[j] == '\\') {
          j += 2;
        } else if (s[j++] == static_cast<char>(c)) {
          break;
        }
      }
      j = std::min(j, s.size());
    } else if (c == '/') {
      const bool divides = last != std::string_view::npos &&
                           (out[last].kind == mtokWord || out[last].kind == mtokString || out[last].kind == mtokRegex ||
                            mongoIsPunct(out[last], ')') || mongoIsPunct(out[last], ']') || mongoIsPunct(out[last], '}'));
      if (divides) {
        t.kind = mtokPunct;
      } else {
        t.kind = mtokRegex;
        j = mongoRegexEnd(s, i);
      }
    } else if (mongoWordByte(c)) {
      t.kind = mtokWord;
      const bool number = mongoDigit(c);
      while (j < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[j]);
        if (mongoWordByte(b)) {
          j++;
        } else if (number && b == '.' && j + 1 < s.size() && mongoDigit(static_cast<unsigned char>(s[j + 1]))) {
          j += 2;
        } else {
          break;
        }
      }
    } else {
      t.kind = mtokPunct;
    }
    t.end = j;
    t.text = s.substr(i, j - i);
    out.push_back(t);
    if (t.kind != mtokSpace && t.kind != mtokComment) last = out.size() - 1;
    i = j;
  }
  return out;
}

std::vector<mpiece> mongoSplit(std::string_view text) {
  const std::vector<mtok> all = mongoTokens(text);
  const std::vector<size_t> next = mongoNextSignificant(all);
  std::vector<mpiece> out;
  mpiece cur;
  int depth = 0;
  auto emit = [&](size_t delim_end) {
    if (cur.toks.empty()) return;
    cur.start = cur.toks.front().start;
    cur.end = cur.toks.back().end;
    cur.delimEnd = std::max(delim_end, cur.end);
    out.push_back(std::move(cur));
    cur = mpiece();
  };
  for (size_t i = 0; i < all.size(); i++) {
    const mtok& t = all[i];
    if (t.kind == mtokComment) continue;
    if (t.kind == mtokSpace) {
      if (depth != 0 || cur.toks.empty() || t.text.find('\n') == std::string_view::npos) continue;
      // A method chain on the next line, or an operator left hanging, continues the call.
      const bool chain = next[i] < all.size() && mongoIsPunct(all[next[i]], '.');
      const mtok& back = cur.toks.back();
      const bool hanging = back.kind == mtokPunct && back.text.size() == 1 &&
                           std::string_view("&*+,-.:=?|").find(back.text[0]) != std::string_view::npos;
      if (!chain && !hanging) emit(cur.toks.back().end);
      continue;
    }
    if (depth == 0 && mongoIsPunct(t, ';')) {
      emit(t.end);
      continue;
    }
    if (mongoOpener(t)) {
      depth++;
    } else if (mongoCloser(t) && depth > 0) {
      depth--;
    }
    cur.toks.push_back(t);
  }
  emit(text.size());
  return out;
}

Stmt stmt(std::string_view text, const mpiece& p) {
  Stmt s = classifyMongo(p.toks);
  s.Start = static_cast<int64_t>(p.start);
  s.End = static_cast<int64_t>(p.end);
  s.Text = std::string(text.substr(p.start, p.end - p.start));
  return s;
}

Stmt classifyMongoText(std::string_view text) {
  const std::vector<mpiece> calls = mongoSplit(text);
  if (calls.empty()) return result(Kind::KindRead, {});
  Stmt best;
  bool any = false;
  for (const mpiece& p : calls) {
    Stmt s = classifyMongo(p.toks);
    if (!any || rank(s.Kind) > rank(best.Kind)) best = std::move(s);
    any = true;
  }
  best.Start = static_cast<int64_t>(calls.front().start);
  best.End = static_cast<int64_t>(calls.back().end);
  best.Text = std::string(text.substr(calls.front().start, calls.back().end - calls.front().start));
  return best;
}

std::optional<Stmt> mongoStatementAt(std::string_view text, int64_t caret) {
  const size_t at = static_cast<size_t>(std::clamp<int64_t>(caret, 0, static_cast<int64_t>(text.size())));
  const std::vector<mpiece> calls = mongoSplit(text);
  const mpiece* before = nullptr;
  for (const mpiece& p : calls) {
    if (p.start <= at && at <= p.delimEnd) return stmt(text, p);
    if (p.start > at) {
      if (before != nullptr && text.substr(before->delimEnd, at - before->delimEnd).find('\n') == std::string_view::npos) {
        return stmt(text, *before);
      }
      return stmt(text, p);
    }
    before = &p;
  }
  if (before == nullptr) return std::nullopt;
  return stmt(text, *before);
}

std::string mongoClean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const mtok& t : mongoTokens(text)) {
    if (t.kind == mtokComment) {
      out += ' ';
    } else {
      out += t.text;
    }
  }
  return out;
}

std::string MaskMongo(std::string_view text) {
  const std::vector<mtok> all = mongoTokens(text);
  const std::vector<size_t> next = mongoNextSignificant(all);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < all.size(); i++) {
    const mtok& t = all[i];
    const bool keyed = next[i] < all.size() && mongoIsPunct(all[next[i]], ':');
    switch (t.kind) {
      case mtokComment:
        out += ' ';
        break;
      case mtokWord: {
        if (mongoDigit(static_cast<unsigned char>(t.text[0]))) {
          out += "***";
        } else if (mongoIn(t.text, {"db", "true", "false", "null"})) {
          out += t.text;
        } else if (next[i] < all.size() && (mongoIsPunct(all[next[i]], ':') || mongoIsPunct(all[next[i]], '(') ||
                                            mongoIsPunct(all[next[i]], '.'))) {
          out += t.text;  // a key, a function or a name being accessed
        } else {
          out += "***";
        }
        break;
      }
      case mtokString:
        out += keyed ? std::string(t.text) : std::string("'***'");
        break;
      case mtokRegex:
        out += "/***/";
        break;
      default:
        out += t.text;
    }
  }
  return out;
}

std::string mongoRedact(std::string_view text) {
  const std::vector<mtok> all = mongoTokens(text);
  const std::vector<size_t> prev = mongoPrevSignificant(all);
  std::string out;
  bool changed = false;
  size_t copied = 0;  // text before this offset is in out
  auto replace = [&](const mtok& t, std::string_view with) {
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text.substr(copied, t.start - copied));
    out.append(with);
    copied = t.end;
  };
  for (size_t i = 0; i < all.size(); i++) {
    const mtok& t = all[i];
    if (t.kind != mtokString) continue;
    const size_t colon = prev[i];
    if (colon != std::string_view::npos && mongoIsPunct(all[colon], ':')) {
      const size_t key = prev[colon];
      if (key != std::string_view::npos && (all[key].kind == mtokWord || all[key].kind == mtokString) &&
          mongoIn(ToLowerASCII(unquoteMongo(all[key])), {"password", "passwd", "pwd", "secret", "token"})) {
        const char q = t.text[0];
        replace(t, std::string(1, q) + "***" + std::string(1, q));
        continue;
      }
    }
    if (t.text.find("://") == std::string_view::npos) continue;
    const std::string masked = MaskURLCredentials(t.text);
    if (masked != t.text) replace(t, masked);
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

MongoString DecodeMongoString(std::string_view s, int64_t open_at) {
  MongoString r;
  const size_t open = static_cast<size_t>(std::clamp<int64_t>(open_at, 0, static_cast<int64_t>(s.size())));
  auto fail = [&](size_t pos, std::string_view msg) {
    r.Value.clear();
    r.End = static_cast<int64_t>(pos);
    r.Error = MongoStringError{static_cast<int64_t>(pos), std::string(msg)};
    return r;
  };
  constexpr std::string_view kNotClosed = "the string is not closed";
  if (open >= s.size()) return fail(open, kNotClosed);
  const char q = s[open];
  size_t i = open + 1;
  while (true) {
    if (i >= s.size() || s[i] == '\n') return fail(open, kNotClosed);
    const char c = s[i];
    if (c == q) {
      r.End = static_cast<int64_t>(i + 1);
      return r;
    }
    if (c != '\\') {
      r.Value += c;
      i++;
      continue;
    }
    if (i + 1 >= s.size()) return fail(open, kNotClosed);
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '0': r.Value += '\0'; break;
      case 'b': r.Value += '\b'; break;
      case 'f': r.Value += '\f'; break;
      case 'n': r.Value += '\n'; break;
      case 'r': r.Value += '\r'; break;
      case 't': r.Value += '\t'; break;
      case 'v': r.Value += '\v'; break;
      case 'x': {
        const int64_t v = mongoHex(s, i, 2);
        if (v < 0) return fail(i, "a \\x escape needs two hex digits");
        mongoAppend(r.Value, static_cast<uint32_t>(v));
        i += 2;
        break;
      }
      case 'u': {
        const int64_t v = mongoHex(s, i, 4);
        if (v < 0) return fail(i, "a \\u escape needs four hex digits");
        i += 4;
        uint32_t cp = static_cast<uint32_t>(v);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          const int64_t low = mongoHex(s, i + 2, 4);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        mongoAppend(r.Value, cp);
        break;
      }
      default:
        // Any other character stands for itself; a multi-byte one is copied
        // whole by the plain-byte path that follows.
        r.Value += e;
    }
  }
}

}  // namespace keplo::sqlscan
