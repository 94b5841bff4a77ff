// Publishing: keep-alives, sequence numbers, acknowledgements, Republish,
// splitting at the notification limit, lifetime expiry and the limits on
// parked requests.

#include <gtest/gtest.h>

#include "sub_fixture.h"

namespace opcua::testing {
namespace {

TEST(Publish, KeepAlivesComeEveryKeepAliveCountAndCarryTheNextSequenceNumber) {
  World w;
  const auto sub = w.subscribe(1, 100, /*keep_alive=*/3);
  w.publish(1);
  w.cycle();  // the first cycle answers at once, with nothing to say
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_TRUE(w.answers[0].second.notification_message.notification_data.empty());
  EXPECT_EQ(w.answers[0].second.subscription_id, sub);
  EXPECT_EQ(w.answers[0].second.notification_message.sequence_number, 1u);
  w.answers.clear();
  w.publish(1);
  w.cycle();
  w.cycle();
  EXPECT_TRUE(w.answers.empty());
  w.cycle();
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_TRUE(w.answers[0].second.notification_message.notification_data.empty());
  EXPECT_EQ(w.answers[0].second.notification_message.sequence_number, 1u);
}

TEST(Publish, SequenceNumbersAcknowledgementsAndRepublish) {
  World w;
  w.standard();  // session 1's data message 1 went out and was not acknowledged
  const std::vector<DataChange> batch{change("A", 1)};
  w.service.cache().notify_data_changes(batch);
  const auto second = w.drain(1);
  EXPECT_EQ(second.notification_message.sequence_number, 2u);
  EXPECT_EQ(second.available_sequence_numbers, (std::vector<std::uint32_t>{1, 2}));

  RepublishRequest again;
  again.subscription_id = w.sub1;
  again.retransmit_sequence_number = 2;
  const auto copy = w.engine->republish(1, again);
  EXPECT_TRUE(copy.response_header.service_result.is_good());
  EXPECT_EQ(copy.notification_message, second.notification_message);

  // Acknowledge 2 (known), 7 (unknown) and a subscription of another session.
  w.publish(1, {{w.sub1, 2}, {w.sub1, 7}, {w.sub2, 1}});
  for (int i = 0; i < 3; ++i) w.cycle();
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_EQ(w.answers[0].second.results,
            (std::vector<StatusCode>{status::Good, status::BadSequenceNumberUnknown,
                                     status::BadSubscriptionIdInvalid}));
  EXPECT_EQ(w.answers[0].second.available_sequence_numbers, std::vector<std::uint32_t>{1});
  EXPECT_EQ(w.engine->republish(1, again).response_header.service_result,
            status::BadMessageNotAvailable);
}

TEST(Publish, NotificationsBeyondTheLimitFollowWithMoreNotifications) {
  World w;
  const auto sub = w.subscribe(1, 100, 3, 9, /*max_notifications=*/2);
  w.monitor(1, sub,
            {item_request(NodeId(2, "A"), 1), item_request(NodeId(2, "B"), 2),
             item_request(NodeId(2, "C"), 3)});
  w.publish(1);
  w.publish(1);
  w.cycle();
  ASSERT_EQ(w.answers.size(), 2u);
  EXPECT_EQ(notifications(w.answers[0].second).size(), 2u);
  EXPECT_TRUE(w.answers[0].second.more_notifications);
  EXPECT_EQ(notifications(w.answers[1].second).size(), 1u);
  EXPECT_FALSE(w.answers[1].second.more_notifications);
  EXPECT_EQ(w.answers[1].second.notification_message.sequence_number, 2u);
}

// A response never outgrows what the client's channel carries: 100,000
// changed values go out over several Publish responses, each within the
// limit, none lost and none twice. A value too large for the limit on its
// own still goes, alone, rather than holding up the rest.
TEST(Publish, ResponsesFitTheChannelsSizeLimitAndLoseNothing) {
  subscription::EngineLimits limits;
  limits.max_monitored_items_per_sub = 0;
  World w(limits);
  const auto sub = w.subscribe(1);
  constexpr std::uint32_t kItems = 100000;
  constexpr std::size_t kLimit = 1 << 20;
  const auto node = [](std::uint32_t i) { return NodeId(2, "N" + std::to_string(i)); };
  std::vector<MonitoredItemCreateRequest> items;
  for (std::uint32_t i = 0; i < kItems; ++i) items.push_back(item_request(node(i), i, 1));
  const auto created = w.monitor(1, sub, std::move(items));
  ASSERT_EQ(created.results.size(), kItems);
  // Queue size 1: each item's change replaces its initial value.
  std::vector<DataChange> changes;
  for (std::uint32_t i = 0; i < kItems; ++i) {
    DataValue v(i == 7 ? Variant(String(std::string(2 * kLimit, 'x'))) : Variant(i + 0.5));
    changes.push_back({std::move(v), node(i), AttributeId::Value});
  }
  w.engine->notify(changes);

  std::map<std::uint32_t, DataValue> received;
  std::size_t responses = 0;
  bool more = true;
  for (int round = 0; more && round < 1000; ++round) {
    w.publish(1, {}, kLimit);
    if (w.answers.empty()) w.cycle();
    ASSERT_EQ(w.answers.size(), 1u);
    const auto response = std::move(w.answers.front().second);
    w.answers.clear();
    const auto got = notifications(response);
    if (got.empty()) continue;  // a keep-alive
    ++responses;
    more = response.more_notifications;
    Encoder e;
    encode_message(e, response);
    const bool oversized = got.size() == 1 && got[0].first == 7;
    if (!oversized) {
      EXPECT_LE(e.size(), kLimit);
    }
    for (const auto& [handle, value] : got)
      EXPECT_TRUE(received.emplace(handle, value).second) << "twice: " << handle;
  }
  EXPECT_FALSE(more);
  EXPECT_GE(responses, 4u);
  ASSERT_EQ(received.size(), kItems);
  for (const auto& [handle, value] : received) {
    if (handle == 7) continue;
    ASSERT_TRUE(value.value);
    EXPECT_EQ(value.value->get_if<double>() ? *value.value->get_if<double>() : -1, handle + 0.5);
  }
  EXPECT_EQ(received.at(7).value->get_if<String>()->view().size(), 2 * kLimit);
}

TEST(Publish, ExpiredLifetimeEndsTheSubscriptionAndTellsTheNextPublish) {
  World w;
  w.standard();
  const auto deleted_before = w.manager->deleted.size();
  for (int i = 0; i < 9; ++i) w.cycle();  // lifetime 9, no Publish requests
  // Both subscriptions expired; every item ended at the manager.
  EXPECT_EQ(w.manager->deleted.size() - deleted_before, 3u);
  w.publish(1);
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_EQ(status_change(w.answers[0].second), status::BadTimeout);
  EXPECT_EQ(w.answers[0].second.subscription_id, w.sub1);
  w.answers.clear();
  w.publish(1);
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_EQ(w.answers[0].second.response_header.service_result, status::BadNoSubscription);
}

TEST(Publish, APublishRequestKeepsTheSubscriptionAlive) {
  World w;
  w.standard();
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 5; ++i) w.cycle();
    w.publish(1);
  }
  SetPublishingModeRequest probe;
  probe.subscription_ids = {w.sub1};
  EXPECT_EQ(w.engine->set_publishing_mode(1, probe).results[0], status::Good);
}

TEST(Publish, TooManyParkedRequestsAnswerTheOldest) {
  subscription::EngineLimits limits;
  limits.max_pending_publish_requests = 2;
  World w(limits);
  w.standard();
  w.publish(1);
  w.publish(1);
  EXPECT_TRUE(w.answers.empty());
  w.publish(1);
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_EQ(w.answers[0].second.response_header.service_result, status::BadTooManyPublishRequests);
  EXPECT_EQ(w.answers[0].second.response_header.request_handle, w.request_handle - 2);
}

// A parked request kept past its timeoutHint is answered BadTimeout and is
// not used for a message; one without a hint waits for as long as it takes.
TEST(Publish, AParkedRequestPastItsTimeoutHintIsAnsweredBadTimeout) {
  World w;
  w.standard();
  PublishRequest timed;
  timed.request_header.request_handle = 500;
  timed.request_header.timeout_hint = 150;
  w.engine->publish(
      1, timed, [&](PublishResponse p) { w.answers.emplace_back(1, std::move(p)); }, w.now);
  w.publish(1);  // no hint
  w.cycle();
  EXPECT_TRUE(w.answers.empty());
  w.cycle();  // 200 ms after the request, before a keep-alive is due
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_EQ(w.answers[0].second.response_header.request_handle, 500u);
  EXPECT_EQ(w.answers[0].second.response_header.service_result, status::BadTimeout);
  w.answers.clear();
  const std::vector<DataChange> batch{change("A", 9)};
  w.service.cache().notify_data_changes(batch);
  w.cycle();
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_EQ(w.answers[0].second.response_header.request_handle, w.request_handle);
  EXPECT_EQ(notifications(w.answers[0].second).size(), 1u);
}

TEST(Publish, DisabledPublishingSendsKeepAlivesOnly) {
  World w;
  w.standard();
  SetPublishingModeRequest off;
  off.subscription_ids = {w.sub1, 999};
  const auto result = w.engine->set_publishing_mode(1, off);
  EXPECT_EQ(result.results,
            (std::vector<StatusCode>{status::Good, status::BadSubscriptionIdInvalid}));
  const std::vector<DataChange> batch{change("A", 4)};
  w.service.cache().notify_data_changes(batch);
  EXPECT_TRUE(w.taken(1).empty());
  off.publishing_enabled = true;
  w.engine->set_publishing_mode(1, off);
  EXPECT_EQ(w.taken(1).size(), 1u);
}

// A subscription's diagnostics count what happened to it over its life.
TEST(Publish, ASubscriptionCountsWhatHappensToIt) {
  subscription::EngineLimits limits;
  limits.max_retransmission_messages = 1;
  World w(limits);
  const auto sub = w.subscribe(1);
  auto item = item_request(NodeId(2, "A"), 1, /*queue_size=*/2);
  item.requested_parameters.discard_oldest = true;
  w.monitor(1, sub, {item});
  w.cycle();
  w.cycle();   // the initial value waits for a request: late, counted once
  w.drain(1);  // message 1, one notification
  const std::vector<DataChange> batch{change("A", 1), change("A", 2), change("A", 3)};
  w.service.cache().notify_data_changes(batch);  // one overflows the queue of two
  w.drain(1);  // message 2, two notifications; message 1 leaves the queue unacknowledged
  RepublishRequest again;
  again.subscription_id = sub;
  for (const std::uint32_t sequence : {2u, 1u}) {
    again.retransmit_sequence_number = sequence;
    w.engine->republish(1, again);
  }
  ModifySubscriptionRequest modify;
  modify.subscription_id = sub;
  modify.requested_publishing_interval = 200;
  w.engine->modify_subscription(1, modify);
  SetPublishingModeRequest mode;
  mode.subscription_ids = {sub};
  for (const bool enabled : {false, true, false}) {
    mode.publishing_enabled = enabled;
    w.engine->set_publishing_mode(1, mode);
  }

  const auto figures = w.engine->subscription_figures();
  ASSERT_EQ(figures.size(), 1u);
  const auto& c = figures[0].counters;
  EXPECT_EQ(c.publish_requests, 2u);
  EXPECT_EQ(c.data_change_notifications, 3u);
  EXPECT_EQ(c.late, 1u);
  EXPECT_EQ(c.discarded_messages, 1u);
  EXPECT_EQ(c.queue_overflows, 1u);
  EXPECT_EQ(c.republish_requests, 2u);
  EXPECT_EQ(c.republished_messages, 1u);
  EXPECT_EQ(c.modify, 1u);
  EXPECT_EQ(c.enable, 1u);
  EXPECT_EQ(c.disable, 2u);
}

TEST(Publish, TransferIsNotServed) {
  World w;
  EXPECT_EQ(w.service.transfer_subscriptions(w.context(1), {}).response_header.service_result,
            status::BadServiceUnsupported);
}

// The size limit is kept without encoding each plain value: the size told
// for every fixed-size scalar and every combination of fields must be the
// size of the real encoding; anything else is left to the encoder.
TEST(Publish, FixedNotificationSizeMatchesTheEncoding) {
  const std::vector<std::pair<const char*, std::optional<Variant>>> values = {
      {"no value", std::nullopt},
      {"empty", Variant()},
      {"Boolean", Variant(true)},
      {"SByte", Variant(std::int8_t{-3})},
      {"Byte", Variant(std::uint8_t{3})},
      {"Int16", Variant(std::int16_t{-300})},
      {"UInt16", Variant(std::uint16_t{300})},
      {"Int32", Variant(std::int32_t{-70000})},
      {"UInt32", Variant(std::uint32_t{70000})},
      {"Int64", Variant(std::int64_t{-1} << 40)},
      {"UInt64", Variant(std::uint64_t{1} << 40)},
      {"Float", Variant(1.5f)},
      {"Double", Variant(2.5)},
      {"DateTime", Variant(DateTime::from_ticks(133000000000000000))},
      {"StatusCode", Variant(StatusCode(0x80340000u))},
  };
  for (const auto& [name, value] : values) {
    for (unsigned fields = 0; fields < 32; ++fields) {
      MonitoredItemNotification n;
      n.client_handle = 42;
      n.value.value = value;
      if (fields & 1) n.value.status = StatusCode(0x40000000u);
      if (fields & 2) n.value.source_timestamp = DateTime::from_ticks(1);
      if (fields & 4) n.value.source_picoseconds = std::uint16_t{7};
      if (fields & 8) n.value.server_timestamp = DateTime::from_ticks(2);
      if (fields & 16) n.value.server_picoseconds = std::uint16_t{9};
      const auto size = subscription::fixed_notification_size(n.value);
      ASSERT_TRUE(size) << name << " fields " << fields;
      EXPECT_EQ(*size, encode(n).size()) << name << " fields " << fields;
    }
  }
  const std::vector<std::pair<const char*, Variant>> others = {
      {"String", Variant("text")},
      {"array", Variant::array(std::vector<double>{1, 2})},
      {"Guid", Variant(Guid{})},
      {"NodeId", Variant(NodeId(2, "N"))},
  };
  for (const auto& [name, value] : others)
    EXPECT_FALSE(subscription::fixed_notification_size(DataValue(value))) << name;
}
}  // namespace
}  // namespace opcua::testing
