// Internals shared by the test server's sources.
#pragma once

#include <vector>

#include "testda/testda.h"

namespace testda::detail {

void kill_locked(State& s, HRESULT error);
void restart_locked(State& s);
bool restart_due(State& s);
void count_object(int delta);
#ifdef _WIN32
// IClassFactory::LockServer.
void lock_server(bool lock);
// The "args" value of the class's CLSID key (empty if none).
std::string registered_args(REFCLSID clsid);
// Whether the class's InprocServer32 names this library.
bool served_here(REFCLSID clsid);
// The server list's answers from the registry (the component categories
// manager and the classes' keys), as the OPC Core Components' list gives them.
HRESULT registered_classes(ULONG n_implemented, const CATID* implemented, ULONG n_required,
                           const CATID* required, std::vector<GUID>* out);
HRESULT registered_details(REFCLSID clsid, LPOLESTR* prog_id, LPOLESTR* user_type,
                           LPOLESTR* vi_prog_id);
#endif
// The server list's class factory: scripted (opcenum.h), or answering from the
// registry (Windows, when the list is registered as served by this library).
IClassFactory* server_list_factory(bool from_registry);
// An object answering IUnknown and IDispatch only (one reference), for
// VT_UNKNOWN and VT_DISPATCH values.
IDispatch* new_plain_object();

}  // namespace testda::detail
