// The supervisor image: a small static program of its own, carried inside the platform library
// (supervisorstart_posix.cpp) and started by the agent for each run. It is built without the C
// library, the C++ runtime, sanitizers or shared libraries (its code makes its system calls
// itself), so that starting it costs the kernel's exec and a page or two, not a library's
// start-up.
#include <cstddef>

#include "platform/supervisor_posix.h"

// The entry point: the kernel leaves argc, then argv and envp (each ending with a null pointer),
// on the stack.
extern "C" [[noreturn]] __attribute__((used)) void zk_supervisor_start(long* stack) {
  int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  zelkaro::platform::detail::supervisorModeMain(argc, argv, argv + argc + 1);
}

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call zk_supervisor_start\n"
    "  hlt\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl zk_supervisor_start\n"
    "  brk #0\n");
#endif

// What the compiler may call for copies and zeroing.
extern "C" {
void* memset(void* to, int value, size_t size) {
  auto* p = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(value);
  return to;
}
void* memcpy(void* to, const void* from, size_t size) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  for (size_t i = 0; i < size; ++i) d[i] = s[i];
  return to;
}
void* memmove(void* to, const void* from, size_t size) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (d < s) {
    for (size_t i = 0; i < size; ++i) d[i] = s[i];
  } else {
    for (size_t i = size; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return to;
}
}
