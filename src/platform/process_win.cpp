#include <windows.h>
// userenv.h needs windows.h first.
#include <userenv.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cmdline.h"
#include "platform/logon.h"
#include "platform/process.h"
#include "platform/win_util.h"

namespace zelkaro::platform {

using base::Error;
using win::Handle;
using win::LastError;
using win::Wide;
using Clock = std::chrono::steady_clock;

namespace {

// Output of the program, read by threads of their own and handed to the calling thread.
struct Outputs {
  std::mutex mu;
  std::deque<std::pair<int, std::string>> chunks;  // stream (1 or 2) and bytes
  int open_streams = 0;
  Handle ready;  // auto-reset event: a chunk arrived or a stream ended
};

struct Reader {
  Outputs* outputs;
  HANDLE pipe;
  int stream;
};

DWORD WINAPI ReadStream(void* arg) {
  auto* r = static_cast<Reader*>(arg);
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) || n == 0) break;
    std::lock_guard<std::mutex> lock(r->outputs->mu);
    r->outputs->chunks.emplace_back(r->stream, std::string(buf, n));
    ::SetEvent(r->outputs->ready.get());
  }
  std::lock_guard<std::mutex> lock(r->outputs->mu);
  --r->outputs->open_streams;
  ::SetEvent(r->outputs->ready.get());
  return 0;
}

struct Writer {
  HANDLE pipe;
  const std::string* text;
};

DWORD WINAPI WriteInput(void* arg) {
  auto* w = static_cast<Writer*>(arg);
  size_t off = 0;
  while (off < w->text->size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(w->text->size() - off, 65536));
    if (!::WriteFile(w->pipe, w->text->data() + off, chunk, &n, nullptr)) break;  // input closed
    off += n;
  }
  ::CloseHandle(w->pipe);
  return 0;
}

// A pipe whose child end is inheritable and whose parent end is not.
bool MakePipe(Handle* parent, Handle* child, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return false;
  *parent = Handle(child_reads ? w : r);
  *child = Handle(child_reads ? r : w);
  return ::SetHandleInformation(parent->get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

// This process's environment without the named variables (names compared without regard to
// case), as a block for CreateProcessW; empty when nothing is left out.
std::wstring EnvironmentWithout(const std::vector<std::string>& unset) {
  if (unset.empty()) return {};
  std::vector<std::wstring> names;
  for (const auto& n : unset) names.push_back(Wide(n));
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  if (env == nullptr) return {};
  for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
    std::wstring_view kv(e);
    // Entries such as "=C:=C:\\" name a drive's directory; the name ends at the second "=".
    std::wstring_view name = kv.substr(0, kv.find(L'=', 1));
    bool drop = std::any_of(names.begin(), names.end(), [&](const std::wstring& n) {
      return n.size() == name.size() &&
             ::CompareStringOrdinal(n.data(), static_cast<int>(n.size()), name.data(),
                                    static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    });
    if (drop) continue;
    block.append(kv);
    block.push_back(L'\0');
  }
  ::FreeEnvironmentStringsW(env);
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

JobContainmentInfo PrepareJobContainment() {
  return {true, "job containment: job objects, process limit " + std::to_string(kJobMaxProcesses)};
}

ProcessOutcome RunProcess(const base::Context& ctx, const ProcessSpec& spec) {
  ProcessOutcome out;
  auto fail = [&out](ProcessStep step, Error e) {
    out.failed_step = step;
    out.error = std::move(e);
    return out;
  };
  if (auto err = ctx.Err()) return fail(ProcessStep::kStart, *err);

  // The job object: the whole tree is killed when it is closed, at most 64 processes, and (unless
  // turned off) at most 1 GiB per process.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return fail(ProcessStep::kJobCreate, LastError("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  limits.BasicLimitInformation.ActiveProcessLimit = kJobMaxProcesses;
  if (spec.limit_memory) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(kJobMaxProcessMemory);
  }
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return fail(ProcessStep::kJobConfigure, LastError("SetInformationJobObject"));
  }

  Handle in_w, in_r, out_r, out_w, err_r, err_w;
  if (!MakePipe(&in_w, &in_r, true) || !MakePipe(&out_r, &out_w, false) ||
      !MakePipe(&err_r, &err_w, false)) {
    return fail(ProcessStep::kStart, LastError("pipe"));
  }

  // Only the three pipe ends are inherited, whatever else the agent holds.
  HANDLE inherited[] = {in_r.get(), out_w.get(), err_w.get()};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return fail(ProcessStep::kStart, LastError("process attributes"));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in_r.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = attrs;

  std::vector<std::string> argv = {spec.program};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::wstring command_line = Wide(WindowsCommandLine(argv));
  std::wstring cwd = Wide(spec.working_directory);
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  BOOL created = FALSE;
  if (spec.user != nullptr && spec.user->handle() != nullptr) {
    // Under the user's token, with the user's profile and environment.
    HANDLE token = static_cast<HANDLE>(spec.user->handle());
    std::wstring user = Wide(spec.user->name);
    PROFILEINFOW profile{};
    profile.dwSize = sizeof profile;
    profile.lpUserName = user.data();
    bool profile_loaded = ::LoadUserProfileW(token, &profile) != 0;
    void* env = nullptr;
    if (!::CreateEnvironmentBlock(&env, token, FALSE)) env = nullptr;
    created =
        ::CreateProcessAsUserW(token, nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                               env, cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
    DWORD err = ::GetLastError();
    if (env != nullptr) ::DestroyEnvironmentBlock(env);
    if (profile_loaded) ::UnloadUserProfile(token, profile.hProfile);
    ::SetLastError(err);
  } else {
    std::wstring env = EnvironmentWithout(spec.unset_environment);
    created = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                               env.empty() ? nullptr : env.data(),
                               cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  }
  ::DeleteProcThreadAttributeList(attrs);
  if (!created) return fail(ProcessStep::kStart, LastError("fork/exec", spec.program));
  Handle process(pi.hProcess), thread(pi.hThread);
  // Into the job before the program runs a single instruction, so no child escapes it.
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    Error e = LastError("AssignProcessToJobObject");
    ::TerminateProcess(process.get(), 1);
    return fail(ProcessStep::kJobAssign, std::move(e));
  }
  ::ResumeThread(thread.get());
  thread.Reset();
  out.started = true;
  if (spec.on_started) spec.on_started(static_cast<int>(pi.dwProcessId));
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  Outputs outputs;
  outputs.ready = Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  outputs.open_streams = 2;
  Reader readers[] = {{&outputs, out_r.get(), 1}, {&outputs, err_r.get(), 2}};
  Handle reader_threads[2];
  for (int i = 0; i < 2; ++i) {
    reader_threads[i] = Handle(::CreateThread(nullptr, 0, ReadStream, &readers[i], 0, nullptr));
  }
  Writer writer{in_w.release(), &spec.stdin_text};
  Handle writer_thread(::CreateThread(nullptr, 0, WriteInput, &writer, 0, nullptr));

  // The context's end wakes the wait below.
  auto cancel_event = std::make_shared<Handle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto callback = ctx.OnDone([cancel_event] { ::SetEvent(cancel_event->get()); });

  auto deliver = [&] {
    std::deque<std::pair<int, std::string>> chunks;
    {
      std::lock_guard<std::mutex> lock(outputs.mu);
      chunks.swap(outputs.chunks);
    }
    for (auto& [stream, bytes] : chunks) {
      const auto& sink = stream == 1 ? spec.on_stdout : spec.on_stderr;
      if (sink) sink(bytes);
    }
  };
  auto streams_open = [&] {
    std::lock_guard<std::mutex> lock(outputs.mu);
    return outputs.open_streams > 0;
  };

  bool program_done = false, ctx_seen = false;
  for (;;) {
    HANDLE waits[3];
    DWORD n = 0;
    if (!program_done) waits[n++] = process.get();
    if (!ctx_seen) waits[n++] = cancel_event->get();
    waits[n++] = outputs.ready.get();
    DWORD timeout = INFINITE;
    if (program_done) break;
    DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, timeout);
    if (r == WAIT_FAILED) {
      out.failed_step = ProcessStep::kWait;
      out.error = LastError("wait");
      ::TerminateJobObject(job.get(), 1);
      break;
    }
    deliver();
    if (!ctx_seen && ::WaitForSingleObject(cancel_event->get(), 0) == WAIT_OBJECT_0) {
      ctx_seen = true;
      out.killed_by_context = true;
      ::TerminateJobObject(job.get(), 1);
    }
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) program_done = true;
  }
  ctx.RemoveCallback(callback);
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code)) {
    out.exited = true;
    out.exit_code = static_cast<int>(code);
  } else if (!out.error) {
    out.failed_step = ProcessStep::kWait;
    out.error = LastError("GetExitCodeProcess");
  }
  // The run ends with its program: whatever it left in the job goes too, then the output that
  // is still in the pipes is read (bounded by the grace).
  ::TerminateJobObject(job.get(), 1);
  auto drain_until = Clock::now() + spec.drain_grace;
  while (streams_open()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_until - Clock::now());
    if (left.count() <= 0) break;
    ::WaitForSingleObject(outputs.ready.get(), static_cast<DWORD>(left.count()));
    deliver();
  }
  for (auto& t : reader_threads) {
    if (!t.valid()) continue;
    ::CancelSynchronousIo(t.get());
    ::WaitForSingleObject(t.get(), INFINITE);
  }
  deliver();
  if (writer_thread.valid()) {
    ::CancelSynchronousIo(writer_thread.get());
    ::WaitForSingleObject(writer_thread.get(), INFINITE);
  }
  return out;
}

namespace {

base::Result<int> startDetached(const std::string& program, const std::vector<std::string>& args,
                                const std::string_view* input) {
  // The null device as the standard streams (a pipe as standard input when there is input), the
  // only handles the program inherits.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                   nullptr));
  if (!null_device.valid()) return LastError("open", "NUL");
  Handle in_parent, in_child;
  if (input != nullptr && !MakePipe(&in_parent, &in_child, /*child_reads=*/true)) {
    return LastError("pipe");
  }
  HANDLE inherited[] = {null_device.get(), in_child.get()};
  const size_t inherited_count = input != nullptr ? 2 : 1;
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return LastError("process attributes");
  }
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    Error e = LastError("process attributes");
    ::DeleteProcThreadAttributeList(attrs);
    return e;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input != nullptr ? in_child.get() : null_device.get();
  si.StartupInfo.hStdOutput = null_device.get();
  si.StartupInfo.hStdError = null_device.get();
  si.lpAttributeList = attrs;

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring command_line = Wide(WindowsCommandLine(argv));
  // Out of the caller's job (whose closing may kill its processes) where the job allows it.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW |
                DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  BOOL created = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                                  nullptr, nullptr, &si.StartupInfo, &pi);
  if (!created && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // A job that does not allow breaking away: the program stays in it.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    created = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               nullptr, &si.StartupInfo, &pi);
  }
  if (!created) {
    Error e = LastError("fork/exec", program);
    ::DeleteProcThreadAttributeList(attrs);
    return e;
  }
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(pi.hThread);
  Handle process(pi.hProcess);
  in_child = Handle();
  if (input != nullptr) {
    std::optional<Error> failed;
    std::string_view rest = *input;
    while (!rest.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 65536));
      if (!::WriteFile(in_parent.get(), rest.data(), chunk, &n, nullptr)) {
        failed = LastError("write", "standard input of " + program);
        break;
      }
      rest.remove_prefix(n);
    }
    if (!::CloseHandle(in_parent.release()) && !failed) {
      failed = LastError("close", "standard input of " + program);
    }
    if (failed) {
      ::TerminateProcess(process.get(), 1);
      return *failed;
    }
  }
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace

base::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  return startDetached(program, args, nullptr);
}

base::Result<int> StartDetachedWithInput(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::string_view input) {
  return startDetached(program, args, &input);
}

namespace {

// A process opened with the rights asked for; kNotExist when no process has the identifier.
base::Result<Handle> openProcess(int pid, DWORD rights, const char* op) {
  const std::string subject = std::to_string(pid);
  if (pid <= 0) {
    return Error(base::ErrorKind::kInvalidInput,
                 std::string(op) + " " + subject + ": invalid identifier");
  }
  HANDLE h = ::OpenProcess(rights, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    const DWORD code = ::GetLastError();
    Error e = win::Win32Error(code, op, subject);
    if (code == ERROR_INVALID_PARAMETER) {
      e = Error(base::ErrorKind::kNotExist, e.Text()).SetSysCode(static_cast<int>(code));
    }
    return e;
  }
  return Handle(h);
}

}  // namespace

base::Result<std::string> ProcessExecutable(int pid) {
  ZK_ASSIGN_OR_RETURN(Handle h,
                      openProcess(pid, PROCESS_QUERY_LIMITED_INFORMATION, "open process"));
  DWORD code = 0;
  if (::GetExitCodeProcess(h.get(), &code) && code != STILL_ACTIVE) {
    return Error(base::ErrorKind::kNotExist, "process " + std::to_string(pid) + ": has ended");
  }
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf.data(), &size)) {
    return LastError("query process image", std::to_string(pid));
  }
  buf.resize(size);
  return win::Utf8(buf);
}

base::Status KillProcess(int pid) {
  ZK_ASSIGN_OR_RETURN(
      Handle h,
      openProcess(pid, PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, "kill process"));
  DWORD code = 0;
  if (::GetExitCodeProcess(h.get(), &code) && code != STILL_ACTIVE) {
    return Error(base::ErrorKind::kNotExist, "kill process " + std::to_string(pid) + ": has ended");
  }
  if (!::TerminateProcess(h.get(), 1)) return LastError("kill process", std::to_string(pid));
  return {};
}

base::Result<ProcessWaiter> ProcessWaiter::Open(int pid) {
  const std::string subject = std::to_string(pid);
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    const DWORD code = ::GetLastError();
    Error e = win::Win32Error(code, "open process", subject);
    // The system's answer for an identifier that names no process.
    if (code == ERROR_INVALID_PARAMETER) {
      e = Error(base::ErrorKind::kNotExist, e.Text()).SetSysCode(static_cast<int>(code));
    }
    return e;
  }
  return ProcessWaiter(reinterpret_cast<intptr_t>(h));
}

ProcessWaiter::ProcessWaiter(ProcessWaiter&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

ProcessWaiter& ProcessWaiter::operator=(ProcessWaiter&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ProcessWaiter::~ProcessWaiter() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

base::Result<bool> ProcessWaiter::Wait(std::chrono::milliseconds timeout) {
  if (handle_ == -1) return Error(base::ErrorKind::kClosed, "wait for process: not open");
  const int64_t ms = std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1);
  switch (::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(ms))) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return LastError("wait for process");
  }
}

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace zelkaro::platform
