/*
 * Maps a binary encoding id to the StructType describing the structure to decode. The lookup table
 * is a fixed array of pointers that is sorted in place by binary_encoding_id the first time either
 * public function runs. A function-local static runs that sort exactly once, even when the first
 * calls come from several threads. After that, find_struct_type does a binary search, and
 * registered_struct_types returns the sorted array as a span.
 */
#include <algorithm>
#include <array>

#include "encoding/diagnostics_types.h"
#include "opcua/encoding/services.h"

namespace opcua {

namespace {

// Every structure that is decoded when it arrives as a message or inside an
// ExtensionObject, sorted by encoding id at first use.
std::array kTypes = {
    &struct_type<RequestHeader>(),
    &struct_type<ResponseHeader>(),
    &struct_type<ServiceFault>(),
    &struct_type<ApplicationDescription>(),
    &struct_type<UserTokenPolicy>(),
    &struct_type<EndpointDescription>(),
    &struct_type<GetEndpointsRequest>(),
    &struct_type<GetEndpointsResponse>(),
    &struct_type<FindServersRequest>(),
    &struct_type<FindServersResponse>(),
    &struct_type<ServerOnNetwork>(),
    &struct_type<FindServersOnNetworkRequest>(),
    &struct_type<FindServersOnNetworkResponse>(),
    &struct_type<RegisteredServer>(),
    &struct_type<RegisterServerRequest>(),
    &struct_type<RegisterServerResponse>(),
    &struct_type<ChannelSecurityToken>(),
    &struct_type<OpenSecureChannelRequest>(),
    &struct_type<OpenSecureChannelResponse>(),
    &struct_type<CloseSecureChannelRequest>(),
    &struct_type<CloseSecureChannelResponse>(),
    &struct_type<SignatureData>(),
    &struct_type<SignedSoftwareCertificate>(),
    &struct_type<CreateSessionRequest>(),
    &struct_type<CreateSessionResponse>(),
    &struct_type<AnonymousIdentityToken>(),
    &struct_type<UserNameIdentityToken>(),
    &struct_type<X509IdentityToken>(),
    &struct_type<IssuedIdentityToken>(),
    &struct_type<ActivateSessionRequest>(),
    &struct_type<ActivateSessionResponse>(),
    &struct_type<CloseSessionRequest>(),
    &struct_type<CloseSessionResponse>(),
    &struct_type<CancelRequest>(),
    &struct_type<CancelResponse>(),
    &struct_type<ViewDescription>(),
    &struct_type<BrowseDescription>(),
    &struct_type<ReferenceDescription>(),
    &struct_type<BrowseResult>(),
    &struct_type<BrowseRequest>(),
    &struct_type<BrowseResponse>(),
    &struct_type<BrowseNextRequest>(),
    &struct_type<BrowseNextResponse>(),
    &struct_type<RelativePathElement>(),
    &struct_type<RelativePath>(),
    &struct_type<BrowsePath>(),
    &struct_type<BrowsePathTarget>(),
    &struct_type<BrowsePathResult>(),
    &struct_type<TranslateBrowsePathsToNodeIdsRequest>(),
    &struct_type<TranslateBrowsePathsToNodeIdsResponse>(),
    &struct_type<RegisterNodesRequest>(),
    &struct_type<RegisterNodesResponse>(),
    &struct_type<UnregisterNodesRequest>(),
    &struct_type<UnregisterNodesResponse>(),
    &struct_type<ReadValueId>(),
    &struct_type<ReadRequest>(),
    &struct_type<ReadResponse>(),
    &struct_type<WriteValue>(),
    &struct_type<WriteRequest>(),
    &struct_type<WriteResponse>(),
    &struct_type<HistoryReadValueId>(),
    &struct_type<HistoryReadResult>(),
    &struct_type<HistoryReadRequest>(),
    &struct_type<HistoryReadResponse>(),
    &struct_type<HistoryUpdateResult>(),
    &struct_type<HistoryUpdateRequest>(),
    &struct_type<HistoryUpdateResponse>(),
    &struct_type<CallMethodRequest>(),
    &struct_type<CallMethodResult>(),
    &struct_type<CallRequest>(),
    &struct_type<CallResponse>(),
    &struct_type<DataChangeFilter>(),
    &struct_type<MonitoringParameters>(),
    &struct_type<MonitoredItemCreateRequest>(),
    &struct_type<MonitoredItemCreateResult>(),
    &struct_type<CreateMonitoredItemsRequest>(),
    &struct_type<CreateMonitoredItemsResponse>(),
    &struct_type<MonitoredItemModifyRequest>(),
    &struct_type<MonitoredItemModifyResult>(),
    &struct_type<ModifyMonitoredItemsRequest>(),
    &struct_type<ModifyMonitoredItemsResponse>(),
    &struct_type<SetMonitoringModeRequest>(),
    &struct_type<SetMonitoringModeResponse>(),
    &struct_type<SetTriggeringRequest>(),
    &struct_type<SetTriggeringResponse>(),
    &struct_type<DeleteMonitoredItemsRequest>(),
    &struct_type<DeleteMonitoredItemsResponse>(),
    &struct_type<CreateSubscriptionRequest>(),
    &struct_type<CreateSubscriptionResponse>(),
    &struct_type<ModifySubscriptionRequest>(),
    &struct_type<ModifySubscriptionResponse>(),
    &struct_type<SetPublishingModeRequest>(),
    &struct_type<SetPublishingModeResponse>(),
    &struct_type<MonitoredItemNotification>(),
    &struct_type<DataChangeNotification>(),
    &struct_type<EventFieldList>(),
    &struct_type<EventNotificationList>(),
    &struct_type<StatusChangeNotification>(),
    &struct_type<NotificationMessage>(),
    &struct_type<SubscriptionAcknowledgement>(),
    &struct_type<PublishRequest>(),
    &struct_type<PublishResponse>(),
    &struct_type<RepublishRequest>(),
    &struct_type<RepublishResponse>(),
    &struct_type<TransferResult>(),
    &struct_type<TransferSubscriptionsRequest>(),
    &struct_type<TransferSubscriptionsResponse>(),
    &struct_type<DeleteSubscriptionsRequest>(),
    &struct_type<DeleteSubscriptionsResponse>(),
    &struct_type<BuildInfo>(),
    &struct_type<ServerStatusDataType>(),
    &struct_type<ServerDiagnosticsSummaryDataType>(),
    &struct_type<ServiceCounterDataType>(),
    &struct_type<SessionDiagnosticsDataType>(),
    &struct_type<SessionSecurityDiagnosticsDataType>(),
    &struct_type<SubscriptionDiagnosticsDataType>(),
    &struct_type<Argument>(),
    &struct_type<Range>(),
    &struct_type<EUInformation>(),
};

// Constructing this object sorts kTypes by binary_encoding_id. The array is not const, so the sort
// rearranges it in place; order of entries in the initializer therefore does not matter.
struct Sorted {
  Sorted() {
    std::sort(kTypes.begin(), kTypes.end(), [](const StructType* a, const StructType* b) {
      return a->binary_encoding_id < b->binary_encoding_id;
    });
  }
};

void ensure_sorted() {
  // The local static is initialised once, on the first call, and later calls wait until that
  // initialisation finishes. Code that reads kTypes without calling this first can see it
  // unsorted.
  static const Sorted sorted;
}

}  // namespace

// Returns nullptr when no registered type has the id. If two entries shared an id, lower_bound
// would return the first of them.
const StructType* find_struct_type(std::uint32_t encoding_id) {
  ensure_sorted();
  // The comparator orders a type against a bare id, so only a sorted array gives lower_bound a
  // correct answer.
  const auto it = std::lower_bound(
      kTypes.begin(), kTypes.end(), encoding_id,
      [](const StructType* t, std::uint32_t id) { return t->binary_encoding_id < id; });
  // lower_bound returns the first entry not below the id, which may hold a larger id or be end(),
  // so both cases are checked before the entry is returned.
  if (it != kTypes.end() && (*it)->binary_encoding_id == encoding_id) return *it;
  return nullptr;
}

// The span covers the whole array in ascending encoding id order, and its pointers stay valid for
// the program's life because kTypes is a namespace-scope static.
std::span<const StructType* const> registered_struct_types() {
  ensure_sorted();
  return kTypes;
}

}  // namespace opcua
