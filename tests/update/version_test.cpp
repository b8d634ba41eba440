#include <gtest/gtest.h>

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
    // The build copies data/version.txt beside every program.
    EXPECT_EQ(get_version(), get_version(nimbuswatch::util::program_dir()));
    EXPECT_NE(get_version(), "1.0.0");
}
