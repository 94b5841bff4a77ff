// The round trip to the DA worker, against a scripted worker thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "opcua/status_codes.h"
#include "support.h"

namespace korvo {
namespace {

using test::LogCapture;
using test::ManagerFixture;
using Values = std::vector<opcua::DataValue>;
using namespace std::chrono_literals;

// A worker thread that owns the receiving end: it answers Read requests with
// one value per id (the id's text), holds them (stall) or drops them.
class FakeWorker {
 public:
  enum class Mode { Answer, Stall, Drop };

  explicit FakeWorker(RequestReceiver receiver, Mode mode = Mode::Answer)
      : mode_(mode), thread_([this, r = std::move(receiver)]() mutable { loop(r); }) {}
  ~FakeWorker() {
    stop_ = true;
    thread_.join();
  }

  void set_mode(Mode mode) { mode_ = mode; }
  std::size_t received() const { return received_; }
  // The reply senders of the stalled requests, taken over by the test.
  std::vector<ReplySender<Values>> take_held() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  static Values answer(const ItemIdList& ids) {
    Values out;
    for (const auto id : ids) out.emplace_back(opcua::Variant(id));
    return out;
  }

 private:
  void loop(RequestReceiver& receiver) {
    while (!stop_) {
      auto got = receiver.recv_timeout(5ms);
      if (got.status != Receive::Request) continue;
      auto* read = std::get_if<WorkerRequest::Read>(&got.request->request.payload);
      if (read == nullptr) continue;
      ++received_;
      switch (mode_.load()) {
        case Mode::Answer:
          read->reply.send(answer(read->item_ids));
          break;
        case Mode::Stall: {
          std::lock_guard lock(mutex_);
          held_.push_back(std::move(read->reply));
          break;
        }
        case Mode::Drop:
          break;  // the request and its sender go
      }
    }
  }

  std::atomic<Mode> mode_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  mutable std::mutex mutex_;
  std::vector<ReplySender<Values>> held_;
  std::thread thread_;
};

auto read_of(std::vector<std::string> ids) {
  return [ids = std::move(ids)](ReplySender<Values> reply) {
    return WorkerRequest::Read{ids, std::move(reply)};
  };
}

asio::awaitable<WorkerAnswer<Values>> ask(const DaNodeManager& m, std::uint64_t timeout_ms,
                                          std::vector<std::string> ids) {
  static const std::string format = "read of {} items";
  const std::string label = fmt::format(fmt::runtime(format), ids.size());
  co_return co_await m.ask_worker<Values>(label, timeout_ms, read_of(std::move(ids)));
}

// Not a coroutine itself: g++ 12 cannot take the literal into a coroutine
// lambda's frame.
asio::awaitable<WorkerAnswer<Values>> ask(const DaNodeManager& m, std::uint64_t timeout_ms) {
  return ask(m, timeout_ms, std::vector<std::string>{"A"});
}

TEST(AskWorker, Outcomes) {
  LogCapture::install();
  ManagerFixture f;
  FakeWorker worker(std::move(f.channel.second));

  LogCapture::take();
  auto answered = test::run_sync(ask(*f.manager, 5000, {"A", "B"}));
  ASSERT_TRUE(answered.answered());
  EXPECT_EQ(*answered.reply, FakeWorker::answer({"A", "B"}));
  EXPECT_THAT(LogCapture::take(), ::testing::ElementsAre(::testing::MatchesRegex(
                                      "DEBUG korvo::req: UA read of 2 items: answered after "
                                      "[0-9]+ ms")));

  worker.set_mode(FakeWorker::Mode::Drop);
  auto dropped = test::run_sync(ask(*f.manager, 5000));
  EXPECT_FALSE(dropped.answered());
  EXPECT_EQ(dropped.status, opcua::status::BadNotConnected);

  worker.set_mode(FakeWorker::Mode::Stall);
  const auto start = MonoClock::now();
  auto timed_out = test::run_sync(ask(*f.manager, 60));
  EXPECT_GE(MonoClock::now() - start, 60ms);
  EXPECT_EQ(timed_out.status, opcua::status::BadTimeout);
  EXPECT_FALSE(timed_out.answered());
  auto zero = test::run_sync(ask(*f.manager, 0));  // counts as 1 ms
  EXPECT_EQ(zero.status, opcua::status::BadTimeout);
  EXPECT_THAT(LogCapture::take(),
              ::testing::ElementsAre(
                  "WARN korvo::ua::nodemanager: UA read of 1 items: no answer from the DA worker "
                  "within 60 ms (it is busy with the DA server); returning BadTimeout",
                  "WARN korvo::ua::nodemanager: UA read of 1 items: no answer from the DA worker "
                  "within 0 ms (it is busy with the DA server); returning BadTimeout"));
  // The worker sees that nobody waits any more, and its late answers fail.
  while (worker.held() < 2) std::this_thread::sleep_for(1ms);  // it may take them off later
  auto held = worker.take_held();
  ASSERT_EQ(held.size(), 2u);
  for (auto& reply : held) {
    EXPECT_TRUE(reply.is_closed());
    EXPECT_FALSE(reply.send(FakeWorker::answer({"A"})));
  }
}

TEST(AskWorker, WorkerGoneAnswersAtOnce) {
  LogCapture::install();
  ManagerFixture f;
  { auto gone = std::move(f.channel.second); }  // the worker has ended
  LogCapture::take();
  const auto start = MonoClock::now();
  auto a = test::run_sync(ask(*f.manager, 30000));
  EXPECT_LT(MonoClock::now() - start, 5s);
  EXPECT_EQ(a.status, opcua::status::BadNotConnected);
  EXPECT_TRUE(LogCapture::take().empty());
}

TEST(AskWorker, WaitsBlockNoThread) {
  ManagerFixture f;
  FakeWorker worker(std::move(f.channel.second), FakeWorker::Mode::Stall);
  asio::io_context io;  // run by this one thread
  std::vector<std::string> order;
  std::vector<opcua::StatusCode> statuses;
  const std::string asked = "ask", other = "other";  // no literals inside coroutines (g++ 12)
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto a = co_await ask(*f.manager, 400);
          statuses.push_back(a.status);
          order.push_back(asked);
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        order.push_back(other);
      },
      asio::detached);
  const auto start = MonoClock::now();
  io.run();
  const auto took = MonoClock::now() - start;
  EXPECT_EQ(order, (std::vector<std::string>{"other", "ask", "ask", "ask"}));
  EXPECT_EQ(statuses, std::vector<opcua::StatusCode>(3, opcua::status::BadTimeout));
  EXPECT_LT(took, 1200ms);  // side by side, not one after another
  EXPECT_EQ(worker.held(), 3u);
}

// The waits of one context share one timer for their time-outs: a wait that
// must end before those registered earlier still ends at its own time, and
// the timer, still armed for a later deadline, does not keep the context
// running once every wait has ended.
TEST(AskWorker, TimeOutsOfOneContextEndEachAtItsOwnTime) {
  ManagerFixture f;
  FakeWorker worker(std::move(f.channel.second), FakeWorker::Mode::Stall);
  asio::io_context io;
  std::optional<WorkerAnswer<Values>> slow, quick;
  MonoClock::duration quick_took{};
  const auto start = MonoClock::now();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { slow = co_await ask(*f.manager, 60000); },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        quick = co_await ask(*f.manager, 50);
        quick_took = MonoClock::now() - start;
        // Now the slow ask is answered: the last wait ends.
        while (worker.held() < 2) std::this_thread::sleep_for(1ms);
        auto held = worker.take_held();
        EXPECT_TRUE(held[0].send(FakeWorker::answer({"A"})));
        EXPECT_FALSE(held[1].send(FakeWorker::answer({"A"})));
      },
      asio::detached);
  io.run();
  const auto took = MonoClock::now() - start;
  ASSERT_TRUE(quick && slow);
  EXPECT_EQ(quick->status, opcua::status::BadTimeout);
  EXPECT_GE(quick_took, 50ms);
  EXPECT_LT(quick_took, 5s);
  ASSERT_TRUE(slow->answered());
  EXPECT_EQ(*slow->reply, FakeWorker::answer({"A"}));
  EXPECT_LT(took, 5s);  // not held until the slow ask's deadline
}

TEST(AskWorker, ContextDestroyedWhileWaiting) {
  ManagerFixture f;
  FakeWorker worker(std::move(f.channel.second), FakeWorker::Mode::Stall);
  int finished = 0;
  {
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await ask(*f.manager, 60000);
            ++finished;
          },
          asio::detached);
    }
    while (worker.held() < 3) io.run_for(5ms);
  }  // the suspended asks are destroyed with their context
  EXPECT_EQ(finished, 0);
  for (auto& reply : worker.take_held()) {
    EXPECT_TRUE(reply.is_closed());
    EXPECT_FALSE(reply.send(FakeWorker::answer({"A"})));
  }
}

// The worker posts a wake-up through the asker's context's gate, which
// closes as the context shuts down: a wake-up taken out just before must
// not post to the gone context.
TEST(AskWorker, WakeGateClosesWithItsContext) {
  std::optional<ReplyWakeGate::Handle> gate;
  int runs = 0;
  {
    asio::io_context io;
    gate = asio::use_service<ReplyWakeGate>(io).handle();
    gate->run([&] { ++runs; });
  }
  gate->run([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

// Asks racing their time-outs against a worker that answers each Read after
// a random pause: every answer must be either taken by its asker or reported
// undelivered to the worker; an asker that timed out never leaves a
// delivered answer. `spawn(io, sender, tally)` starts the askers, which
// count each outcome with `tally`; `asks` is how many they make in all.
template <class Spawn>
void race_time_outs(int asks, unsigned max_pause_us, Spawn spawn) {
  auto channel = request_channel();
  const RequestSender& sender = channel.first;
  std::atomic<int> delivered{0}, refused{0}, taken{0}, timed_out{0};
  std::atomic<bool> stop{false};
  std::thread worker([&, r = std::move(channel.second)]() mutable {
    std::mt19937 random(7);
    while (!stop) {
      auto got = r.recv_timeout(2ms);
      if (got.status != Receive::Request) continue;
      auto& read = std::get<WorkerRequest::Read>(got.request->request.payload);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % max_pause_us));
      (read.reply.send(FakeWorker::answer(read.item_ids)) ? delivered : refused)++;
    }
  });
  const auto tally = [&](const AskResult<Values>& r) {
    if (r.outcome == AskOutcome::Answered) {
      EXPECT_EQ(*r.reply, FakeWorker::answer({"A"}));
      ++taken;
    } else {
      EXPECT_EQ(r.outcome, AskOutcome::TimedOut);
      ++timed_out;
    }
  };
  asio::io_context io;
  spawn(io, sender, tally);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // Let the worker answer what is still queued (all refused by now).
  while (delivered + refused < asks) std::this_thread::sleep_for(1ms);
  stop = true;
  worker.join();
  EXPECT_EQ(taken + timed_out, asks);
  EXPECT_EQ(delivered.load(), taken.load());
  EXPECT_EQ(refused.load(), timed_out.load());
  EXPECT_GT(timed_out.load(), 0);
}

TEST(AskWorker, AnswersRacingTimeOutsAreNeverLost) {
  constexpr int kAsks = 300;
  const std::vector<std::string> one{"A"};
  race_time_outs(kAsks, 3000, [&](asio::io_context& io, const RequestSender& sender, auto tally) {
    for (int i = 0; i < kAsks; ++i) {
      asio::co_spawn(
          io,
          [&, i, tally]() -> asio::awaitable<void> {
            tally(co_await ask_worker_async<Values>(sender, std::chrono::milliseconds(1 + i % 3),
                                                    read_of(one)));
          },
          asio::detached);
    }
  });
}

TEST(AskWorker, RunsOfAsksWokenByTheirLastLoseNoAnswer) {
  // Asks queued in runs of three, each awaited while waking for the run's
  // last; half the runs wait long enough to be answered.
  constexpr int kRuns = 100;
  const std::vector<std::string> one{"A"};
  race_time_outs(
      3 * kRuns, 1500, [&](asio::io_context& io, const RequestSender& sender, auto tally) {
        for (int i = 0; i < kRuns; ++i) {
          asio::co_spawn(
              io,
              [&, i, tally]() -> asio::awaitable<void> {
                std::vector<QueuedAsk<Values>> asks;
                for (int k = 0; k < 3; ++k) {
                  asks.push_back(queue_ask<Values>(sender, read_of(one)));
                }
                for (int k = 0; k < 3; ++k) {
                  const auto timeout =
                      std::chrono::milliseconds(i % 2 == 0 ? 5000 : 1 + (i + k) % 4);
                  tally(co_await await_ask(asks[k], timeout, k < 2 ? &asks[2] : nullptr));
                }
              },
              asio::detached);
        }
      });
}

// A queued ask of its own, without a worker: the test answers it.
struct Queued {
  Queued() {
    auto [s, r] = reply_channel<Values>();
    sender = std::move(s);
    ask.receiver.emplace(std::move(r));
    ask.queued_at = MonoClock::now();
  }
  ReplySender<Values> sender;
  QueuedAsk<Values> ask;
};

TEST(AskWorker, WakingForALaterAskKeepsEachAsksOwnOutcome) {
  const Values a = FakeWorker::answer({"A"}), b = FakeWorker::answer({"B"});
  {
    // The later ask is answered first, during the wait: the earlier one
    // still waits for its own answer, which comes within its time.
    Queued first, later;
    std::thread answer([&] {
      std::this_thread::sleep_for(10ms);
      later.sender.send(b);
      std::this_thread::sleep_for(30ms);
      first.sender.send(a);
    });
    auto r = test::run_sync(await_ask(first.ask, 5000ms, &later.ask));
    answer.join();
    EXPECT_EQ(r.outcome, AskOutcome::Answered);
    EXPECT_EQ(r.reply, a);
    EXPECT_GE(r.waited, 40ms);
    auto r2 = test::run_sync(await_ask(later.ask, 5000ms));
    EXPECT_EQ(r2.reply, b);
  }
  {
    // Neither comes: the earlier ask times out on its own time and the
    // later one stays open for its own wait.
    Queued first, later;
    const auto start = MonoClock::now();
    auto r = test::run_sync(await_ask(first.ask, 40ms, &later.ask));
    EXPECT_EQ(r.outcome, AskOutcome::TimedOut);
    EXPECT_GE(MonoClock::now() - start, 40ms);
    EXPECT_TRUE(first.sender.is_closed());
    EXPECT_FALSE(later.sender.is_closed());
    ASSERT_TRUE(later.sender.send(b));
    EXPECT_EQ(test::run_sync(await_ask(later.ask, 40ms)).reply, b);
  }
  {
    // Both answered before the wait: no wait at all.
    Queued first, later;
    ASSERT_TRUE(first.sender.send(a));
    ASSERT_TRUE(later.sender.send(b));
    EXPECT_EQ(test::run_sync(await_ask(first.ask, 0ms, &later.ask)).reply, a);
  }
}

TEST(AskWorker, RunsAreQueuedWhenCompleteOrFlushedInOrder) {
  auto [sender, receiver] = request_channel();
  std::vector<QueuedAsk<Values>> asks;
  {
    AskRun run(sender, 2);
    asks.push_back(run.queue<Values>(read_of({"A"})));
    EXPECT_EQ(sender.waiting(), 0u);  // held back until the run is complete
    asks.push_back(run.queue<Values>(read_of({"B"})));
    EXPECT_EQ(sender.waiting(), 2u);
    asks.push_back(run.queue<Values>(read_of({"C"})));
    EXPECT_EQ(sender.waiting(), 2u);
    run.flush();
    EXPECT_EQ(sender.waiting(), 3u);
    asks.push_back(run.queue<Values>(read_of({"D"})));
  }  // the rest goes with the run
  EXPECT_EQ(sender.waiting(), 4u);
  for (const std::string id : {"A", "B", "C", "D"}) {
    auto got = receiver.try_recv();
    ASSERT_EQ(got.status, Receive::Request);
    auto& read = std::get<WorkerRequest::Read>(got.request->request.payload);
    EXPECT_THAT(read.item_ids, ::testing::ElementsAre(id));
    read.reply.send(FakeWorker::answer(read.item_ids));
  }
  EXPECT_EQ(test::run_sync(await_ask(asks[3], 0ms)).reply, FakeWorker::answer({"D"}));

  // A run that finds the worker ended: its asks end at once, unanswered.
  { auto gone = std::move(receiver); }
  QueuedAsk<Values> late;
  {
    AskRun run(sender, 8);
    late = run.queue<Values>(read_of({"E"}));
  }
  const auto start = MonoClock::now();
  EXPECT_EQ(test::run_sync(await_ask(late, 30000ms)).outcome, AskOutcome::NoAnswer);
  EXPECT_LT(MonoClock::now() - start, 5s);
  EXPECT_EQ(sender.waiting(), 0u);
}

TEST(AskWorker, BlockingFormStillWorks) {
  auto [sender, receiver] = request_channel();
  FakeWorker worker(std::move(receiver));
  auto r = ask_worker_reply<Values>(sender, 5000ms, read_of({"Z"}));
  EXPECT_EQ(r.outcome, AskOutcome::Answered);
  EXPECT_EQ(*r.reply, FakeWorker::answer({"Z"}));
}

}  // namespace
}  // namespace korvo
