#pragma once

// The OPC DA client over COM: a DaSource that talks to a real OPC DA server
// (locally, or on another machine through DCOM) with synchronous calls only,
// plus the COM helpers the server list shares with it. Everything here
// belongs to the thread that built it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "da/source.h"
#include "platform/opcda.h"

namespace korvo {

// An owned COM interface reference, released when dropped.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over one reference.
  explicit ComRef(T* p) : p_(p) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  // Gives the reference up to the caller.
  T* detach() { return std::exchange(p_, nullptr); }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases the current reference first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  // Asks for another interface; failure (or a success without an object,
  // given as E_POINTER) is the HRESULT.
  template <class U>
  std::pair<HRESULT, ComRef<U>> query(REFIID iid) const {
    ComRef<U> out;
    HRESULT hr = p_->QueryInterface(iid, out.put_void());
    if (SUCCEEDED(hr) && !out) hr = E_POINTER;
    if (FAILED(hr)) out = ComRef<U>();
    return {hr, std::move(out)};
  }

 private:
  T* p_ = nullptr;
};

// ---- COM helpers shared by the client and the server list ----

// Initialises COM for the calling thread in the multithreaded apartment.
// True when this call initialised COM and the caller must undo it; false when
// the thread already lives in another apartment (COM is usable there).
DaResult<bool> com_init();

// The operating system's text for an HRESULT, trailing white space removed;
// empty when there is none.
std::string system_message(HRESULT hr);

// Drops the thread's COM error information, so that a failure of the next
// call is never described by an earlier one.
void clear_error_info();

// The description of a failed call: the COM error information the call left
// for the thread (consumed), else the system message of its HRESULT.
std::string failure_description(HRESULT hr);

// A Com error from a failed COM call, described without asking the server.
DaError hresult_error(HRESULT hr, std::string context);

// The advice added to a failed class lookup or creation: the registration
// hint for classes unknown to this build's bitness, else the general one.
std::string connection_hint(HRESULT hr);

// A description followed by a hint, with one full stop between them (system
// messages end in one already); an empty description gives the hint alone.
std::string with_hint(std::string_view description, std::string_view hint);

// The configured CLSID text ("{...}" and blanks allowed) as a CLSID.
DaResult<CLSID> parse_clsid(std::string_view text);

// CLSID in registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string clsid_text(const CLSID& clsid);

// Creates a COM object locally, or on `host` when that is given and not
// blank, and returns the asked interface.
DaResult<ComRef<IUnknown>> create_instance(const CLSID& clsid,
                                           const std::optional<std::string>& host, REFIID iid);

// The interface pointer create_instance returned for `iid`, as its type.
template <class T>
ComRef<T> interface_cast(ComRef<IUnknown>&& object) {
  return ComRef<T>(static_cast<T*>(object.detach()));
}

// ---- the client ----

class ComDaSource final : public DaSource {
 public:
  explicit ComDaSource(DaConfig config);
  ~ComDaSource() override;

  std::string describe() const override;
  DaResult<void> connect() override;
  void disconnect() override;
  bool is_connected() const override { return static_cast<bool>(server_); }
  DaResult<DaServerStatus> get_status() override;
  DaResult<bool> query_organization() override;
  DaResult<void> browse_to_root() override;
  DaResult<void> browse_down(std::string_view branch) override;
  DaResult<void> browse_up() override;
  DaResult<DaBrowseResult> browse_children() override;
  DaResult<GroupHandle> add_group(std::string_view name, std::uint32_t update_rate_ms) override;
  DaResult<void> remove_group(GroupHandle group) override;
  DaResult<DaItemResults> add_items(GroupHandle group, std::span<const std::string> item_ids,
                                    bool active) override;
  DaResult<void> remove_items(GroupHandle group, std::span<const DaServerHandle> handles) override;
  DaResult<DaReadResults> read_cache(GroupHandle group,
                                     std::span<const DaServerHandle> handles) override;
  DaResult<DaReadResults> read_device(GroupHandle group,
                                      std::span<const DaServerHandle> handles) override;
  DaResult<void> write(GroupHandle group, DaServerHandle item, VarType canonical_type,
                       const opcua::Variant& value) override;

  // A Com error whose text the connected server describes (asked once per
  // HRESULT and connection; never asked for codes of a lost connection).
  DaError com_error(HRESULT hr, std::string context);

 private:
  struct ComGroup {
    ComRef<IOPCItemMgt> item_mgt;
    ComRef<IOPCSyncIO> sync_io;
    OPCHANDLE server_handle = 0;
  };

  DaResult<ComGroup*> find_group(GroupHandle group);
  DaResult<DaReadResults> read_items(GroupHandle group, std::span<const DaServerHandle> handles,
                                     OPCDATASOURCE source);
  DaResult<IOPCBrowseServerAddressSpace*> browser_interface();
  void goto_true_root(IOPCBrowseServerAddressSpace* browser);
  DaResult<std::vector<std::string>> browse_names(IOPCBrowseServerAddressSpace* browser,
                                                  OPCBROWSETYPE type, std::string_view filter);
  std::optional<std::string> item_id_of(IOPCBrowseServerAddressSpace* browser,
                                        const std::string& name);
  DaResult<void> change_position(OPCBROWSEDIRECTION direction, std::string_view text,
                                 std::string context);

  DaConfig config_;
  std::map<GroupHandle, ComGroup> groups_;
  ComRef<IOPCServer> server_;
  ComRef<IOPCBrowseServerAddressSpace> browser_;
  GroupHandle next_group_handle_ = 1;
  bool com_initialised_ = false;
  bool com_owned_ = false;
  std::optional<bool> organization_;
  std::map<HRESULT, std::string> error_texts_;  // of the current connection
};

// The factory of the COM client: builds an unconnected ComDaSource over a
// copy of the configuration on the thread that calls it.
DaSourceFactory make_com_source(DaConfig config);

}  // namespace korvo
