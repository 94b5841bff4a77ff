#include "crypto/file_rename.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace opcua::crypto {

bool rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::error_code& error) {
  error.clear();
  std::error_code ignored;
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING the rename fails when the name is
  // taken, in one step. A second name by a hard link would not serve here:
  // Windows cannot remove a name of a file that someone holds open (the
  // other writer reading what the first one just published), so the
  // temporary name would stay behind.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  const DWORD code = GetLastError();
  std::filesystem::remove(from, ignored);
  if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
    error = std::error_code(static_cast<int>(code), std::system_category());
  }
  return false;
#else
  // rename() would replace `to`; a hard link refuses an existing name, and
  // the old name goes even while someone reads the file.
  std::error_code link_error;
  std::filesystem::create_hard_link(from, to, link_error);
  std::filesystem::remove(from, ignored);
  if (link_error && link_error != std::errc::file_exists) error = link_error;
  return !link_error;
#endif
}

}  // namespace opcua::crypto
