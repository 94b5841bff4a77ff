# Writes the generated build-information source; leaves the file untouched when
# nothing changed so that nothing relinks needlessly.
set(rev "0000000")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${out}" 0 7 rev)
  endif()
endif()
set(text "// Generated at build time; do not edit.
namespace korvo::buildinfo_gen {
extern const char* const version = \"${VERSION}\";
extern const char* const revision = \"${rev}\";
extern const char* const build_time = \"${BUILD_TIME}\";
}  // namespace korvo::buildinfo_gen
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
