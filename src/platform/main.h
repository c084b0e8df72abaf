// The programs' entry: their command line as UTF-8 texts, the program name first. Windows starts
// them through wmain (linked with -municode) so that no argument passes through a code page.
//
//   int Main(const std::vector<std::string>& args);
//   ZELKARO_MAIN(Main)
#pragma once

#include <string>
#include <vector>

namespace zelkaro::platform {

#ifdef _WIN32
std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);
#define ZELKARO_MAIN(fn) \
  int wmain(int argc, wchar_t** argv) { return fn(::zelkaro::platform::Utf8Arguments(argc, argv)); }
#else
#define ZELKARO_MAIN(fn) \
  int main(int argc, char** argv) { return fn(std::vector<std::string>(argv, argv + argc)); }
#endif

}  // namespace zelkaro::platform
