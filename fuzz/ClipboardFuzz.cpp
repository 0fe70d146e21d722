// What other programs put on the X clipboard: target lists, file lists, the pieces of a large
// transfer, text forms and pictures, through the readers and the picture conversion. The first
// byte picks the reader.
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "QXVell/clipboard/ClipboardData.h"
#include "QXVell/clipboard/ClipboardImage.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 5;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    const std::string text(reinterpret_cast<const char*>(body), length);
    switch (mode) {
        case 0: {
            // A TARGETS answer: the names, and the property as the X library hands it over.
            std::vector<std::string> names;
            size_t start = 0;
            for (size_t i = 0; i <= text.size(); ++i) {
                if (i == text.size() || text[i] == '\0' || text[i] == '\n') {
                    names.push_back(text.substr(start, i - start));
                    start = i + 1;
                }
            }
            ClipboardData::kindOfTargets(names);
            ClipboardData::atomsOfProperty(body, length / sizeof(unsigned long));
            break;
        }
        case 1: {
            // A uri-list: the paths it gives read back the same once written.
            const auto paths = ClipboardData::parseUriList(text, "fuzzhost");
            ClipboardData::countUris(text);
            for (const auto& path : paths) {
                if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) abort();
            }
            if (ClipboardData::parseUriList(ClipboardData::uriList(paths)) != paths) abort();
            ClipboardData::gnomeCopiedFiles(paths);
            break;
        }
        case 2: {
            // The pieces of an incremental transfer under a small cap.
            ClipboardData::IncrReader reader(4096);
            fuzz::Records records(body, length);
            size_t total = 0;
            while (auto piece = records.next()) {
                total += piece->size();
                const bool kept = reader.add(piece->data(), piece->size());
                if (kept && total > 4096) abort();
                if (reader.done()) break;
            }
            if (auto whole = reader.take(); whole && whole->size() > 4096) abort();
            break;
        }
        case 3: {
            // The same limits, a smaller picture: a fuzzed header may ask for the largest one.
            for (const char* format : {"png", "bmp"}) {
                auto image = ClipboardImage::convert(ByteView(body, length), format, 1000000);
                if (image && image->empty()) abort();
            }
            break;
        }
        default: {
            if (ClipboardData::utf8ToLatin1(ClipboardData::latin1ToUtf8(text)) != text) abort();
            ClipboardData::utf8ToLatin1(text);
            break;
        }
    }
    return 0;
}
