// The descriptor holder: each descriptor closed exactly once, by its last
// holder, and errno left as the work before the close set it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zelk_fd.h"

namespace {

using kestrin::runtime::Fd;

bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

int OpenNull()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(Fd, MovedFromHoldersCloseNothing)
{
    const int fd = OpenNull();
    ASSERT_GE(fd, 0);
    int reused = -1;
    {
        Fd first(fd);
        Fd second(std::move(first));
        EXPECT_EQ(-1, first.get());
        EXPECT_EQ(fd, second.get());
        {
            Fd third;
            third = std::move(second);
            EXPECT_EQ(-1, second.get());
            EXPECT_EQ(fd, third.get());
        }
        EXPECT_FALSE(IsOpen(fd));
        // The lowest free number comes back: a holder that still thought it
        // held it would close this one as it goes.
        reused = OpenNull();
        ASSERT_EQ(fd, reused);
    }
    EXPECT_TRUE(IsOpen(reused));
    close(reused);
}

TEST(Fd, ResetClosesTheOldAndReleaseHandsOver)
{
    const int old = OpenNull();
    const int next = OpenNull();
    ASSERT_GE(old, 0);
    ASSERT_GE(next, 0);
    {
        Fd held(old);
        held.reset(next);
        EXPECT_FALSE(IsOpen(old));
        EXPECT_EQ(next, held.get());
        EXPECT_EQ(next, held.release());
        EXPECT_EQ(-1, held.get());
    }
    EXPECT_TRUE(IsOpen(next));
    close(next);
}

TEST(Fd, CloseKeepsErrno)
{
    // One open and one already closed: a close that fails leaves errno too.
    const int live = OpenNull();
    ASSERT_GE(live, 0);
    const int closed = OpenNull();
    ASSERT_GE(closed, 0);
    close(closed);
    for (const int fd : {live, closed}) {
        {
            Fd held(fd);
            errno = EILSEQ;
        }
        EXPECT_EQ(EILSEQ, errno) << fd;
    }
    EXPECT_FALSE(IsOpen(live));
}

}  // namespace
