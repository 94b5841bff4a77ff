// Thread names as the process's thread list shows them.

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "base/thread_name.h"

namespace korvo {
namespace {

std::string name_of_new_thread(std::string_view name) {
  std::string seen;
  std::thread([&] {
    set_current_thread_name(name);
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    seen = buffer;
  }).join();
  return seen;
}

TEST(ThreadName, ShownAndCutToFifteenBytes) {
  EXPECT_EQ(name_of_new_thread("da-worker"), "da-worker");
  EXPECT_EQ(name_of_new_thread("ua-server"), "ua-server");
  EXPECT_EQ(name_of_new_thread("a-name-of-twenty-bytes"), "a-name-of-twent");
  // Not inside a character: 14 ASCII bytes, then a two-byte character.
  EXPECT_EQ(name_of_new_thread("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");
}

}  // namespace
}  // namespace korvo
