// The trace under a file-size limit, in a process of its own: the write past the
// limit fails (the signal it raises is ignored while the trace is open), is said once,
// and the process goes on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hooks.h"
#include "settings.h"
#include "test_files.h"

namespace {

TEST(Trace, AFileSizeLimitEndsTheTraceNotTheProcess) {
    const std::string path = (testsupport::runDir().path() / "limited-trace.txt").string();
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        setenv("VORTHANE_TRACE", path.c_str(), 1);
        platform::reloadSettings();
        const rlimit small{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        platform::configureHooks(false, "");
        for (int i = 0; i < 200; ++i) platform::hooks::record(std::string(100, 'x'));
        _exit(7);
    }
    close(err[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    const std::string line = "the trace " + path + " ends here: File too large";
    size_t count = 0;
    for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << said;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 4096);
}

}  // namespace
