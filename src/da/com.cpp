/*
 * Wraps a classic OPC DA server reached through COM. connect initialises COM once per object,
 * takes the CLSID from da.clsid or the ProgID, creates the IOPCServer locally or on a host, and
 * sets the client name. Groups are stored in groups_ under client handles together with their
 * IOPCItemMgt and IOPCSyncIO interfaces, and add_items, remove_items, the reads and write act on
 * them in chunks. COM failures become DaErrors whose text comes from the server's GetErrorString,
 * cached per HRESULT for the connection, or else from the system message.
 */
#include "da/com.h"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "da/com_internal.h"
#include "da/conversion.h"
#include "log/logging.h"
#include "platform/text.h"

namespace korvo {

namespace {

constexpr std::string_view kTarget = "korvo::da::com";

// GetErrorString is asked in US English.
constexpr LCID kErrorLocale = 1033;

// The HRESULTs that mean the server (or the way to it) is gone. Asking such a
// server for an error text would only block until the DCOM time-out.
bool means_lost_connection(HRESULT hr) {
  // Casting to unsigned lets the case labels be written as unsigned hex.
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x80004005u:  // E_FAIL
    case 0x8007000Eu:  // E_OUTOFMEMORY
    case 0x80010007u:  // RPC_E_SERVER_DIED
    case 0x80010012u:  // RPC_E_SERVER_DIED_DNE
    case 0x80010105u:  // RPC_E_SERVERFAULT
    case 0x80010108u:  // RPC_E_DISCONNECTED
    case 0x800706BAu:  // RPC_S_SERVER_UNAVAILABLE
    case 0x800706BEu:  // RPC_S_CALL_FAILED
    case 0x800706BFu:  // RPC_S_CALL_FAILED_DNE
      return true;
    default:
      return false;
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Callers pass only characters already checked by is_hex, and at most eight digits, which fit 32
// bits.
std::uint64_t hex_number(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) v = (v << 4) | hex_value(c);
  return v;
}

// FILETIME read as a signed 64-bit tick count.
std::int64_t filetime_ticks(const FILETIME& t) {
  // Joins the high and low halves. The signed cast makes a value with its top bit set negative,
  // and read_items treats a negative value as having no timestamp.
  const std::uint64_t v = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                          static_cast<std::uint64_t>(t.dwLowDateTime);
  return static_cast<std::int64_t>(v);
}

}  // namespace

// ---- shared helpers ----

namespace com_detail {

// Recognises ASCII white space only, unlike trim_space.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

platform::wstring wide(std::string_view utf8) {
  return platform::to_wide(utf8);
}

// Takes ownership: the COM-allocated string is freed after copying, so the caller must not free it
// again. Null gives an empty string.
std::string take_string(WCHAR* s) {
  if (s == nullptr) return {};
  std::string out = platform::to_utf8(s);
  CoTaskMemFree(s);
  return out;
}

}  // namespace com_detail

// Returns true when this call initialised COM, and false when the thread already uses another
// apartment mode. In that case the call failed, so no CoUninitialize may be paired with it.
DaResult<bool> com_init() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr == RPC_E_CHANGED_MODE) return false;
  if (FAILED(hr))
    return DaError::com(static_cast<std::int32_t>(hr), "CoInitializeEx", system_message(hr));
  return true;
}

std::string system_message(HRESULT hr) {
  std::array<WCHAR, 2048> buffer{};
  // With these flags no arguments are filled in, and the returned count excludes the terminating
  // null.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), nullptr);
  if (n == 0) return {};
  const std::string text = platform::to_utf8(
      platform::wstring_view(buffer.data(), std::min<std::size_t>(n, buffer.size())));
  // System messages end in a line break, which is trimmed here.
  return std::string(com_detail::trim_end(text));
}

void clear_error_info() {
  // Clears the thread's error object so that a later GetErrorInfo cannot pick up a stale one.
  SetErrorInfo(0, nullptr);
}

// Prefers the description that the failing call left in IErrorInfo, which ComRef releases. When
// that is absent or blank, the system message is used.
std::string failure_description(HRESULT hr) {
  IErrorInfo* raw = nullptr;
  if (GetErrorInfo(0, &raw) == S_OK && raw != nullptr) {
    ComRef<IErrorInfo> info(raw);
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
      const std::string text =
          platform::to_utf8(platform::wstring_view(description, SysStringLen(description)));
      SysFreeString(description);
      const std::string_view trimmed = com_detail::trim_end(text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return system_message(hr);
}

DaError hresult_error(HRESULT hr, std::string context) {
  return DaError::com(static_cast<std::int32_t>(hr), std::move(context), failure_description(hr));
}

std::string connection_hint(HRESULT hr) {
  const bool not_registered = hr == REGDB_E_CLASSNOTREG || hr == CO_E_CLASSSTRING;
  // The 64-bit hint applies only to the not-registered codes in a 64-bit process.
  if (not_registered && sizeof(void*) == 8) {
    return "The OPC class is not registered for 64-bit callers. DeltaV and most classic OPC "
           "servers are 32-bit and register only in the 32-bit view; run the 32-bit korvo (the "
           "x86 Windows build, made by scripts/winbuild x86), or install the 64-bit OPC Core "
           "Components.";
  }
  return "Is the OPC server (and the OPC Core Components) installed on this machine?";
}

std::string with_hint(std::string_view description, std::string_view hint) {
  if (description.empty()) return std::string(hint);
  // Joins with a period unless the description already ends in one: "Access denied" becomes
  // "Access denied. " followed by the hint.
  return fmt::format("{}{} {}", description, description.ends_with('.') ? "" : ".", hint);
}

DaResult<CLSID> parse_clsid(std::string_view text) {
  // Any number of braces may surround 36 characters with dashes at 8, 13, 18 and 23. For
  // "{12345678-9ABC-DEF0-1234-56789ABCDEF0}", Data1 is 0x12345678, Data2 is 0x9ABC, Data3 is
  // 0xDEF0, and Data4 holds the bytes 12 34 56 78 9A BC DE F0.
  std::string_view s = trim_space(text);
  while (!s.empty() && s.front() == '{') s.remove_prefix(1);
  while (!s.empty() && s.back() == '}') s.remove_suffix(1);
  bool valid = s.size() == 36;
  for (std::size_t i = 0; valid && i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    valid = dash ? s[i] == '-' : is_hex(s[i]);
  }
  // The message quotes the text as given, before trimming.
  if (!valid) return DaError::other(fmt::format("invalid CLSID '{}'", text));
  CLSID c{};
  c.Data1 = static_cast<decltype(c.Data1)>(hex_number(s.substr(0, 8)));
  c.Data2 = static_cast<decltype(c.Data2)>(hex_number(s.substr(9, 4)));
  c.Data3 = static_cast<decltype(c.Data3)>(hex_number(s.substr(14, 4)));
  c.Data4[0] = static_cast<unsigned char>(hex_number(s.substr(19, 2)));
  c.Data4[1] = static_cast<unsigned char>(hex_number(s.substr(21, 2)));
  for (int i = 0; i < 6; ++i) {
    c.Data4[2 + i] = static_cast<unsigned char>(hex_number(s.substr(24 + 2 * i, 2)));
  }
  return c;
}

// Formats the braced, uppercase form that parse_clsid accepts.
std::string clsid_text(const CLSID& c) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     static_cast<std::uint32_t>(c.Data1), c.Data2, c.Data3, c.Data4[0], c.Data4[1],
                     c.Data4[2], c.Data4[3], c.Data4[4], c.Data4[5], c.Data4[6], c.Data4[7]);
}

DaResult<ComRef<IUnknown>> create_instance(const CLSID& clsid,
                                           const std::optional<std::string>& host, REFIID iid) {
  // A blank host counts as no host and leads to the local CoCreateInstance path.
  const std::string_view name = host ? trim_space(*host) : std::string_view();
  if (!name.empty()) {
    platform::wstring wide_name = com_detail::wide(name);
    COSERVERINFO info{};
    // Points into wide_name, which must outlive the call.
    info.pwszName = wide_name.data();
    MULTI_QI qi{};
    qi.pIID = &iid;
    clear_error_info();
    const HRESULT hr = CoCreateInstanceEx(
        clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, &info, 1, &qi);
    // Adopting qi.pItf at once means the interface is released on every return below.
    ComRef<IUnknown> object(qi.pItf);
    if (FAILED(hr)) return hresult_error(hr, fmt::format("CoCreateInstanceEx on {}", name));
    // The call can succeed overall while the one requested interface fails; qi.hr holds that
    // result.
    if (FAILED(qi.hr)) {
      return DaError::com(static_cast<std::int32_t>(qi.hr),
                          fmt::format("QueryInterface on {}", name), system_message(qi.hr));
    }
    if (!object) return DaError::other("CoCreateInstanceEx returned no interface");
    ComRef<IUnknown> asked;
    clear_error_info();
    // The caller gets a fresh reference from QueryInterface, and object releases the original on
    // return.
    const HRESULT qhr = object->QueryInterface(iid, asked.put_void());
    if (FAILED(qhr) || !asked) return hresult_error(qhr, "QueryInterface");
    return asked;
  }
  ComRef<IUnknown> object;
  clear_error_info();
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, object.put_void());
  // When the call succeeds but gives no object, the error is reported with S_OK.
  if (FAILED(hr) || !object) return hresult_error(FAILED(hr) ? hr : S_OK, "CoCreateInstance");
  return object;
}

// ---- ComDaSource ----

ComDaSource::ComDaSource(DaConfig config) : config_(std::move(config)) {}

ComDaSource::~ComDaSource() {
  // disconnect first releases every interface before COM is shut down on this thread.
  disconnect();
  if (com_initialised_ && com_owned_) CoUninitialize();
}

std::string ComDaSource::describe() const {
  // A host gives "prog on host", a CLSID without a ProgID gives the CLSID, and otherwise the
  // ProgID is used.
  if (config_.host && !trim_space(*config_.host).empty()) {
    return fmt::format("{} on {}", config_.prog_id, *config_.host);
  }
  if (config_.clsid && config_.prog_id.empty()) return *config_.clsid;
  return config_.prog_id;
}

DaResult<void> ComDaSource::connect() {
  // Every connect starts from scratch, so reconnecting drops the old groups and cached texts.
  disconnect();
  if (!com_initialised_) {
    auto init = com_init();
    if (!init) return std::move(init).error();
    // Remembers whether this object owns the COM initialisation, for the destructor.
    com_owned_ = *init;
    com_initialised_ = true;
  }

  CLSID clsid{};
  // A non-blank CLSID takes priority over the ProgID.
  if (config_.clsid && !trim_space(*config_.clsid).empty()) {
    auto parsed = parse_clsid(*config_.clsid);
    if (!parsed) return std::move(parsed).error();
    clsid = *parsed;
  } else if (!trim_space(config_.prog_id).empty()) {
    const platform::wstring prog_id = com_detail::wide(config_.prog_id);
    clear_error_info();
    const HRESULT hr = CLSIDFromProgID(prog_id.c_str(), &clsid);
    if (FAILED(hr)) {
      return DaError::com(static_cast<std::int32_t>(hr),
                          fmt::format("CLSIDFromProgID('{}')", config_.prog_id),
                          with_hint(failure_description(hr), connection_hint(hr)));
    }
  } else {
    return DaError::other("no DA server configured (da.prog_id or da.clsid)");
  }

  auto created = create_instance(clsid, config_.host, IID_IOPCServer);
  if (!created) {
    DaError e = std::move(created).error();
    // Only COM errors get the registration hint appended.
    if (e.kind == DaError::Kind::Com) e.text = with_hint(e.text, connection_hint(e.hr));
    return e;
  }
  ComRef<IOPCServer> server = interface_cast<IOPCServer>(std::move(created).value());

  // IOPCCommon is optional; a failed SetClientName is only logged.
  auto [common_hr, common] = server.query<IOPCCommon>(IID_IOPCCommon);
  if (SUCCEEDED(common_hr)) {
    const platform::wstring client = com_detail::wide(config_.client_name);
    clear_error_info();
    const HRESULT hr = common->SetClientName(client.c_str());
    if (FAILED(hr)) KORVO_DEBUG(kTarget, "SetClientName failed: {}", failure_description(hr));
  }

  // server_ is set only once every step has succeeded, so a failed connect leaves the source
  // disconnected.
  server_ = std::move(server);
  KORVO_INFO(kTarget, "connected to OPC DA server {}", describe());
  return {};
}

void ComDaSource::disconnect() {
  if (server_) {
    // RemoveGroup results are ignored; groups_ is cleared regardless.
    for (auto& [handle, group] : groups_) server_->RemoveGroup(group.server_handle, TRUE);
  }
  groups_.clear();
  browser_.reset();
  organization_.reset();
  // Cached texts belong to the server they came from.
  error_texts_.clear();
  server_.reset();
}

DaError ComDaSource::com_error(HRESULT hr, std::string context) {
  // Whatever error information the failed call left is not ours to report.
  clear_error_info();
  std::string text;
  // A cached text is reused for the same HRESULT, which saves another call to the server.
  if (auto known = error_texts_.find(hr); known != error_texts_.end()) {
    text = known->second;
  } else {
    // The server is not asked when the code means the connection is lost.
    if (server_ && !means_lost_connection(hr)) {
      LPWSTR raw = nullptr;
      const HRESULT asked = server_->GetErrorString(hr, kErrorLocale, &raw);
      const std::string server_text = com_detail::take_string(raw);
      if (SUCCEEDED(asked)) text = std::string(com_detail::trim(server_text));
    }
    if (text.empty()) text = system_message(hr);
    // Texts are cached only while a server is connected.
    if (server_) error_texts_.emplace(hr, text);
  }
  return DaError::com(static_cast<std::int32_t>(hr), std::move(context), std::move(text));
}

DaResult<DaServerStatus> ComDaSource::get_status() {
  if (!server_) return DaError::not_connected();
  OPCSERVERSTATUS* raw = nullptr;
  const HRESULT hr = server_->GetStatus(&raw);
  if (FAILED(hr)) {
    // Anything handed back despite the failure is still freed.
    if (raw != nullptr) {
      CoTaskMemFree(raw->szVendorInfo);
      CoTaskMemFree(raw);
    }
    return com_error(hr, "IOPCServer::GetStatus");
  }
  if (raw == nullptr) return DaError::other("GetStatus returned null");
  DaServerStatus status;
  // take_string frees the vendor string, and the struct itself is freed afterwards.
  status.vendor_info = com_detail::take_string(raw->szVendorInfo);
  status.version =
      fmt::format("{}.{}.{}", raw->wMajorVersion, raw->wMinorVersion, raw->wBuildNumber);
  status.server_state = static_cast<std::uint32_t>(raw->dwServerState);
  status.group_count = raw->dwGroupCount;
  status.start_time = datetime_from_filetime(raw->ftStartTime);
  status.current_time = datetime_from_filetime(raw->ftCurrentTime);
  status.last_update_time = datetime_from_filetime(raw->ftLastUpdateTime);
  CoTaskMemFree(raw);
  return status;
}

DaResult<GroupHandle> ComDaSource::add_group(std::string_view name, std::uint32_t update_rate_ms) {
  if (!server_) return DaError::not_connected();
  // The counter value is also passed to AddGroup as the client group handle. It advances even when
  // AddGroup fails.
  const GroupHandle handle = next_group_handle_++;
  const platform::wstring wide_name = com_detail::wide(name);
  // AddGroup takes the deadband through a pointer, so it needs a local FLOAT.
  FLOAT deadband = config_.deadband_percent;
  OPCHANDLE server_handle = 0;
  DWORD revised = 0;
  ComRef<IUnknown> object;
  const HRESULT hr =
      server_->AddGroup(wide_name.c_str(), TRUE, update_rate_ms, handle, nullptr, &deadband, 0,
                        &server_handle, &revised, IID_IOPCItemMgt, object.put());
  if (FAILED(hr)) return com_error(hr, fmt::format("IOPCServer::AddGroup('{}')", name));

  // A group whose interfaces cannot be had is useless; it leaves the server
  // again so that retries do not pile up groups (or meet their own name).
  auto drop = [&](DaError e) {
    object.reset();
    server_->RemoveGroup(server_handle, TRUE);
    return e;
  };
  if (!object) return drop(DaError::other("AddGroup returned no interface"));
  auto [mgt_hr, item_mgt] = object.query<IOPCItemMgt>(IID_IOPCItemMgt);
  if (FAILED(mgt_hr)) return drop(com_error(mgt_hr, "QueryInterface(IOPCItemMgt)"));
  auto [sync_hr, sync_io] = object.query<IOPCSyncIO>(IID_IOPCSyncIO);
  if (FAILED(sync_hr)) {
    item_mgt.reset();
    return drop(com_error(sync_hr, "QueryInterface(IOPCSyncIO)"));
  }

  // A revised rate is only logged; the group is kept at the rate the server chose.
  if (revised != update_rate_ms) {
    KORVO_INFO(kTarget, "DA server revised group '{}' update rate from {} ms to {} ms", name,
               update_rate_ms, revised);
  }
  groups_.emplace(handle, ComGroup{std::move(item_mgt), std::move(sync_io), server_handle});
  KORVO_DEBUG(kTarget, "created DA group '{}' at {} ms", name, update_rate_ms);
  return handle;
}

DaResult<void> ComDaSource::remove_group(GroupHandle group) {
  if (!server_) return DaError::not_connected();
  auto it = groups_.find(group);
  // An unknown handle counts as success, so removing a group twice is harmless.
  if (it == groups_.end()) return {};
  const OPCHANDLE server_handle = it->second.server_handle;
  // The entry is erased before the server call, so it is gone even when RemoveGroup fails.
  groups_.erase(it);
  const HRESULT hr = server_->RemoveGroup(server_handle, TRUE);
  if (FAILED(hr)) return com_error(hr, "IOPCServer::RemoveGroup");
  return {};
}

DaResult<ComDaSource::ComGroup*> ComDaSource::find_group(GroupHandle group) {
  if (!server_) return DaError::not_connected();
  auto it = groups_.find(group);
  if (it == groups_.end()) return DaError::other(fmt::format("unknown DA group {}", group));
  return &it->second;
}

namespace {

std::size_t chunk_size(std::uint64_t configured) {
  // A configured chunk of 0 becomes 1, so the chunk loops always advance.
  return static_cast<std::size_t>(std::max<std::uint64_t>(configured, 1));
}

// Frees what AddItems handed out.
void free_add_results(OPCITEMRESULT* results, HRESULT* errors, std::size_t count) {
  if (results != nullptr) {
    // Each item's pBlob is freed before the array that holds it.
    for (std::size_t i = 0; i < count; ++i) CoTaskMemFree(results[i].pBlob);
    CoTaskMemFree(results);
  }
  CoTaskMemFree(errors);
}

// Clears and frees what Read handed out.
void free_read_results(OPCITEMSTATE* states, HRESULT* errors, std::size_t count) {
  if (states != nullptr) {
    // VariantClear releases whatever each value owns before the array is freed.
    for (std::size_t i = 0; i < count; ++i) VariantClear(&states[i].vDataValue);
    CoTaskMemFree(states);
  }
  CoTaskMemFree(errors);
}

}  // namespace

DaResult<DaItemResults> ComDaSource::add_items(GroupHandle group,
                                               std::span<const std::string> item_ids, bool active) {
  auto found = find_group(group);
  if (!found) return std::move(found).error();
  IOPCItemMgt* item_mgt = (*found)->item_mgt.get();
  const std::size_t chunk = chunk_size(config_.add_chunk);

  DaItemResults out;
  out.reserve(item_ids.size());
  // One empty access path is shared by every definition through a pointer into it.
  platform::wstring empty_path;
  for (std::size_t start = 0; start < item_ids.size(); start += chunk) {
    const auto ids = item_ids.subspan(start, std::min(chunk, item_ids.size() - start));
    std::vector<platform::wstring> wide_ids;
    wide_ids.reserve(ids.size());
    for (const auto& id : ids) wide_ids.push_back(com_detail::wide(id));
    std::vector<OPCITEMDEF> defs(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      OPCITEMDEF& d = defs[i];
      d.szAccessPath = empty_path.data();
      d.szItemID = wide_ids[i].data();
      d.bActive = active ? TRUE : FALSE;
      // hClient is the index within the chunk. Results come back in the order of defs, so entry i
      // matches ids[i].
      d.hClient = static_cast<OPCHANDLE>(i);
      d.dwBlobSize = 0;
      d.pBlob = nullptr;
      d.vtRequestedDataType = VT_EMPTY;
      d.wReserved = 0;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr =
        item_mgt->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
    // A failed call returns only the error; results gathered from earlier chunks are dropped.
    if (FAILED(hr)) {
      free_add_results(results, errors, ids.size());
      return com_error(hr, "IOPCItemMgt::AddItems");
    }
    if (results == nullptr || errors == nullptr) {
      free_add_results(results, errors, ids.size());
      return DaError::other("IOPCItemMgt::AddItems returned null arrays");
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Per-item failures become entries too, so out holds one entry per id, in order.
      if (FAILED(errors[i])) {
        out.emplace_back(com_error(errors[i], fmt::format("AddItems('{}')", ids[i])));
      } else {
        out.emplace_back(DaItemInfo{results[i].hServer, results[i].dwAccessRights,
                                    results[i].vtCanonicalDataType});
      }
    }
    free_add_results(results, errors, ids.size());
  }
  return out;
}

DaResult<void> ComDaSource::remove_items(GroupHandle group,
                                         std::span<const DaServerHandle> handles) {
  if (handles.empty()) return {};
  auto found = find_group(group);
  if (!found) return std::move(found).error();
  IOPCItemMgt* item_mgt = (*found)->item_mgt.get();
  const std::size_t chunk = chunk_size(config_.add_chunk);
  for (std::size_t start = 0; start < handles.size(); start += chunk) {
    const auto part = handles.subspan(start, std::min(chunk, handles.size() - start));
    std::vector<OPCHANDLE> list(part.begin(), part.end());
    HRESULT* errors = nullptr;
    const HRESULT hr = item_mgt->RemoveItems(static_cast<DWORD>(list.size()), list.data(), &errors);
    // Per-item errors are freed unread; only a failure of the whole call is reported.
    CoTaskMemFree(errors);
    if (FAILED(hr)) return com_error(hr, "IOPCItemMgt::RemoveItems");
  }
  return {};
}

DaResult<DaReadResults> ComDaSource::read_cache(GroupHandle group,
                                                std::span<const DaServerHandle> handles) {
  return read_items(group, handles, OPC_DS_CACHE);
}

DaResult<DaReadResults> ComDaSource::read_device(GroupHandle group,
                                                 std::span<const DaServerHandle> handles) {
  return read_items(group, handles, OPC_DS_DEVICE);
}

DaResult<DaReadResults> ComDaSource::read_items(GroupHandle group,
                                                std::span<const DaServerHandle> handles,
                                                OPCDATASOURCE source) {
  // An empty request returns at once, without looking up the group.
  if (handles.empty()) return DaReadResults{};
  auto found = find_group(group);
  if (!found) return std::move(found).error();
  IOPCSyncIO* sync_io = (*found)->sync_io.get();
  const std::size_t chunk = chunk_size(config_.read_chunk);

  DaReadResults out;
  out.reserve(handles.size());
  for (std::size_t start = 0; start < handles.size(); start += chunk) {
    const auto part = handles.subspan(start, std::min(chunk, handles.size() - start));
    std::vector<OPCHANDLE> list(part.begin(), part.end());
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr =
        sync_io->Read(source, static_cast<DWORD>(list.size()), list.data(), &states, &errors);
    if (FAILED(hr)) {
      free_read_results(states, errors, list.size());
      return com_error(hr, "IOPCSyncIO::Read");
    }
    if (states == nullptr || errors == nullptr) {
      free_read_results(states, errors, list.size());
      return DaError::other("IOPCSyncIO::Read returned null arrays");
    }
    // One read time per chunk is used for every item whose server timestamp is missing.
    const opcua::DateTime read_time = opcua::DateTime::now();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const OPCITEMSTATE& state = states[i];
      if (FAILED(errors[i])) {
        out.emplace_back(com_error(errors[i], "read item"));
        continue;
      }
      auto value = variant_from_com(state.vDataValue);
      if (!value) {
        out.emplace_back(DaError::conversion(value.error()));
        continue;
      }
      // A tick count below 1, zero or negative when read as signed, falls back to read_time.
      const std::int64_t ticks = filetime_ticks(state.ftTimeStamp);
      out.emplace_back(DaItemState{std::move(*value),
                                   ticks >= 1 ? opcua::DateTime::from_ticks(ticks) : read_time,
                                   state.wQuality});
    }
    free_read_results(states, errors, list.size());
  }
  return out;
}

DaResult<void> ComDaSource::write(GroupHandle group, DaServerHandle item, VarType canonical_type,
                                  const opcua::Variant& value) {
  auto found = find_group(group);
  if (!found) return std::move(found).error();
  IOPCSyncIO* sync_io = (*found)->sync_io.get();
  // The value is converted to the item's canonical type before writing, and converted keeps it
  // alive through the call.
  auto converted = variant_to_com(value, canonical_type);
  if (!converted) return DaError::conversion(converted.error());
  OPCHANDLE handle = item;
  HRESULT* errors = nullptr;
  const HRESULT hr = sync_io->Write(1, &handle, &converted->get(), &errors);
  if (FAILED(hr)) {
    CoTaskMemFree(errors);
    return com_error(hr, "IOPCSyncIO::Write");
  }
  if (errors == nullptr) return DaError::other("IOPCSyncIO::Write returned null arrays");
  const HRESULT code = errors[0];
  CoTaskMemFree(errors);
  // A failure of the single item is returned through as_item_result; a failure of the whole call
  // is returned as is.
  if (FAILED(code)) return com_error(code, "write item").as_item_result();
  return {};
}

DaSourceFactory make_com_source(DaConfig config) {
  // Each call of the factory builds a new ComDaSource from its own copy of the captured config;
  // the source does not connect until connect is called.
  return DaSourceFactory([config = std::move(config)]() -> std::unique_ptr<DaSource> {
    return std::make_unique<ComDaSource>(config);
  });
}

}  // namespace korvo
