// Checks the Windows probe against real windows. Runs under Wine on an X display of its own
// (scripts/run-under-wine); exits non-zero when a check fails.
//
// Built twice from this file: probe_win32_test.exe carries a version resource with a file
// description, probe_win32_plain.exe has none. The plain one also runs as ApplicationFrameHost.exe,
// hosting a window of this process. Modes:
//   probe_win32_test.exe                     every check; starts the other two
//   probe_win32_plain.exe --own-name         its own window in front names the file
//   ApplicationFrameHost.exe --host H F R D  hosts window H (given the focus when F is 1), sets
//                                            event R when in front, ends when event D is set
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/probe.h"

namespace {

using corvane::platform::ForegroundWindow;

// Far above what any step takes, so a loaded machine does not fail the checks.
constexpr DWORD WAIT_MS = 60000;

const std::string DESCRIPTION = "Corvane Pr\xC3\xBC" "fsonde \xE6\x97\xA5\xE6\x9C\xAC";  // "Corvane Prüfsonde 日本"
const std::string REPLACEMENT = "\xEF\xBF\xBD";                                         // U+FFFD
const std::string GRINNING = "\xF0\x9F\x98\x80";                                         // U+1F600
const std::wstring GRINNING_UTF16 = L"\xD83D\xDE00";

int failures = 0;

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string shown(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "nothing"; }

void check(bool ok, const std::string& what, const std::string& detail = std::string()) {
  if (!ok) ++failures;
  line(std::string(ok ? "ok   " : "FAIL ") + what + (ok || detail.empty() ? "" : ": " + detail));
}

void expect_equal(const std::string& what, const std::optional<std::string>& got, const std::string& want) {
  check(got && *got == want, what, "got " + shown(got) + ", want \"" + want + "\"");
}

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Serves this thread's windows until done() holds or WAIT_MS has passed; says whether it held.
template <typename Done>
bool wait_until(Done done, const std::vector<HANDLE>& handles = {}) {
  const ULONGLONG until = GetTickCount64() + WAIT_MS;
  while (true) {
    pump();
    if (done()) return true;
    if (GetTickCount64() >= until) return false;
    MsgWaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.empty() ? nullptr : handles.data(), FALSE,
                              50, QS_ALLINPUT);
  }
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(window, message, wparam, lparam);
}

// A top-level window in the screen's corner, away from the pointer: entering a window would
// count as input and reset the idle time.
HWND make_window(const std::wstring& title) {
  static const wchar_t* const CLASS_NAME = L"CorvaneProbeCheck";
  static bool registered = false;
  if (!registered) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = window_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = CLASS_NAME;
    registered = RegisterClassW(&cls) != 0;
  }
  HWND window = CreateWindowExW(0, CLASS_NAME, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 240, 160, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window) ShowWindow(window, SW_SHOW);
  return window;
}

bool bring_to_front(HWND window) {
  SetForegroundWindow(window);
  return wait_until([&] { return GetForegroundWindow() == window; });
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring own_folder() {
  std::vector<wchar_t> buffer(32768);
  const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  std::wstring path(buffer.data(), size);
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::optional<std::string> title_of(const std::optional<ForegroundWindow>& window) {
  return window ? std::optional<std::string>(window->title) : std::nullopt;
}

std::optional<std::string> app_of(const std::optional<ForegroundWindow>& window) {
  return window ? std::optional<std::string>(window->app_name) : std::nullopt;
}

// Starts a program of the test's folder with the given arguments, sharing this console's output.
HANDLE start(const std::wstring& program, const std::wstring& arguments) {
  const std::wstring path = own_folder() + program;
  std::wstring command = L"\"" + path + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    return nullptr;
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

// Waits for a started program, serving this thread's windows meanwhile; its exit code, or
// nothing when it did not end in time (then it is ended).
std::optional<DWORD> finish(HANDLE process) {
  std::optional<DWORD> code;
  if (wait_until([&] { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }, {process})) {
    DWORD exit_code = 0;
    if (GetExitCodeProcess(process, &exit_code)) code = exit_code;
  } else {
    TerminateProcess(process, 99);
    WaitForSingleObject(process, WAIT_MS);
  }
  CloseHandle(process);
  return code;
}

void check_idle_time() {
  const auto first = corvane::platform::idle_duration();
  Sleep(1500);
  const auto second = corvane::platform::idle_duration();
  const auto* a = std::get_if<std::uint64_t>(&first);
  const auto* b = std::get_if<std::uint64_t>(&second);
  check(a != nullptr, "idle time: answers",
        a ? "" : "failed with \"" + std::get<std::string>(first) + "\"");
  check(b != nullptr, "idle time: answers a second time");
  if (a && b) {
    check(*b >= *a + 1000, "idle time: grows while nothing happens",
          std::to_string(*a) + " ms, then " + std::to_string(*b) + " ms after 1500 ms");
  }
}

void check_data_folder() {
  const auto dir = corvane::platform::app_data_dir();
  const auto* path = std::get_if<std::filesystem::path>(&dir);
  check(path != nullptr, "data folder: found", path ? "" : std::get<std::string>(dir));
  const wchar_t* roaming = _wgetenv(L"APPDATA");
  check(roaming != nullptr, "data folder: APPDATA is set");
  if (!path || !roaming) return;
  const std::wstring want = std::wstring(roaming) + L"\\com.corvane.desktop";
  check(path->wstring() == want, "data folder: the roaming folder with the identifier",
        "got \"" + narrow(path->wstring()) + "\", want \"" + narrow(want) + "\"");
  const std::wstring tail = L"\\AppData\\Roaming\\com.corvane.desktop";
  const std::wstring got = path->wstring();
  check(got.size() > tail.size() && _wcsicmp(got.c_str() + got.size() - tail.size(), tail.c_str()) == 0,
        "data folder: inside AppData\\Roaming", "got \"" + narrow(got) + "\"");
}

void check_titles(HWND window) {
  struct Case {
    const char* what;
    std::wstring title;
    std::string want;
  };
  const std::wstring pair_at_end = std::wstring(252, L'x') + GRINNING_UTF16;
  const std::wstring pair_split = std::wstring(253, L'x') + GRINNING_UTF16;
  const Case cases[] = {
      {"plain text", L"Report - Editor", "Report - Editor"},
      {"empty title", L"", ""},
      {"non-ASCII text in UTF-8", L"Gr\x00FC\x00DF" L"e \x2013 \x65E5\x672C\x8A9E " + GRINNING_UTF16,
       "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E " + GRINNING},
      {"254 units kept whole", std::wstring(254, L'a'), std::string(254, 'a')},
      {"cut at 254 units", std::wstring(300, L'a'), std::string(254, 'a')},
      {"cut counts UTF-16 units, not bytes", std::wstring(300, L'\x00E9'),
       [] {
         std::string s;
         for (int i = 0; i < 254; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"pair ending at unit 254 kept", pair_at_end, std::string(252, 'x') + GRINNING},
      {"pair split by the cut", pair_split, std::string(253, 'x') + REPLACEMENT},
      {"unpaired high surrogate", L"a\xD83D" L"b", "a" + REPLACEMENT + "b"},
      {"unpaired low surrogate", L"a\xDE00" L"b", "a" + REPLACEMENT + "b"},
      {"low before high", L"\xDE00\xD83D", REPLACEMENT + REPLACEMENT},
      {"high surrogate at the end", L"end\xD83D", "end" + REPLACEMENT},
  };
  for (const Case& c : cases) {
    SetWindowTextW(window, c.title.c_str());
    const auto got = corvane::platform::foreground_window();
    expect_equal(std::string("title: ") + c.what, title_of(got), c.want);
  }
}

// ApplicationFrameHost.exe hosts a window of this process, which has the focus or not.
void check_frame_host(bool focus) {
  const std::string what = focus ? "frame host with a hosted window in focus" : "frame host without focus";
  HWND hosted = make_window(L"Hosted page");
  const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + (focus ? L"-focus" : L"-plain");
  const std::wstring ready_name = L"CorvaneProbeReady-" + tag;
  const std::wstring done_name = L"CorvaneProbeDone-" + tag;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, done_name.c_str());
  wchar_t handle_text[32];
  std::swprintf(handle_text, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(hosted)));
  HANDLE host = start(L"ApplicationFrameHost.exe",
                      std::wstring(L"--host ") + handle_text + (focus ? L" 1 " : L" 0 ") + ready_name + L" " + done_name);
  check(host != nullptr, what + ": host started");
  if (host) {
    const bool is_ready = wait_until([&] { return WaitForSingleObject(ready, 0) == WAIT_OBJECT_0; }, {ready, host});
    check(is_ready, what + ": host in front");
    if (is_ready) {
      const auto got = corvane::platform::foreground_window();
      expect_equal(what + ": title of the frame", title_of(got), "Hosted frame");
      expect_equal(what + ": application", app_of(got), focus ? DESCRIPTION : "ApplicationFrameHost.exe");
    }
    SetEvent(done);
    const auto code = finish(host);
    check(code && *code == 0, what + ": host ended cleanly", code ? "exit code " + std::to_string(*code) : "timed out");
  }
  CloseHandle(ready);
  CloseHandle(done);
  if (IsWindow(hosted)) DestroyWindow(hosted);
}

int run_all() {
  // Before any window exists, so nothing on screen counts as input.
  check_idle_time();
  check_data_folder();

  HWND window = make_window(L"Corvane check");
  check(window != nullptr, "window made");
  if (!window) return 1;
  const bool in_front = bring_to_front(window);
  check(in_front, "own window in front");
  if (in_front) {
    check_titles(window);
    SetWindowTextW(window, L"Corvane check");
    expect_equal("application: the file description", app_of(corvane::platform::foreground_window()), DESCRIPTION);
  }

  // A second window of this process, brought in front of the first.
  HWND second = make_window(L"Second window");
  if (second && bring_to_front(second)) {
    expect_equal("second window: its title", title_of(corvane::platform::foreground_window()), "Second window");
  } else {
    check(false, "second window in front");
  }

  HANDLE plain = start(L"probe_win32_plain.exe", L"--own-name");
  check(plain != nullptr, "program without a version resource started");
  if (plain) {
    const auto code = finish(plain);
    check(code && *code == 0, "program without a version resource: its checks pass",
          code ? "exit code " + std::to_string(*code) : "timed out");
  }

  check_frame_host(true);
  check_frame_host(false);

  // With every window gone nothing is in front.
  DestroyWindow(second);
  DestroyWindow(window);
  const bool none_in_front = wait_until([] { return GetForegroundWindow() == nullptr; });
  check(none_in_front, "no window in front once ours are gone");
  if (none_in_front) {
    const auto got = corvane::platform::foreground_window();
    check(!got, "no foreground window gives nothing", "got " + shown(title_of(got)));
  }

  line(failures == 0 ? "all checks passed" : std::to_string(failures) + " check(s) failed");
  return failures == 0 ? 0 : 1;
}

int run_own_name() {
  HWND window = make_window(L"Plain program");
  const bool in_front = window && bring_to_front(window);
  check(in_front, "plain program: own window in front");
  if (in_front) {
    const auto got = corvane::platform::foreground_window();
    expect_equal("plain program: title", title_of(got), "Plain program");
    expect_equal("plain program: application is the file name", app_of(got), "probe_win32_plain.exe");
  }
  if (window) DestroyWindow(window);
  return failures == 0 ? 0 : 1;
}

int run_host(char** argv) {
  HWND hosted = reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::strtoull(argv[2], nullptr, 16)));
  const bool focus = std::strcmp(argv[3], "1") == 0;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[4]);
  HANDLE done = OpenEventA(SYNCHRONIZE, FALSE, argv[5]);
  if (!ready || !done || !IsWindow(hosted)) {
    line("FAIL host: events or hosted window missing");
    return 1;
  }

  HWND frame = make_window(L"Hosted frame");
  const DWORD own_thread = GetCurrentThreadId();
  const DWORD hosted_thread = GetWindowThreadProcessId(hosted, nullptr);
  // The hosted window becomes a child of the frame, sharing its input, as a store
  // application's window does.
  bool set_up = frame != nullptr && AttachThreadInput(own_thread, hosted_thread, TRUE) != 0;
  if (set_up) {
    SetWindowLongPtrW(hosted, GWL_STYLE, WS_CHILD | WS_VISIBLE);
    set_up = SetParent(hosted, frame) != nullptr;
  }
  set_up = set_up && bring_to_front(frame);
  if (set_up) {
    SetFocus(focus ? hosted : nullptr);
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    set_up = wait_until([&] {
      return GetGUIThreadInfo(own_thread, &info) && info.hwndFocus == (focus ? hosted : nullptr) &&
             info.hwndActive == frame && GetForegroundWindow() == frame;
    });
  }
  if (!set_up) {
    line("FAIL host: could not make the frame foreground with the wanted focus");
    return 1;
  }
  SetEvent(ready);
  const bool finished = wait_until([&] { return WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }, {done});
  SetParent(hosted, nullptr);
  AttachThreadInput(own_thread, hosted_thread, FALSE);
  DestroyWindow(frame);
  return finished ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--own-name") == 0) return run_own_name();
  if (argc == 6 && std::strcmp(argv[1], "--host") == 0) return run_host(argv);
  if (argc == 1) return run_all();
  line("usage: probe_win32_test.exe | probe_win32_plain.exe --own-name | ApplicationFrameHost.exe --host ...");
  return 2;
}
