// Framing of the TWS API byte stream: 4-byte big-endian length prefixes, payloads
// of NUL-terminated text fields, and the bounds a frame from the server must keep.
// Pure functions and one byte-stream cutter: no sockets, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quillon::ibkr::tws {

// The largest length prefix the TWS API itself allows. A longer one means the byte
// stream is corrupt (or not TWS): it cannot be resynchronised.
constexpr uint32_t kProtocolMaxFrame = 0xFFFFFF;

// What one frame from the server may cost us. Everything a server sends is hostile
// until parsed, so both bounds are checked before any field is cut out.
struct FrameLimits {
  // The longest messages this client asks for are contract details with a long
  // trading-hours text and open orders at the newest server versions: a few
  // kilobytes. 4 MiB leaves three orders of magnitude of room while one hostile
  // frame still costs at most 4 MiB of memory.
  size_t max_frame_bytes = size_t{4} << 20;
  // An open order has a few hundred fields, a symbol search answer (16 contracts with
  // their derivative types) a few hundred more. 10,000 fields is far above any
  // answer we ask for, yet a frame of NULs cannot become millions of strings.
  size_t max_fields = 10'000;
};

// What to do with a frame whose length prefix has been read.
enum class FrameVerdict {
  Read,     // within the limits: read and split it
  Skip,     // over max_frame_bytes but within the protocol: drain it unread
  Corrupt,  // beyond the protocol's maximum: the stream cannot be trusted
};

// The length in a 4-byte big-endian prefix (`header` must hold at least 4 bytes).
uint32_t frame_length(std::string_view header);
FrameVerdict check_frame_length(uint32_t length, const FrameLimits& limits);

// Splits a frame payload into its fields; a trailing NUL ends the last field, so
// "a\0b\0" and "a\0b" both give {a, b}. The views point into `payload`. A payload
// over either limit fails (without cutting anything) with the reason.
Result<std::vector<std::string_view>> split_fields(std::string_view payload,
                                                   const FrameLimits& limits = {});

// Prefixes a payload with its 4-byte big-endian length.
std::string frame(std::string_view payload);

// The client's opening bytes: "API\0", then the length-prefixed "v<min>..<max>".
std::string handshake_bytes(int min_version, int max_version);

// Cuts whole frames out of a byte stream received in arbitrary pieces. Frames over
// max_frame_bytes are drained as they arrive and never held in memory; so the
// cutter holds at most one frame within the limit plus what the last read brought.
class FrameCutter {
 public:
  explicit FrameCutter(FrameLimits limits = {}) : limits_(limits) {}

  // What one call of next() found.
  enum class Kind {
    Frame,    // `payload` is one whole frame (valid until the next append or next)
    Skipped,  // a frame of `length` bytes is over the limit: its bytes are drained
              // as they arrive, and it is reported once, when its prefix is read
    Corrupt,  // a length prefix of `length` beyond the protocol: stop reading
    NeedMore  // no whole frame buffered yet
  };
  struct Piece {
    Kind kind = Kind::NeedMore;
    std::string_view payload;
    uint32_t length = 0;
  };

  // Takes bytes as they arrived.
  void append(std::string_view bytes);
  // The next frame, skipped frame or verdict on what is buffered.
  Piece next();
  // Bytes buffered and not yet handed out (for tests and bounds).
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  void compact();

  FrameLimits limits_;
  std::string buffer_;
  size_t start_ = 0;
  // Bytes of an oversized frame still to drain.
  uint64_t skipping_ = 0;
  uint32_t skipped_length_ = 0;
  bool corrupt_ = false;
};

}  // namespace quillon::ibkr::tws
