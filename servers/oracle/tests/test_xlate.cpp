// The dialect translator: each statement shape the server writes, and text
// it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "servers/oracle/xlate.h"

namespace {

// The catalogue the tests pretend to have. DUAL is listed without a schema, so "from dual" stays
// "DUAL", while ITEM is found only as FOL.ITEM, so a bare ITEM becomes "APPUSR.ITEM". Adding a
// bare name here changes how that name is expected to resolve.
const std::set<std::string> known = {"FOL.ITEM", "SYS.OBJ$", "SYS.USER$", "DUAL", "ALL_TABLES"};

// An exact, case-sensitive lookup is enough because the translator upper-cases words and quoted
// names before it asks.
bool exists(void *, const char *name) { return known.count(name) != 0; }

// Folds the result into one string, so a refusal reads "REFUSED" and a statement that runs as
// nothing reads "". The flags are copied out in both cases, before the return value is looked at.
std::string tr(const char *text, unsigned *flags = nullptr)
{
    xl_ctx ctx{"APPUSR", exists, nullptr};
    xl_out out;
    int r = xl_translate(ctx, text, std::strlen(text), out);
    if (flags)
        *flags = out.flags;
    return r < 0 ? "REFUSED" : out.sql;
}

// The expected strings follow the way the output is joined: one blank between output tokens. COUNT
// ( * ) is therefore spread out, while a dotted column such as "ITM_"."CODE_0" is one token and
// has no blanks inside.
TEST(Xlate, StatementShapes)
{
    struct {
        const char *id, *in, *out;
    } cases[] = {
        {"read", "Select ITM_.Rowid,ITM_.* from FOL.ITEM ITM_\nWhere ITM_.CODE_0 = :1",
         "SELECT \"ITM_\".rowid , \"ITM_\".* FROM \"FOL.ITEM\" AS \"ITM_\" WHERE \"ITM_\".\"CODE_0\" = ?1"},
        {"noalias", "Select FOL.ITEM.CODE_0 from FOL.ITEM",
         "SELECT \"FOL.ITEM\".\"CODE_0\" FROM \"FOL.ITEM\""},
        {"update", "Update FOL.ITEM ITM_ set\nITM_.CODE_0=:1,ITM_.QTY_0=:2\nWhere ITM_.Rowid=:3",
         "UPDATE \"FOL.ITEM\" AS \"ITM_\" SET \"CODE_0\" = ?1 , \"QTY_0\" = ?2 WHERE \"ITM_\".rowid = ?3"},
        {"insert", "Insert into FOL.ITEM values (:1,:2)", "INSERT INTO \"FOL.ITEM\" VALUES ( ?1 , ?2 )"},
        {"hint", "Select /*+ INDEX(ITM_ ITEM_KEY) */ count(*) from FOL.ITEM ITM_",
         "SELECT COUNT ( * ) FROM \"FOL.ITEM\" AS \"ITM_\""},
        {"dual", "select SEQ_ITEM.nextval from dual", "SELECT kvl_nextval('APPUSR.SEQ_ITEM') FROM \"DUAL\""},
        {"seqq", "select FOL.SEQ_ITEM.NEXTVAL from dual", "SELECT kvl_nextval('FOL.SEQ_ITEM') FROM \"DUAL\""},
        {"unqual", "select count(*) from ITEM", "SELECT COUNT ( * ) FROM \"APPUSR.ITEM\""},
        {"dict",
         "Select sys.obj$.obj#\nfrom sys.obj$, sys.user$\nWhere sys.user$.name = :1 and sys.obj$.name = :2\n"
         "and sys.obj$.owner# = sys.user$.user#",
         "SELECT \"SYS.OBJ$\".\"OBJ#\" FROM \"SYS.OBJ$\" , \"SYS.USER$\" WHERE \"SYS.USER$\".\"NAME\" = ?1 "
         "AND "
         "\"SYS.OBJ$\".\"NAME\" = ?2 AND \"SYS.OBJ$\".\"OWNER#\" = \"SYS.USER$\".\"USER#\""},
        {"minus", "select A_0 from FOL.ITEM minus select A_0 from FOL.ITEM",
         "SELECT \"A_0\" FROM \"FOL.ITEM\" EXCEPT SELECT \"A_0\" FROM \"FOL.ITEM\""},
        {"nvl", "select nvl(max(Q_0),0) from FOL.ITEM",
         "SELECT IFNULL ( MAX ( \"Q_0\" ) , 0 ) FROM \"FOL.ITEM\""},
        {"string", "select 'it''s' from dual", "SELECT 'it''s' FROM \"DUAL\""},
        {"create", "Create table FOL.ITEM2 (CODE_0 varchar2(20), QTY_0 number(10)) tablespace DATA",
         "CREATE TABLE \"FOL.ITEM2\" ( \"CODE_0\" VARCHAR2 ( 20 ) , \"QTY_0\" NUMBER ( 10 ) )"},
        {"exact decimals", "Create table FOL.D (P_0 number(12,2), Q_0 number(15,0), R_0 number(20,0), S_0 number)",
         "CREATE TABLE \"FOL.D\" ( \"P_0\" NUMBER TEXT ( 12 , 2 ) COLLATE KVLNUM , \"Q_0\" NUMBER ( 15 , 0 ) , "
         "\"R_0\" NUMBER TEXT ( 20 , 0 ) COLLATE KVLNUM , \"S_0\" NUMBER )"},
        {"exact decimal added", "Alter table FOL.D add (T_0 number(9,3))",
         "ALTER TABLE \"FOL.D\" ADD COLUMN \"T_0\" NUMBER TEXT ( 9 , 3 ) COLLATE KVLNUM"},
        {"index", "Create unique index FOL.ITEM_KEY on FOL.ITEM (CODE_0 desc) tablespace IDX",
         "CREATE UNIQUE INDEX \"FOL.ITEM_KEY\" ON \"FOL.ITEM\" ( \"CODE_0\" DESC )"},
        {"drop", "Drop table FOL.ITEM cascade constraints", "DROP TABLE \"FOL.ITEM\""},
        {"seq", "Create sequence FOL.SEQ_ITEM start with 5",
         "INSERT INTO \"KVL$SEQ\"(NAME,NEXTV,INCR) VALUES('FOL.SEQ_ITEM',5,1)"},
        {"rename", "Rename FOL.ITEM to ITEM3", "ALTER TABLE \"FOL.ITEM\" RENAME TO \"FOL.ITEM3\""},
        {"addcol", "Alter table FOL.ITEM add (A_0 number(10), B_0 date)",
         "ALTER TABLE \"FOL.ITEM\" ADD COLUMN \"A_0\" NUMBER ( 10 );ALTER TABLE \"FOL.ITEM\" ADD COLUMN "
         "\"B_0\" DATE"},
    };
    // The whole table runs in one test, so the id in the message is what tells which shape failed.
    for (auto &c : cases)
        EXPECT_EQ(tr(c.in), c.out) << c.id;
}

TEST(Xlate, LocksAndTransactions)
{
    unsigned f = 0;
    // The FOR UPDATE clause leaves no trace in the SQL; the request for a lock, and for not
    // waiting, survives only in the flags. The flags are compared as a whole, so a stray extra bit
    // fails too.
    EXPECT_EQ(tr("Select ITM_.* from FOL.ITEM ITM_ Where ITM_.Rowid=:1\nFor Update nowait", &f),
              "SELECT \"ITM_\".* FROM \"FOL.ITEM\" AS \"ITM_\" WHERE \"ITM_\".rowid = ?1");
    EXPECT_EQ(f, unsigned(XL_SELECT | XL_LOCK | XL_NOWAIT));
    tr("Select ITM_.* from FOL.ITEM ITM_\nFor Update", &f);
    EXPECT_EQ(f, unsigned(XL_SELECT | XL_LOCK));
    // A table lock turns into a select that can return no row. It still names the table, and the
    // lock itself is carried by the flag.
    EXPECT_EQ(tr("Lock table FOL.ITEM in exclusive mode nowait", &f), "SELECT 1 FROM \"FOL.ITEM\" WHERE 0");
    EXPECT_EQ(f, unsigned(XL_LOCK | XL_NOWAIT));
    tr("commit", &f);
    EXPECT_EQ(f, unsigned(XL_TXEND));
    tr("rollback work", &f);
    EXPECT_EQ(f, unsigned(XL_TXEND | XL_ROLLBACK));
    tr("grant select on FOL.ITEM to FOL_KVL", &f);
    EXPECT_EQ(f, unsigned(XL_NOOP));
}

// The schema's rights-propagation call runs as nothing, like a grant; only
// that exact shape with names for arguments is taken.
TEST(Xlate, RightsPropagationCall)
{
    // Most refused rows differ from a taken one in a single point. 'IT''EM' lexes to a name
    // holding a quote, the long name has 31 characters against a limit of 30, and SPZ9__PROP_GRANT
    // leaves nothing between prefix and suffix. In the row with "drop table" the doubled quote
    // keeps the whole text inside one string argument, which then fails as a name.
    struct {
        const char *in;
        bool taken;
    } cases[] = {
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' )", true},
        {"call spz9_fol_prop_grant('fol','ITEM$2');", true},
        {"Begin SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' ); End;", true},
        {"Begin SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' ); End", true},
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL', 'IT''EM' )", false},
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM'' ); drop table FOL.ITEM; --' )", false},
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL', '1ITEM' )", false},
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL', 'AN_IDENTIFIER_LONGER_THAN_30_CH' )", false},
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL', ITEM )", false},
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL' )", false},
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM', 'X' )", false},
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' ) x", false},
        {"Call SPZ9__PROP_GRANT( 'FOL', 'ITEM' )", false},
        {"Call SPZ9_1F_PROP_GRANT( 'FOL', 'ITEM' )", false},
        {"Call DROP_EVERYTHING( 'FOL', 'ITEM' )", false},
        {"Call SPZ9_FOL.PROP_GRANT( 'FOL', 'ITEM' )", false},
        {"Begin SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' ); delete from FOL.ITEM; End;", false},
        {"Begin SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' ) End;", false},
        {"Begin delete from FOL.ITEM; End;", false},
        {"Call SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' ); delete from FOL.ITEM", false},
    };
    for (auto &c : cases) {
        unsigned f = 0;
        std::string r = tr(c.in, &f);
        // Both outcomes leave the SQL empty inside the translator, so a taken call is recognised
        // by the empty string from tr together with exactly XL_NOOP.
        if (c.taken) {
            EXPECT_EQ(r, "") << c.in;
            EXPECT_EQ(f, unsigned(XL_NOOP)) << c.in;
        } else {
            EXPECT_EQ(r, "REFUSED") << c.in;
        }
    }
}

TEST(Xlate, OuterJoinBecomesLeftJoin)
{
    // Both conditions marked on B_ move into the ON part, the unmarked one on A_ stays in WHERE,
    // and ORDER BY follows unchanged. Every moved or kept condition gets its own parentheses.
    EXPECT_EQ(tr("Select A_.*, B_.* from FOL.ITEM A_, FOL.ITEM B_\nWhere A_.K_0 = :1 and B_.K_0(+) = A_.K_0 "
                 "and B_.T_0 (+) = 'x'\nOrder by A_.K_0"),
              "SELECT \"A_\".* , \"B_\".* FROM \"FOL.ITEM\" AS \"A_\" LEFT JOIN \"FOL.ITEM\" AS \"B_\" ON ( "
              "\"B_\".\"K_0\" = \"A_\".\"K_0\" ) AND ( \"B_\".\"T_0\" = 'x' ) WHERE ( \"A_\".\"K_0\" = ?1 ) "
              "ORDER BY "
              "\"A_\".\"K_0\"");
    // An OR at the top level cannot be split into separate join conditions, so the statement is
    // refused.
    EXPECT_EQ(tr("Select A_.* from FOL.ITEM A_, FOL.ITEM B_ Where A_.K_0 = B_.K_0(+) or A_.X_0 = 1"),
              "REFUSED");
    // The only table is the optional one, which leaves nothing to stand on the left of the join.
    EXPECT_EQ(tr("Select A_.* from FOL.ITEM A_ Where A_.K_0(+) = 1 and A_.K_0 = 2"), "REFUSED");
    // The generator's parenthesised join groups.
    EXPECT_EQ(
        tr("Select A_.*, B_.* from FOL.ITEM A_, FOL.ITEM B_ Where ((B_.K_0(+) = A_.K_0) AND "
           "(B_.T_0(+) = :1))\nAnd ( A_.K_0 = :2 )"),
        "SELECT \"A_\".* , \"B_\".* FROM \"FOL.ITEM\" AS \"A_\" LEFT JOIN \"FOL.ITEM\" AS \"B_\" ON ( ( "
        "( \"B_\".\"K_0\" = \"A_\".\"K_0\" ) AND ( \"B_\".\"T_0\" = ?1 ) ) ) WHERE ( ( \"A_\".\"K_0\" = "
        "?2 ) )");
    // The first text hides the OR inside parentheses next to a mark; the second puts the mark in a
    // nested select. Both must be caught even though no OR or mark stands at the top level.
    for (const char *bad : {
             "Select A_.* from FOL.ITEM A_, FOL.ITEM B_ Where ((B_.K_0(+) = A_.K_0) OR (A_.K_0 = 1))",
             "Select A_.* from FOL.ITEM A_ Where A_.K_0 in (Select B_.K_0 from FOL.ITEM B_, FOL.ITEM C_ "
             "Where B_.K_0 = C_.K_0(+))",
         })
        EXPECT_EQ(tr(bad), "REFUSED") << bad;
}

TEST(Xlate, LinksAreReported)
{
    // Calls the translator directly, since tr hands back only the SQL and the flags, not the link.
    xl_ctx ctx{"APPUSR", exists, nullptr};
    xl_out out;
    // SYS.COL$ is not in the known set. The columns still resolve because a name of three parts is
    // read as schema, table and column without a lookup.
    const char *t = "Select sys.col$.name\nfrom sys.col$@REMOTE\nWhere sys.col$.obj# = :1";
    ASSERT_EQ(xl_translate(ctx, t, std::strlen(t), out), 0);
    EXPECT_EQ(out.link, "REMOTE");
    EXPECT_EQ(out.sql, "SELECT \"SYS.COL$\".\"NAME\" FROM \"SYS.COL$\" WHERE \"SYS.COL$\".\"OBJ#\" = ?1");
}

TEST(Xlate, UnknownTextRefused)
{
    // The texts fail at different stages. Open quotes, open comments, 1x, :name, the question mark
    // and a second statement stop in the lexer; the others get through it and are turned down
    // while the statement is being read. The first two leave no tokens at all, which counts as an
    // empty statement.
    const char *bad[] = {
        "",
        "   ",
        "explain plan for select 1 from dual",
        "select x from dual; drop table FOL.ITEM",
        "select 'open from dual",
        "select a /* open",
        "select myfunc(1) from dual",
        "select :name from dual",
        "select a from dual where a = 1 for update of a",
        "select (a from dual",
        "select a) from dual",
        "begin null; end;",
        "select a from dual where b = 1 ? 2",
        "truncate table FOL.ITEM",
        "select 1x from dual",
        "Create sequence S start with X",
        "alter table FOL.ITEM modify (A_0 number)",
        "select \"\" from dual",
    };
    for (const char *b : bad)
        EXPECT_EQ(tr(b), "REFUSED") << b;
}

} // namespace
