// The test server's shared state, presets and entry point.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "testda/testda.h"

#ifndef _WIN32
#include "platform/standin.h"
#endif

namespace testda {

// Takes over the contents of v and resets v with VariantInit, so the caller's VARIANT no longer
// refers to the same resources and they are not released twice.
Value Value::adopt(VARIANT& v) {
  Value out;
  out.v_ = v;
  VariantInit(&v);
  return out;
}

Value Value::copy_of(const VARIANT& v) {
  Value out;
  copy(out.v_, v);
  return out;
}

Value Value::i4(LONG x) {
  Value out;
  out.v_.vt = VT_I4;
  out.v_.lVal = x;
  return out;
}

Value Value::r4(float x) {
  Value out;
  out.v_.vt = VT_R4;
  out.v_.fltVal = x;
  return out;
}

Value Value::r8(double x) {
  Value out;
  out.v_.vt = VT_R8;
  out.v_.dblVal = x;
  return out;
}

Value Value::boolean(bool x) {
  Value out;
  out.v_.vt = VT_BOOL;
  out.v_.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return out;
}

// Converts the UTF-8 text to wide characters and allocates the BSTR with an explicit length, so
// embedded null characters are kept.
Value Value::text(std::string_view utf8) {
  Value out;
  const wstring w = platform::to_wide(utf8);
  out.v_.vt = VT_BSTR;
  out.v_.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return out;
}

namespace {

wstring W(std::string_view s) {
  return platform::to_wide(s);
}

// Builds a leaf whose item ID is the parent ID and the name joined by a dot, or just the name at
// the top level; for example, parent "Plant.Values" and name "I4" give "Plant.Values.I4".
Leaf leaf(const wstring& parent_id, std::string_view name, VARTYPE vt, DWORD rights, Value v) {
  Leaf l;
  l.name = W(name);
  l.item_id = parent_id.empty() ? l.name : parent_id + W(".") + l.name;
  l.canonical = vt;
  l.rights = rights;
  l.value = std::move(v);
  return l;
}

Branch branch(const wstring& parent_id, std::string_view name) {
  Branch b;
  b.name = W(name);
  b.item_id = parent_id.empty() ? b.name : parent_id + W(".") + b.name;
  return b;
}

// Creates a SAFEARRAY with the given bounds (element count, lower bound) and copies the raw bytes
// into its data. The caller must pass exactly count × element size bytes; for example, Matrix2x3
// is 2×3 LONGs of 4 bytes, which is 24.
Value array_of(VARTYPE vt, std::vector<SAFEARRAYBOUND> bounds, const void* data,
               std::size_t bytes) {
  VARIANT v;
  VariantInit(&v);
  v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v.parray = SafeArrayCreate(vt, static_cast<UINT>(bounds.size()), bounds.data());
  // Zero-length arrays pass no data, so the copy is skipped rather than reading from a null
  // source.
  if (bytes > 0) std::memcpy(v.parray->pvData, data, bytes);
  return Value::adopt(v);
}

// Access-rights masks shared by the leaf builders below.
constexpr DWORD R = OPC_READABLE;
constexpr DWORD RW = OPC_READABLE | OPC_WRITEABLE;

Branch values_folder(const wstring& parent) {
  Branch b = branch(parent, "Values");
  const wstring& id = b.item_id;
  // The setter fills the union member first, and only then is vt set to tag it. Each value is
  // adopted into a read-write leaf whose canonical type equals the stored type.
  auto scalar = [&](std::string_view name, VARTYPE vt, auto set) {
    VARIANT v;
    VariantInit(&v);
    set(v);
    v.vt = vt;
    b.leaves.push_back(leaf(id, name, vt, RW, Value::adopt(v)));
  };
  scalar("I1", VT_I1, [](VARIANT& v) { v.cVal = -5; });
  scalar("UI1", VT_UI1, [](VARIANT& v) { v.bVal = 200; });
  scalar("I2", VT_I2, [](VARIANT& v) { v.iVal = -1234; });
  scalar("UI2", VT_UI2, [](VARIANT& v) { v.uiVal = 60000; });
  scalar("I4", VT_I4, [](VARIANT& v) { v.lVal = 42; });
  scalar("UI4", VT_UI4, [](VARIANT& v) { v.ulVal = 4000000000u; });
  scalar("INT", VT_INT, [](VARIANT& v) { v.intVal = -7; });
  scalar("UINT", VT_UINT, [](VARIANT& v) { v.uintVal = 7; });
  scalar("I8", VT_I8, [](VARIANT& v) { v.llVal = -9000000000LL; });
  scalar("UI8", VT_UI8, [](VARIANT& v) { v.ullVal = 18000000000000000000ULL; });
  scalar("R4", VT_R4, [](VARIANT& v) { v.fltVal = 1.5f; });
  scalar("R8", VT_R8, [](VARIANT& v) { v.dblVal = 2.25; });
  scalar("BOOL", VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; });
  scalar("CY", VT_CY, [](VARIANT& v) { v.cyVal.int64 = 123456; });
  scalar("DATE", VT_DATE, [](VARIANT& v) { v.date = 0.5; });
  scalar("DateNegative", VT_DATE, [](VARIANT& v) { v.date = -1.75; });
  scalar("ERROR", VT_ERROR, [](VARIANT& v) { v.scode = E_FAIL; });
  scalar("DateNaN", VT_DATE, [](VARIANT& v) { v.date = std::nan(""); });
  scalar("DatePre1601", VT_DATE, [](VARIANT& v) { v.date = -200000.0; });
  scalar("EMPTY", VT_EMPTY, [](VARIANT&) {});
  b.leaves.push_back(leaf(id, "BSTR", VT_BSTR, RW, Value::text("hello")));
  {
    VARIANT v;
    VariantInit(&v);
    DECIMAL d{};
    d.scale = 2;
    d.sign = DECIMAL_NEG;
    d.Lo64 = 12345;
    v.decVal = d;
    v.vt = VT_DECIMAL;
    b.leaves.push_back(leaf(id, "DECIMAL", VT_DECIMAL, RW, Value::adopt(v)));
  }
  {
    // Static, so the by-reference pointer stays valid after this function returns.
    static LONG target = 5;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_I4;
    v.plVal = &target;
    b.leaves.push_back(leaf(id, "ByRef", VT_BYREF | VT_I4, R, Value::adopt(v)));
  }
  {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_RECORD;  // a record type nobody can read
    v.pvRecord = nullptr;
    v.pRecInfo = nullptr;
    b.leaves.push_back(leaf(id, "Record", VT_RECORD, R, Value::adopt(v)));
  }
  // Each leaf holds an interface pointer from detail::new_plain_object, which is handed to the
  // Value through adopt.
  for (const auto& [name, vt] :
       {std::pair<const char*, VARTYPE>{"Unknown", VT_UNKNOWN}, {"Dispatch", VT_DISPATCH}}) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.punkVal = detail::new_plain_object();
    b.leaves.push_back(leaf(id, name, vt, R, Value::adopt(v)));
  }
  {
    // A descriptor without dimensions.
    SAFEARRAY* psa = nullptr;
    // The descriptor is allocated for one dimension and then cDims is forced to 0. No data block
    // is allocated, and cbElements matches the size of a double.
    SafeArrayAllocDescriptor(1, &psa);
    psa->cbElements = 8;
    psa->cDims = 0;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_R8;
    v.parray = psa;
    b.leaves.push_back(leaf(id, "ZeroDim", VT_ARRAY | VT_R8, R, Value::adopt(v)));
  }
  // Device timestamps: none (0), before 1601 (negative) and a fixed moment.
  for (const auto& [name, ticks] : {std::pair<const char*, std::int64_t>{"TimeZero", 0},
                                    {"TimeNegative", -1},
                                    {"TimeFixed", 133000000000000000}}) {
    // All three leaves carry the same value, 9; only the device timestamp differs.
    Leaf l = leaf(id, name, VT_I4, R, Value::i4(9));
    l.timestamp = ticks;
    b.leaves.push_back(std::move(l));
  }
  const LONG six[] = {1, 2, 3, 4, 5, 6};
  b.leaves.push_back(
      leaf(id, "Matrix2x3", VT_ARRAY | VT_I4, R, array_of(VT_I4, {{2, 0}, {3, 0}}, six, 24)));
  const double three[] = {1.5, 2.5, 3.5};
  b.leaves.push_back(
      leaf(id, "DoubleArray", VT_ARRAY | VT_R8, RW, array_of(VT_R8, {{3, 0}}, three, 24)));
  const BYTE bytes[] = {1, 2, 3, 4, 5};
  b.leaves.push_back(leaf(id, "Bytes", VT_ARRAY | VT_UI1, R, array_of(VT_UI1, {{5, 0}}, bytes, 5)));
  b.leaves.push_back(
      leaf(id, "EmptyArray", VT_ARRAY | VT_R8, R, array_of(VT_R8, {{0, 0}}, nullptr, 0)));
  // Zero elements with a lower bound of 5.
  b.leaves.push_back(
      leaf(id, "Inverted", VT_ARRAY | VT_R8, R, array_of(VT_R8, {{0, 5}}, nullptr, 0)));
  {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_R8;
    v.parray = nullptr;
    b.leaves.push_back(leaf(id, "NullArray", VT_ARRAY | VT_R8, R, Value::adopt(v)));
  }
  {
    // Elements of 4 bytes without a stored type, under a VARIANT claiming R8.
    SAFEARRAY* psa = nullptr;
    SafeArrayAllocDescriptor(1, &psa);
    psa->cbElements = 4;
    psa->rgsabound[0] = {3, 0};
    // Allocates 3 × 4 bytes of element storage for the three declared elements.
    SafeArrayAllocData(psa);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_R8;
    v.parray = psa;
    b.leaves.push_back(leaf(id, "NoVartype", VT_ARRAY | VT_R8, R, Value::adopt(v)));
  }
  // Builds a zero-based vector of VARIANTs. SafeArrayPutElement copies each element in, so the
  // Values in elements keep their own data.
  auto variant_array = [&](std::string_view name, std::vector<Value> elements) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size()));
    for (LONG i = 0; i < static_cast<LONG>(elements.size()); ++i) {
      SafeArrayPutElement(v.parray, &i, &elements[i].get());
    }
    b.leaves.push_back(leaf(id, name, VT_ARRAY | VT_VARIANT, R, Value::adopt(v)));
  };
  variant_array("VariantMixed", {Value::i4(1), Value::text("two")});
  variant_array("VariantUniform", {Value::r8(1), Value::r8(2), Value::r8(3)});
  // Rights variants.
  b.leaves.push_back(leaf(id, "ReadOnly", VT_R8, R, Value::r8(1)));
  // Write-only, no-access and untyped leaves. Untyped declares VT_EMPTY as its canonical type but
  // holds an R8 value.
  b.leaves.push_back(leaf(id, "WriteOnly", VT_R8, OPC_WRITEABLE, Value::r8(2)));
  b.leaves.push_back(leaf(id, "NoAccess", VT_R8, 0, Value::r8(3)));
  b.leaves.push_back(leaf(id, "Untyped", VT_EMPTY, RW, Value::r8(4)));
  return b;
}

// Fills a branch with Tag1..TagN whose I4 values equal their index; for example, Folder300 holds
// Tag1 = 1 through Tag300 = 300.
Branch numbered(const wstring& parent, std::string_view name, int count) {
  Branch b = branch(parent, name);
  for (int i = 1; i <= count; ++i) {
    b.leaves.push_back(leaf(b.item_id, "Tag" + std::to_string(i), VT_I4, RW, Value::i4(i)));
  }
  return b;
}

}  // namespace

// Maps OPC result codes to the text reported for them; codes not in the map have no entry here.
std::map<HRESULT, wstring> opc_error_texts() {
  return {
      {OPC_E_INVALIDHANDLE, W("The value of the handle is invalid")},
      {OPC_E_BADTYPE, W("The server cannot convert the data between the requested data type and "
                        "the canonical data type")},
      {OPC_E_BADRIGHTS, W("The item's access rights do not allow the operation")},
      {OPC_E_UNKNOWNITEMID, W("The item ID is not defined in the server address space")},
      {OPC_E_UNKNOWNPATH, W("The item's access path is not known to the server")},
      {OPC_E_INVALIDITEMID, W("The item ID does not follow the server's syntax")},
      {OPC_E_INVALIDFILTER, W("The filter text is not valid")},
      {OPC_E_RANGE, W("The value is out of range")},
      {OPC_E_DUPLICATENAME, W("The name is already in use")},
      {OPC_S_UNSUPPORTEDRATE, W("The server uses the nearest update rate it supports")},
      {OPC_S_CLAMP, W("The value was written but clamped")},
  };
}

// Returns an unnamed root whose single child is Plant. The other trees are built under Plant's
// item ID, so their IDs begin with "Plant.".
Branch plant_tree() {
  Branch root;
  Branch plant = branch({}, "Plant");
  const wstring& p = plant.item_id;
  for (int a = 1; a <= 2; ++a) {
    Branch area = branch(p, "Area" + std::to_string(a));
    for (int u = 1; u <= 2; ++u) {
      Branch pump = branch(area.item_id, "Pump" + std::to_string(u));
      const wstring& id = pump.item_id;
      // PV is 10·area + pump, so Area2.Pump1 reads 21.
      pump.leaves.push_back(leaf(id, "PV", VT_R8, R, Value::r8(10.0 * a + u)));
      pump.leaves.push_back(leaf(id, "SP", VT_R8, RW, Value::r8(50.0)));
      pump.leaves.push_back(leaf(id, "Running", VT_BOOL, RW, Value::boolean(true)));
      pump.leaves.push_back(leaf(id, "Name", VT_BSTR, R, Value::text("pump")));
      area.branches.push_back(std::move(pump));
    }
    plant.branches.push_back(std::move(area));
  }
  plant.branches.push_back(values_folder(p));
  plant.branches.push_back(numbered(p, "Folder300", 300));
  plant.branches.push_back(numbered(p, "Folder301", 301));
  plant.branches.push_back(numbered(p, "Folder600", 600));
  plant.branches.push_back(branch(p, "Empty"));
  {
    Branch names = branch(p, "Names");
    Branch slash = branch(names.item_id, "a/b");
    // Because names may contain dots and slashes, this leaf's ID is "Plant.Names.a/b.x.y", which
    // cannot be split back into its parts by the separator.
    slash.leaves.push_back(leaf(slash.item_id, "x.y", VT_I4, RW, Value::i4(1)));
    names.branches.push_back(std::move(slash));
    Leaf odd = leaf(names.item_id, "blank name", VT_I4, RW, Value::i4(2));
    names.leaves.push_back(std::move(odd));
    Leaf lower = leaf(names.item_id, "case", VT_I4, RW, Value::i4(3));
    Leaf upper = leaf(names.item_id, "CASE", VT_I4, RW, Value::i4(4));
    names.leaves.push_back(std::move(lower));
    names.leaves.push_back(std::move(upper));
    // A name with non-ASCII bytes and embedded double quotes.
    names.leaves.push_back(leaf(names.item_id, "caf\xC3\xA9 \"q\"", VT_I4, RW, Value::i4(5)));
    // An id with a lone UTF-16 surrogate, a long one, and other separators.
    Leaf lone = leaf(names.item_id, "lone", VT_I4, RW, Value::i4(6));
    // leaf() builds names from UTF-8, so the lone surrogate is appended to the wide name and ID
    // afterwards, keeping the two in step.
    lone.name += static_cast<WCHAR>(0xD800);
    lone.item_id += static_cast<WCHAR>(0xD800);
    names.leaves.push_back(std::move(lone));
    names.leaves.push_back(
        leaf(names.item_id, "Long" + std::string(260, 'x'), VT_I4, RW, Value::i4(7)));
    Leaf slashes = leaf(names.item_id, "path", VT_I4, RW, Value::i4(8));
    // Overwrites the dotted ID, so this leaf's ID no longer follows its parent's ID.
    slashes.item_id = W("Plant/Names\\path");
    names.leaves.push_back(std::move(slashes));
    plant.branches.push_back(std::move(names));
  }
  {
    Branch* at = nullptr;
    Branch deep = branch(p, "Deep");
    at = &deep;
    // Each step pushes into the newest branch's own vector and then points at it. The parent
    // vectors are not touched again, so at stays valid. The leaf ends up at
    // Plant.Deep.L1.L2.L3.L4.L5.L6.Bottom.
    for (int i = 1; i <= 6; ++i) {
      at->branches.push_back(branch(at->item_id, "L" + std::to_string(i)));
      at = &at->branches.back();
    }
    at->leaves.push_back(leaf(at->item_id, "Bottom", VT_I4, RW, Value::i4(6)));
    plant.branches.push_back(std::move(deep));
  }
  root.branches.push_back(std::move(plant));
  return root;
}

namespace {

// Stores pointers into the leaf vectors, so any change that may reallocate them requires a
// reindex. With emplace, the first leaf with a given ID wins over later duplicates.
void index_branch(std::map<wstring, Leaf*>& index, Branch& b) {
  for (auto& l : b.leaves) index.emplace(l.item_id, &l);
  for (auto& c : b.branches) index_branch(index, c);
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void State::reindex() {
  // Clears first so that leaves which are no longer in the tree leave no stale entries behind.
  index.clear();
  index_branch(index, root);
}

// Exact, case-sensitive lookup; returns null for an unknown ID.
Leaf* State::find_leaf(const wstring& item_id) {
  auto it = index.find(item_id);
  return it == index.end() ? nullptr : it->second;
}

std::shared_ptr<Device> Device::create() {
  return create(plant_tree(), false);
}

// The tree is moved into the state before reindexing, so the index points into the state's own
// tree rather than the moved-from argument.
std::shared_ptr<Device> Device::create(Branch root, bool flat) {
  std::shared_ptr<Device> d(new Device);
  d->state_.root = std::move(root);
  d->state_.flat = flat;
  d->state_.reindex();
  return d;
}

// Parses "key=value" pairs separated by ';', trimming spaces and tabs. Parts without '=' are
// ignored, and a later duplicate key overrides an earlier one. For example, "tree=flat; min_rate =
// 100" gives tree → "flat" and min_rate → "100".
std::shared_ptr<Device> Device::from_args(std::string_view args) {
  std::map<std::string, std::string> kv;
  std::size_t start = 0;
  // The loop continues through start == size, so a trailing empty part is visited and an empty
  // string yields one empty part.
  while (start <= args.size()) {
    std::size_t end = args.find(';', start);
    if (end == std::string_view::npos) end = args.size();
    std::string part(args.substr(start, end - start));
    const auto eq = part.find('=');
    auto trim = [](std::string s) {
      const auto a = s.find_first_not_of(" \t");
      const auto b = s.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    if (eq != std::string::npos) kv[trim(part.substr(0, eq))] = trim(part.substr(eq + 1));
    start = end + 1;
  }
  auto number = [&](const char* key, long long fallback) -> long long {
    auto it = kv.find(key);
    // strtoll with base 0 accepts hex with a 0x prefix and octal with a leading 0. Text that is
    // not a number yields 0 rather than the fallback.
    return it == kv.end() ? fallback : std::strtoll(it->second.c_str(), nullptr, 0);
  };
  // kv["tree"] inserts an empty value when the key is absent, which compares unequal to "flat" and
  // so selects the nested tree.
  auto d = create(plant_tree(), kv["tree"] == "flat");
  d->edit([&](State& s) {
    s.group_limit = static_cast<int>(number("group_limit", 0));
    s.group_limit_error = static_cast<HRESULT>(number("group_limit_error", E_ACCESSDENIED));
    s.min_rate = static_cast<DWORD>(number("min_rate", 0));
    s.device_delay_ms = static_cast<int>(number("device_delay_ms", 0));
    s.die_after_calls = static_cast<int>(number("die_after", -1));
    s.die_error = static_cast<HRESULT>(number("die_error", RPC_E_DISCONNECTED));
    s.restart_after_ms = static_cast<int>(number("restart_after_ms", -1));
    s.initial_cache_quality =
        static_cast<WORD>(number("initial_quality", OPC_QUALITY_WAITING_FOR_INITIAL_DATA));
    if (number("no_browse", 0) != 0) s.server_missing.insert("IOPCBrowseServerAddressSpace");
    const auto refuse = static_cast<HRESULT>(number("refuse_active", S_OK));
    if (refuse != S_OK) {
      // Applies the same refusal code to every indexed leaf, which is why it runs after create has
      // built the index.
      for (auto& [id, l] : s.index) l->refuse_active = refuse;
    }
  });
  return d;
}

void Device::kill(HRESULT error) {
  std::lock_guard lock(mutex_);
  detail::kill_locked(state_, error);
}

void Device::restart() {
  std::lock_guard lock(mutex_);
  detail::restart_locked(state_);
}

// Uses the injected clock when one is set. Otherwise it combines the FILETIME halves into one
// count of 100-nanosecond intervals since 1601.
std::int64_t Device::now_locked() {
  if (state_.clock) return state_.clock();
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

namespace detail {

void kill_locked(State& s, HRESULT error) {
  s.down = true;
  s.loss_error = error;
  // Records the steady-clock time of the failure so that restart_due can measure the delay.
  s.died_at_ms = steady_ms();
}

void restart_locked(State& s) {
  // Keeps the error that ended the previous run. The generation advances on every call, even when
  // the device was not down.
  if (s.down) s.stale_error = s.loss_error;
  ++s.generation;
  s.down = false;
  s.loss_error = S_OK;
}

bool restart_due(State& s) {
  // A negative restart_after_ms, the default of -1, disables automatic restart. For example, with
  // died_at_ms 1000 and a delay of 500, the restart is due once steady_ms reaches 1500.
  return s.down && s.restart_after_ms >= 0 && steady_ms() - s.died_at_ms >= s.restart_after_ms;
}

#ifdef _WIN32
std::atomic<long> g_live_objects{0};
#endif

void count_object(int delta) {
#ifndef _WIN32
  if (delta > 0) {
    standin::object_created();
  } else {
    standin::object_destroyed();
  }
#else
  g_live_objects += delta;
#endif
}

}  // namespace detail

#ifdef _WIN32
long live_objects() {
  return detail::g_live_objects.load();
}
#endif

}  // namespace testda

namespace {

std::mutex g_devices_mutex;
std::map<std::string, std::shared_ptr<testda::Device>>& devices() {
  // Allocated and never deleted, so the map stays usable during static destruction.
  static auto* d = new std::map<std::string, std::shared_ptr<testda::Device>>;
  return *d;
}

std::string key_of(REFCLSID c) {
  char buf[40];
  // Formats the CLSID as uppercase hex with no braces; the 35 characters plus the terminator fit
  // in buf.
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(c.Data1), c.Data2, c.Data3, c.Data4[0], c.Data4[1],
                c.Data4[2], c.Data4[3], c.Data4[4], c.Data4[5], c.Data4[6], c.Data4[7]);
  return buf;
}

}  // namespace

std::shared_ptr<testda::Device> testda::device_for(REFCLSID clsid) {
  std::string args;
#ifndef _WIN32
  // The args are read before the lock is taken. They matter only on the first request, because
  // later calls reuse the device already stored for this CLSID.
  args = standin::class_value(clsid, "args").value_or("");
#else
  args = testda::detail::registered_args(clsid);
#endif
  std::lock_guard lock(g_devices_mutex);
  auto& d = devices()[key_of(clsid)];
  // Creates one device per CLSID on first use; every later caller shares that instance.
  if (!d) d = testda::Device::from_args(args);
  return d;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // The server-list class is handled before the per-device check, so it needs no per-class entry
  // of its own.
  if (rclsid == CLSID_OPCServerList) {
#ifdef _WIN32
    const bool from_registry = testda::detail::served_here(CLSID_OPCServerList);
#else
    const bool from_registry = false;
#endif
    IClassFactory* f = testda::detail::server_list_factory(from_registry);
    // QueryInterface adds the caller's reference, so the local reference is released afterwards.
    // On failure, *ppv stays null, as COM requires.
    const HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
  }
#ifndef _WIN32
  // Classes without an "inproc" value are refused before any device is created for them.
  if (!standin::class_value(rclsid, "inproc")) return CLASS_E_CLASSNOTAVAILABLE;
#else
  if (!testda::detail::served_here(rclsid)) return CLASS_E_CLASSNOTAVAILABLE;
#endif
  IClassFactory* f = testda::device_for(rclsid)->factory();
  const HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}
