#pragma once

// When a file or folder was last written, as finely as the file system keeps
// it: for telling whether the certificate store changed since it was read.

#include <cstdint>
#include <filesystem>

namespace opcua::crypto {

// Equal stamps of one path mean no write in between that the file system
// recorded; -1 when the path cannot be read. std::filesystem::last_write_time
// does not serve on Windows: libstdc++ reads it there through the C
// runtime's stat, in whole seconds, so a file added or copied over within
// the second of the last look went unseen.
std::int64_t write_stamp(const std::filesystem::path& path);

}  // namespace opcua::crypto
