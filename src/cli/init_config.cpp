/*
 * Writes the example configuration to the given path through low-level file descriptors, on
 * Windows and on POSIX alike, so that the open can be exclusive. Without --force the open fails if
 * anything exists at the path; with --force an existing file is truncated. The whole text is
 * written in a loop and the descriptor is closed; only then is "wrote {path}" printed to the
 * output stream.
 */
#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/path_text.h"
#include "cli/commands.h"
#include "config/example.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace korvo {

namespace {

Error errno_error(int code) {
  return Error(std::generic_category().message(code));
}

#ifdef _WIN32
int open_for_write(const std::filesystem::path& path, bool force) {
  // _O_BINARY writes the text as it is, with no line-ending conversion.
  const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | (force ? _O_TRUNC : _O_EXCL);
  return _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
}
long write_some(int fd, const char* data, std::size_t size) {
  // Each call is capped at 0x40000000 bytes so that the count fits the unsigned size _write takes;
  // write_all loops over the rest.
  const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
  return _write(fd, data, chunk);
}
int close_file(int fd) {
  return _close(fd);
}
#else
int open_for_write(const std::filesystem::path& path, bool force) {
  // O_CLOEXEC keeps the descriptor out of child processes; the 0666 mode is narrowed by the
  // process umask.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
  return ::open(path.c_str(), flags, 0666);
}
long write_some(int fd, const char* data, std::size_t size) {
  return static_cast<long>(::write(fd, data, size));
}
int close_file(int fd) {
  return ::close(fd);
}
#endif

// Writes all of `text`; false with errno set on failure.
bool write_all(int fd, std::string_view text) {
  // An empty text writes nothing and succeeds.
  while (!text.empty()) {
    const long n = write_some(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the written bytes are dropped, and the rest is retried.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> init_config_command(const CliCommand::InitConfig& args, std::FILE* out) {
  const std::string shown = path_text(args.path);
  // Without --force the file is created exclusively, so that nothing that
  // exists (a file, a directory, a dangling link, or a file made a moment
  // ago) is ever overwritten.
  errno = 0;
  const int fd = open_for_write(args.path, args.force);
  if (fd < 0) {
    const int code = errno != 0 ? errno : EIO;
    if (!args.force && code == EEXIST) {
      return Error(fmt::format("{} exists; use --force to overwrite", shown));
    }
    return errno_error(code).context(fmt::format("cannot write {}", shown));
  }
  const bool written = write_all(fd, kExampleConfig);
  // errno is saved before close, which may change it. A write failure is reported in preference to
  // a close failure.
  const int write_errno = errno;
  const int closed = close_file(fd);
  if (!written || closed != 0) {
    return errno_error(!written ? write_errno : errno)
        .context(fmt::format("cannot write {}", shown));
  }
  return write_line(out, fmt::format("wrote {}", shown));
}

}  // namespace korvo
