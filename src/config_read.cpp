/*
 * Each of the three configuration entry points returns an Error saying that the reading or
 * validation is not available; load_config also adds a context naming the path.
 */
#include "config.h"

namespace korvo {

Result<Config> parse_config_text(std::string_view) {
  return Error("reading configuration text is not available yet");
}

Result<Config> load_config(const std::string& path) {
  return Error("reading configuration files is not available yet").context("cannot read " + path);
}

Result<void> validate_config(const Config&) {
  return Error("validating the configuration is not available yet");
}

}  // namespace korvo
