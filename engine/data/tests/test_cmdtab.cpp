// The command-output driver in-process: every failure of an open (memory,
// a spool write that fails) answers the error and leaves no spool file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/drv.h"
#include "engine/data/cmdtab.h"
#include "engine/data/dbproto.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/val.h"

namespace {

// Drives the driver on one channel in a single thread: the request is handed straight to
// drv_dispatch(), only the field record travels through the request pipe, and the reply bytes are
// collected from the other pipe. The test arms a write or allocation failure, opens a table,
// disarms it, then compares the reply and counts the spool files left in a private TMPDIR.
constexpr int SRV = 30;

int spools(const std::string &dir)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += strncmp(e->d_name, "kvlt", 4) == 0;
        closedir(d);
    }
    return n;
}

struct Driver {
    int req[2], rep[2];
    std::string tmp;
    Driver()
    {
        char t[] = "/tmp/cmdtab_testXXXXXX";
        tmp = mkdtemp(t);
        setenv("TMPDIR", tmp.c_str(), 1);
        EXPECT_EQ(inicom("t", nullptr), 0);
        EXPECT_EQ(rq_init(), 0);
        kvf_setspare("/dev/null");
        kvf_reserve(5);
        EXPECT_EQ(pipe(req), 0);
        EXPECT_EQ(pipe(rep), 0);
        // Non-blocking, so that replies() ends at an empty pipe instead of waiting for ever: the
        // write end stays open in this process and no end of file comes.
        fcntl(rep[0], F_SETFL, O_NONBLOCK);
        EXPECT_EQ(com_new(SRV, com_key(20, 1), kvg_newpool(nullptr, nullptr), XP_PIPE, rep[1], req[0], rep[1],
                          req[0], 0, nullptr),
                  SRV);
        cmd_register();
    }
    ~Driver()
    {
        com_free(SRV);
        for (int fd : {req[0], req[1], rep[0], rep[1]})
            close(fd);
        rmdir(tmp.c_str());
    }
    std::vector<uint8_t> replies()
    {
        std::vector<uint8_t> out;
        uint8_t b[512];
        ssize_t n;
        while ((n = read(rep[0], b, sizeof b)) > 0)
            out.insert(out.end(), b, b + n);
        return out;
    }
    // Opens "command" with one field; the reply bytes.
    std::vector<uint8_t> open(const char *command)
    {
        dbp_req q;
        int n = dbp_open(&q, DK_CMD, 0, command, "", "", 1, 0, 255);
        fld_desc f{0, K_STR8, 1, 0, "F", 255};
        uint8_t rec[DRV_FLDREC];
        fld_put(rec, &f);
        // The record must be in the pipe before the dispatch, as no other thread could write it
        // later.
        EXPECT_EQ(write(req[1], rec, sizeof rec), ssize_t(sizeof rec));
        drv_dispatch(SRV, 0, q.data, n);
        return replies();
    }
    void close_table(int h)
    {
        uint8_t d[2] = {DK_CMD, DT_CLOSE};
        drv_dispatch(SRV, h, d, 2);
    }
};

TEST(CmdTab, FailedOpensLeaveNoSpool)
{
    Driver d;
    // A spool write that fails (a full disk): its error, no spool.
    kvf_failwrite(1);
    std::vector<uint8_t> r = d.open("echo a");
    kvf_failwrite(0);
    // An error travels as the low byte of its negative code: a code of 20 would arrive as 256 - 20
    // = 236.
    EXPECT_EQ(r, std::vector<uint8_t>{256 - E_DISKFULL});
    EXPECT_EQ(spools(d.tmp), 0);

    // Every memory failure of the open answers the memory error, no spool.
    for (long n = 1;; n++) {
        // Each round moves the failing allocation one further until an open succeeds; the limit
        // stops the loop if that never happens.
        ASSERT_LT(n, 60);
        kvg_failat(n);
        r = d.open("echo a");
        kvg_failat(0);
        // Success is a zero status followed by the table handle, which close_table() needs.
        if (r.size() == 2 && r[0] == 0) {
            EXPECT_EQ(spools(d.tmp), 1);
            d.close_table(r[1]);
            EXPECT_EQ(d.replies(), std::vector<uint8_t>{});
            break;
        }
        EXPECT_EQ(r, std::vector<uint8_t>{256 - E_NOMEM}) << n;
        EXPECT_EQ(spools(d.tmp), 0) << n;
    }
    EXPECT_EQ(spools(d.tmp), 0);
}

} // namespace
