// Starts a program and watches a rectangle of the X screen until the program's page has painted:
//   paint_watch [--save FILE] X Y W H TIMEOUT_MS PROGRAM [ARG...]
// Prints, with milliseconds since the program was started:
//   pid N
//   shows T light|dark|page|other     each time what the rectangle shows changes
// and ends once the page has shown for a moment, or at the timeout (exit code 1). The program
// keeps running, writing its output to standard error. "dark" is the page's base colour without any page content, "page" is dark with
// light text on it, "light" the toolkit's or an empty view's colours; the empty screen is "other".
// --save writes the rectangle as it first shows "page" to FILE, as a binary PPM (P6).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char* classify(XImage* image) {
  long dark = 0, bright = 0, light = 0;
  const long total = static_cast<long>(image->width) * image->height;
  for (int y = 0; y < image->height; y += 2) {
    for (int x = 0; x < image->width; x += 2) {
      unsigned long p = XGetPixel(image, x, y);
      int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      int hi = std::max(r, std::max(g, b)), lo = std::min(r, std::min(g, b));
      if (hi > 0 && hi <= 0x60) ++dark;
      if (lo >= 0xa0) ++bright;
      if (lo >= 0xd0) ++light;
    }
  }
  const long sampled = total / 4;
  if (light > sampled / 2) return "light";
  if (dark > sampled / 2) return bright > 100 ? "page" : "dark";
  return "other";
}

void save_ppm(XImage* image, const char* file) {
  std::FILE* out = std::fopen(file, "wb");
  if (!out) {
    std::perror("paint_watch: --save");
    return;
  }
  std::fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                    static_cast<unsigned char>(p >> 8),
                                    static_cast<unsigned char>(p)};
      std::fwrite(rgb, 1, 3, out);
    }
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  const char* save = nullptr;
  if (argc > 2 && std::string(argv[1]) == "--save") {
    save = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 7) {
    std::fprintf(stderr, "usage: paint_watch [--save FILE] X Y W H TIMEOUT_MS PROGRAM [ARG...]\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const auto timeout = std::chrono::milliseconds(std::atoi(argv[5]));
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "paint_watch: cannot open the display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ConnectionNumber(display));
    dup2(2, 1);  // the program's output goes to standard error; standard output is ours
    execvp(argv[6], argv + 6);
    std::perror("paint_watch: exec");
    _exit(127);
  }
  std::printf("pid %d\n", static_cast<int>(pid));
  std::fflush(stdout);

  std::string shown;
  Clock::time_point page_since{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now - start > timeout) return 1;
    XImage* image = XGetImage(display, root, x, y, w, h, AllPlanes, ZPixmap);
    if (image) {
      const char* what = classify(image);
      if (save && shown != what && std::string(what) == "page") {
        save_ppm(image, save);
        save = nullptr;
      }
      XDestroyImage(image);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      if (shown != what) {
        shown = what;
        std::printf("shows %lld %s\n", static_cast<long long>(ms), what);
        std::fflush(stdout);
        page_since = now;
      }
      if (shown == "page" && now - page_since > std::chrono::milliseconds(300)) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
