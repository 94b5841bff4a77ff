/*
 * Declares the three diagnostics structures that hold per-session, per-session-security and
 * per-subscription statistics, plus ServiceCounterDataType, the total/error pair that
 * SessionDiagnosticsDataType repeats once for each service. SessionSecurityDiagnosticsDataType and
 * ServiceCounterDataType declare their metadata through OPCUA_STRUCT. The two long structures
 * write out by hand a name, a type id, a binary encoding id, a fields() tuple of member pointers
 * and an operator== that hands both operands to detail::fields_equal. registry.cpp includes this
 * header and registers all four structures, so they can be looked up by binary encoding id.
 */
#pragma once

// The structures of the server's diagnostics arrays (OPC UA Part 5, 12.10
// and 12.15). The two large ones have more fields than OPCUA_STRUCT takes,
// so they spell out what it would give.

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "opcua/encoding/services.h"

namespace opcua {

// Each instance is one total/error pair, and both counters start at zero. As 32-bit unsigned
// values they wrap to 0 after 4294967295 rather than saturating.
struct ServiceCounterDataType {
  std::uint32_t total_count = 0;
  std::uint32_t error_count = 0;
  OPCUA_STRUCT(ServiceCounterDataType, total_count, error_count)
};

// Fields are declared in the order fields() lists them. That tuple is the only member list the
// structure exposes, so the two orders must stay the same.
struct SessionDiagnosticsDataType {
  NodeId session_id;
  String session_name;
  ApplicationDescription client_description;
  String server_uri;
  String endpoint_url;
  // An empty vector means the session has no locale ids.
  std::vector<String> locale_ids;
  // Starts at 0 until a value is assigned; the type is double, not an integer count.
  double actual_session_timeout = 0;
  std::uint32_t max_response_message_size = 0;
  DateTime client_connection_time;
  DateTime client_last_contact_time;
  std::uint32_t current_subscriptions_count = 0;
  std::uint32_t current_monitored_items_count = 0;
  std::uint32_t current_publish_requests_in_queue = 0;
  // A ServiceCounterDataType, not a bare integer, so it carries its own error count.
  // unauthorized_request_count, directly below, is a plain uint32.
  ServiceCounterDataType total_request_count;
  std::uint32_t unauthorized_request_count = 0;
  ServiceCounterDataType read_count;
  ServiceCounterDataType history_read_count;
  ServiceCounterDataType write_count;
  ServiceCounterDataType history_update_count;
  ServiceCounterDataType call_count;
  ServiceCounterDataType create_monitored_items_count;
  ServiceCounterDataType modify_monitored_items_count;
  ServiceCounterDataType set_monitoring_mode_count;
  ServiceCounterDataType set_triggering_count;
  ServiceCounterDataType delete_monitored_items_count;
  ServiceCounterDataType create_subscription_count;
  ServiceCounterDataType modify_subscription_count;
  ServiceCounterDataType set_publishing_mode_count;
  ServiceCounterDataType publish_count;
  ServiceCounterDataType republish_count;
  ServiceCounterDataType transfer_subscriptions_count;
  ServiceCounterDataType delete_subscriptions_count;
  ServiceCounterDataType add_nodes_count;
  ServiceCounterDataType add_references_count;
  ServiceCounterDataType delete_nodes_count;
  ServiceCounterDataType delete_references_count;
  ServiceCounterDataType browse_count;
  ServiceCounterDataType browse_next_count;
  ServiceCounterDataType translate_browse_paths_to_node_ids_count;
  ServiceCounterDataType query_first_count;
  ServiceCounterDataType query_next_count;
  ServiceCounterDataType register_nodes_count;
  ServiceCounterDataType unregister_nodes_count;
  // kName, kTypeId and kBinaryEncodingId stand in for what OPCUA_STRUCT would declare.
  // kBinaryEncodingId names the default binary encoding node, and registry.cpp sorts and searches
  // types by a binary encoding id. A second registered type with the same id would make lookups
  // ambiguous.
  static constexpr std::string_view kName = "SessionDiagnosticsDataType";
  static constexpr std::uint32_t kTypeId = ns0::SessionDiagnosticsDataType;
  static constexpr std::uint32_t kBinaryEncodingId =
      ns0::SessionDiagnosticsDataType_Encoding_DefaultBinary;
  // Returns member pointers in declaration order. A member added to the struct but not listed here
  // is invisible to anything that walks this tuple, including detail::fields_equal. Moving an
  // entry changes the order in which tuple-driven code visits the fields.
  static constexpr auto fields() {
    return std::make_tuple(
        &SessionDiagnosticsDataType::session_id, &SessionDiagnosticsDataType::session_name,
        &SessionDiagnosticsDataType::client_description, &SessionDiagnosticsDataType::server_uri,
        &SessionDiagnosticsDataType::endpoint_url, &SessionDiagnosticsDataType::locale_ids,
        &SessionDiagnosticsDataType::actual_session_timeout,
        &SessionDiagnosticsDataType::max_response_message_size,
        &SessionDiagnosticsDataType::client_connection_time,
        &SessionDiagnosticsDataType::client_last_contact_time,
        &SessionDiagnosticsDataType::current_subscriptions_count,
        &SessionDiagnosticsDataType::current_monitored_items_count,
        &SessionDiagnosticsDataType::current_publish_requests_in_queue,
        &SessionDiagnosticsDataType::total_request_count,
        &SessionDiagnosticsDataType::unauthorized_request_count,
        &SessionDiagnosticsDataType::read_count, &SessionDiagnosticsDataType::history_read_count,
        &SessionDiagnosticsDataType::write_count, &SessionDiagnosticsDataType::history_update_count,
        &SessionDiagnosticsDataType::call_count,
        &SessionDiagnosticsDataType::create_monitored_items_count,
        &SessionDiagnosticsDataType::modify_monitored_items_count,
        &SessionDiagnosticsDataType::set_monitoring_mode_count,
        &SessionDiagnosticsDataType::set_triggering_count,
        &SessionDiagnosticsDataType::delete_monitored_items_count,
        &SessionDiagnosticsDataType::create_subscription_count,
        &SessionDiagnosticsDataType::modify_subscription_count,
        &SessionDiagnosticsDataType::set_publishing_mode_count,
        &SessionDiagnosticsDataType::publish_count, &SessionDiagnosticsDataType::republish_count,
        &SessionDiagnosticsDataType::transfer_subscriptions_count,
        &SessionDiagnosticsDataType::delete_subscriptions_count,
        &SessionDiagnosticsDataType::add_nodes_count,
        &SessionDiagnosticsDataType::add_references_count,
        &SessionDiagnosticsDataType::delete_nodes_count,
        &SessionDiagnosticsDataType::delete_references_count,
        &SessionDiagnosticsDataType::browse_count, &SessionDiagnosticsDataType::browse_next_count,
        &SessionDiagnosticsDataType::translate_browse_paths_to_node_ids_count,
        &SessionDiagnosticsDataType::query_first_count,
        &SessionDiagnosticsDataType::query_next_count,
        &SessionDiagnosticsDataType::register_nodes_count,
        &SessionDiagnosticsDataType::unregister_nodes_count);
  }
  // Equality is whatever detail::fields_equal makes of the fields() tuple, so it depends on that
  // list being complete.
  friend bool operator==(const SessionDiagnosticsDataType& a, const SessionDiagnosticsDataType& b) {
    return detail::fields_equal(a, b);
  }
};
// OPC UA Part 5, 12.11.
struct SessionSecurityDiagnosticsDataType {
  // client_user_id_history is a vector, so the session's earlier user ids are kept as a list. An
  // empty vector means none have been recorded.
  NodeId session_id;
  String client_user_id_of_session;
  std::vector<String> client_user_id_history;
  String authentication_mechanism;
  String encoding;
  String transport_protocol;
  // Defaults to MessageSecurityMode::Invalid, so a default-built record does not claim any real
  // security mode.
  MessageSecurityMode security_mode = MessageSecurityMode::Invalid;
  String security_policy_uri;
  // A default ByteString; write_length_prefixed in encoder.cpp writes a null ByteString as length
  // -1 and an empty non-null one as 0.
  ByteString client_certificate;
  // Lists the same nine members in declaration order. The macro receives the field list here, so a
  // new member must be added to this list as well as declared above.
  OPCUA_STRUCT(SessionSecurityDiagnosticsDataType, session_id, client_user_id_of_session,
               client_user_id_history, authentication_mechanism, encoding, transport_protocol,
               security_mode, security_policy_uri, client_certificate)
};
// One record per subscription, tied to its owner through session_id; every counter is a 32-bit
// unsigned starting at zero.
struct SubscriptionDiagnosticsDataType {
  NodeId session_id;
  std::uint32_t subscription_id = 0;
  // A uint8_t, so it holds 0 to 255; a larger value assigned to it is reduced modulo 256 by the
  // conversion.
  std::uint8_t priority = 0;
  double publishing_interval = 0;
  std::uint32_t max_keep_alive_count = 0;
  std::uint32_t max_lifetime_count = 0;
  std::uint32_t max_notifications_per_publish = 0;
  // Defaults to false, so a default-built record describes a subscription that is not publishing.
  bool publishing_enabled = false;
  std::uint32_t modify_count = 0;
  std::uint32_t enable_count = 0;
  std::uint32_t disable_count = 0;
  std::uint32_t republish_request_count = 0;
  std::uint32_t republish_message_request_count = 0;
  std::uint32_t republish_message_count = 0;
  // The stack does not serve TransferSubscriptions: no subscription is
  // ever transferred, so these three stay 0.
  std::uint32_t transfer_request_count = 0;
  std::uint32_t transferred_to_alt_client_count = 0;
  std::uint32_t transferred_to_same_client_count = 0;
  std::uint32_t publish_request_count = 0;
  std::uint32_t data_change_notifications_count = 0;
  std::uint32_t event_notifications_count = 0;
  std::uint32_t notifications_count = 0;
  std::uint32_t late_publish_request_count = 0;
  std::uint32_t current_keep_alive_count = 0;
  std::uint32_t current_lifetime_count = 0;
  std::uint32_t unacknowledged_message_count = 0;
  std::uint32_t discarded_message_count = 0;
  std::uint32_t monitored_item_count = 0;
  std::uint32_t disabled_monitored_item_count = 0;
  std::uint32_t monitoring_queue_overflow_count = 0;
  // Starts at 0, like every other member, until a value is assigned.
  std::uint32_t next_sequence_number = 0;
  std::uint32_t event_queue_overflow_count = 0;
  static constexpr std::string_view kName = "SubscriptionDiagnosticsDataType";
  static constexpr std::uint32_t kTypeId = ns0::SubscriptionDiagnosticsDataType;
  static constexpr std::uint32_t kBinaryEncodingId =
      ns0::SubscriptionDiagnosticsDataType_Encoding_DefaultBinary;
  // The same contract as SessionDiagnosticsDataType::fields(): member pointers in declaration
  // order, and every member present, or tuple-driven code skips it.
  static constexpr auto fields() {
    return std::make_tuple(&SubscriptionDiagnosticsDataType::session_id,
                           &SubscriptionDiagnosticsDataType::subscription_id,
                           &SubscriptionDiagnosticsDataType::priority,
                           &SubscriptionDiagnosticsDataType::publishing_interval,
                           &SubscriptionDiagnosticsDataType::max_keep_alive_count,
                           &SubscriptionDiagnosticsDataType::max_lifetime_count,
                           &SubscriptionDiagnosticsDataType::max_notifications_per_publish,
                           &SubscriptionDiagnosticsDataType::publishing_enabled,
                           &SubscriptionDiagnosticsDataType::modify_count,
                           &SubscriptionDiagnosticsDataType::enable_count,
                           &SubscriptionDiagnosticsDataType::disable_count,
                           &SubscriptionDiagnosticsDataType::republish_request_count,
                           &SubscriptionDiagnosticsDataType::republish_message_request_count,
                           &SubscriptionDiagnosticsDataType::republish_message_count,
                           &SubscriptionDiagnosticsDataType::transfer_request_count,
                           &SubscriptionDiagnosticsDataType::transferred_to_alt_client_count,
                           &SubscriptionDiagnosticsDataType::transferred_to_same_client_count,
                           &SubscriptionDiagnosticsDataType::publish_request_count,
                           &SubscriptionDiagnosticsDataType::data_change_notifications_count,
                           &SubscriptionDiagnosticsDataType::event_notifications_count,
                           &SubscriptionDiagnosticsDataType::notifications_count,
                           &SubscriptionDiagnosticsDataType::late_publish_request_count,
                           &SubscriptionDiagnosticsDataType::current_keep_alive_count,
                           &SubscriptionDiagnosticsDataType::current_lifetime_count,
                           &SubscriptionDiagnosticsDataType::unacknowledged_message_count,
                           &SubscriptionDiagnosticsDataType::discarded_message_count,
                           &SubscriptionDiagnosticsDataType::monitored_item_count,
                           &SubscriptionDiagnosticsDataType::disabled_monitored_item_count,
                           &SubscriptionDiagnosticsDataType::monitoring_queue_overflow_count,
                           &SubscriptionDiagnosticsDataType::next_sequence_number,
                           &SubscriptionDiagnosticsDataType::event_queue_overflow_count);
  }
  // Compares through detail::fields_equal over fields(), so a member left out of that tuple never
  // affects equality.
  friend bool operator==(const SubscriptionDiagnosticsDataType& a,
                         const SubscriptionDiagnosticsDataType& b) {
    return detail::fields_equal(a, b);
  }
};
}  // namespace opcua
