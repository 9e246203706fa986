// An RGB picture (8 bits a channel) and its PNG file: the viewer writes its
// screenshots with it, tests read them back.
#ifndef KELVO_VIEWER_PNGIMAGE_H
#define KELVO_VIEWER_PNGIMAGE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace kelvo {

class pngImage {
public:
    pngImage() = default;
    pngImage(unsigned width, unsigned height);

    unsigned width() const { return mWidth; }
    unsigned height() const { return mHeight; }
    bool empty() const { return mWidth == 0 || mHeight == 0; }

    // 0xRRGGBB; out of range reads give 0.
    uint32_t pixel(unsigned x, unsigned y) const;
    void setPixel(unsigned x, unsigned y, uint32_t rgb);
    // How many pixels of the rectangle (clipped to the picture) are rgb.
    unsigned long countColour(unsigned x, unsigned y, unsigned w, unsigned h, uint32_t rgb) const;

    // False with the reason in *error.
    bool save(const std::string& path, std::string* error) const;
    bool load(const std::string& path, std::string* error);

private:
    unsigned mWidth = 0;
    unsigned mHeight = 0;
    std::vector<uint8_t> mRgb; // rows top to bottom, 3 bytes a pixel
};

} // namespace kelvo

#endif
