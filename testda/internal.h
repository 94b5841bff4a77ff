// Internals shared by the test server's sources.
#pragma once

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
#endif
IClassFactory* server_list_factory();
// An object answering IUnknown and IDispatch only (one reference), for
// VT_UNKNOWN and VT_DISPATCH values.
IDispatch* new_plain_object();

}  // namespace testda::detail
