#include "QXVell/shell/update/UpdateArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <unistd.h>

#include <memory>

#include "QXVellCore/foundation/Thread.h"

namespace qxvell::UpdateArchive {

namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

bool endsWithZip(std::string_view url) {
    if (url.size() < 4) return false;
    std::string tail(url.substr(url.size() - 4));
    for (char& c : tail) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return tail == ".zip";
}

// A reason with the library's own words.
std::string failure(const char* what, archive* a) {
    const char* detail = archive_error_string(a);
    return std::string(what) + (detail ? detail : "");
}

// Refuses what the disk writer's checks refuse as well, before anything of the entry is written,
// and everything that is not a plain folder or file.
std::string entryFault(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || *name == '\0') return "没有名字的条目";
    const std::string_view path(name);
    if (path.front() == '/') return "绝对路径";
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return "路径里有 ..";
        start = end + 1;
    }
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) return "链接";
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) return "不是文件也不是文件夹";
    if (archive_entry_size_is_set(entry) && (archive_entry_size(entry) < 0 || archive_entry_size(entry) > kMaxBytes))
        return "条目太大";
    return "";
}

std::string unpack(ByteView package, Kind kind) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return "内存不够";
    if (kind == Kind::zip) {
        archive_read_support_format_zip_seekable(reader.get());
    } else {
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
    }
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return failure("打不开：", reader.get());

    int64_t entries = 0;
    int64_t bytes = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK)
            return failure("读不了：", reader.get());
        if (++entries > kMaxEntries) return "条目太多";
        if (auto fault = entryFault(entry); !fault.empty()) {
            const char* name = archive_entry_pathname(entry);
            return fault + "：" + (name ? name : "");
        }
        const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
        // Nothing set-id or writable by others; the owner can always read, write and enter.
        archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (folder ? 0700 : 0600));
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return failure("写不了：", writer.get());
        if (!folder) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read;
            while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (offset < 0 || offset > kMaxBytes || int64_t(size) > kMaxBytes - offset) return "条目太大";
                bytes += int64_t(size);
                if (bytes > kMaxBytes) return "内容太大";
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return failure("写不了：", writer.get());
            }
            if (read != ARCHIVE_EOF)
                return failure("读不了：", reader.get());
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return failure("写不了：", writer.get());
    }
    if (entries == 0) return "是空的";
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return "写不完";
    return "";
}

}  // namespace

Kind kindOf(std::string_view url) { return endsWithZip(url) ? Kind::zip : Kind::tarGz; }

std::string extract(ByteView package, Kind kind, const std::filesystem::path& folder) {
    // The disk writer resolves entry names against the working folder. A thread of our own gets a
    // working folder of its own, so the rest of the program keeps its folder and the writer's
    // checks for absolute paths and links apply to the entry names alone, not to where the
    // folder happens to lie.
    std::string result = "解包线程起不来";
    NamedThread unpacker("update-unpack", [&] {
        if (::unshare(CLONE_FS) != 0 || ::chdir(folder.c_str()) != 0) {
            result = "进不了解包的文件夹";
            return;
        }
        result = unpack(package, kind);
    });
    unpacker.join();
    return result;
}

}  // namespace qxvell::UpdateArchive
