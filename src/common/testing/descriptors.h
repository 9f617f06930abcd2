// A process out of descriptors, for tests: while the object lives, every
// call that would make a descriptor (open, opendir, socket, dup) fails with
// EMFILE, as when another account holds the process's last connections.
#pragma once

#include <sys/resource.h>

#include <vector>

namespace pellomar::testing {

class NoDescriptorsLeft {
 public:
  // False in a sanitizer build: the undefined-behaviour checker makes a
  // pipe to check a virtual call's object, and reports every such call as
  // undefined when it cannot. A test that needs it skips itself there.
  static constexpr bool Usable() {
#ifdef __SANITIZE_ADDRESS__
    return false;
#else
    return true;
#endif
  }

  // Lowers the soft limit to a little above the highest descriptor open now
  // and takes the rest. Throws when the limit cannot be lowered.
  NoDescriptorsLeft();
  // Gives the descriptors back and the old limit with them.
  ~NoDescriptorsLeft();
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  struct rlimit old_ {};
  std::vector<int> taken_;
};

}  // namespace pellomar::testing
