// Filters, key ranges, selections and assignments between two processes:
// the test server (the server skeleton over the in-memory table driver) is
// started over two pipes and driven with the database request protocol.
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/rq.h"
#include "fsrfix.h"
#include "memtab.h"
#include "runtime/be.h"

using namespace fsrfix;

namespace {

constexpr int CH = 40;

// Request data builder.
struct req {
    std::vector<uint8_t> d;
    req(int code) : d{uint8_t(MEM_KIND), uint8_t(code)} {}
    req &b(int v)
    {
        d.push_back(uint8_t(v));
        return *this;
    }
    req &w(int v)
    {
        d.push_back(uint8_t(v >> 8));
        d.push_back(uint8_t(v));
        return *this;
    }
    req &l(int32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            d.push_back(uint8_t(uint32_t(v) >> s));
        return *this;
    }
    req &s(const char *text)
    {
        uint8_t buf[600];
        int n = com_u8str(buf, sizeof buf, text);
        d.insert(d.end(), buf, buf + n);
        return *this;
    }
    req &raw(const uint8_t *p, int n)
    {
        d.insert(d.end(), p, p + n);
        return *this;
    }
};

// The test server on the other end of two pipes.
struct server {
    pid_t pid = -1;
    int h = 0; // the open table's handle

    server()
    {
        static bool started = false;
        if (!started) {
            EXPECT_EQ(inicom("", nullptr), 0);
            started = true;
        }
        int to[2], from[2];
        EXPECT_EQ(pipe(to), 0);
        EXPECT_EQ(pipe(from), 0);
        pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            for (int fd : {to[0], to[1], from[0], from[1]})
                close(fd);
            setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
            execl(KVL_MEMSRV, "memsrv", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        EXPECT_EQ(com_new(CH, com_key(12, 1), pool, XP_PIPE, to[1], from[0], to[1], from[0], 0, nullptr), CH);
    }
    ~server()
    {
        req end(8);
        com_send(CH, 0, end.d.data(), int(end.d.size()));
        uint8_t st = 0;
        com_rcvst(CH, &st);
        com_closefd(CH);
        com_free(CH);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << status;
    }

    int send(int handle, const req &r) { return com_send(CH, handle, r.d.data(), int(r.d.size())); }
    int status()
    {
        uint8_t st = 0;
        int r = com_rcvst(CH, &st);
        return r < 0 ? r : st;
    }

    // A request carrying an object: the sizes at `at` of the data, the
    // tables after the frame.
    int sendobj(int handle, req r, size_t at, prg_obj *o)
    {
        uint8_t sizes[2 * RQ_NTAB];
        int largest = 0;
        com_objcnt(o, sizes, &largest);
        r.d.insert(r.d.begin() + long(at), sizes, sizes + sizeof sizes);
        int rc = send(handle, r);
        std::vector<uint8_t> scratch(size_t(largest) + 1);
        return rc < 0 ? rc : com_objsnd(CH, sizes, o, scratch.data());
    }

    // Opens the table of the fsrfix layout: index 1 on A, index 2 on C.
    void open()
    {
        req r(2);
        r.b(0).s("MEM").s("M").s("").w(4).b(2).l(RECLEN);
        ASSERT_EQ(send(0, r), 0);
        const fld_desc f[] = {{OFF_A, K_INT, 1, 0, "A", 4},
                              {OFF_B, K_WSTR, 1, 0, "B", 3},
                              {OFF_C, K_INT, 1, 0, "C", 4},
                              {OFF_D, K_INT, 1, 0, "D", 4}};
        for (const fld_desc &x : f) {
            uint8_t rec[DRV_FLDREC];
            fld_put(rec, &x);
            ASSERT_EQ(com_put(CH, rec, DRV_FLDREC), 0);
        }
        idx_desc x1{"IA", 0, 1, {OFF_A}, {0}}, x2{"IC", 0, 1, {OFF_C}, {0}};
        for (idx_desc *x : {&x1, &x2}) {
            uint8_t rec[DRV_IDXREC];
            idx_put(rec, x);
            ASSERT_EQ(com_put(CH, rec, DRV_IDXREC), 0);
        }
        ASSERT_EQ(status(), 0);
        uint8_t hb = 0;
        ASSERT_EQ(com_rcv(CH, &hb, 1), 0);
        h = hb;
        ASSERT_GT(h, 0);
    }

    void write(int a, const char *b, int c, int d)
    {
        table img(99);
        img.row(a, b, c, d);
        ASSERT_EQ(send(h, req(2)), 0);
        ASSERT_EQ(com_put(CH, img.rec, RECLEN), 0);
        ASSERT_EQ(status(), 0);
    }

    // A read: the status, and the image (len bytes) when a row came.
    int read(int mode, std::vector<uint8_t> *img, int len = RECLEN, int index = 0, int link = 0,
             const uint8_t *key = nullptr, int parts = 0)
    {
        req r(1);
        r.w(index).b(parts).w(mode).w(key ? 500 : 0);
        if (key)
            r.raw(key, 500);
        r.b(0).b(link).s("");
        if (send(h, r) < 0)
            return -1;
        int st = status();
        if (st < 0 || st > 2 || (mode & RD_STATUS))
            return st;
        img->assign(size_t(len) + 4, 0);
        if (com_rcv(CH, img->data(), len + 4) < 0)
            return -1;
        img->resize(size_t(len));
        return st;
    }

    // Column A of every row read with mode 0 then 2 (first status >= 4 ends).
    std::vector<int> scan(int link = 0)
    {
        std::vector<int> as;
        std::vector<uint8_t> img;
        for (int mode = 0, st; (st = read(mode, &img, RECLEN, 0, link)) == 0; mode = 2)
            as.push_back(int32_t(be_get32(img.data() + OFF_A)));
        return as;
    }
};

class Srv : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fsrfix::start(); }
    void SetUp() override
    {
        clrerr();
        srv.open();
        for (auto &r : rows)
            srv.write(r.a, r.b, r.c, r.d);
    }
    struct row {
        int a;
        const char *b;
        int c, d;
    };
    static constexpr row rows[] = {
        {1, "x", 1, 2}, {6, "x", 1, 0}, {7, "y", 1, 2},  {8, "x", 0, 2},
        {9, "x", 0, 0}, {3, "x", 1, 2}, {12, "x", 5, 5}, {6, "xx", 1, 1},
    };
    server srv;
};

TEST_F(Srv, FilteredReadsReturnExactlyTheMatchingRows)
{
    EXPECT_EQ(srv.scan(), (std::vector<int>{1, 6, 7, 8, 9, 3, 12, 6}));
    // A > 5 and B = "x" and (C = 1 or D = 2)
    prog p;
    int h = srv.h;
    int a = p.op(EV_GT, p.A(h), p.I(5));
    int b = p.op(EV_EQ, p.B(h), p.S("x"));
    int ors = p.op(EV_OR, p.op(EV_EQ, p.C(h), p.I(1)), p.op(EV_EQ, p.D(h), p.I(2)));
    int top = p.op(EV_AND, p.op(EV_AND, a, b), ors);
    req r(13);
    r.w(top).b(0);
    ASSERT_EQ(srv.sendobj(h, r, 2, &p.o), 0);
    EXPECT_EQ(srv.status(), 1); // filter number
    EXPECT_EQ(srv.scan(), (std::vector<int>{6, 8}));
    // The count goes through the same test.
    ASSERT_EQ(srv.send(h, req(8)), 0);
    ASSERT_EQ(srv.status(), 0);
    uint8_t n[4];
    ASSERT_EQ(com_rcv(CH, n, 4), 0);
    EXPECT_EQ(be_get32(n), 2u);
    // Another link's reads do not see the filter.
    EXPECT_EQ(srv.scan(3).size(), 8u);
    // Dropped, every row comes back; then 5 < A works as A > 5.
    ASSERT_EQ(srv.send(h, req(17).b(1)), 0);
    EXPECT_EQ(srv.status(), 0);
    prog q;
    req r2(13);
    r2.w(q.op(EV_LT, q.I(5), q.A(h))).b(0);
    ASSERT_EQ(srv.sendobj(h, r2, 2, &q.o), 0);
    EXPECT_EQ(srv.status(), 1);
    EXPECT_EQ(srv.scan(), (std::vector<int>{6, 7, 8, 9, 12, 6}));
}

TEST_F(Srv, KeyRangesAndKeyReads)
{
    // A key on C then A, defined by the engine as a temporary key.
    prog k;
    int h = srv.h;
    int first = k.chain({k.node(0, 0, k.C(h)), k.node(0, 0, k.A(h))});
    req r(12);
    r.b(1).b(0).b(first);
    ASSERT_EQ(srv.sendobj(h, r, 2, &k.o), 0);
    int key = srv.status();
    ASSERT_EQ(key, 1);
    uint8_t part = 0;
    ASSERT_EQ(com_rcv(CH, &part, 1), 0);
    EXPECT_EQ(part, 3); // dictionary parts 1 and 2, then its own
    // Range C = 1, A from 3 to 7.
    prog v;
    uint8_t lo[FSR_IMGBUF]{}, hi[FSR_IMGBUF]{};
    ASSERT_EQ(fsrvallst(lo, &v.o, v.chain({v.I(1), v.I(3)})), 0);
    ASSERT_EQ(fsrvallst(hi, &v.o, v.chain({v.I(1), v.I(7)})), 0);
    req rk(19);
    rk.w(part).b(2).w(7).w(500).raw(lo, 500).w(500).raw(hi, 500).b(0).l(0).s("");
    ASSERT_EQ(srv.send(h, rk), 0);
    ASSERT_EQ(srv.status(), 0);
    std::vector<uint8_t> img(RECLEN + 4);
    ASSERT_EQ(com_rcv(CH, img.data(), RECLEN + 4), 0);
    std::vector<int> as{int32_t(be_get32(img.data() + OFF_A))};
    while (srv.read(2 | RD_RANGE, &img) == 0)
        as.push_back(int32_t(be_get32(img.data() + OFF_A)));
    EXPECT_EQ(as, (std::vector<int>{6, 7, 3, 6}));
    // An equal-key read on the dictionary index of A.
    uint8_t k9[500]{};
    ASSERT_EQ(fsrvallst(k9, &v.o, v.I(9)), 0);
    EXPECT_EQ(srv.read(5, &img, RECLEN, 1, 0, k9, 1), 0);
    EXPECT_EQ(be_get32(img.data() + OFF_D), 0u);
    ASSERT_EQ(fsrvallst(k9, &v.o, v.I(99)), 0);
    EXPECT_EQ(srv.read(5, &img, RECLEN, 1, 0, k9, 1), RS_NOKEY);
    // An image whose part runs past 500 bytes is refused, the server goes on.
    k9[0] = 1;
    k9[1] = K_STR - 256;
    k9[2] = 2;
    EXPECT_EQ(srv.read(5, &img, RECLEN, 1, 0, k9, 1), 256 - 26);
    EXPECT_EQ(srv.scan().size(), 8u);
}

TEST_F(Srv, AssignmentsUpdateTheFilteredRows)
{
    int h = srv.h;
    prog f;
    req r(13);
    r.w(f.op(EV_GT, f.A(h), f.I(8))).b(0);
    ASSERT_EQ(srv.sendobj(h, r, 2, &f.o), 0);
    ASSERT_EQ(srv.status(), 1);
    // A = A + 1, C = A: every assignment sees the row as it was.
    prog p;
    int a1 = p.node(I_ASSIGNMENT, '+', p.A(h), p.I(1));
    int a2 = p.node(I_ASSIGNMENT, 0, p.C(h), p.A(h));
    p.chain({a1, a2});
    req u(18);
    u.b(a1);
    ASSERT_EQ(srv.sendobj(h, u, 3, &p.o), 0);
    ASSERT_EQ(srv.status(), 0);
    uint8_t n[4];
    ASSERT_EQ(com_rcv(CH, n, 4), 0);
    EXPECT_EQ(be_get32(n), 2u);
    ASSERT_EQ(srv.send(h, req(17).b(1)), 0);
    ASSERT_EQ(srv.status(), 0);
    EXPECT_EQ(srv.scan(), (std::vector<int>{1, 6, 7, 8, 10, 3, 13, 6}));
    std::vector<uint8_t> img;
    ASSERT_EQ(srv.read(1, &img), 0); // the last row was not touched
    EXPECT_EQ(be_get32(img.data() + OFF_C), 1u);
    ASSERT_EQ(srv.read(3, &img), 0); // the one before: A was 12
    EXPECT_EQ(be_get32(img.data() + OFF_A), 13u);
    EXPECT_EQ(be_get32(img.data() + OFF_C), 12u);

    // A field past the record: error 26, no row changes.
    prog bad;
    int b1 = bad.node(I_ASSIGNMENT, 0, bad.A(h), bad.I(0));
    int b2 = bad.node(I_ASSIGNMENT, 0, bad.fld(RECLEN - 2, K_INT, 0, h), bad.I(1));
    bad.chain({b1, b2});
    req ub(18);
    ub.b(b1);
    ASSERT_EQ(srv.sendobj(h, ub, 3, &bad.o), 0);
    EXPECT_EQ(srv.status(), 256 - 26);
    EXPECT_EQ(srv.scan(), (std::vector<int>{1, 6, 7, 8, 10, 3, 13, 6}));
}

TEST_F(Srv, SelectionsSendTheirColumns)
{
    int h = srv.h;
    prog s;
    int first = s.chain({s.C(h), s.A(h)});
    req r(23);
    r.b(first).b(0x80).b(0);
    ASSERT_EQ(srv.sendobj(h, r, 2, &s.o), 0);
    ASSERT_EQ(srv.status(), 0);
    std::vector<uint8_t> img;
    ASSERT_EQ(srv.read(0, &img, 8), 0);
    EXPECT_EQ(be_get32(img.data()), 1u);     // C
    EXPECT_EQ(be_get32(img.data() + 4), 1u); // A
    ASSERT_EQ(srv.read(2, &img, 8), 0);
    EXPECT_EQ(be_get32(img.data()), 1u);
    EXPECT_EQ(be_get32(img.data() + 4), 6u);
    ASSERT_EQ(srv.send(h, req(24).b(0)), 0);
    ASSERT_EQ(srv.status(), 0);
    ASSERT_EQ(srv.read(2, &img), 0);
    EXPECT_EQ(be_get32(img.data() + OFF_A), 7u);
}

TEST_F(Srv, BadObjectsAreRefused)
{
    int h = srv.h;
    struct {
        const char *id;
        int (*build)(prog &p, int h);
        int want; // status of the filter request, or of the first read
        bool atread;
    } cases[] = {
        {"field past the record",
         [](prog &p, int hd) { return p.op(EV_GT, p.fld(RECLEN, K_INT, 0, hd), p.I(1)); }, 256 - 26, true},
        {"no such table", [](prog &p, int) { return p.op(EV_GT, p.fld(0, K_INT, 0, 77), p.I(1)); }, 256 - 26,
         true},
        {"node beyond the object", [](prog &p, int) { return p.op(EV_GT, 900, p.I(1)); }, 256 - 26, false},
        {"two named keys",
         [](prog &p, int) {
             int part = p.node(0, 0, 1);
             return p.op(EV_AND, p.node(N_KEYTEST, 1, 2, 0, part), p.node(N_KEYTEST, 1, 2, 0, part));
         },
         256 - 5, false},
    };
    for (auto &c : cases) {
        prog p;
        int top = c.build(p, h);
        req r(13);
        r.w(top).b(0);
        ASSERT_EQ(srv.sendobj(h, r, 2, &p.o), 0);
        int st = srv.status();
        if (!c.atread) {
            EXPECT_EQ(st, c.want) << c.id;
            continue;
        }
        EXPECT_EQ(st, 1) << c.id;
        std::vector<uint8_t> img;
        EXPECT_EQ(srv.read(0, &img), c.want) << c.id;
        ASSERT_EQ(srv.send(h, req(17).b(1)), 0);
        ASSERT_EQ(srv.status(), 0);
    }
    EXPECT_EQ(srv.scan().size(), 8u);
}

} // namespace
