/*
 * Draws the compiled-in SVG logo with gdk-pixbuf and hands it out in two forms: raw RGBA pixels
 * for callers that need a picture, and theme files below a data folder. Both go through one
 * rendering step, which draws the SVG afresh at the size asked for instead of scaling a bitmap.
 * Installing stops at the first failure and leaves the files written so far in place.
 */
#include "framework/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include <fmt/format.h>

#include "framework/app_icon_svg.h"
#include "framework_core/app_config.h"
#include "fsx/fsx.h"
#include "platform/autostart.h"

namespace velkaro {
namespace {

static_assert(kAppIconName == kAppIdentifier, "the desktop entries name the icon installed here");

constexpr int kThemeSizes[] = {16, 24, 32, 48, 64, 128, 256};

using PixbufPtr = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

// Takes ownership of the GError and frees it, so the caller must not use it afterwards; a null
// error gives the text "failed".
AppError icon_error(std::string_view what, GError* error) {
  auto failure = AppError::io_kind(IoKind::Other, fmt::format("icon: {}: {}", what, error != nullptr ? error->message : "failed"));
  if (error != nullptr) g_error_free(error);
  return failure;
}

Result<PixbufPtr> render(int size) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
  if (loader == nullptr) return std::unexpected(icon_error("no SVG loader", error));
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> owned(loader, &g_object_unref);
  // Set before the first write, because the loader ignores the call once it has settled the
  // image's size.
  gdk_pixbuf_loader_set_size(loader, size, size);
  std::string_view svg = app_icon_svg();
  if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    return std::unexpected(icon_error("cannot draw the logo", error));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) return std::unexpected(icon_error("cannot draw the logo", nullptr));
  // The loader owns its pixbuf; a reference of our own keeps the picture alive when the loader is
  // released on return.
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)), &g_object_unref);
}

// A file that is missing or cannot be read counts as changed and is written.
Status write_if_changed(const std::filesystem::path& file, std::string_view bytes) {
  // A file longer than the new content cannot equal it, so that is as far as it is read.
  if (auto current = fsx::read_file_bytes(file, bytes.size()); current && *current == bytes) return {};
  return fsx::write_file_atomic(file, bytes);
}

}  // namespace

std::string_view app_icon_svg() { return kAppIconSvg; }

Result<IconImage> render_app_icon(int size) {
  auto pixbuf = render(size);
  if (!pixbuf) return std::unexpected(pixbuf.error());
  GdkPixbuf* p = pixbuf->get();
  int width = gdk_pixbuf_get_width(p), height = gdk_pixbuf_get_height(p);
  int channels = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  bool alpha = gdk_pixbuf_get_has_alpha(p);
  const guchar* pixels = gdk_pixbuf_read_pixels(p);
  IconImage icon{width, height, {}};
  icon.rgba.reserve(static_cast<std::size_t>(width * height * 4));
  for (int y = 0; y < height; ++y) {
    // Rows may be padded, so a row starts at a multiple of the stride, not of width * channels: 33
    // pixels of 3 channels fill 99 bytes, and with a stride of 100 row 2 starts at 200.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* px = row + x * channels;
      icon.rgba.insert(icon.rgba.end(), {px[0], px[1], px[2], static_cast<std::uint8_t>(alpha ? px[3] : 255)});
    }
  }
  return icon;
}

Result<std::filesystem::path> install_app_icon(const std::filesystem::path& data_home) {
  std::filesystem::path theme = data_home / "icons" / "hicolor";
  std::string name(kAppIdentifier);
  if (auto written = write_if_changed(theme / "scalable" / "apps" / (name + ".svg"), app_icon_svg()); !written) {
    return std::unexpected(written.error());
  }
  for (int size : kThemeSizes) {
    auto pixbuf = render(size);
    if (!pixbuf) return std::unexpected(pixbuf.error());
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf->get(), &buffer, &length, "png", &error, nullptr)) {
      return std::unexpected(icon_error("cannot write a PNG", error));
    }
    // The length is passed because PNG data contains zero bytes that would end a C string early.
    std::string png(buffer, length);
    g_free(buffer);
    auto file = theme / fmt::format("{0}x{0}", size) / "apps" / (name + ".png");
    if (auto written = write_if_changed(file, png); !written) return std::unexpected(written.error());
  }
  return theme;
}

}  // namespace velkaro
