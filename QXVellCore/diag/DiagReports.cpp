// The device report and the session report: plain Chinese lines for the log.
#include <cmath>
#include <cstdio>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/LogText.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

std::string sizeText(int64_t mb) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f GB", double(mb) * (1.0 / 1024.0));
    return text;
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string orQuestion(std::string text) { return text.empty() ? "?" : text; }

std::string haveText(bool have) { return have ? "有" : "没有"; }

std::string systemLine(const JSON::Value& system) {
    const JSON::Value os = Diag::objectIn(system, "os");
    std::string line = "[设备] 系统 " + JSON::string(os, "name", "?") + " " + JSON::string(os, "version", "");
    std::vector<std::string> extra;
    for (const char* key : {"build", "arch"}) {
        const std::string value = JSON::string(os, key, "");
        if (!value.empty()) extra.push_back(value);
    }
    if (!extra.empty()) line += "（" + joined(extra, "，") + "）";
    const std::string model = JSON::string(system, "model", "");
    if (!model.empty()) line += " · 机型 " + model;
    line += " · 地区 " + JSON::string(system, "locale", "") + " · 时区 " + JSON::string(system, "timezone", "") + "（" +
            JSON::string(system, "utcOffset", "") + "） · 开机 " + Diag::durationText(JSON::int_(system, "uptimeSec", 0));
    return line;
}

std::string processorLine(const JSON::Value& system) {
    const JSON::Value cpu = Diag::objectIn(system, "cpu");
    const JSON::Value memory = Diag::objectIn(system, "memory");
    std::string line = "[设备] 处理器 " + JSON::string(cpu, "name", "?") + "（";
    const int64_t cores = JSON::int_(cpu, "cores", 0);
    if (cores > 0) line += std::to_string(cores) + " 核 / ";
    line += std::to_string(JSON::int_(cpu, "threads", 0)) + " 线程";
    if (system.contains("appleSilicon")) line += JSON::bool_(system, "appleSilicon", false) ? "，Apple 芯片" : "，Intel";
    if (JSON::bool_(system, "rosetta", false)) line += "，在 Rosetta 下跑";
    line += "） · 内存 " + sizeText(JSON::int_(memory, "totalMb", 0));
    if (memory.contains("availMb")) line += "（可用 " + sizeText(JSON::int_(memory, "availMb", 0)) + "）";
    if (const auto disk = JSON::dict(system, "disk"); disk && disk->contains("totalMb")) {
        line += " · 数据目录所在盘 剩 " + sizeText(JSON::int_(*disk, "freeMb", 0)) + " / " +
                sizeText(JSON::int_(*disk, "totalMb", 0));
    }
    return line;
}

std::string graphicsLine(const JSON::Value& media) {
    const std::vector<std::string> models = JSON::strings(media, "gpuModels");
    std::string main = JSON::string(media, "gpuName", "");
    if (main.empty() && !models.empty()) main = models.front();
    std::string line;
    if (main.empty() && media.contains("gpuModels")) {
        // Looked for and none found: no card is named after anything else.
        line = "[设备] 显卡 没有（没找到显示控制器）";
    } else {
        line = "[设备] 显卡 " + (main.empty() ? std::string("?") : main) + "（" + JSON::string(media, "gpu", "none");
        if (JSON::bool_(media, "integrated", false)) line += "，集成";
        line += "）";
    }
    std::vector<std::string> others;
    for (const auto& model : models) {
        if (model != main) others.push_back(model);
    }
    if (!others.empty()) line += " · 全部显卡 " + joined(others, "、");
    const bool h264 = media.contains("h264Hardware") ? JSON::bool_(media, "h264Hardware", false)
                                                     : JSON::bool_(media, "hardware", false);
    line += " · 硬件编码 H.264 " + std::string(h264 ? "有" : "没有（用处理器编码）");
    if (media.contains("hevcHardware")) line += " · HEVC " + haveText(JSON::bool_(media, "hevcHardware", false));
    return line;
}

std::string displayLine(const JSON::Value& display) {
    std::vector<std::string> described;
    for (const auto& screen : JSON::array(display, "screens").elements()) {
        if (screen.isObject()) described.push_back(Diag::screenLine(screen));
    }
    if (described.empty()) {
        for (const auto& monitor : JSON::array(display, "monitors").elements()) {
            if (monitor.isObject()) described.push_back(Diag::monitorLine(monitor));
        }
    }
    return "[设备] 显示器 " + std::to_string(described.size()) + " 块：" + joined(described, "；");
}

std::string permissionLine(const JSON::Value& permissions, const JSON::Value& service) {
    std::string line = "[设备] 权限 屏幕录制 " + Diag::permissionText(JSON::value(permissions, "screenRecording"));
    if (JSON::bool_(permissions, "screenRecordingTicked", false)) line += "（勾上了，重开 DAde 才生效）";
    line += " · 辅助功能 " + Diag::permissionText(JSON::value(permissions, "accessibility"));
    line += " · 输入监控 " + Diag::permissionText(JSON::value(permissions, "inputMonitoring"));
    line += " · 麦克风 " + Diag::permissionText(JSON::value(permissions, "microphone"));
    if (const auto loginWindow = JSON::dict(service, "loginWindow")) {
        const bool installed = JSON::bool_(*loginWindow, "installed", false);
        const bool running = JSON::bool_(*loginWindow, "running", false);
        line += " · 登录窗口服务 " + std::string(installed && running ? "装了、在跑" : installed ? "装了" : "没装");
    }
    return line;
}

}  // namespace

std::string Diag::durationText(int64_t s) {
    if (s < 3600) return std::to_string(s / 60) + " 分钟";
    if (s < 86400) return std::to_string(s / 3600) + " 小时 " + std::to_string(s % 3600 / 60) + " 分";
    return std::to_string(s / 86400) + " 天 " + std::to_string(s % 86400 / 3600) + " 小时";
}

std::string Diag::permissionText(const std::optional<JSON::Value>& value) {
    if (!value) return "?";
    if (value->isBool()) return haveText(JSON::toBool(*value, false));
    if (!value->isString()) return "?";
    const std::string text = JSON::toString(*value, "");
    if (text.empty()) return "?";
    if (text == "granted" || text == "authorized") return "有";
    if (text == "denied") return "没有";
    if (text == "restricted") return "被限制";
    if (text == "unknown" || text == "notDetermined") return "没问过";
    return text;
}

std::string Diag::screenLine(const JSON::Value& screen) {
    const JSON::Value points = Diag::objectIn(screen, "points");
    const JSON::Value pixels = Diag::objectIn(screen, "pixels");
    char scale[32];
    std::snprintf(scale, sizeof scale, "%g", JSON::double_(screen, "scale", 1));
    std::string line = JSON::string(screen, "name", "?") + " " + std::to_string(JSON::int_(points, "w", 0)) + "×" +
                       std::to_string(JSON::int_(points, "h", 0)) + " 点（" + std::to_string(JSON::int_(pixels, "w", 0)) +
                       "×" + std::to_string(JSON::int_(pixels, "h", 0)) + " 像素，×" + scale + "，" +
                       std::to_string(JSON::int_(screen, "maxFps", 0)) + " Hz";
    if (JSON::bool_(screen, "primary", false)) line += "，主";
    if (JSON::bool_(screen, "builtin", false)) line += "，内建";
    if (JSON::bool_(screen, "edr", false)) line += "，EDR";
    return line + "）";
}

std::string Diag::monitorLine(const JSON::Value& monitor) {
    std::string line = JSON::string(monitor, "name", "?") + " " + std::to_string(JSON::int_(monitor, "w", 0)) + "×" +
                       std::to_string(JSON::int_(monitor, "h", 0)) + "@" + std::to_string(JSON::int_(monitor, "hz", 0)) + "Hz";
    if (JSON::bool_(monitor, "primary", false)) line += "（主）";
    return line;
}

std::vector<std::string> Diag::deviceReport(const JSON::Value& document, const std::string& reason) {
    const JSON::Value system = Diag::objectIn(document, "system");
    std::vector<std::string> lines;
    lines.push_back(systemLine(system));
    lines.push_back(processorLine(system));
    lines.push_back(graphicsLine(Diag::objectIn(document, "media")));
    lines.push_back(displayLine(Diag::objectIn(document, "display")));
    if (const auto permissions = JSON::dict(system, "permissions")) {
        lines.push_back(permissionLine(*permissions, Diag::objectIn(document, "service")));
    }
    const JSON::Value ui = Diag::objectIn(Diag::objectIn(document, "app"), "ui");
    const std::string face = JSON::string(ui, "using", "") == "online"
                                 ? JSON::string(ui, "version", "") + "（线上界面包）"
                                 : orQuestion(JSON::string(ui, "bundled", "")) + "（App 里带的）";
    const HostConfig& config = host_.config();
    lines.push_back("[设备] " + config.appName + " " + config.version + (config.dev ? "（开发版）" : "") + " · 界面 " + face +
                    " · " + reason);
    return lines;
}

std::string Diag::sessionReport() {
    std::lock_guard<std::mutex> reportGuard(framesLock_);
    const int64_t at = now();
    std::vector<std::string> hostEntries;
    std::vector<std::string> viewerEntries;
    std::map<std::string, FrameSample> frames;

    auto& account = *host_.account();
    // Extra screens of a session are not sessions of their own here.
    for (const auto& [session, path, controlling, guest, guestName] : liveViews()) {
        if (session->aux.load()) continue;
        std::shared_ptr<ScreenStream> stream;
        std::optional<MonitorInfo> monitor;
        int64_t fps = 0;
        int64_t bitrate = 0;
        {
            std::lock_guard<std::mutex> guard(session->streamLock);
            stream = session->stream;
            monitor = session->monitor;
            fps = session->fps;
            bitrate = session->bitrate;
        }
        std::string detail = orQuestion(path);
        if (stream) {
            if (monitor) detail += "，" + std::to_string(monitor->w) + "×" + std::to_string(monitor->h);
            detail += stream->usingHardware() ? " 硬件编码" : " 软件编码";
            const int64_t count = stream->frameCount();
            const auto previous = statusFrames_.find(session->sid);
            const FrameSample before =
                previous != statusFrames_.end() ? previous->second : FrameSample{0, session->createdAt};
            if (before.at < at && count >= before.frames) {
                const double rate = double(count - before.frames) * 1000.0 / double(at - before.at);
                detail += "，平均 " + std::to_string(int64_t(std::llround(rate))) + " 帧/秒";
            }
            frames[session->sid] = FrameSample{count, at};
            detail += "，要 " + std::to_string(fps) + " 帧/秒、" + std::to_string(bitrate) + " kbps";
        } else {
            detail += "，没在推画面";
        }
        if (controlling) detail += "，在操作本机";
        std::string name;
        if (guest) {
            name = "访客 " + guestName;
        } else {
            name = account.deviceField(session->peer, "name");
            if (name.empty()) name = shortPeer(session->peer);
        }
        hostEntries.push_back(Log::printable(name + "（" + detail + "）"));
    }
    statusFrames_ = std::move(frames);

    for (const auto& info : viewerInfos()) {
        if (!info.isObject()) continue;
        const auto state = JSON::value(info, "state");
        if (!state || !(state->isString() || state->isNumber()) || JSON::toString(*state, "") != "live") continue;
        const JSON::Value welcome = Diag::objectIn(info, "welcome");
        std::string detail = orQuestion(JSON::string(info, "path", ""));
        if (const auto carrier = JSON::dict(welcome, "carrier")) {
            const std::string carried = JSON::string(*carrier, "now", "");
            if (!carried.empty()) {
                detail += "，承载 " + carried;
                if (JSON::string(*carrier, "media", "") == "dgram") detail += "（画面走数据报）";
            }
        }
        const int64_t rtt = JSON::int_(info, "rtt", -1);
        if (rtt >= 0) detail += "，往返 " + std::to_string(rtt) + "ms";
        if (JSON::bool_(info, "controlled", false)) detail += "，在操作它";
        std::string name = JSON::string(welcome, "name", "");
        const std::string peer = JSON::string(info, "peer", "");
        if (name.empty()) name = account.deviceField(peer, "name");
        if (name.empty()) name = Diag::shortPeer(peer);
        viewerEntries.push_back(Log::printable(name + "（" + detail + "）"));
    }

    if (hostEntries.empty() && viewerEntries.empty()) return {};
    std::string text = "[状态]";
    if (!hostEntries.empty()) text += " 被控：" + joined(hostEntries, "；");
    if (!viewerEntries.empty()) text += std::string(hostEntries.empty() ? "" : " ·") + " 控制：" + joined(viewerEntries, "；");
    return text;
}

}  // namespace qxvell
