// A program for tests of process runs, the same on every system. Its arguments are commands,
// run from left to right:
//   out TEXT        write TEXT to standard output      err TEXT     ... to standard error
//   repeat N C      write N bytes C to standard output  cat          copy standard input out
//   count           read standard input, print its size sleep MS    wait MS milliseconds
//   touch PATH      create an empty file                 exit N       end with status N
//   spawn MS        start a copy of this program that sleeps MS ms, print its process id
//   alive PID       print 1 when the process runs, else 0
//   env NAME        print the variable's value and a line end
//   save PATH       copy standard input into the file PATH
// With a first argument that starts with "-" it prints every argument followed by "|", then
// copies standard input (a stand-in for an interpreter).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void Write(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::string ReadAll() {
  std::string in;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
  return in;
}

long Spawn(const std::string& self, const std::string& ms) {
#ifdef _WIN32
  std::string line = "\"" + self + "\" sleep " + ms;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return -1;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  const char* argv[] = {self.c_str(), "sleep", ms.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  return static_cast<long>(pid);
#endif
}

bool Alive(long pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && !args[0].empty() && args[0][0] == '-') {
    std::string line;
    for (const auto& a : args) line += a + "|";
    Write(stdout, line);
    Write(stdout, ReadAll());
    return 0;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (cmd == "out") {
      Write(stdout, next());
    } else if (cmd == "err") {
      Write(stderr, next());
    } else if (cmd == "repeat") {
      long n = std::atol(next().c_str());
      std::string c = next();
      Write(stdout, std::string(static_cast<size_t>(n), c.empty() ? 'x' : c[0]));
    } else if (cmd == "cat") {
      Write(stdout, ReadAll());
    } else if (cmd == "count") {
      Write(stdout, std::to_string(ReadAll().size()) + "\n");
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(next().c_str())));
    } else if (cmd == "touch") {
      if (std::FILE* f = std::fopen(next().c_str(), "wb")) std::fclose(f);
    } else if (cmd == "exit") {
      return std::atoi(next().c_str());
    } else if (cmd == "spawn") {
      Write(stdout, std::to_string(Spawn(argv[0], next())) + "\n");
    } else if (cmd == "env") {
      const char* v = std::getenv(next().c_str());
      Write(stdout, std::string(v == nullptr ? "" : v) + "\n");
    } else if (cmd == "save") {
      std::string in = ReadAll();
      if (std::FILE* f = std::fopen(next().c_str(), "wb")) {
        std::fwrite(in.data(), 1, in.size(), f);
        std::fclose(f);
      }
    } else if (cmd == "alive") {
      Write(stdout, Alive(std::atol(next().c_str())) ? "1\n" : "0\n");
    } else {
      Write(stderr, "unknown command " + cmd + "\n");
      return 125;
    }
  }
  return 0;
}
