// Windows capture probes on Win32.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <winver.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/idle_ticks.h"
#include "platform/probe.h"

namespace corvane::platform {

namespace {

constexpr int TITLE_BUFFER_UNITS = 255;  // including the terminating null

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(const wchar_t* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = static_cast<char16_t>(s[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const char32_t v = static_cast<char16_t>(s[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

std::string to_utf8(const std::wstring& s) { return to_utf8(s.data(), s.size()); }

std::wstring file_name_of(const std::wstring& path) {
  const std::size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

// The full path of the executable of the process that owns window, or nothing.
bool process_path(HWND window, std::wstring& path) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  std::vector<wchar_t> buffer(32768);
  DWORD size = static_cast<DWORD>(buffer.size());
  const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
  CloseHandle(process);
  if (!ok || size == 0) return false;
  path.assign(buffer.data(), size);
  return true;
}

// The executable's file description from its version resource, else nothing.
std::wstring file_description(const std::wstring& path) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return std::wstring();
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return std::wstring();

  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  UINT translations_size = 0;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &translations_size) ||
      translations_size < sizeof(Translation)) {
    return std::wstring();
  }
  for (UINT i = 0; i < translations_size / sizeof(Translation); ++i) {
    wchar_t query[64];
    std::swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\FileDescription", translations[i].language,
                  translations[i].code_page);
    wchar_t* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&value), &length) && value && length > 0) {
      std::wstring description(value, length);
      while (!description.empty() && description.back() == L'\0') description.pop_back();
      if (!description.empty()) return description;
    }
  }
  return std::wstring();
}

}  // namespace

std::optional<ForegroundWindow> foreground_window() {
  HWND window = GetForegroundWindow();
  if (!window) return std::nullopt;
  RECT bounds;
  if (!GetWindowRect(window, &bounds)) return std::nullopt;

  wchar_t buffer[TITLE_BUFFER_UNITS] = {};
  const int length = GetWindowTextW(window, buffer, TITLE_BUFFER_UNITS);
  const std::string title = to_utf8(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);

  std::wstring path;
  if (!process_path(window, path)) return std::nullopt;

  // Store applications are hosted by ApplicationFrameHost.exe: name the hosted one.
  if (CompareStringOrdinal(file_name_of(path).c_str(), -1, L"ApplicationFrameHost.exe", -1, TRUE) == CSTR_EQUAL) {
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (thread != 0 && GetGUIThreadInfo(thread, &info)) {
      const HWND inner = info.hwndFocus ? info.hwndFocus : info.hwndActive;
      std::wstring inner_path;
      if (inner && process_path(inner, inner_path)) path = inner_path;
    }
  }

  std::wstring app = file_description(path);
  if (app.empty()) app = file_name_of(path);
  return ForegroundWindow{title, to_utf8(app)};
}

std::variant<std::uint64_t, std::string> idle_duration() {
  const DWORD now = GetTickCount();
  LASTINPUTINFO info{};
  info.cbSize = 8;
  if (!GetLastInputInfo(&info)) return std::string("GetLastInputInfo failed");
  return static_cast<std::uint64_t>(ticks_since(now, info.dwTime));
}

std::variant<std::filesystem::path, std::string> app_data_dir() {
  PWSTR folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  if (FAILED(hr) || !folder) {
    if (folder) CoTaskMemFree(folder);
    return std::string("could not find the roaming application data folder");
  }
  std::filesystem::path dir(folder);
  CoTaskMemFree(folder);
  return dir / "com.corvane.desktop";
}

}  // namespace corvane::platform
