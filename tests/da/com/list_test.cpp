// The server list: rows from OPCEnum's categories, merged, described and
// sorted; creation failures with their hints; failures of the list itself.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "da/list.h"
#include "platform/text.h"
#include "support.h"

namespace {

using korvo::DaError;
using korvo::DaServerInfo;
using korvo::list_servers;

constexpr std::uint32_t kClassNotRegistered = 0x80040154u;
constexpr std::string_view k64BitHint = "The OPC class is not registered for 64-bit callers.";
constexpr std::string_view kGeneralHint =
    "Is the OPC server (and the OPC Core Components) installed on this machine?";

// Every GUID here shares all fields but Data1, which is 0xA0000000 + n; numbered(100) has Data1
// 0xA0000064, the first CLSID the batch test expects, and prog_ids can be keyed by Data1 alone.
GUID numbered(std::uint32_t n) {
  return GUID{0xA0000000u + n, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};
}

// A scriptable OPCEnum registered in process in place of the built-in one.
struct ListScript {
  // A label with no entry reaches EnumClassesOfCategories through operator[], which adds an empty
  // vector, so that category enumerates nothing.
  std::map<std::string, std::vector<GUID>> classes;  // per label: DA1, DA2, DA3
  // A label found here makes EnumClassesOfCategories return this HRESULT, ahead of both
  // null_enumerator and classes.
  std::map<std::string, HRESULT> enum_error;         // EnumClassesOfCategories fails
  // Set as the error description just before the scripted failure; a label missing here fails with
  // no description of its own.
  std::map<std::string, const OLECHAR*> enum_error_info;
  std::set<std::string> null_enumerator;          // S_OK without an enumerator
  std::optional<HRESULT> next_error;              // IOPCEnumGUID::Next fails
  // GetClassDetails looks a class up by Data1 only; any class not found here gets
  // REGDB_E_CLASSNOTREG and all three out strings stay null.
  std::map<std::uint32_t, std::string> prog_ids;  // by Data1; others: details fail
  // Filled only on the success path of Next, in call order across every enumerator the run
  // creates, so it shows the batch sizes per category.
  std::vector<ULONG> fetched;                     // observed Next results
};

// Turns a category id into the script's key; any other category becomes "?", which no test
// scripts, so it enumerates empty.
std::string label_of(const CATID& c) {
  if (c == CATID_OPCDAServer10) return "DA1";
  if (c == CATID_OPCDAServer20) return "DA2";
  if (c == CATID_OPCDAServer30) return "DA3";
  return "?";
}

// The strings go out through GetClassDetails, so they are allocated with CoTaskMemAlloc for the
// caller to free, and are copied with an explicit terminator.
LPOLESTR task_string(const std::string& s) {
  const platform::wstring w = platform::to_wide(s);
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = 0;
  return out;
}

class GuidList final : public comtest::TestObject<IOPCEnumGUID> {
 public:
  GuidList(ListScript& s, std::vector<GUID> all) : s_(s), all_(std::move(all)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // With next_error set, Next fails before touching out or fetched. Otherwise it copies up to celt
  // GUIDs from pos_ and returns S_OK only on a full batch. For 70 GUIDs and celt 32, the calls
  // fetch 32 (S_OK), 32 (S_OK), 6 (S_FALSE) and then 0 (S_FALSE).
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, GUID* out, ULONG* fetched) override {
    if (s_.next_error) {
      comtest::set_error_description(PLATFORM_WTEXT("the class list is unreadable\r\n"));
      return *s_.next_error;
    }
    ULONG n = 0;
    while (n < celt && pos_ < all_.size()) out[n++] = all_[pos_++];
    *fetched = n;
    s_.fetched.push_back(n);
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IOPCEnumGUID**) override { return E_NOTIMPL; }

 private:
  ListScript& s_;
  std::vector<GUID> all_;
  std::size_t pos_ = 0;
};

class ServerList final : public comtest::TestObject<IOPCServerList2> {
 public:
  explicit ServerList(ListScript& s) : s_(s) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IOPCServerList2) {
      AddRef();
      *ppv = static_cast<IOPCServerList2*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Only one implemented category and no required ones are accepted. Then a scripted error, S_OK
  // with a null enumerator, or a new GuidList over a copy of that category's classes is returned,
  // in that order of precedence.
  HRESULT STDMETHODCALLTYPE EnumClassesOfCategories(ULONG n, CATID impl[], ULONG req, CATID[],
                                                    IOPCEnumGUID** out) override {
    *out = nullptr;
    if (n != 1 || req != 0) return E_INVALIDARG;
    const std::string label = label_of(impl[0]);
    if (auto e = s_.enum_error.find(label); e != s_.enum_error.end()) {
      if (auto i = s_.enum_error_info.find(label); i != s_.enum_error_info.end()) {
        comtest::set_error_description(i->second);
      }
      return e->second;
    }
    if (s_.null_enumerator.count(label)) return S_OK;
    *out = new GuidList(s_, s_.classes[label]);
    return S_OK;
  }
  // A found class gets its ProgID and the ProgID plus " server" as the description; the third
  // string stays null.
  HRESULT STDMETHODCALLTYPE GetClassDetails(REFCLSID clsid, LPOLESTR* p, LPOLESTR* u,
                                            LPOLESTR* v) override {
    *p = *u = *v = nullptr;
    auto it = s_.prog_ids.find(clsid.Data1);
    if (it == s_.prog_ids.end()) return REGDB_E_CLASSNOTREG;
    *p = task_string(it->second);
    *u = task_string(it->second + " server");
    *v = nullptr;  // a null string is an empty one
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CLSIDFromProgID(LPCOLESTR, LPCLSID) override { return E_NOTIMPL; }

 private:
  ListScript& s_;
};

class ListFactory final : public comtest::TestObject<IClassFactory> {
 public:
  explicit ListFactory(ListScript& s) : s_(s) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // After QueryInterface hands out the asked interface, the Release leaves *ppv holding the new
  // list. If the interface is refused, that same Release drops the object.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
    auto* list = new ServerList(s_);
    const HRESULT hr = list->QueryInterface(riid, ppv);
    list->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  ListScript& s_;
};

class ServerListTest : public comtest::SimulatedMachine {
 protected:
  // Runs list_servers; it leaves its own COM initialisation behind.
  korvo::DaResult<std::vector<DaServerInfo>> list(std::optional<std::string> host = {}) {
    // Because of the CoUninitialize below, repeated list() calls in one test never stack COM
    // initialisations on this thread.
    auto r = list_servers(host);
    CoUninitialize();
    return r;
  }
  // Registered under CLSID_OPCServerList, so list_servers meets this scripted list rather than the
  // simulated machine's own one. The factory holds script_ by reference, so changes a test makes
  // to script_ between list() calls take effect.
  void use_script() { register_class(CLSID_OPCServerList, new ListFactory(script_)); }

  ListScript script_;
};

// Three classes check the row rules. Lower-case "fe" in a CLSID comes back as "FE". A missing
// ProgID, description or version-independent ProgID becomes an empty string. The row without
// details sorts first, and "Zeta" sorts before "alpha" because 'Z' precedes 'a' in byte order.
TEST_F(ServerListTest, RowsFromTheRegisteredCategories) {
  STANDIN_ONLY("the OPCEnum built into the simulated machine");
  write_registry(R"(
[{0000000B-0000-0000-0000-000000000001}]
progid      = alpha.Server.1
vi_progid   = alpha.Server
description = lower-case vendor
categories  = DA2 DA3

[{0000000A-0000-0000-0000-000000000002}]
progid      = Zeta.Server.1
description = upper-case vendor
categories  = DA1

[{00000009-0000-0000-0000-0000000000fe}]
categories  = DA3
)");
  auto rows = list();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  const std::vector<DaServerInfo> expected = {
      {"{00000009-0000-0000-0000-0000000000FE}", "", "", "", {"DA3"}},
      {"{0000000A-0000-0000-0000-000000000002}", "Zeta.Server.1", "upper-case vendor", "", {"DA1"}},
      {"{0000000B-0000-0000-0000-000000000001}",
       "alpha.Server.1",
       "lower-case vendor",
       "alpha.Server",
       {"DA2", "DA3"}},
  };
  EXPECT_EQ(*rows, expected);
}

TEST_F(ServerListTest, MissingServerListCarriesTheHint) {
  STANDIN_ONLY("the OPCEnum switch and hosts of the simulated machine's registry file");
  // With OPCEnum switched off, local creation fails. Only plant-01 is reachable, so the other host
  // fails earlier with a different code and hint.
  write_registry("[opcenum]\nenabled = false\n[hosts]\nreachable = plant-01\n");
  // An earlier failure's description must not describe this one.
  comtest::set_error_description(PLATFORM_WTEXT("stale description"));
  struct Case {
    std::optional<std::string> host;
    std::uint32_t hr;
    std::string context;
    std::string text_start;
    std::string_view hint;
  };
  // A null host and a blank one both create locally. " plant-02 " is trimmed in the context and
  // fails as unreachable, getting the general hint. plant-01 is reached but the class is missing
  // there, which brings the 64-bit hint.
  const Case cases[] = {
      {std::nullopt, kClassNotRegistered, "CoCreateInstance (OPCEnum)", "Class not registered. ",
       k64BitHint},
      {"  ", kClassNotRegistered, "CoCreateInstance (OPCEnum)", "Class not registered. ",
       k64BitHint},
      {" plant-02 ", 0x800706BAu, "CoCreateInstanceEx on plant-02 (OPCEnum)",
       "The RPC server is unavailable. ", kGeneralHint},
      {"plant-01", kClassNotRegistered, "CoCreateInstanceEx on plant-01 (OPCEnum)",
       "Class not registered. ", k64BitHint},
  };
  for (const auto& c : cases) {
    auto rows = list(c.host);
    ASSERT_FALSE(rows.ok());
    const DaError& e = rows.error();
    EXPECT_EQ(e.kind, DaError::Kind::Com);
    EXPECT_EQ(static_cast<std::uint32_t>(e.hr), c.hr);
    EXPECT_EQ(e.context, c.context);
    // The system text and the hint are checked as adjacent slices, so the stale description set
    // above must appear in neither place.
    EXPECT_EQ(e.text.substr(0, c.text_start.size()), c.text_start) << e.text;
    EXPECT_EQ(e.text.substr(c.text_start.size(), c.hint.size()), c.hint) << e.text;
  }
}

// 70 DA1 classes have no details. numbered(1) is listed twice in DA2, and numbered(2) appears in
// DA2 and in DA3.
TEST_F(ServerListTest, EnumeratesInBatchesAndMergesCategories) {
  use_script();
  std::vector<GUID> many;
  for (std::uint32_t i = 0; i < 70; ++i) many.push_back(numbered(100 + i));
  script_.classes["DA1"] = many;
  script_.classes["DA2"] = {numbered(1), numbered(1), numbered(2)};
  script_.classes["DA3"] = {numbered(2)};
  script_.prog_ids = {{numbered(1).Data1, "B.Server"}, {numbered(2).Data1, "A.Server"}};
  auto rows = list();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // 72 rows: the 70 DA1 classes plus one row each for numbered(1) and numbered(2), however often
  // and in however many categories they were enumerated.
  ASSERT_EQ(rows->size(), 72u);
  // Classes without details sort first, in CLSID order.
  EXPECT_EQ((*rows)[0].clsid, "{A0000064-1111-2222-3344-5566778899AA}");
  EXPECT_EQ((*rows)[69].clsid, "{A00000A9-1111-2222-3344-5566778899AA}");
  EXPECT_EQ((*rows)[69].categories, std::vector<std::string>{"DA1"});
  // A.Server sorts before B.Server by ProgID, although numbered(2) comes after numbered(1) in
  // CLSID order.
  EXPECT_EQ((*rows)[70].prog_id, "A.Server");
  EXPECT_EQ((*rows)[70].description, "A.Server server");
  EXPECT_EQ((*rows)[70].categories, (std::vector<std::string>{"DA2", "DA3"}));
  EXPECT_EQ((*rows)[71].prog_id, "B.Server");
  // Merging keeps a category once per listing, so B.Server shows DA2 twice. In the fetch record,
  // DA2's batches (3, then 0) and DA3's (1, then 0) follow DA1's.
  EXPECT_EQ((*rows)[71].categories, (std::vector<std::string>{"DA2", "DA2"}));
  // DA1: 32, 32, 6 and a call that fetches nothing; S_FALSE alone ends nothing.
  EXPECT_EQ(script_.fetched, (std::vector<ULONG>{32, 32, 6, 0, 3, 0, 1, 0}));
}

TEST_F(ServerListTest, FailuresOfTheList) {
  use_script();
  script_.classes["DA2"] = {numbered(1)};
  script_.prog_ids = {{numbered(1).Data1, "Only.Server"}};

  // A category without an enumerator is empty.
  script_.null_enumerator = {"DA1", "DA3"};
  auto rows = list();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].categories, std::vector<std::string>{"DA2"});

  // The failure's own description, else the system text.
  script_.enum_error = {{"DA3", E_ACCESSDENIED}};
  script_.enum_error_info = {{"DA3", PLATFORM_WTEXT(" no access to the category \r\n")}};
  rows = list();
  ASSERT_FALSE(rows.ok());
  // The context names the failing method. The description loses its trailing CR LF but keeps its
  // leading space.
  EXPECT_EQ(rows.error(), DaError::com(0x80070005u, "IOPCServerList2::EnumClassesOfCategories",
                                       " no access to the category"));
  script_.enum_error_info.clear();
  rows = list();
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().text, "Access is denied.");

  script_.enum_error.clear();
  script_.null_enumerator.clear();
  // A failing Next fails the list under the enumerator's context, again with the CR LF taken off
  // the description.
  script_.next_error = E_OUTOFMEMORY;
  rows = list();
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(),
            DaError::com(0x8007000Eu, "IOPCEnumGUID::Next", "the class list is unreadable"));
}

}  // namespace
