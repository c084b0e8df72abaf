// Internal to the POSIX process runner: the system calls of the job supervisor and of a child
// between fork and exec. They are made directly (no C library), so the same code runs in the
// supervisor image, which is built without the C library, and in a forked child of the agent,
// where only async-signal-safe calls may be made. Each returns the kernel's result: a negative
// errno on failure.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zelkaro::platform::detail::sys {

#if defined(__x86_64__)
inline long call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
inline long call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory", "cc");
  return x0;
}
#else
#error "the job supervisor's system calls are written for x86-64 and AArch64"
#endif

// A system call's argument: pointers and 64-bit values keep their bits.
template <class T>
long arg(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(v);
  } else {
    return static_cast<long>(v);
  }
}

inline long write(int fd, const void* data, size_t size) {
  return call(SYS_write, fd, arg(data), arg(size));
}
[[noreturn]] inline void exit(int code) {
  for (;;) call(SYS_exit_group, code);
}
inline long close(int fd) { return call(SYS_close, fd); }
inline long dup2(int from, int to) {
  if (from == to) return call(SYS_fcntl, from, F_GETFD) < 0 ? -EBADF : to;
  return call(SYS_dup3, from, to, 0);
}
inline long fcntl(int fd, int cmd, long value) { return call(SYS_fcntl, fd, cmd, value); }
inline long closeRange(unsigned first, unsigned last, unsigned flags) {
  return call(SYS_close_range, first, last, flags);
}
inline long getpid() { return call(SYS_getpid); }
inline long getppid() { return call(SYS_getppid); }
inline long setpgid(pid_t pid, pid_t group) { return call(SYS_setpgid, pid, group); }
inline long kill(pid_t pid, int sig) { return call(SYS_kill, pid, sig); }
inline long prctl(int option, unsigned long value) { return call(SYS_prctl, option, arg(value)); }
inline long chdir(const char* path) { return call(SYS_chdir, arg(path)); }
inline long setrlimit(int resource, const rlimit& limit) {
  return call(SYS_prlimit64, 0, resource, arg(&limit), 0);
}
inline long setgroups(size_t count, const gid_t* groups) {
  return call(SYS_setgroups, arg(count), arg(groups));
}
inline long setresgid(gid_t gid) { return call(SYS_setresgid, gid, gid, gid); }
inline long setresuid(uid_t uid) { return call(SYS_setresuid, uid, uid, uid); }
inline long execve(const char* path, char* const* argv, char* const* envp) {
  return call(SYS_execve, arg(path), arg(argv), arg(envp));
}
inline long waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  return call(SYS_waitid, type, arg(id), arg(info), options, 0);
}
// A child sharing nothing (as fork): its process id, 0 in the child.
inline long fork() { return call(SYS_clone, SIGCHLD); }
inline long clone3(void* args, size_t size) { return call(SYS_clone3, arg(args), arg(size)); }
inline void* mapAnonymous(size_t size) {
  long r = call(SYS_mmap, 0, arg(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return r < 0 && r > -4096 ? nullptr : reinterpret_cast<void*>(r);
}

// Signal dispositions as the kernel takes them: a handler runs on a plain signal frame and
// returns through rt_sigreturn.
constexpr int kSignals = 64;
inline long setDefault(int sig) {
  struct {
    unsigned long handler, flags, restorer, mask;
  } act{reinterpret_cast<unsigned long>(SIG_DFL), 0, 0, 0};
  return call(SYS_rt_sigaction, sig, arg(&act), 0, sizeof act.mask);
}
inline long setIgnored(int sig) {
  struct {
    unsigned long handler, flags, restorer, mask;
  } act{reinterpret_cast<unsigned long>(SIG_IGN), 0, 0, 0};
  return call(SYS_rt_sigaction, sig, arg(&act), 0, sizeof act.mask);
}
// handler runs with further signals of its kind blocked; interrupted calls restart.
long setHandler(int sig, void (*handler)(int));
inline long unblockAll() {
  unsigned long none = 0;
  return call(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, sizeof none);
}

}  // namespace zelkaro::platform::detail::sys
