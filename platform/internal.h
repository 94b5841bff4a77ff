// Shared internals of the stand-in sources.
#pragma once

#ifndef _WIN32

#include <string_view>

#include "platform/com.h"
#include "platform/standin.h"

namespace standin::detail {

enum class Kind { cotaskmem, bstr, safearray, local };

// Records a block handed out; `forget` returns false (after aborting in strict
// mode) for pointers that are not outstanding of that kind.
void remember(Kind kind, void* p);
bool forget(Kind kind, const void* p, const char* function);
bool known(Kind kind, const void* p);

void apartment_delta(long delta);

// Consumes a pending injected failure of `function`, if any.
bool injected_failure(std::string_view function, HRESULT* hr);

}  // namespace standin::detail

#endif
