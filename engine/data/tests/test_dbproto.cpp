// The engine's request builders against the server's decoders: requests
// built here are dispatched in-process and the slots see the values sent;
// the replies are read back with the engine's readers.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/drv.h"
#include "engine/data/dbproto.h"
#include "runtime/err.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

// Client and server ends live in one process, so each exchange is strictly ordered: build and send
// a request, let serve() dispatch it to a recording slot, then read the reply. The slots copy what
// they were given into a global that the test inspects afterwards. The error test alone forks,
// because there the client makes a second request while it is still reading the first reply.
constexpr int SRV = 30, CLI = 31;

// Server channel 30 and client channel 31 over two pipes.
struct Pair {
    int req[2], rep[2];
    Pair()
    {
        EXPECT_EQ(inicom("t", nullptr), 0);
        EXPECT_EQ(rq_init(), 0);
        EXPECT_EQ(pipe(req), 0);
        EXPECT_EQ(pipe(rep), 0);
        EXPECT_EQ(com_new(SRV, com_key(20, 1), kvg_newpool(nullptr, nullptr), XP_PIPE, rep[1], req[0], rep[1],
                          req[0], 0, nullptr),
                  SRV);
        EXPECT_EQ(com_new(CLI, com_key(21, 1), kvg_newpool(nullptr, nullptr), XP_PIPE, req[1], rep[0], req[1],
                          rep[0], 0, nullptr),
                  CLI);
    }
    ~Pair()
    {
        com_free(SRV);
        com_free(CLI);
        for (int fd : {req[0], req[1], rep[0], rep[1]})
            close(fd);
    }
    // Serves one frame written by the client.
    int serve()
    {
        uint8_t buf[2048];
        int h = 0, n = 0;
        int r = com_rcvmsg(SRV, &h, &n, buf, sizeof buf);
        return r < 0 ? r : drv_dispatch(SRV, h, buf, n);
    }
};

// What the test slots saw.
struct Seen {
    drv_rdreq rd;
    uint8_t key[DRV_KEYMAX], key2[DRV_KEYMAX];
    std::string origin, name, abbr, loc;
    std::vector<fld_desc> fld;
    std::vector<idx_desc> idx;
    std::u16string texts;
    int ntext, nfld, nidx, reclen;
    int32_t b[4], l[2];
} seen;

tab_state table{};
uint8_t rec[8] = {'r', 'e', 'c', 'o', 'r', 'd', '!', '!'};

int slot_read(rq_call *c)
{
    auto *q = static_cast<drv_rdreq *>(c->rec);
    seen.rd = *q;
    if (q->key)
        memcpy(seen.key, q->key, DRV_KEYMAX);
    if (q->key2)
        memcpy(seen.key2, q->key2, DRV_KEYMAX);
    seen.origin = q->origin;
    q->res[0] = c->handle;
    q->nres = 1;
    // A status other than 0 shows that the slot's own result reaches the client along with the
    // record.
    return RS_NOTEQ;
}

int slot_open(rq_call *c)
{
    auto *q = static_cast<drv_open *>(c->rec);
    seen.name = q->name;
    seen.abbr = q->abbr;
    seen.loc = q->loc;
    seen.nfld = q->nfld;
    seen.nidx = q->nidx;
    seen.reclen = q->reclen;
    seen.fld.assign(q->fld, q->fld + q->nfld);
    seen.idx.assign(q->idx, q->idx + q->nidx);
    seen.ntext = q->ntext;
    seen.texts = q->text ? q->text : u"";
    // The open slot owns the request's pool, so this comes last, after the names, lists and text
    // have been copied.
    kvg_free(q->pool); // the test driver keeps nothing
    return 77;
}

// Serves two request kinds by copying both argument arrays; each check looks only at the array its
// request fills.
int slot_bytes(rq_call *c)
{
    memcpy(seen.b, c->b, sizeof seen.b);
    memcpy(seen.l, c->l, sizeof seen.l);
    return 0;
}

class Protocol : public ::testing::Test {
protected:
    Pair p;
    dbp_req q;
    // The member p is constructed before this runs, so rq_init() has been called by the time the
    // slots are registered.
    void SetUp() override
    {
        rq_slot row[DRV_NSLOT] = {};
        row[DRV_OPEN] = slot_open;
        row[DRV_READ] = row[DRV_READKEY] = slot_read;
        row[DRV_SETKEY] = row[DRV_30] = slot_bytes;
        row[DRV_ERRTEXT] = rq_lasterr;
        drv_reg(DK_ORA, row);
        table.pool = kvg_newpool(nullptr, nullptr);
        ASSERT_GT(tab_newhdl(&table), 0);
        table.rec = rec;
        table.reclen = sizeof rec;
    }
    void TearDown() override
    {
        // The handle goes first, while the table's pool still exists. The table itself is static
        // and gets a new pool and handle in the next test.
        tab_freehdl(&table);
        kvg_free(table.pool);
    }
    // Callers pass the builder's result as n, so q is already filled when the body runs, and a
    // builder's negative error fails here instead of being sent as a length.
    void send(int handle, int n)
    {
        ASSERT_GE(n, 0);
        ASSERT_EQ(com_send(CLI, handle, q.data, n), 0);
    }
};

TEST_F(Protocol, ReadWithKeyAndOrigin)
{
    val_rec a{}, b{};
    a.kind = K_INT;
    a.integer = 0x01020304;
    b.kind = K_DATE;
    b.date = 1000;
    val_rec *parts[] = {&a, &b};
    uint8_t key[DRV_KEYMAX];
    int klen = dbp_keyimg(key, parts, 2);
    // One leading byte, then a kind byte, a length byte and the value for each part: 2 + 4 for the
    // integer and 2 + 3 for the date, 12 in all. The date part therefore starts at key[7], with
    // its length in key[8].
    ASSERT_EQ(klen, 1 + 6 + 5);
    EXPECT_EQ(key[1], pk_kindbyte(K_INT));
    EXPECT_EQ(key[7], pk_kindbyte(K_DATE));
    EXPECT_EQ(key[8], 3);
    send(table.handle, dbp_read(&q, DK_ORA, 2, 3, 2, 5 | RD_LOCK, key, 1, "prog(12)"));
    ASSERT_EQ(p.serve(), 0);
    uint8_t img[sizeof rec] = {};
    EXPECT_EQ(dbp_readrep(CLI, DK_ORA, 5, img, sizeof img), RS_NOTEQ);
    EXPECT_EQ(memcmp(img, rec, sizeof rec), 0);
    // The separate arguments 2 and 3 arrive as one number, 2 * 256 + 3.
    EXPECT_EQ(seen.rd.hintidx, 0x0203);
    EXPECT_EQ(seen.rd.parts, 2);
    EXPECT_EQ(seen.rd.mode, 5 | RD_LOCK);
    EXPECT_EQ(seen.rd.link, 1);
    // The full image is compared, not just the 12 bytes in use, since the slot receives all
    // DRV_KEYMAX bytes.
    EXPECT_EQ(memcmp(seen.key, key, DRV_KEYMAX), 0);
    EXPECT_EQ(seen.origin, "prog(12)");

    // The key-range read carries both keys, the link and the row count.
    uint8_t up[DRV_KEYMAX];
    dbp_rowkey(up, 99);
    send(table.handle, dbp_readkey(&q, DK_ORA, 0, 0, 1, 7, key, up, 2, 40, ""));
    ASSERT_EQ(p.serve(), 0);
    EXPECT_EQ(dbp_readrep(CLI, DK_ORA, 7, img, sizeof img), RS_NOTEQ);
    EXPECT_EQ(memcmp(seen.key2, up, DRV_KEYMAX), 0);
    EXPECT_EQ(seen.rd.count, 40);
    EXPECT_EQ(seen.rd.link, 2);

    // Status only: nothing after the status byte.
    send(table.handle, dbp_read(&q, DK_ORA, 0, 0, 0, 0 | RD_STATUS, nullptr, 0, ""));
    ASSERT_EQ(p.serve(), 0);
    EXPECT_EQ(dbp_readrep(CLI, DK_ORA, RD_STATUS, img, sizeof img), RS_NOTEQ);
    // With the pipe empty, a blocking read would wait for ever; now it returns -1. A byte found
    // here would mean that a reply was longer than its reader took.
    fcntl(p.rep[0], F_SETFL, O_NONBLOCK);
    uint8_t extra;
    EXPECT_LT(read(p.rep[0], &extra, 1), 1);
}

TEST_F(Protocol, OpenWithRecordsAndTextList)
{
    fld_desc f{4, K_STR8, 1, 0, "NAME", 30};
    idx_desc x{};
    strcpy(x.name, "K1");
    x.flags = 3;
    x.nparts = 2;
    x.off[0] = 4;
    x.off[1] = 40;
    x.desc[1] = 1;
    int n = dbp_open(&q, DK_ORA, 0x10, "dir/TAB", "TB", "loc", 1, 1, 64);
    // Laid out as the server reads it behind the request: 36 bytes of field record, 96 of index
    // record, then the text list from 132 with room for 64.
    uint8_t after[36 + 96 + 64];
    fld_put(after, &f);
    idx_put(after + 36, &x);
    const char *texts[] = {"select *", "from t"};
    int tl = dbp_textlist(after + 132, 64, texts, 2);
    ASSERT_GT(tl, 0);
    const void *pieces[] = {after};
    int lens[] = {132 + tl};
    // The frame and the data after it go out together; serve() receives the frame and the dispatch
    // takes the rest from the channel.
    ASSERT_EQ(com_sendv(CLI, 0, q.data, n, 1, pieces, lens), 0);
    ASSERT_EQ(p.serve(), 0);
    EXPECT_EQ(dbp_openrep(CLI, DK_ORA), 77);
    EXPECT_EQ(seen.name, "dir/TAB");
    EXPECT_EQ(seen.abbr, "TB");
    EXPECT_EQ(seen.loc, "loc");
    EXPECT_EQ(seen.reclen, 64);
    ASSERT_EQ(seen.fld.size(), 1u);
    EXPECT_EQ(seen.fld[0].offset, 4);
    EXPECT_EQ(seen.fld[0].kind, K_STR8);
    EXPECT_STREQ(seen.fld[0].name, "NAME");
    EXPECT_EQ(seen.fld[0].elen, 30);
    ASSERT_EQ(seen.idx.size(), 1u);
    EXPECT_STREQ(seen.idx[0].name, "K1");
    EXPECT_EQ(seen.idx[0].nparts, 2);
    EXPECT_EQ(seen.idx[0].off[1], 40);
    EXPECT_EQ(seen.idx[0].desc[1], 1);
    EXPECT_EQ(seen.ntext, 2);
    // The texts are joined without a separator; only ntext tells that there were two.
    EXPECT_EQ(seen.texts, u"select *from t");
}

TEST_F(Protocol, SmallArgumentsAndLimits)
{
    send(table.handle, dbp_setkey(&q, DK_ORA, 5, 6));
    ASSERT_EQ(p.serve(), 0);
    EXPECT_EQ(dbp_status(CLI, DK_ORA), 0);
    EXPECT_EQ(seen.b[0], 5);
    EXPECT_EQ(seen.b[1], 6);
    // A negative value and one above 65535 show that both arguments keep their sign and more than
    // 16 bits.
    send(table.handle, dbp_30(&q, DK_ORA, 9, -7, 70000));
    ASSERT_EQ(p.serve(), 0);
    EXPECT_EQ(dbp_status(CLI, DK_ORA), 0);
    EXPECT_EQ(seen.l[0], -7);
    EXPECT_EQ(seen.l[1], 70000);

    // A text cut at the request limit keeps its character count right.
    std::string big(1600, 'a');
    big[4] = char(0xE9); // two UTF-8 bytes where only one is left
    dbp_begin(&q, DK_ORA, DS_CONNECT);
    // Two header bytes and these 1490 put the string's length field at 1492, its character count
    // at 1494 and its text at 1496. The length includes the two count bytes, hence the - 2 below:
    // four characters give a length of 6 and end the request at 1500.
    dbp_bytes(&q, std::string(1490, 'x').data(), 1490);
    dbp_str(&q, big.c_str());
    EXPECT_LE(q.len, DBP_REQMAX);
    int bytes = (q.data[1492] << 8 | q.data[1493]) - 2;
    int chars = q.data[1494] << 8 | q.data[1495];
    EXPECT_EQ(bytes, q.len - 1496);
    EXPECT_EQ(bytes, 4); // "aaaa": the fifth character does not fit
    EXPECT_EQ(chars, 4);
    // Fixed arguments that do not fit are refused.
    dbp_bytes(&q, "zzzzzzzz", 8);
    EXPECT_EQ(dbp_end(&q, "t"), -E_BADARG);
    EXPECT_EQ(dbp_defkey(&q, DK_ORA, nullptr, 17, 0, nullptr), -E_BADARG);
    uint8_t key[DRV_KEYMAX];
    val_rec v{};
    v.kind = K_DEC;
    std::vector<val_rec *> many(17, &v);
    EXPECT_EQ(dbp_keyimg(key, many.data(), 17), -E_BADARG);
}

TEST(ProtocolErrors, StatusFetchesTheErrorText)
{
    Pair p;
    // dbp_status() answers an error status by requesting the error text and waiting for it, which
    // needs a server running at the same time. The child serves exactly those two frames, and its
    // slots and error state are its own copy.
    pid_t pid = fork();
    if (pid == 0) {
        rq_slot row[DRV_NSLOT] = {};
        row[DRV_BEGIN] = [](rq_call *) { return seterr(E_NOTFOUND, "TABX"); };
        row[DRV_ERRTEXT] = rq_lasterr;
        drv_reg(DK_ORA, row);
        p.serve();
        p.serve();
        // Leaves without running the destructors or the rest of the tests in the child.
        _exit(0);
    }
    dbp_req q;
    ASSERT_EQ(com_send(CLI, 0, q.data, dbp_simple(&q, DK_ORA, DS_BEGIN)), 0);
    // With the parent's error state cleared, the name TABX can only have come through the second
    // reply.
    clrerr();
    EXPECT_EQ(dbp_status(CLI, DK_ORA), -E_NOTFOUND);
    EXPECT_STREQ(err_get().name, "TABX");
    int st = 0;
    waitpid(pid, &st, 0);
}

} // namespace
