// The descriptor wrapper: one owner, closed exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "system/unique_fd.hpp"

namespace elvora {
namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails once the
// number is closed. The answer holds only until another open reuses the number.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>,
              "a copy would close the descriptor twice");

TEST(UniqueFd, AMovedDescriptorStaysOpenUntilItsLastOwnerGoes) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        {
            UniqueFd third;
            // Ownership moves into the inner scope, so the close happens at its brace, while first
            // and second still exist but own nothing.
            third = std::move(second);
            EXPECT_EQ(third.get(), raw);
        }
        EXPECT_FALSE(is_open(raw));
    }
}

TEST(UniqueFd, ResetClosesTheOldOneAndReleaseGivesItUp) {
    int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UniqueFd owner(a);
    // Both descriptors are open here, so a and b differ and a's closing shows.
    owner.reset(b);
    EXPECT_FALSE(is_open(a));
    EXPECT_EQ(owner.release(), b);
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(is_open(b));
    ::close(b);
}

}  // namespace
}  // namespace elvora
