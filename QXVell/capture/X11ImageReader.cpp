#include "QXVell/capture/X11ImageReader.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "QXVell/capture/X11Connection.h"

namespace qxvell {

namespace X11Pixels {

std::optional<AVPixelFormat> layoutOf(int bitsPerPixel, unsigned long red, unsigned long green, unsigned long blue,
                                      bool msbFirst) {
    if (bitsPerPixel != 32) return std::nullopt;
    struct Row {
        unsigned long red, green, blue;
        AVPixelFormat lsb, msb;
    };
    static constexpr Row kRows[] = {
        {0xFF0000, 0xFF00, 0xFF, AV_PIX_FMT_BGR0, AV_PIX_FMT_0RGB},
        {0xFF, 0xFF00, 0xFF0000, AV_PIX_FMT_RGB0, AV_PIX_FMT_0BGR},
        {0x3FF00000, 0xFFC00, 0x3FF, AV_PIX_FMT_X2RGB10LE, AV_PIX_FMT_X2RGB10BE},
        {0x3FF, 0xFFC00, 0x3FF00000, AV_PIX_FMT_X2BGR10LE, AV_PIX_FMT_X2BGR10BE},
    };
    for (const Row& r : kRows) {
        if (r.red != red || r.green != green || r.blue != blue) continue;
        const AVPixelFormat f = msbFirst ? r.msb : r.lsb;
        if (sws_isSupportedInput(f) <= 0) return std::nullopt;
        return f;
    }
    return std::nullopt;
}

std::optional<AVPixelFormat> screenLayout(Display* d, std::string& error) {
    const int depth = DefaultDepth(d, DefaultScreen(d));
    if (depth < 24) {
        error = "X 屏幕的色深不够（" + std::to_string(depth) + " 位），采不了";
        return std::nullopt;
    }
    int bitsPerPixel = 0, count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(d, &count)) {
        for (int i = 0; i < count; ++i)
            if (formats[i].depth == depth) bitsPerPixel = formats[i].bits_per_pixel;
        XFree(formats);
    }
    const Visual* v = DefaultVisual(d, DefaultScreen(d));
    auto layout = layoutOf(bitsPerPixel, v->red_mask, v->green_mask, v->blue_mask, ImageByteOrder(d) == MSBFirst);
    if (!layout) {
        error = "X 屏幕的像素格式采不了（" + std::to_string(depth) + " 位色深，每像素 " + std::to_string(bitsPerPixel) +
                " 位，红 " + hex(v->red_mask) + " 绿 " + hex(v->green_mask) + " 蓝 " + hex(v->blue_mask) + "）";
    }
    return layout;
}

std::string hex(unsigned long v) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return "0x" + out;
}

}  // namespace X11Pixels

// One shared-memory image of a given size, detached and freed when dropped.
class X11ImageReader::Shm {
public:
    Shm(const X11Connection& conn, int64_t w, int64_t h) : conn_(conn), d_(conn.display()) {
        Display* d = d_;
        const int screen = DefaultScreen(d);
        image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                 nullptr, &info_, static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (!image_) return;
        // Owner-only, and removed as soon as both sides are attached: nobody else can open it,
        // and it cannot outlive the two processes.
        info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(image_->height),
                             IPC_CREAT | 0600);
        if (info_.shmid < 0) return;
        void* at = shmat(info_.shmid, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(info_.shmid, IPC_RMID, nullptr);
            info_.shmid = -1;
            return;
        }
        info_.shmaddr = image_->data = static_cast<char*>(at);
        info_.readOnly = False;
        X11Connection::takeError();
        const bool attached = XShmAttach(d, &info_) != 0;
        XSync(d, False);
        attached_ = attached && X11Connection::takeError() == 0;
        shmctl(info_.shmid, IPC_RMID, nullptr);
    }
    ~Shm() {
        // A dead connection takes no more requests (see X11Connection); the server let go of
        // the segment when it ended.
        if (attached_ && !conn_.lost()) {
            XShmDetach(d_, &info_);
            XSync(d_, False);
        }
        if (info_.shmaddr) shmdt(info_.shmaddr);
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
    }
    Shm(const Shm&) = delete;
    Shm& operator=(const Shm&) = delete;

    bool ok() const { return attached_; }
    XImage* image() const { return image_; }

private:
    const X11Connection& conn_;
    Display* d_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
};

X11ImageReader::X11ImageReader(const X11Connection& connection, bool useShm)
    : conn_(connection), useShm_(useShm && XShmQueryExtension(connection.display()) != 0) {}

X11ImageReader::~X11ImageReader() {
    if (owned_) XDestroyImage(owned_);
}

XImage* X11ImageReader::read(unsigned long drawable, bool pixmap, int64_t x, int64_t y, int64_t w, int64_t h) {
    Display* d = conn_.display();
    if (owned_) {
        XDestroyImage(owned_);
        owned_ = nullptr;
    }
    XImage* image = nullptr;
    if (useShm_) {
        if (!shm_ || shmWidth_ != w || shmHeight_ != h) {
            shm_.reset();
            shm_ = std::make_unique<Shm>(conn_, w, h);
            shmWidth_ = w;
            shmHeight_ = h;
            if (!shm_->ok()) {
                shm_.reset();
                useShm_ = false;
            }
        }
        if (shm_) {
            X11Connection::takeError();
            if (!XShmGetImage(d, drawable, shm_->image(), static_cast<int>(x), static_cast<int>(y), AllPlanes)) {
                X11Connection::takeError();
                return nullptr;
            }
            image = shm_->image();
        }
    }
    if (!image) {
        X11Connection::takeError();
        owned_ = XGetImage(d, drawable, static_cast<int>(x), static_cast<int>(y), static_cast<unsigned>(w),
                           static_cast<unsigned>(h), AllPlanes, ZPixmap);
        X11Connection::takeError();
        if (!owned_) return nullptr;
        image = owned_;
    }
    if (pixmap) {
        const Visual* v = DefaultVisual(d, DefaultScreen(d));
        image->red_mask = v->red_mask;
        image->green_mask = v->green_mask;
        image->blue_mask = v->blue_mask;
    }
    return image;
}

}  // namespace qxvell
