#include "QXVell/feedback/RecordingFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QXVellCore/foundation/FileIO.h"

namespace qxvell {

namespace {

class DiskFile : public FeedbackCapture::RecordingFile {
public:
    DiskFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~DiskFile() override {
        close();
        ::unlink(path_.c_str());
    }
    const std::string& path() const override { return path_; }
    bool append(ByteView bytes) override {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += size_t(n);
        }
        return fd_ >= 0;
    }
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::optional<Bytes> read() override {
        // Whoever wrote it last (the tool or the encoder), only a regular file of ours is read.
        const uint32_t self = ::geteuid();
        Bytes bytes;
        const auto ours = [self](const FileIO::FileFacts& file) { return file.owner == self; };
        const auto read = FileIO::readRegular(path_, FileIO::kNoLimit, bytes, FileIO::Links::refuse, ours);
        if (read != FileIO::ReadStatus::ok) return std::nullopt;
        return bytes;
    }

private:
    const std::string path_;
    int fd_ = -1;
};

}  // namespace

std::string recordingFilePath(const std::string& folder, const std::string& id) {
    return folder + "/qxvell-feedback-" + id + ".webm";
}

std::unique_ptr<FeedbackCapture::RecordingFile> createRecordingFile(const std::string& path, std::string* error) {
    // A leftover of ours (or anything put there) goes; unlink removes a link, not what it points at.
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileIO::kPrivateFile);
    if (fd < 0) {
        if (error) *error = path + " " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<DiskFile>(path, fd);
}

}  // namespace qxvell
