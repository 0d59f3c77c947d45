// Test program of the golden runs: runs each line of a file of SQL
// statements on the relational server's database of an application folder,
// through the server's own layers in this process, then commits.
//
//   kvl_orasql FOLDER FILE        (in $KVLDIR, ORACLE_SID naming the database)
//
// Empty lines and lines starting with "--" are skipped.  Exit status 0, or
// 1 with the failing statement and the error on standard error.
#include <cstdio>
#include <fstream>
#include <string>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/path.h"
#include "servers/oracle/ora.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kvl_orasql FOLDER FILE\n");
        return 2;
    }
    Ini_malloc(65536, 2);
    if (vol_init(nullptr) < 0) {
        std::fprintf(stderr, "kvl_orasql: volumes: %d\n", errlast());
        return 1;
    }
    cur_iniops();
    sql_inihook();
    if (ora_connect(1, 0, argv[1]) < 0) {
        std::fprintf(stderr, "kvl_orasql: connect %s: %d %s\n", argv[1], errlast(), err_get().name);
        return 1;
    }
    std::ifstream in(argv[2]);
    if (!in) {
        std::fprintf(stderr, "kvl_orasql: cannot read %s\n", argv[2]);
        return 1;
    }
    std::string line;
    int rc = 0;
    while (rc == 0 && std::getline(in, line)) {
        if (line.empty() || line.rfind("--", 0) == 0)
            continue;
        if (cur_execnow(line.c_str(), 0, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "kvl_orasql: %s: %d %s\n", line.c_str(), errlast(), err_get().name);
            rc = 1;
        }
    }
    if (rc == 0 && drv_commit() != 0)
        rc = 1;
    drv_end();
    return rc;
}
