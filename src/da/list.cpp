/*
 * Lists OPC DA servers by asking the OPCEnum server list on the given host for the classes of each
 * of the three DA categories. Results are merged by CLSID text, so a class registered under
 * several categories yields one row whose labels follow the DA1, DA2, DA3 order of the loop. Each
 * row then gets its ProgID, description and version-independent ProgID from GetClassDetails. The
 * rows are stable-sorted by ProgID, so rows with equal ProgIDs keep the map's CLSID-text order.
 */
#include "da/list.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "da/com.h"
#include "da/com_internal.h"
#include "platform/opcda.h"

namespace korvo {

namespace {

// GUIDs asked of the server list per IOPCEnumGUID::Next call.
constexpr ULONG kGuidsPerCall = 32;

struct Category {
  const CATID* id;
  const char* label;
};

struct Found {
  CLSID clsid;
  std::vector<std::string> categories;
};

// Appends the classes of one category to `found`, keyed by their CLSID text.
DaResult<void> enumerate_category(IOPCServerList2* list, const Category& category,
                                  std::map<std::string, Found>& found) {
  CATID implemented = *category.id;
  ComRef<IOPCEnumGUID> classes;
  clear_error_info();
  const HRESULT hr = list->EnumClassesOfCategories(1, &implemented, 0, nullptr, classes.put());
  if (FAILED(hr)) return hresult_error(hr, "IOPCServerList2::EnumClassesOfCategories");
  if (!classes) return {};  // no enumerator: nothing registered in this category

  for (;;) {
    std::array<GUID, kGuidsPerCall> batch{};
    ULONG fetched = 0;
    clear_error_info();
    const HRESULT next = classes->Next(kGuidsPerCall, batch.data(), &fetched);
    if (FAILED(next)) return hresult_error(next, "IOPCEnumGUID::Next");
    // S_FALSE alone does not end the list: only a call that fetches nothing.
    if (fetched == 0) break;
    // The min keeps the loop inside batch even if the server reports more than it was asked for.
    for (ULONG i = 0; i < std::min(fetched, kGuidsPerCall); ++i) {
      // try_emplace keeps the first entry for a CLSID; later categories only append their label to
      // it.
      auto [it, added] = found.try_emplace(clsid_text(batch[i]), Found{batch[i], {}});
      it->second.categories.emplace_back(category.label);
    }
  }
  return {};
}

}  // namespace

DaResult<std::vector<DaServerInfo>> list_servers(const std::optional<std::string>& host) {
  auto init = com_init();
  if (!init) return std::move(init).error();

  auto created = create_instance(CLSID_OPCServerList, host, IID_IOPCServerList2);
  if (!created) {
    DaError e = std::move(created).error();
    // Only COM failures get the OPCEnum tag and a connection hint; other kinds pass through
    // unchanged.
    if (e.kind == DaError::Kind::Com) {
      e.context = fmt::format("{} (OPCEnum)", e.context);
      e.text = with_hint(e.text, connection_hint(e.hr));
    }
    return e;
  }
  ComRef<IOPCServerList2> list = interface_cast<IOPCServerList2>(std::move(created).value());

  const Category categories[] = {
      {&CATID_OPCDAServer10, "DA1"}, {&CATID_OPCDAServer20, "DA2"}, {&CATID_OPCDAServer30, "DA3"}};
  std::map<std::string, Found> found;
  for (const auto& category : categories) {
    if (auto r = enumerate_category(list.get(), category, found); !r) return std::move(r).error();
  }

  std::vector<DaServerInfo> rows;
  rows.reserve(found.size());
  for (auto& [text, entry] : found) {
    LPOLESTR prog_id = nullptr;
    LPOLESTR user_type = nullptr;
    LPOLESTR vi_prog_id = nullptr;
    const HRESULT hr = list->GetClassDetails(entry.clsid, &prog_id, &user_type, &vi_prog_id);
    DaServerInfo row;
    row.clsid = text;
    // The three strings are taken whether or not the call failed; on failure they are dropped and
    // the row keeps empty text fields alongside its CLSID and categories.
    std::string p = com_detail::take_string(prog_id);
    std::string u = com_detail::take_string(user_type);
    std::string v = com_detail::take_string(vi_prog_id);
    if (SUCCEEDED(hr)) {
      row.prog_id = std::move(p);
      row.description = std::move(u);
      row.version_independent_prog_id = std::move(v);
    }
    row.categories = std::move(entry.categories);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const DaServerInfo& a, const DaServerInfo& b) {
    return a.prog_id < b.prog_id;
  });
  return rows;
}

}  // namespace korvo
