#include "window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include "window_icon_png.hpp"

namespace kvx::config {

namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

GPtr<GdkPixbuf> decode(std::span<const unsigned char> png) {
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  // Closing is required even after a failed write; it reports whether the image is complete.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!pixbuf) return nullptr;
  // An image without alpha is made opaque RGBA; one with alpha is copied by the call as well.
  return GPtr<GdkPixbuf>(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
}

}  // namespace

std::optional<shell::WindowIcon> load_window_icon() {
  const GPtr<GdkPixbuf> pixbuf = decode(window_icon_png());
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8) return std::nullopt;

  shell::WindowIcon icon;
  icon.width = gdk_pixbuf_get_width(pixbuf.get());
  icon.height = gdk_pixbuf_get_height(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  const std::size_t row_bytes = static_cast<std::size_t>(icon.width) * 4;
  icon.rgba.reserve(row_bytes * icon.height);
  for (int y = 0; y < icon.height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    icon.rgba.insert(icon.rgba.end(), row, row + row_bytes);
  }
  return icon;
}

}  // namespace kvx::config
