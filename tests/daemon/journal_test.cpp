// SPDX-License-Identifier: GPL-2.0-or-later
// A supervised tree's own journal stream: the header journald reads before
// the tree's lines, and when standard error is the journal's stream.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "journal.h"

namespace {

// The listener is bound and listening before journal_stream connects, so a single thread can play
// both ends: the connection waits in the backlog until accept takes it.
TEST(JournalStream, HeaderNamesTheTreeThenItsLinesFollow) {
    char tmpl[] = "/tmp/tqjournal.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/stdout";
    tqc::daemon::Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path is copied without its terminator; sa was zeroed above, so the byte after it is
    // already null.
    memcpy(sa.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);

    tqc::daemon::Fd out = tqc::daemon::journal_stream(path, "mq1.service");
    ASSERT_TRUE(out);
    tqc::daemon::Fd in(accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(in);
    ASSERT_EQ(write(out.get(), "Killed\n", 7), 7);
    // Closing the only writing end makes read return 0 after the last byte. While it stayed open,
    // the loop below would block.
    out.reset();
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(in.get(), buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    // Seven header lines, the second of them empty, come before the payload. Comparing the whole
    // string pins their order and shows that nothing is added to the tree's own line.
    EXPECT_EQ(got, "mq1.service\n\n6\n0\n0\n0\n0\nKilled\n");

    // No journal there: no stream, and the caller keeps its own output.
    EXPECT_FALSE(tqc::daemon::journal_stream(dir + "/none", "mq1.service"));
    std::filesystem::remove_all(dir);
}

TEST(JournalStream, StandardErrorIsTheJournalOnlyWhenJournalStreamNamesIt) {
    char tmpl[] = "/tmp/tqjournal-err.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // The value is device and inode in decimal, joined by a colon. The other value differs from it
    // in the inode alone, so a check of the device only would fail its row.
    const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    int saved = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
    struct Case {
        const char *value;  // null: unset
        bool journal;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"junk", false}, {other.c_str(), false}, {own.c_str(), true}};
    for (const Case &c : cases) {
        if (c.value)
            setenv("JOURNAL_STREAM", c.value, 1);
        else
            unsetenv("JOURNAL_STREAM");
        bool got = tqc::daemon::stderr_is_journal();
        // The answer was taken while standard error was the temporary file. The real one returns
        // before the check, so nothing written there meanwhile is lost in that file.
        dup2(saved, STDERR_FILENO);
        EXPECT_EQ(got, c.journal) << (c.value ? c.value : "(unset)");
        dup2(fd, STDERR_FILENO);
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    // The environment belongs to the whole process, and the last case leaves the variable set.
    unsetenv("JOURNAL_STREAM");
    unlink(tmpl);
}

}  // namespace
