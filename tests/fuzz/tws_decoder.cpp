// Fuzz target: bytes from a TWS server through the framing layer and the decoder, as
// the connection's reader runs them, without a socket.
//
// The first input byte chooses how the rest is read:
//   bit 0     0: the rest is the raw byte stream, length prefixes as given (hostile
//                prefixes, torn frames, oversized and corrupt lengths);
//             1: the rest is messages separated by '\n', each framed here, so that
//                mutations of the fields keep the framing whole and reach deep
//                into the decoder.
//   bits 1-3  the size of the pieces the stream arrives in;
//   bits 4-6  a second server version to decode at (see kServerVersions).
//
// The stream is cut twice: in one piece with the connection's limits, and in small
// pieces with tight limits. Each cut must hand out exactly the frames, skipped frames
// and corrupt length the framing rules give, and the cutter never holds more than one
// frame within its limit. Every frame's fields are decoded at the newest server
// version and at the one the first byte chooses; a failure must be a short reason, a
// success must stay within what the fields hold.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/ibkr/tws/decoder.h"
#include "core/ibkr/tws/framing.h"
#include "core/ibkr/tws/wire.h"

using namespace quillon::ibkr::tws;
using quillon::Result;

namespace {

// Server versions on each side of the decoder's changes of shape: plain and market-cap
// order status, container open orders, smart depth, escaped texts, stock types, size
// rules, and the last one without bond issuer ids. Each frame is decoded at the
// newest version and at one of these (all of them would make every input eight
// times dearer).
constexpr int kServerVersions[] = {kMinServerVersion, 109, 130, 136, 146, 153, 163, 175};

// Tight enough that a small input reaches the skip and field-count paths.
constexpr FrameLimits kTight{512, 48};

// A diagnostic line carries a field's first few dozen bytes, never a whole field.
constexpr size_t kMaxReasonBytes = 400;

constexpr size_t kPieceSizes[] = {1, 2, 3, 5, 7, 64, 509, 4096};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tws_decoder: %s\n", what);
  std::abort();
}

struct Cut {
  FrameCutter::Kind kind;
  std::string payload;
  uint32_t length;
};

std::vector<Cut> cut_stream(std::string_view bytes, const FrameLimits& limits, size_t piece) {
  FrameCutter cutter(limits);
  std::vector<Cut> out;
  while (!bytes.empty()) {
    size_t n = std::min(piece, bytes.size());
    cutter.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    for (;;) {
      FrameCutter::Piece p = cutter.next();
      if (p.kind == FrameCutter::Kind::NeedMore) {
        if (cutter.buffered() >= 4 + limits.max_frame_bytes)
          fail("cutter holds more than one frame");
        break;
      }
      if (p.kind == FrameCutter::Kind::Frame && p.payload.size() != p.length)
        fail("frame payload differs from its length");
      if (p.kind == FrameCutter::Kind::Frame && p.length > limits.max_frame_bytes)
        fail("frame over the limit handed out");
      out.push_back({p.kind, std::string(p.payload), p.length});
      if (p.kind == FrameCutter::Kind::Corrupt) {
        if (cutter.next().kind != FrameCutter::Kind::Corrupt)
          fail("cutter recovers from a corrupt length");
        return out;
      }
    }
  }
  return out;
}

// What the cutter must hand out, from the framing rules alone: a length beyond the
// protocol's largest (0xFFFFFF) ends the stream; a frame over the limit is reported
// as skipped as soon as its prefix is read, and its bytes are passed over; a frame
// within the limit is handed out once all its bytes are there.
std::vector<Cut> expected_cuts(std::string_view s, const FrameLimits& limits) {
  std::vector<Cut> out;
  size_t i = 0;
  while (i + 4 <= s.size()) {
    uint32_t length = 0;
    for (size_t k = 0; k < 4; ++k) length = length * 256 + static_cast<unsigned char>(s[i + k]);
    if (length > 0xFFFFFF) {
      out.push_back({FrameCutter::Kind::Corrupt, {}, length});
      break;
    }
    if (length > limits.max_frame_bytes) {
      out.push_back({FrameCutter::Kind::Skipped, {}, length});
    } else if (s.size() - i - 4 >= length) {
      out.push_back({FrameCutter::Kind::Frame, std::string(s.substr(i + 4, length)), length});
    } else {
      break;
    }
    i += 4 + size_t{length};
  }
  return out;
}

void check_cut(const std::vector<Cut>& got, const std::vector<Cut>& want) {
  if (got.size() != want.size()) fail("cutter handed out a different number of pieces");
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i].kind != want[i].kind || got[i].length != want[i].length ||
        got[i].payload != want[i].payload)
      fail("cutter handed out a different piece");
}

void check_split(std::string_view payload, const std::vector<std::string_view>& fields) {
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) joined.push_back('\0');
    joined.append(fields[i]);
  }
  std::string_view expected = payload;
  if (!expected.empty() && expected.back() == '\0') expected.remove_suffix(1);
  if (joined != expected) fail("fields do not spell the payload");
}

size_t text_bytes(const Contract& c) {
  return c.symbol.size() + c.sec_type.size() + c.last_trade_date.size() + c.right.size() +
         c.multiplier.size() + c.exchange.size() + c.primary_exchange.size() + c.currency.size() +
         c.local_symbol.size() + c.trading_class.size() + c.description.size();
}

// What a decoded message holds, bounded by the fields it came from: text never
// grows in decoding, and every list has at most one entry per field.
void check_message(const Message& m, const std::vector<std::string_view>& fields,
                   size_t payload_bytes, int64_t id) {
  std::visit(
      [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, Unknown> || std::is_same_v<T, Ignored>) {
          if (msg.id != id) fail("unknown or ignored message with another id");
        } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
          if (msg.accounts.size() > kMaxManagedAccounts) fail("too many accounts");
          for (const std::string& a : msg.accounts)
            if (a.empty() || a.find(',') != std::string::npos || a.front() == ' ' ||
                a.back() == ' ' || a.front() == '\t' || a.back() == '\t')
              fail("account code not trimmed or split");
        } else if constexpr (std::is_same_v<T, SymbolSamples>) {
          size_t texts = 0;
          for (const ContractDescription& d : msg.descriptions) {
            texts += text_bytes(d.contract);
            for (const std::string& s : d.derivative_sec_types) texts += s.size();
          }
          if (msg.descriptions.size() > fields.size() / 6)
            fail("more descriptions than the fields hold");
          if (texts > payload_bytes) fail("symbol samples hold more text than the frame");
        } else if constexpr (std::is_same_v<T, Notice>) {
          if (msg.message.size() > payload_bytes) fail("notice text grew in decoding");
        } else if constexpr (std::is_same_v<T, ContractDetails>) {
          size_t texts = text_bytes(msg.contract) + msg.market_name.size() + msg.long_name.size() +
                         msg.time_zone_id.size() + msg.trading_hours.size() +
                         msg.liquid_hours.size() + msg.stock_type.size();
          if (texts > payload_bytes) fail("contract details hold more text than the frame");
        } else if constexpr (requires { msg.contract; }) {
          if (text_bytes(msg.contract) > payload_bytes)
            fail("contract holds more text than the frame");
        }
      },
      m);
}

void decode_frame(std::string_view payload, int second_version) {
  auto fields = split_fields(payload);
  if (!fields) return;  // over the field cap: the connection logs it and reads on
  check_split(payload, *fields);
  auto tight = split_fields(payload, FrameLimits{FrameLimits{}.max_frame_bytes, kTight.max_fields});
  if (tight.ok() != (fields->size() <= kTight.max_fields)) fail("field cap misjudged");

  const std::optional<int64_t> id = fields->empty() ? std::nullopt : parse_int(fields->front());
  for (int sv : {kMaxServerVersion, second_version}) {
    Result<Message> m = decode(*fields, sv);
    if (!m) {
      const std::string reason = m.error().text();
      if (reason.empty() || reason.size() > kMaxReasonBytes) fail("reason empty or unbounded");
      continue;
    }
    if (!id) fail("message decoded without a valid id");
    check_message(*m, *fields, payload.size(), *id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string stream;
  if (mode & 1) {
    size_t start = 0;
    for (;;) {
      size_t nl = rest.find('\n', start);
      stream += frame(
          rest.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  } else {
    stream.assign(rest);
  }

  const std::vector<Cut> whole = cut_stream(stream, FrameLimits{}, stream.size() + 1);
  check_cut(whole, expected_cuts(stream, FrameLimits{}));
  check_cut(cut_stream(stream, kTight, kPieceSizes[(mode >> 1) & 7]),
            expected_cuts(stream, kTight));

  for (const Cut& c : whole)
    if (c.kind == FrameCutter::Kind::Frame)
      decode_frame(c.payload, kServerVersions[(mode >> 4) & 7]);
  return 0;
}
