#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "server/services.h"

namespace opcua::server {
namespace {

std::vector<std::uint8_t> buffer_of(std::size_t capacity) {
  std::vector<std::uint8_t> b;
  b.reserve(capacity);
  b.push_back(1);
  return b;
}

// The response buffers a thread keeps: only inside a scope, never past it
// (its buffers are freed with it), and an inner scope gives the thread back
// the outer one's.
TEST(SpareBuffers, KeptOnlyWithinTheirScope) {
  give_back_response_buffer(buffer_of(100));
  EXPECT_EQ(take_response_buffer().capacity(), 0u) << "no scope: nothing is kept";

  std::optional<SpareBuffersScope> outer(std::in_place);
  give_back_response_buffer(buffer_of(100));
  {
    const SpareBuffersScope inner;
    EXPECT_EQ(take_response_buffer().capacity(), 0u) << "the inner scope starts empty";
    give_back_response_buffer(buffer_of(200));
    const auto taken = take_response_buffer();
    EXPECT_GE(taken.capacity(), 200u);
    EXPECT_TRUE(taken.empty()) << "a buffer taken is empty";
    give_back_response_buffer(buffer_of(300));
  }
  EXPECT_GE(take_response_buffer().capacity(), 100u) << "the outer scope's buffer is back";
  give_back_response_buffer(buffer_of(64 * 1024 + 1));
  EXPECT_EQ(take_response_buffer().capacity(), 0u) << "a buffer over 64 KiB is not kept";

  give_back_response_buffer(buffer_of(100));
  outer.reset();
  // Past the scope the thread keeps nothing and touches none of the freed
  // buffers (AddressSanitizer would see it).
  EXPECT_EQ(take_response_buffer().capacity(), 0u);
  give_back_response_buffer(buffer_of(100));
  EXPECT_EQ(take_response_buffer().capacity(), 0u);
}

}  // namespace
}  // namespace opcua::server
