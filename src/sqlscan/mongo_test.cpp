// MongoDB shell calls: tokens, cutting, classification, caret lookup,
// cleaning, masking, redaction and string decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlscan/mongo.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan::mongo_scan_test {
namespace {

constexpr Dialect kMongo = Dialect::MongoDB;

// The tokens of s without blank space, as kind and text.
std::vector<std::pair<int, std::string>> MongoLex(std::string_view s) {
  std::vector<std::pair<int, std::string>> out;
  size_t pos = 0;
  for (const mtok& t : mongoTokens(s)) {
    EXPECT_EQ(t.start, pos) << "tokens must tile the text";
    pos = t.end;
    if (t.kind != mtokSpace) out.emplace_back(int(t.kind), std::string(t.text));
  }
  EXPECT_EQ(pos, s.size());
  return out;
}

TEST(MongoTokens, RegexAgainstDivisionAndUnclosedConstructs) {
  using V = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(MongoLex("db.a.find({x: /a\\/b[/]c/i})"),
            (V{{mtokWord, "db"}, {mtokPunct, "."}, {mtokWord, "a"}, {mtokPunct, "."}, {mtokWord, "find"},
               {mtokPunct, "("}, {mtokPunct, "{"}, {mtokWord, "x"}, {mtokPunct, ":"}, {mtokRegex, "/a\\/b[/]c/i"},
               {mtokPunct, "}"}, {mtokPunct, ")"}}));
  EXPECT_EQ(MongoLex("a / b / c"),
            (V{{mtokWord, "a"}, {mtokPunct, "/"}, {mtokWord, "b"}, {mtokPunct, "/"}, {mtokWord, "c"}}));
  EXPECT_EQ(MongoLex("(x) / 2 / 3.14"),
            (V{{mtokPunct, "("}, {mtokWord, "x"}, {mtokPunct, ")"}, {mtokPunct, "/"}, {mtokWord, "2"},
               {mtokPunct, "/"}, {mtokWord, "3.14"}}));
  // Unclosed strings, comments and regular expressions run to the end; a
  // regular expression also stops after a line feed, and flags may follow it.
  EXPECT_EQ(MongoLex("f('abc"), (V{{mtokWord, "f"}, {mtokPunct, "("}, {mtokString, "'abc"}}));
  EXPECT_EQ(MongoLex("x /* open"), (V{{mtokWord, "x"}, {mtokComment, "/* open"}}));
  EXPECT_EQ(MongoLex("(/ab\nc d"), (V{{mtokPunct, "("}, {mtokRegex, "/ab\nc"}, {mtokWord, "d"}}));
  EXPECT_EQ(MongoLex("x // note\ny"), (V{{mtokWord, "x"}, {mtokComment, "// note"}, {mtokWord, "y"}}));
  EXPECT_EQ(MongoLex("'a\\'b' \"q\""), (V{{mtokString, "'a\\'b'"}, {mtokString, "\"q\""}}));
}

TEST(MongoSplit, CallsAndContinuations) {
  struct Case {
    std::string text;
    std::vector<std::string> calls;
  } cases[] = {
      {"db.a.find()\n  .limit(5)", {"db.a.find()\n  .limit(5)"}},
      {"db.a.find()\ndb.b.find()", {"db.a.find()", "db.b.find()"}},
      {"db.a.find(\n{})", {"db.a.find(\n{})"}},
      {"db.a.find({a: 1 +\n2})", {"db.a.find({a: 1 +\n2})"}},
      {"x = 1 +\n2\ny", {"x = 1 +\n2", "y"}},
      {"db.a.find() // why\n.limit(1); db.b.drop();;", {"db.a.find() // why\n.limit(1)", "db.b.drop()"}},
      {"", {}},
      {"  // only a comment\n", {}},
      {"db.a.insertOne({s: ';'}); use shop", {"db.a.insertOne({s: ';'})", "use shop"}},
      {"f(a; b)", {"f(a; b)"}},  // a semicolon inside brackets is no separator
      {") ) x\ny", {") ) x", "y"}},   // stray closers never take the depth below zero
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Stmt& s : Split(kMongo, c.text)) got.push_back(s.Text);
    EXPECT_EQ(got, c.calls) << c.text;
  }
  // delimEnd claims the ";" or stops at the call when a line break ended it.
  std::vector<mpiece> p = mongoSplit("db.a.find() ;\ndb.b.find()\n");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].delimEnd, 13u);
  EXPECT_EQ(p[1].delimEnd, 25u);
}

struct MongoCase {
  std::string text;
  Kind kind;
  std::string verb, object, reason;
};

void CheckMongo(const std::vector<MongoCase>& cases) {
  for (const auto& c : cases) {
    Stmt s = Classify(kMongo, c.text);
    EXPECT_EQ(String(s.Kind), String(c.kind)) << c.text;
    EXPECT_EQ(s.Verb, c.verb) << c.text;
    EXPECT_EQ(s.Object, c.object) << c.text;
    EXPECT_EQ(s.Reason, c.reason) << c.text;
    EXPECT_FALSE(s.ReadOnlyEscape) << c.text;
  }
}

constexpr Kind R = Kind::KindRead, W = Kind::KindWrite, U = Kind::KindUnknown, DDL = Kind::KindDDL,
               X = Kind::KindDestructive;
const std::string kNotKnown = "Runs a call Keplo does not recognise, treated as a write";

TEST(MongoClassify, Calls) {
  CheckMongo({
      {"db.users.find({a: 1})", R, "find", "users", ""},
      {"db.users.find({a: 1}).limit(5).sort({b: -1})", R, "find", "users", ""},
      {"db.users.deleteMany({})", X, "deleteMany", "users", "Deletes all documents of users"},
      {"db.users.remove()", X, "remove", "users", "Deletes all documents of users"},
      {"db.users.deleteMany({a: 1})", W, "deleteMany", "users", "Deletes all documents of users"},
      {"db.users.updateMany({}, {$set: {a: 1}})", X, "updateMany", "users", "Updates every document of users"},
      {"db.users.updateMany({a: 2}, {$set: {a: 1}})", W, "updateMany", "users", "Updates every document of users"},
      {"db.users.insertOne({a: 1})", W, "insertOne", "users", ""},
      {"db.users.createIndex({a: 1})", DDL, "createIndex", "users", ""},
      {"db.orders.aggregate([{$match: {}}, {$out: 'x'}])", X, "aggregate", "orders",
       "Replaces the collection named by $out with the pipeline's result"},
      {"db.orders.aggregate([{$match: {}}, {'$merge': {into: 'x'}}])", W, "aggregate", "orders",
       "Writes the pipeline's result into another collection ($merge)"},
      {"db.orders.aggregate([{$match: {s: '$out'}}])", R, "aggregate", "orders", ""},
      {"db.getCollection('a b').find()", R, "find", "a b", ""},
      {"db['orders'].drop()", X, "drop", "orders", "Drops the collection orders and its indexes"},
      {"db.users.mapReduce(f, g)", U, "mapReduce", "users", kNotKnown},
      {"db.runCommand({ping: 1})", R, "runCommand", "ping", ""},
      {"db.runCommand('buildInfo')", R, "runCommand", "buildInfo", ""},
      {"db.adminCommand({shutdown: 1})", U, "adminCommand", "shutdown",
       "Runs the command shutdown, which is not on the read allow-list, treated as a write"},
      {"db.runCommand()", U, "runCommand", "",
       "Runs the command (unnamed), which is not on the read allow-list, treated as a write"},
      {"db.runCommand({dropDatabase: 1})", X, "runCommand", "dropDatabase", "Drops the whole database"},
      {"db.runCommand({aggregate: 'a', pipeline: [{$out: 'b'}]})", X, "runCommand", "aggregate",
       "Replaces the collection named by $out with the pipeline's result"},
      {"db.runCommand({createIndexes: 'a'})", DDL, "runCommand", "createIndexes", ""},
      {"db.runCommand({insert: 'a', documents: []})", W, "runCommand", "insert", ""},
      {"db.dropDatabase()", X, "dropDatabase", "", "Drops the whole database"},
      {"db.createCollection('a')", DDL, "createCollection", "", ""},
      {"db.getCollectionNames()", R, "getCollectionNames", "", ""},
      {"db.eval('x')", U, "eval", "", kNotKnown},
      {"show dbs", R, "show", "", ""},
      {"use shop", R, "use", "", ""},
      {"printjson(1)", U, "", "", kNotKnown},
      {"db.users", U, "", "users", kNotKnown},
      {"", R, "", "", ""},
      // A handle-returning call followed by a further call: the call it
      // leads to decides, not the handle.
      {"db.getSiblingDB('x').dropDatabase()", X, "dropDatabase", "", "Drops the whole database"},
      {"db.getSiblingDB('x').users.deleteMany({})", X, "deleteMany", "users", "Deletes all documents of users"},
      {"db.getSiblingDB('admin').runCommand({shutdown: 1})", U, "runCommand",
       "shutdown", "Runs the command shutdown, which is not on the read allow-list, treated as a write"},
      {"db.getCollection(name).drop()", X, "drop", "name", "Drops the collection name and its indexes"},
      {"db.a.getDB().dropDatabase()", X, "dropDatabase", "", "Drops the whole database"},
      {"db.getSiblingDB('x').getCollection('y').find()", R, "find", "y", ""},
      {"db.getSiblingDB('x')", R, "getSiblingDB", "", ""},
      {"db.getCollection(name)", R, "getCollection", "", ""},
      {"db.getSiblingDB('x').users", U, "", "users", kNotKnown},
      {"db.getSiblingDB('x').", U, "", "", kNotKnown},
      // A read's result may only be shaped or counted: a method that runs
      // code per document makes the call unknown.
      {"db.getCollectionNames().forEach(function(c) { db[c].drop() })", U, "forEach", "", kNotKnown},
      {"db.a.find({}).map(d => d._id)", U, "map", "a", kNotKnown},
      {"db.a.find({}).sort({b: 1}).skip(2).limit(5).toArray()", R, "find", "a", ""},
      {"db.a.aggregate([{$match: {x: 1}}]).itcount()", R, "aggregate", "a", ""},
      {"db.a.find({$where: 'this.f()'})", R, "find", "a", ""},
      // A text of several calls: the most severe wins, with its verb.
      {"db.a.find()\ndb.b.deleteMany({})\ndb.c.insertOne({})", X, "deleteMany", "b", "Deletes all documents of b"},
  });
}

TEST(MongoClassify, WholeTextSpanAndCaret) {
  const std::string text = "db.a.find();  \n\ndb.b.drop() // x\n";
  Stmt s = Classify(kMongo, text);
  EXPECT_EQ(s.Start, 0);
  EXPECT_EQ(s.Text, "db.a.find();  \n\ndb.b.drop()");
  struct Case {
    int64_t caret;
    std::string want;
  } cases[] = {
      {0, "db.a.find()"},  {12, "db.a.find()"}, {14, "db.a.find()"}, {15, "db.b.drop()"},
      {16, "db.b.drop()"}, {-5, "db.a.find()"}, {500, "db.b.drop()"},
  };
  for (const auto& c : cases) {
    std::optional<Stmt> at = StatementAt(kMongo, text, c.caret);
    ASSERT_TRUE(at.has_value()) << c.caret;
    EXPECT_EQ(at->Text, c.want) << c.caret;
  }
  EXPECT_FALSE(StatementAt(kMongo, " // none\n", 3).has_value());
  EXPECT_EQ(Split(kMongo, text)[1].Kind, Kind::KindDestructive);
}

TEST(MongoText, CleanMaskAndRedact) {
  EXPECT_EQ(Clean(kMongo, "db.a.find({x: 'y'}) /* c */ // d\n"), "db.a.find({x: 'y'})    \n");
  EXPECT_EQ(MaskLiterals(kMongo, "db.users.find({name: 'Ann', age: 42, tags: [x]})"),
            "db.users.find({name: '***', age: ***, tags: [***]})");
  EXPECT_EQ(MaskLiterals(kMongo, "db.a.find({'k': /x/i, ok: true, n: null, d: new Date(1.5)}) // c"),
            "db.a.find({'k': /***/, ok: true, n: null, d: *** Date(***)})  ");

  struct Case {
    std::string text, want;
  } cases[] = {
      {"db.createUser({user: 'u', pwd: 'hunter2', roles: []})", "db.createUser({user: 'u', pwd: '***', roles: []})"},
      {"db.a.insertOne({\"Password\" : \"x\" /* c */, token: `t`})",
       "db.a.insertOne({\"Password\" : \"***\" /* c */, token: `***`})"},
      {"db.a.insertOne({password: passwordOf(u), secret: 5})", "db.a.insertOne({password: passwordOf(u), secret: 5})"},
      {"db.a.insertOne({u: 'mongodb://app:s3cret@h:27017/db'})", "db.a.insertOne({u: 'mongodb://app:***@h:27017/db'})"},
      {"db.a.find({a: 'nothing here'})", "db.a.find({a: 'nothing here'})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(kMongo, c.text), c.want) << c.text;
  EXPECT_TRUE(Params(kMongo, "db.a.find({a: '$1', b: ':x'}) ? $1").empty());
}

TEST(MongoDecode, EscapesAndErrors) {
  struct Case {
    std::string text;
    int64_t open;
    std::string value;
    int64_t end;
    std::string err;  // empty when it decodes
  } cases[] = {
      {"'a\\u00e9\\x41\\n'", 0, "a\xC3\xA9" "A\n", 15, ""},
      {"x = '\\ud83d\\ude00' ;", 4, "\xF0\x9F\x98\x80", 18, ""},
      {"'\\ud83d x'", 0, "\xEF\xBF\xBD x", 10, ""},     // a lone high surrogate
      {"'\\ude00'", 0, "\xEF\xBF\xBD", 8, ""},          // a lone low surrogate
      {"'\\ud83d\\u0041'", 0, "\xEF\xBF\xBD" "A", 14, ""},  // not a low surrogate: both stand alone
      {"\"\\0\\b\\f\\r\\t\\v\\q\\\"\\\xC3\xA9\"", 0, std::string("\0\b\f\r\t\vq\"\xC3\xA9", 10), 21, ""},
      {"`it's \xE2\x82\xAC`", 0, "it's \xE2\x82\xAC", 10, ""},
      {"  'abc", 2, "", 2, "the string is not closed"},
      {"'ab\ncd'", 0, "", 0, "the string is not closed"},
      {"'ab\\", 0, "", 0, "the string is not closed"},
      {"'\\u12'", 0, "", 3, "a \\u escape needs four hex digits"},
      {"'\\u12", 0, "", 3, "a \\u escape needs four hex digits"},
      {"'ok\\xZ1'", 0, "", 5, "a \\x escape needs two hex digits"},
      {"", 0, "", 0, "the string is not closed"},
  };
  for (const auto& c : cases) {
    MongoString s = DecodeMongoString(c.text, c.open);
    if (c.err.empty()) {
      EXPECT_FALSE(s.Error.has_value()) << c.text << ": " << s.Error->Msg;
      EXPECT_EQ(s.Value, c.value) << c.text;
      EXPECT_EQ(s.End, c.end) << c.text;
    } else {
      ASSERT_TRUE(s.Error.has_value()) << c.text;
      EXPECT_EQ(s.Error->Msg, c.err) << c.text;
      EXPECT_EQ(s.Error->Pos, c.end) << c.text;
    }
  }
}

}  // namespace
}  // namespace keplo::sqlscan::mongo_scan_test
