#pragma once
// What a page sends through the script bridge, read without trusting any of it: the relay hands
// over the JSON text of {id, name, args}, and every field falls back to its default when it is
// missing or of another kind. Also the table of files the user dropped or picked, which lets a page
// ask for the local path of a `File` it holds (pages never see paths themselves).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

struct BridgeMessage {
    int64_t id = 0;
    std::string name;
    JSON::Value args = JSON::Value::object();

    // None when the text is not a JSON object: such a message is ignored without an answer.
    static std::optional<BridgeMessage> parse(std::string_view text);
};

// One {name, size} of a "filePaths" request; size −1 when the page gave no number.
struct FileAsk {
    std::string name;
    int64_t size = -1;
};
// The `files` list of "filePaths" arguments; anything but a list of objects is skipped.
std::vector<FileAsk> fileAsks(const JSON::Value& args);

// Dropped and picked files, newest first under "name|size" and under the name alone.
class KnownFiles {
public:
    // Local paths of files the user handed to this page; folders count size 0, unreadable items −1.
    void remember(const std::vector<std::string>& paths);
    // The newest path of that name and size. Else, when the page asks for a folder (0) or gives no
    // size (−1), the newest of that name; for any other size only the newest of that name that is
    // a folder or could not be measured (a page's `File` for those reports a size of its own), so
    // that a different file of the same name is never taken. Else "".
    std::string pathFor(const std::string& name, int64_t size) const;

private:
    struct Entry {
        std::string path;
        bool sizeless = false;  // a folder, or an item whose size could not be read
    };
    mutable std::mutex lock_;
    // Newest first, under "name|size" and under the name alone.
    std::map<std::string, std::vector<Entry>> known_;
};

}  // namespace qxvell
