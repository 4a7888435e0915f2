// PNG reading and writing through libpng. libpng reports a fault by calling back a function that
// must not return, so each job keeps a jump point: everything the job allocates lives in the job
// object owned by the caller, never in the frame that is jumped back into, and the stage it had
// reached names the failed step. This is the only file that sees libpng.
#include "features/png_diff/png_diff.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>

namespace corvane::png_diff {
namespace {

void on_warning(png_structp, png_const_charp) {}  // warnings change nothing we report

// The input is only a view, so the caller's bytes must stay alive until run_decode returns. The
// rows point into raw, so raw must not be resized once they are filled.
struct DecodeJob {
    std::string_view input;
    std::size_t offset = 0;
    const char* stage = "png decode header";
    std::string error;
    std::jmp_buf jump;
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0;
    std::size_t row_bytes = 0;
    std::vector<std::uint8_t> raw;
    std::vector<png_bytep> rows;
};

// The message is copied into the job before the jump, because the jump abandons the libpng frames
// that may hold its text. The value 1 makes setjmp in run_decode return non-zero and so enter its
// cleanup branch.
[[noreturn]] void on_decode_error(png_structp png, png_const_charp message) {
    auto* job = static_cast<DecodeJob*>(png_get_error_ptr(png));
    job->error = message ? message : "unknown error";
    std::longjmp(job->jump, 1);
}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
    auto* job = static_cast<DecodeJob*>(png_get_io_ptr(png));
    // The offset never passes the input's size, so the subtraction cannot wrap, whereas adding
    // length to offset could. With 100 bytes of input and offset 96, a request for 8 finds 4 left
    // and fails. png_error does not return, so the copy below is never reached with too few bytes.
    if (job->input.size() - job->offset < length) png_error(png, "unexpected end of file");
    std::memcpy(out, job->input.data() + job->offset, length);
    job->offset += length;
}

// Runs libpng over the job. Only plain values live in this frame; false with job.error set when
// libpng (or the size limit) refused.
bool run_decode(DecodeJob& job) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, on_decode_error, on_warning);
    if (!png) {
        job.error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // The jump point is not set yet, so this failure is handled by hand and must free the read
    // struct itself.
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        job.error = "out of memory";
        return false;
    }
    // The direct call returns 0 and the work goes on; a later libpng fault comes back here with 1
    // and job.error already filled. Both pointers are assigned before this line and left alone
    // until they are destroyed, so their values still hold after a jump.
    if (setjmp(job.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &job, read_bytes);
    png_read_info(png, info);
    int interlace = 0;
    png_get_IHDR(png, info, &job.width, &job.height, &job.bit_depth, &job.color_type, &interlace, nullptr, nullptr);
    // De-interlacing is the only thing asked of libpng: samples keep their own type and depth.
    png_set_interlace_handling(png);
    // This has to come before png_get_rowbytes, so that the row size describes the rows as they
    // will be delivered.
    png_read_update_info(png, info);
    job.row_bytes = png_get_rowbytes(png, info);
    // The product is taken in 64 bits: 60000 x 60000 RGBA pixels need 14400000000 bytes, which 32
    // bits cannot hold. An image exactly at the limit passes, for example 4096 x 4096 RGBA with
    // 67108864 bytes.
    const std::uint64_t decoded = std::uint64_t{job.row_bytes} * job.height;
    if (decoded > kMaxDecodedBytes) {
        job.error = fmt::format("image of {}x{} pixels needs {} bytes decoded, more than the limit of {}", job.width,
                                job.height, decoded, kMaxDecodedBytes);
        // No jump happens on this path, so the structs are freed here. The stage is still the
        // header one, and the caller's message says so.
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    job.stage = "png decode frame";
    job.raw.resize(decoded);
    job.rows.resize(job.height);
    for (png_uint_32 y = 0; y < job.height; ++y) job.rows[y] = job.raw.data() + std::size_t{y} * job.row_bytes;
    // An interlaced image is read in several passes over the same rows, which is why the whole
    // image has to be in memory rather than one row at a time.
    png_read_image(png, job.rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

const char* color_type_name(int type) {
    switch (type) {
        case PNG_COLOR_TYPE_GRAY: return "Grayscale";
        case PNG_COLOR_TYPE_RGB: return "Rgb";
        case PNG_COLOR_TYPE_PALETTE: return "Indexed";
        case PNG_COLOR_TYPE_GRAY_ALPHA: return "GrayscaleAlpha";
        case PNG_COLOR_TYPE_RGB_ALPHA: return "Rgba";
        default: return "Unknown";
    }
}

const char* bit_depth_name(int depth) {
    switch (depth) {
        case 1: return "One";
        case 2: return "Two";
        case 4: return "Four";
        case 8: return "Eight";
        case 16: return "Sixteen";
        default: return "Unknown";
    }
}

// The image is borrowed and must outlive run_encode. After a failure, out may hold the beginning
// of a file, which encode_rgba drops along with the job.
struct EncodeJob {
    const RgbaImage* image = nullptr;
    std::string out;
    const char* stage = "png encode header";
    std::string error;
    std::jmp_buf jump;
    std::vector<png_bytep> rows;
};

[[noreturn]] void on_encode_error(png_structp png, png_const_charp message) {
    auto* job = static_cast<EncodeJob*>(png_get_error_ptr(png));
    job->error = message ? message : "unknown error";
    std::longjmp(job->jump, 1);
}

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* job = static_cast<EncodeJob*>(png_get_io_ptr(png));
    job->out.append(reinterpret_cast<const char*>(data), length);
}

// Output goes to memory, so there is nothing to flush, but the function must exist: given a null
// pointer, libpng falls back to its stdio flush, which would take the job for a FILE.
void flush_nothing(png_structp) {}

bool run_encode(EncodeJob& job) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, on_encode_error, on_warning);
    if (!png) {
        job.error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        job.error = "out of memory";
        return false;
    }
    // Every libpng fault below lands here, and job.stage tells whether the header or the data was
    // being written.
    if (setjmp(job.jump)) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    const RgbaImage& image = *job.image;
    png_set_write_fn(png, &job, write_bytes, flush_nothing);
    // A 0 x 0 image with no pixels passes the size check in encode_rgba; libpng refuses it here
    // through the error callback.
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    job.stage = "png encode data";
    // libpng takes row pointers to non-const bytes but only reads them when writing.
    auto* base = const_cast<std::uint8_t*>(image.pixels.data());
    job.rows.resize(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) job.rows[y] = base + std::size_t{y} * image.width * 4;
    png_write_image(png, job.rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Result<RgbaImage> decode_to_rgba(std::string_view png) {
    auto job = std::make_unique<DecodeJob>();
    job->input = png;
    if (!run_decode(*job)) return fail("{}: {}", job->stage, job->error);

    const int type = job->color_type;
    const int depth = job->bit_depth;
    int channels = 0;
    // Channels stays 0 for other depths and for palette images, even at 8 bits, so an 8-bit
    // palette file ends as "unsupported PNG format: (Indexed, Eight)".
    if (depth == 8) {
        if (type == PNG_COLOR_TYPE_GRAY) channels = 1;
        else if (type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
        else if (type == PNG_COLOR_TYPE_RGB) channels = 3;
        else if (type == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
    }
    if (channels == 0) return fail("unsupported PNG format: ({}, {})", color_type_name(type), bit_depth_name(depth));

    RgbaImage image;
    image.width = job->width;
    image.height = job->height;
    if (channels == 4) {
        image.pixels = std::move(job->raw);  // already RGBA rows without padding
        return image;
    }
    image.pixels.resize(std::size_t{image.width} * image.height * 4);
    std::uint8_t* out = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = job->raw.data() + std::size_t{y} * job->row_bytes;
        for (std::uint32_t x = 0; x < image.width; ++x, out += 4, in += channels) {
            // Grey 100 with alpha 50 becomes 100, 100, 100, 50, and RGB 10, 20, 30 becomes 10, 20,
            // 30, 255: a format without alpha comes out opaque.
            switch (channels) {
                case 1: out[0] = out[1] = out[2] = in[0]; out[3] = 255; break;
                case 2: out[0] = out[1] = out[2] = in[0]; out[3] = in[1]; break;
                default: out[0] = in[0]; out[1] = in[1]; out[2] = in[2]; out[3] = 255; break;
            }
        }
    }
    return image;
}

Result<std::string> encode_rgba(const RgbaImage& image) {
    // run_encode derives its row pointers from width and height alone, so a shorter buffer would
    // be read past its end.
    if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return fail("png encode header: pixel data does not match {}x{}", image.width, image.height);
    auto job = std::make_unique<EncodeJob>();
    job->image = &image;
    // A quarter of the raw size is only a starting guess; write_bytes lets the string grow beyond
    // it.
    job->out.reserve(image.pixels.size() / 4);
    if (!run_encode(*job)) return fail("{}: {}", job->stage, job->error);
    // The string is a member of the job, not a local variable, so without the explicit move it
    // would be copied.
    return std::move(job->out);
}

}  // namespace corvane::png_diff
