/*
 * Installs signal actions with sig_ini in forked children, raises signals there and judges the
 * result by the wait status. Forking keeps changed handlers and process exits away from the test
 * runner. Status 0 means the body ran to its end; other values show which path ended the child.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/sig.h"

namespace {

int report_fd = -1;

// Runs body in a child process and returns its wait status.
int in_child(const std::function<void()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

void catch_one(int sig, int action, sig_cb cb, int32_t arg = 0)
{
    int actions[SIG_COUNT] = {};
    int32_t args[SIG_COUNT] = {};
    actions[sig] = action;
    args[sig] = arg;
    // Entry 0 belongs to no real signal; sig_hdl(0) passes this 77 to the callback instead of
    // args[sig].
    args[0] = 77;
    sig_ini(actions, args, 63, cb);
}

// Writes one byte per entry, then raises the same signal again.
void reraise(int32_t, int sig)
{
    (void)!write(report_fd, "e", 1);
    // Nothing here stops the repetition; the handler's own entry limit has to end the process.
    raise(sig);
}

void exit_with_arg(int32_t arg, int) { _exit(arg); }

} // namespace

TEST(Sig, CaughtWithoutCallbackEndsWithStatus2)
{
    int st = in_child([] {
        catch_one(SIGUSR1, 3, nullptr);
        raise(SIGUSR1);
    });
    // A child killed by the default action of SIGUSR1 would fail here, before its status is read.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
}

TEST(Sig, CallbackGetsItsArgumentAndMayEndTheProcess)
{
    int st = in_child([] {
        catch_one(SIGTERM, 3, exit_with_arg, 42);
        raise(SIGTERM);
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 42);

    st = in_child([] { // a direct call with signal 0
        catch_one(SIGTERM, 3, exit_with_arg, 42);
        sig_hdl(0);
    });
    EXPECT_EQ(WEXITSTATUS(st), 77);
}

TEST(Sig, NinthEntryEndsWithStatus1WithoutTheCallback)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int st = in_child([&] {
        close(p[0]);
        report_fd = p[1];
        catch_one(SIGUSR2, 3, reraise);
        raise(SIGUSR2);
    });
    // The parent's write end must be closed too, or read would wait forever instead of returning 0
    // at end of file.
    close(p[1]);
    char buf[32];
    int n = 0, r;
    while ((r = static_cast<int>(read(p[0], buf + n, sizeof buf - n))) > 0)
        n += r;
    close(p[0]);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(n, 8); // entries 1 to 8 ran the callback
}

TEST(Sig, InheritedIgnoreSurvivesAction2)
{
    int st = in_child([] {
        signal(SIGHUP, SIG_IGN); // as under nohup
        catch_one(SIGHUP, 2, exit_with_arg, 9);
        raise(SIGHUP);
    });
    ASSERT_TRUE(WIFEXITED(st));
    // The callback would have exited with 9, so 0 shows the signal stayed ignored.
    EXPECT_EQ(WEXITSTATUS(st), 0);

    st = in_child([] { // not ignored: caught
        signal(SIGHUP, SIG_DFL);
        catch_one(SIGHUP, 2, exit_with_arg, 9);
        raise(SIGHUP);
    });
    EXPECT_EQ(WEXITSTATUS(st), 9);

    st = in_child([] { // action 1 ignores
        catch_one(SIGUSR1, 1, exit_with_arg, 9);
        raise(SIGUSR1);
    });
    EXPECT_EQ(WEXITSTATUS(st), 0);
}
