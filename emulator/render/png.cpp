// PNG files of pictures, written with libpng.
#include "render/image.h"

#include "common/file_io.h"
#include "common/text.h"
#include "common/utf8_path.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace emulator {
namespace {

struct PngFailure {
    char message[200] = "";
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s",
                  message != nullptr ? message : "libpng failed");
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// No exception may cross libpng's C frames: running out of memory becomes a libpng error.
void AppendPngBytes(png_structp png, png_bytep data, png_size_t length) {
    bool appended = true;
    try {
        static_cast<std::string*>(png_get_io_ptr(png))
            ->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        appended = false;
    }
    if (!appended) png_error(png, "not enough memory for the PNG data");
}

void FlushNothing(png_structp) {}

// All of the libpng work, in a function of its own: libpng reports errors by longjmp back to
// the setjmp here, which must skip no destructors.
bool EncodePngBytes(std::string* out, const std::uint8_t* pixels, png_uint_32 width,
                    png_uint_32 height, PngFailure* failure) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, OnPngError, OnPngWarning);
    if (png == nullptr) {
        std::snprintf(failure->message, sizeof failure->message, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(failure->message, sizeof failure->message, "libpng could not start");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, AppendPngBytes, FlushNothing);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{width} * Image::kChannels;
    for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, pixels + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Status EncodePng(const Image& image, std::string& out) {
    if (image.width < 1 || image.height < 1 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) *
                                   static_cast<std::size_t>(image.height) * Image::kChannels) {
        return Status::Error("the image has no pixels or not as many as its size needs");
    }
    std::string bytes;
    PngFailure failure;
    if (!EncodePngBytes(&bytes, image.pixels.data(), static_cast<png_uint_32>(image.width),
                        static_cast<png_uint_32>(image.height), &failure)) {
        return Status::Error(failure.message);
    }
    out = std::move(bytes);
    return Status::Ok();
}

Status WritePng(const Image& image, const std::filesystem::path& path) {
    const std::string name = Utf8FromPath(path);
    const auto failed = [&name](const std::string& reason) {
        return Status::Error("cannot write the image file \"" + name + "\": " + reason);
    };
    std::string bytes;
    if (Status encoded = EncodePng(image, bytes); !encoded) return failed(encoded.message());
    // Written into a file of its own beside the target and renamed over it when complete, so
    // that a failure leaves the old file (or none) and never half a picture.
    const Status status = WriteWholeFile(path, [&bytes](std::FILE* file, std::string& reason) {
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            reason = errno != 0 ? ErrnoText(errno) : std::string("the write failed");
            return false;
        }
        return true;
    });
    if (!status) return failed(status.message());
    return Status::Ok();
}

}  // namespace emulator
