/*
 * Reads when a path was last written, as one signed 64-bit count in each platform's own file-time
 * units, so stamps compare only with other stamps of the same platform; -1 when unreadable.
 */
#include "crypto/file_stamp.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <system_error>
#endif

namespace opcua::crypto {

std::int64_t write_stamp(const std::filesystem::path& path) {
#ifdef _WIN32
  // FILETIME: 100 ns units.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  // The two 32-bit halves of the FILETIME are joined into one count, high part first.
  return static_cast<std::int64_t>((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                   data.ftLastWriteTime.dwLowDateTime);
#else
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return -1;
  return static_cast<std::int64_t>(time.time_since_epoch().count());
#endif
}

}  // namespace opcua::crypto
