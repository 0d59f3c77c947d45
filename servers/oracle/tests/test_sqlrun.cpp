// The SQL instructions as compiled 4GL: each case is compiled with trtbuild
// as the process MENU of a fresh installation and run by korval in batch,
// which reaches qsvora (and its embedded database) through the launcher
// stand-in first on PATH.  Errors go through the error branch, which
// prints their numbers, so one run shows a whole flow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/run4gl.h"

namespace {

// The statements every case starts with: a table of three rows.
const char *const prelude = "#<KvlTL>@(#)%I% sql\n"
                            "Onerrgo OOPS\n"
                            "Execsql From \"O\" Sql \"create table ITEM (CODE varchar2(10), QTY number(10), "
                            "PRICE number(10,2))\"\n"
                            "Execsql From \"O\" Sql \"create unique index ITEM_K on ITEM (CODE)\"\n"
                            "Execsql From \"O\" Sql \"insert into ITEM values ('A', 1, 1.5)\"\n"
                            "Execsql From \"O\" Sql \"insert into ITEM values ('B', 2, 20)\"\n"
                            "Execsql From \"O\" Sql \"insert into ITEM values ('C', 3, -0.25)\"\n";
// The epilogue closes a case. "end" shows that the flow reached its last statement, and End keeps
// normal control from falling into OOPS, which is entered through the prelude's Onerrgo. After
// printing stat1, Resume carries on past the failing statement, so a body with four bad statements
// gives four error lines and still prints "end".
const char *const epilogue = "System \"echo end\"\n"
                             "End\n"
                             "OOPS\n"
                             "    System \"echo error \" + num$(stat1)\n"
                             "    Resume\n";

// The loop every case may use to show the table's rows.
const char *const rows = "For (Char CODE(10), Integer QTY, Decimal PRICE) From \"O\" Sql \"select CODE, QTY, "
                         "PRICE from ITEM order by CODE\" As [Q]\n"
                         "    System \"echo \" + CODE + \" \" + num$(QTY) + \" \" + num$(PRICE)\n"
                         "Next\n";

// Gives a test its own scratch directory and the means to run a 4GL source there. SetUp must have
// filled work before run is called, and TearDown deletes whatever the runs left behind.
class SqlRun : public ::testing::Test {
protected:
    // Absolute path of the scratch directory; the installation goes into its inst subdirectory, so
    // removing this one path removes everything.
    std::string work;
    void SetUp() override
    {
        // This must be a writable array, not a pointer to a literal, because mkdtemp overwrites
        // the six X characters in place with the unique suffix.
        char tmpl[] = "/tmp/kvlsqlrun_XXXXXX";
        // A fatal assertion in SetUp makes gtest skip the test body, so no case runs without a
        // directory.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work = tmpl;
    }
    void TearDown() override
    {
        // The single quotes keep the shell from splitting or expanding the path.
        std::string cmd = "rm -rf '" + work + "'";
        // A failed removal is reported without aborting, and the message shows the command that
        // failed.
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }

    // src run in a fresh installation with its own database.
    std::string run(const std::string &src)
    {
        return run_4gl(work + "/inst", src, "PATH='" KVL_LAUNCHER_DIR ":'\"$PATH\" ORACLE_SID=TESTDB",
                       KVL_TRTBUILD, KVL_KORVAL);
    }
};

// All cases share one fixture and so one inst path. No expected text allows for an error from the
// prelude's create table, so each run relies on finding no ITEM left by the case before.
TEST_F(SqlRun, Cases)
{
    // An error raised while an argument is evaluated replaces the whole line: reading [Q]CODE
    // after the loop prints "error 7" and no "after". A duplicate key does not reach OOPS; it only
    // sets fstat to 3. Anasql on three columns fills four elements, the count 3 and then 20, 4, 4,
    // so T2 with three elements gives error 55. The sum 1.5 + 20 - 0.25 is 21.25, and max(QTY)+1
    // is 4, or 0 when no row matches.
    struct {
        const char *id;
        // body is placed between prelude and epilogue, so it must end in a newline and may use
        // ITEM at once. want is the complete output, compared exactly, including the final "end".
        // Both are std::string because some bodies are joined with rows.
        std::string body, want;
    } cases[] = {
        {"rows into variables, then the table is gone",
         std::string(rows) + "System \"echo after \" + [Q]CODE\n",
         "A 1 1.5\nB 2 20\nC 3 -0.25\nerror 7\nend\n"},
        {"statement lines from an array, element indexes from 1",
         "Char L(30)(3)\n"
         "L(0) = \"select CODE, QTY\"\n"
         "L(1) = \"from ITEM\"\n"
         "L(2) = \"where QTY > 1\"\n"
         "For (Char CODE(10), Integer QTY(1..1)) From \"O\" Sql L As [Q]\n"
         "    System \"echo \" + CODE + \" \" + num$(QTY(1))\n"
         "Next\n",
         "B 2\nC 3\nend\n"},
        {"a statement longer than a line",
         "For (Char CODE(10)) From \"O\" Sql \"select CODE from ITEM where CODE <> "
         "'x0000000000000000000000000000000000000000000000000000000000000000000000000000000000000'\" + "
         "\" and CODE <> "
         "'x1111111111111111111111111111111111111111111111111111111111111111111111111111111111111'\" + "
         "\" and CODE <> "
         "'x2222222222222222222222222222222222222222222222222222222222222222222222222222222222222'\" + "
         "\" order by CODE desc\" As [Q]\n"
         "    System \"echo \" + CODE\n"
         "Next\n",
         "C\nB\nA\nend\n"},
        {"nested loops; Break releases its table",
         "For (Char CODE(10)) From \"O\" Sql \"select CODE from ITEM order by CODE\" As [Q]\n"
         "    For (Integer QTY) From \"O\" Sql \"select QTY from ITEM where QTY > 1 order by QTY\" As [R]\n"
         "        System \"echo \" + [Q]CODE + num$(QTY)\n"
         "        Break\n"
         "    Next\n"
         "Next\n"
         "System \"echo after \" + num$([R]QTY)\n",
         "A2\nB2\nC2\nerror 7\nend\n"},
        {"update, insert and delete read back",
         "Execsql From \"O\" Sql \"update ITEM set QTY = QTY * 10 where CODE = 'B'\"\n"
         "Execsql From \"O\" Sql \"insert into ITEM values ('D', 4, 0)\"\n"
         "Execsql From \"O\" Sql \"delete from ITEM where CODE = 'A'\"\n"
         "System \"echo fstat \" + num$(fstat)\n" +
             std::string(rows),
         "fstat 0\nB 20 20\nC 3 -0.25\nD 4 0\nend\n"},
        {"a duplicate key is no success",
         "Execsql From \"O\" Sql \"insert into ITEM values ('A', 9, 9)\"\n"
         "System \"echo fstat \" + num$(fstat)\n" +
             std::string(rows),
         "fstat 3\nA 1 1.5\nB 2 20\nC 3 -0.25\nend\n"},
        {"no row: the loop is skipped, nothing stays open",
         "For (Char CODE(10)) From \"O\" Sql \"select CODE from ITEM where QTY > 100\" As [Q]\n"
         "    System \"echo never\"\n"
         "Next\n"
         "System \"echo after \" + [Q]CODE\n",
         "error 7\nend\n"},
        {"bad statements",
         "Execsql From \"O\" Sql \"selekt 1\"\n"
         "Execsql From \"O\" Sql \"drop table NOSUCH\"\n"
         "For (Char CODE(10)) From \"O\" Sql \"select CODE from ITEM where\" As [Q]\n"
         "    System \"echo never\"\n"
         "Next\n"
         "For (Char CODE(10), Integer QTY) From \"O\" Sql \"select CODE from ITEM\" As [Q]\n"
         "    System \"echo never\"\n"
         "Next\n",
         "error 75\nerror 106\nerror 75\nerror 69\nend\n"},
        {"server specs",
         "Execsql From \"OO\" Sql \"select 1 from ITEM\"\n"
         "Execsql From \"X\" Sql \"select 1 from ITEM\"\n"
         "Execsql From 3 Sql \"select 1 from ITEM\"\n"
         "Execsql From \"o\" Sql 3\n",
         "error 19\nerror 19\nerror 10\nerror 10\nend\n"},
        {"Anasql: the column types after their count",
         "Integer TY(5)\n"
         "Anasql From \"O\" Sql \"select CODE, QTY, PRICE from ITEM\" Using TY(1)\n"
         "System \"echo \" + num$(TY(1)) + \" \" + num$(TY(2)) + \" \" + num$(TY(3)) + \" \" + num$(TY(4))\n"
         "Integer T2(3)\n"
         "Anasql From \"O\" Sql \"select CODE, QTY, PRICE from ITEM\" Using T2\n"
         "Anasql From \"O\" Sql \"selekt\" Using TY\n",
         "3 20 4 4\nerror 55\nerror 75\nend\n"},
        {"expression columns are numbers, with rows or without",
         "For (Integer N, Decimal S, Integer M) From \"O\" Sql \"select count(*), sum(PRICE), max(QTY)+1 "
         "from ITEM\" As [Q]\n"
         "    System \"echo \" + num$(N) + \" \" + num$(S) + \" \" + num$(M)\n"
         "Next\n"
         "For (Integer N, Integer M) From \"O\" Sql \"select count(*), max(QTY)+1 from ITEM where QTY > 9\" "
         "As [Q]\n"
         "    System \"echo \" + num$(N) + \" \" + num$(M)\n"
         "Next\n"
         "For (Char C(10)) From \"O\" Sql \"select max(CODE) from ITEM\" As [Q]\n"
         "    System \"echo \" + C\n"
         "Next\n",
         "3 21.25 4\n0 0\nC\nend\n"},
        {"Storpro outside a filter's process",
         "Storpro SP\n"
         "System \"echo passed\"\n",
         "error 4\npassed\nend\n"},
    };
    // EXPECT_EQ lets the remaining cases run after a mismatch, and the id names the one that
    // failed. The prelude is wrapped in std::string because two plain character pointers cannot be
    // added.
    for (auto &c : cases)
        EXPECT_EQ(run(std::string(prelude) + c.body + epilogue), c.want) << c.id;
}

} // namespace
