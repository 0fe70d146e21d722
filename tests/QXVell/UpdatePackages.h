#pragma once
// Signing keys and program packages made by the tests themselves: an Ed25519 pair per test, and
// tar.gz or zip archives built in memory from a list of entries (files, folders, links).
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"

namespace qxvell::test {

class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    Bytes publicKey() const {
        Bytes out(32);
        size_t n = out.size();
        if (!key_ || EVP_PKEY_get_raw_public_key(key_, out.data(), &n) != 1) out.clear();
        return out;
    }
    std::string publicKeyText() const { return Base64::encode(publicKey()); }
    Bytes sign(ByteView message) const {
        Bytes sig(64);
        size_t n = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                        EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok) sig.clear();
        return sig;
    }

private:
    EVP_PKEY* key_ = nullptr;
};

struct PackageEntry {
    enum Type { file, folder, symlink, hardlink };
    std::string name;
    std::string contents;  // a file's bytes, or a link's target
    Type type = file;
    unsigned mode = 0755;
};

inline Bytes makeArchive(const std::vector<PackageEntry>& entries, bool zip) {
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
    }
    std::vector<uint8_t> buffer(size_t(4) << 20);
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.type) {
        case PackageEntry::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, la_int64_t(e.contents.size()));
            break;
        case PackageEntry::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case PackageEntry::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.contents.c_str());
            break;
        case PackageEntry::hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.contents.c_str());
            break;
        }
        archive_write_header(a, entry);
        if (e.type == PackageEntry::file) archive_write_data(a, e.contents.data(), e.contents.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    buffer.resize(used);
    return buffer;
}

// A program folder whose "qxvell" is a shell script that writes `marker` (its own path) and ends.
inline std::vector<PackageEntry> programFolder(const std::string& version, const std::string& marker) {
    return {{"QXVell/", "", PackageEntry::folder},
            {"QXVell/VERSION", version + "\n"},
            {"QXVell/qxvell", "#!/bin/sh\necho \"" + version + "\" > '" + marker + "'\n"},
            {"QXVell/ui/", "", PackageEntry::folder},
            {"QXVell/ui/index.html", "<!doctype html>"}};
}

inline std::string sha256Hex(ByteView bytes) { return Hex::encode(Hash::sha256(bytes)); }

// The names in a folder, sorted: for "nothing left behind".
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qxvell::test
