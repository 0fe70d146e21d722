#pragma once
// Rectangles of the X screen (the root window, or a pixmap of the root's depth) read into client
// memory: MIT-SHM when the server offers it, XGetImage otherwise; and the layout libswscale reads
// the screen's pixels in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

typedef struct _XDisplay Display;
typedef struct _XImage XImage;

namespace qxvell {

class X11Connection;

namespace X11Pixels {

// How libswscale reads 32-bit pixels: 8 or 10 bits a colour, either colour order, either byte
// order. None for any other layout.
std::optional<AVPixelFormat> layoutOf(int bitsPerPixel, unsigned long red, unsigned long green, unsigned long blue,
                                      bool msbFirst);
// The root's pixels as libswscale names them; none with the reason when the depth is under 24 or
// libswscale cannot read the layout.
std::optional<AVPixelFormat> screenLayout(Display* display, std::string& error);
std::string hex(unsigned long v);

}  // namespace X11Pixels

class X11ImageReader {
public:
    // useShm: read through a shared-memory segment when the server has MIT-SHM; a segment that
    // cannot be attached turns it off for good. The connection outlives the reader.
    X11ImageReader(const X11Connection& connection, bool useShm);
    ~X11ImageReader();
    X11ImageReader(const X11ImageReader&) = delete;
    X11ImageReader& operator=(const X11ImageReader&) = delete;

    // w x h pixels of the drawable from x, y: valid until the next read or the end of the reader;
    // null when the server refused. A pixmap's image carries the root visual's colour masks (the
    // server names no visual for a pixmap).
    XImage* read(unsigned long drawable, bool pixmap, int64_t x, int64_t y, int64_t w, int64_t h);

private:
    class Shm;
    const X11Connection& conn_;
    bool useShm_;
    std::unique_ptr<Shm> shm_;
    int64_t shmWidth_ = 0, shmHeight_ = 0;
    XImage* owned_ = nullptr;
};

}  // namespace qxvell
