// Runs under its own X server (xvfb-run).
#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) clash with it
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/probe.h"

namespace corvane::platform {
namespace {

std::string own_executable_name() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

// A connection of the test's own, separate from the probe's, to make and focus windows.
class ProbeX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "needs an X display (run under xvfb-run)";
    root_ = DefaultRootWindow(display_);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    net_active_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  }

  void TearDown() override {
    if (!display_) return;
    XDeleteProperty(display_, root_, net_active_);
    for (Window w : windows_) XDestroyWindow(display_, w);
    XCloseDisplay(display_);
  }

  // Maps a window with the given title properties and pid; returns it.
  Window make_window(const std::optional<std::string>& net_wm_name, const std::optional<std::string>& wm_name,
                     std::optional<long> pid = static_cast<long>(getpid())) {
    const Window w = XCreateSimpleWindow(display_, root_, 0, 0, 200, 100, 0, 0, 0);
    windows_.push_back(w);
    if (net_wm_name) {
      XChangeProperty(display_, w, net_wm_name_, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(net_wm_name->data()),
                      static_cast<int>(net_wm_name->size()));
    }
    if (wm_name) {
      XChangeProperty(display_, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(wm_name->data()), static_cast<int>(wm_name->size()));
    }
    if (pid) {
      long value = *pid;
      XChangeProperty(display_, w, net_wm_pid_, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&value), 1);
    }
    XMapWindow(display_, w);
    XSync(display_, False);  // no window manager: mapped once the server has the request
    return w;
  }

  void focus(Window w) {
    XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  void set_active(Window w) {
    long value = static_cast<long>(w);
    XChangeProperty(display_, root_, net_active_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  Window root_ = None;
  Atom utf8_ = None, net_wm_name_ = None, net_wm_pid_ = None, net_active_ = None;
  std::vector<Window> windows_;
};

TEST_F(ProbeX11Test, FocusedWindowGivesItsUtf8TitleAndOurExecutable) {
  const std::string title = "Überblick — Σχέδιο 😀 notes";
  focus(make_window(title, std::string("fallback")));
  const auto window = foreground_window();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->title, title);
  EXPECT_EQ(window->app_name, own_executable_name());

  const auto idle = idle_duration();
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(idle)) << std::get<std::string>(idle);
}

TEST_F(ProbeX11Test, TitleFallsBackToWmNameAndIsMadeSafe) {
  {
    SCOPED_TRACE("Latin-1 WM_NAME");
    focus(make_window(std::nullopt, std::string("caf\xE9")));
    const auto window = foreground_window();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->title, "caf\u00E9");
  }
  {
    SCOPED_TRACE("ill-formed _NET_WM_NAME");
    focus(make_window(std::string("a\xFF" "b"), std::nullopt));
    const auto window = foreground_window();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->title, "a\uFFFD" "b");
  }
  {
    SCOPED_TRACE("at most 254 UTF-16 units");
    std::string astral;
    for (int i = 0; i < 130; ++i) astral += "\U0001F600";  // 260 units
    focus(make_window("x" + astral, std::nullopt));
    const auto window = foreground_window();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->title, "x" + astral.substr(0, 126 * 4));  // 1 + 126 x 2 = 253 units
  }
}

TEST_F(ProbeX11Test, ActiveWindowPropertyWinsOverFocus) {
  focus(make_window(std::string("focused"), std::nullopt));
  set_active(make_window(std::string("active"), std::nullopt));
  const auto window = foreground_window();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->title, "active");
}

TEST_F(ProbeX11Test, VanishedOrAnonymousWindowGivesNothing) {
  {
    SCOPED_TRACE("destroyed window named active");
    const Window gone = XCreateSimpleWindow(display_, root_, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display_, gone);
    set_active(gone);
    EXPECT_FALSE(foreground_window().has_value());  // an X error, and the process goes on
    XDeleteProperty(display_, root_, net_active_);
    XSync(display_, False);
  }
  {
    SCOPED_TRACE("no _NET_WM_PID");
    focus(make_window(std::string("no pid"), std::nullopt, std::nullopt));
    EXPECT_FALSE(foreground_window().has_value());
  }
  {
    SCOPED_TRACE("focus back on the root");
    focus(PointerRoot);
    EXPECT_FALSE(foreground_window().has_value());
  }
  // Still usable afterwards.
  focus(make_window(std::string("back"), std::nullopt));
  const auto window = foreground_window();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->title, "back");
}

TEST(ProbeX11NoDisplay, NoWindowAndAFailedIdleTime) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  std::optional<ForegroundWindow> window;
  std::variant<std::uint64_t, std::string> idle;
  // A fresh thread opens its own connection, which now fails, once and for all its calls.
  std::thread([&] {
    window = foreground_window();
    idle = idle_duration();
    if (!window) window = foreground_window();
  }).join();
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(window.has_value());
  EXPECT_TRUE(std::holds_alternative<std::string>(idle));
}

TEST(AppDataDir, XdgDataHomeThenHome) {
  const auto read_env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  const auto xdg = read_env("XDG_DATA_HOME");
  const auto home = read_env("HOME");

  setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
  setenv("HOME", "/home/someone", 1);
  auto dir = app_data_dir();
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(dir));
  EXPECT_EQ(std::get<std::filesystem::path>(dir), "/tmp/xdg/com.corvane.desktop");

  for (const char* ignored : {"", "relative/dir"}) {
    setenv("XDG_DATA_HOME", ignored, 1);
    dir = app_data_dir();
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(dir)) << ignored;
    EXPECT_EQ(std::get<std::filesystem::path>(dir), "/home/someone/.local/share/com.corvane.desktop") << ignored;
  }

  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_TRUE(std::holds_alternative<std::string>(app_data_dir()));

  restore("XDG_DATA_HOME", xdg);
  restore("HOME", home);
}

}  // namespace
}  // namespace corvane::platform
