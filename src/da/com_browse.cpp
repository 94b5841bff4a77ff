// Browsing a DA server's address space through IOPCBrowseServerAddressSpace.
// The browse position is state the server keeps for this connection.

#include <array>

#include <fmt/format.h>

#include "da/com.h"
#include "da/com_internal.h"
#include "platform/opcda.h"

namespace korvo {

namespace {

// Names asked of the server per IEnumString::Next call.
constexpr ULONG kNamesPerCall = 256;
// UP steps tried when the server cannot jump to its root.
constexpr int kMaxUpSteps = 64;

}  // namespace

// Fetches the browse interface lazily and caches it in browser_, so every browse call shares one
// reference. Without a server it gives not_connected, and a failed query leaves browser_ empty so
// the next call asks again.
DaResult<IOPCBrowseServerAddressSpace*> ComDaSource::browser_interface() {
  if (browser_) return browser_.get();
  if (!server_) return DaError::not_connected();
  auto [hr, browser] =
      server_.query<IOPCBrowseServerAddressSpace>(IID_IOPCBrowseServerAddressSpace);
  if (FAILED(hr)) return com_error(hr, "QueryInterface(IOPCBrowseServerAddressSpace)");
  browser_ = std::move(browser);
  return browser_.get();
}

// The answer is cached in organization_ after the first success (true means a flat namespace), so
// the server is asked again only after a failure.
DaResult<bool> ComDaSource::query_organization() {
  if (organization_) return *organization_;
  auto browser = browser_interface();
  if (!browser) return std::move(browser).error();
  // If the call succeeds without writing the out-parameter, the space counts as hierarchical.
  OPCNAMESPACETYPE type = OPC_NS_HIERARCHIAL;
  const HRESULT hr = (*browser)->QueryOrganization(&type);
  if (FAILED(hr)) return com_error(hr, "IOPCBrowseServerAddressSpace::QueryOrganization");
  organization_ = type == OPC_NS_FLAT;
  return *organization_;
}

// Errors are ignored: first a direct jump with an empty name, then at most kMaxUpSteps (64) UP
// moves. A server nested deeper than that stops where the steps run out, without any report.
void ComDaSource::goto_true_root(IOPCBrowseServerAddressSpace* browser) {
  if (SUCCEEDED(browser->ChangeBrowsePosition(OPC_BROWSE_TO, PLATFORM_WTEXT("")))) return;
  // Servers that cannot jump to the root are walked up; the failing step
  // means the root is reached.
  for (int i = 0; i < kMaxUpSteps; ++i) {
    if (FAILED(browser->ChangeBrowsePosition(OPC_BROWSE_UP, PLATFORM_WTEXT("")))) return;
  }
}

// The text is converted to a wide string, and a failure becomes a Com error labelled with
// `context`. browse_down, browse_up and the walk in browse_to_root all go through here.
DaResult<void> ComDaSource::change_position(OPCBROWSEDIRECTION direction, std::string_view text,
                                            std::string context) {
  auto browser = browser_interface();
  if (!browser) return std::move(browser).error();
  const platform::wstring wide_text = com_detail::wide(text);
  const HRESULT hr = (*browser)->ChangeBrowsePosition(direction, wide_text.c_str());
  if (FAILED(hr)) return com_error(hr, std::move(context));
  return {};
}

// For a hierarchical space, moves to the true root, then to the trimmed browse_root if one is
// configured. A single BROWSE_TO is tried first; otherwise the root is split on flat_separator and
// descended name by name, e.g. "Plant.Line1" with "." gives DOWN "Plant" then DOWN "Line1". The
// first failing step returns its error and leaves the position partway down.
DaResult<void> ComDaSource::browse_to_root() {
  auto flat = query_organization();
  if (!flat) return std::move(flat).error();
  if (*flat) return {};  // a flat space has no position
  auto found = browser_interface();
  if (!found) return std::move(found).error();
  IOPCBrowseServerAddressSpace* browser = *found;
  goto_true_root(browser);

  const std::string root(trim_space(config_.browse_root));
  if (root.empty()) return {};
  const platform::wstring wide_root = com_detail::wide(root);
  if (SUCCEEDED(browser->ChangeBrowsePosition(OPC_BROWSE_TO, wide_root.c_str()))) return {};

  // The server cannot jump there in one step: walk down branch by branch.
  goto_true_root(browser);
  std::vector<std::string> names;
  const std::string& sep = config_.flat_separator;
  // Without a separator the whole root is one branch name. Adjacent separators yield empty names,
  // which are passed down unchanged.
  if (sep.empty()) {
    names.push_back(root);
  } else {
    std::size_t from = 0;
    for (std::size_t at; (at = root.find(sep, from)) != std::string::npos; from = at + sep.size()) {
      names.push_back(root.substr(from, at - from));
    }
    names.push_back(root.substr(from));
  }
  for (const auto& name : names) {
    auto r = change_position(OPC_BROWSE_DOWN, name,
                             fmt::format("ChangeBrowsePosition(DOWN, '{}')", name));
    if (!r) return r;
  }
  return {};
}

DaResult<void> ComDaSource::browse_down(std::string_view branch) {
  return change_position(OPC_BROWSE_DOWN, branch,
                         fmt::format("ChangeBrowsePosition(DOWN, '{}')", branch));
}

DaResult<void> ComDaSource::browse_up() {
  return change_position(OPC_BROWSE_UP, "", "ChangeBrowsePosition(UP)");
}

// Lists the names of the given type at the current position that match the filter. E_POINTER, or a
// success without an enumerator, gives an empty list.
DaResult<std::vector<std::string>> ComDaSource::browse_names(IOPCBrowseServerAddressSpace* browser,
                                                             OPCBROWSETYPE type,
                                                             std::string_view filter) {
  const platform::wstring wide_filter = com_detail::wide(filter);
  ComRef<IEnumString> names;
  const HRESULT hr = browser->BrowseOPCItemIDs(type, wide_filter.c_str(), VT_EMPTY, 0, names.put());
  if (hr == E_POINTER || (SUCCEEDED(hr) && !names)) return std::vector<std::string>{};
  if (FAILED(hr)) return com_error(hr, "IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");

  std::vector<std::string> out;
  for (;;) {
    // The slots start as null, so freeing the ones the server left unused is harmless.
    std::array<LPOLESTR, kNamesPerCall> batch{};
    ULONG fetched = 0;
    const HRESULT next = names->Next(kNamesPerCall, batch.data(), &fetched);
    // Only the array's slots can be read, whatever count the server reports.
    const ULONG usable = std::min(fetched, kNamesPerCall);
    if (SUCCEEDED(next)) {
      for (ULONG i = 0; i < usable; ++i) out.push_back(platform::to_utf8(batch[i]));
    }
    // Every string the server put into the array is ours to free.
    for (LPOLESTR s : batch) CoTaskMemFree(s);
    if (FAILED(next)) return com_error(next, "IEnumString::Next");
    // S_FALSE means the enumerator ran out. Stopping on zero fetched names as well keeps a server
    // that keeps returning S_OK with nothing from looping forever.
    if (next == S_FALSE || fetched == 0) break;
  }
  return out;
}

// take_string frees the server's string even when the call failed. A failure or an empty ID gives
// nullopt, and browse_children then falls back to the plain name.
std::optional<std::string> ComDaSource::item_id_of(IOPCBrowseServerAddressSpace* browser,
                                                   const std::string& name) {
  platform::wstring wide_name = com_detail::wide(name);
  LPWSTR raw = nullptr;
  const HRESULT hr = browser->GetItemID(wide_name.data(), &raw);
  std::string id = com_detail::take_string(raw);
  if (FAILED(hr) || id.empty()) return std::nullopt;
  return id;
}

// Leaves are listed with OPC_FLAT in a flat space and OPC_LEAF otherwise, filtered by leaf_filter.
// Branches are listed only in a hierarchical space and are unfiltered.
DaResult<DaBrowseResult> ComDaSource::browse_children() {
  auto flat = query_organization();
  if (!flat) return std::move(flat).error();
  auto found = browser_interface();
  if (!found) return std::move(found).error();
  IOPCBrowseServerAddressSpace* browser = *found;

  // Each name costs one GetItemID call to the server.
  auto entries = [&](std::vector<std::string> names) {
    std::vector<DaBrowseEntry> out;
    out.reserve(names.size());
    for (auto& name : names) {
      std::string id = item_id_of(browser, name).value_or(name);
      out.push_back(DaBrowseEntry{std::move(name), std::move(id)});
    }
    return out;
  };

  DaBrowseResult result;
  auto leaves = browse_names(browser, *flat ? OPC_FLAT : OPC_LEAF, config_.leaf_filter);
  if (!leaves) return std::move(leaves).error();
  result.leaves = entries(std::move(*leaves));
  if (!*flat) {
    auto branches = browse_names(browser, OPC_BRANCH, "");
    if (!branches) return std::move(branches).error();
    result.branches = entries(std::move(*branches));
  }
  return result;
}

}  // namespace korvo
