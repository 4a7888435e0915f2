// Images for icons (tray icons, menu items): made from RGBA pixels, from the bytes of a PNG
// file or from a PNG file the window may read; the pages read their pixels and size back and
// close them with plugin:resources|close.
#include "app/plugin_commands.h"
#include "app/plugin_resources.h"

#include "features/png_diff/png_diff.h"

#include <functional>

namespace corvane::app::plugins {

namespace {

using commands::Args;
using commands::CallContext;

// Images held across all windows at once.
constexpr std::size_t kMaxImages = 256;

Result<std::shared_ptr<ImageResource>> from_rgba(std::uint32_t width, std::uint32_t height, std::string rgba) {
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
        return fail("an image is 1 to {} pixels wide and high, not {} x {}", kMaxImageSide, width, height);
    if (rgba.size() != std::size_t{width} * height * 4)
        return fail("an image of {} x {} pixels has {} bytes of RGBA, not {}", width, height, std::size_t{width} * height * 4,
                    rgba.size());
    auto image = std::make_shared<ImageResource>();
    image->width = width;
    image->height = height;
    image->rgba = std::move(rgba);
    return image;
}

// PNG is the one format read here; its header's size is checked before any pixel is decoded.
Result<std::shared_ptr<ImageResource>> from_png(std::string_view bytes) {
    if (bytes.size() < 8 || bytes.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
        return fail("unsupported image format: only PNG images are read");
    auto decoded = TRY(png_diff::decode_to_rgba(bytes));
    return from_rgba(decoded.width, decoded.height, std::string(decoded.pixels.begin(), decoded.pixels.end()));
}

Result<std::string> bytes_arg(const Args& args, std::string_view key) {
    auto bytes = TRY(args.get<std::vector<std::uint8_t>>(key));
    if (bytes.size() > kMaxImageBytes) return fail("an image is at most {} MiB", kMaxImageBytes >> 20);
    return std::string(bytes.begin(), bytes.end());
}

Result<std::shared_ptr<ImageResource>> image_of(const Args& args, const CallContext& ctx) {
    return resources().get<ImageResource>(TRY(args.get<std::uint32_t>("rid")), ctx.window);
}

Result<ordered_json> keep(std::shared_ptr<ImageResource> image, const CallContext& ctx) {
    return TRY(resources().add(ctx.window, std::move(image), kMaxImages));
}

}  // namespace

void register_images(commands::CommandTable& table) {
    table.sync("plugin:image|new", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto image = TRY(from_rgba(TRY(args.get<std::uint32_t>("width")), TRY(args.get<std::uint32_t>("height")),
                                   TRY(bytes_arg(args, "rgba"))));
        return keep(std::move(image), ctx);
    });
    table.sync("plugin:image|from_bytes", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        return keep(TRY(from_png(TRY(bytes_arg(args, "bytes")))), ctx);
    });
    table.blocking("plugin:image|from_path", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(readable_path(TRY(args.get<std::string>("path")), ctx));
        return keep(TRY(from_png(TRY(read_regular_file(path)))), ctx);
    });
    table.sync("plugin:image|rgba", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto image = TRY(image_of(args, ctx));
        return ordered_json(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.end()));
    });
    table.sync("plugin:image|size", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto image = TRY(image_of(args, ctx));
        return ordered_json{{"width", image->width}, {"height", image->height}};
    });
}

Result<std::optional<shell::TrayIcon>> image_arg(const Args& args, std::string_view key, const CallContext& ctx) {
    auto value = TRY(args.opt<json>(key));
    if (!value) return std::optional<shell::TrayIcon>();
    std::shared_ptr<ImageResource> image;
    if (value->is_number_unsigned()) {
        image = TRY(resources().get<ImageResource>(value->get<std::uint32_t>(), ctx.window));
    } else if (value->is_string()) {
        image = TRY(from_png(TRY(read_regular_file(TRY(readable_path(value->get<std::string>(), ctx))))));
    } else if (value->is_array()) {
        image = TRY(from_png(TRY(bytes_arg(Args(args.command(), json{{std::string(key), *value}}), key))));
    } else {
        return fail("invalid args `{}` for command `{}`: expected an image id, PNG bytes or a path", key, args.command());
    }
    // The name stands for the pixels (the shell may keep what it made of a picture by its name).
    shell::TrayIcon icon;
    icon.width = static_cast<int>(image->width);
    icon.height = static_cast<int>(image->height);
    icon.rgba = image->rgba;
    icon.name = fmt::format("page-image-{:016x}", std::hash<std::string>{}(icon.rgba) ^ (std::uint64_t{image->width} << 32 | image->height));
    return std::optional(std::move(icon));
}

}  // namespace corvane::app::plugins
