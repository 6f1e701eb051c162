// Cutting Atmosphere frames into messages, and the socket URL.
#include <gtest/gtest.h>

#include "core/dxtrade/ws.h"
#include "core/json.h"
#include "support/test_support.h"

namespace quillon::dxtrade {
namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// "len|text" with the length in UTF-16 code units, as the server's JavaScript counts.
std::string framed(const std::string& text) {
  // Counts UTF-16 units from UTF-8 bytes: continuation bytes (10xxxxxx) are skipped, so each
  // character is counted once, at its lead byte. A lead byte of 0xF0 or above starts a four-byte
  // sequence, which is outside the BMP and needs a surrogate pair, so it counts 2. For example,
  // "ü" is two bytes and one unit, and "📈" is four bytes and two units.
  size_t units = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  // For example, framed("{}") gives "2|{}". The prefix counts units, not bytes, so it falls short
  // of the byte length whenever the text has multi-byte characters.
  return std::to_string(units) + "|" + text;
}

// Builds the envelope the frame parser looks for, with "type" before "body". For example,
// env("NEW_TYPE") gives {"type":"NEW_TYPE","body":{}}; body is pasted in raw, so it must already
// be JSON text.
std::string env(const std::string& type, const std::string& body = "{}") {
  return R"({"type":")" + type + R"(","body":)" + body + "}";
}

// Reduces a parsed frame to its message names in order, so each case compares one list. A type the
// parser does not know still yields an entry ("Unhandled" in the batched case), while a piece that
// is not an envelope yields none.
std::vector<std::string> names(const AtmosphereFrame& f) {
  std::vector<std::string> out;
  for (const auto& m : f.messages) out.push_back(message_name(m));
  return out;
}

using Names = std::vector<std::string>;

// Each row gives a raw frame, the tracking id expected from it, if any, and the names of the
// messages it must yield in order. Rows cover prefixed and bare envelopes, handshake prefixes,
// batches, bars and non-ASCII text inside JSON, and broken pieces that must be dropped without
// losing their neighbours.
TEST(AtmosphereFrame, CutsMessagesAndFindsTheTrackingId) {
  const std::string settings = env("USER_SETTINGS", R"({"settings":{"a":"b"}})");
  const std::string switched = env("ACCOUNT_SWITCHED", R"({"accountId":"1002"})");
  struct Case {
    std::string name;
    std::string frame;
    // std::nullopt means the frame must yield no tracking id at all, not an empty one.
    std::optional<std::string> tracking;
    Names messages;
  } cases[] = {
      {"one prefixed envelope", framed(settings), std::nullopt, {"UserSettings"}},
      {"unprefixed envelope", settings, std::nullopt, {"UserSettings"}},
      {"prefixes and a tracking id only", "36|" + kId + "|0|", kId, {}},
      {"handshake block with padding", framed(kId + "|0|X|"), kId, {}},
      {"two ids: the second is tried as JSON and dropped",
       kId + "|" + std::string(kId).replace(0, 1, "a"),
       kId,
       {}},
      {"36 characters that are not hex are not an id",
       "36|" + std::string(36, 'z'),
       std::nullopt,
       {}},
      {"keep-alive echo", "1|X", std::nullopt, {}},
      {"empty frame", "", std::nullopt, {}},
      {"lone length", "12", std::nullopt, {}},
      {"id then message", "36|" + kId + "|" + framed(switched), kId, {"AccountSwitched"}},
      // Several messages batched into one frame, back to back.
      {"batched",
       framed(settings) + framed(switched) + framed(env("NEW_TYPE")),
       std::nullopt,
       {"UserSettings", "AccountSwitched", "Unhandled"}},
      // A "|" inside a JSON text is part of the message, not a separator.
      {"bar inside a value",
       framed(env("USER_SETTINGS", R"({"settings":{"k":"a|b|c","x":"12|"}})")) + framed(switched),
       std::nullopt,
       {"UserSettings", "AccountSwitched"}},
      // Lengths count UTF-16 units: characters outside the BMP count twice.
      {"non-ASCII batched",
       framed(env("USER_SETTINGS", R"({"settings":{"n":"Zürich 📈 €"}})")) + framed(switched),
       std::nullopt,
       {"UserSettings", "AccountSwitched"}},
      {"malformed piece between good ones",
       framed(settings) + framed("{\"type\":") + framed(switched),
       std::nullopt,
       {"UserSettings", "AccountSwitched"}},
      {"not an envelope",
       framed("[1,2,3]") + framed("{\"body\":{}}") + framed("\"text\""),
       std::nullopt,
       {}},
      {"garbage", "abc|def||{{{|]]", std::nullopt, {}},
      {"braces inside strings",
       framed(env("USER_SETTINGS", R"({"settings":{"k":"}]{[\"|"}})")),
       std::nullopt,
       {"UserSettings"}},
      {"truncated last message",
       framed(settings) + "90|{\"type\":\"ACC",
       std::nullopt,
       {"UserSettings"}},
      {"length too short for its JSON", "5|" + settings, std::nullopt, {"UserSettings"}},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the row's name, since every row shares the two EXPECT
    // lines below.
    SCOPED_TRACE(c.name);
    AtmosphereFrame f = parse_atmosphere_frame(c.frame);
    EXPECT_EQ(f.tracking_id, c.tracking);
    EXPECT_EQ(names(f), c.messages);
  }
}

// The table above checks only names. This test checks that the cut keeps each message's full text:
// a "|" inside a value, multi-byte characters and the split point between two messages must all
// survive.
TEST(AtmosphereFrame, KeepsTheTextOfMessagesWithBarsAndNonAsciiIntact) {
  std::string a = env("USER_SETTINGS", R"({"settings":{"k":"a|b","n":"Zürich 📈"}})");
  std::string b = env("USER_SETTINGS", R"({"settings":{"k":"second"}})");
  AtmosphereFrame f = parse_atmosphere_frame(framed(a) + framed(b));
  ASSERT_EQ(f.messages.size(), 2u);
  // std::get throws if the first message is not a UserSettings, so a wrong type fails the test.
  EXPECT_EQ(std::get<msg::UserSettings>(f.messages[0]).settings.at("k"), "a|b");
  EXPECT_EQ(std::get<msg::UserSettings>(f.messages[0]).settings.at("n"), "Zürich 📈");
  EXPECT_EQ(std::get<msg::UserSettings>(f.messages[1]).settings.at("k"), "second");
}

// Reserving the final size up front means that building the megabyte-sized hostile frames below
// does one allocation, not many regrowths.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Frames a broken or hostile server could send. Each must be cut without a crash and
// without rescanning the frame over and over (a slow cut would stall the stream for
// minutes, so a regression shows as a test that never ends); whatever good message
// follows the bad part still arrives, and a lost message leaves a diagnostic line.
TEST(AtmosphereFrame, HostileFramesAreSkippedAndTheRestStillArrives) {
  const std::string good = framed(env("ACCOUNT_SWITCHED", R"({"accountId":"1002"})"));
  // The frame opens one array with `["X",null,` and then 200000 more that never close, so no
  // length or bracket count can find its end.
  const std::string deep_open = R"(["X",null,)" + std::string(200000, '[');
  // 200000 closers match the added openings, and the final "]" closes the outer array, so the text
  // is balanced and is refused only for its depth.
  const std::string deep_closed = deep_open + std::string(200000, ']') + "]";
  struct Case {
    std::string name;
    std::string frame;
    Names messages;
    // The log is matched as a substring, so a row can pin a whole line or just its "[ws] skipped"
    // start.
    std::string log;  // a line the frame must leave; empty: none expected
  } cases[] = {
      {"deep array that never closes", deep_open, {}, "[ws] skipped 1 unreadable message(s)"},
      {"deep array that closes", deep_closed, {}, "JSON nested deeper than 64 levels"},
      {"deep body inside a prefixed envelope, then a good message",
       framed(R"({"type":"ORDERS","body":)" + std::string(100000, '[') + std::string(100000, ']') +
              "}") +
           good,
       {"AccountSwitched"},
       "JSON nested deeper than 64 levels"},
      {"a megabyte of unclosed openings between bars",
       repeat("{|", 500000) + good,
       {"AccountSwitched"},
       "too costly to cut by its JSON"},
      {"a megabyte of one opening", std::string(1 << 20, '['), {}, "[ws] skipped 1"},
      {"huge lengths with unclosed values",
       repeat("99999999999999999999|{", 100000) + "|" + good,
       {"AccountSwitched"},
       "[ws] skipped"},
      {"lengths that overrun with unclosed strings",
       repeat(R"(7|{"a":"|)", 100000) + good,
       {"AccountSwitched"},
       "[ws] skipped"},
      {"escapes that never end a string",
       R"({"type":")" + repeat(R"(\\\")", 300000),
       {},
       "[ws] skipped 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the cut writes to stderr is read back by finish() after parse_atmosphere_frame
    // returns.
    test::StderrCapture err;
    AtmosphereFrame f = parse_atmosphere_frame(c.frame);
    std::string log = err.finish();
    EXPECT_EQ(names(f), c.messages);
    if (!c.log.empty()) {
      // Prints at most 500 characters of the log on failure, since a bad log could hold megabytes.
      EXPECT_NE(log.find(c.log), std::string::npos) << log.substr(0, 500);
    }
    // A cap of 2000 bytes means a frame of 100000 bad pieces must report once in total, not once
    // for each piece.
    EXPECT_LT(log.size(), 2000u) << "one line per frame, not per piece";
  }
}

TEST(BoundedJson, RefusesDeepNestingAndTrailingTextAndCutsItsMessage) {
  // For example, nested(2) is "[[]]": depth opening brackets, then as many closing ones.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: exactly kMaxJsonDepth levels parse, and one more is refused with the
  // text checked below.
  EXPECT_TRUE(parse_json_bounded(nested(kMaxJsonDepth)));
  auto deep = parse_json_bounded(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "JSON nested deeper than 64 levels");
  // Sixty-five objects nested by key, with 1 innermost and 65 closing braces, so the depth limit
  // holds for objects as well as for arrays.
  auto objects = parse_json_bounded(repeat(R"({"a":)", 65) + "1" + std::string(65, '}'));
  EXPECT_FALSE(objects);
  // Trailing white space after the single value is accepted.
  EXPECT_TRUE(parse_json_bounded(R"({"a":[1,{"b":null}]} )"));
  EXPECT_FALSE(parse_json_bounded(R"({"a":1} 12)")) << "one value and white space only";
  EXPECT_FALSE(parse_json_bounded(""));

  // The parser's message quotes what it read; a huge token must not become a huge text.
  auto bad = parse_json_bounded("\"" + std::string(100000, 'x'));
  ASSERT_FALSE(bad);
  // For an unterminated string of 100000 characters, the error text stays under 400 characters.
  EXPECT_LT(bad.error().text().size(), 400u);
  // Keys keep the order they were written in.
  auto ordered = parse_json_bounded(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  // In the source, "b" is written before "a". Seeing "b" first shows that keys keep their written
  // order, not sorted order.
  EXPECT_EQ(ordered->begin().key(), "b");
}

// An https base becomes wss and an http base becomes ws. The host and port stay as given, and the
// same fixed query follows them.
TEST(WsUrl, SchemeFollowsTheBaseUrl) {
  const std::string query =
      "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&"
      "guest-mode=false";
  EXPECT_EQ(ws_url("https://trade.example.com"), "wss://trade.example.com" + query);
  EXPECT_EQ(ws_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080" + query);
}

// The expected text has no spaces, and "body" comes before "type", which is the reverse of env()
// above. The setting name and value are placed under body.settings as they are given.
TEST(UserSetting, MessageIsCompactWithBodyBeforeType) {
  EXPECT_EQ(
      user_setting_message("DEFAULT_ORDER_ROUTE_1001 STOCK", "SMART"),
      R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_1001 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
}

}  // namespace
}  // namespace quillon::dxtrade
