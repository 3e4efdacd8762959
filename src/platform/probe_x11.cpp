// Linux capture probes on Xlib and the XScreenSaver extension.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/probe.h"
#include "text.h"

namespace corvane::platform {

namespace {

constexpr std::size_t MAX_TITLE_UTF16_UNITS = 254;  // what a 255-unit window text buffer holds

// X errors on our own connections (a window that vanished between two requests) are
// remembered here instead of ending the process; errors on other connections go to
// whichever handler was installed before ours.
thread_local bool x_error_seen = false;
thread_local Display* x_own_display = nullptr;
XErrorHandler previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == x_own_display) {
    x_error_seen = true;
    return 0;
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

// One display connection per thread, opened on first use, tried only once.
struct Connection {
  Display* display = nullptr;
  bool tried = false;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};
thread_local Connection connection;

Display* own_display() {
  if (!connection.tried) {
    connection.tried = true;
    connection.display = XOpenDisplay(nullptr);
    if (connection.display) {
      static std::once_flag installed;
      std::call_once(installed, [] { previous_handler = XSetErrorHandler(on_x_error); });
      x_own_display = connection.display;
    }
  }
  return connection.display;
}

struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;  // 8-bit data
  std::vector<unsigned long> items;  // 32-bit data, one long each as Xlib hands it out
};

std::optional<Property> read_property(Display* display, Window window, Atom name, Atom wanted_type) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  x_error_seen = false;
  const int status = XGetWindowProperty(display, window, name, 0, 1 << 20, False, wanted_type, &type, &format,
                                        &count, &after, &data);
  if (status != Success || x_error_seen || type == None || !data) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = type;
  p.format = format;
  if (format == 8) {
    p.bytes.assign(data, data + count);
  } else if (format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    p.items.assign(longs, longs + count);
  }
  XFree(data);
  return p;
}

std::string latin1_to_utf8(const std::vector<unsigned char>& bytes) {
  std::string out;
  for (unsigned char b : bytes) text::append_utf8(out, b);
  return out;
}

// Keeps whole scalar values up to MAX_TITLE_UTF16_UNITS UTF-16 units.
std::string cut_to_utf16_units(const std::string& s) {
  std::size_t i = 0;
  std::size_t units = 0;
  while (i < s.size()) {
    std::size_t next = i;
    const char32_t c = text::next_scalar(s, next);
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > MAX_TITLE_UTF16_UNITS) break;
    units += width;
    i = next;
  }
  return s.substr(0, i);
}

std::string window_title(Display* display, Window window) {
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
  std::string title;
  if (auto p = read_property(display, window, net_wm_name, utf8_string); p && p->format == 8) {
    title.assign(p->bytes.begin(), p->bytes.end());
  } else if (auto q = read_property(display, window, XA_WM_NAME, AnyPropertyType); q && q->format == 8) {
    if (q->type == XA_STRING) {
      title = latin1_to_utf8(q->bytes);
    } else if (q->type == utf8_string) {
      title.assign(q->bytes.begin(), q->bytes.end());
    } else {
      // COMPOUND_TEXT and the like: let Xlib convert.
      XTextProperty prop{q->bytes.data(), q->type, 8, q->bytes.size()};
      char** list = nullptr;
      int n = 0;
      if (Xutf8TextPropertyToTextList(display, &prop, &list, &n) >= Success && list) {
        if (n > 0 && list[0]) title = list[0];
        XFreeStringList(list);
      } else {
        title.assign(q->bytes.begin(), q->bytes.end());
      }
    }
  }
  return cut_to_utf16_units(text::sanitize_utf8(title));
}

Window active_window(Display* display) {
  const Window root = DefaultRootWindow(display);
  const Atom net_active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  if (auto p = read_property(display, root, net_active, XA_WINDOW); p && p->format == 32 && !p->items.empty()) {
    if (p->items[0] != None) return static_cast<Window>(p->items[0]);
  }
  Window focus = None;
  int revert = 0;
  x_error_seen = false;
  XGetInputFocus(display, &focus, &revert);
  if (x_error_seen || focus == PointerRoot) return None;
  return focus;
}

std::optional<std::string> executable_name(Display* display, Window window) {
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  auto p = read_property(display, window, net_wm_pid, XA_CARDINAL);
  if (!p || p->format != 32 || p->items.empty() || p->items[0] == 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(p->items[0]) + "/exe";
  std::string path(4096, '\0');
  const ssize_t n = readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return text::sanitize_utf8(name);
}

}  // namespace

std::optional<ForegroundWindow> foreground_window() {
  Display* display = own_display();
  if (!display) return std::nullopt;
  const Window window = active_window(display);
  if (window == None) return std::nullopt;

  XWindowAttributes attributes;
  x_error_seen = false;
  if (!XGetWindowAttributes(display, window, &attributes) || x_error_seen) return std::nullopt;

  std::optional<std::string> app = executable_name(display, window);
  if (!app) return std::nullopt;
  ForegroundWindow result;
  result.title = window_title(display, window);
  if (x_error_seen) return std::nullopt;
  result.app_name = std::move(*app);
  return result;
}

std::variant<std::uint64_t, std::string> idle_duration() {
  Display* display = own_display();
  if (!display) return std::string("no X display");
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    return std::string("XScreenSaver extension missing");
  }
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::string("XScreenSaverQueryInfo failed");
  x_error_seen = false;
  const Status ok = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info);
  const std::uint64_t idle = info->idle;
  XFree(info);
  if (!ok || x_error_seen) return std::string("XScreenSaverQueryInfo failed");
  return idle;
}

std::variant<std::filesystem::path, std::string> app_data_dir() {
  const std::filesystem::path id = "com.corvane.desktop";
  // A relative XDG_DATA_HOME is invalid and ignored, as the base directory rules say.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return std::filesystem::path(data) / id;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / id;
  }
  return std::string("neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace corvane::platform
