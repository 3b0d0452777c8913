// Turns the window icon (a PNG) into a C++ source holding its raw RGBA bytes, so that the running application
// needs no image decoder and no file to show its icon.
//
// Usage: icon_to_rgba <icon.png> <size> <output.cpp>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: icon_to_rgba <icon.png> <size> <output.cpp>\n");
    return 2;
  }
  int size = std::atoi(argv[2]);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!pixbuf) {
    std::fprintf(stderr, "icon_to_rgba: %s\n", error->message);
    return 1;
  }
  if (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size) {
    std::fprintf(stderr, "icon_to_rgba: %s is not %dx%d\n", argv[1], size, size);
    return 1;
  }
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = with_alpha;
  }
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);

  std::ofstream out(argv[3]);
  out << "#include \"lib/settings.hpp\"\n\nnamespace orvane {\n\n"
      << "const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> kWindowIconRgba = {\n";
  for (int y = 0; y < size; ++y) {
    out << "   ";
    for (int x = 0; x < size * 4; ++x) out << ' ' << static_cast<int>(pixels[y * stride + x]) << ',';
    out << '\n';
  }
  out << "};\n\n}  // namespace orvane\n";
  g_object_unref(pixbuf);
  return out ? 0 : 1;
}
