#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "server/session_manager.h"

namespace opcua::server {
namespace {

using namespace std::chrono_literals;

OpaqueToken token_of(const SessionEntry& entry) {
  return OpaqueToken{entry.authentication_token.namespace_index(),
                     entry.authentication_token.opaque().bytes()};
}

// A channel remembers the session it found last and tries it first. A
// session that leaves the manager must not be found through that memory,
// however it leaves, even while something (a request still running) keeps
// its entry alive.
TEST(SessionMemo, ASessionThatLeftIsNotFoundThroughTheMemo) {
  struct Case {
    const char* name;
    std::function<void(SessionManager&, SessionEntry&)> leave;
  };
  const Case cases[] = {
      {"closed", [](SessionManager& m, SessionEntry& e) { m.remove(e.authentication_token); }},
      {"timed out", [](SessionManager& m,
                       SessionEntry&) { m.remove_expired(std::chrono::steady_clock::now() + 1h); }},
      {"made room while not activated",
       [](SessionManager& m, SessionEntry&) { ASSERT_NE(m.create(60s), nullptr); }},
      {"server stopping", [](SessionManager& m, SessionEntry&) { m.remove_all(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionManager manager(1, 10);
    const auto entry = manager.create(1s);
    ASSERT_NE(entry, nullptr);
    std::weak_ptr<SessionEntry> memo;
    ASSERT_EQ(manager.find(token_of(*entry), memo).get(), entry.get());
    ASSERT_EQ(memo.lock().get(), entry.get());
    c.leave(manager, *entry);
    EXPECT_EQ(manager.find(token_of(*entry), memo).get(), nullptr);
    EXPECT_EQ(memo.lock().get(), nullptr);
  }
}

// The memory is only a first guess: another token finds its own session.
TEST(SessionMemo, AnotherTokenFindsItsOwnSession) {
  SessionManager manager(0, 10);
  const auto first = manager.create(60s);
  const auto second = manager.create(60s);
  std::weak_ptr<SessionEntry> memo;
  ASSERT_EQ(manager.find(token_of(*first), memo).get(), first.get());
  EXPECT_EQ(manager.find(token_of(*second), memo).get(), second.get());
  EXPECT_EQ(memo.lock().get(), second.get());
  EXPECT_EQ(manager.find(token_of(*first), memo).get(), first.get());
}

// Channels on their own loops look sessions up through their memories while
// others are made and closed: each finds its own session or none, never
// another, and none finds a closed one afterwards.
TEST(SessionMemo, ChannelsOnOtherThreadsFindOnlyTheirOwnSession) {
  SessionManager manager(0, 10);
  constexpr int kChannels = 4;
  std::vector<std::shared_ptr<SessionEntry>> own;
  for (int i = 0; i < kChannels; ++i) own.push_back(manager.create(60s));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> channels;
  for (int i = 0; i < kChannels; ++i) {
    channels.emplace_back([&, i] {
      std::weak_ptr<SessionEntry> memo;
      const auto token = token_of(*own[i]);
      while (!stop.load()) {
        const auto found = manager.find(token, memo);
        if (found && found != own[i]) ++wrong;
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    const auto other = manager.create(60s);
    manager.remove(other->authentication_token);
  }
  for (int i = 0; i < kChannels; i += 2) manager.remove(own[i]->authentication_token);
  for (int round = 0; round < 2000; ++round)
    manager.remove(manager.create(60s)->authentication_token);
  stop = true;
  for (auto& t : channels) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kChannels; ++i) {
    std::weak_ptr<SessionEntry> memo = own[i];
    EXPECT_EQ(manager.find(token_of(*own[i]), memo).get(), i % 2 == 0 ? nullptr : own[i].get())
        << i;
  }
}

}  // namespace
}  // namespace opcua::server
