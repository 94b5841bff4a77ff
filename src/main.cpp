// The entry function: parse the command line, run the one sub-command, and
// print a failure as "error: ..." once everything the command held is gone.

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "cli/commands.h"
#include "cli/parser.h"
#include "cli/startup.h"
#include "log/logging.h"
#include "platform/win32.h"
#include "service/service.h"
#include "tui/session.h"

#ifdef _WIN32
#include <shellapi.h>
#endif

namespace {

using korvo::CliCommand;
using korvo::Error;
using korvo::Result;

Result<void> dispatch(CliCommand& command) {
  return std::visit(
      [](auto& args) -> Result<void> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, CliCommand::Run>) {
          return korvo::run_command(args, korvo::run_console);
        } else if constexpr (std::is_same_v<T, CliCommand::List>) {
          korvo::init_console_logging("info");
          return korvo::list_command(args, stdout);
        } else if constexpr (std::is_same_v<T, CliCommand::Browse>) {
          if (args.interactive) {
            return korvo::tui::run_interactive_browse(korvo::browse_da_config(args), args.down,
                                                      args.log.value_or("korvo-browse.log"),
                                                      args.aliases.value_or("korvo-aliases.csv"));
          }
          korvo::init_console_logging("warn");
          return korvo::browse_dump_command(args, stdout, stderr);
        } else if constexpr (std::is_same_v<T, CliCommand::Read>) {
          korvo::init_console_logging("warn");
          return korvo::read_command(args, stdout);
        } else if constexpr (std::is_same_v<T, CliCommand::InitConfig>) {
          return korvo::init_config_command(args, stdout);
        } else if constexpr (std::is_same_v<T, CliCommand::Install>) {
          return korvo::install_service(args.config, args.account, args.password);
        } else if constexpr (std::is_same_v<T, CliCommand::Uninstall>) {
          return korvo::uninstall_service();
        } else {
          static_assert(std::is_same_v<T, CliCommand::Service>);
          return korvo::run_service_dispatcher(args.config);
        }
      },
      command);
}

#ifdef _WIN32
// The program writes UTF-8. A console shows the bytes written to it in its
// output code page (an OEM one by default, where "café" comes out as
// "cafÃ©"), so the console is switched to UTF-8 while the program runs and
// given its own code page back at the end. Without a console nothing changes.
class ConsoleUtf8 {
 public:
  ConsoleUtf8() : saved_(GetConsoleOutputCP()) {
    changed_ = saved_ != 0 && saved_ != CP_UTF8 && SetConsoleOutputCP(CP_UTF8);
  }
  ~ConsoleUtf8() {
    if (changed_) SetConsoleOutputCP(saved_);
  }
  ConsoleUtf8(const ConsoleUtf8&) = delete;
  ConsoleUtf8& operator=(const ConsoleUtf8&) = delete;

 private:
  UINT saved_;
  bool changed_ = false;
};
#endif

std::vector<korvo::CliArg> process_arguments([[maybe_unused]] int argc,
                                             [[maybe_unused]] char** argv) {
  std::vector<korvo::CliArg> args;
#ifdef _WIN32
  // The wide command line: every argument exactly as typed, in Unicode.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 1; i < count; ++i) args.push_back(korvo::CliArg::from_native(wide[i]));
    LocalFree(wide);
  }
#else
  for (int i = 1; i < argc; ++i) args.push_back(korvo::CliArg::from_native(argv[i]));
#endif
  return args;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // A closed pipe is a write error that the commands report, not a silent
  // end of the process.
  std::signal(SIGPIPE, SIG_IGN);
#else
  const ConsoleUtf8 utf8_console;
#endif
  std::optional<Error> failure;
  {
    auto parsed = korvo::parse_cli(process_arguments(argc, argv));
    if (auto* exit = std::get_if<korvo::CliExit>(&parsed)) {
      std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
      std::fflush(stdout);
      return exit->exit_code;
    }
    auto result = dispatch(std::get<korvo::Cli>(parsed).command);
    if (!result) failure = std::move(result).error();
  }
  // Printed once the command has released everything it held, and never
  // logged.
  if (failure) {
    std::fprintf(stderr, "error: %s\n", failure->text().c_str());
    return 1;
  }
  return 0;
}
