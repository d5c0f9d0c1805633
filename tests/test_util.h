// Helpers shared by the unit tests: a scratch folder per test and whole-file
// byte access.
#ifndef SHPIO_TEST_UTIL_H
#define SHPIO_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace testutil {

using Bytes = std::vector<unsigned char>;

// A fresh folder under the system temp dir, removed when the test ends.
class TempDir {
  public:
    TempDir() {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("shpio_") +
                           (info ? std::string(info->test_suite_name()) + "_" + info->name() : "x");
        for (char &c : name)
            if (c == '/')
                c = '_';
        // The process id keeps test runs that share a temporary folder (two
        // builds tested at once) out of each other's files.
        name += "_" + std::to_string(static_cast<long>(getpid()));
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Path of a file inside the folder.
    std::string operator/(const std::string &leaf) const { return (path_ / leaf).string(); }

  private:
    std::filesystem::path path_;
};

inline Bytes ReadFile(const std::string &path) {
    Bytes data;
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return data;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        data.insert(data.end(), buf, buf + n);
    std::fclose(fp);
    return data;
}

inline void WriteFile(const std::string &path, const Bytes &data) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr) << path;
    if (!data.empty()) {
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), fp), data.size());
    }
    std::fclose(fp);
}

inline uint32_t BE32(const Bytes &b, size_t off) {
    return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | b[off + 3];
}
inline uint32_t LE32(const Bytes &b, size_t off) {
    return (uint32_t(b[off + 3]) << 24) | (uint32_t(b[off + 2]) << 16) | (uint32_t(b[off + 1]) << 8) | b[off];
}
inline double LEDouble(const Bytes &b, size_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | b[off + i];
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
inline void PutBE32(Bytes &b, size_t off, uint32_t v) {
    b[off] = uint8_t(v >> 24);
    b[off + 1] = uint8_t(v >> 16);
    b[off + 2] = uint8_t(v >> 8);
    b[off + 3] = uint8_t(v);
}
inline void PutLE32(Bytes &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[off + i] = uint8_t(v >> (8 * i));
}
inline void PutLEDouble(Bytes &b, size_t off, double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    for (int i = 0; i < 8; i++)
        b[off + i] = uint8_t(v >> (8 * i));
}

} // namespace testutil

#endif
