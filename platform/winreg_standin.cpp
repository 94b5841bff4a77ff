// Stand-in for the registry calls korvo makes under HKEY_LOCAL_MACHINE. The
// simulated registry is a directory tree, KORVO_WINSIM/registry/HKLM/...: a
// key is a directory (names compare case-insensitively), and its values are
// files in the key's `.values` folder, each holding the value's type on the
// first line and then its bytes exactly as written. Writing needs the
// simulated machine's elevation (the file `elevated`); without KORVO_WINSIM
// every call is refused, as for a user who may not write HKLM.
#ifndef _WIN32

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal.h"
#include "platform/service.h"
#include "platform/text.h"

namespace {

using namespace standin::detail;

// Name of the folder in each key directory that holds the value files; find_entry, has_subkeys and
// RegDeleteKeyExW skip it so it is never taken for a subkey.
constexpr const char* kValues = ".values";

// One open handle: the HKEY given to callers is the address of a Key, and calls accept it only
// while it is in live_keys.
struct Key {
  std::string dir;  // absolute directory of the key
  // The rights asked for when the key was opened; RegSetValueExW checks these, not the current
  // elevation.
  REGSAM access;
};

// Guards live_keys; it is held only while the set is searched or changed, never during file work.
std::mutex g_keys_mutex;
std::unordered_set<Key*>& live_keys() {
  // Heap-allocated and never destroyed, so the set stays valid for calls made while static objects
  // are being destroyed.
  static auto* keys = new std::unordered_set<Key*>;
  return *keys;
}

// Gives the Key only if RegCreateKeyExW made this handle and RegCloseKey has not yet removed it;
// any other value yields null, which callers answer with ERROR_INVALID_HANDLE.
Key* live_key(HKEY h) {
  std::lock_guard lock(g_keys_mutex);
  auto* key = reinterpret_cast<Key*>(h);
  return live_keys().count(key) == 1 ? key : nullptr;
}

// Nothing when standin::winsim_dir gives nothing; base_dir then refuses HKLM with
// ERROR_ACCESS_DENIED.
std::optional<std::string> registry_root() {
  const auto dir = standin::winsim_dir();
  if (!dir) return std::nullopt;
  return *dir + "/registry/HKLM";
}

// One lock file for the whole tree: each FileLock taken on it makes creating, setting and deleting
// take turns.
std::string lock_path() {
  return *standin::winsim_dir() + "/registry/.lock";
}

// Creates each ancestor in turn, then the path itself; e.g. "/a/b/c" runs mkdir on "/a", "/a/b"
// and "/a/b/c". Results are ignored, so directories that already exist are fine. Searching from
// index 1 skips the leading slash.
void make_dirs(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `dir` whose name matches `name` case-insensitively.
std::optional<std::string> find_entry(const std::string& dir, std::string_view name) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  const std::string wanted = fold_case(name);
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    const std::string file = e->d_name;
    // The values folder and entries with ".tmp." in their name are never matched.
    if (file == "." || file == ".." || file == kValues || file.find(".tmp.") != std::string::npos) {
      continue;
    }
    // Names on disk come from file_name_for, so name_from_file turns each back before the folded
    // forms are compared; the first match wins.
    if (fold_case(name_from_file(file)) == wanted) {
      found = dir + "/" + file;
      break;
    }
  }
  closedir(d);
  return found;
}

// A value file is not a directory and does not count; a directory that cannot be opened reads as
// having no subkeys.
bool has_subkeys(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    const std::string file = e->d_name;
    if (file != "." && file != ".." && file != kValues && is_dir(dir + "/" + file)) any = true;
  }
  closedir(d);
  return any;
}

// A backslash-separated key path in its components; empty on a malformed
// path (an empty component).
std::optional<std::vector<std::string>> components(std::string_view path) {
  // An empty path gives zero components, meaning the key itself; "A\\B" gives {"A","B"}, while
  // "A\\" or "A\\\\B" give nothing.
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('\\', start);
    // When no backslash is left, slash is npos and substr takes the rest of the path.
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty()) return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The directory of an existing key below `base`, or nothing.
std::optional<std::string> find_key(std::string dir, const std::vector<std::string>& parts) {
  if (!is_dir(dir)) return std::nullopt;
  for (const auto& part : parts) {
    auto next = find_entry(dir, part);
    // A file with the component's name is no key, so the lookup fails there.
    if (!next || !is_dir(*next)) return std::nullopt;
    dir = *next;
  }
  return dir;
}

// The base directory of a key handle: HKLM or a key this process opened.
std::optional<std::string> base_dir(HKEY h, LSTATUS* error) {
  // HKLM maps to the root of the tree; with no root the call is refused as for a user who may not
  // write HKLM.
  if (h == HKEY_LOCAL_MACHINE) {
    auto root = registry_root();
    if (!root) *error = static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    return root;
  }
  if (Key* key = live_key(h)) return key->dir;
  *error = static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  return std::nullopt;
}

// Any of these rights needs elevation in RegCreateKeyExW, even when the key already exists.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Text for the journal: "HKLM\\sub" for the predefined root, "key\\sub" for a handle this process
// opened.
std::string key_text(HKEY h, LPCWSTR sub) {
  std::string text = h == HKEY_LOCAL_MACHINE ? "HKLM" : "key";
  if (sub != nullptr && *sub != 0) text += "\\" + platform::to_utf8(sub);
  return text;
}

// When a failure is injected for `function`, the call returns the code part of its HRESULT as its
// status.
bool injected(const char* function, LSTATUS* status) {
  HRESULT hr = 0;
  if (!injected_failure_shared(function, &hr)) return false;
  *status = static_cast<LSTATUS>(HRESULT_CODE(hr));
  return true;
}

}  // namespace

PLATFORM_API LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved,
                                            LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                            const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                            PHKEY phkResult, LPDWORD lpdwDisposition) {
  (void)lpClass;
  (void)lpSecurityAttributes;
  standin::journal("RegCreateKeyExW(" + key_text(hKey, lpSubKey) + ")");
  if (phkResult == nullptr || lpSubKey == nullptr || Reserved != 0) {
    return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  }
  *phkResult = nullptr;
  LSTATUS status = 0;
  if (injected("RegCreateKeyExW", &status)) return status;
  auto base = base_dir(hKey, &status);
  if (!base) return status;
  // Volatile keys, links and backup semantics are not simulated.
  if (dwOptions != REG_OPTION_NON_VOLATILE) return static_cast<LSTATUS>(ERROR_NOT_SUPPORTED);
  const auto parts = components(platform::to_utf8(lpSubKey));
  if (!parts) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  // Without elevation, existing keys can still be opened, but only for reading.
  const bool admin = elevated();
  if (!admin && (samDesired & kWriteRights) != 0) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  FileLock lock(lock_path());
  std::string dir = *base;
  // Only the root below HKLM may be missing; an opened key's directory exists already or the walk
  // below fails.
  if (hKey == HKEY_LOCAL_MACHINE) make_dirs(dir);
  bool created = false;
  for (const auto& part : *parts) {
    auto next = find_entry(dir, part);
    // A value file with the component's name is no key and blocks the path.
    if (next && !is_dir(*next)) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    if (!next) {
      if (!admin) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
      next = dir + "/" + file_name_for(part);
      if (mkdir(next->c_str(), 0755) != 0) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
      created = true;
    }
    dir = *next;
  }
  // Every call makes a new Key, even for a path already open, so each handle must be closed on its
  // own.
  auto* key = new (std::nothrow) Key{dir, samDesired};
  if (key == nullptr) return static_cast<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY);
  {
    std::lock_guard guard(g_keys_mutex);
    live_keys().insert(key);
  }
  *phkResult = reinterpret_cast<HKEY>(key);
  // created is true if any component was made; e.g. creating A\B where only A exists reports
  // REG_CREATED_NEW_KEY.
  if (lpdwDisposition != nullptr) {
    *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return static_cast<LSTATUS>(ERROR_SUCCESS);
}

PLATFORM_API LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved,
                                           DWORD dwType, const BYTE* lpData, DWORD cbData) {
  const std::string name = lpValueName == nullptr ? std::string() : platform::to_utf8(lpValueName);
  standin::journal("RegSetValueExW(" + name + ")");
  // HKLM itself takes no values; values go under keys opened with RegCreateKeyExW.
  if (hKey == HKEY_LOCAL_MACHINE) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  Key* key = live_key(hKey);
  if (key == nullptr) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  if (Reserved != 0 || (lpData == nullptr && cbData > 0)) {
    return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  }
  if ((key->access & (KEY_SET_VALUE | GENERIC_WRITE | GENERIC_ALL)) == 0) {
    return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  }
  LSTATUS status = 0;
  if (injected("RegSetValueExW", &status)) return status;
  FileLock lock(lock_path());
  // The key may have been deleted since it was opened.
  if (!is_dir(key->dir)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
  const std::string values = key->dir + "/" + kValues;
  // The values folder is made on the first write; a failure here shows up as ERROR_WRITE_FAULT
  // below.
  mkdir(values.c_str(), 0755);
  // An existing value whose name differs only in case keeps its file; e.g. setting "Port" when
  // "port" exists rewrites the file of "port".
  const auto existing = find_entry(values, name);
  const std::string path = existing ? *existing : values + "/" + file_name_for(name);
  // The type in decimal, a newline, then the raw bytes; with cbData 0 only the type line is
  // stored.
  std::string content = std::to_string(dwType) + "\n";
  if (cbData > 0) content.append(reinterpret_cast<const char*>(lpData), cbData);
  if (!write_file_atomic(path, content)) return static_cast<LSTATUS>(ERROR_WRITE_FAULT);
  return static_cast<LSTATUS>(ERROR_SUCCESS);
}

PLATFORM_API LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  standin::journal("RegCloseKey");
  // HKLM is predefined and is never in live_keys; closing it succeeds and does nothing.
  if (hKey == HKEY_LOCAL_MACHINE) return static_cast<LSTATUS>(ERROR_SUCCESS);
  Key* key = nullptr;
  {
    std::lock_guard lock(g_keys_mutex);
    auto it = live_keys().find(reinterpret_cast<Key*>(hKey));
    if (it == live_keys().end()) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    key = *it;
    live_keys().erase(it);
  }
  // The Key is freed after the mutex is released; the handle is already gone from live_keys, so no
  // later call can find it.
  delete key;
  return static_cast<LSTATUS>(ERROR_SUCCESS);
}

PLATFORM_API LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired,
                                            DWORD Reserved) {
  (void)samDesired;  // one registry view: the WOW64 flags change nothing
  standin::journal("RegDeleteKeyExW(" + key_text(hKey, lpSubKey) + ")");
  if (lpSubKey == nullptr || Reserved != 0) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  LSTATUS status = 0;
  if (injected("RegDeleteKeyExW", &status)) return status;
  auto base = base_dir(hKey, &status);
  if (!base) return status;
  // Deleting needs elevation, whatever rights the handle was opened with.
  if (!elevated()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  const auto parts = components(platform::to_utf8(lpSubKey));
  if (!parts) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  // An empty subkey would name the base key itself, which is not deleted.
  if (parts->empty()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  FileLock lock(lock_path());
  const auto dir = find_key(*base, *parts);
  if (!dir) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  // Only a key with no subkeys can be deleted; its values are deleted with it.
  if (has_subkeys(*dir)) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  const std::string values = *dir + "/" + kValues;
  // The value files go first, because rmdir removes only empty directories.
  if (DIR* d = opendir(values.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string file = e->d_name;
      if (file != "." && file != "..") unlink((values + "/" + file).c_str());
    }
    closedir(d);
    rmdir(values.c_str());
  }
  if (rmdir(dir->c_str()) != 0) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  return static_cast<LSTATUS>(ERROR_SUCCESS);
}

// Reads a value straight from the tree, as RegSetValueExW stored it, with no handle or elevation
// check; the key path is backslash-separated below HKLM.
std::optional<standin::RegistryValue> standin::registry_value(std::string_view key,
                                                              std::string_view name) {
  const auto root = registry_root();
  const auto parts = components(key);
  if (!root || !parts) return std::nullopt;
  const auto dir = find_key(*root, *parts);
  if (!dir) return std::nullopt;
  const auto file = find_entry(*dir + "/" + kValues, name);
  if (!file) return std::nullopt;
  const auto content = read_file(*file);
  if (!content) return std::nullopt;
  const std::size_t newline = content->find('\n');
  // Without a newline there is no type line, so the file is not read as a value.
  if (newline == std::string::npos) return std::nullopt;
  RegistryValue value;
  value.type = static_cast<DWORD>(std::stoul(content->substr(0, newline)));
  // The data is everything after the first newline, so newlines inside the data are kept.
  value.data.assign(content->begin() + static_cast<std::ptrdiff_t>(newline) + 1, content->end());
  return value;
}

bool standin::registry_key_exists(std::string_view key) {
  const auto root = registry_root();
  const auto parts = components(key);
  // True only for a key directory; a value file of the same name does not count.
  return root && parts && find_key(*root, *parts).has_value();
}

#endif
