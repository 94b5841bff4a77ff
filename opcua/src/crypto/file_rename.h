#pragma once

// Giving a finished file its final name without replacing what may stand
// there: of two writers racing for one name, the first one wins.

#include <filesystem>
#include <system_error>

namespace opcua::crypto {

// Renames `from` to `to` unless `to` exists. True when it was renamed;
// false when `to` was taken (error clear) or the rename failed (error set).
// `from` is gone afterwards in every case that it could be removed.
bool rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to,
                         std::error_code& error);

}  // namespace opcua::crypto
