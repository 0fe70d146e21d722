#include "QXVell/capture/FallbackCapture.h"

#include "QXVell/capture/X11Grabber.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell::FallbackCapture {

std::unique_ptr<X11ScreenStream::Source> start(const std::string& displayName, const X11ScreenStream::Setup& setup,
                                               std::string& error) {
    X11ScreenStream::Setup nv12 = setup;
    nv12.bgrx = false;  // a draw-mode stream converts what the fallback gives
    X11Grabber::Options options;
    options.fallback = true;
    auto source = X11Grabber::start(displayName, nv12, error, options);
    if (!source) Log::write("[画面] 建不出锁屏备用采集（" + error + "）");
    return source;
}

}  // namespace qxvell::FallbackCapture
