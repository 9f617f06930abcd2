// Reading a secret from a terminal without showing it.
#pragma once

namespace pellomar::commands {

// Turns echo off on `fd` while alive when it is a terminal, and restores it
// on every way out: scope end, and the interrupt, quit, hang-up and
// terminate signals (which then go on to end the process as before). A
// descriptor that is no terminal is left alone.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace pellomar::commands
