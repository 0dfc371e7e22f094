/*
 * On Linux, cuts the name to 15 bytes first, since pthread_setname_np refuses a longer one
 * outright.
 */
#include "base/thread_name.h"

#include <pthread.h>

namespace qb::base {

void NameThread(const char* name) {
#if defined(__linux__)
  char shortName[16] = {0};
  for (int i = 0; i < 15 && name[i] != '\0'; ++i) shortName[i] = name[i];
  pthread_setname_np(pthread_self(), shortName);
#else
  (void)name;
#endif
}

}  // namespace qb::base
