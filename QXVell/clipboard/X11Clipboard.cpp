#include "QXVell/clipboard/X11Clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "QXVell/capture/X11Connection.h"
#include "QXVell/clipboard/ClipboardData.h"
#include "QXVell/clipboard/ClipboardImage.h"
#include "QXVell/clipboard/RemoteClipboardProvider.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

namespace {

// One conversion a caller waits for. The caller gives up when the thread shows no progress for
// longer than a read may take; the thread then drops the job at its next look.
struct ReadJob {
    explicit ReadJob(std::string target, bool listTargets)
        : target(std::move(target)), listTargets(listTargets), progressAt(Clock::ms()) {}
    const std::string target;
    const bool listTargets;  // answer the TARGETS list as names

    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool cancelled = false;
    int64_t progressAt;
    bool noOwner = false;
    std::optional<Bytes> data;
    std::vector<std::string> names;
};

// An answer of 8-bit items.
struct Answer {
    std::string type;
    Bytes data;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::vector<std::string> targetsOfKind(ClipContent::Kind kind) {
    switch (kind) {
        case ClipContent::Kind::text:
            return {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"};
        case ClipContent::Kind::image:
            return {"image/png", "image/bmp"};
        case ClipContent::Kind::files:
            return {"text/uri-list", "x-special/gnome-copied-files"};
        case ClipContent::Kind::none:
            break;
    }
    return {};
}

// The content in the form a target asks for; none when it has no such form.
std::optional<Answer> represent(const ClipContent& content, const std::string& target) {
    switch (content.kind) {
        case ClipContent::Kind::text:
            if (target == "UTF8_STRING" || target == "TEXT") return Answer{"UTF8_STRING", bytesOf(content.text)};
            if (target == "text/plain;charset=utf-8") return Answer{target, bytesOf(content.text)};
            if (target == "STRING") return Answer{"STRING", bytesOf(ClipboardData::utf8ToLatin1(content.text))};
            break;
        case ClipContent::Kind::image:
            if (target == "image/png") return Answer{target, content.image};
            if (target == "image/bmp") {
                if (auto bmp = ClipboardImage::convert(content.image, "bmp")) return Answer{target, std::move(*bmp)};
            }
            break;
        case ClipContent::Kind::files:
            if (target == "text/uri-list") return Answer{target, bytesOf(ClipboardData::uriList(content.files))};
            if (target == "x-special/gnome-copied-files")
                return Answer{target, bytesOf(ClipboardData::gnomeCopiedFiles(content.files))};
            break;
        case ClipContent::Kind::none:
            break;
    }
    return std::nullopt;
}

// What this program offers while it owns the clipboard: answers made at write time, or a promise
// whose answers come from its provider.
struct Offer {
    std::vector<std::string> targets;
    std::map<std::string, Answer> fixed;
    std::shared_ptr<RemoteClipboardProvider> provider;
    bool logRefusal = false;  // a file list: say so when the clipboard cannot be taken
};

Offer fixedOffer(const ClipContent& content) {
    Offer offer;
    for (const auto& target : targetsOfKind(content.kind)) {
        if (auto answer = represent(content, target)) {
            offer.targets.push_back(target);
            offer.fixed.emplace(target, std::move(*answer));
        }
    }
    return offer;
}

// A property read from our window.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    Bytes raw;  // format 32: one native long an item, as the X library gives it
    bool tooLarge = false;
};

}  // namespace

struct X11Clipboard::Impl {
    // An answer that goes out in pieces, each after the requestor deleted the previous one.
    struct Transfer {
        ClipboardData::IncrWriter writer;
        Atom type = None;
        int64_t progressAt = 0;
    };

    explicit Impl(X11Clipboard& owner) : owner(owner) {}
    ~Impl() {
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
    }

    X11Clipboard& owner;
    std::unique_ptr<X11Connection> conn;
    Display* d = nullptr;
    Window window = None;
    int fixesEventBase = 0;
    int wake[2] = {-1, -1};
    size_t chunkMax = 65536;

    Atom clipboard = None, targets = None, timestamp = None, multiple = None, incr = None, atomPair = None,
         timeProp = None;
    Atom readProps[8] = {};

    std::mutex queueLock;
    std::vector<std::function<void()>> tasks;  // under queueLock
    std::atomic<bool> running{true};
    std::atomic<std::thread::id> threadId{};
    NamedThread thread;

    // The thread's own, from here on.
    std::optional<Offer> offer;  // what we serve while we own the clipboard
    Time claimTime = CurrentTime;
    std::shared_ptr<ReadJob> current;
    std::deque<std::shared_ptr<ReadJob>> waiting;
    Atom readProp = None;
    Atom readTarget = None;
    int64_t readDeadline = 0;
    std::optional<ClipboardData::IncrReader> incoming;
    unsigned readSeq = 0;
    std::map<std::pair<Window, Atom>, Transfer> transfers;
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
    std::map<Atom, std::string> atomNames;

    Atom intern(const std::string& name) { return XInternAtom(d, name.c_str(), False); }
    std::string nameOf(Atom atom) {
        if (atom == None) return "";
        if (auto it = atomNames.find(atom); it != atomNames.end()) return it->second;
        char* name = XGetAtomName(d, atom);
        std::string text = name ? name : "";
        if (name) XFree(name);
        X11Connection::takeError();
        atomNames.emplace(atom, text);
        return text;
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> guard(queueLock);
            tasks.push_back(std::move(task));
        }
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake[1], &byte, 1);
    }

    void after(int64_t ms, std::function<void()> work) { timers.emplace_back(Clock::ms() + ms, std::move(work)); }

    // Runs the task on the thread and waits for it, at most `ms` (a fetch may hold the thread);
    // inline when called there.
    void runAndWait(std::function<void()> task, int64_t ms) {
        if (std::this_thread::get_id() == threadId.load()) return task();
        struct Done {
            std::mutex lock;
            std::condition_variable changed;
            bool done = false;
        };
        auto done = std::make_shared<Done>();
        post([task = std::move(task), done] {
            task();
            std::lock_guard<std::mutex> guard(done->lock);
            done->done = true;
            done->changed.notify_all();
        });
        std::unique_lock<std::mutex> guard(done->lock);
        done->changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return done->done; });
    }

    // ---- the loop

    void loop() {
        threadId = std::this_thread::get_id();
        while (running.load()) {
            std::vector<std::function<void()>> batch;
            {
                std::lock_guard<std::mutex> guard(queueLock);
                batch.swap(tasks);
            }
            for (auto& task : batch) task();
            if (conn->lost()) {
                failReads();
            } else {
                while (XPending(d) > 0) {
                    XEvent event;
                    XNextEvent(d, &event);
                    handle(event);
                }
            }
            runTimers();
            if (!current && !waiting.empty()) startNext();
            if (!conn->lost()) XFlush(d);
            pollOnce();
        }
        failReads();
    }

    void pollOnce() {
        const int64_t now = Clock::ms();
        int64_t due = now + 1000;
        for (const auto& timer : timers) due = std::min(due, timer.first);
        if (current) due = std::min(due, readDeadline);
        for (const auto& [key, transfer] : transfers) due = std::min(due, transfer.progressAt + kRequestorGoneMs);
        int timeout = int(std::clamp<int64_t>(due - now, 0, 1000));
        if (!conn->lost() && XQLength(d) > 0) timeout = 0;
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {conn->lost() ? -1 : ConnectionNumber(d), POLLIN, 0}};
        ::poll(fds, 2, timeout);
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
    }

    void runTimers() {
        const int64_t now = Clock::ms();
        std::vector<std::function<void()>> due;
        for (auto it = timers.begin(); it != timers.end();) {
            if (it->first <= now) {
                due.push_back(std::move(it->second));
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& work : due) work();
        if (current && now > readDeadline) finish(std::nullopt);
        for (auto it = transfers.begin(); it != transfers.end();) {
            if (now - it->second.progressAt > kRequestorGoneMs) {
                stopWatching(it->first.first, it->first.second);
                it = transfers.erase(it);
            } else {
                ++it;
            }
        }
    }

    void handle(XEvent& event) {
        if (event.type == fixesEventBase + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
            // Our own claims were counted when they were asked for.
            if (notify.selection == clipboard && notify.owner != window) owner.changeCount_.fetch_add(1);
            return;
        }
        switch (event.type) {
            case SelectionClear:
                // A clear from before our latest claim is about an older one.
                if (event.xselectionclear.selection == clipboard && event.xselectionclear.time >= claimTime) offer.reset();
                break;
            case SelectionRequest:
                serve(event.xselectionrequest);
                break;
            case SelectionNotify:
                if (current && event.xselection.requestor == window && event.xselection.target == readTarget &&
                    (event.xselection.property == readProp || event.xselection.property == None)) {
                    answered(event.xselection.property);
                }
                break;
            case PropertyNotify:
                if (event.xproperty.window == window) {
                    if (current && incoming && event.xproperty.atom == readProp && event.xproperty.state == PropertyNewValue)
                        piece();
                } else if (event.xproperty.state == PropertyDelete) {
                    sendPiece(event.xproperty.window, event.xproperty.atom);
                }
                break;
            default:
                break;
        }
    }

    // ---- owning

    Time serverTime() {
        XChangeProperty(d, window, timeProp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XSync(d, False);
        XEvent event;
        struct Match {
            Window window;
            Atom atom;
        } match{window, timeProp};
        const auto predicate = [](Display*, XEvent* e, XPointer arg) -> Bool {
            const auto* m = reinterpret_cast<Match*>(arg);
            return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom;
        };
        if (XCheckIfEvent(d, &event, predicate, reinterpret_cast<XPointer>(&match))) return event.xproperty.time;
        return CurrentTime;
    }

    // From a caller: counted before the claim, so that a caller reading the count right after
    // sees its own change; waited for, so that a paste right after gets the new content.
    void claimFor(std::shared_ptr<Offer> offer) {
        owner.changeCount_.fetch_add(1);
        runAndWait([this, offer] { claim(std::move(*offer)); }, kConvertMs);
    }

    void claim(Offer next) {
        if (conn->lost()) return;
        const Time time = serverTime();
        XSetSelectionOwner(d, clipboard, window, time);
        if (XGetSelectionOwner(d, clipboard) != window) {
            if (next.logRefusal) Log::write("[剪贴板] 文件没写进剪贴板");
            offer.reset();
            return;
        }
        claimTime = time;
        offer = std::move(next);
    }

    std::optional<Answer> answerFor(const std::string& target) {
        if (!offer) return std::nullopt;
        if (auto it = offer->fixed.find(target); it != offer->fixed.end()) return it->second;
        if (!offer->provider || std::find(offer->targets.begin(), offer->targets.end(), target) == offer->targets.end())
            return std::nullopt;
        // Keeps the provider while its fetch runs: a failure may replace the offer.
        const std::shared_ptr<RemoteClipboardProvider> provider = offer->provider;
        const ClipContent* content = provider->content();
        if (!content) return std::nullopt;
        return represent(*content, target);
    }

    std::vector<long> targetAtoms() {
        std::vector<long> atoms{long(targets), long(timestamp), long(multiple)};
        if (offer) {
            for (const auto& target : offer->targets) atoms.push_back(long(intern(target)));
        }
        return atoms;
    }

    // Puts an answer into the requestor's property; large ones go in pieces.
    void put(Window requestor, Atom property, const Answer& answer) {
        const Atom type = intern(answer.type);
        if (answer.data.size() <= chunkMax) {
            XChangeProperty(d, requestor, property, type, 8, PropModeReplace, answer.data.data(), int(answer.data.size()));
            return;
        }
        XSelectInput(d, requestor, PropertyChangeMask);
        const long size = long(answer.data.size());
        XChangeProperty(d, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
        Transfer transfer;
        transfer.writer.data = answer.data;
        transfer.type = type;
        transfer.progressAt = Clock::ms();
        transfers[{requestor, property}] = std::move(transfer);
    }

    void sendPiece(Window requestor, Atom property) {
        auto it = transfers.find({requestor, property});
        if (it == transfers.end()) return;
        Transfer& transfer = it->second;
        transfer.progressAt = Clock::ms();
        const auto [offset, size] = transfer.writer.next(chunkMax);
        XChangeProperty(d, requestor, property, transfer.type, 8, PropModeReplace,
                        transfer.writer.data.data() + offset, int(size));
        if (transfer.writer.finished) {
            transfers.erase(it);
            stopWatching(requestor, property);
        }
    }

    void stopWatching(Window requestor, Atom) {
        for (const auto& [key, transfer] : transfers) {
            if (key.first == requestor) return;
        }
        XSelectInput(d, requestor, NoEventMask);
        X11Connection::takeError();
    }

    bool serveOne(Window requestor, Atom target, Atom property) {
        if (target == targets) {
            const auto atoms = targetAtoms();
            XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
            return true;
        }
        if (target == timestamp) {
            const long time = long(claimTime);
            XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            return true;
        }
        auto answer = answerFor(nameOf(target));
        if (!answer) return false;
        put(requestor, property, *answer);
        return true;
    }

    // MULTIPLE: the requestor's property lists (target, property) pairs; each is served, and a
    // pair that could not be has its property set to None.
    bool serveMultiple(Window requestor, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, requestor, property, 0, 2000, False, AnyPropertyType, &type, &format, &items, &after,
                               &data) != Success) {
            return false;
        }
        std::vector<long> pairs;
        if (data && format == 32) {
            const auto atoms = ClipboardData::atomsOfProperty(data, items);
            pairs.assign(atoms.begin(), atoms.end());
        }
        if (data) XFree(data);
        for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const Atom target = Atom(pairs[i]);
            const Atom into = Atom(pairs[i + 1]);
            if (target == multiple || into == None || !serveOne(requestor, target, into)) pairs[i + 1] = None;
        }
        XChangeProperty(d, requestor, property, atomPair, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), int(pairs.size()));
        return true;
    }

    void serve(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = d;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        // A requestor that names no property is an old one: the target's name is the property.
        const Atom property = request.property == None ? request.target : request.property;
        if (request.selection == clipboard && offer && request.owner == window) {
            bool served = false;
            if (request.target == multiple) {
                served = request.property != None && serveMultiple(request.requestor, request.property);
            } else {
                served = serveOne(request.requestor, request.target, property);
            }
            if (served) reply.xselection.property = property;
        }
        XSendEvent(d, request.requestor, False, NoEventMask, &reply);
        X11Connection::takeError();
    }

    // ---- reading

    void enqueue(const std::shared_ptr<ReadJob>& job) {
        waiting.push_back(job);
        if (!current) startNext();
    }

    void startNext() {
        while (!current && !waiting.empty()) {
            auto job = std::move(waiting.front());
            waiting.pop_front();
            {
                std::lock_guard<std::mutex> guard(job->lock);
                if (job->cancelled) continue;
                job->progressAt = Clock::ms();
            }
            current = std::move(job);
            begin();
        }
    }

    void begin() {
        // While we own it, the answer is ours: served without the server, and without fetching
        // a promise for ourselves.
        if (offer) {
            if (current->listTargets) {
                current->names = {"TARGETS", "TIMESTAMP", "MULTIPLE"};
                current->names.insert(current->names.end(), offer->targets.begin(), offer->targets.end());
                return finish(Bytes());
            }
            auto it = offer->fixed.find(current->target);
            return finish(it == offer->fixed.end() ? std::nullopt : std::optional<Bytes>(it->second.data));
        }
        if (conn->lost() || XGetSelectionOwner(d, clipboard) == None) {
            current->noOwner = true;
            return finish(std::nullopt);
        }
        readProp = readProps[readSeq++ % 8];
        readTarget = intern(current->target);
        incoming.reset();
        XDeleteProperty(d, window, readProp);
        XConvertSelection(d, clipboard, readTarget, readProp, window, CurrentTime);
        readDeadline = Clock::ms() + kConvertMs;
    }

    Property readProperty() {
        Property out;
        unsigned char* data = nullptr;
        unsigned long after = 0;
        if (XGetWindowProperty(d, window, readProp, 0, 0, False, AnyPropertyType, &out.type, &out.format, &out.items,
                               &after, &data) != Success) {
            return out;
        }
        if (data) XFree(data);
        data = nullptr;
        if (after > ClipboardData::kMaxBytes) {
            XDeleteProperty(d, window, readProp);
            out.tooLarge = true;
            return out;
        }
        if (XGetWindowProperty(d, window, readProp, 0, long(after / 4 + 1), True, AnyPropertyType, &out.type,
                               &out.format, &out.items, &after, &data) != Success) {
            return out;
        }
        if (data) {
            const size_t unit = out.format == 32 ? sizeof(long) : out.format == 16 ? sizeof(short) : 1;
            out.raw.assign(data, data + out.items * unit);
            XFree(data);
        }
        return out;
    }

    void progress() {
        readDeadline = Clock::ms() + kConvertMs;
        std::lock_guard<std::mutex> guard(current->lock);
        current->progressAt = Clock::ms();
    }

    void answered(Atom property) {
        if (property == None) return finish(std::nullopt);
        Property value = readProperty();
        if (value.tooLarge) return finish(std::nullopt);
        if (value.type == incr) {
            // The owner sends the pieces as we delete each: reading the size deleted it.
            incoming.emplace(ClipboardData::kMaxBytes);
            return progress();
        }
        if (current->listTargets) {
            if (value.format != 32) return finish(std::nullopt);
            for (uint32_t atom : ClipboardData::atomsOfProperty(value.raw.data(), value.items)) {
                if (atom != None) current->names.push_back(nameOf(atom));
            }
            return finish(Bytes());
        }
        if (value.format != 8) return finish(std::nullopt);
        finish(std::move(value.raw));
    }

    void piece() {
        Property value = readProperty();
        if (value.tooLarge || (value.format != 8 && value.items > 0) ||
            !incoming->add(value.raw.data(), value.raw.size())) {
            return finish(std::nullopt);
        }
        if (incoming->done()) return finish(incoming->take());
        progress();
    }

    void finish(std::optional<Bytes> data) {
        if (!current) return;
        {
            std::lock_guard<std::mutex> guard(current->lock);
            current->data = std::move(data);
            current->done = true;
        }
        current->changed.notify_all();
        current.reset();
        incoming.reset();
    }

    void failReads() {
        if (current) finish(std::nullopt);
        while (!waiting.empty()) {
            current = std::move(waiting.front());
            waiting.pop_front();
            finish(std::nullopt);
        }
    }
};

// ---- the caller's side

std::unique_ptr<X11Clipboard> X11Clipboard::open(const std::string& displayName) {
    auto conn = X11Connection::open(displayName);
    if (!conn) return nullptr;
    Display* d = conn->display();
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(d, &eventBase, &errorBase)) return nullptr;
    int major = 0, minor = 0;
    XFixesQueryVersion(d, &major, &minor);

    std::unique_ptr<X11Clipboard> self(new X11Clipboard());
    auto impl = std::make_unique<Impl>(*self);
    Impl& i = *impl;
    if (::pipe2(i.wake, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    i.d = d;
    i.fixesEventBase = eventBase;
    i.window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, i.window, PropertyChangeMask);
    i.clipboard = i.intern("CLIPBOARD");
    i.targets = i.intern("TARGETS");
    i.timestamp = i.intern("TIMESTAMP");
    i.multiple = i.intern("MULTIPLE");
    i.incr = i.intern("INCR");
    i.atomPair = i.intern("ATOM_PAIR");
    i.timeProp = i.intern("QXVELL_CLIP_TIME");
    for (int n = 0; n < 8; ++n) i.readProps[n] = i.intern("QXVELL_CLIP_" + std::to_string(n));
    const long maxRequest = std::max(XExtendedMaxRequestSize(d), XMaxRequestSize(d));
    i.chunkMax = size_t(std::clamp<long>(maxRequest * 4 - 1024, 4096, 262144));
    XFixesSelectSelectionInput(d, i.window, i.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d, False);
    i.conn = std::move(conn);
    Impl* raw = impl.get();
    impl->thread = NamedThread("clipboard", [raw] { raw->loop(); });
    if (!impl->thread.joinable()) return nullptr;
    self->impl_ = std::move(impl);
    return self;
}

X11Clipboard::~X11Clipboard() {
    if (!impl_) return;
    impl_->running = false;
    impl_->post([] {});
    impl_->thread.join();
    if (!impl_->conn->lost()) XDestroyWindow(impl_->d, impl_->window);
}

namespace {

// Waits for the job while the clipboard's thread shows progress on it.
void await(const std::shared_ptr<ReadJob>& job) {
    std::unique_lock<std::mutex> guard(job->lock);
    while (!job->done) {
        if (Clock::ms() - job->progressAt > X11Clipboard::kConvertMs + 500) {
            job->cancelled = true;
            return;
        }
        job->changed.wait_for(guard, std::chrono::milliseconds(100));
    }
}

}  // namespace

namespace {

std::shared_ptr<ReadJob> runRead(X11Clipboard::Impl& impl, const std::string& target, bool listTargets) {
    auto job = std::make_shared<ReadJob>(target, listTargets);
    impl.post([&impl, job] { impl.enqueue(job); });
    await(job);
    return job;
}

std::optional<Bytes> convertTo(X11Clipboard::Impl& impl, const std::string& target) {
    auto job = runRead(impl, target, false);
    std::lock_guard<std::mutex> guard(job->lock);
    return job->done ? job->data : std::nullopt;
}

}  // namespace

namespace {

// The offered targets: none for an empty clipboard, nothing when the owner does not list them.
std::optional<std::vector<std::string>> offered(X11Clipboard::Impl& impl) {
    auto job = runRead(impl, "TARGETS", true);
    std::lock_guard<std::mutex> guard(job->lock);
    if (!job->done) return std::nullopt;
    if (job->noOwner) return std::vector<std::string>{};
    if (!job->data) return std::nullopt;
    return job->names;
}

// The first of the wanted targets the owner offers, tried in order when it does not list them.
std::vector<std::string> wanted(X11Clipboard::Impl& impl, std::vector<std::string> targets) {
    const auto listed = offered(impl);
    if (!listed) return targets;
    std::erase_if(targets, [&](const std::string& t) { return std::find(listed->begin(), listed->end(), t) == listed->end(); });
    return targets;
}

}  // namespace

std::optional<std::string> X11Clipboard::readText() {
    for (const auto& target : wanted(*impl_, {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"})) {
        auto data = convertTo(*impl_, target);
        if (!data) continue;
        std::string text(data->begin(), data->end());
        return target == "STRING" ? ClipboardData::latin1ToUtf8(text) : text;
    }
    return std::nullopt;
}

std::optional<ClipContent> X11Clipboard::kinds() {
    const auto names = offered(*impl_);
    if (!names) return std::nullopt;
    switch (ClipboardData::kindOfTargets(*names)) {
        case ClipContent::Kind::files: {
            size_t count = 1;
            if (auto list = convertTo(*impl_, "text/uri-list"))
                count = std::max<size_t>(1, ClipboardData::countUris(std::string(list->begin(), list->end())));
            return ClipContent::ofFiles(std::vector<std::string>(count));
        }
        case ClipContent::Kind::text:
            return ClipContent::ofText("");
        case ClipContent::Kind::image:
            return ClipContent::ofImage({});
        case ClipContent::Kind::none:
            break;
    }
    return ClipContent::none();
}

std::optional<Bytes> X11Clipboard::readImage() {
    for (const auto& target : wanted(*impl_, {"image/png", "image/bmp", "image/tiff"})) {
        auto image = convertTo(*impl_, target);
        if (!image) continue;
        if (target == "image/png") {
            // A PNG too short to be one: another form may still be there.
            if (image->size() >= ClipboardData::kMinPng) return image;
            continue;
        }
        return ClipboardImage::convert(*image, "png");
    }
    return std::nullopt;
}

std::vector<std::string> X11Clipboard::readFiles() {
    if (wanted(*impl_, {"text/uri-list"}).empty()) return {};
    auto list = convertTo(*impl_, "text/uri-list");
    if (!list) return {};
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return ClipboardData::parseUriList(std::string(list->begin(), list->end()), host);
}

void X11Clipboard::writeText(const std::string& text) {
    impl_->claimFor(std::make_shared<Offer>(fixedOffer(ClipContent::ofText(text))));
}

void X11Clipboard::writeImage(const Bytes& png) {
    // Converted here, on the caller's thread: the clipboard's thread only serves.
    impl_->claimFor(std::make_shared<Offer>(fixedOffer(ClipContent::ofImage(png))));
}

void X11Clipboard::writeFiles(const std::vector<std::string>& paths) {
    auto offer = std::make_shared<Offer>(fixedOffer(ClipContent::ofFiles(paths)));
    offer->logRefusal = true;
    impl_->claimFor(std::move(offer));
}

void X11Clipboard::offerPromised(int kind, int64_t count, Fetch fetch, Reinstall reinstall) {
    // Kind 0: owned with nothing on offer, so the clipboard is empty for every other program.
    auto offer = std::make_shared<Offer>();
    if (kind > 0) {
        const auto contentKind =
            kind == 1 ? ClipContent::Kind::text : kind == 2 ? ClipContent::Kind::image : ClipContent::Kind::files;
        const int64_t items =
            contentKind == ClipContent::Kind::files ? std::clamp<int64_t>(count, 1, kMaxPromisedFiles) : 1;
        offer->targets = targetsOfKind(contentKind);
        offer->provider = std::make_shared<RemoteClipboardProvider>(fetch);
        const std::weak_ptr<RemoteClipboardProvider> provider = offer->provider;
        Impl* impl = impl_.get();
        offer->provider->onReadFailure = [this, impl, provider, kind, items, fetch, reinstall] {
            impl->after(kReofferMs, [this, impl, provider, kind, items, fetch, reinstall] {
                // Only while this promise is still the one on the clipboard.
                const auto current = provider.lock();
                if (!current || !impl->offer || impl->offer->provider != current || !reinstall) return;
                reinstall([this, kind, items, fetch, reinstall] { offerPromised(kind, items, fetch, reinstall); });
            });
        };
    }
    impl_->claimFor(std::move(offer));
}

}  // namespace qxvell
