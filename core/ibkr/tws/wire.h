// Wire primitives of the TWS API socket protocol: message ids, server-version
// thresholds, and the writer and reader of one message's text fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/numbers.h"

namespace quillon::ibkr::tws {

// The server versions this client speaks. The handshake offers this range and TWS
// answers with the highest version both sides know.
constexpr int kMinServerVersion = 100;
constexpr int kMaxServerVersion = 176;

// Server versions from which a message changed shape.
namespace version {
constexpr int START_API_CAPABILITIES = 72;
constexpr int FRACTIONAL_POSITIONS = 101;
constexpr int PEGGED_TO_BENCHMARK = 102;
constexpr int MODELS_SUPPORT = 103;
constexpr int EXT_OPERATOR = 105;
constexpr int SOFT_DOLLAR_TIER = 106;
constexpr int REQ_MATCHING_SYMBOLS = 108;
constexpr int MD_SIZE_MULTIPLIER = 110;
constexpr int REQ_SMART_COMPONENTS = 114;
constexpr int CASH_QTY = 111;
constexpr int AGG_GROUP = 121;
constexpr int UNDERLYING_INFO = 122;
constexpr int MARKET_RULES = 126;
constexpr int PNL = 127;
constexpr int UNREALIZED_PNL = 129;
constexpr int MARKET_CAP_PRICE = 131;
constexpr int LAST_LIQUIDITY = 136;
constexpr int TICK_BY_TICK = 137;
constexpr int TICK_BY_TICK_IGNORE_SIZE = 140;
constexpr int SMART_DEPTH = 146;
constexpr int REQ_COMPLETED_ORDERS = 150;
constexpr int MKT_DEPTH_PRIM_EXCHANGE = 149;
constexpr int REAL_EXPIRATION_DATE = 134;
constexpr int REALIZED_PNL = 135;
constexpr int DECISION_MAKER = 138;
constexpr int MIFID_EXECUTION = 139;
constexpr int AUTO_PRICE_FOR_HEDGE = 141;
constexpr int WHAT_IF_EXT_FIELDS = 142;
constexpr int ORDER_CONTAINER = 145;
constexpr int D_PEG_ORDERS = 148;
constexpr int PRICE_MGMT_ALGO = 151;
constexpr int STOCK_TYPE = 152;
constexpr int ENCODE_MSG_ASCII7 = 153;
constexpr int DURATION = 158;
constexpr int POST_TO_ATS = 160;
constexpr int AUTO_CANCEL_PARENT = 162;
constexpr int FRACTIONAL_SIZE_SUPPORT = 163;
constexpr int SIZE_RULES = 164;
constexpr int ADVANCED_ORDER_REJECT = 166;
constexpr int MANUAL_ORDER_TIME = 169;
constexpr int PEGBEST_PEGMID_OFFSETS = 170;
constexpr int BOND_ISSUERID = 176;
constexpr int FA_PROFILE_DESUPPORT = 177;
}  // namespace version

// Messages TWS sends.
namespace in {
constexpr int TICK_PRICE = 1;
constexpr int TICK_SIZE = 2;
constexpr int ORDER_STATUS = 3;
constexpr int ERR_MSG = 4;
constexpr int OPEN_ORDER = 5;
constexpr int ACCT_VALUE = 6;
constexpr int PORTFOLIO_VALUE = 7;
constexpr int ACCT_UPDATE_TIME = 8;
constexpr int NEXT_VALID_ID = 9;
constexpr int CONTRACT_DATA = 10;
constexpr int EXECUTION_DATA = 11;
constexpr int MARKET_DEPTH = 12;
constexpr int MARKET_DEPTH_L2 = 13;
constexpr int NEWS_BULLETINS = 14;
constexpr int MANAGED_ACCTS = 15;
constexpr int CURRENT_TIME = 49;
constexpr int CONTRACT_DATA_END = 52;
constexpr int OPEN_ORDER_END = 53;
constexpr int ACCT_DOWNLOAD_END = 54;
constexpr int EXECUTION_DATA_END = 55;
constexpr int MARKET_DATA_TYPE = 58;
constexpr int COMMISSION_REPORT = 59;
constexpr int POSITION = 61;
constexpr int POSITION_END = 62;
constexpr int ACCOUNT_SUMMARY = 63;
constexpr int ACCOUNT_SUMMARY_END = 64;
constexpr int SYMBOL_SAMPLES = 79;
constexpr int PNL = 94;
constexpr int TICK_BY_TICK = 99;
constexpr int ORDER_BOUND = 100;
constexpr int COMPLETED_ORDER = 101;
constexpr int COMPLETED_ORDERS_END = 102;
}  // namespace in

// Messages the client sends.
namespace out {
constexpr int REQ_MKT_DEPTH = 10;
constexpr int CANCEL_MKT_DEPTH = 11;
constexpr int REQ_TICK_BY_TICK_DATA = 97;
constexpr int CANCEL_TICK_BY_TICK_DATA = 98;
constexpr int REQ_COMPLETED_ORDERS = 99;
constexpr int REQ_EXECUTIONS = 7;
constexpr int REQ_MKT_DATA = 1;
constexpr int CANCEL_MKT_DATA = 2;
constexpr int REQ_MARKET_DATA_TYPE = 59;
constexpr int PLACE_ORDER = 3;
constexpr int CANCEL_ORDER = 4;
constexpr int REQ_OPEN_ORDERS = 5;
constexpr int REQ_IDS = 8;
constexpr int REQ_CONTRACT_DATA = 9;
constexpr int REQ_ALL_OPEN_ORDERS = 16;
constexpr int REQ_MANAGED_ACCTS = 17;
constexpr int REQ_POSITIONS = 61;
constexpr int REQ_ACCOUNT_SUMMARY = 62;
constexpr int CANCEL_ACCOUNT_SUMMARY = 63;
constexpr int CANCEL_POSITIONS = 64;
constexpr int REQ_CURRENT_TIME = 49;
constexpr int START_API = 71;
constexpr int REQ_MATCHING_SYMBOLS = 81;
constexpr int REQ_PNL = 92;
constexpr int CANCEL_PNL = 93;
}  // namespace out

// TWS's "no value" markers.
constexpr double kUnsetDouble = 1.7976931348623157e308;
constexpr int64_t kUnsetInt = 2147483647;

// A field that does not have the form its position requires, or a message that
// ends before its last field.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds one message: each field is written as text followed by a NUL.
class FieldWriter {
 public:
  FieldWriter& str(std::string_view s);
  FieldWriter& integer(int64_t v);
  FieldWriter& boolean(bool v) { return integer(v ? 1 : 0); }
  // A double in its shortest round-trip text.
  FieldWriter& number(double v);
  // Absent is written as an empty field (TWS reads it as "no value").
  FieldWriter& number_or_empty(std::optional<double> v);
  FieldWriter& empty() { return str(""); }

  const std::string& payload() const { return payload_; }
  // The payload with its 4-byte big-endian length prefix.
  std::string frame() const;

 private:
  std::string payload_;
};

// Reads the fields of one message in order; the fields must outlive the reader.
// A field of the wrong form, or a read past the last field, throws DecodeError
// (the decoder turns it into a failed result).
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::string_view> fields) : fields_(fields) {}

  bool at_end() const { return pos_ >= fields_.size(); }
  size_t position() const { return pos_; }
  size_t size() const { return fields_.size(); }
  size_t remaining() const { return fields_.size() - pos_; }

  std::string_view str();
  std::string text() { return std::string(str()); }
  // Empty reads as 0.
  int64_t integer();
  // Empty or the unset marker read as absent.
  std::optional<int64_t> integer_max();
  // Empty reads as 0. The unset marker stays the unset marker.
  double number();
  // Empty or the unset marker read as absent.
  std::optional<double> number_max();
  bool boolean() { return integer() != 0; }
  void skip(size_t n = 1);

 private:
  [[noreturn]] void fail(const std::string& what) const;
  std::span<const std::string_view> fields_;
  size_t pos_ = 0;
};

// A field as diagnostics show it: its first 40 bytes, control bytes as '?'.
std::string shown_field(std::string_view text);

// Parses a whole text as a decimal number (locale-independent); nullopt otherwise.
std::optional<double> parse_double(std::string_view text);
using quillon::parse_int;  // integers: core/numbers.h

// Shortest round-trip text of a double.
std::string format_double(double v);

// Replaces \uXXXX escapes (how newer servers send non-ASCII text) with UTF-8.
std::string unescape_unicode(std::string_view text);

// True for TWS's "no value" marker (and anything as large or not finite).
bool is_unset(double v);

}  // namespace quillon::ibkr::tws
