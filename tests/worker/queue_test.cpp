#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "worker/queue.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

WorkerRequest prefetch(std::string id) {
  return WorkerRequest::SetPrefetch{{std::move(id)}};
}

const std::string& first_id(const QueuedRequest& q) {
  return std::get<WorkerRequest::SetPrefetch>(q.request.payload).item_ids.front();
}

TEST(RequestQueue, VariantTagsFollowTheDeclarationOrder) {
  const std::size_t tags[] = {
      WorkerRequest(WorkerRequest::Browse{}).tag(),
      WorkerRequest(WorkerRequest::Read{}).tag(),
      WorkerRequest(WorkerRequest::Attributes{}).tag(),
      WorkerRequest(WorkerRequest::Subscribe{}).tag(),
      WorkerRequest(WorkerRequest::Modify{}).tag(),
      WorkerRequest(WorkerRequest::SetMonitoringMode{}).tag(),
      WorkerRequest(WorkerRequest::Unsubscribe{}).tag(),
      WorkerRequest(WorkerRequest::Write{}).tag(),
      WorkerRequest(WorkerRequest::SetPrefetch{}).tag(),
      WorkerRequest(WorkerRequest::Shutdown{}).tag(),
  };
  for (std::size_t i = 0; i < std::size(tags); ++i) EXPECT_EQ(tags[i], i);
}

TEST(RequestQueue, WaitingCounterCountsRequestsUntilTakenOff) {
  auto [tx, rx] = request_channel();
  EXPECT_EQ(tx.waiting(), 0u);
  EXPECT_FALSE(submit_request(tx, WorkerRequest::Browse{}));
  EXPECT_FALSE(submit_request(tx, prefetch("a")));
  EXPECT_FALSE(submit_request(tx, WorkerRequest::Shutdown{}));
  EXPECT_EQ(tx.waiting(), 3u);
  EXPECT_EQ(rx.waiting(), 3u);

  EXPECT_EQ(rx.try_recv().status, Receive::Request);
  EXPECT_EQ(tx.waiting(), 2u);
  EXPECT_EQ(rx.recv_timeout(0ms).status, Receive::Request);
  EXPECT_EQ(tx.waiting(), 1u);
  auto last = rx.try_recv();  // a Shutdown is counted out like any other request
  ASSERT_EQ(last.status, Receive::Request);
  EXPECT_TRUE(last.request->request.is<WorkerRequest::Shutdown>());
  EXPECT_EQ(tx.waiting(), 0u);
  EXPECT_EQ(rx.try_recv().status, Receive::Empty);
  EXPECT_EQ(tx.waiting(), 0u);
}

TEST(RequestQueue, SubmitAfterTheWorkerEndedFailsAndReleasesTheAsker) {
  auto [tx, rx] = request_channel();
  auto [queued_reply, queued_asker] = reply_channel<std::vector<opcua::DataValue>>();
  ASSERT_FALSE(submit_request(tx, WorkerRequest::Read{{"a"}, std::move(queued_reply)}));

  { auto worker_end = std::move(rx); }  // the worker ends with one request still queued
  EXPECT_EQ(queued_asker.wait_for(30s).status, ReplyStatus::Closed);
  EXPECT_EQ(tx.waiting(), 0u);

  auto [late_reply, late_asker] = reply_channel<std::vector<opcua::DataValue>>();
  EXPECT_TRUE(submit_request(tx, WorkerRequest::Read{{"a"}, std::move(late_reply)}));
  EXPECT_EQ(tx.waiting(), 0u);
  EXPECT_EQ(late_asker.wait_for(30s).status, ReplyStatus::Closed);
}

TEST(RequestQueue, ClosesForTheWorkerOnlyAfterTheLastSenderAndTheLastRequest) {
  auto [tx, rx] = request_channel();
  auto copy = tx;
  ASSERT_FALSE(submit_request(copy, prefetch("a")));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, Receive::Request);
  EXPECT_EQ(rx.try_recv().status, Receive::Empty);  // a copy still lives
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.try_recv().status, Receive::Closed);
  EXPECT_EQ(rx.recv_timeout(30s).status, Receive::Closed);
}

TEST(RequestQueue, TakesRequestsOffInTheOrderTheirSendsCompleted) {
  auto [tx, rx] = request_channel();
  constexpr int kPerProducer = 5000;
  std::mutex order;  // makes the completion order of the sends observable
  int next = 0;
  auto produce = [&, sender = tx] {
    for (int i = 0; i < kPerProducer; ++i) {
      std::lock_guard lock(order);
      ASSERT_FALSE(submit_request(sender, prefetch(std::to_string(next++))));
    }
  };
  std::thread a(produce), b(produce);
  int expected = 0;
  while (expected < 2 * kPerProducer) {
    auto got = rx.recv_timeout(30s);
    ASSERT_EQ(got.status, Receive::Request);
    ASSERT_EQ(first_id(*got.request), std::to_string(expected));
    ++expected;
  }
  a.join();
  b.join();
  EXPECT_EQ(rx.waiting(), 0u);
}

TEST(RequestQueue, BlockedReceiveWakesForARequestFromAnotherThread) {
  auto [tx, rx] = request_channel();
  std::thread producer([sender = tx] { ASSERT_FALSE(submit_request(sender, prefetch("x"))); });
  auto got = rx.recv_timeout(30s);
  producer.join();
  ASSERT_EQ(got.status, Receive::Request);
  EXPECT_EQ(first_id(*got.request), "x");
}

TEST(RequestQueue, BurstOfTenThousandIsAcceptedAndStampedByTheChannelClock) {
  test::FakeClock clock;
  auto [tx, rx] = request_channel(clock.monotonic());
  for (int i = 0; i < 10000; ++i) {
    ASSERT_FALSE(submit_request(tx, prefetch(std::to_string(i))));
    if (i == 0) clock.advance(7ms);
  }
  EXPECT_EQ(tx.waiting(), 10000u);
  auto first = rx.try_recv();
  EXPECT_EQ(first.request->queued_at, clock.start());
  EXPECT_EQ(rx.try_recv().request->queued_at, clock.start() + 7ms);
}

TEST(RequestQueue, FakeClockLetsATimedWaitPassOnlyWhenNothingIsQueued) {
  test::FakeClock clock;
  auto [tx, rx] = request_channel(clock.monotonic());
  EXPECT_EQ(clock.receive(rx, 500ms).status, Receive::Empty);
  EXPECT_EQ(clock.now(), clock.start() + 500ms);
  ASSERT_FALSE(submit_request(tx, prefetch("a")));
  EXPECT_EQ(clock.receive(rx, 500ms).status, Receive::Request);
  EXPECT_EQ(clock.now(), clock.start() + 500ms);
}

// ---------------------------------------------------------------------------
// One-shot reply

// A Read's ids as copies or as views of texts their keeper holds; without
// a keeper the views are copied, so the list never points at texts that
// may go.
TEST(ItemIdList, CopiesOrBorrowsWithAKeeper) {
  const std::vector<std::string_view> want = {"A.B", "", std::string_view("x\0y", 3), "P.Q"};
  auto texts = std::make_shared<std::string>();
  for (const auto id : want) texts->append(id);
  std::vector<std::string_view> views;
  for (std::size_t at = 0; const auto id : want) {
    views.emplace_back(texts->data() + at, id.size());
    at += id.size();
  }
  ItemIdList borrowed(views, texts);
  ItemIdList copied(views, nullptr);
  std::weak_ptr<std::string> kept = texts;
  texts.reset();
  ASSERT_FALSE(kept.expired());  // the borrowing list keeps the texts
  for (const ItemIdList* list : {&borrowed, &copied}) {
    ASSERT_EQ(list->size(), want.size());
    EXPECT_EQ(std::vector<std::string_view>(list->begin(), list->end()), want);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*list)[i], want[i]);
  }
  EXPECT_NE(copied[0].data(), borrowed[0].data());
  borrowed = ItemIdList();
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(copied[3], "P.Q");
}

TEST(OneShot, AnswerSentBeforeTheWaitIsTakenEvenWithNoTimeLeft) {
  auto [tx, rx] = reply_channel<int>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send(7));
  auto got = rx.wait_for(0ms);
  EXPECT_EQ(got.status, ReplyStatus::Answered);
  EXPECT_EQ(got.value, 7);
}

TEST(OneShot, SenderDroppedWithoutAnswerReleasesTheAsker) {
  auto [tx, rx] = reply_channel<int>();
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.wait_for(30s).status, ReplyStatus::Closed);
}

TEST(OneShot, TimeOutClosesTheChannelSoALaterSendFails) {
  auto [tx, rx] = reply_channel<int>();
  EXPECT_EQ(rx.wait_for(0ms).status, ReplyStatus::TimedOut);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, DroppedReceiverShowsAsClosedToTheWorker) {
  auto [tx, rx] = reply_channel<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("late"));
}

// A wake-up wakes an asker's thread, which comes for the answer at once: it
// must find the channel unlocked, for an answer and for a dropped sender
// alike. Another thread looks from inside the wake-up.
TEST(OneShot, WakeUpRunsWithTheChannelUnlocked) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered" : "dropped");
    auto [tx, rx] = reply_channel<int>();
    std::atomic<bool> seen{false};
    std::thread looker;
    bool seen_in_time = false;
    ASSERT_TRUE(rx.on_ready([&, &rx = rx] {
      looker = std::thread([&] { seen = rx.ready(); });
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (!seen && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      seen_in_time = seen;
    }));
    if (answer) {
      EXPECT_TRUE(tx.send(3));
    } else {
      auto dropped = std::move(tx);
    }
    looker.join();
    EXPECT_TRUE(seen_in_time);
    EXPECT_EQ(rx.take_or_close().status, answer ? ReplyStatus::Answered : ReplyStatus::Closed);
  }
}

// The worker's send and the asker's time-out race; the worker must never
// believe an answer was delivered that the asker did not get. One long-lived
// worker thread takes each round's sender from a mailbox.
TEST(OneShot, SendRacingTheTimeOutNeverLosesAnAnswer) {
  struct Round {
    ReplySender<int> sender;
    int spin = 0;
    std::optional<bool> sent;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Round> round;
  bool finished = false;

  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return finished || (round && !round->sent); });
      if (finished) return;
      auto sender = std::move(round->sender);
      const int spin = round->spin;
      lock.unlock();
      for (int k = 0; k < spin; ++k) std::this_thread::yield();
      const bool sent = sender.send(42);
      lock.lock();
      round->sent = sent;
      changed.notify_all();
    }
  });

  // The time-out follows the race: shorter after an answer, longer after a
  // time-out, so that on a fast and on a slow machine alike it stays where
  // the send and the time-out meet and both outcomes keep occurring.
  std::mt19937 random(12345);
  double timeout_us = 20;
  int answered = 0;
  int timed_out = 0;
  int lost = 0;
  // Each round waits for the sender thread, which a loaded machine may not
  // schedule for milliseconds: the rounds end once both outcomes have been
  // seen often enough, not after a fixed count that a busy machine cannot
  // finish within the test's time-out.
  constexpr int enough = 300;
  for (int i = 0; i < 10000 && lost == 0 && (answered < enough || timed_out < enough); ++i) {
    auto [tx, rx] = reply_channel<int>();
    const auto timeout = std::chrono::microseconds(
        static_cast<long>(timeout_us * static_cast<double>(random() % 200) / 100.0));
    {
      std::lock_guard lock(mutex);
      round.emplace(Round{std::move(tx), static_cast<int>(random() % 100), std::nullopt});
    }
    changed.notify_all();
    auto got = rx.wait_for(timeout);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return round->sent.has_value(); });
    const bool delivered = got.status == ReplyStatus::Answered && got.value == 42;
    if (*round->sent != delivered || (!delivered && got.status != ReplyStatus::TimedOut)) ++lost;
    if (delivered) {
      ++answered;
      timeout_us *= 0.9;
    } else {
      ++timed_out;
      timeout_us = timeout_us * 1.1 + 1;
    }
    round.reset();
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  changed.notify_all();
  worker.join();
  EXPECT_EQ(lost, 0);
  // Both sides of the race were really run.
  EXPECT_GT(answered, 100);
  EXPECT_GT(timed_out, 100);
  RecordProperty("answered", answered);
  RecordProperty("timed_out", timed_out);
}

// ---------------------------------------------------------------------------
// The asker's round trip

using Values = std::vector<opcua::DataValue>;

AskResult<Values> ask_read(const RequestSender& tx, std::chrono::milliseconds timeout) {
  return ask_worker_reply<Values>(tx, timeout, [](ReplySender<Values> reply) {
    return WorkerRequest::Read{{"a"}, std::move(reply)};
  });
}

TEST(AskWorker, WorkerThatEndedGivesNotQueued) {
  auto [tx, rx] = request_channel();
  { auto gone = std::move(rx); }
  EXPECT_EQ(ask_read(tx, 30000ms).outcome, AskOutcome::NotQueued);
}

TEST(AskWorker, AnswerFromTheWorkerThreadIsReturned) {
  auto [tx, rx] = request_channel();
  std::thread worker([&rx = rx] {
    auto got = rx.recv_timeout(30s);
    auto& read = std::get<WorkerRequest::Read>(got.request->request.payload);
    EXPECT_TRUE(read.reply.send(Values{opcua::DataValue(opcua::Variant(3.0))}));
  });
  auto result = ask_read(tx, 30000ms);
  worker.join();
  ASSERT_EQ(result.outcome, AskOutcome::Answered);
  ASSERT_EQ(result.reply->size(), 1u);
  EXPECT_EQ(result.reply->front().value, opcua::Variant(3.0));
}

TEST(AskWorker, ZeroTimeOutStillWaitsAndLeavesTheRequestMarkedAsGivenUp) {
  auto [tx, rx] = request_channel();
  EXPECT_EQ(ask_read(tx, 0ms).outcome, AskOutcome::TimedOut);
  auto got = rx.try_recv();  // the worker finds the asker gone and can skip it
  ASSERT_EQ(got.status, Receive::Request);
  EXPECT_TRUE(std::get<WorkerRequest::Read>(got.request->request.payload).reply.is_closed());
}

TEST(AskWorker, RequestDroppedUnansweredGivesNoAnswer) {
  auto [tx, rx] = request_channel();
  std::thread worker([&rx = rx] { auto dropped = rx.recv_timeout(30s); });
  auto result = ask_read(tx, 30000ms);
  worker.join();
  EXPECT_EQ(result.outcome, AskOutcome::NoAnswer);
}

}  // namespace
}  // namespace korvo
