#include "QXVellCore/link/DrawJpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "QXVellCore/link/DrawWire.h"

namespace qxvell {

DrawJpeg::DrawJpeg() : handle(tjInitCompress()) {}

DrawJpeg::~DrawJpeg() {
    if (handle) tjDestroy(handle);
}

std::optional<Bytes> DrawJpeg::encode(ByteView rgb, int w, int h, double quality) {
    if (!handle || w < 1 || h < 1 || w > DrawWire::maxSide || h > DrawWire::maxSide ||
        rgb.size() != size_t(w) * size_t(h) * 3)
        return std::nullopt;
    const int q = std::clamp(int(std::lround(quality * 100)), 1, 100);
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, q, TJFLAG_FASTDCT);
    std::optional<Bytes> out;
    if (rc == 0 && jpeg && size > 0) out = Bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    return out;
}

}  // namespace qxvell
