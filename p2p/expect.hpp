#pragma once
// Where code must (not) run, checked in every build: a call on the wrong
// thread is a bug that would otherwise show only as a rare stall or race, so
// it stops the process at once with the place named in the log.
namespace p2p {

[[noreturn]] void threadViolation(const char* what, const char* file, int line);

}  // namespace p2p

#define VX_EXPECT(cond, what)                                        \
  do {                                                               \
    if (!(cond)) ::p2p::threadViolation(what, __FILE__, __LINE__); \
  } while (0)
