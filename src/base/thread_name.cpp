/*
 * Names the calling thread, first cutting the name to 15 bytes without splitting a UTF-8
 * character. On Windows the name goes to UTF-16 and then to SetThreadDescription, but only if
 * kernel32 exports that call; elsewhere it goes to pthread_setname_np.
 */
#include "base/thread_name.h"

#include <string>

#include "platform/win32.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace korvo {

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() > kMax) {
    // Suppose byte 15 continues a character whose lead byte is byte 14: cut steps back to 14, and
    // that whole character is dropped.
    std::size_t cut = kMax;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  const std::string text(name);
#ifdef _WIN32
  // With -1, the length counts the terminator; the first call measures it and the second fills the
  // buffer.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
  // Looked up at run time: older Windows versions lack the call.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set != nullptr) set(GetCurrentThread(), wide.c_str());
#else
  pthread_setname_np(pthread_self(), text.c_str());
#endif
}

}  // namespace korvo
