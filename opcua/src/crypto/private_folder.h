#pragma once

// The folder of the server's private key: readable by no one but those who
// run the server.

#include <filesystem>
#include <system_error>

namespace opcua::crypto {

// POSIX: mode 0700. Windows: a protected DACL (nothing inherited from the
// parent folders) that gives full control to the user running the process,
// LocalSystem and the Administrators group alone, inherited by the files and
// folders in it (including those already there).
void make_private_folder(const std::filesystem::path& folder, std::error_code& error);

}  // namespace opcua::crypto
