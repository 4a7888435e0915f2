#include "features/clipboard/png.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace corvane::clipboard {

bool looks_like_png(std::string_view bytes) { return bytes.starts_with("\x89PNG\r\n\x1a\n"); }

std::optional<std::string> convert_to_png(std::string_view bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Close even after a failed write: the loader insists on it before it goes.
    loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
    std::optional<std::string> png;
    GdkPixbuf* image = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    gchar* buffer = nullptr;
    gsize size = 0;
    if (image && gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr)) {
        png.emplace(buffer, size);
        g_free(buffer);
    }
    g_object_unref(loader);
    return png;
}

}  // namespace corvane::clipboard
