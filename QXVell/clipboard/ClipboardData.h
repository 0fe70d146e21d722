#pragma once
// What the X clipboard carries, as bytes: the target lists, file lists and text forms other
// programs offer and take, and the reassembly of incremental transfers. Pure functions over
// bytes, without the X library: every one of them reads another program's output.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell::ClipboardData {

// The largest content taken from or kept for the clipboard.
constexpr size_t kMaxBytes = 64u << 20;
// The smallest PNG taken as it is.
constexpr size_t kMinPng = 8;
// The largest picture converted, in pixels.
constexpr int64_t kMaxPixels = 64000000;

// The kind the offered targets announce, files before text before an image; the files' paths are
// left empty (the caller counts them).
ClipContent::Kind kindOfTargets(const std::vector<std::string>& targets);
bool isTextTarget(const std::string& target);
bool isImageTarget(const std::string& target);
bool isFilesTarget(const std::string& target);

// The local paths of a text/uri-list: "file" URIs of this machine only (no host, "localhost" or
// `hostName`), percent-decoded, absolute and without NUL; comments and other schemes skipped.
std::vector<std::string> parseUriList(const std::string& list, const std::string& hostName = "");
// The number of URIs of any scheme in the list.
size_t countUris(const std::string& list);
// "file://" and the percent-encoded path (unreserved characters and "/" kept).
std::string fileUri(const std::string& path);
// One file URI a line, each line ending in CR LF.
std::string uriList(const std::vector<std::string>& paths);
// The file manager's form: "copy" and one file URI a line.
std::string gnomeCopiedFiles(const std::vector<std::string>& paths);

// Latin-1 bytes as UTF-8, and UTF-8 as Latin-1 with "?" for what it cannot hold (an invalid
// sequence counts as one such character per byte).
std::string latin1ToUtf8(const std::string& latin1);
std::string utf8ToLatin1(const std::string& utf8);

// The atoms of a 32-bit property as the X library hands it over: one native long an item.
std::vector<uint32_t> atomsOfProperty(const uint8_t* data, size_t items);

// The content of an incremental transfer, chunk by chunk, up to a cap.
class IncrReader {
public:
    explicit IncrReader(size_t cap = kMaxBytes) : cap_(cap) {}
    // Takes one chunk; an empty one ends the transfer. False once the content went over the cap
    // (then nothing more is kept).
    bool add(const uint8_t* data, size_t size);
    bool done() const { return done_; }
    bool overflowed() const { return overflowed_; }
    // The whole content, once done and within the cap.
    std::optional<Bytes> take();

private:
    size_t cap_;
    Bytes data_;
    bool done_ = false;
    bool overflowed_ = false;
};

// The chunks an owner sends a requestor for an answer over `chunkMax` bytes: the offsets of each
// piece, the last piece followed by an empty one.
struct IncrWriter {
    Bytes data;
    size_t offset = 0;
    bool finished = false;
    // The next piece to put into the property: up to chunkMax bytes, empty at the end.
    std::pair<size_t, size_t> next(size_t chunkMax);
};

}  // namespace qxvell::ClipboardData
