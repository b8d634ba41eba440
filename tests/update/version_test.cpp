#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "update/version.h"
#include "util/paths.h"

using nimbuswatch::test::TempDir;
using nimbuswatch::test::write_file;
using nimbuswatch::update::get_version;

TEST(GetVersion, ReadsTrimsAndFallsBack) {
    TempDir dir;
    EXPECT_EQ(get_version(dir.path()), "1.0.0");  // no file
    write_file(dir / "version.txt", "\xEF\xBB\xBF 0.1.0\n");
    EXPECT_EQ(get_version(dir.path()), "0.1.0");
    write_file(dir / "version.txt", "  \n");
    EXPECT_EQ(get_version(dir.path()), "");
}

TEST(GetVersion, ShippedBesideTheProgram) {
    // The build copies data/version.txt beside every program; the program
    // reports what the source tree's file says.
    const char* source_dir = std::getenv("NIMBUSWATCH_TEST_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    std::string shipped =
        nimbuswatch::test::read_file(std::filesystem::path(source_dir) / "data" / "version.txt");
    while (!shipped.empty() && (shipped.back() == '\n' || shipped.back() == ' ')) {
        shipped.pop_back();
    }
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(get_version(), shipped);
    EXPECT_NE(get_version(), "1.0.0");
}
