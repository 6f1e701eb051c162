// Cutting Atmosphere frames into messages, and the socket URL.
#include <gtest/gtest.h>

#include "core/dxtrade/ws.h"

namespace quillon::dxtrade {
namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// "len|text" with the length in UTF-16 code units, as the server's JavaScript counts.
std::string framed(const std::string& text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  return std::to_string(units) + "|" + text;
}

std::string env(const std::string& type, const std::string& body = "{}") {
  return R"({"type":")" + type + R"(","body":)" + body + "}";
}

std::vector<std::string> names(const AtmosphereFrame& f) {
  std::vector<std::string> out;
  for (const auto& m : f.messages) out.push_back(message_name(m));
  return out;
}

using Names = std::vector<std::string>;

TEST(AtmosphereFrame, CutsMessagesAndFindsTheTrackingId) {
  const std::string settings = env("USER_SETTINGS", R"({"settings":{"a":"b"}})");
  const std::string switched = env("ACCOUNT_SWITCHED", R"({"accountId":"1002"})");
  struct Case {
    std::string name;
    std::string frame;
    std::optional<std::string> tracking;
    Names messages;
  } cases[] = {
      {"one prefixed envelope", framed(settings), std::nullopt, {"UserSettings"}},
      {"unprefixed envelope", settings, std::nullopt, {"UserSettings"}},
      {"prefixes and a tracking id only", "36|" + kId + "|0|", kId, {}},
      {"handshake block with padding", framed(kId + "|0|X|"), kId, {}},
      {"two ids: the second is tried as JSON and dropped", kId + "|" + std::string(kId).replace(0, 1, "a"), kId, {}},
      {"36 characters that are not hex are not an id", "36|" + std::string(36, 'z'), std::nullopt, {}},
      {"keep-alive echo", "1|X", std::nullopt, {}},
      {"empty frame", "", std::nullopt, {}},
      {"lone length", "12", std::nullopt, {}},
      {"id then message", "36|" + kId + "|" + framed(switched), kId, {"AccountSwitched"}},
      // Several messages batched into one frame, back to back.
      {"batched", framed(settings) + framed(switched) + framed(env("NEW_TYPE")), std::nullopt,
       {"UserSettings", "AccountSwitched", "Unhandled"}},
      // A "|" inside a JSON text is part of the message, not a separator.
      {"bar inside a value", framed(env("USER_SETTINGS", R"({"settings":{"k":"a|b|c","x":"12|"}})")) + framed(switched),
       std::nullopt, {"UserSettings", "AccountSwitched"}},
      // Lengths count UTF-16 units: characters outside the BMP count twice.
      {"non-ASCII batched", framed(env("USER_SETTINGS", R"({"settings":{"n":"Zürich 📈 €"}})")) + framed(switched),
       std::nullopt, {"UserSettings", "AccountSwitched"}},
      {"malformed piece between good ones", framed(settings) + framed("{\"type\":") + framed(switched), std::nullopt,
       {"UserSettings", "AccountSwitched"}},
      {"not an envelope", framed("[1,2,3]") + framed("{\"body\":{}}") + framed("\"text\""), std::nullopt, {}},
      {"garbage", "abc|def||{{{|]]", std::nullopt, {}},
      {"braces inside strings", framed(env("USER_SETTINGS", R"({"settings":{"k":"}]{[\"|"}})")), std::nullopt,
       {"UserSettings"}},
      {"truncated last message", framed(settings) + "90|{\"type\":\"ACC", std::nullopt, {"UserSettings"}},
      {"length too short for its JSON", "5|" + settings, std::nullopt, {"UserSettings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtmosphereFrame f = parse_atmosphere_frame(c.frame);
    EXPECT_EQ(f.tracking_id, c.tracking);
    EXPECT_EQ(names(f), c.messages);
  }
}

TEST(AtmosphereFrame, KeepsTheTextOfMessagesWithBarsAndNonAsciiIntact) {
  std::string a = env("USER_SETTINGS", R"({"settings":{"k":"a|b","n":"Zürich 📈"}})");
  std::string b = env("USER_SETTINGS", R"({"settings":{"k":"second"}})");
  AtmosphereFrame f = parse_atmosphere_frame(framed(a) + framed(b));
  ASSERT_EQ(f.messages.size(), 2u);
  EXPECT_EQ(std::get<msg::UserSettings>(f.messages[0]).settings.at("k"), "a|b");
  EXPECT_EQ(std::get<msg::UserSettings>(f.messages[0]).settings.at("n"), "Zürich 📈");
  EXPECT_EQ(std::get<msg::UserSettings>(f.messages[1]).settings.at("k"), "second");
}

TEST(WsUrl, SchemeFollowsTheBaseUrl) {
  const std::string query =
      "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";
  EXPECT_EQ(ws_url("https://trade.example.com"), "wss://trade.example.com" + query);
  EXPECT_EQ(ws_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080" + query);
}

TEST(UserSetting, MessageIsCompactWithBodyBeforeType) {
  EXPECT_EQ(user_setting_message("DEFAULT_ORDER_ROUTE_1001 STOCK", "SMART"),
            R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_1001 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
}

}  // namespace
}  // namespace quillon::dxtrade
