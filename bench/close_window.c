/* Asks the top-level window with the given title to close, as a window manager would
 * (WM_DELETE_WINDOW). Exit code 0 when a window got the request, 1 when none was found. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static int ask_to_close(Display* dpy, Window w, const char* title, int depth) {
  char* name = NULL;
  int found = 0;
  if (XFetchName(dpy, w, &name) && name) {
    if (strcmp(name, title) == 0) {
      XEvent ev;
      memset(&ev, 0, sizeof ev);
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, w, False, NoEventMask, &ev);
      found = 1;
    }
    XFree(name);
  }
  if (found || depth > 3) return found;
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = ask_to_close(dpy, children[i], title, depth + 1);
    if (children) XFree(children);
  }
  return found;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s TITLE\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "no display\n");
    return 2;
  }
  int found = ask_to_close(dpy, DefaultRootWindow(dpy), argv[1], 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return found ? 0 : 1;
}
