// Writing zip files for the tests that read zipped layers (needs libzip).
#ifndef SHPIO_TOOL_ZIP_TEST_UTIL_H
#define SHPIO_TOOL_ZIP_TEST_UTIL_H

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace tooltest {

// A zip file holding these members (name, bytes), deflated.
inline void WriteZip(const std::string &path, const std::vector<std::pair<std::string, testutil::Bytes>> &members) {
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto &[name, bytes] : members) {
        zip_source_t *src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        ASSERT_NE(src, nullptr);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0) << name;
    }
    ASSERT_EQ(zip_close(z), 0);
}

} // namespace tooltest

#endif
