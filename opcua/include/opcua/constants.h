#pragma once

// Enumerations and bit masks of OPC UA Part 3 and Part 4 that the services use.

#include <cstdint>
#include <string_view>

namespace opcua {

// Attribute ids (Part 6, A.1).
enum class AttributeId : std::uint32_t {
  NodeId = 1,
  NodeClass = 2,
  BrowseName = 3,
  DisplayName = 4,
  Description = 5,
  WriteMask = 6,
  UserWriteMask = 7,
  IsAbstract = 8,
  Symmetric = 9,
  InverseName = 10,
  ContainsNoLoops = 11,
  EventNotifier = 12,
  Value = 13,
  DataType = 14,
  ValueRank = 15,
  ArrayDimensions = 16,
  AccessLevel = 17,
  UserAccessLevel = 18,
  MinimumSamplingInterval = 19,
  Historizing = 20,
  Executable = 21,
  UserExecutable = 22,
  DataTypeDefinition = 23,
  RolePermissions = 24,
  UserRolePermissions = 25,
  AccessRestrictions = 26,
  AccessLevelEx = 27,
};
inline constexpr std::uint32_t kMaxAttributeId = 27;

// Node classes (Part 3, 8.29); bit values, also used as masks.
enum class NodeClass : std::uint32_t {
  Unspecified = 0,
  Object = 1,
  Variable = 2,
  Method = 4,
  ObjectType = 8,
  VariableType = 16,
  ReferenceType = 32,
  DataType = 64,
  View = 128,
};

// AccessLevel / UserAccessLevel bits (Part 3, 8.57); AccessLevelEx is a
// UInt32 with the same low bits.
namespace access_level {
inline constexpr std::uint8_t CurrentRead = 0x01;
inline constexpr std::uint8_t CurrentWrite = 0x02;
inline constexpr std::uint8_t HistoryRead = 0x04;
inline constexpr std::uint8_t HistoryWrite = 0x08;
inline constexpr std::uint8_t SemanticChange = 0x10;
inline constexpr std::uint8_t StatusWrite = 0x20;
inline constexpr std::uint8_t TimestampWrite = 0x40;
}  // namespace access_level

// ValueRank values (Part 3, 5.6.2).
namespace value_rank {
inline constexpr std::int32_t ScalarOrOneDimension = -3;
inline constexpr std::int32_t Any = -2;
inline constexpr std::int32_t Scalar = -1;
inline constexpr std::int32_t OneOrMoreDimensions = 0;
inline constexpr std::int32_t OneDimension = 1;
}  // namespace value_rank

// Browse (Part 4, 5.8.2).
enum class BrowseDirection : std::uint32_t { Forward = 0, Inverse = 1, Both = 2, Invalid = 3 };

namespace browse_result_mask {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t ReferenceTypeId = 1;
inline constexpr std::uint32_t IsForward = 2;
inline constexpr std::uint32_t NodeClass = 4;
inline constexpr std::uint32_t BrowseName = 8;
inline constexpr std::uint32_t DisplayName = 16;
inline constexpr std::uint32_t TypeDefinition = 32;
inline constexpr std::uint32_t All = 63;
}  // namespace browse_result_mask

// Part 4, 7.40.
enum class TimestampsToReturn : std::uint32_t {
  Source = 0,
  Server = 1,
  Both = 2,
  Neither = 3,
  Invalid = 4,
};

// Part 4, 7.23.
enum class MonitoringMode : std::uint32_t { Disabled = 0, Sampling = 1, Reporting = 2 };

// Part 4, 7.20.
enum class MessageSecurityMode : std::uint32_t {
  Invalid = 0,
  None = 1,
  Sign = 2,
  SignAndEncrypt = 3,
};
// "None", "Sign", "SignAndEncrypt"; "Invalid" for anything else.
std::string_view message_security_mode_name(MessageSecurityMode mode);

// Part 4, 7.44 / 7.42.
enum class UserTokenType : std::uint32_t {
  Anonymous = 0,
  UserName = 1,
  Certificate = 2,
  IssuedToken = 3,
};

// Part 4, 7.2.
enum class ApplicationType : std::uint32_t {
  Server = 0,
  Client = 1,
  ClientAndServer = 2,
  DiscoveryServer = 3,
};

// Part 4, 5.5.2.
enum class SecurityTokenRequestType : std::uint32_t { Issue = 0, Renew = 1 };

// Part 4, 7.10 (DataChangeTrigger) and 7.17.2 (DeadbandType).
enum class DataChangeTrigger : std::uint32_t {
  Status = 0,
  StatusValue = 1,
  StatusValueTimestamp = 2,
};
enum class DeadbandType : std::uint32_t { None = 0, Absolute = 1, Percent = 2 };

// ServerState (Part 5, 12.6).
enum class ServerState : std::uint32_t {
  Running = 0,
  Failed = 1,
  NoConfiguration = 2,
  Suspended = 3,
  Shutdown = 4,
  Test = 5,
  CommunicationFault = 6,
  Unknown = 7,
};

}  // namespace opcua
