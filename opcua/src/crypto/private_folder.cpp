/*
 * Restricts a folder so that only the account running the server, and administrators, can reach
 * it. On POSIX this is one permissions call through std::filesystem. On Windows it collects three
 * SIDs (the process user, LocalSystem and the Administrators group), builds an ACL sized for
 * exactly those entries, and installs it as a protected DACL on the folder. Each failing step
 * stores its Win32 code in the caller's error_code and stops.
 */
#include "crypto/private_folder.h"

#ifdef _WIN32
#include <windows.h>
// The security APIs need the types of windows.h first.
#include <aclapi.h>

#include <string>
#include <vector>
#endif

namespace opcua::crypto {

#ifdef _WIN32
namespace {

// Puts a Win32 error number in the system category, so the error_code's message is the operating
// system's own text.
std::error_code win32_error(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

// The SID of the user the process runs as (LocalSystem for a service).
bool process_user(std::vector<BYTE>& token_user, std::error_code& error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error = win32_error(GetLastError());
    return false;
  }
  // The first GetTokenInformation call only asks for the size: it is expected to fail, and it
  // leaves the needed byte count in size.
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  token_user.resize(size);
  // A size of zero means the probe gave no length, so the second call is skipped and the lookup
  // fails.
  const bool good =
      size != 0 && GetTokenInformation(token, TokenUser, token_user.data(), size, &size);
  if (!good) error = win32_error(GetLastError());
  CloseHandle(token);
  return good;
}

bool well_known(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& sid, std::error_code& error) {
  // SECURITY_MAX_SID_SIZE is large enough for any SID; once the SID is written, the buffer is
  // shrunk to the actual length.
  DWORD size = SECURITY_MAX_SID_SIZE;
  sid.resize(size);
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
    error = win32_error(GetLastError());
    return false;
  }
  sid.resize(size);
  return true;
}

}  // namespace

void make_private_folder(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  std::vector<BYTE> user, system, admins;
  if (!process_user(user, error) || !well_known(WinLocalSystemSid, system, error) ||
      !well_known(WinBuiltinAdministratorsSid, admins, error)) {
    return;
  }
  // The user's SID points into the TOKEN_USER buffer held by user, so that vector must stay alive
  // and unresized while sids is in use.
  const PSID sids[] = {reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, system.data(),
                       admins.data()};
  DWORD acl_size = sizeof(ACL);
  // ACCESS_ALLOWED_ACE already counts the first DWORD of the SID in its SidStart member, hence the
  // subtraction. The total covers all three SIDs, so it is still large enough when one entry is
  // skipped below.
  for (PSID sid : sids) acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  std::vector<BYTE> acl_buffer(acl_size);
  auto* acl = reinterpret_cast<PACL>(acl_buffer.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION)) {
    error = win32_error(GetLastError());
    return;
  }
  for (PSID sid : sids) {
    // The user may be LocalSystem itself: one entry is enough.
    if (sid != sids[0] && EqualSid(sid, sids[0])) continue;
    // The object and container inherit flags carry each entry down to the files and subfolders.
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, sid)) {
      error = win32_error(GetLastError());
      return;
    }
  }
  // PROTECTED: the parent's entries (Users, Everyone, ...) no longer reach in.
  std::wstring path = folder.wstring();
  const DWORD status = SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  // SetNamedSecurityInfoW returns its error code directly instead of setting GetLastError.
  if (status != ERROR_SUCCESS) error = win32_error(status);
}

#else

void make_private_folder(const std::filesystem::path& folder, std::error_code& error) {
  // owner_all replaces the whole mode, so group and others lose every right and the mode becomes
  // 0700.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
}

#endif

}  // namespace opcua::crypto
