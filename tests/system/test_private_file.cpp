// Private files: owner-only, never over an existing entry, never through a link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/test_support.hpp"
#include "system/private_file.hpp"

namespace elvora {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFile, IsNewOwnerOnlyAndNeverWritesThroughWhatIsThere) {
    test::TempDir dir;
    write_private_file(dir / "text.txt", "She said \"yes\".\n");
    EXPECT_EQ(test::read_file(dir / "text.txt"), "She said \"yes\".\n");
    EXPECT_EQ(test::mode_of(dir / "text.txt"), 0600u);

    test::write_file(dir / "target", "keep me");
    fs::create_symlink(dir / "target", dir / "link.txt");
    // Each name is already taken when the loop runs: text.txt by the first write, link.txt by a
    // link to target, and target by a plain file. Every attempt must throw an error that holds the
    // full path.
    for (const char* taken : {"text.txt", "link.txt", "target"}) {
        EXPECT_THAT(test::error_message<FileSystemError>(
                        [&] { write_private_file(dir / taken, "planted"); }),
                    ::testing::HasSubstr((dir / taken).string()))
            << taken;
    }
    // Unchanged contents show that the refusals came before anything was written, by name or
    // through the link.
    EXPECT_EQ(test::read_file(dir / "target"), "keep me");
    EXPECT_EQ(test::read_file(dir / "text.txt"), "She said \"yes\".\n");
}

}  // namespace
}  // namespace elvora
