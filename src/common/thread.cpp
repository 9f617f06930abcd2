/*
 * Cuts a name to the kernel's limit and gives it to the calling thread.
 */
#include "common/thread.h"

#include <pthread.h>

namespace pellomar {

void NameThisThread(std::string_view name) {
  char cut[kThreadNameMax + 1] = {};
  // copy adds no terminator; the zeroed spare byte ends the text.
  name.copy(cut, kThreadNameMax);
#if defined(__APPLE__)
  pthread_setname_np(cut);
#else
  pthread_setname_np(pthread_self(), cut);
#endif
}

}  // namespace pellomar
