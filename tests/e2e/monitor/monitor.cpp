// Shows the X screen's one output as a monitor of another size or place, as a monitor change does:
//   monitor
// reads lines "W H X Y" (screen pixels) from standard input; for each, the output becomes a monitor
// of that geometry, under a new name (another monitor to the toolkit), and "set" is printed once
// the server has it. The monitor lasts as long as this program: the server drops it with the
// connection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <string>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "monitor: cannot open the display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  if (!resources || resources->noutput < 1) {
    std::fprintf(stderr, "monitor: the screen has no output\n");
    return 2;
  }
  int width = 0, height = 0, x = 0, y = 0;
  for (int n = 0; std::scanf("%d %d %d %d", &width, &height, &x, &y) == 4; ++n) {
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 1);
    const std::string name = "kvx-monitor-" + std::to_string(n);
    monitor->name = XInternAtom(display, name.c_str(), False);
    monitor->x = x;
    monitor->y = y;
    monitor->width = width;
    monitor->height = height;
    monitor->mwidth = width * 254 / 960;  // 96 dots per inch
    monitor->mheight = height * 254 / 960;
    monitor->outputs[0] = resources->outputs[0];
    XRRSetMonitor(display, root, monitor);  // an output is in one monitor: this replaces the last
    XFree(monitor);
    // Setting a monitor notifies no one; a change of an output property is an RandR notification,
    // on which toolkits read the monitors again.
    const long serial = n;
    XRRChangeOutputProperty(display, resources->outputs[0],
                            XInternAtom(display, "KVX_MONITOR", False), XA_INTEGER, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&serial), 1);
    XSync(display, False);
    std::printf("set\n");
    std::fflush(stdout);
  }
  XRRFreeScreenResources(resources);
  XCloseDisplay(display);
}
