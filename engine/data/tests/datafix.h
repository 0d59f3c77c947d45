// Shared set-up of the data-access tests: the language environment, an
// installation of its own (message files, one volume) with an application
// folder APPL and its FIL directory, the channel layer, and helpers that
// write dictionary fixtures.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/chan.h"
#include "comm/drv.h"
#include "comm/rq.h"
#include "engine/core/tests/corefix.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/otab.h"
#include "engine/data/srf.h"
#include "lang/fsr.h"
#include "lang/objchk.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/path.h"

namespace datafix {

// The installation and folder of one test, removed at its end.
struct folder {
    std::string root, dir;

    folder()
    {
        corefix::start();
        static bool once = false;
        if (!once) {
            once = true;
            EXPECT_EQ(inicom("", nullptr), 0);
            EXPECT_EQ(rq_init(), 0);
            rq_setobjchk(lang_objchk);
            rq_setlinks(lang_nodelinks);
            woptini();
            EXPECT_EQ(fsrsetup(), 0);
        }
        // One installation per test program (a server started by one test
        // keeps serving the next); each test gets an empty FIL directory.
        static std::string shared;
        if (shared.empty()) {
            char tmpl[] = "/tmp/kvldataXXXXXX";
            shared = mkdtemp(tmpl);
            std::atexit([] { std::system(("rm -rf " + shared).c_str()); });
        }
        root = shared;
        dir = root + "/va/APPL";
        mkdir((root + "/va").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        std::system(("rm -rf " + dir + "/FIL").c_str());
        mkdir((dir + "/FIL").c_str(), 0755);
        put(".users", "");
        mkdir((root + "/lan").c_str(), 0755);
        std::system(("cp " KVL_SOURCE_DIR "/kvldir/lan/* " + root + "/lan/").c_str());
        std::ofstream(root + "/kvlvolumes") << "A:" << root << "/va\n";
        setenv("KVLDIR", root.c_str(), 1);
        EXPECT_EQ(vol_init(nullptr), 0);
        std::memset(folder_tab, 0, sizeof folder_tab);
        EXPECT_GT(fold_set("APPL", ""), 0) << err_get().name;
        clrerr();
    }
    ~folder()
    {
        setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
        vol_init(nullptr);
        std::memset(folder_tab, 0, sizeof folder_tab);
    }

    // A file of the folder (path relative to it).
    void put(const std::string &rel, const std::string &bytes) const
    {
        std::ofstream(dir + "/" + rel, std::ios::binary) << bytes;
    }
    std::string get(const std::string &rel) const
    {
        std::ifstream in(dir + "/" + rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string &rel) const { return access((dir + "/" + rel).c_str(), F_OK) == 0; }
};

// The customer table of the examples: kind 1, CODE 302, NOM 306 x 20, the
// unique index CLE on CODE.
inline const char *CLI_SRF = "#<KvlFL>@(#)1.0.0.0 Clients\n"
                             "CLI\n"
                             "\n"
                             "2\n"
                             "2\n"
                             "CODE\t3\t0\t1\t\n"
                             "NOM\t7\t20\t1\t\n"
                             "1\n"
                             "CLE\t2\tCODE\n";

// Writes the dictionary source FIL/<name>.srf into f and compiles it into
// FIL/<name>.fde.
inline void dictionary(const folder &f, const char *name, const char *srf)
{
    f.put(std::string("FIL/") + name + ".srf", srf);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    tab_desc dd;
    ASSERT_EQ(fil_rdsrf(&dd, name, pool), 0) << err_get().name;
    ASSERT_EQ(fil_wrfde(&dd, 0), 0);
    kvg_free(pool);
}

// Writes CLI's dictionary and an empty data file into f and opens CLI at
// level 1: its table number (0 after a failed assertion).
inline int open_cli(const folder &f)
{
    f.put("FIL/CLI.srf", CLI_SRF);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    tab_desc dd;
    EXPECT_EQ(fil_rdsrf(&dd, "CLI", pool), 0) << err_get().name;
    EXPECT_EQ(fil_wrfde(&dd, 0), 0);
    kvg_free(pool);
    f.put("FIL/CLI.dat", std::string(4, '\0'));
    open_req q{};
    std::snprintf(q.name, sizeof q.name, "CLI");
    clrerr();
    EXPECT_EQ(opifnot(&q, 1, 1), 0) << err_get().name;
    return q.number;
}

// Starts the server program exe on two pipes as the database channel of
// driver kind `kind` on the local host, connected to the folder APPL.
inline void pipe_server(const char *exe, int kind)
{
    int to[2], from[2];
    ASSERT_EQ(pipe(to), 0);
    ASSERT_EQ(pipe(from), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        for (int fd : {to[0], to[1], from[0], from[1]})
            close(fd);
        execl(exe, exe, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    int ch = 0;
    ASSERT_EQ(com_slot(drv_progkind(kind), 1, &ch), 0);
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(com_new(ch, com_key(drv_progkind(kind), 1), pool, XP_PIPE, to[1], from[0], to[1], from[0], 0,
                      nullptr),
              ch);
    srv_setpid(ch, pid);
    ASSERT_EQ(srv_open(kind, ""), ch);
    ASSERT_EQ(db_connect("APPL", ch, kind), 0) << err_get().name;
}

} // namespace datafix
