// The supervisor image: a small static program of its own, carried inside the platform library
// (supervisorstart_posix.cpp) and started by the agent for each run. Built without the C++
// runtime, sanitizers or shared libraries, so that starting it costs little more than starting
// a shell.
#include "platform/supervisor_posix.h"

int main(int argc, char** argv, char** envp) {
  zelkaro::platform::detail::supervisorModeMain(argc, argv, envp);
}
