#pragma once

// The DA worker's request queue: every piece of DA work the UA side needs is
// a WorkerRequest on one unbounded first-in-first-out queue with many senders
// and the worker as its only receiver. Both ends share a counter of requests
// queued and not yet taken off (a gauge for the diagnostics).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "da/source.h"
#include "opcua/data_value.h"
#include "opcua/status_code.h"
#include "opcua/subscription.h"
#include "opcua/variant.h"
#include "worker/item_id.h"
#include "worker/oneshot.h"

namespace korvo {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;
using Duration = MonoClock::duration;

// The identity of one UA monitored item as the server stack gives it. The
// worker only stores and compares it.
struct ItemHandle {
  std::uint32_t subscription_id = 0;
  std::uint32_t monitored_item_id = 0;

  friend bool operator==(const ItemHandle&, const ItemHandle&) = default;
};

struct ItemHandleHash {
  std::size_t operator()(const ItemHandle& h) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{h.subscription_id} << 32) |
                                      h.monitored_item_id);
  }
};

// What the worker knows of an item after a successful AddItems. Once known,
// it stays known for the life of the item's record.
struct ItemAttributes {
  bool known = false;
  std::uint32_t access_rights = 0;  // kAccessReadable | kAccessWritable
  VarType canonical_type = 0;

  static ItemAttributes unknown() { return {}; }
  static ItemAttributes of(std::uint32_t access_rights, VarType canonical_type) {
    return {true, access_rights, canonical_type};
  }
  friend bool operator==(const ItemAttributes&, const ItemAttributes&) = default;
};

// One item the node manager subscribes.
struct SubscribeEntry {
  std::string item_id;  // aliases are resolved already
  ItemHandle handle;
  double sampling_interval = 0;  // ms as the client asked; may be 0, negative or NaN
  // The stack's key of the DA item's own node, when the UA item watches that
  // node (not an alias of it): the item's changes are published with it.
  opcua::NotifyKey notify_key{};
  // The same text as `item_id`, borrowed from where the UA side keeps it,
  // when it does: a new record of the item takes it instead of a copy.
  ItemId shared_text{};
};

// The worker's answer for one SubscribeEntry.
struct SubscribeResult {
  opcua::DataValue initial_value;
  double revised_interval_ms = 0;
  ItemAttributes attributes;
  opcua::StatusCode status;
};

// The DA ids of a Read: their texts one after another in one buffer, or
// views of texts that something else keeps. A Read names up to thousands of
// ids of a couple of hundred bytes each, and a heap string per id, made on
// a server thread and freed on the worker's, cost more than the rest of the
// asking side together; where the request's own bytes can be kept, even
// the one copy is spared.
class ItemIdList {
 public:
  ItemIdList() = default;
  // Borrows `ids`: their texts must stay unchanged while `keeper` lives.
  // Without a keeper they are copied.
  ItemIdList(std::vector<std::string_view> ids, std::shared_ptr<const void> keeper)
      : borrowed_(std::move(ids)), keeper_(std::move(keeper)) {
    if (keeper_) return;
    for (const auto id : borrowed_) push_back(id);
    borrowed_.clear();
  }
  ItemIdList(std::initializer_list<std::string_view> ids) {
    for (const auto id : ids) push_back(id);
  }
  ItemIdList(const std::vector<std::string>& ids) {  // NOLINT: a list as the tests write it
    for (const auto& id : ids) push_back(id);
  }

  // Room for `count` ids of `bytes` in all.
  void reserve(std::size_t count, std::size_t bytes) {
    ends_.reserve(count);
    text_.reserve(bytes);
  }
  // Copies `id`; not for a borrowing list.
  void push_back(std::string_view id) {
    text_.append(id);
    ends_.push_back(text_.size());
  }

  std::size_t size() const { return keeper_ ? borrowed_.size() : ends_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t i) const {
    if (keeper_) return borrowed_[i];
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const ItemIdList* list, std::size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(list_, i_++); }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    const ItemIdList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  using value_type = std::string_view;
  using iterator = const_iterator;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;  // where each id's text ends in text_
  std::vector<std::string_view> borrowed_;
  std::shared_ptr<const void> keeper_;  // set: the ids are `borrowed_`
};

// What the UA side asks of the worker. The order of the variants is the tag.
// The five variants with a `reply` get exactly one answer on it unless the
// asker has stopped waiting.
struct WorkerRequest {
  struct Browse {
    std::vector<std::string> path;  // branch names from the browse root; empty: the root
    ReplySender<DaResult<DaBrowseResult>> reply;
  };
  struct Read {
    // An id may be named more than once: the worker reads its item once
    // and answers every place with the same data value.
    ItemIdList item_ids;
    ReplySender<std::vector<opcua::DataValue>> reply;  // one per id, in order
    // id_hash of each id when the asker has them (it hashed the ids
    // already); empty, or of another length, and the worker hashes them.
    std::vector<std::size_t> hashes = {};
  };
  struct Attributes {
    std::vector<std::string> item_ids;
    ReplySender<std::vector<ItemAttributes>> reply;  // one per id, in order
  };
  struct Subscribe {
    std::vector<SubscribeEntry> entries;
    ReplySender<std::vector<SubscribeResult>> reply;  // one per entry, in order
  };
  struct Modify {
    std::vector<std::pair<ItemHandle, double>> changes;  // new sampling interval, ms
  };
  struct SetMonitoringMode {
    std::vector<ItemHandle> handles;
    bool disabled = false;  // the new UA monitoring mode is Disabled
  };
  struct Unsubscribe {
    std::vector<ItemHandle> handles;
  };
  struct Write {
    std::string item_id;
    opcua::Variant value;
    ReplySender<opcua::StatusCode> reply;
  };
  struct SetPrefetch {
    std::vector<std::string> item_ids;
  };
  struct Shutdown {};

  using Payload = std::variant<Browse, Read, Attributes, Subscribe, Modify, SetMonitoringMode,
                               Unsubscribe, Write, SetPrefetch, Shutdown>;

  template <class T>
  requires std::is_constructible_v<Payload, T&&> WorkerRequest(T&& payload)
      : payload(std::forward<T>(payload)) {}

  std::size_t tag() const { return payload.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(payload);
  }

  Payload payload;
};

// A request with the monotonic instant taken just before it was queued.
struct QueuedRequest {
  WorkerRequest request;
  Instant queued_at;
};

// Where submit_request takes its time stamps: the monotonic clock, or a test
// clock.
using MonotonicNow = std::function<Instant()>;

namespace detail {
struct RequestQueue;
}

class RequestReceiver;

// The producers' end. Copies share one queue and one counter; the queue
// stays open while any copy lives.
class RequestSender {
 public:
  RequestSender(const RequestSender& other);
  RequestSender& operator=(const RequestSender& other);
  RequestSender(RequestSender&& other) noexcept;
  RequestSender& operator=(RequestSender&& other) noexcept;
  ~RequestSender();

  // Requests queued and not yet taken off (a gauge).
  std::size_t waiting() const;

 private:
  friend std::pair<RequestSender, RequestReceiver> request_channel(MonotonicNow now);
  friend bool submit_request(const RequestSender& sender, WorkerRequest request);
  friend bool submit_requests(const RequestSender& sender, std::vector<WorkerRequest>& requests);
  explicit RequestSender(std::shared_ptr<detail::RequestQueue> queue);
  void release() noexcept;

  std::shared_ptr<detail::RequestQueue> queue_;
};

enum class Receive {
  Request,  // `request` holds the request taken off
  Empty,    // nothing arrived in time (or nothing queued, for try_recv)
  Closed,   // every sender is gone and nothing is queued
};

struct Received {
  Receive status = Receive::Empty;
  std::optional<QueuedRequest> request;
};

// The worker's end; exactly one exists. Dropping it drops the queued
// requests unanswered, which closes their reply channels.
class RequestReceiver {
 public:
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&& other) noexcept;
  RequestReceiver(const RequestReceiver&) = delete;
  RequestReceiver& operator=(const RequestReceiver&) = delete;
  ~RequestReceiver();

  // Waits (without spinning) at most `timeout` for the next request. Every
  // request taken off lowers the waiting counter at once.
  Received recv_timeout(Duration timeout);
  // Takes the next request without waiting.
  Received try_recv();

  std::size_t waiting() const;

 private:
  friend std::pair<RequestSender, RequestReceiver> request_channel(MonotonicNow now);
  explicit RequestReceiver(std::shared_ptr<detail::RequestQueue> queue);
  void release() noexcept;

  std::shared_ptr<detail::RequestQueue> queue_;
};

// A new empty queue with its counter at 0. Time stamps come from `now`, the
// monotonic clock when empty.
std::pair<RequestSender, RequestReceiver> request_channel(MonotonicNow now = {});

// Counts, stamps and queues the request. True when it was NOT queued because
// the worker has ended: the counter is restored and the request dropped,
// which releases an asker waiting on its reply at once.
bool submit_request(const RequestSender& sender, WorkerRequest request);
// `submit_request` for several requests in their order, under one lock and
// with one wake-up of the worker; `requests` is left empty, its capacity
// kept. True when they were NOT queued (and are dropped).
bool submit_requests(const RequestSender& sender, std::vector<WorkerRequest>& requests);

// The waiting half of a round trip to the worker.
enum class AskOutcome {
  Answered,   // `reply` holds the answer
  NotQueued,  // the worker has ended
  TimedOut,   // no answer within the time-out; the worker will skip or undo the request
  NoAnswer,   // the worker dropped the request without answering
};

template <class T>
struct AskResult {
  AskOutcome outcome = AskOutcome::NoAnswer;
  std::optional<T> reply;
  Duration waited{};  // from the queueing to the end of the wait
};

// The outcome of a wait that ended.
template <class T>
AskResult<T> ask_result(ReplyWait<T> wait, Duration waited) {
  AskResult<T> out;
  out.waited = waited;
  switch (wait.status) {
    case ReplyStatus::Answered:
      out.outcome = AskOutcome::Answered;
      out.reply = std::move(wait.value);
      break;
    case ReplyStatus::TimedOut:
      out.outcome = AskOutcome::TimedOut;
      break;
    case ReplyStatus::Closed:
      out.outcome = AskOutcome::NoAnswer;
      break;
  }
  return out;
}

// Makes a reply channel, builds the request around its sender with `make`,
// queues it and waits at most `timeout` (0 counts as 1 ms) for the answer.
// An answer sent just as the time-out expires is taken as in time.
template <class T, class Make>
AskResult<T> ask_worker_reply(const RequestSender& sender, std::chrono::milliseconds timeout,
                              Make&& make) {
  AskResult<T> out;
  auto [reply_sender, reply_receiver] = reply_channel<T>();
  if (submit_request(sender, WorkerRequest(make(std::move(reply_sender))))) {
    out.outcome = AskOutcome::NotQueued;
    return out;
  }
  const auto start = MonoClock::now();
  auto wait = reply_receiver.wait_for(std::max(timeout, std::chrono::milliseconds(1)));
  return ask_result(std::move(wait), MonoClock::now() - start);
}

}  // namespace korvo
