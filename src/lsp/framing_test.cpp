#include "lsp/framing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd.h"

namespace keplo::lsp {
namespace {

// A source that hands out at most `chunk` bytes per read and counts what was
// taken, so a test sees whether a body was read at all.
struct FramingSource {
  std::string data;
  size_t chunk = 3;
  size_t taken = 0;
  ByteSource Fn() {
    return [this](char* buf, size_t len) -> Result<size_t> {
      size_t n = std::min({len, chunk, data.size() - taken});
      data.copy(buf, n, taken);
      taken += n;
      return n;
    };
  }
};

TEST(FramingTest, ReadsFramesAndTellsErrorsApart) {
  std::string header4096 = "Content-Length: 2\r\n";
  header4096 += "X-Pad: " + std::string(4096 - header4096.size() - 2 - 7 - 2, 'a') + "\r\n\r\n";
  ASSERT_EQ(header4096.size(), 4096u);
  std::string header4097 = header4096;
  header4097.insert(header4097.find("X-Pad: ") + 7, "a");
  struct Case {
    std::string name;
    std::string input;
    std::string body;    // expected body when no error
    Error err;           // expected error value
    std::string text;    // expected error text
  };
  std::vector<Case> cases = {
      {"lower-case header", "content-length: 2\r\n\r\nhi", "hi", {}, ""},
      {"bare line feeds", "Content-Length: 3\nContent-Type: x\n\nabc", "abc", {}, ""},
      {"later length wins", "Content-Length: 9\r\nContent-Length: 1\r\n\r\nz", "z", {}, ""},
      {"empty body", "Content-Length: 0\r\n\r\n", "", {}, ""},
      {"4096 header bytes", header4096 + "ok", "ok", {}, ""},
      {"4097 header bytes", header4097 + "ok", "", ErrBadFraming,
       "lsp: bad message framing: header block longer than 4096 bytes"},
      {"negative length", "Content-Length: -1\r\n\r\n", "", ErrBadFraming,
       "lsp: bad message framing: bad Content-Length"},
      {"letters", "Content-Length: ab\r\n\r\n", "", ErrBadFraming, "lsp: bad message framing: bad Content-Length"},
      {"no colon", "Content-Type application/json\r\n\r\n", "", ErrBadFraming,
       "lsp: bad message framing: header line without a colon"},
      {"no length", "Content-Type: x\r\n\r\n", "", ErrBadFraming, "lsp: bad message framing: no Content-Length"},
      {"empty line first", "\r\n", "", ErrBadFraming, "lsp: bad message framing: no Content-Length"},
      {"clean end", "", "", ErrEOF, "EOF"},
      {"end before empty line", "Content-Length: 10\r\n", "", ErrUnexpectedEOF, "unexpected EOF"},
      {"end inside a header line", "Content-Len", "", ErrUnexpectedEOF, "unexpected EOF"},
      {"3 of 10 body bytes", "Content-Length: 10\r\n\r\nabc", "", ErrUnexpectedEOF, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1 << 16}}) {
      FramingSource src{c.input, chunk};
      Reader r(src.Fn());
      auto got = r.Read();
      if (!c.err) {
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.body) << c.name;
        auto next = r.Read();
        ASSERT_FALSE(next.has_value()) << c.name;
        EXPECT_EQ(next.error(), ErrEOF) << c.name << " then: " << next.error().message();
      } else {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_TRUE(Is(got.error(), c.err)) << c.name << ": " << got.error().message();
        EXPECT_EQ(got.error().message(), c.text) << c.name;
      }
    }
  }
}

TEST(FramingTest, OversizedBodyIsRefusedUnread) {
  FramingSource src{"Content-Length: 67108865\r\n\r\n" + std::string(100, 'x'), 1 << 16};
  Reader r(src.Fn());
  auto got = r.Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrTooLarge));
  EXPECT_EQ(got.error().message(), "lsp: message too large: 67108865 bytes");
  // Only the first buffer was taken: the body was never read on.
  EXPECT_LE(src.taken, src.data.size());
  FramingSource small{"Content-Length: 11\r\n\r\nhello world", 1 << 16};
  Reader limited(small.Fn(), 10);
  EXPECT_TRUE(Is(limited.Read().error(), ErrTooLarge));
}

TEST(FramingTest, WritesOneFramePerCallAndReadsItBackOverAPipe) {
  std::vector<std::string> writes;
  auto rec = [&](std::string_view b) {
    writes.emplace_back(b);
    return Error{};
  };
  ASSERT_FALSE(WriteMessage(rec, "{}"));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "Content-Length: 2\r\n\r\n{}");

  std::string big(static_cast<size_t>(kMaxMessage) + 1, 'x');
  Error err = WriteMessage(rec, big);
  EXPECT_TRUE(Is(err, ErrTooLarge));
  EXPECT_EQ(err.message(), "lsp: message too large: 67108865 bytes");
  EXPECT_EQ(writes.size(), 1u);
  big.pop_back();
  EXPECT_FALSE(WriteMessage([](std::string_view) { return Error{}; }, big));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd rd(fds[0]);
  {
    UniqueFd wr(fds[1]);
    ASSERT_FALSE(WriteMessage(wr.get(), R"({"a":1})"));
    ASSERT_FALSE(WriteMessage(wr.get(), ""));
  }
  Reader r(FdSource(rd.get()));
  EXPECT_EQ(r.Read().value(), R"({"a":1})");
  EXPECT_EQ(r.Read().value(), "");
  EXPECT_EQ(r.Read().error(), ErrEOF);
}

}  // namespace
}  // namespace keplo::lsp
