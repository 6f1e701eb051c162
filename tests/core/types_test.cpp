/*
 * Checks how the core record types are read from and written to JSON, and the converters those
 * readers and writers rely on. Each record test reads text with read_json<T>, checks the result
 * with ok() and prints error().display() on failure, then assigns the record to a Json to inspect
 * what is written. Three field kinds show up. Text-or-number fields keep a number as its text.
 * Number-or-none fields turn anything non-numeric into an empty value. Plain fields fail the whole
 * record on a wrong JSON type. The converter tests pin each rule with a table of inputs and
 * expected outputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/types.h"

namespace quillon {
namespace {

Json parse(const char* text) {
  return Json::parse(text);
}

TEST(OrderJson, NumberOrNoneAndTextOrNumberFields) {
  // The input mixes the accepted forms. 12345678901 is beyond a 32-bit int yet comes back as its
  // exact text, and 1.5 becomes "1.5". The string "NaN" and the boolean true leave number-or-none
  // fields empty. The integer 10 reads as 10.0. unknownKey is skipped rather than failing the
  // record.
  auto order = read_json<Order>(parse(
      R"({"orderId": 12345678901, "orderChainId": 1.5, "quantity": "NaN", "limitPrice": 10,
          "stopPrice": 10.5, "averagePrice": true, "createdTime": 1700000000000, "instruments": [{"a": 1}],
          "unknownKey": {"x": 1}, "legs": [{"instrument": "AAPL", "price": "NaN", "quantity": 2}]})"));
  ASSERT_TRUE(order.ok()) << order.error().display();
  EXPECT_EQ(order->order_id, "12345678901");
  EXPECT_EQ(order->order_chain_id, "1.5");
  EXPECT_FALSE(order->quantity);
  EXPECT_EQ(order->limit_price, 10.0);
  EXPECT_EQ(order->stop_price, 10.5);
  EXPECT_FALSE(order->average_price);
  EXPECT_EQ(order->created_time, 1700000000000);
  ASSERT_TRUE(order->legs);
  // The same rule holds inside a leg: its "NaN" price is empty while its quantity 2 reads as 2.0.
  EXPECT_FALSE((*order->legs)[0].price);
  EXPECT_EQ((*order->legs)[0].quantity, 2.0);

  // Writing emits all 25 keys whatever was read, starting at account and ending at timeInForce.
  Json out = *order;
  EXPECT_EQ(out.size(), 25u);
  EXPECT_EQ(out["stopPrice"], 10.5);
  EXPECT_EQ(out.begin().key(), "account");
  EXPECT_EQ((--out.end()).key(), "timeInForce");
  EXPECT_EQ(out["orderId"], "12345678901");
  // An empty number-or-none field is written as null, not left out.
  EXPECT_TRUE(out["quantity"].is_null());
  // These fields are read but never written back.
  for (const char* key : {"createdTime", "modifiedTime", "lastFillTime", "instruments"}) {
    EXPECT_FALSE(out.contains(key)) << key;
  }
  // Each leg is written with 8 keys, its empty price included.
  EXPECT_EQ(out["legs"][0].size(), 8u);
}

TEST(OrderJson, WrongTypedPlainFieldFailsTheRecord) {
  // Plain readers reject a wrong JSON type; number-or-none fields never do.
  struct Case {
    const char* json;
    bool order_ok;
  } cases[] = {
      {R"({"status": 5})", false},
      {R"({"version": 1.5})", false},
      {R"({"finalStatus": "yes"})", false},
      {R"({"legs": {}})", false},
      {R"({"quantity": "12"})", true},
      {R"({"quantity": [1]})", true},
      {"[]", false},
  };
  // "12" and [1] are accepted because quantity is number-or-none and simply ends up empty; a
  // top-level array fails since there is no object to read.
  for (const auto& c : cases) {
    EXPECT_EQ(read_json<Order>(parse(c.json)).ok(), c.order_ok) << c.json;
  }
}

TEST(PositionJson, PlainFloatReaderAndPassThroughValues) {
  // Position reads quantity with the plain float reader, so the "NaN" text that Order tolerates
  // fails the record here.
  EXPECT_FALSE(read_json<Position>(parse(R"({"quantity": "NaN"})")).ok());
  auto p = read_json<Position>(parse(
      R"({"positionKey": {"instrumentId": 42, "positionCode": "P1"}, "quantity": -3,
          "takeProfit": {"price": 1.25}, "stopLoss": null})"));
  ASSERT_TRUE(p.ok()) << p.error().display();
  Json out = *p;
  // The numeric instrumentId 42 comes back as the text "42".
  EXPECT_EQ(out["positionKey"]["instrumentId"], "42");
  EXPECT_EQ(out["quantity"], -3.0);
  // takeProfit is written back as the JSON it was read from, while an explicit null stopLoss and
  // an absent symbol both come out as null.
  EXPECT_EQ(out["takeProfit"], parse(R"({"price": 1.25})"));
  EXPECT_TRUE(out["stopLoss"].is_null());
  EXPECT_TRUE(out["symbol"].is_null());
  EXPECT_EQ(out.size(), 14u);
}

TEST(InstrumentJson, AdditionalFieldsAndIdForms) {
  auto without = read_json<Instrument>(parse(R"({"id": 7, "symbol": "AAPL", "type": "STOCK"})"));
  ASSERT_TRUE(without.ok());
  Json w = *without;
  // The numeric id 7 is written as the text "7".
  EXPECT_EQ(w["id"], "7");
  EXPECT_EQ(w["type"], "STOCK");
  // An absent additionalFields is written as null, while an empty object read in stays an empty
  // object, so the two cases stay distinct.
  EXPECT_TRUE(w["additionalFields"].is_null());

  auto empty = read_json<Instrument>(parse(R"({"additionalFields": {}})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Json(*empty)["additionalFields"], Json::object());

  // 4294967296 is one more than the largest 32-bit unsigned value; the record fails rather than
  // wrapping it.
  EXPECT_FALSE(read_json<Instrument>(parse(R"({"precision": 4294967296})")).ok());
  // A number as an additionalFields value fails the record.
  EXPECT_FALSE(read_json<Instrument>(parse(R"({"additionalFields": {"a": 1}})")).ok());
}

TEST(Converters, StringOrNumber) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  } cases[] = {
      {R"("abc")", "abc"}, {"42", "42"},           {"-7", "-7"},       {"1.5", "1.5"},
      {"true", "true"},    {"null", std::nullopt}, {"[1,2]", "[1,2]"}, {R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    Json v = parse(c.json);
    // Text comes back unquoted, while numbers, booleans, arrays and objects come back as their
    // compact JSON text. null gives no value.
    EXPECT_EQ(string_or_number_read(&v), c.text) << c.json;
  }
  // A null pointer, standing for an absent field, also gives no value.
  EXPECT_EQ(string_or_number_read(nullptr), std::nullopt);
}

TEST(Converters, NanAsNoneWritesNonFiniteAsNull) {
  // NaN, infinity and an empty optional are all written as null; a finite value is written as a
  // plain number.
  EXPECT_TRUE(nan_as_none_write(std::nan("")).is_null());
  EXPECT_TRUE(nan_as_none_write(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(nan_as_none_write(std::nullopt).is_null());
  EXPECT_EQ(nan_as_none_write(0.1).dump(), "0.1");
  // The six given values fill the fields in order. The fields after them stay empty and, like the
  // NaN bid, are written as null.
  PriceQuote q{"AAPL", std::nan(""), 1.25, std::nullopt, 5, std::nullopt};
  EXPECT_EQ(Json(q).dump(),
            R"({"symbol":"AAPL","bid":null,"ask":1.25,"last":null,"timestamp":5,"volume":null,)"
            R"("bidSize":null,"askSize":null,"lastSize":null,"delayed":null})");
}

TEST(Converters, EpochMsToIso) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1999, "1970-01-01T00:00:01Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {1765872000123, "2025-12-16T08:00:00Z"},
      {std::numeric_limits<int64_t>::max(), ""},
      {std::numeric_limits<int64_t>::min(), ""},
  };
  // Milliseconds are dropped by rounding down to the whole second, toward earlier times. 1999
  // gives 00:00:01, -1 and -1000 both give 23:59:59, and -1001 steps back to 23:59:58. The int64
  // extremes give an empty string.
  for (const auto& c : cases) EXPECT_EQ(epoch_ms_to_iso(c.ms), c.text) << c.ms;
}

TEST(Converters, IsoToEpochMs) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1000},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"2025-12-16T08:00:00.123Z", 1765872000123},
      {"2025-12-16T08:00:00.1Z", 1765872000100},
      {"2025-12-16T08:00:00", 1765872000000},        // no zone: UTC
      {"2025-12-16T09:30:00+01:30", 1765872000000},  // offsets move it back to UTC
      {"2025-12-16T03:00:00-0500", 1765872000000},
      {"2025-12-16 08:00:00Z", 1765872000000},
      {"", std::nullopt},
      {"2025-12-16", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-12-16T08:00:00.Z", std::nullopt},
      {"2025-12-16T08:00:00Zjunk", std::nullopt},
      {"2025-12-16T08:00:00+1", std::nullopt},
      {"20x5-12-16T08:00:00Z", std::nullopt},
  };
  // A one-digit fraction counts tenths, so .1 is 100 ms. An offset is subtracted to reach UTC, so
  // 09:30+01:30 and 03:00-0500 both land on 08:00Z. A space may replace the T.
  for (const auto& c : cases) EXPECT_EQ(iso_to_epoch_ms(c.text), c.ms) << c.text;
  // Every second this program writes reads back to itself.
  for (int64_t ms : {int64_t{0}, int64_t{-86400000}, int64_t{951782400000}, int64_t{4102444799000}})
    EXPECT_EQ(iso_to_epoch_ms(epoch_ms_to_iso(ms)), ms) << ms;
}

TEST(ShortLocateJson, StatusTextsAndRequestForm) {
  ShortLocateRequest r{"L1",
                       "GME",
                       100,
                       "LOC1",
                       ShortLocateStatus::Accepted,
                       ShortLocateQuote{100, 0.02, 2.0, "2026-01-01T00:00:00Z"},
                       "now"};
  // The status is written as the upper-case text ACCEPTED, and the quote nests as an object.
  EXPECT_EQ(Json(r).dump(),
            R"({"id":"L1","symbol":"GME","requestedQuantity":100,"destination":"LOC1",)"
            R"("status":"ACCEPTED","quote":{"availableQuantity":100,"ratePerShare":0.02,)"
            R"("totalCost":2.0,"expiresAt":"2026-01-01T00:00:00Z"},"createdAt":"now"})");
  // The name is the mixed-case enumerator spelling; the text is the upper-case form that gets
  // written.
  EXPECT_STREQ(short_locate_status_name(ShortLocateStatus::Quoted), "Quoted");
  EXPECT_STREQ(short_locate_status_text(ShortLocateStatus::Expired), "EXPIRED");
}

TEST(AccountJson, WrittenForm) {
  // Empty optionals are written as null, not left out.
  Account a{"A1", std::nullopt, true, std::nullopt, std::vector<std::string>{"STOCK"}, "USD"};
  EXPECT_EQ(Json(a).dump(), R"({"id":"A1","accountCode":null,"paperMoney":true,"cashType":null,)"
                            R"("tradeAssetTypes":["STOCK"],"currency":"USD"})");
}

}  // namespace
}  // namespace quillon
