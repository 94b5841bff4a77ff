#pragma once

// A worker over a real DA source, driven turn by turn on the test thread with
// the test clock: requests go through the real queue, and a timed-out turn
// lets its whole wait pass at once.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace korvo::test {

struct DrivenWorker {
  explicit DrivenWorker(std::unique_ptr<DaSource> source, DaConfig config = default_da_config()) {
    status = std::make_shared<SharedDaStatus>(new_da_status(config, "e2e", clock.wall_now()));
    auto [tx, rx] = request_channel(clock.monotonic());
    sender.emplace(std::move(tx));
    worker = std::make_unique<Worker>(std::move(config), std::move(rx), std::move(source), status,
                                      2, clock, sink, log);
  }

  // Queues a request built around a reply channel, runs one turn (which
  // serves it) and returns the answer.
  template <class T, class Make>
  std::optional<T> ask(Make&& make) {
    auto [reply, answer] = reply_channel<T>();
    EXPECT_FALSE(submit_request(*sender, WorkerRequest(make(std::move(reply)))));
    EXPECT_TRUE(worker->run_turn());
    auto got = answer.wait_for(std::chrono::milliseconds(0));
    return std::move(got.value);
  }
  void tell(WorkerRequest request) {
    EXPECT_FALSE(submit_request(*sender, std::move(request)));
    EXPECT_TRUE(worker->run_turn());
  }
  std::vector<SubscribeResult> subscribe(std::vector<SubscribeEntry> entries) {
    auto got = ask<std::vector<SubscribeResult>>([&](auto reply) {
      return WorkerRequest::Subscribe{std::move(entries), std::move(reply)};
    });
    return got.value_or(std::vector<SubscribeResult>{});
  }
  // Runs turns until `d` has passed on the test clock.
  void run_for(Duration d) {
    const Instant until = clock.now() + d;
    while (clock.now() < until) ASSERT_TRUE(worker->run_turn());
  }
  // The values published for one item, oldest first.
  std::vector<opcua::DataValue> values_of(const std::string& item_id) const {
    std::vector<opcua::DataValue> out;
    const opcua::NodeId node(2, item_id);
    for (const auto& batch : sink.batches()) {
      for (const auto& u : batch.updates) {
        if (u.node_id == node) out.push_back(u.value);
      }
    }
    return out;
  }

  FakeClock clock;
  FakeSink sink;
  LogCapture log;
  std::shared_ptr<SharedDaStatus> status;
  std::optional<RequestSender> sender;
  std::unique_ptr<Worker> worker;
};

}  // namespace korvo::test
