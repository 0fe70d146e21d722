#pragma once
// libavcodec's H.264 and HEVC decoders as the native video surface uses them: made from the
// stream's parameter sets, fed one access unit at a time (Annex B, without parameter sets), each
// giving its picture at once (low delay; the host's streams have no reordering). Pictures are
// turned into BGRA with libswscale, BT.709, at their own size or the size they are painted at.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QXVell/video/AnnexB.h"
#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

// One decoded picture in the decoder's own format.
struct DecodedFrame;
struct DecodedFrameFree {
    void operator()(DecodedFrame* frame) const;
};
using DecodedFramePtr = std::unique_ptr<DecodedFrame, DecodedFrameFree>;

// Rows of blue, green, red, alpha (255) bytes: cairo's RGB24 layout on a little-endian machine.
struct BgraPicture {
    int width = 0, height = 0;
    int stride = 0;
    Bytes pixels;
};

class VideoDecoder {
public:
    static constexpr int64_t kMaxPixels = 35651584;

    // Where making a decoder failed: the parameter sets were refused, or no decoder could be had.
    enum class Failure { none, parameterSets, session };

    // A decoder, or none with the library's status and where it failed.
    static std::unique_ptr<VideoDecoder> create(const AnnexB::ParameterSets& sets, bool hevc, int& status,
                                                Failure& failure);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Hands one access unit to the decoder: 0 when it took it, else the library's status.
    int send(ByteView sample, uint32_t stamp);
    // The picture of the unit last sent: status 0 and a frame, status 0 and none (no picture), or
    // the library's error status.
    DecodedFramePtr receive(int& status);
    // Drops every picture and reference the decoder holds, keeping the parameter sets it was made
    // from: the next key frame starts a stream as on a new decoder.
    void flush();

    static int width(const DecodedFrame& frame);
    static int height(const DecodedFrame& frame);

private:
    VideoDecoder() = default;
    struct Context;
    std::unique_ptr<Context> context_;
};

// Turns decoded pictures into BGRA; keeps its scaler between pictures of one format, and the
// pictures' memory between pictures.
class PictureConverter {
public:
    // Pictures kept for reuse: the one on the screen, the one waiting for its time, the one being
    // made and one the view has not let go of yet.
    static constexpr size_t kKept = 4;

    PictureConverter();
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // None when the picture's format cannot be converted. A size other than 0 × 0 scales the
    // picture to it in the same pass. The picture's memory is reused once every other holder has
    // let go of it.
    std::shared_ptr<BgraPicture> convert(const DecodedFrame& frame, int width = 0, int height = 0);

private:
    std::shared_ptr<BgraPicture> freePicture(int width, int height);

    struct Scaler;
    std::unique_ptr<Scaler> scaler_;
    std::vector<std::shared_ptr<BgraPicture>> kept_;
};

}  // namespace qxvell
