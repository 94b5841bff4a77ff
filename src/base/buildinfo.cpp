/*
 * Builds the BuildInfo once, on the first call, from the three strings in buildinfo_gen, and then
 * hands out that one instance on every call.
 */
#include "base/buildinfo.h"

namespace korvo {

namespace buildinfo_gen {
extern const char* const version;
extern const char* const revision;
extern const char* const build_time;
}  // namespace buildinfo_gen

const BuildInfo& build_info() {
  static const BuildInfo info{buildinfo_gen::version, buildinfo_gen::revision,
                              buildinfo_gen::build_time};
  return info;
}

}  // namespace korvo
