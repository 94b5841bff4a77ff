#pragma once

// Secure-conversation chunks (OPC UA Part 6, 6.7.2): the parts of a received
// chunk, the assembly of chunks into messages with the negotiated limits, the
// sequence numbers, and the splitting of an outgoing message into chunks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transport/security.h"
#include "transport/tcp_messages.h"

namespace opcua::tcp {

// The asymmetric security header of an OPN chunk.
struct AsymmetricHeader {
  std::string policy_uri;
  std::vector<std::uint8_t> sender_certificate;
  std::vector<std::uint8_t> receiver_thumbprint;
  bool certificate_null = true;
};

// A received chunk, split into its parts. `security_end` is the offset of the
// sequence header (the end of the security header).
struct ChunkParts {
  Header header;
  std::uint32_t channel_id = 0;
  std::uint32_t token_id = 0;   // MSG and CLO
  AsymmetricHeader asymmetric;  // OPN
  std::size_t security_end = 0;
};

// Parses the headers of a complete chunk (`chunk` holds `header.size` bytes).
std::variant<ChunkParts, std::uint32_t> parse_chunk(std::span<const std::uint8_t> chunk,
                                                    const Header& header);

// The sequence header and body, after security was removed.
struct SequencedBody {
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  std::span<const std::uint8_t> body;
};
std::variant<SequencedBody, std::uint32_t> split_sequence(std::span<const std::uint8_t> plain);

// Checks that every received sequence number follows the last one (with the
// wrap-around of OPC UA Part 6, 6.7.2.4). The first number is free.
class SequenceCheck {
 public:
  bool accept(std::uint32_t number);

 private:
  bool started_ = false;
  std::uint32_t last_ = 0;
};

// Hands out the sequence numbers of the chunks we send.
class SequenceCounter {
 public:
  std::uint32_t next();

 private:
  std::uint32_t next_ = 1;
};

// Collects the chunks of messages, keyed by request id, within the limits.
class MessageAssembler {
 public:
  MessageAssembler(std::uint32_t max_message_size, std::uint32_t max_chunk_count)
      : max_size_(max_message_size), max_chunks_(max_chunk_count) {}

  struct Complete {
    std::uint32_t request_id;
    // The whole message. A message that came in one chunk is not copied:
    // `body` is then the part of the chunk given to `add`, valid as long as
    // that chunk is; else it is `owned` (which may be moved along with it).
    std::span<const std::uint8_t> body;
    std::vector<std::uint8_t> owned;
  };
  struct Aborted {
    std::uint32_t request_id;
  };
  struct Pending {};
  // A status is a violation of the limits; the connection ends with it.
  using Result = std::variant<Pending, Complete, Aborted, std::uint32_t>;

  Result add(char chunk_type, std::uint32_t request_id, std::span<const std::uint8_t> body);
  std::size_t buffered() const { return buffered_; }
  // Some message has chunks here but not yet its final one.
  bool pending() const { return !partial_.empty(); }

 private:
  struct Partial {
    std::vector<std::uint8_t> body;
    std::uint32_t chunks = 0;
  };
  std::uint32_t max_size_;
  std::uint32_t max_chunks_;
  std::map<std::uint32_t, Partial> partial_;
  std::size_t buffered_ = 0;
};

// Largest number of requests that may be half-received at once.
inline constexpr std::size_t kMaxPartialMessages = 16;

// What the sender needs to cut a message into chunks.
struct SendLimits {
  std::uint32_t chunk_size = 0;        // negotiated send buffer size
  std::uint32_t max_message_size = 0;  // 0: no limit
  std::uint32_t max_chunk_count = 0;   // 0: no limit
};

// The largest message body that `append_chunks` accepts under `limits` with
// a security header of `security_header_size` bytes; 0: no limit.
std::size_t max_body_size(const SendLimits& limits, std::size_t security_header_size,
                          ChannelSecurity& security);

// Appends the chunks of one message to `out`: every chunk gets the message
// header, `security_header` (channel id and token id, or the asymmetric
// header), a sequence header and its part of the body, secured by
// `security`. Returns 0, or BadResponseTooLarge / BadRequestTooLarge when the
// body exceeds the limits (then nothing is appended).
std::uint32_t append_chunks(std::vector<std::uint8_t>& out, MessageType type,
                            std::span<const std::uint8_t> security_header, std::uint32_t request_id,
                            std::span<const std::uint8_t> body, const SendLimits& limits,
                            SequenceCounter& sequence, ChannelSecurity& security);

// The asymmetric security header of OPN chunks in its encoded form.
std::vector<std::uint8_t> encode_asymmetric_header(std::uint32_t channel_id,
                                                   const AsymmetricHeader& h);
// Channel id and token id of MSG and CLO chunks.
std::array<std::uint8_t, 8> encode_symmetric_header(std::uint32_t channel_id,
                                                    std::uint32_t token_id);

}  // namespace opcua::tcp
