/*
 * Implements the queue that both request ends share: a mutex-guarded deque, a condition variable
 * that wakes the one receiver, a count of live senders and a flag for whether the receiver is
 * alive. Each sender registers on construction and on copy, and unregisters on release. The last
 * sender to leave wakes the receiver so that it can report Closed. The atomic waiting counter is
 * raised before a request is pushed and lowered when the request is taken off or dropped, so
 * waiting() can read it without the lock. Dropped requests are destroyed outside the lock.
 */
#include "worker/queue.h"

namespace korvo {

namespace detail {

struct RequestQueue {
  explicit RequestQueue(MonotonicNow now) : now(std::move(now)) {}

  MonotonicNow now;
  // It is raised before the push, so for a moment it can count a request that is not yet in items.
  std::atomic<std::size_t> waiting{0};

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<QueuedRequest> items;
  // This counts the live RequestSender objects on this queue. At zero, with items empty, the
  // receiver reports Closed.
  std::size_t senders = 0;
  bool receiver_alive = true;

  // An empty std::function falls back to steady_clock.
  Instant stamp() const { return now ? now() : MonoClock::now(); }
};

}  // namespace detail

namespace {

void add_sender(detail::RequestQueue& q) {
  std::lock_guard lock(q.mutex);
  ++q.senders;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sender

RequestSender::RequestSender(std::shared_ptr<detail::RequestQueue> queue)
    : queue_(std::move(queue)) {
  add_sender(*queue_);
}

RequestSender::RequestSender(const RequestSender& other) : queue_(other.queue_) {
  if (queue_) add_sender(*queue_);
}

RequestSender& RequestSender::operator=(const RequestSender& other) {
  if (this != &other) {
    release();
    queue_ = other.queue_;
    if (queue_) add_sender(*queue_);
  }
  return *this;
}

// A move hands over the registration without raising senders. The moved-from sender keeps a null
// queue_, so its release does nothing.
RequestSender::RequestSender(RequestSender&& other) noexcept : queue_(std::move(other.queue_)) {}

RequestSender& RequestSender::operator=(RequestSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

RequestSender::~RequestSender() {
  release();
}

void RequestSender::release() noexcept {
  if (!queue_) return;
  bool last = false;
  {
    std::lock_guard lock(queue_->mutex);
    last = --queue_->senders == 0;
  }
  // The notify comes after unlocking. A receiver blocked in recv_timeout wakes and sees senders ==
  // 0.
  if (last) queue_->arrived.notify_all();
  queue_.reset();
}

std::size_t RequestSender::waiting() const {
  return queue_ ? queue_->waiting.load() : 0;
}

bool submit_request(const RequestSender& sender, WorkerRequest request) {
  if (!sender.queue_) return true;  // a moved-from sender reaches no worker
  auto& q = *sender.queue_;
  // The count goes up before the lock so the gauge never lags a queued request. It is undone below
  // if the receiver is gone.
  q.waiting.fetch_add(1);
  QueuedRequest queued{std::move(request), q.stamp()};
  {
    std::unique_lock lock(q.mutex);
    if (q.receiver_alive) {
      q.items.push_back(std::move(queued));
      lock.unlock();
      q.arrived.notify_one();
      return false;
    }
  }
  q.waiting.fetch_sub(1);
  return true;  // `queued` is dropped here, outside the lock, closing its reply channel
}

bool submit_requests(const RequestSender& sender, std::vector<WorkerRequest>& requests) {
  // The requests are moved out one by one and the vector cleared, not moved
  // out whole: a caller that queues runs keeps its capacity.
  if (requests.empty()) return false;
  if (!sender.queue_) {
    requests.clear();
    return true;
  }
  auto& q = *sender.queue_;
  q.waiting.fetch_add(requests.size());
  const Instant stamp = q.stamp();
  {
    std::unique_lock lock(q.mutex);
    if (q.receiver_alive) {
      for (auto& r : requests) q.items.push_back(QueuedRequest{std::move(r), stamp});
      lock.unlock();
      // One notify is enough because there is only one receiver.
      q.arrived.notify_one();
      requests.clear();
      return false;
    }
  }
  q.waiting.fetch_sub(requests.size());
  requests.clear();  // outside the lock: dropping them closes the reply channels
  return true;
}

// ---------------------------------------------------------------------------
// Receiver

RequestReceiver::RequestReceiver(std::shared_ptr<detail::RequestQueue> queue)
    : queue_(std::move(queue)) {}

RequestReceiver& RequestReceiver::operator=(RequestReceiver&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

RequestReceiver::~RequestReceiver() {
  release();
}

void RequestReceiver::release() noexcept {
  if (!queue_) return;
  std::deque<QueuedRequest> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    dropped.swap(queue_->items);
  }
  // Each dropped request was counted when it was submitted, so it leaves the gauge here just as a
  // taken request does in take_front.
  queue_->waiting.fetch_sub(dropped.size());
  queue_.reset();
}

namespace {

Received take_front(detail::RequestQueue& q, std::unique_lock<std::mutex>& lock) {
  Received out;
  out.status = Receive::Request;
  out.request.emplace(std::move(q.items.front()));
  q.items.pop_front();
  lock.unlock();
  // The decrement comes after unlocking, so for a moment the gauge may still count a request
  // already taken.
  q.waiting.fetch_sub(1);
  return out;
}

}  // namespace

Received RequestReceiver::recv_timeout(Duration timeout) {
  auto& q = *queue_;
  std::unique_lock lock(q.mutex);
  // The predicate covers spurious wake-ups. The wait also ends early when the last sender
  // releases.
  q.arrived.wait_for(lock, timeout, [&] { return !q.items.empty() || q.senders == 0; });
  if (!q.items.empty()) return take_front(q, lock);
  // Here nothing is queued. With no sender left the result is Closed; otherwise the time ran out
  // and it is Empty.
  return Received{q.senders == 0 ? Receive::Closed : Receive::Empty, std::nullopt};
}

Received RequestReceiver::try_recv() {
  auto& q = *queue_;
  std::unique_lock lock(q.mutex);
  if (!q.items.empty()) return take_front(q, lock);
  return Received{q.senders == 0 ? Receive::Closed : Receive::Empty, std::nullopt};
}

std::size_t RequestReceiver::waiting() const {
  return queue_ ? queue_->waiting.load() : 0;
}

std::pair<RequestSender, RequestReceiver> request_channel(MonotonicNow now) {
  auto queue = std::make_shared<detail::RequestQueue>(std::move(now));
  return {RequestSender(queue), RequestReceiver(queue)};
}

}  // namespace korvo
