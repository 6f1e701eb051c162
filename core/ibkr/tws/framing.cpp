/*
 * Turns the TWS API byte stream into frames and back: it reads and writes 4-byte big-endian length
 * prefixes, splits payloads into NUL-separated fields within FrameLimits, and builds the opening
 * handshake. FrameCutter keeps received bytes in buffer_ from offset start_ and hands out whole
 * frames. It drains frames that are too large without storing them, and stops for good at a length
 * no TWS frame can have. The caller appends each read, then calls next() until it returns
 * NeedMore.
 */
#include "core/ibkr/tws/framing.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillon::ibkr::tws {

uint32_t frame_length(std::string_view h) {
  // Each byte goes through unsigned char so values above 0x7F do not sign-extend; for example, 00
  // 00 01 2C gives 300.
  return (static_cast<uint32_t>(static_cast<unsigned char>(h[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(h[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(h[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(h[3]));
}

FrameVerdict check_frame_length(uint32_t length, const FrameLimits& limits) {
  // This check comes first, so a prefix above 0xFFFFFF is Corrupt even if max_frame_bytes is set
  // higher.
  if (length > kProtocolMaxFrame) return FrameVerdict::Corrupt;
  if (length > limits.max_frame_bytes) return FrameVerdict::Skip;
  return FrameVerdict::Read;
}

Result<std::vector<std::string_view>> split_fields(std::string_view payload,
                                                   const FrameLimits& limits) {
  if (payload.size() > limits.max_frame_bytes)
    return Error::io(fmt::format("frame of {} bytes exceeds the {}-byte limit", payload.size(),
                                 limits.max_frame_bytes));
  // Count before cutting: one linear pass, no allocation for a hostile frame.
  size_t fields = static_cast<size_t>(std::count(payload.begin(), payload.end(), '\0'));
  // Without a trailing NUL there is one more field than NULs, so "a\0b" has two fields; an empty
  // payload has none.
  if (!payload.empty() && payload.back() != '\0') ++fields;
  if (fields > limits.max_fields)
    return Error::io(
        fmt::format("frame of {} fields exceeds the {}-field limit", fields, limits.max_fields));
  std::vector<std::string_view> out;
  out.reserve(fields);
  size_t start = 0;
  // The loop ends at the payload's end, so a trailing NUL adds no empty field, but "a\0\0" still
  // gives {a, ""}.
  while (start < payload.size()) {
    size_t nul = payload.find('\0', start);
    if (nul == std::string_view::npos) {
      out.push_back(payload.substr(start));
      break;
    }
    out.push_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(payload);
  return out;
}

std::string handshake_bytes(int min_version, int max_version) {
  std::string out("API\0", 4);
  // If both versions are equal, or the range is inverted, only min is sent: (100, 100) gives
  // "v100".
  std::string range = min_version < max_version ? fmt::format("v{}..{}", min_version, max_version)
                                                : fmt::format("v{}", min_version);
  out += frame(range);
  return out;
}

void FrameCutter::append(std::string_view bytes) {
  if (corrupt_) return;
  if (skipping_ > 0) {
    // Bytes still owed to an oversized frame are dropped before anything reaches buffer_.
    size_t drained = static_cast<size_t>(std::min<uint64_t>(skipping_, bytes.size()));
    skipping_ -= drained;
    bytes.remove_prefix(drained);
  }
  buffer_.append(bytes);
}

FrameCutter::Piece FrameCutter::next() {
  // Once set, corrupt_ makes every later call repeat the verdict with the length that caused it.
  if (corrupt_) return {Kind::Corrupt, {}, skipped_length_};
  if (skipping_ > 0 || buffered() < 4) {
    compact();
    return {};
  }
  const uint32_t length = frame_length(std::string_view(buffer_).substr(start_, 4));
  switch (check_frame_length(length, limits_)) {
    case FrameVerdict::Corrupt:
      corrupt_ = true;
      skipped_length_ = length;
      buffer_.clear();
      start_ = 0;
      return {Kind::Corrupt, {}, length};
    case FrameVerdict::Skip: {
      start_ += 4;
      // Whatever part of the frame is already buffered is discarded now; the rest is counted in
      // skipping_ and dropped in append. For example, a 5 MiB frame with 1 MiB buffered leaves
      // skipping_ at 4 MiB.
      size_t drained = std::min<size_t>(buffered(), length);
      start_ += drained;
      skipping_ = length - drained;
      return {Kind::Skipped, {}, length};
    }
    case FrameVerdict::Read:
      break;
  }
  // start_ is not moved, so the prefix is read again once the rest of the frame arrives.
  if (buffered() < 4 + size_t{length}) {
    compact();
    return {};
  }
  std::string_view payload = std::string_view(buffer_).substr(start_ + 4, length);
  start_ += 4 + size_t{length};
  return {Kind::Frame, payload, length};
}

void FrameCutter::compact() {
  // Erasing shifts buffer_, so a payload view from an earlier call is no longer valid.
  if (start_ == 0) return;
  buffer_.erase(0, start_);
  start_ = 0;
}

}  // namespace quillon::ibkr::tws
