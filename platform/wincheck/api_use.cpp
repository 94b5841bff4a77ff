// Compile-only: uses every declaration of the platform headers the way korvo
// does, and pins the layouts the OPC DA wire contract depends on. Built by
// scripts/wincheck against the real Windows headers (mingw-w64) and into the
// platform tests against the stand-in, so both must agree.
#include <cstddef>

#include "platform/com.h"
#include "platform/opcda.h"
#include "platform/service.h"
#include "platform/text.h"
#include "platform/win32.h"

// WCHAR and OLECHAR must be two bytes to hold the UTF-16 units that platform::to_wide produces.
static_assert(sizeof(HRESULT) == 4 && sizeof(DWORD) == 4 && sizeof(LONG) == 4 &&
              sizeof(ULONG) == 4 && sizeof(BOOL) == 4 && sizeof(WORD) == 2 && sizeof(WCHAR) == 2 &&
              sizeof(OLECHAR) == 2);
static_assert(sizeof(GUID) == 16 && sizeof(FILETIME) == 8 && sizeof(CY) == 8 &&
              sizeof(DECIMAL) == 16);
// A VARIANT is an 8-byte header plus a two-pointer union, 16 bytes on x86 and 24 on x64, with the
// first union member at offset 8.
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));
static_assert(offsetof(VARIANT, lVal) == 8 && offsetof(DECIMAL, Hi32) == 4);
// The data pointer follows two 16-bit and two 32-bit fields, 12 bytes, which x64 pads to 16 for
// pointer alignment.
static_assert(offsetof(SAFEARRAY, pvData) == (sizeof(void*) == 8 ? 16 : 12));
static_assert(sizeof(SAFEARRAYBOUND) == 8);
// Both pointer sizes: the x86 build passes these to 32-bit servers.
static_assert(sizeof(OPCITEMDEF) == (sizeof(void*) == 8 ? 48 : 28));
// Offsets move with pointer size, so the same definition serves both widths only if these match
// the system headers.
static_assert(offsetof(OPCITEMDEF, pBlob) == (sizeof(void*) == 8 ? 32 : 20) &&
              offsetof(OPCITEMDEF, vtRequestedDataType) == (sizeof(void*) == 8 ? 40 : 24));
static_assert(sizeof(OPCITEMRESULT) == (sizeof(void*) == 8 ? 24 : 20));
// The value's offset is equal on both widths, while the total size grows with the pointer-sized
// VARIANT union.
static_assert(offsetof(OPCITEMSTATE, vDataValue) == 16);
static_assert(sizeof(OPCITEMSTATE) == (sizeof(void*) == 8 ? 40 : 32));
// Pins offsets both before and after the pointer-sized vendor string.
static_assert(offsetof(OPCSERVERSTATUS, dwServerState) == 24 &&
              offsetof(OPCSERVERSTATUS, wMajorVersion) == 36);
static_assert(offsetof(OPCSERVERSTATUS, szVendorInfo) == (sizeof(void*) == 8 ? 48 : 44) &&
              sizeof(OPCSERVERSTATUS) == (sizeof(void*) == 8 ? 56 : 48));
static_assert(sizeof(OPCDATASOURCE) == 4 && sizeof(OPCBROWSETYPE) == 4);
// These service records are plain DWORD runs of 7 and 9 fields, with the process id as the eighth.
static_assert(sizeof(SERVICE_STATUS) == 28 && sizeof(SERVICE_STATUS_PROCESS) == 36);
static_assert(offsetof(SERVICE_STATUS_PROCESS, dwProcessId) == 28);
// A dispatch entry is a name pointer and a function pointer, and the table ends with a null pair.
static_assert(sizeof(SERVICE_TABLE_ENTRYW) == 2 * sizeof(void*));
static_assert(sizeof(REGSAM) == 4 && sizeof(LSTATUS) == 4);
// The values korvo and its test driver rely on, checked against the system's.
static_assert(SERVICE_WIN32_OWN_PROCESS == 0x10 && SERVICE_AUTO_START == 2 &&
              SERVICE_DEMAND_START == 3 && SERVICE_ERROR_NORMAL == 1);
static_assert(SERVICE_STOPPED == 1 && SERVICE_START_PENDING == 2 && SERVICE_STOP_PENDING == 3 &&
              SERVICE_RUNNING == 4 && SERVICE_PAUSED == 7);
static_assert(SERVICE_CONTROL_STOP == 1 && SERVICE_CONTROL_PAUSE == 2 &&
              SERVICE_CONTROL_CONTINUE == 3 && SERVICE_CONTROL_INTERROGATE == 4 &&
              SERVICE_CONTROL_SHUTDOWN == 5 && SERVICE_CONTROL_PARAMCHANGE == 6 &&
              SERVICE_CONTROL_PRESHUTDOWN == 0xF);
static_assert(SERVICE_ACCEPT_STOP == 1 && SERVICE_ACCEPT_PAUSE_CONTINUE == 2 &&
              SERVICE_ACCEPT_SHUTDOWN == 4 && SERVICE_ACCEPT_PARAMCHANGE == 8);
static_assert(SC_MANAGER_CONNECT == 1 && SC_MANAGER_CREATE_SERVICE == 2 &&
              SC_MANAGER_ALL_ACCESS == 0xF003F);
static_assert(SERVICE_QUERY_CONFIG == 1 && SERVICE_CHANGE_CONFIG == 2 &&
              SERVICE_QUERY_STATUS == 4 && SERVICE_START == 0x10 && SERVICE_STOP == 0x20 &&
              SERVICE_PAUSE_CONTINUE == 0x40 && SERVICE_INTERROGATE == 0x80 &&
              SERVICE_USER_DEFINED_CONTROL == 0x100 && SERVICE_ALL_ACCESS == 0xF01FF &&
              DELETE == 0x10000);
static_assert(SERVICE_CONFIG_DESCRIPTION == 1 && SC_STATUS_PROCESS_INFO == 0);
static_assert(REG_SZ == 1 && REG_EXPAND_SZ == 2 && REG_BINARY == 3 && REG_DWORD == 4 &&
              REG_MULTI_SZ == 7 && REG_QWORD == 11);
static_assert(KEY_WRITE == 0x20006 && KEY_READ == 0x20019 && KEY_ALL_ACCESS == 0xF003F &&
              KEY_SET_VALUE == 2 && KEY_CREATE_SUB_KEY == 4 && KEY_WOW64_64KEY == 0x100 &&
              REG_OPTION_NON_VOLATILE == 0 && REG_OPTION_VOLATILE == 1 &&
              REG_CREATED_NEW_KEY == 1 && REG_OPENED_EXISTING_KEY == 2);
// These are the codes the Win32 message table spells out, so a drifting value in a header would
// leave FormatMessageW without text for it.
static_assert(NO_ERROR == 0 && ERROR_INVALID_DATA == 13 && ERROR_INVALID_NAME == 123 &&
              ERROR_INVALID_LEVEL == 124 && ERROR_MOD_NOT_FOUND == 126 &&
              ERROR_KEY_DELETED == 1018 && ERROR_INVALID_SERVICE_CONTROL == 1052 &&
              ERROR_SERVICE_REQUEST_TIMEOUT == 1053 && ERROR_SERVICE_ALREADY_RUNNING == 1056 &&
              ERROR_SERVICE_DOES_NOT_EXIST == 1060 && ERROR_SERVICE_CANNOT_ACCEPT_CTRL == 1061 &&
              ERROR_SERVICE_NOT_ACTIVE == 1062 && ERROR_FAILED_SERVICE_CONTROLLER_CONNECT == 1063 &&
              ERROR_DATABASE_DOES_NOT_EXIST == 1065 && ERROR_SERVICE_SPECIFIC_ERROR == 1066 &&
              ERROR_PROCESS_ABORTED == 1067 && ERROR_SERVICE_MARKED_FOR_DELETE == 1072 &&
              ERROR_SERVICE_EXISTS == 1073 && ERROR_TIMEOUT == 1460);

namespace platform_wincheck {

// Calls the COM and Automation entry points with their real argument types; the result is E_FAIL
// when the string-length sum is zero and otherwise the CoCreateInstanceEx status.
HRESULT use_com(REFCLSID clsid, LPWSTR host) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return hr;
  CLSID found{};
  hr = CLSIDFromProgID(PLATFORM_WTEXT("Vendor.Server.1"), &found);
  IOPCServer* server = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IOPCServer,
                        reinterpret_cast<void**>(&server));
  // COSERVERINFO names the host, and MULTI_QI asks for IOPCServer in the same activation call.
  COSERVERINFO info{0, host, nullptr, 0};
  MULTI_QI qi{&IID_IOPCServer, nullptr, S_OK};
  hr =
      CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, &info, 1, &qi);
  IErrorInfo* error = nullptr;
  if (GetErrorInfo(0, &error) == S_OK && error != nullptr) {
    BSTR text = nullptr;
    error->GetDescription(&text);
    SysFreeString(text);
    error->Release();
  }
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) create->Release();
  SetErrorInfo(0, nullptr);
  DWORD cookie = 0;
  if (server != nullptr && SUCCEEDED(CoRegisterClassObject(clsid, server, CLSCTX_INPROC_SERVER,
                                                           REGCLS_MULTIPLEUSE, &cookie))) {
    CoRevokeClassObject(cookie);
  }
  // The nested calls allocate, grow and free one task-memory block in a single expression.
  CoTaskMemFree(CoTaskMemRealloc(CoTaskMemAlloc(4), 8));
  BSTR b = SysAllocStringLen(PLATFORM_WTEXT("ab"), 2);
  // For the two-character string this is 2 characters plus 4 bytes, so n is 6.
  const UINT n = SysStringLen(b) + SysStringByteLen(b);
  SysFreeString(b);
  SysFreeString(SysAllocString(PLATFORM_WTEXT("x")));

  VARIANT v;
  VariantInit(&v);
  // Each bound is an element count then a lower bound: two elements from 0 and three from 1.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
  v.vt = VT_ARRAY | VT_I4;
  v.parray = SafeArrayCreate(VT_I4, 2, bounds);
  VARTYPE vt = VT_EMPTY;
  LONG lb = 0, ub = 0;
  void* data = nullptr;
  if (SafeArrayGetDim(v.parray) == 2 && SafeArrayGetElemsize(v.parray) == 4 &&
      SUCCEEDED(SafeArrayGetVartype(v.parray, &vt)) &&
      SUCCEEDED(SafeArrayGetLBound(v.parray, 1, &lb)) &&
      SUCCEEDED(SafeArrayGetUBound(v.parray, 1, &ub)) &&
      SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
    SafeArrayUnaccessData(v.parray);
  }
  LONG index[2] = {0, 1};
  LONG value = 5;
  SafeArrayPutElement(v.parray, index, &value);
  SafeArrayGetElement(v.parray, index, &value);
  VARIANT copy;
  VariantInit(&copy);
  // VariantCopy gives copy its own array, so copy and original are cleared separately.
  VariantCopy(&copy, &v);
  VariantClear(&copy);
  VariantClear(&v);
  SAFEARRAY* raw = nullptr;
  // A descriptor built by hand needs its element size and bounds set before SafeArrayAllocData can
  // size the data block; data is destroyed before its descriptor.
  if (SUCCEEDED(SafeArrayAllocDescriptor(1, &raw))) {
    raw->cbElements = 4;
    raw->rgsabound[0].cElements = 1;
    if (SUCCEEDED(SafeArrayAllocData(raw))) SafeArrayDestroyData(raw);
    SafeArrayDestroyDescriptor(raw);
  }
  SafeArrayDestroy(SafeArrayCreateVector(VT_VARIANT, 0, 1));
  DECIMAL d{};
  // These union assignments only pin member names and types; the values are never read after
  // VariantClear.
  d.sign = DECIMAL_NEG;
  v.decVal = d;
  v.vt = VT_DECIMAL;
  v.boolVal = VARIANT_TRUE;
  v.cyVal.int64 = 1;
  CoUninitialize();
  return n == 0 ? E_FAIL : hr;
}

// Walks one OPC DA session in order: add and remove a group, query item management and sync IO,
// add and remove an item, read and write it, browse leaves and enumerate servers of a category.
// Returns the GetClassDetails status.
HRESULT use_opc(IOPCServer* server, IOPCCommon* common, IOPCBrowseServerAddressSpace* browse,
                IOPCServerList2* list) {
  OPCHANDLE group = 0;
  DWORD revised = 0;
  FLOAT deadband = 0;
  IUnknown* unk = nullptr;
  HRESULT hr = server->AddGroup(PLATFORM_WTEXT("korvo-read"), TRUE, 1000, 1, nullptr, &deadband, 0,
                                &group, &revised, IID_IOPCItemMgt, &unk);
  LPWSTR text = nullptr;
  server->GetErrorString(OPC_E_UNKNOWNITEMID, 1033, &text);
  OPCSERVERSTATUS* status = nullptr;
  server->GetStatus(&status);
  server->RemoveGroup(group, TRUE);
  common->SetClientName(PLATFORM_WTEXT("korvo"));
  IOPCItemMgt* mgt = nullptr;
  IOPCSyncIO* io = nullptr;
  unk->QueryInterface(IID_IOPCItemMgt, reinterpret_cast<void**>(&mgt));
  unk->QueryInterface(IID_IOPCSyncIO, reinterpret_cast<void**>(&io));
  OPCITEMDEF def{nullptr, nullptr, TRUE, 0, 0, nullptr, VT_EMPTY, 0};
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  mgt->AddItems(1, &def, &results, &errors);
  OPCHANDLE h = results[0].hServer;
  mgt->RemoveItems(1, &h, &errors);
  OPCITEMSTATE* states = nullptr;
  io->Read(OPC_DS_CACHE, 1, &h, &states, &errors);
  io->Write(1, &h, &states[0].vDataValue, &errors);
  OPCNAMESPACETYPE ns{};
  browse->QueryOrganization(&ns);
  browse->ChangeBrowsePosition(OPC_BROWSE_TO, PLATFORM_WTEXT(""));
  IEnumString* names = nullptr;
  browse->BrowseOPCItemIDs(OPC_LEAF, PLATFORM_WTEXT("*"), VT_EMPTY, 0, &names);
  // Each output array holds as many elements as the Next call requests: 256 strings here and 32
  // GUIDs below.
  LPOLESTR got[256];
  ULONG fetched = 0;
  names->Next(256, got, &fetched);
  browse->GetItemID(got[0], &text);
  CATID cat = CATID_OPCDAServer20;
  IOPCEnumGUID* classes = nullptr;
  list->EnumClassesOfCategories(1, &cat, 0, nullptr, &classes);
  GUID guids[32];
  classes->Next(32, guids, &fetched);
  LPOLESTR progid = nullptr, user = nullptr, vi = nullptr;
  hr = list->GetClassDetails(guids[0], &progid, &user, &vi);
  return hr;
}

// Succeeds only when a system message was formatted, a last error of zero round-trips, and
// HRESULT_FROM_WIN32 maps RPC_S_SERVER_UNAVAILABLE (1722, 0x6BA) into the 0x8007 facility.
bool use_win32() {
  LPWSTR text = nullptr;
  // E_ACCESSDENIED is a Win32-facility HRESULT, so its text comes from the low word; with
  // ALLOCATE_BUFFER the address of text is passed and the block is freed with LocalFree.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(E_ACCESSDENIED), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  LocalFree(text);
  // A null server name targets the local log; one warning entry is written, then the source is
  // deregistered.
  HANDLE source = RegisterEventSourceW(nullptr, PLATFORM_WTEXT("korvo"));
  const platform::wstring line = platform::to_wide("[INFO] korvo: m");
  LPCWSTR strings[1] = {line.c_str()};
  ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
  DWORD mode = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (GetConsoleMode(in, &mode)) {
    // Runs only when a console exists, since GetConsoleMode fails for redirected streams; every
    // other mode bit is kept while quick-edit is cleared and ENABLE_EXTENDED_FLAGS set.
    SetConsoleMode(in, (mode & ~ENABLE_QUICK_EDIT_MODE) | ENABLE_EXTENDED_FLAGS);
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SetLastError(0);
  return n > 0 && GetLastError() == 0 &&
         HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) == static_cast<HRESULT>(0x800706BA);
}

// Accepts only the stop control and answers ERROR_CALL_NOT_IMPLEMENTED for every other one.
DWORD WINAPI use_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  (void)event_type;
  (void)event_data;
  (void)context;
  return control == SERVICE_CONTROL_STOP ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// The service name arrives as argv[0]; with no arguments a null name is passed to the handler
// registration.
void WINAPI use_service_main(DWORD argc, LPWSTR* argv) {
  SERVICE_STATUS_HANDLE status_handle =
      RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : nullptr, use_handler, nullptr);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  SetServiceStatus(status_handle, &status);
}

bool use_service(LPCWSTR config) {
  WCHAR name[] = PLATFORM_WTEXT("korvo");
  const SERVICE_TABLE_ENTRYW table[] = {{name, use_service_main}, {nullptr, nullptr}};
  // Outside the service controller the dispatcher fails with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, which is tolerated so the install steps below still
  // run from a console.
  if (!StartServiceCtrlDispatcherW(table) &&
      GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    return false;
  }
  SC_HANDLE manager =
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  // Opened with only SERVICE_CHANGE_CONFIG, enough to set the description; it is then closed and
  // reopened with the query, start, stop and delete rights the later calls need.
  SC_HANDLE service =
      CreateServiceW(manager, name, PLATFORM_WTEXT("korvo bridge"), SERVICE_CHANGE_CONFIG,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, config,
                     nullptr, nullptr, nullptr, nullptr, nullptr);
  WCHAR text[] = PLATFORM_WTEXT("description");
  SERVICE_DESCRIPTIONW description{text};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
  CloseServiceHandle(service);
  service =
      OpenServiceW(manager, name, SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_START | DELETE);
  StartServiceW(service, 0, nullptr);
  SERVICE_STATUS_PROCESS process{};
  DWORD needed = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                       sizeof process, &needed);
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  // The service is deleted through the same handle, and that handle is closed only afterwards.
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);

  HKEY key = nullptr;
  DWORD disposition = 0;
  // disposition reports whether the key was newly created or already existed.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, PLATFORM_WTEXT("SOFTWARE\\korvo"), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, &disposition);
  if (rc == ERROR_SUCCESS) {
    const DWORD types = 7;
    RegSetValueExW(key, PLATFORM_WTEXT("TypesSupported"), 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegSetValueExW(key, PLATFORM_WTEXT("EventMessageFile"), 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(config), 2);
    RegCloseKey(key);
  }
  // The delete runs whether or not creation succeeded, and rc now reflects only the deletion.
  rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, PLATFORM_WTEXT("SOFTWARE\\korvo"), 0, 0);

  WCHAR path[260];
  const DWORD length = GetModuleFileNameW(nullptr, path, 260);
  int argc = 0;
  // The argument array is one LocalAlloc block, released with a single LocalFree.
  LPWSTR* argv = CommandLineToArgvW(path, &argc);
  LocalFree(argv);
  // True only if the module path was read, the key deletion succeeded and the service reported
  // running when queried.
  return length > 0 && rc == ERROR_SUCCESS && process.dwCurrentState == SERVICE_RUNNING;
}

}  // namespace platform_wincheck
