/*
 * Declares the OPC UA service messages and their nested parameter structures as plain aggregates,
 * with OPCUA_STRUCT naming each struct's members for the binary codec. A message is built by
 * nesting. The service requests open with a RequestHeader, and the responses, ServiceFault
 * included, open with a ResponseHeader. The remaining members are scalars, other structs from this
 * file, std::vector arrays, or types from opcua/types.h. Members whose body type the field does
 * not fix are held as ExtensionObject. Decoding is bounded by DecodeLimits: strings, byte strings
 * and arrays by the length limits, and nested Variant, DataValue, ExtensionObject and
 * DiagnosticInfo by the depth limit.
 */
#pragma once

// The service request/response structures and their parameter structures
// (OPC UA Part 4, clauses 5 and 7), each declared once for the binary codec.
// Members are in encoding order and named after the standard's fields.

#include <cstdint>
#include <vector>

#include "opcua/constants.h"
#include "opcua/encoding/structure.h"
#include "opcua/types.h"

namespace opcua {

// ---- Common ----------------------------------------------------------------

struct RequestHeader {
  // This is the token that CreateSessionResponse::authentication_token hands out and that a
  // session's later requests put here.
  NodeId authentication_token;
  DateTime timestamp;
  // ResponseHeader::request_handle and CancelRequest::request_handle refer back to this value. It
  // is a plain UInt32, so matching one to the other relies on whoever fills it choosing distinct
  // values.
  std::uint32_t request_handle = 0;
  // A bit mask kept as a raw UInt32. With the default 0 no bit is set.
  std::uint32_t return_diagnostics = 0;
  String audit_entry_id;
  std::uint32_t timeout_hint = 0;
  // An empty ExtensionObject by default. When decoded, its nesting counts toward
  // DecodeLimits::effective_max_depth(), as with every other ExtensionObject member here.
  ExtensionObject additional_header;
  // The member list given to the macro must follow the declaration order above, because it is the
  // encoding order. A new field goes into both places at the same position.
  OPCUA_STRUCT(RequestHeader, authentication_token, timestamp, request_handle, return_diagnostics,
               audit_entry_id, timeout_hint, additional_header)
};

struct ResponseHeader {
  DateTime timestamp;
  std::uint32_t request_handle = 0;
  // Holds the outcome of the service as a whole. Per-item outcomes travel in each response's own
  // results array.
  StatusCode service_result;
  // DiagnosticInfo is one of the types whose nesting DecodeLimits caps, so a deeply nested value
  // here fails to decode rather than recursing without bound.
  DiagnosticInfo service_diagnostics;
  // Each entry is bounded by max_string_length and the entry count by max_array_length.
  std::vector<String> string_table;
  ExtensionObject additional_header;
  OPCUA_STRUCT(ResponseHeader, timestamp, request_handle, service_result, service_diagnostics,
               string_table, additional_header)
};

struct ServiceFault {
  // ServiceFault has no body of its own: the failure is carried only in
  // response_header.service_result and service_diagnostics.
  ResponseHeader response_header;
  OPCUA_STRUCT(ServiceFault, response_header)
};

// ---- Discovery and endpoints -------------------------------------------------

struct ApplicationDescription {
  String application_uri;
  String product_uri;
  LocalizedText application_name;
  // Defaults to Server, so a default-built description describes a server unless this is set.
  ApplicationType application_type = ApplicationType::Server;
  String gateway_server_uri;
  String discovery_profile_uri;
  // A std::vector has no null state, so a null array on the wire and an empty one both end up as
  // an empty vector here.
  std::vector<String> discovery_urls;
  OPCUA_STRUCT(ApplicationDescription, application_uri, product_uri, application_name,
               application_type, gateway_server_uri, discovery_profile_uri, discovery_urls)
};

struct UserTokenPolicy {
  String policy_id;
  // Anonymous by default. policy_id is the key that an identity token's own policy_id refers back
  // to.
  UserTokenType token_type = UserTokenType::Anonymous;
  String issued_token_type;
  String issuer_endpoint_url;
  String security_policy_uri;
  OPCUA_STRUCT(UserTokenPolicy, policy_id, token_type, issued_token_type, issuer_endpoint_url,
               security_policy_uri)
};

struct EndpointDescription {
  String endpoint_url;
  ApplicationDescription server;
  // Raw certificate bytes, bounded by max_byte_string_length rather than max_string_length.
  ByteString server_certificate;
  // None by default, so a default EndpointDescription advertises an unsecured endpoint.
  MessageSecurityMode security_mode = MessageSecurityMode::None;
  String security_policy_uri;
  // Each element carries five strings. One endpoint can therefore expand into many separately
  // bounded values.
  std::vector<UserTokenPolicy> user_identity_tokens;
  String transport_profile_uri;
  // A single byte on the wire, so only 0..255 can be expressed.
  std::uint8_t security_level = 0;
  OPCUA_STRUCT(EndpointDescription, endpoint_url, server, server_certificate, security_mode,
               security_policy_uri, user_identity_tokens, transport_profile_uri, security_level)
};

struct GetEndpointsRequest {
  RequestHeader request_header;
  // The URL the client used to reach the server, sent as an ordinary String.
  String endpoint_url;
  // Like every vector member, an empty list and a null list cannot be told apart after decoding.
  std::vector<String> locale_ids;
  std::vector<String> profile_uris;
  OPCUA_STRUCT(GetEndpointsRequest, request_header, endpoint_url, locale_ids, profile_uris)
};

struct GetEndpointsResponse {
  ResponseHeader response_header;
  // Each EndpointDescription nests a whole ApplicationDescription and a certificate, so this array
  // is usually the bulk of the message.
  std::vector<EndpointDescription> endpoints;
  OPCUA_STRUCT(GetEndpointsResponse, response_header, endpoints)
};

struct FindServersRequest {
  RequestHeader request_header;
  String endpoint_url;
  std::vector<String> locale_ids;
  // An array of String filters; each element falls under max_string_length.
  std::vector<String> server_uris;
  OPCUA_STRUCT(FindServersRequest, request_header, endpoint_url, locale_ids, server_uris)
};

struct FindServersResponse {
  ResponseHeader response_header;
  std::vector<ApplicationDescription> servers;
  OPCUA_STRUCT(FindServersResponse, response_header, servers)
};

struct ServerOnNetwork {
  // A UInt32 counter; FindServersOnNetworkRequest::starting_record_id is compared against values
  // like this one.
  std::uint32_t record_id = 0;
  String server_name;
  String discovery_url;
  std::vector<String> server_capabilities;
  OPCUA_STRUCT(ServerOnNetwork, record_id, server_name, discovery_url, server_capabilities)
};

struct FindServersOnNetworkRequest {
  RequestHeader request_header;
  std::uint32_t starting_record_id = 0;
  // Sent as 0 unless set. The struct itself puts no cap on how many records come back.
  std::uint32_t max_records_to_return = 0;
  std::vector<String> server_capability_filter;
  OPCUA_STRUCT(FindServersOnNetworkRequest, request_header, starting_record_id,
               max_records_to_return, server_capability_filter)
};

struct FindServersOnNetworkResponse {
  ResponseHeader response_header;
  // A DateTime sent ahead of the servers array, in the order the macro lists.
  DateTime last_counter_reset_time;
  std::vector<ServerOnNetwork> servers;
  OPCUA_STRUCT(FindServersOnNetworkResponse, response_header, last_counter_reset_time, servers)
};

struct RegisteredServer {
  String server_uri;
  String product_uri;
  // Unlike ApplicationDescription, this struct carries several localized names rather than one.
  std::vector<LocalizedText> server_names;
  ApplicationType server_type = ApplicationType::Server;
  String gateway_server_uri;
  std::vector<String> discovery_urls;
  String semaphore_file_path;
  // A bool, encoded in one byte.
  bool is_online = false;
  OPCUA_STRUCT(RegisteredServer, server_uri, product_uri, server_names, server_type,
               gateway_server_uri, discovery_urls, semaphore_file_path, is_online)
};

struct RegisterServerRequest {
  RequestHeader request_header;
  // The whole RegisteredServer is nested in place, not wrapped in an ExtensionObject, so its type
  // is fixed by the field.
  RegisteredServer server;
  OPCUA_STRUCT(RegisterServerRequest, request_header, server)
};

struct RegisterServerResponse {
  ResponseHeader response_header;
  // The reply has no body: success or failure is told only by response_header.service_result.
  OPCUA_STRUCT(RegisterServerResponse, response_header)
};

// ---- Secure channel ------------------------------------------------------------

struct ChannelSecurityToken {
  std::uint32_t channel_id = 0;
  // Separates successive tokens issued on the same channel_id.
  std::uint32_t token_id = 0;
  DateTime created_at;
  // The lifetime the server grants, which need not equal
  // OpenSecureChannelRequest::requested_lifetime.
  std::uint32_t revised_lifetime = 0;
  OPCUA_STRUCT(ChannelSecurityToken, channel_id, token_id, created_at, revised_lifetime)
};

struct OpenSecureChannelRequest {
  RequestHeader request_header;
  std::uint32_t client_protocol_version = 0;
  // Issue by default; renewing an existing channel requires setting this explicitly.
  SecurityTokenRequestType request_type = SecurityTokenRequestType::Issue;
  MessageSecurityMode security_mode = MessageSecurityMode::None;
  // Random bytes used in key derivation. They are bounded by max_byte_string_length like any other
  // ByteString.
  ByteString client_nonce;
  std::uint32_t requested_lifetime = 0;
  OPCUA_STRUCT(OpenSecureChannelRequest, request_header, client_protocol_version, request_type,
               security_mode, client_nonce, requested_lifetime)
};

struct OpenSecureChannelResponse {
  ResponseHeader response_header;
  std::uint32_t server_protocol_version = 0;
  // The token is nested by value, so all four of its fields are always encoded, even when they
  // still hold defaults.
  ChannelSecurityToken security_token;
  ByteString server_nonce;
  OPCUA_STRUCT(OpenSecureChannelResponse, response_header, server_protocol_version, security_token,
               server_nonce)
};

struct CloseSecureChannelRequest {
  RequestHeader request_header;
  // CloseSecureChannelRequest carries only its header.
  OPCUA_STRUCT(CloseSecureChannelRequest, request_header)
};

struct CloseSecureChannelResponse {
  ResponseHeader response_header;
  OPCUA_STRUCT(CloseSecureChannelResponse, response_header)
};

// ---- Sessions ------------------------------------------------------------------

struct SignatureData {
  String algorithm;
  // The signature is binary, hence a ByteString; algorithm names how it was made.
  ByteString signature;
  OPCUA_STRUCT(SignatureData, algorithm, signature)
};

struct SignedSoftwareCertificate {
  ByteString certificate_data;
  // certificate_data and signature both use the ByteString limit, not the String limit.
  ByteString signature;
  OPCUA_STRUCT(SignedSoftwareCertificate, certificate_data, signature)
};

struct CreateSessionRequest {
  RequestHeader request_header;
  ApplicationDescription client_description;
  String server_uri;
  String endpoint_url;
  String session_name;
  ByteString client_nonce;
  ByteString client_certificate;
  // A double, not an integer, so fractional values survive the round trip.
  double requested_session_timeout = 0;
  // Defaults to 0. Nothing in this struct derives a message-size bound from it.
  std::uint32_t max_response_message_size = 0;
  OPCUA_STRUCT(CreateSessionRequest, request_header, client_description, server_uri, endpoint_url,
               session_name, client_nonce, client_certificate, requested_session_timeout,
               max_response_message_size)
};

struct CreateSessionResponse {
  ResponseHeader response_header;
  NodeId session_id;
  // Distinct from session_id: session_id names the session, while this value is what later
  // RequestHeader::authentication_token fields carry.
  NodeId authentication_token;
  double revised_session_timeout = 0;
  ByteString server_nonce;
  ByteString server_certificate;
  // A full endpoint list inside the session reply. Every nested string and certificate is checked
  // against its own limit.
  std::vector<EndpointDescription> server_endpoints;
  std::vector<SignedSoftwareCertificate> server_software_certificates;
  // Nested by value, so an unsigned reply still encodes both SignatureData fields.
  SignatureData server_signature;
  std::uint32_t max_request_message_size = 0;
  OPCUA_STRUCT(CreateSessionResponse, response_header, session_id, authentication_token,
               revised_session_timeout, server_nonce, server_certificate, server_endpoints,
               server_software_certificates, server_signature, max_request_message_size)
};

struct AnonymousIdentityToken {
  // The identity-token structs here have no header of their own. policy_id ties each one to a
  // UserTokenPolicy::policy_id of the endpoint.
  String policy_id;
  OPCUA_STRUCT(AnonymousIdentityToken, policy_id)
};

struct UserNameIdentityToken {
  String policy_id;
  String user_name;
  // Held as bytes rather than a String, so an encrypted password (see encryption_algorithm) fits
  // without any text interpretation.
  ByteString password;
  String encryption_algorithm;
  OPCUA_STRUCT(UserNameIdentityToken, policy_id, user_name, password, encryption_algorithm)
};

struct X509IdentityToken {
  String policy_id;
  // The certificate travels as raw bytes, bounded by max_byte_string_length.
  ByteString certificate_data;
  OPCUA_STRUCT(X509IdentityToken, policy_id, certificate_data)
};

struct IssuedIdentityToken {
  String policy_id;
  // The issued token travels as opaque bytes; encryption_algorithm describes how they were
  // protected.
  ByteString token_data;
  String encryption_algorithm;
  OPCUA_STRUCT(IssuedIdentityToken, policy_id, token_data, encryption_algorithm)
};

struct ActivateSessionRequest {
  RequestHeader request_header;
  SignatureData client_signature;
  std::vector<SignedSoftwareCertificate> client_software_certificates;
  std::vector<String> locale_ids;
  // Holds one of the identity-token structs declared above, wrapped in an ExtensionObject. Its
  // body type is therefore known only after reading the wrapper.
  ExtensionObject user_identity_token;
  // A second SignatureData, separate from client_signature, for proving possession of the user
  // token.
  SignatureData user_token_signature;
  OPCUA_STRUCT(ActivateSessionRequest, request_header, client_signature,
               client_software_certificates, locale_ids, user_identity_token, user_token_signature)
};

struct ActivateSessionResponse {
  ResponseHeader response_header;
  ByteString server_nonce;
  // results and diagnostic_infos are two independent arrays. Nothing in these declarations ties
  // their lengths together, and the same holds for every response below that carries both.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(ActivateSessionResponse, response_header, server_nonce, results, diagnostic_infos)
};

struct CloseSessionRequest {
  RequestHeader request_header;
  // Defaults to false, so subscriptions are not asked to be deleted unless the caller sets it.
  bool delete_subscriptions = false;
  OPCUA_STRUCT(CloseSessionRequest, request_header, delete_subscriptions)
};

struct CloseSessionResponse {
  ResponseHeader response_header;
  OPCUA_STRUCT(CloseSessionResponse, response_header)
};

struct CancelRequest {
  RequestHeader request_header;
  // Refers back to a RequestHeader::request_handle of an earlier request. This is distinct from
  // this request's own handle inside request_header.
  std::uint32_t request_handle = 0;
  OPCUA_STRUCT(CancelRequest, request_header, request_handle)
};

struct CancelResponse {
  ResponseHeader response_header;
  // A UInt32 count sent after the header.
  std::uint32_t cancel_count = 0;
  OPCUA_STRUCT(CancelResponse, response_header, cancel_count)
};

// ---- View services -----------------------------------------------------------

struct ViewDescription {
  NodeId view_id;
  DateTime timestamp;
  // A UInt32 sent after timestamp; together with view_id these three fields fully describe the
  // view.
  std::uint32_t view_version = 0;
  OPCUA_STRUCT(ViewDescription, view_id, timestamp, view_version)
};

struct BrowseDescription {
  NodeId node_id;
  // Forward by default. The enum is encoded in the order the macro lists, between node_id and
  // reference_type_id.
  BrowseDirection browse_direction = BrowseDirection::Forward;
  NodeId reference_type_id;
  bool include_subtypes = false;
  // A bit mask over node classes, kept as a raw UInt32; the default 0 sets no bit.
  std::uint32_t node_class_mask = 0;
  // Another raw bit mask, selecting which ReferenceDescription fields come back.
  std::uint32_t result_mask = 0;
  OPCUA_STRUCT(BrowseDescription, node_id, browse_direction, reference_type_id, include_subtypes,
               node_class_mask, result_mask)
};

struct ReferenceDescription {
  NodeId reference_type_id;
  // Defaults to true, unlike most bools here, which default to false.
  bool is_forward = true;
  // An ExpandedNodeId rather than a NodeId, so the target can carry more than a plain NodeId does.
  ExpandedNodeId node_id;
  QualifiedName browse_name;
  LocalizedText display_name;
  // Unspecified by default, so a default description names no concrete node class.
  NodeClass node_class = NodeClass::Unspecified;
  ExpandedNodeId type_definition;
  OPCUA_STRUCT(ReferenceDescription, reference_type_id, is_forward, node_id, browse_name,
               display_name, node_class, type_definition)
};

struct BrowseResult {
  StatusCode status_code;
  // When not empty, this is the value to pass back in BrowseNextRequest::continuation_points to
  // fetch the remaining references.
  ByteString continuation_point;
  std::vector<ReferenceDescription> references;
  OPCUA_STRUCT(BrowseResult, status_code, continuation_point, references)
};

struct BrowseRequest {
  RequestHeader request_header;
  ViewDescription view;
  // Sent as 0 unless set; this struct places no cap of its own on references per node.
  std::uint32_t requested_max_references_per_node = 0;
  std::vector<BrowseDescription> nodes_to_browse;
  OPCUA_STRUCT(BrowseRequest, request_header, view, requested_max_references_per_node,
               nodes_to_browse)
};

struct BrowseResponse {
  ResponseHeader response_header;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(BrowseResponse, response_header, results, diagnostic_infos)
};

struct BrowseNextRequest {
  RequestHeader request_header;
  // Decides whether the listed points are used to continue browsing or only released.
  bool release_continuation_points = false;
  // Each point is a ByteString, checked against max_byte_string_length; the list is checked
  // against max_array_length.
  std::vector<ByteString> continuation_points;
  OPCUA_STRUCT(BrowseNextRequest, request_header, release_continuation_points, continuation_points)
};

struct BrowseNextResponse {
  ResponseHeader response_header;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(BrowseNextResponse, response_header, results, diagnostic_infos)
};

struct RelativePathElement {
  NodeId reference_type_id;
  // is_inverse and include_subtypes are two separate one-byte bools, encoded in the order shown.
  bool is_inverse = false;
  bool include_subtypes = false;
  QualifiedName target_name;
  OPCUA_STRUCT(RelativePathElement, reference_type_id, is_inverse, include_subtypes, target_name)
};

struct RelativePath {
  // A path is only this array, so a long path is bounded by max_array_length.
  std::vector<RelativePathElement> elements;
  OPCUA_STRUCT(RelativePath, elements)
};

struct BrowsePath {
  NodeId starting_node;
  // Nested by value rather than wrapped, so the RelativePath's elements follow starting_node
  // directly in the encoding.
  RelativePath relative_path;
  OPCUA_STRUCT(BrowsePath, starting_node, relative_path)
};

struct BrowsePathTarget {
  ExpandedNodeId target_id;
  // Defaults to the largest UInt32 instead of 0, so a default target does not claim to stop at
  // element 0 of the relative path.
  std::uint32_t remaining_path_index = 0xFFFFFFFFu;
  OPCUA_STRUCT(BrowsePathTarget, target_id, remaining_path_index)
};

struct BrowsePathResult {
  StatusCode status_code;
  // Several targets can answer one BrowsePath, so this is an array rather than a single
  // ExpandedNodeId.
  std::vector<BrowsePathTarget> targets;
  OPCUA_STRUCT(BrowsePathResult, status_code, targets)
};

struct TranslateBrowsePathsToNodeIdsRequest {
  RequestHeader request_header;
  std::vector<BrowsePath> browse_paths;
  OPCUA_STRUCT(TranslateBrowsePathsToNodeIdsRequest, request_header, browse_paths)
};

struct TranslateBrowsePathsToNodeIdsResponse {
  ResponseHeader response_header;
  std::vector<BrowsePathResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(TranslateBrowsePathsToNodeIdsResponse, response_header, results, diagnostic_infos)
};

struct RegisterNodesRequest {
  RequestHeader request_header;
  // A plain NodeId array; registered_node_ids in the response is a separate array.
  std::vector<NodeId> nodes_to_register;
  OPCUA_STRUCT(RegisterNodesRequest, request_header, nodes_to_register)
};

struct RegisterNodesResponse {
  ResponseHeader response_header;
  std::vector<NodeId> registered_node_ids;
  OPCUA_STRUCT(RegisterNodesResponse, response_header, registered_node_ids)
};

struct UnregisterNodesRequest {
  RequestHeader request_header;
  // Unregistering returns no per-node results, only the response header.
  std::vector<NodeId> nodes_to_unregister;
  OPCUA_STRUCT(UnregisterNodesRequest, request_header, nodes_to_unregister)
};

struct UnregisterNodesResponse {
  ResponseHeader response_header;
  OPCUA_STRUCT(UnregisterNodesResponse, response_header)
};

// ---- Attribute services --------------------------------------------------------

struct ReadValueId {
  NodeId node_id;
  // Kept as a raw UInt32 initialised from AttributeId::Value. An id that no enumerator names still
  // fits, so compare through static_cast when matching.
  std::uint32_t attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
  // Sent as a String and bounded by max_string_length; this struct does not parse it.
  String index_range;
  QualifiedName data_encoding;
  OPCUA_STRUCT(ReadValueId, node_id, attribute_id, index_range, data_encoding)
};

struct ReadRequest {
  RequestHeader request_header;
  // A double, so fractional ages can be expressed; the default is 0.
  double max_age = 0;
  // Source by default. The enum follows max_age in the encoding order.
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Source;
  std::vector<ReadValueId> nodes_to_read;
  OPCUA_STRUCT(ReadRequest, request_header, max_age, timestamps_to_return, nodes_to_read)
};

struct ReadResponse {
  ResponseHeader response_header;
  // Each DataValue can hold a Variant, so every result counts toward the depth limit as well as
  // the array limit.
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(ReadResponse, response_header, results, diagnostic_infos)
};

struct WriteValue {
  NodeId node_id;
  // Same raw UInt32 treatment and default as ReadValueId::attribute_id.
  std::uint32_t attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
  String index_range;
  // The value to write travels as a full DataValue, so the depth limit applies to it too.
  DataValue value;
  OPCUA_STRUCT(WriteValue, node_id, attribute_id, index_range, value)
};

struct WriteRequest {
  RequestHeader request_header;
  std::vector<WriteValue> nodes_to_write;
  OPCUA_STRUCT(WriteRequest, request_header, nodes_to_write)
};

struct WriteResponse {
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(WriteResponse, response_header, results, diagnostic_infos)
};

struct HistoryReadValueId {
  NodeId node_id;
  String index_range;
  QualifiedName data_encoding;
  // Lets a history read resume where an earlier HistoryReadResult::continuation_point left off.
  ByteString continuation_point;
  OPCUA_STRUCT(HistoryReadValueId, node_id, index_range, data_encoding, continuation_point)
};

struct HistoryReadResult {
  StatusCode status_code;
  ByteString continuation_point;
  // The body type depends on the kind of history read, so it stays wrapped in an ExtensionObject.
  ExtensionObject history_data;
  OPCUA_STRUCT(HistoryReadResult, status_code, continuation_point, history_data)
};

struct HistoryReadRequest {
  RequestHeader request_header;
  // The kind of history read is chosen by what this ExtensionObject wraps, not by a separate enum
  // field.
  ExtensionObject history_read_details;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Source;
  // A bool between timestamps_to_return and nodes_to_read in the encoding order.
  bool release_continuation_points = false;
  std::vector<HistoryReadValueId> nodes_to_read;
  OPCUA_STRUCT(HistoryReadRequest, request_header, history_read_details, timestamps_to_return,
               release_continuation_points, nodes_to_read)
};

struct HistoryReadResponse {
  ResponseHeader response_header;
  std::vector<HistoryReadResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(HistoryReadResponse, response_header, results, diagnostic_infos)
};

struct HistoryUpdateResult {
  StatusCode status_code;
  // Per-operation outcomes nested inside each result, with their own separate diagnostics array.
  std::vector<StatusCode> operation_results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(HistoryUpdateResult, status_code, operation_results, diagnostic_infos)
};

struct HistoryUpdateRequest {
  RequestHeader request_header;
  // Each element is its own ExtensionObject with its own depth count, and the array as a whole is
  // bounded by max_array_length.
  std::vector<ExtensionObject> history_update_details;
  OPCUA_STRUCT(HistoryUpdateRequest, request_header, history_update_details)
};

struct HistoryUpdateResponse {
  ResponseHeader response_header;
  std::vector<HistoryUpdateResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(HistoryUpdateResponse, response_header, results, diagnostic_infos)
};

// ---- Method service ------------------------------------------------------------

struct CallMethodRequest {
  NodeId object_id;
  NodeId method_id;
  // Variants can nest, so each argument is checked against the depth limit as well as the array
  // limit.
  std::vector<Variant> input_arguments;
  OPCUA_STRUCT(CallMethodRequest, object_id, method_id, input_arguments)
};

struct CallMethodResult {
  StatusCode status_code;
  // input_argument_results and input_argument_diagnostic_infos are separate arrays, as are the
  // outputs.
  std::vector<StatusCode> input_argument_results;
  std::vector<DiagnosticInfo> input_argument_diagnostic_infos;
  std::vector<Variant> output_arguments;
  OPCUA_STRUCT(CallMethodResult, status_code, input_argument_results,
               input_argument_diagnostic_infos, output_arguments)
};

struct CallRequest {
  RequestHeader request_header;
  std::vector<CallMethodRequest> methods_to_call;
  OPCUA_STRUCT(CallRequest, request_header, methods_to_call)
};

struct CallResponse {
  ResponseHeader response_header;
  std::vector<CallMethodResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(CallResponse, response_header, results, diagnostic_infos)
};

// ---- Monitored items -------------------------------------------------------------

struct DataChangeFilter {
  // StatusValue by default. Like DataChangeFilter as a whole, it travels inside
  // MonitoringParameters::filter.
  DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
  // Kept as a raw UInt32 rather than an enum; deadband_value is read according to it.
  std::uint32_t deadband_type = 0;
  double deadband_value = 0;
  OPCUA_STRUCT(DataChangeFilter, trigger, deadband_type, deadband_value)
};

struct MonitoringParameters {
  // The client's own tag for the item. The same field name reappears in MonitoredItemNotification
  // and EventFieldList.
  std::uint32_t client_handle = 0;
  double sampling_interval = 0;
  // An ExtensionObject, so a DataChangeFilter or any other filter type fits here without a field
  // per type.
  ExtensionObject filter;
  std::uint32_t queue_size = 0;
  // Defaults to true, unlike most bools in this file.
  bool discard_oldest = true;
  OPCUA_STRUCT(MonitoringParameters, client_handle, sampling_interval, filter, queue_size,
               discard_oldest)
};

struct MonitoredItemCreateRequest {
  // Reuses ReadValueId, so attribute_id defaults to Value here as well.
  ReadValueId item_to_monitor;
  MonitoringMode monitoring_mode = MonitoringMode::Reporting;
  MonitoringParameters requested_parameters;
  OPCUA_STRUCT(MonitoredItemCreateRequest, item_to_monitor, monitoring_mode, requested_parameters)
};

struct MonitoredItemCreateResult {
  StatusCode status_code;
  // The id that later modify, set-mode, triggering and delete requests name.
  std::uint32_t monitored_item_id = 0;
  double revised_sampling_interval = 0;
  std::uint32_t revised_queue_size = 0;
  ExtensionObject filter_result;
  OPCUA_STRUCT(MonitoredItemCreateResult, status_code, monitored_item_id, revised_sampling_interval,
               revised_queue_size, filter_result)
};

struct CreateMonitoredItemsRequest {
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Source;
  std::vector<MonitoredItemCreateRequest> items_to_create;
  OPCUA_STRUCT(CreateMonitoredItemsRequest, request_header, subscription_id, timestamps_to_return,
               items_to_create)
};

struct CreateMonitoredItemsResponse {
  ResponseHeader response_header;
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(CreateMonitoredItemsResponse, response_header, results, diagnostic_infos)
};

struct MonitoredItemModifyRequest {
  // Names an item by the id returned in MonitoredItemCreateResult::monitored_item_id.
  std::uint32_t monitored_item_id = 0;
  MonitoringParameters requested_parameters;
  OPCUA_STRUCT(MonitoredItemModifyRequest, monitored_item_id, requested_parameters)
};

struct MonitoredItemModifyResult {
  StatusCode status_code;
  double revised_sampling_interval = 0;
  std::uint32_t revised_queue_size = 0;
  ExtensionObject filter_result;
  OPCUA_STRUCT(MonitoredItemModifyResult, status_code, revised_sampling_interval,
               revised_queue_size, filter_result)
};

struct ModifyMonitoredItemsRequest {
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Source;
  // The items are nested by value, each carrying its own MonitoringParameters.
  std::vector<MonitoredItemModifyRequest> items_to_modify;
  OPCUA_STRUCT(ModifyMonitoredItemsRequest, request_header, subscription_id, timestamps_to_return,
               items_to_modify)
};

struct ModifyMonitoredItemsResponse {
  ResponseHeader response_header;
  std::vector<MonitoredItemModifyResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(ModifyMonitoredItemsResponse, response_header, results, diagnostic_infos)
};

struct SetMonitoringModeRequest {
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  MonitoringMode monitoring_mode = MonitoringMode::Reporting;
  // Plain UInt32 ids; one monitoring_mode applies to every id in the list.
  std::vector<std::uint32_t> monitored_item_ids;
  OPCUA_STRUCT(SetMonitoringModeRequest, request_header, subscription_id, monitoring_mode,
               monitored_item_ids)
};

struct SetMonitoringModeResponse {
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(SetMonitoringModeResponse, response_header, results, diagnostic_infos)
};

struct SetTriggeringRequest {
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  std::uint32_t triggering_item_id = 0;
  // links_to_add and links_to_remove are independent lists. The response answers each with its own
  // results and diagnostics pair.
  std::vector<std::uint32_t> links_to_add;
  std::vector<std::uint32_t> links_to_remove;
  OPCUA_STRUCT(SetTriggeringRequest, request_header, subscription_id, triggering_item_id,
               links_to_add, links_to_remove)
};

struct SetTriggeringResponse {
  ResponseHeader response_header;
  std::vector<StatusCode> add_results;
  std::vector<DiagnosticInfo> add_diagnostic_infos;
  std::vector<StatusCode> remove_results;
  std::vector<DiagnosticInfo> remove_diagnostic_infos;
  OPCUA_STRUCT(SetTriggeringResponse, response_header, add_results, add_diagnostic_infos,
               remove_results, remove_diagnostic_infos)
};

struct DeleteMonitoredItemsRequest {
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  // Ids are plain UInt32s scoped by subscription_id.
  std::vector<std::uint32_t> monitored_item_ids;
  OPCUA_STRUCT(DeleteMonitoredItemsRequest, request_header, subscription_id, monitored_item_ids)
};

struct DeleteMonitoredItemsResponse {
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(DeleteMonitoredItemsResponse, response_header, results, diagnostic_infos)
};

// ---- Subscriptions -------------------------------------------------------------

struct CreateSubscriptionRequest {
  RequestHeader request_header;
  double requested_publishing_interval = 0;
  std::uint32_t requested_lifetime_count = 0;
  std::uint32_t requested_max_keep_alive_count = 0;
  std::uint32_t max_notifications_per_publish = 0;
  // Defaults to false, so a default-built request asks for a subscription that does not publish.
  bool publishing_enabled = false;
  // A single byte, so priorities range over 0..255.
  std::uint8_t priority = 0;
  OPCUA_STRUCT(CreateSubscriptionRequest, request_header, requested_publishing_interval,
               requested_lifetime_count, requested_max_keep_alive_count,
               max_notifications_per_publish, publishing_enabled, priority)
};

struct CreateSubscriptionResponse {
  ResponseHeader response_header;
  // The id that modify, publish, republish, transfer and delete requests name.
  std::uint32_t subscription_id = 0;
  double revised_publishing_interval = 0;
  std::uint32_t revised_lifetime_count = 0;
  std::uint32_t revised_max_keep_alive_count = 0;
  OPCUA_STRUCT(CreateSubscriptionResponse, response_header, subscription_id,
               revised_publishing_interval, revised_lifetime_count, revised_max_keep_alive_count)
};

struct ModifySubscriptionRequest {
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  double requested_publishing_interval = 0;
  std::uint32_t requested_lifetime_count = 0;
  std::uint32_t requested_max_keep_alive_count = 0;
  std::uint32_t max_notifications_per_publish = 0;
  // ModifySubscriptionRequest has no publishing_enabled; that is changed through
  // SetPublishingModeRequest.
  std::uint8_t priority = 0;
  OPCUA_STRUCT(ModifySubscriptionRequest, request_header, subscription_id,
               requested_publishing_interval, requested_lifetime_count,
               requested_max_keep_alive_count, max_notifications_per_publish, priority)
};

struct ModifySubscriptionResponse {
  ResponseHeader response_header;
  double revised_publishing_interval = 0;
  std::uint32_t revised_lifetime_count = 0;
  std::uint32_t revised_max_keep_alive_count = 0;
  OPCUA_STRUCT(ModifySubscriptionResponse, response_header, revised_publishing_interval,
               revised_lifetime_count, revised_max_keep_alive_count)
};

struct SetPublishingModeRequest {
  RequestHeader request_header;
  bool publishing_enabled = false;
  // One publishing_enabled value applies to every id listed.
  std::vector<std::uint32_t> subscription_ids;
  OPCUA_STRUCT(SetPublishingModeRequest, request_header, publishing_enabled, subscription_ids)
};

struct SetPublishingModeResponse {
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(SetPublishingModeResponse, response_header, results, diagnostic_infos)
};

struct MonitoredItemNotification {
  // Matches MonitoringParameters::client_handle of the item that produced the value.
  std::uint32_t client_handle = 0;
  DataValue value;
  OPCUA_STRUCT(MonitoredItemNotification, client_handle, value)
};

struct DataChangeNotification {
  // Every element holds a DataValue, so large notifications are bounded by both the array and
  // depth limits.
  std::vector<MonitoredItemNotification> monitored_items;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(DataChangeNotification, monitored_items, diagnostic_infos)
};

struct EventFieldList {
  std::uint32_t client_handle = 0;
  // Each field is a Variant, checked against the depth limit.
  std::vector<Variant> event_fields;
  OPCUA_STRUCT(EventFieldList, client_handle, event_fields)
};

struct EventNotificationList {
  std::vector<EventFieldList> events;
  OPCUA_STRUCT(EventNotificationList, events)
};

struct StatusChangeNotification {
  StatusCode status;
  // A single DiagnosticInfo, not an array.
  DiagnosticInfo diagnostic_info;
  OPCUA_STRUCT(StatusChangeNotification, status, diagnostic_info)
};

struct NotificationMessage {
  std::uint32_t sequence_number = 0;
  DateTime publish_time;
  // Notification bodies such as the DataChangeNotification, EventNotificationList and
  // StatusChangeNotification structs above travel here, each wrapped in an ExtensionObject.
  std::vector<ExtensionObject> notification_data;
  OPCUA_STRUCT(NotificationMessage, sequence_number, publish_time, notification_data)
};

struct SubscriptionAcknowledgement {
  std::uint32_t subscription_id = 0;
  // Pairs with subscription_id to acknowledge one NotificationMessage::sequence_number.
  std::uint32_t sequence_number = 0;
  OPCUA_STRUCT(SubscriptionAcknowledgement, subscription_id, sequence_number)
};

struct PublishRequest {
  RequestHeader request_header;
  // Acknowledgements ride on the publish request itself; there is no separate acknowledge message.
  std::vector<SubscriptionAcknowledgement> subscription_acknowledgements;
  OPCUA_STRUCT(PublishRequest, request_header, subscription_acknowledgements)
};

struct PublishResponse {
  ResponseHeader response_header;
  std::uint32_t subscription_id = 0;
  // Sequence numbers still held for the subscription; these can be fetched again through
  // RepublishRequest.
  std::vector<std::uint32_t> available_sequence_numbers;
  // A one-byte bool placed between the sequence numbers and the message, as the macro lists.
  bool more_notifications = false;
  NotificationMessage notification_message;
  // results is a separate array from available_sequence_numbers, and their lengths are not tied
  // together.
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(PublishResponse, response_header, subscription_id, available_sequence_numbers,
               more_notifications, notification_message, results, diagnostic_infos)
};

struct RepublishRequest {
  RequestHeader request_header;
  std::uint32_t subscription_id = 0;
  // Names one NotificationMessage::sequence_number to send again.
  std::uint32_t retransmit_sequence_number = 0;
  OPCUA_STRUCT(RepublishRequest, request_header, subscription_id, retransmit_sequence_number)
};

struct RepublishResponse {
  ResponseHeader response_header;
  NotificationMessage notification_message;
  OPCUA_STRUCT(RepublishResponse, response_header, notification_message)
};

struct TransferResult {
  StatusCode status_code;
  // Carries the same kind of list as PublishResponse::available_sequence_numbers, here for each
  // transferred subscription.
  std::vector<std::uint32_t> available_sequence_numbers;
  OPCUA_STRUCT(TransferResult, status_code, available_sequence_numbers)
};

struct TransferSubscriptionsRequest {
  RequestHeader request_header;
  std::vector<std::uint32_t> subscription_ids;
  // Defaults to false; one value covers every subscription listed.
  bool send_initial_values = false;
  OPCUA_STRUCT(TransferSubscriptionsRequest, request_header, subscription_ids, send_initial_values)
};

struct TransferSubscriptionsResponse {
  ResponseHeader response_header;
  std::vector<TransferResult> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(TransferSubscriptionsResponse, response_header, results, diagnostic_infos)
};

struct DeleteSubscriptionsRequest {
  RequestHeader request_header;
  // Plain UInt32 subscription ids, bounded by max_array_length.
  std::vector<std::uint32_t> subscription_ids;
  OPCUA_STRUCT(DeleteSubscriptionsRequest, request_header, subscription_ids)
};

struct DeleteSubscriptionsResponse {
  ResponseHeader response_header;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnostic_infos;
  OPCUA_STRUCT(DeleteSubscriptionsResponse, response_header, results, diagnostic_infos)
};

// ---- Values of standard variables ------------------------------------------------

struct BuildInfo {
  String product_uri;
  String manufacturer_name;
  String product_name;
  String software_version;
  String build_number;
  // The only non-String member of BuildInfo.
  DateTime build_date;
  OPCUA_STRUCT(BuildInfo, product_uri, manufacturer_name, product_name, software_version,
               build_number, build_date)
};

struct ServerStatusDataType {
  DateTime start_time;
  DateTime current_time;
  // Running by default, so a default-built status reports a running server.
  ServerState state = ServerState::Running;
  BuildInfo build_info;
  // A UInt32 count, 0 by default.
  std::uint32_t seconds_till_shutdown = 0;
  LocalizedText shutdown_reason;
  OPCUA_STRUCT(ServerStatusDataType, start_time, current_time, state, build_info,
               seconds_till_shutdown, shutdown_reason)
};

struct ServerDiagnosticsSummaryDataType {
  // All twelve counters are UInt32s, encoded one after another in the order listed.
  std::uint32_t server_view_count = 0;
  std::uint32_t current_session_count = 0;
  std::uint32_t cumulated_session_count = 0;
  std::uint32_t security_rejected_session_count = 0;
  std::uint32_t rejected_session_count = 0;
  std::uint32_t session_timeout_count = 0;
  std::uint32_t session_abort_count = 0;
  std::uint32_t current_subscription_count = 0;
  std::uint32_t cumulated_subscription_count = 0;
  std::uint32_t publishing_interval_count = 0;
  std::uint32_t security_rejected_requests_count = 0;
  std::uint32_t rejected_requests_count = 0;
  OPCUA_STRUCT(ServerDiagnosticsSummaryDataType, server_view_count, current_session_count,
               cumulated_session_count, security_rejected_session_count, rejected_session_count,
               session_timeout_count, session_abort_count, current_subscription_count,
               cumulated_subscription_count, publishing_interval_count,
               security_rejected_requests_count, rejected_requests_count)
};

struct Argument {
  String name;
  NodeId data_type;
  // Initialised from value_rank::Scalar. array_dimensions is a separate field and is empty by
  // default.
  std::int32_t value_rank = value_rank::Scalar;
  // A UInt32 per dimension; the count is bounded by max_array_length.
  std::vector<std::uint32_t> array_dimensions;
  LocalizedText description;
  OPCUA_STRUCT(Argument, name, data_type, value_rank, array_dimensions, description)
};

struct Range {
  // Two doubles, both 0 by default. Nothing here checks that low does not exceed high.
  double low = 0;
  double high = 0;
  OPCUA_STRUCT(Range, low, high)
};

struct EUInformation {
  String namespace_uri;
  // A signed Int32, unlike most integer members in this file, which are UInt32.
  std::int32_t unit_id = 0;
  LocalizedText display_name;
  LocalizedText description;
  OPCUA_STRUCT(EUInformation, namespace_uri, unit_id, display_name, description)
};

}  // namespace opcua
