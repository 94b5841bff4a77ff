/*
 * Asks the running processor whether it has AES instructions; id_hash_aes_usable caches the
 * answer.
 */
#include "worker/id_hash.h"

#ifdef KORVO_ID_HASH_AES

namespace korvo::detail {

bool id_hash_aes_detect() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes");
}

}  // namespace korvo::detail

#endif
