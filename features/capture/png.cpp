// PNG coding through libpng. Its errors arrive through a callback that must not return, so
// each call keeps a jump point and the stage it was in, to name the failed step.
#include "features/capture/capture.h"

#include "core/text.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace corvane::capture {

namespace {

// Shared by encode_png and its callbacks, which get it back through libpng's untyped pointers. It
// has to live as long as the write struct does.
struct WriteState {
    std::string out;
    std::string error;
    std::jmp_buf jump;
};

// The message is stored before the jump, since the jump abandons the libpng frames in between.
// Control continues at the setjmp in encode_png.
void on_png_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
    state->error = message ? message : "unknown error";
    std::longjmp(state->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
    state->out.append(reinterpret_cast<const char*>(data), length);
}

// Nothing to flush for a string, yet the callback is needed: given null, libpng falls back to its
// own flush, which treats the state pointer as a FILE.
void on_png_flush(png_structp) {}

}  // namespace

Result<std::string> encode_png(const RgbaImage& image) {
    // The row pointers below are worked out from width and height alone, so a shorter buffer would
    // be read past its end.
    if (image.pixels.size() != size_t{image.width} * image.height * 4)
        return fail("png header: pixel data does not match {}x{}", image.width, image.height);
    WriteState state;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
    if (!png) return fail("png header: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail("png header: out of memory");
    }
    // Volatile: read again after a jump back into this frame.
    volatile bool header_done = false;
    // The direct call gives 0 and goes on; a jump from on_png_error arrives here with 1. It must
    // stand before the write calls below, which report their failures by jumping.
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        if (header_done) return fail("png write: {}", state.error);
        return fail("png header: {}", state.error);
    }
    png_set_write_fn(png, &state, on_png_write, on_png_flush);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    header_done = true;
    auto* row = reinterpret_cast<png_const_bytep>(image.pixels.data());
    for (uint32_t y = 0; y < image.height; ++y) png_write_row(png, row + size_t{y} * image.width * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(state.out);
}

// The first call reads the header and fills in the size. The format has to be set before
// PNG_IMAGE_SIZE, which depends on it: 10x5 in RGBA needs 200 bytes. The finishing call then
// converts the pixels, and its row stride of 0 means rows without padding.
Result<RgbaImage> decode_png(std::string_view bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail("png read: {}", image.message);
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return fail("png read: {}", message);
    }
    return out;
}

std::string png_data_url(std::string_view png) { return "data:image/png;base64," + base64_encode(png); }

}  // namespace corvane::capture
