// shpio::error carries the kind of failure: the C library's reason where
// that failed, with its message, and this layer's own codes otherwise.
#include <shpio.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_util.h"

namespace {

// Point i lies at (i, i) and carries VALUE = i, so a base written with n = 3 has records 0 to 2.
void WritePoints(const std::string &base, int n) {
    shpio::writer w(base, shpio::shape_type::point, {shpio::field::integer("VALUE")});
    for (int i = 0; i < n; i++)
        w.add(shpio::shape::make_point({double(i), double(i)}), {i});
    w.close();
}

// run gets the base of a fresh three-point layer and must throw; code and message describe the
// exception expected.
struct ErrorCase {
    const char *what;
    shpio::errc code;
    const char *message; // what() holds this
    std::function<void(const std::string &base)> run;
};

TEST(CxxErrors, EachFailureCarriesItsCodeAndTheLibrarysReason) {
    const ErrorCase cases[] = {
        {"a layer that does not exist", shpio::errc::not_found, "neither",
         [](const std::string &base) { shpio::layer::open(base + "-none"); }},
        {"a second writer", shpio::errc::locked, "roads.shp: open: locked by another writer",
         [](const std::string &base) {
             // first stays alive while second is opened, and so still holds the lock.
             shpio::layer first = shpio::layer::open(base, shpio::access::update);
             shpio::layer second = shpio::layer::open(base, shpio::access::update);
         }},
        {"a second writer of the table alone", shpio::errc::locked, "roads.dbf: open: locked by another writer",
         [](const std::string &base) {
             // Only the .dbf is opened here, so the message must name that file and not the .shp.
             shpio::table first = shpio::table::open(base, shpio::access::update);
             shpio::table second = shpio::table::open(base, shpio::access::update);
         }},
        {"counts that differ", shpio::errc::damaged, "the .shp has 3 records, the .dbf 4",
         [](const std::string &base) {
             // The extra layer has a sound table of four records; put over roads.dbf it leaves
             // three shapes against four records. Without overwrite_existing the copy would throw
             // a filesystem error, which the loop does not catch.
             WritePoints(base + "-four", 4);
             std::filesystem::copy_file(base + "-four.dbf", base + ".dbf",
                                        std::filesystem::copy_options::overwrite_existing);
             shpio::layer::open(base);
         }},
        {"a write to a layer opened for reading", shpio::errc::read_only, "open for reading only",
         [](const std::string &base) { shpio::layer::open(base).set(0, "VALUE", 1); }},
        {"a record past the last", shpio::errc::bad_argument, "no such record",
         [](const std::string &base) { shpio::shape_file::open(base).read(3); }},
        {"a damaged record", shpio::errc::damaged, "roads.shp: read record 2: record 2 lies outside the file",
         [](const std::string &base) {
             testutil::Bytes shx = testutil::ReadFile(base + ".shx");
             // Index entry 2 starts at 100 + 2 * 8 = 116 with its offset, counted in 16-bit words:
             // 0x00FFFFFF words is about 33 million bytes, far past the end of this small file.
             testutil::PutBE32(shx, 100 + 2 * 8, 0x00FFFFFF);
             testutil::WriteFile(base + ".shx", shx);
             // The expected message names the read, so opening must get past the bad entry.
             shpio::shape_file::open(base).read(2);
         }},
        {"a table too short", shpio::errc::damaged, "roads.dbf: open: too short for a table header (5 bytes)",
         [](const std::string &base) {
             // Count, then value: five bytes, each 3.
             testutil::WriteFile(base + ".dbf", testutil::Bytes(5, 3));
             shpio::table::open(base);
         }},
    };
    for (const ErrorCase &c : cases) {
        // A new directory for each case, because several of them overwrite the layer's files.
        testutil::TempDir dir;
        const std::string base = dir / "roads";
        // Three records make 3 the first index past the end, as the case that reads it needs.
        WritePoints(base, 3);
        try {
            c.run(base);
            ADD_FAILURE() << c.what << ": nothing was thrown";
        } catch (const shpio::error &e) {
            EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
            // Looks for a part of the text only, since what() may also hold the path of the
            // temporary directory.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

} // namespace
