// Framing of the TWS byte stream without sockets: field splitting with its bounds,
// and frames cut out of bytes that arrive in arbitrary pieces.
#include <gtest/gtest.h>

#include "core/ibkr/tws/framing.h"

namespace quillon::ibkr::tws {
namespace {

using namespace std::string_literals;

TEST(TwsFraming, SplitFieldsKeepsItsBounds) {
  const FrameLimits small{64, 3};
  struct Case {
    std::string name, payload;
    FrameLimits limits;
    std::vector<std::string_view> want;  // when want_error is empty
    std::string want_error;
  } cases[] = {
      {"empty payload", "", {}, {}, ""},
      {"one field without its NUL", "a", {}, {"a"}, ""},
      {"trailing NUL ends the last field", "a\0b\0"s, {}, {"a", "b"}, ""},
      {"no trailing NUL", "a\0b"s, {}, {"a", "b"}, ""},
      {"empty fields", "\0\0"s, {}, {"", ""}, ""},
      {"fields at the limit", "1\0002\0003\0"s, small, {"1", "2", "3"}, ""},
      {"one field over the limit",
       "1\0002\0003\0004"s,
       small,
       {},
       "frame of 4 fields exceeds the 3-field limit"},
      {"bytes over the limit",
       std::string(65, 'x'),
       small,
       {},
       "frame of 65 bytes exceeds the 64-byte limit"},
      // A frame of NULs is refused by its size, or by its field count when the size
      // is allowed, before a single field is cut out.
      {"16 MB of NULs",
       std::string(16u << 20, '\0'),
       {},
       {},
       "frame of 16777216 bytes exceeds the 4194304-byte limit"},
      {"16 MB of NULs within the size",
       std::string(16u << 20, '\0'),
       {32u << 20, 10'000},
       {},
       "frame of 16777216 fields exceeds the 10000-field limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = split_fields(c.payload, c.limits);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(TwsFraming, LengthPrefixesAndTheirVerdicts) {
  EXPECT_EQ(frame("ab"), "\0\0\0\2ab"s);
  EXPECT_EQ(frame_length("\x01\x02\x03\x04"s), 0x01020304u);
  EXPECT_EQ(frame_length("\xff\xff\xff\xff"s), 0xFFFFFFFFu);
  const FrameLimits limits{100, 10};
  struct Case {
    uint32_t length;
    FrameVerdict want;
  } cases[] = {{0, FrameVerdict::Read},
               {100, FrameVerdict::Read},
               {101, FrameVerdict::Skip},
               {kProtocolMaxFrame, FrameVerdict::Skip},
               {kProtocolMaxFrame + 1, FrameVerdict::Corrupt},
               {0xFFFFFFFF, FrameVerdict::Corrupt}};
  for (const auto& c : cases) EXPECT_EQ(check_frame_length(c.length, limits), c.want) << c.length;
}

// Feeds `bytes` to a cutter in pieces of `step` bytes and lists what it found.
std::vector<std::string> cut(const std::string& bytes, size_t step, FrameLimits limits) {
  FrameCutter cutter(limits);
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size(); i += step) {
    cutter.append(std::string_view(bytes).substr(i, step));
    for (;;) {
      auto p = cutter.next();
      if (p.kind == FrameCutter::Kind::NeedMore) break;
      if (p.kind == FrameCutter::Kind::Frame) out.push_back(std::string(p.payload));
      if (p.kind == FrameCutter::Kind::Skipped)
        out.push_back("skipped " + std::to_string(p.length));
      if (p.kind == FrameCutter::Kind::Corrupt) {
        out.push_back("corrupt " + std::to_string(p.length));
        return out;
      }
    }
    // Never more than one frame within the limit plus the piece just read.
    EXPECT_LE(cutter.buffered(), limits.max_frame_bytes + 4 + step);
  }
  return out;
}

TEST(TwsFraming, CutterFindsFramesInAnyPiecesAndDrainsOversizedOnes) {
  const FrameLimits limits{16, 100};
  const std::string stream = frame("one") + frame("") + frame(std::string(40, 'x')) + frame("two");
  for (size_t step : {1u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(cut(stream, step, limits),
              (std::vector<std::string>{"one", "", "skipped 40", "two"}));
  }
  // A prefix beyond the protocol's maximum ends the stream: nothing after it is read.
  const std::string corrupt = frame("ok") + "\x01\x00\x00\x00"s + frame("never");
  EXPECT_EQ(cut(corrupt, 5, limits), (std::vector<std::string>{"ok", "corrupt 16777216"}));
}

}  // namespace
}  // namespace quillon::ibkr::tws
