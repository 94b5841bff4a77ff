#pragma once

// A scripted DA source for the browser's tests: folders by path, leaves that
// read as their index, a test clock that each device read moves on, and
// switches for failures. Every call is recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tui/browser.h"

namespace tuitest {

using korvo::DaBrowseEntry;
using korvo::DaBrowseResult;
using korvo::DaError;
using korvo::DaResult;
using korvo::DaServerHandle;
using korvo::GroupHandle;

// Starts far from the clock's zero: no code may take that zero for "never"
// or "long ago" (a real steady clock is near it on a freshly booted machine).
struct TestClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  korvo::tui::MonoClock fn() {
    return [this] { return now; };
  }
  void advance(std::chrono::milliseconds d) { now += d; }
};

// A folder with `n` leaves named L0.. with ids "<prefix>.L0"...
inline DaBrowseResult leaves(std::size_t n, const std::string& prefix = "F") {
  DaBrowseResult r;
  for (std::size_t i = 0; i < n; ++i) {
    r.leaves.push_back({fmt::format("L{}", i), fmt::format("{}.L{}", prefix, i)});
  }
  return r;
}

class FakeSource final : public korvo::DaSource {
 public:
  explicit FakeSource(TestClock* clock = nullptr) : clock_(clock) {}

  // Folders by their path joined with "/" ("" is the root).
  std::map<std::string, DaBrowseResult> folders;
  std::map<std::string, DaError> refused;  // add_items errors by item id
  std::map<std::string, DaError> item_read_errors;
  std::optional<DaError> connect_error, status_error, group_error, add_error, read_error;
  std::optional<DaError> add_one_error;  // add_items of a single id fails as a whole
  std::chrono::milliseconds read_cost{0};
  bool* alive = nullptr;      // set false when the source is released
  int* read_count = nullptr;  // device read calls, counted outside

  // Records.
  std::vector<std::vector<std::string>> added;     // ids per add_items call
  std::vector<std::vector<DaServerHandle>> reads;  // handles per read_device call
  std::vector<std::vector<DaServerHandle>> removed;
  int connects = 0;

  ~FakeSource() override {
    if (alive) *alive = false;
  }

  std::string describe() const override { return "Fake.Server"; }
  DaResult<void> connect() override {
    ++connects;
    if (connect_error) return *connect_error;
    return {};
  }
  void disconnect() override {}
  bool is_connected() const override { return true; }
  DaResult<korvo::DaServerStatus> get_status() override {
    if (status_error) return *status_error;
    korvo::DaServerStatus s;
    s.vendor_info = "Fake vendor";
    s.version = "1.2.3";
    return s;
  }
  DaResult<bool> query_organization() override { return false; }
  DaResult<void> browse_to_root() override {
    position_.clear();
    return {};
  }
  DaResult<void> browse_down(std::string_view name) override {
    const std::string next =
        position_.empty() ? std::string(name) : position_ + "/" + std::string(name);
    if (!folders.count(next))
      return DaError::com(0x80070057u, fmt::format("ChangeBrowsePosition(DOWN, '{}')", name),
                          "The parameter is incorrect.");
    position_ = next;
    return {};
  }
  DaResult<void> browse_up() override { return DaError::unsupported("up"); }
  DaResult<DaBrowseResult> browse_children() override {
    auto it = folders.find(position_);
    if (it == folders.end()) return DaError::other("no such folder");
    return it->second;
  }
  DaResult<GroupHandle> add_group(std::string_view, std::uint32_t) override {
    if (group_error) return *group_error;
    return GroupHandle{7};
  }
  DaResult<void> remove_group(GroupHandle) override { return {}; }
  DaResult<korvo::DaItemResults> add_items(GroupHandle, std::span<const std::string> ids,
                                           bool active) override {
    EXPECT_FALSE(active);
    added.emplace_back(ids.begin(), ids.end());
    if (add_error) return *add_error;
    if (add_one_error && ids.size() == 1) return *add_one_error;
    korvo::DaItemResults out;
    for (const auto& id : ids) {
      if (auto r = refused.find(id); r != refused.end()) {
        out.push_back(r->second);
        continue;
      }
      const DaServerHandle h = next_handle_++;
      handles_[h] = id;
      out.push_back(korvo::DaItemInfo{h, korvo::kAccessReadable | korvo::kAccessWritable, 5});
    }
    return out;
  }
  DaResult<void> remove_items(GroupHandle, std::span<const DaServerHandle> h) override {
    removed.emplace_back(h.begin(), h.end());
    return {};
  }
  DaResult<korvo::DaReadResults> read_cache(GroupHandle, std::span<const DaServerHandle>) override {
    ADD_FAILURE() << "the browser reads from the device only";
    return DaError::unsupported("cache");
  }
  DaResult<korvo::DaReadResults> read_device(GroupHandle,
                                             std::span<const DaServerHandle> h) override {
    reads.emplace_back(h.begin(), h.end());
    if (read_count) ++*read_count;
    if (clock_) clock_->advance(read_cost);
    if (read_error) return *read_error;
    korvo::DaReadResults out;
    for (auto handle : h) {
      const auto& id = handles_.at(handle);
      if (auto e = item_read_errors.find(id); e != item_read_errors.end()) {
        out.push_back(e->second);
        continue;
      }
      korvo::DaItemState s;
      s.value = opcua::Variant(static_cast<double>(handle));
      s.timestamp = opcua::DateTime::from_unix_milliseconds(1'700'000'000'123);
      s.quality = 0xC0;
      out.push_back(s);
    }
    return out;
  }
  DaResult<void> write(GroupHandle, DaServerHandle, korvo::VarType,
                       const opcua::Variant&) override {
    return DaError::unsupported("write");
  }

  // The ids behind a read call's handles.
  std::vector<std::string> ids_of(const std::vector<DaServerHandle>& h) const {
    std::vector<std::string> out;
    for (auto x : h) out.push_back(handles_.at(x));
    return out;
  }

 private:
  TestClock* clock_;
  std::string position_;
  DaServerHandle next_handle_ = 100;
  std::map<DaServerHandle, std::string> handles_;
};

// A browser over a fake source, at the folder `path`, browsed.
struct Rig {
  TestClock clock;
  FakeSource* source = nullptr;
  std::unique_ptr<korvo::tui::BrowseApp> app;

  Rig() {
    auto s = std::make_unique<FakeSource>(&clock);
    source = s.get();
    app = std::make_unique<korvo::tui::BrowseApp>(std::move(s), clock.fn());
    app->group = 7;
    app->server_text = "Fake.Server - Fake vendor (1.2.3)";
  }
  void open(std::vector<std::string> path) {
    app->branch_path = std::move(path);
    korvo::tui::browse_current(*app);
  }
};

}  // namespace tuitest
