/*
 * Runs a thread that polls the receiving end every 2 ms until `stop_` is set, logging each request
 * through `describe` and then passing only reply-bearing requests (Browse, Read, Attributes,
 * Subscribe, Write) on by the current mode. The lookup tables, the log and the held requests sit
 * behind `mutex_`; the one-value settings are atomics, so a test may change them while the loop
 * runs. Held requests are answered on the thread that calls `release`, not on the worker's own
 * thread.
 */
#pragma once

// A scripted DA worker for the node manager's tests: a thread that owns the
// queue's receiving end, answers from tables the test fills, holds requests
// (stall) or drops them, and records what it got in a readable form.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "worker/queue.h"

namespace korvo::test {

class ScriptedWorker {
 public:
  enum class Mode { Answer, Stall, Drop };

  // `thread_` is the last member declared, so every table, atomic and the mutex are built before
  // `loop` starts using them.
  explicit ScriptedWorker(RequestReceiver receiver)
      : thread_([this, r = std::move(receiver)]() mutable { loop(r); }) {}
  // The loop sees `stop_` at its next poll, within about 2 ms, so the join does not hang while no
  // requests come.
  ~ScriptedWorker() {
    stop_ = true;
    thread_.join();
  }

  // The mode is read once per arriving request: a change affects later requests only, and requests
  // already held stay held until `release`.
  void set_mode(Mode mode) { mode_ = mode; }
  // Branch listings by path; a path without one answers a DA error.
  void set_listing(std::vector<std::string> path, DaBrowseResult listing) {
    std::lock_guard lock(mutex_);
    listings_[std::move(path)] = std::move(listing);
  }
  void set_attributes(std::string id, ItemAttributes a) {
    std::lock_guard lock(mutex_);
    attributes_[std::move(id)] = a;
  }
  // The value a Read answers for `id` (else `value_of(id)`).
  void set_value(std::string id, opcua::DataValue v) {
    std::lock_guard lock(mutex_);
    values_[std::move(id)] = std::move(v);
  }
  void set_write_status(opcua::StatusCode s) { write_status_ = s; }
  void set_revised_interval(double ms) { revised_ = ms; }
  void set_short_replies(bool on) { short_ = on; }

  // What arrived so far, one text per request; cleared by the call.
  std::vector<std::string> take_log() {
    std::lock_guard lock(mutex_);
    // Taking the log under the lock and leaving it empty lets a test read only what came since its
    // previous call.
    return std::exchange(log_, {});
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Answers the held requests now (in the Answer mode's way).
  void release() {
    // The held requests are moved out under the lock and answered after it is let go, because
    // `answer` locks `mutex_` itself and a `std::mutex` cannot be locked twice by one thread.
    std::vector<WorkerRequest> held;
    {
      std::lock_guard lock(mutex_);
      held = std::exchange(held_, {});
    }
    for (auto& r : held) answer(r);
  }

  static opcua::DataValue value_of(const std::string& id) {
    return opcua::DataValue(opcua::Variant(id));
  }

 private:
  void loop(RequestReceiver& receiver) {
    while (!stop_) {
      // The short timeout bounds how long `stop_` goes unseen; timeouts and other non-request
      // outcomes simply loop again.
      auto got = receiver.recv_timeout(std::chrono::milliseconds(2));
      if (got.status != Receive::Request) continue;
      WorkerRequest& request = got.request->request;
      {
        std::lock_guard lock(mutex_);
        log_.push_back(describe(request));
      }
      // Modify, SetMonitoringMode, Unsubscribe and any other kind are only logged; they are never
      // held, answered or counted by `held()`, whatever the mode.
      const bool has_reply =
          request.is<WorkerRequest::Browse>() || request.is<WorkerRequest::Read>() ||
          request.is<WorkerRequest::Attributes>() || request.is<WorkerRequest::Subscribe>() ||
          request.is<WorkerRequest::Write>();
      if (!has_reply) continue;
      switch (mode_.load()) {
        case Mode::Answer:
          answer(request);
          break;
        case Mode::Stall: {
          std::lock_guard lock(mutex_);
          held_.push_back(std::move(request));
          break;
        }
        // Nothing is sent on the reply; the request is destroyed with `got` at the end of the
        // iteration.
        case Mode::Drop:
          break;
      }
    }
  }

  static std::string describe(const WorkerRequest& request) {
    return std::visit(
        [](const auto& r) -> std::string {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, WorkerRequest::Browse>) {
            return fmt::format("browse {}", r.path);
          } else if constexpr (std::is_same_v<T, WorkerRequest::Read>) {
            return fmt::format("read {}", fmt::join(r.item_ids, ","));
          } else if constexpr (std::is_same_v<T, WorkerRequest::Attributes>) {
            return fmt::format("attributes {}", fmt::join(r.item_ids, ","));
          } else if constexpr (std::is_same_v<T, WorkerRequest::Subscribe>) {
            std::vector<std::string> e;
            for (const auto& s : r.entries) {
              // "~": the id's text is shared (it must then be the same text).
              const char* shared = s.shared_text.view().empty()        ? ""
                                   : s.shared_text.view() == s.item_id ? "~"
                                                                       : "~(another text)";
              e.push_back(fmt::format("{}{}@{}.{}/{}", s.item_id, shared, s.handle.subscription_id,
                                      s.handle.monitored_item_id, s.sampling_interval));
            }
            return fmt::format("subscribe {}", fmt::join(e, ","));
          } else if constexpr (std::is_same_v<T, WorkerRequest::Write>) {
            return fmt::format("write {}", r.item_id);
          } else if constexpr (std::is_same_v<T, WorkerRequest::Modify>) {
            std::vector<std::string> e;
            for (const auto& [h, ms] : r.changes) {
              e.push_back(fmt::format("{}.{}/{}", h.subscription_id, h.monitored_item_id, ms));
            }
            return fmt::format("modify {}", fmt::join(e, ","));
          } else if constexpr (std::is_same_v<T, WorkerRequest::SetMonitoringMode>) {
            std::vector<std::string> e;
            for (const auto& h : r.handles) {
              e.push_back(fmt::format("{}.{}", h.subscription_id, h.monitored_item_id));
            }
            return fmt::format("mode {} {}", r.disabled ? "disabled" : "enabled",
                               fmt::join(e, ","));
          } else if constexpr (std::is_same_v<T, WorkerRequest::Unsubscribe>) {
            std::vector<std::string> e;
            for (const auto& h : r.handles) {
              e.push_back(fmt::format("{}.{}", h.subscription_id, h.monitored_item_id));
            }
            return fmt::format("unsubscribe {}", fmt::join(e, ","));
          } else {
            return "other";
          }
        },
        request.payload);
  }

  // The lock is held while the reply is built and sent, so table changes made concurrently apply
  // to a whole reply or not at all.
  void answer(WorkerRequest& request) {
    std::lock_guard lock(mutex_);
    if (auto* b = std::get_if<WorkerRequest::Browse>(&request.payload)) {
      const auto it = listings_.find(b->path);
      // An unlisted path answers a DA error rather than an empty listing.
      if (it == listings_.end()) {
        b->reply.send(DaError::other("no such branch"));
      } else {
        b->reply.send(it->second);
      }
    } else if (auto* r = std::get_if<WorkerRequest::Read>(&request.payload)) {
      std::vector<opcua::DataValue> out;
      for (const auto& id : r->item_ids) {
        const auto it = values_.find(id);
        // Ids without a set value answer `value_of(id)`, a value holding the id's own text, so
        // tests can tell which id each result came from.
        out.push_back(it == values_.end() ? value_of(std::string(id)) : it->second);
      }
      // With short replies on, the last answer is removed: ids A and B get a reply holding only
      // A's value. An empty reply stays empty.
      if (short_ && !out.empty()) out.pop_back();
      r->reply.send(std::move(out));
    } else if (auto* a = std::get_if<WorkerRequest::Attributes>(&request.payload)) {
      std::vector<ItemAttributes> out;
      for (const auto& id : a->item_ids) {
        const auto it = attributes_.find(id);
        out.push_back(it == attributes_.end() ? ItemAttributes::unknown() : it->second);
      }
      if (short_ && !out.empty()) out.pop_back();
      a->reply.send(std::move(out));
    } else if (auto* s = std::get_if<WorkerRequest::Subscribe>(&request.payload)) {
      std::vector<SubscribeResult> out;
      for (const auto& e : s->entries) {
        const auto it = attributes_.find(e.item_id);
        // A Subscribe entry's initial value is always `value_of` its id, never taken from
        // `values_`, and every entry gets the same revised interval and a Good status.
        out.push_back({value_of(e.item_id), revised_.load(),
                       it == attributes_.end() ? ItemAttributes::unknown() : it->second,
                       opcua::status::Good});
      }
      if (short_ && !out.empty()) out.pop_back();
      s->reply.send(std::move(out));
    } else if (auto* w = std::get_if<WorkerRequest::Write>(&request.payload)) {
      w->reply.send(write_status_.load());
    }
  }

  std::atomic<Mode> mode_{Mode::Answer};
  std::atomic<bool> stop_{false};
  std::atomic<bool> short_{false};
  // Revised sampling interval, in milliseconds, given to every Subscribe entry until a test sets
  // another.
  std::atomic<double> revised_{1000};
  std::atomic<opcua::StatusCode> write_status_{opcua::status::Good};
  std::mutex mutex_;
  std::map<std::vector<std::string>, DaBrowseResult> listings_;
  std::map<std::string, ItemAttributes> attributes_;
  // The transparent comparator lets `find` take the Read's item ids directly, without building a
  // `std::string` for each lookup.
  std::map<std::string, opcua::DataValue, std::less<>> values_;
  std::vector<std::string> log_;
  std::vector<WorkerRequest> held_;
  std::thread thread_;
};

}  // namespace korvo::test
