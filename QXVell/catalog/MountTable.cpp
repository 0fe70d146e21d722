#include "QXVell/catalog/MountTable.h"

#include <sys/statvfs.h>

#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "QXVellCore/foundation/Thread.h"

namespace qxvell::MountTable {

namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool under(std::string_view path, std::string_view folder) {
    return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/');
}

bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

bool pseudo(const Mount& m) {
    static constexpr std::array<std::string_view, 27> kTypes = {
        "proc", "sysfs", "tmpfs", "devtmpfs", "devpts", "securityfs", "debugfs", "tracefs", "configfs",
        "pstore", "bpf", "mqueue", "hugetlbfs", "fusectl", "binfmt_misc", "autofs", "efivarfs",
        "rpc_pipefs", "nsfs", "ramfs", "selinuxfs", "fuse.portal", "fuse.gvfsd-fuse", "fuse.gvfs-fuse-daemon",
        "fuse.lxcfs", "nfsd", "cgroup"};
    for (auto type : kTypes) {
        if (m.type == type) return true;
    }
    if (startsWith(m.type, "cgroup")) return true;
    if (m.type == "overlay" && under(m.point, "/var/lib")) return true;
    // Snap packages are read-only images mounted one per revision.
    if (m.type == "squashfs" && (under(m.point, "/snap") || under(m.point, "/var/lib/snapd"))) return true;
    return false;
}

bool network(std::string_view type) {
    static constexpr std::array<std::string_view, 8> kTypes = {"cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs", "9p", "afs", "ceph"};
    if (startsWith(type, "nfs")) return true;
    for (auto t : kTypes) {
        if (type == t) return true;
    }
    return false;
}

std::string readLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

// The device's own name under /dev ("sdb1"), or empty when the source is not a plain device node.
std::string deviceName(const std::string& source) {
    if (!startsWith(source, "/dev/")) return "";
    const std::string name = fs::path(source).filename().string();
    if (name.empty() || name == "." || name == "..") return "";
    return name;
}

bool removableDisk(const std::string& device, const std::string& sysRoot) {
    if (device.empty()) return false;
    const fs::path sys(sysRoot);
    if (readLine(sys / "block" / device / "removable") == "1") return true;
    // A partition's folder lies inside its disk's.
    std::error_code ec;
    const fs::path real = fs::canonical(sys / "class" / "block" / device, ec);
    if (ec) return false;
    return readLine(real.parent_path() / "removable") == "1";
}

// udev writes a label's blanks and unsafe bytes as "\x20".
std::string unhex(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string withoutControls(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) out.push_back(c);
    }
    return out;
}

std::string labelOf(const Mount& mount, const std::string& byLabel) {
    const std::string device = deviceName(mount.source);
    if (!device.empty()) {
        std::error_code ec;
        for (fs::directory_iterator it(byLabel, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(it->path(), linkError);
            if (linkError || target.filename() != device) continue;
            std::string label = withoutControls(unhex(it->path().filename().string()));
            if (!label.empty()) return label;
        }
    }
    if (mount.point == "/") return "/";
    return fs::path(mount.point).filename().string();
}

}  // namespace

std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
            field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<Mount> parse(std::string_view text) {
    std::vector<Mount> mounts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto f = fields(text.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root point options [optional...] - type source superoptions
        if (f.size() < 10) continue;
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 3 > f.size()) continue;
        Mount m{unescape(f[4]), unescape(f[dash + 1]), unescape(f[dash + 2])};
        if (m.point.empty() || m.point[0] != '/') continue;
        mounts.push_back(std::move(m));
    }
    return mounts;
}

bool browsable(const Mount& m) {
    if (pseudo(m)) return false;
    if (under(m.point, "/run/media")) return true;
    for (auto folder : {"/proc", "/sys", "/dev", "/run"}) {
        if (under(m.point, folder)) return false;
    }
    return true;
}

std::vector<Volume> volumes(std::string_view mountinfo, const Sources& sources) {
    std::vector<Volume> out;
    for (const auto& m : parse(mountinfo)) {
        if (!browsable(m)) continue;
        Volume v;
        v.path = m.point;
        if (network(m.type)) {
            v.type = "network";
        } else if (under(m.point, "/media") || under(m.point, "/run/media") || removableDisk(deviceName(m.source), sources.sysRoot)) {
            v.type = "removable";
        } else {
            v.type = "fixed";
        }
        if (sources.space) {
            if (auto space = sources.space(m.point)) {
                v.free = space->free;
                v.total = space->total;
            }
        }
        v.label = labelOf(m, sources.byLabel);
        out.push_back(std::move(v));
    }
    return out;
}

std::optional<Space> statSpace(const std::string& point) {
    struct Answer {
        std::mutex lock;
        std::condition_variable done;
        bool ready = false;
        std::optional<Space> space;
    };
    auto answer = std::make_shared<Answer>();
    // The thread owns what it reads; a mount that never answers keeps only it.
    const bool started = startThread("statvfs", [answer, point] {
        struct statvfs st {};
        std::optional<Space> space;
        if (::statvfs(point.c_str(), &st) == 0) {
            const auto unit = static_cast<int64_t>(st.f_frsize);
            space = Space{static_cast<int64_t>(st.f_bavail) * unit, static_cast<int64_t>(st.f_blocks) * unit};
        }
        std::lock_guard guard(answer->lock);
        answer->space = space;
        answer->ready = true;
        answer->done.notify_all();
    });
    if (!started) return std::nullopt;
    std::unique_lock guard(answer->lock);
    if (!answer->done.wait_for(guard, std::chrono::seconds(2), [&] { return answer->ready; })) return std::nullopt;
    return answer->space;
}

}  // namespace qxvell::MountTable
