#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/core/UniqueFd.h"

namespace ravaviza {

namespace {

using fileio::UniqueFd;

// Both ends of a new pipe, each owned.
struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

bool isOpen(int fd) {
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, MovedFromOwnerNeverClosesTheNumberAgain) {
    Pipe first;
    int number = first.read.get();
    {
        UniqueFd movedFrom(first.read.release());
        UniqueFd owner(std::move(movedFrom));
        UniqueFd assignedFrom;
        assignedFrom = std::move(owner);
        UniqueFd& same = assignedFrom;
        assignedFrom = std::move(same);  // moving onto itself keeps the descriptor
        EXPECT_TRUE(isOpen(number));
        EXPECT_FALSE(movedFrom.valid());
        EXPECT_FALSE(owner);

        assignedFrom.reset();
        EXPECT_FALSE(isOpen(number));
        // The lowest free number is taken again by the next descriptor; a second close by any
        // of the owners above as they leave the scope would close it.
        Pipe second;
        ASSERT_EQ(second.read.get(), number);
        first.read.reset(second.read.release());
    }
    EXPECT_TRUE(isOpen(number));
}

TEST(UniqueFdTest, MoveAssignmentClosesTheTargetsOldDescriptor) {
    Pipe a, b;
    int oldNumber = a.read.get(), newNumber = b.read.get();
    a.read = std::move(b.read);
    EXPECT_FALSE(isOpen(oldNumber));
    EXPECT_TRUE(isOpen(newNumber));
    EXPECT_EQ(a.read.get(), newNumber);
    EXPECT_EQ(b.read.get(), -1);
}

TEST(UniqueFdTest, ReleaseHandsOverAndResetReplaces) {
    Pipe a, b;
    int released;
    {
        UniqueFd fd(a.read.release());
        released = fd.release();
        EXPECT_FALSE(fd);
    }
    EXPECT_TRUE(isOpen(released));

    UniqueFd fd(released);
    int other = b.read.get();
    fd.reset(b.read.release());
    EXPECT_FALSE(isOpen(released));
    EXPECT_EQ(fd.get(), other);
    fd.reset();
    EXPECT_FALSE(isOpen(other));
    EXPECT_FALSE(fd.valid());
    fd.reset();  // nothing held: nothing closed
    EXPECT_EQ(fd.get(), -1);
}

TEST(UniqueFdTest, OwnersInAContainerCloseWhenTheContainerDrops) {
    Pipe p;
    std::vector<UniqueFd> owners;
    owners.push_back(std::move(p.write));
    owners.emplace_back();
    owners.reserve(64);  // reallocation moves the owners without closing anything
    char byte = 'x';
    ASSERT_EQ(::write(owners[0].get(), &byte, 1), 1);
    owners.clear();
    // The reader gets the byte, then end of file: the write end is gone.
    EXPECT_EQ(::read(p.read.get(), &byte, 1), 1);
    EXPECT_EQ(::read(p.read.get(), &byte, 1), 0);
}

TEST(UniqueFdTest, ResetKeepsTheErrnoOfTheCallThatFailedBeforeIt) {
    Pipe p;
    // A stale number: closing it fails with EBADF, which must not replace the error reported.
    const int stale = p.write.release();
    ASSERT_EQ(::close(stale), 0);
    UniqueFd staleOwner(stale);
    for (UniqueFd* owner : {&p.read, &staleOwner}) {
        ASSERT_EQ(::open("/nonexistent-folder/file", O_RDONLY | O_CLOEXEC), -1);
        ASSERT_EQ(errno, ENOENT);
        owner->reset();
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(owner->valid());
    }
}

TEST(UniqueFdTest, CloseReportsWhatCloseSaid) {
    Pipe p;
    const int number = p.read.get();
    EXPECT_TRUE(p.read.close());
    EXPECT_FALSE(isOpen(number));
    EXPECT_FALSE(p.read);
    EXPECT_TRUE(p.read.close());  // nothing held

    const int stale = p.write.release();
    ASSERT_EQ(::close(stale), 0);
    UniqueFd staleOwner(stale);
    errno = 0;
    EXPECT_FALSE(staleOwner.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(staleOwner);
}

}  // namespace

}  // namespace ravaviza
