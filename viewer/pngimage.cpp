#include "viewer/pngimage.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <png.h>

namespace kelvo {

pngImage::pngImage(unsigned width, unsigned height)
    : mWidth(width), mHeight(height), mRgb(static_cast<size_t>(width) * height * 3, 0)
{
}

uint32_t pngImage::pixel(unsigned x, unsigned y) const
{
    if (x >= mWidth || y >= mHeight)
        return 0;
    const uint8_t* p = &mRgb[(static_cast<size_t>(y) * mWidth + x) * 3];
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

void pngImage::setPixel(unsigned x, unsigned y, uint32_t rgb)
{
    if (x >= mWidth || y >= mHeight)
        return;
    uint8_t* p = &mRgb[(static_cast<size_t>(y) * mWidth + x) * 3];
    p[0] = static_cast<uint8_t>(rgb >> 16);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb);
}

unsigned long pngImage::countColour(unsigned x, unsigned y, unsigned w, unsigned h, uint32_t rgb) const
{
    unsigned long n = 0;
    for (unsigned yy = y; yy < y + h && yy < mHeight; ++yy) {
        for (unsigned xx = x; xx < x + w && xx < mWidth; ++xx)
            n += pixel(xx, yy) == rgb;
    }
    return n;
}

bool pngImage::save(const std::string& path, std::string* error) const
{
    if (empty()) {
        *error = "empty picture";
        return false;
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = mWidth;
    image.height = mHeight;
    image.format = PNG_FORMAT_RGB;
    const bool written =
        png_image_write_to_stdio(&image, f, 0, mRgb.data(), static_cast<png_int_32>(mWidth * 3), nullptr) != 0;
    const std::string message = image.message;
    png_image_free(&image);
    const bool closed = fclose(f) == 0;
    if (!written || !closed) {
        *error = path + ": " + (written ? std::string(strerror(errno)) : message);
        return false;
    }
    return true;
}

bool pngImage::load(const std::string& path, std::string* error)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        *error = path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        *error = path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    mWidth = image.width;
    mHeight = image.height;
    mRgb.swap(rgb);
    png_image_free(&image);
    return true;
}

} // namespace kelvo
