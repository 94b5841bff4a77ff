// The test library's scriptable OPCEnum: a server list whose answers and
// faults the test sets. Registering the OPCEnum class in the class registry
// file with this library as its server replaces the built-in one.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/opcda.h"
#include "platform/text.h"

namespace testda {

struct ServerListEntry {
  CLSID clsid{};
  std::optional<platform::wstring> progid, user_type, vi_progid;  // none: a null string
  std::vector<CATID> categories;
  HRESULT details_error = S_OK;  // GetClassDetails fails with this
};

struct ServerListState {
  std::vector<ServerListEntry> entries;
  HRESULT enum_error = S_OK;                 // EnumClassesOfCategories fails ...
  std::optional<CATID> enum_error_category;  // ... for this category only (none: all)
  bool null_enumerator = false;              // succeeds without an enumerator
  HRESULT next_error = S_OK;                 // IOPCEnumGUID::Next fails with this ...
  int next_error_after = 0;                  // ... after this many successful calls
  bool s_false_with_items = false;           // Next answers S_FALSE while it still returns items
  std::vector<CATID> enum_calls;             // categories asked, in order
  std::vector<CLSID> details_calls;
};

// Runs f(ServerListState&) under the list's lock.
std::mutex& server_list_mutex();
ServerListState& server_list_state();
template <typename F>
auto edit_server_list(F&& f) {
  std::lock_guard lock(server_list_mutex());
  return f(server_list_state());
}

}  // namespace testda
