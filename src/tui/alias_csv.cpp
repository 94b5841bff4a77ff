#include "tui/alias_csv.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <system_error>

#include "config/config.h"

namespace korvo::tui {

namespace {

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

std::FILE* open_append(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"ab");
#else
  return std::fopen(path.c_str(), "ab");
#endif
}

// The last byte of the file, when it has one and it can be read.
std::optional<char> last_byte(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() <= 0) return std::nullopt;
  in.seekg(-1, std::ios::end);
  char c = 0;
  if (!in.get(c)) return std::nullopt;
  return c;
}

// Whether the file holds a record: a byte other than a line break after the
// optional byte order mark. One saved empty by an editor ("\n", "\r\n\r\n")
// holds none, and a reader of the file would find no header row in it.
bool holds_a_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string start(kBom.size(), '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<std::size_t>(in.gcount()));
  if (start != kBom) {
    for (char c : start) {
      if (c != '\r' && c != '\n') return true;
    }
  }
  for (char c; in.get(c);) {
    if (c != '\r' && c != '\n') return true;
  }
  return false;
}

}  // namespace

AliasName split_alias_text(std::string_view typed) {
  const auto slash = typed.rfind('/');
  if (slash == std::string_view::npos) return AliasName{"", std::string(trim_space(typed))};
  return AliasName{std::string(trim_space(typed.substr(0, slash))),
                   std::string(trim_space(typed.substr(slash + 1)))};
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<AppendFailure> append_alias_row(const std::filesystem::path& path,
                                              std::string_view alias, std::string_view item_id,
                                              std::string_view folder) {
  const bool header = !holds_a_record(path);
  // A file that does not end a line gets one before the row ('\n' when it
  // has no last byte: nothing to end).
  const char last = last_byte(path).value_or('\n');

  std::FILE* f = open_append(path);
  if (f == nullptr) return AppendFailure{true, errno_text(errno)};

  std::string text;
  if (last != '\n' && last != '\r') text += '\n';
  if (header) text += "alias,item_id,folder\n";
  text += csv_field(alias) + ',' + csv_field(item_id) + ',' + csv_field(folder) + '\n';

  std::optional<AppendFailure> failure;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
    failure = AppendFailure{false, errno_text(errno != 0 ? errno : EIO)};
  }
  if (std::fclose(f) != 0 && !failure) failure = AppendFailure{false, errno_text(errno)};
  return failure;
}

}  // namespace korvo::tui
