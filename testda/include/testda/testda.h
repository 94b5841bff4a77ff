// A scriptable in-process OPC DA server for tests and demonstrations. One
// `Device` is one simulated server process: its address space, device
// values, fault rules and kill/restart generation are shared by every server
// object created through its class factory; groups, the browse position and
// the client name belong to each server object (connection), as on a real
// server. Every method is callable from any thread (one mutex guards the
// shared state); nothing runs in the background.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opcda.h"
#include "platform/text.h"

namespace testda {

using platform::wstring;

// An owned VARIANT (cleared on destruction, deep-copied).
class Value {
 public:
  Value() { VariantInit(&v_); }
  Value(const Value& o) : Value() { copy(v_, o.v_); }
  Value& operator=(const Value& o) {
    if (this != &o) copy(v_, o.v_);
    return *this;
  }
  // VariantCopy; some Windows headers declare its source without const.
  static HRESULT copy(VARIANT& dest, const VARIANT& src) {
    return VariantCopy(&dest, const_cast<VARIANT*>(&src));
  }
  ~Value() { VariantClear(&v_); }

  // Takes ownership of `v` (which is left VT_EMPTY).
  static Value adopt(VARIANT& v);
  static Value copy_of(const VARIANT& v);
  static Value i4(LONG x);
  static Value r4(float x);
  static Value r8(double x);
  static Value boolean(bool x);
  static Value text(std::string_view utf8);

  VARIANT& get() { return v_; }
  const VARIANT& get() const { return v_; }
  VARTYPE vt() const { return v_.vt; }

 private:
  VARIANT v_;
};

struct Leaf {
  wstring name;     // browse name
  wstring item_id;  // fully qualified id
  VARTYPE canonical = VT_R8;
  DWORD rights = OPC_READABLE | OPC_WRITEABLE;
  Value value;
  WORD quality = OPC_QUALITY_GOOD;
  std::optional<std::int64_t> timestamp;  // FILETIME ticks; none: the clock at read/update
  // Per-item behaviour.
  HRESULT add_error = S_OK;        // AddItems result for this item
  HRESULT refuse_active = S_OK;    // AddItems failure when added active into an active group
  HRESULT device_error = S_OK;     // per-item code of device reads
  HRESULT cache_error = S_OK;      // per-item code of cache reads
  bool cache_never_fills = false;  // an active item stays "waiting for initial data"
  HRESULT write_result = S_OK;     // forced write code (OPC_E_RANGE, OPC_S_CLAMP, ...)
  bool blob = false;               // AddItems hands out a blob the client must free
};

struct Branch {
  wstring name;
  wstring item_id;               // what GetItemID answers for the branch
  HRESULT item_id_error = S_OK;  // GetItemID fails with this
  HRESULT enter_error = S_OK;    // ChangeBrowsePosition DOWN into it fails with this
  std::vector<Branch> branches;
  std::vector<Leaf> leaves;
};

// Address-space presets. "plant": a hierarchical plant (Plant.Area1.Pump1.PV,
// ...) with a folder of every value kind (Plant.Values.*), folders of 300,
// 301 and 600 leaves, a deep chain, an empty folder and names holding "/"
// and ".". The flat preset is the same items in a flat space.
Branch plant_tree();

// The texts the server gives for the OPC result codes.
std::map<HRESULT, wstring> opc_error_texts();

// Which method a rule applies to: "CreateInstance", "AddGroup", "RemoveGroup",
// "GetStatus", "GetErrorString", "SetClientName", "AddItems", "RemoveItems",
// "Read", "Write", "QueryOrganization", "ChangeBrowsePosition",
// "BrowseOPCItemIDs", "GetItemID", "EnumString.Next".
struct Rule {
  enum class Shape {
    fail,          // return hr, outputs null
    null_out,      // return hr (normally S_OK) with null outputs
    null_results,  // AddItems/Read: the call's result, the results/values array null
    null_errors,   // AddItems/Read/Write: the call's result, the errors array null
  };
  std::string method;
  HRESULT hr = E_FAIL;
  Shape shape = Shape::fail;
  std::optional<wstring> group;         // only calls on or creating this group
  std::optional<OPCDATASOURCE> source;  // only reads from this source
  int skip = 0;                         // matching calls let through first
  int times = -1;                       // how often it fires; -1: always
  wstring error_info;                   // set as the thread's error info when it fires

  static Rule failing(std::string method, HRESULT hr) {
    Rule r;
    r.method = std::move(method);
    r.hr = hr;
    return r;
  }
  static Rule without_output(std::string method, HRESULT hr = S_OK) {
    Rule r = failing(std::move(method), hr);
    r.shape = Shape::null_out;
    return r;
  }
  // The call works but hands back one of its two arrays as null.
  static Rule dropping(std::string method, Shape which) {
    Rule r = failing(std::move(method), S_OK);
    r.shape = which;
    return r;
  }
  Rule& on_group(std::string_view name) {
    group = platform::to_wide(name);
    return *this;
  }
  Rule& from(OPCDATASOURCE s) {
    source = s;
    return *this;
  }
  Rule& after(int calls) {
    skip = calls;
    return *this;
  }
  Rule& only(int count) {
    times = count;
    return *this;
  }
  Rule& with_error_info(std::string_view text) {
    error_info = platform::to_wide(text);
    return *this;
  }
};

// Records of calls, for assertions.
struct AddGroupCall {
  wstring name;
  BOOL active;
  DWORD rate;
  OPCHANDLE client_handle;
  bool time_bias_given;
  std::optional<float> deadband;
  DWORD lcid;
  IID riid;
};
struct ItemDefRecord {
  wstring access_path;
  wstring item_id;
  BOOL active;
  OPCHANDLE client_handle;
  DWORD blob_size;
  bool blob_given;
  VARTYPE requested_type;
};
struct AddItemsCall {
  wstring group;
  std::vector<ItemDefRecord> items;
};
struct HandlesCall {  // RemoveItems, Read
  wstring group;
  OPCDATASOURCE source;  // Read only
  std::vector<OPCHANDLE> handles;
};
struct WriteCall {
  wstring group;
  std::vector<OPCHANDLE> handles;
  std::vector<Value> values;
};
struct BrowseCall {  // ChangeBrowsePosition (kind = direction) or BrowseOPCItemIDs (kind = type)
  int kind;
  wstring text;
  VARTYPE vt_filter;
  DWORD rights_filter;
};

struct Status {
  OPCSERVERSTATE state = OPC_STATUS_RUNNING;
  std::optional<wstring> vendor = platform::to_wide("korvo test DA server");
  WORD major = 3, minor = 0, build = 7;
  std::int64_t start_time = 133000000000000000;  // FILETIME ticks
  std::optional<std::int64_t> current_time;      // none: the clock
  std::int64_t last_update_time = 0;
};

struct State {
  // Address space.
  Branch root;
  bool flat = false;                  // OPC_NS_FLAT space
  std::optional<int> organization;    // answer of QueryOrganization, if not the natural one
  HRESULT down_error = E_INVALIDARG;  // DOWN to an unknown name or a leaf
  bool up_at_root_succeeds = false;
  bool to_root_refused = false;        // BROWSE_TO "" refused
  bool to_path_refused = false;        // BROWSE_TO a path refused
  HRESULT flat_browse_error = E_FAIL;  // every ChangeBrowsePosition in a flat space

  // Groups and items.
  DWORD min_rate = 0;   // faster requests are revised up (OPC_S_UNSUPPORTEDRATE)
  int group_limit = 0;  // groups per connection; 0: no limit
  HRESULT group_limit_error = E_ACCESSDENIED;
  WORD initial_cache_quality = OPC_QUALITY_WAITING_FOR_INITIAL_DATA;
  std::set<std::string>
      server_missing;                 // "IOPCServer", "IOPCCommon", "IOPCBrowseServerAddressSpace"
  std::set<std::string> server_null;  // same names: QueryInterface succeeds without object
  std::set<std::string> group_missing;     // "IOPCItemMgt", "IOPCSyncIO"
  int device_delay_ms = 0;                 // each device read sleeps this long (slow device)
  std::function<void()> device_read_hook;  // called (unlocked) before each device read

  // Errors and status.
  // GetErrorString texts (initially the OPC codes' texts); others from the system.
  std::map<HRESULT, wstring> error_texts = opc_error_texts();
  std::set<LCID> locales = {0, 1033};  // accepted by GetErrorString
  Status status;
  std::function<std::int64_t()> clock;  // FILETIME ticks; default: system time

  // Faults.
  std::vector<Rule> rules;
  bool check_threads = false;  // count calls on another thread than the creator's
  HRESULT create_down_error = CO_E_SERVER_EXEC_FAILURE;
  int die_after_calls = -1;  // kill after this many more method calls
  HRESULT die_error = RPC_E_DISCONNECTED;
  int restart_after_ms = -1;  // while down, a creation this long after death restarts

  // Observations.
  std::map<std::string, int> calls;  // per method
  std::vector<AddGroupCall> add_groups;
  std::vector<std::pair<OPCHANDLE, BOOL>> remove_groups;
  std::vector<AddItemsCall> add_items;
  std::vector<HandlesCall> remove_items;
  std::vector<HandlesCall> reads;
  std::vector<WriteCall> writes;
  std::vector<BrowseCall> position_changes;
  std::vector<BrowseCall> id_browses;
  bool record_browses = true;  // off: the two lists above stay as they are (long walks)
  std::vector<std::pair<HRESULT, LCID>> error_string_calls;
  std::vector<wstring> client_names;
  int thread_violations = 0;
  int live_connections = 0;
  int live_groups = 0;  // group objects not yet destroyed

  // Kill/restart (read only; use Device::kill / restart).
  int generation = 1;
  bool down = false;
  HRESULT loss_error = S_OK;  // what objects of the current generation answer while down
  HRESULT stale_error = RPC_E_DISCONNECTED;  // what objects of older generations answer
  std::int64_t died_at_ms = 0;

  Leaf* find_leaf(const wstring& item_id);
  std::map<wstring, Leaf*> index;  // rebuilt after each edit
  void reindex();
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  // A device over the given tree (default: the plant preset).
  static std::shared_ptr<Device> create();
  static std::shared_ptr<Device> create(Branch root, bool flat);
  // A device configured by a registry `args` text: "key=value; ...". Keys:
  // tree=plant|flat, group_limit=N, group_limit_error=0x..., min_rate=N,
  // refuse_active=0x... (every leaf), device_delay_ms=N, die_after=N,
  // die_error=0x..., restart_after_ms=N, no_browse=1, initial_quality=N.
  static std::shared_ptr<Device> from_args(std::string_view args);

  // A class factory creating server objects of this device (one reference).
  IClassFactory* factory();

  // Runs f(State&) under the device lock; the leaf index is rebuilt after.
  template <typename F>
  auto edit(F&& f) {
    std::lock_guard lock(mutex_);
    struct Reindex {
      State& s;
      ~Reindex() { s.reindex(); }
    } reindex{state_};
    return f(state_);
  }

  // From now on every method of every existing object fails with `error`,
  // and creation fails with create_down_error.
  void kill(HRESULT error);
  // A new generation: new objects work; objects of older ones keep failing.
  void restart();

  // Internal: used by the COM objects.
  std::mutex& mutex() { return mutex_; }
  State& state() { return state_; }
  std::int64_t now_locked();

 private:
  Device() = default;
  std::mutex mutex_;
  State state_;
};

// The device serving a class of the class registry file (created from the
// class's `args` on first use, then kept for the life of the process), so
// that tests can script a server the product reaches through the registry.
std::shared_ptr<Device> device_for(REFCLSID clsid);

}  // namespace testda

namespace testda {
// The class the library registers itself as on Windows (regsvr32):
// "Korvo.TestDA.1", an OPC DA 2 and 3 server.
inline constexpr CLSID kRegisteredClass = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x40}};
#ifdef _WIN32
// Live COM objects of the library (off Windows the stand-in counts them).
long live_objects();
#endif
}  // namespace testda

// The library's entry point: a class factory for a class registered in the
// class registry (its `args` configure the device; one device per class), or
// for the OPCEnum class (a scriptable server list, see opcenum.h).
extern "C"
#ifdef _WIN32
    __declspec(dllexport)
#else
    __attribute__((visibility("default")))
#endif
        HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
