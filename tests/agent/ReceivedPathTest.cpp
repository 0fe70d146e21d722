// Names of received files: cleaned or refused, and never an existing file replaced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "QXVellCore/agent/ReceivedPath.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

std::string repeat(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::string joined(size_t components, const std::string& name) {
    std::string out;
    for (size_t i = 0; i < components; ++i) out += (i ? "/" : "") + name;
    return out;
}

TEST(ReceivedPath, CleansOrRefusesTheSendersName) {
    // 16 components, 240 characters: fifteen of 14 letters, one of 15, fifteen slashes.
    const std::string longest = joined(15, repeat("a", 14)) + "/" + repeat("b", 15);
    ASSERT_EQ(longest.size(), 240u);
    struct Case {
        std::string name;
        std::optional<std::string> clean;
    } cases[] = {
        {"a\\b.txt", "a/b.txt"},
        {"photos/2024/a.jpg", "photos/2024/a.jpg"},
        {" a \t/  b.txt ", "a/b.txt"},
        {"\xe3\x80\x80名前\xc2\xa0/x", "名前/x"},  // ideographic and no-break spaces trimmed
        {"...", "..."},
        {longest, longest},
        {longest + "b", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"a//b", std::nullopt},
        {"a/", std::nullopt},
        {"a/ /b", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/./b", std::nullopt},
        {".", std::nullopt},
        {"C:/x", std::nullopt},
        {"a:b", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\tb/\x01", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {joined(16, "a"), joined(16, "a")},
        {joined(17, "a"), std::nullopt},
        {repeat("名", 85), repeat("名", 85)},  // 255 bytes
        {repeat("名", 85) + "a", std::nullopt},  // 256 bytes in one component
        {"bad\xff.txt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeReceivedPath(c.name), c.clean) << c.name;
}

TEST(ReceivedPath, ControlCharactersAreThoseBelowASpace) {
    EXPECT_FALSE(hasControlCharacter("plain 名前 \x7f"));
    EXPECT_TRUE(hasControlCharacter("tab\there"));
    EXPECT_TRUE(hasControlCharacter(std::string(1, '\x1f')));
}

class ReceivedFileTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) { return (dir / name).string(); }
    void touch(const std::string& name) { std::ofstream(at(name)) << "x"; }
    test::TempDir dir;
};

TEST_F(ReceivedFileTest, UniqueNamesCountUpBeforeTheExtension) {
    touch("report.pdf");
    touch("report (2).pdf");
    touch("Makefile");
    touch("archive.tar.gz");
    touch(".bashrc");
    std::filesystem::create_directory(dir / "photos");
    std::filesystem::create_directory(dir / "v1.2");
    touch("v1.2/Makefile");
    struct Case {
        const char* name;
        const char* unique;
    } cases[] = {
        {"free.txt", "free.txt"},
        {"report.pdf", "report (3).pdf"},
        {"Makefile", "Makefile (2)"},
        {"archive.tar.gz", "archive.tar (2).gz"},
        {".bashrc", ".bashrc (2)"},
        {"photos", "photos (2)"},
        {"v1.2/Makefile", "v1.2/Makefile (2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(uniqueFilePath(at(c.name)), at(c.unique)) << c.name;
}

TEST_F(ReceivedFileTest, CreatingNeverOpensAnExistingFileNorFollowsALink) {
    touch("a.txt");
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "b.txt");
    auto first = createUniqueFile(at("a.txt"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), at("a (2).txt"));
    auto linked = createUniqueFile(at("b.txt"));
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->path(), at("b (2).txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.txt"));
    EXPECT_EQ(test::readFile(dir / "a.txt"), "x");
    EXPECT_FALSE(createUniqueFile(at("missing-folder/c.txt")));
}

TEST_F(ReceivedFileTest, TwoReceptionsOfOneNameAtOnceEndWithTwoFiles) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        const std::string name = "same-" + std::to_string(round) + ".bin";
        std::vector<std::optional<FreshFile>> made(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                made[i] = createUniqueFile(at(name));
                if (made[i]) {
                    EXPECT_EQ(::write(made[i]->fd(), &i, sizeof i), ssize_t(sizeof i));
                }
            });
        }
        for (auto& t : threads) t.join();
        std::set<std::string> paths;
        for (const auto& file : made) {
            ASSERT_TRUE(file);
            paths.insert(file->path());
        }
        EXPECT_EQ(paths.size(), size_t(kThreads));
        for (const auto& path : paths) EXPECT_EQ(std::filesystem::file_size(path), sizeof(int));
    }
}

}  // namespace
}  // namespace qxvell
