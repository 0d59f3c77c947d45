// Request interpreter and database dispatch: walks over the servers' state
// table, the readers, the decoders' refusals, object transfer and the
// open-table table.  Replies travel over a real pipe channel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "comm/chan.h"
#include "comm/drv.h"
#include "comm/rq.h"
#include "runtime/err.h"
#include "runtime/obj.h"
#include "runtime/val.h"

namespace {

constexpr int CH = 30;

using bytes = std::vector<uint8_t>;

// A channel whose reply side and request side are pipes the test holds.
struct PipeChan {
    int rep[2] = {-1, -1}; // server writes rep[1], test reads rep[0]
    int req[2] = {-1, -1}; // test writes req[1], server reads req[0]

    PipeChan()
    {
        EXPECT_EQ(inicom("t", nullptr), 0);
        EXPECT_EQ(rq_init(), 0);
        EXPECT_EQ(pipe(rep), 0);
        EXPECT_EQ(pipe(req), 0);
        fcntl(rep[0], F_SETFL, O_NONBLOCK);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        EXPECT_EQ(com_new(CH, com_key(20, 1), pool, XP_PIPE, rep[1], req[0], rep[1], req[0], 0, nullptr), CH);
    }
    ~PipeChan()
    {
        com_free(CH);
        for (int fd : {rep[0], rep[1], req[0], req[1]})
            close(fd);
    }
    bytes replies()
    {
        bytes out;
        uint8_t b[4096];
        ssize_t n;
        while ((n = read(rep[0], b, sizeof b)) > 0)
            out.insert(out.end(), b, b + n);
        return out;
    }
    void after(const bytes &b) { ASSERT_EQ(write(req[1], b.data(), b.size()), ssize_t(b.size())); }
};

// Slots that count their calls.
int calls[DRV_NSLOT];
int count_slot_n(rq_call *c, int n)
{
    calls[n]++;
    return c->code == 0xFF ? -20 : 0;
}
template <int N> int counted(rq_call *c) { return count_slot_n(c, N); }

template <int... N> void reg_counted(int kind, std::integer_sequence<int, N...>)
{
    rq_slot row[DRV_NSLOT] = {counted<N>...};
    drv_reg(kind, row);
}

class Dispatch : public ::testing::Test {
protected:
    PipeChan pc;
    void SetUp() override
    {
        memset(calls, 0, sizeof calls);
        reg_counted(2, std::make_integer_sequence<int, DRV_NSLOT>{});
    }
    int run(int handle, const bytes &data) { return drv_dispatch(CH, handle, data.data(), int(data.size())); }
};

TEST_F(Dispatch, WalkRules)
{
    struct Case {
        const char *id;
        bytes data;
        int result;
        bytes reply;
    } cases[] = {
        {"zero first byte", {2, 0, 3}, 0, {}},
        {"begin and commit", {2, 3, 4}, 0, {0, 0}},
        {"two groups", {2, 3, 0, 4}, 0, {0, 0}},
        {"unknown session code", {2, 0x40, 3}, 0, {0xE6}},
        {"end", {2, 8}, -1, {0}},
        {"end then begin", {2, 8, 3}, -1, {0}},
        {"end then a group", {2, 8, 0, 3}, -1, {0}},
        {"code 18 calls slot 0 silently", {2, 18, 3}, 0, {0}},
        {"driver kind 7", {7, 3}, 0, {0xE6}},
        {"table code on bad handle", {2, 5}, 0, {0xEC}},
    };
    for (const Case &c : cases) {
        memset(calls, 0, sizeof calls);
        int handle = std::string(c.id).find("table") != std::string::npos ? 9 : 0;
        EXPECT_EQ(run(handle, c.data), c.result) << c.id;
        EXPECT_EQ(pc.replies(), c.reply) << c.id;
    }
    memset(calls, 0, sizeof calls);
    run(0, {2, 8, 3});
    EXPECT_EQ(calls[DRV_END], 1);
    EXPECT_EQ(calls[DRV_BEGIN], 0); // begin never runs after the end
    run(0, {2, 18, 3});
    EXPECT_EQ(calls[DRV_SSTART], 1);
    EXPECT_EQ(calls[DRV_BEGIN], 1);
}

TEST_F(Dispatch, TableRequestsFallBackToTheTableFamily)
{
    tab_state t{};
    t.pool = kvg_newpool(nullptr, nullptr);
    int h = tab_newhdl(&t);
    ASSERT_GT(h, 0);
    // Lock then unlock then count (table codes 5, 6, 8): three replies, the
    // last with its long; session code 3 after a table code is a table
    // code 3 (rewrite) and its image would follow the frame, so stop there.
    EXPECT_EQ(run(h, {2, 5, 6, 8}), 0);
    EXPECT_EQ(pc.replies(), (bytes{0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(calls[DRV_LOCK] + calls[DRV_UNLOCK] + calls[DRV_COUNT], 3);
    // An unknown table code: 26, the rest of the frame dropped.
    EXPECT_EQ(run(h, {2, 0x60, 5}), 0);
    EXPECT_EQ(pc.replies(), bytes{0xE6});
    EXPECT_EQ(calls[DRV_LOCK], 1);
    // Close has no reply, also for a handle that does not exist.
    EXPECT_EQ(run(h, {2, 9}), 0);
    EXPECT_EQ(run(200, {2, 9}), 0);
    EXPECT_EQ(pc.replies(), bytes{});
    EXPECT_EQ(tab_freehdl(&t), 0);
    kvg_free(t.pool);
}

TEST_F(Dispatch, ReadRepliesAndStatusOnly)
{
    static tab_state t{};
    t.pool = kvg_newpool(nullptr, nullptr);
    int h = tab_newhdl(&t);
    ASSERT_GT(h, 0);
    uint8_t rec[3] = {'x', 'y', 'z'};
    t.rec = rec;
    t.reclen = 3;
    static int status;
    rq_slot row[DRV_NSLOT] = {};
    row[DRV_READ] = [](rq_call *c) {
        auto *q = static_cast<drv_rdreq *>(c->rec);
        q->res[0] = c->handle;
        q->nres = 1;
        return status;
    };
    drv_reg(2, row);
    auto read = [&](int mode) {
        bytes d = {2, 1, 0, 0, 0, uint8_t(mode >> 8), uint8_t(mode), 0, 0, 0, 0, 0, 2, 0, 0};
        return run(h, d);
    };
    status = 0;
    read(0);
    EXPECT_EQ(pc.replies(), (bytes{0, 'x', 'y', 'z', 0, 0, 0, 0}));
    read(RD_STATUS);
    EXPECT_EQ(pc.replies(), bytes{0}); // status only, whatever was handed back
    status = RS_END;
    read(0);
    EXPECT_EQ(pc.replies(), bytes{4});
    // A key length beyond the 500-byte field is refused.
    run(h, {2, 1, 0, 0, 0, 0, 5, 0x01, 0xF5});
    EXPECT_EQ(pc.replies(), bytes{0xE6});
    tab_freehdl(&t);
    kvg_free(t.pool);
}

// Readers, driven from a state whose stub runs the checks.
std::vector<long> seen;
int probe(rq_call *, rq_slot)
{
    char s[256];
    seen.push_back(rq_short());   // FF FE
    seen.push_back(rq_string(s)); // count 3 over "abcdef"
    seen.push_back(long(std::string(s) == "abc"));
    seen.push_back(rq_string(s)); // count 300: refused, consumed
    seen.push_back(rq_byte());    // the byte after it
    int32_t counts[RQ_NTAB];
    int largest;
    rq_counts(counts, &largest);
    seen.push_back(counts[0]);
    seen.push_back(largest);
    val_rec v{};
    seen.push_back(rq_value(&v)); // an empty value: its two header bytes
    seen.push_back(rq_byte());
    seen.push_back(rq_short()); // one byte left: 0, byte kept
    seen.push_back(rq_byte());
    return 0;
}

TEST(Readers, CursorDecoders)
{
    PipeChan pc;
    static const rq_state st[2] = {{nullptr, nullptr, 0, 0}, {nullptr, probe, 0, -1}};
    static const rq_trans tr[2] = {{-1, -1}, {1, 0}};
    rq_table t = {st, 2, tr, 2};
    rq_slot slots[2] = {rq_noop, rq_noop};
    bytes d = {1, 0xFF, 0xFE, 0, 8, 0, 3, 'a', 'b', 'c', 'd', 'e', 'f', 0x01, 0x2E, 0x01, 0x2C};
    d.insert(d.end(), 300, 'q');
    d.push_back(0x77);
    bytes sizes = {0, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40};
    d.insert(d.end(), sizes.begin(), sizes.end());
    d.insert(d.end(), {0, 0, 0x66});
    d.push_back(0x55);
    seen.clear();
    EXPECT_EQ(rq_exec(&t, slots, CH, 0, 0, d.data(), int(d.size())), 0);
    EXPECT_EQ(seen, (std::vector<long>{-2, 3, 1, -26, 0x77, 2, 40, 0, 0x66, 0, 0x55}));
}

// The requests as comm/dbproto.def writes them: each reachable by its code
// from its class's start state, and listed in comm/drv.h's table with the
// same code, state and slot name.
TEST(Protocol, DefinitionsTableAndDocumentationAgree)
{
    int n = 0;
    const drv_reqinfo *reqs = drv_reqs(&n);
    ASSERT_GT(n, 0);
    const rq_table *t = drv_table();
    std::ifstream f(KVL_SOURCE_DIR "/comm/drv.h");
    std::stringstream text;
    text << f.rdbuf();
    std::string doc = text.str();
    size_t tables = doc.find("//   table requests");
    ASSERT_NE(tables, std::string::npos);
    for (int i = 0; i < n; i++) {
        const drv_reqinfo &q = reqs[i];
        int start = q.table ? DRV_TSTART : DRV_SSTART;
        const rq_trans &e = t->trans[t->states[start].base + q.code];
        EXPECT_EQ(e.next, q.state) << q.name;
        EXPECT_EQ(e.check, start) << q.name;
        EXPECT_EQ(t->states[q.state].fallback, q.end ? -1 : start) << q.name;
        char line[64];
        std::snprintf(line, sizeof line, "//   %2d    %2d    DRV_%s ", q.code, q.state, q.name);
        size_t at = doc.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        EXPECT_EQ(at > tables, q.table) << line;
    }
}

TEST(Registry, KindsAndDefaults)
{
    rq_slot row[DRV_NSLOT] = {};
    EXPECT_EQ(drv_reg(7, row), 7);
    EXPECT_EQ(drv_reg(2, row), 2 * 50 + 49);
    EXPECT_EQ(drv_row(2)[DRV_UNLOCK], rq_noop);
}

TEST(Handles, FillFreeReuse)
{
    static tab_state t[TAB_MAXHDL + 1];
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    for (int i = 0; i < TAB_MAXHDL; i++) {
        t[i].pool = pool;
        ASSERT_EQ(tab_newhdl(&t[i]), i + 1);
    }
    t[TAB_MAXHDL].pool = pool;
    EXPECT_EQ(tab_newhdl(&t[TAB_MAXHDL]), -E_NFILES);
    EXPECT_EQ(tab_freehdl(&t[41]), 0);
    EXPECT_EQ(tab_freehdl(&t[41]), -E_NOTFOUND);
    EXPECT_EQ(tab_newhdl(&t[TAB_MAXHDL]), 42);
    EXPECT_EQ(tab_get(42), &t[TAB_MAXHDL]);
    kvg_unkeep(pool);
    EXPECT_EQ(tab_get(42), nullptr); // a pool no longer kept: not valid
    for (auto &x : t)
        tab_freehdl(&x);
    kvg_free(pool);
    // A table whose pool went away (a failed allocation frees it) is not
    // valid any more, and its handle is given again.
    static tab_state u{}, v{};
    u.pool = kvg_newpool(nullptr, nullptr);
    int h = tab_newhdl(&u);
    ASSERT_GT(h, 0);
    kvg_free(u.pool);
    EXPECT_EQ(tab_get(h), nullptr);
    v.pool = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(tab_newhdl(&v), h);
    tab_freehdl(&v);
    kvg_free(v.pool);
}

// ---- compiled objects across the channel

prg_obj *new_obj()
{
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    auto *o = static_cast<prg_obj *>(kvg_malloc(pool, sizeof(prg_obj)));
    memset(o, 0, sizeof *o);
    o->pool = pool;
    EXPECT_GE(prg_init(o), 0);
    return o;
}

// Sends obj's tables on the request pipe and receives them back.
int round_trip(PipeChan &pc, prg_obj *o, prg_obj **got, bool corrupt_link = false)
{
    uint8_t sizes[14];
    int largest;
    com_objcnt(o, sizes, &largest);
    std::vector<uint8_t> scratch(size_t(largest) + 1);
    // The receiving side reads from req[0]; the sending side writes req[1]:
    // a second channel on the same pipes.
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(
        com_new(31, com_key(21, 1), pool, XP_PIPE, pc.req[1], pc.rep[0], pc.req[1], pc.rep[0], 0, nullptr),
        31);
    if (corrupt_link)
        prg_exp(o, 1)->w[3] = 77;
    EXPECT_EQ(com_objsnd(31, sizes, o, scratch.data()), 0);
    com_free(31);
    static const int nominal[RQ_NTAB] = {12, 4, 20, 2, 1, 4, 16};
    int32_t counts[RQ_NTAB];
    for (int k = 0; k < RQ_NTAB; k++)
        counts[k] = ((sizes[2 * k] << 8) | sizes[2 * k + 1]) / nominal[k];
    *got = nullptr;
    return rq_objtab(CH, got, kvg_defpool(), counts, largest);
}

TEST(Objects, TransferAndChecks)
{
    PipeChan pc;
    prg_obj *o = new_obj();
    ASSERT_EQ(stfint(o, 1234), 1);
    ASSERT_GT(stfutf8(o, "hé"), 0);
    // The structural checks do not look at node kinds: any kind serves.
    constexpr int ANY = 1;
    ASSERT_EQ(addexp(o, ANY, 1, 0, 0, 0, 0), 1); // constant 1
    ASSERT_EQ(addexp(o, ANY, 1, 0, 0, 0, 1), 2); // next: node 1
    prg_obj *got = nullptr;
    ASSERT_EQ(round_trip(pc, o, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->t_exp.count, 2);
    EXPECT_EQ(prg_exp(got, 2)->w[5], 1);
    EXPECT_EQ(prg_int(got, 1), 1234);
    EXPECT_EQ(got->t_stu.count, o->t_stu.count);
    rq_objfree(got);

    // A node link outside the node table, and a next-chain that loops.
    EXPECT_EQ(round_trip(pc, o, &got, true), -E_BADARG);
    EXPECT_EQ(got, nullptr);
    prg_exp(o, 1)->w[3] = 0;
    prg_exp(o, 1)->w[5] = 2;
    EXPECT_EQ(round_trip(pc, o, &got), -E_BADARG);
    EXPECT_EQ(got, nullptr);
    // The channel stayed in step: nothing is left on it.
    uint8_t b;
    fcntl(pc.req[0], F_SETFL, O_NONBLOCK);
    EXPECT_LT(read(pc.req[0], &b, 1), 1);
    kvg_free(o->pool);
}

} // namespace

namespace {

int read_calls = 0;
int fill_read(rq_call *c)
{
    read_calls++;
    memset(c->buf, 'q', size_t(c->n));
    return c->n;
}

// One state with the read stub, reached by code 1.
struct ReadMachine {
    rq_state st[2] = {{nullptr, nullptr, 0, 0}, {nullptr, rqs_read, 0, -1}};
    rq_trans tr[2] = {{-1, -1}, {1, 0}};
    rq_table t = {st, 2, tr, 2};
    rq_slot slots[2] = {rq_noop, fill_read};
    int run(int32_t n)
    {
        uint8_t d[5] = {1, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        return rq_exec(&t, slots, CH, 0, 0, d, 5);
    }
};

TEST(Stubs, ReadSizesMemoryAndTiming)
{
    PipeChan pc;
    ReadMachine m;
    read_calls = 0;
    m.run(3);
    EXPECT_EQ(pc.replies(), (bytes{0, 0, 0, 0, 3, 'q', 'q', 'q'}));
    // Sizes from the peer outside 0..32767 are refused without a call.
    m.run(-1);
    m.run(RQ_READMAX + 1);
    EXPECT_EQ(pc.replies(), (bytes{0xE6, 0xE6}));
    EXPECT_EQ(read_calls, 1);
    // A reply buffer that cannot grow: the memory error, no call.
    kvg_failat(1);
    m.run(20000);
    kvg_failat(0);
    EXPECT_EQ(pc.replies(), bytes{256 - E_NOMEM});
    EXPECT_EQ(read_calls, 1);

    // The timing trace: one line per walk, the total growing.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    com_settrf(f);
    m.run(1);
    m.run(1);
    com_settrf(nullptr);
    rewind(f);
    char line[2][80] = {};
    ASSERT_NE(fgets(line[0], sizeof line[0], f), nullptr);
    ASSERT_NE(fgets(line[1], sizeof line[1], f), nullptr);
    fclose(f);
    int a, b;
    EXPECT_EQ(sscanf(line[0], "Requete : %d, Total : %d\n", &a, &b), 2) << line[0];
    EXPECT_EQ(sscanf(line[1], "Requete : %d, Total : %d\n", &a, &b), 2) << line[1];
    pc.replies();
}

} // namespace

namespace {

int keep_nothing(rq_call *c)
{
    kvg_free(static_cast<drv_open *>(c->rec)->pool);
    return 5;
}

// Every memory failure of an open request is answered with the memory
// error, and the records after the frame are consumed all the same.
TEST(OpenRequest, MemoryFaultsKeepTheChannelInStep)
{
    PipeChan pc;
    rq_slot row[DRV_NSLOT] = {};
    row[DRV_OPEN] = keep_nothing;
    drv_reg(4, row);
    bytes d = {4, 2, 0x10, 0, 3, 0, 1, 'T', 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 0, 0, 0, 72};
    bytes after(2 * 36 + 96, 0);
    // Two texts: the second grows the list, a growth that fails keeps the pool.
    after.insert(after.end(), {0, 2, 0, 4, 0, 2, 'h', 'i', 0, 3, 0, 1, 'j'});
    fcntl(pc.req[0], F_SETFL, fcntl(pc.req[0], F_GETFL) | O_NONBLOCK);
    uint64_t used = kvg_used();
    for (long n = 1;; n++) {
        ASSERT_LT(n, 50);
        pc.after(after);
        kvg_failat(n);
        drv_dispatch(CH, 0, d.data(), int(d.size()));
        kvg_failat(0);
        bytes rep = pc.replies();
        uint8_t left;
        EXPECT_LT(read(pc.req[0], &left, 1), 1) << n; // nothing left behind
        EXPECT_EQ(kvg_used(), used) << n;             // the request's pool is gone
        if (rep == bytes{0, 5})
            break;
        EXPECT_EQ(rep, bytes{256 - E_NOMEM}) << n;
    }
}

} // namespace

namespace {

// A text list with a string beyond 255 characters is refused whole and the
// channel stays in step for the next request.
TEST(TextLists, LongStringRefusedChannelInStep)
{
    PipeChan pc;
    static int runs = 0;
    rq_slot row[DRV_NSLOT] = {};
    row[DRV_EXECSQL] = [](rq_call *c) {
        runs++;
        return static_cast<drv_sqlreq *>(c->rec)->ntext;
    };
    drv_reg(5, row);
    bytes list = {0, 2, 0, 5, 0, 3, 'a', 'b', 'c', 0x01, 0x2E, 0x01, 0x2C};
    list.insert(list.end(), 300, 'x');
    pc.after(list);
    bytes d = {5, 13};
    drv_dispatch(CH, 0, d.data(), 2);
    EXPECT_EQ(pc.replies(), bytes{0xE6});
    EXPECT_EQ(runs, 0);
    pc.after({0, 1, 0, 3, 0, 1, 'z'});
    drv_dispatch(CH, 0, d.data(), 2);
    EXPECT_EQ(pc.replies(), bytes{1});
    EXPECT_EQ(runs, 1);
}

} // namespace

namespace {

// SQL requests: their record outlives a failed allocation of the texts'
// pool, every failure is answered and nothing of the pool stays behind.
TEST(SqlRequest, MemoryFaultsAnsweredNothingKept)
{
    PipeChan pc;
    rq_slot row[DRV_NSLOT] = {};
    row[DRV_EXECSQL] = [](rq_call *c) { return static_cast<drv_sqlreq *>(c->rec)->ntext; };
    row[DRV_SQLSTMT] = [](rq_call *c) {
        auto *q = static_cast<drv_sqlreq *>(c->rec);
        q->result[0] = 0x1234;
        return 1;
    };
    drv_reg(5, row);
    bytes list = {0, 2, 0, 5, 0, 3, 'a', 'b', 'c', 0, 3, 0, 1, 'z'};
    fcntl(pc.req[0], F_SETFL, fcntl(pc.req[0], F_GETFL) | O_NONBLOCK);
    struct Case {
        uint8_t code;
        bytes done;
    } cases[] = {{13, {2}}, {16, {0, 0, 1, 0x12, 0x34}}};
    uint64_t used = kvg_used();
    for (const Case &k : cases) {
        bytes d = {5, k.code};
        for (long n = 1;; n++) {
            ASSERT_LT(n, 20);
            pc.after(list);
            kvg_failat(n);
            drv_dispatch(CH, 0, d.data(), 2);
            kvg_failat(0);
            bytes rep = pc.replies();
            uint8_t left;
            EXPECT_LT(read(pc.req[0], &left, 1), 1) << n;
            EXPECT_EQ(kvg_used(), used) << int(k.code) << " " << n;
            if (rep == k.done)
                break;
            EXPECT_EQ(rep, bytes{256 - E_NOMEM}) << int(k.code) << " " << n;
        }
    }
}

// Table requests that carry an object: a slot whose allocation in the
// table's pool fails frees that pool, the received object with it; the
// decoder answers the failure without touching the object again.  A slot
// that succeeds leaves the table's pool as it was (the object is freed).
int fail_in_table(rq_call *c)
{
    kvg_failat(1);
    void *b = kvg_malloc(tab_get(c->handle)->pool, 64);
    kvg_failat(0);
    return b ? 0 : -errlast();
}

TEST(ObjectRequests, SlotFailureFreesTheTableAndTheObject)
{
    PipeChan pc;
    fcntl(pc.req[0], F_SETFL, fcntl(pc.req[0], F_GETFL) | O_NONBLOCK);
    prg_obj *o = new_obj();
    ASSERT_EQ(stfint(o, 7), 1);
    uint8_t sz[14];
    int largest;
    com_objcnt(o, sz, &largest);
    bytes sizes(sz, sz + 14);
    // The object's tables, as a peer sends them after the frame.
    auto send_obj = [&] {
        std::vector<uint8_t> scratch(size_t(largest) + 1);
        pool_hdl cp = kvg_newpool(nullptr, nullptr);
        ASSERT_EQ(
            com_new(31, com_key(21, 1), cp, XP_PIPE, pc.req[1], pc.rep[0], pc.req[1], pc.rep[0], 0, nullptr),
            31);
        ASSERT_EQ(com_objsnd(31, sz, o, scratch.data()), 0);
        com_free(31);
    };
    struct Case {
        const char *id;
        uint8_t code;
        bytes before, after; // frame bytes around the seven sizes
        bytes ok;            // reply of a slot that succeeds
    } cases[] = {
        {"define a key", 12, {}, {0, 0}, {0}},
        {"set a filter", 13, {}, {0, 0, 0}, {0}},
        {"link", 15, {0}, {}, {0}},
        {"rewrite a selection", 18, {0}, {}, {0, 0, 0, 0, 0}},
        {"create an index", 20, {0, 0, 0, 0}, {}, {0}},
        {"create a selection", 23, {}, {0, 0, 0}, {0}},
        {"drop an index", 25, {0, 0}, {}, {0}},
        {"alter a table", 31, {0, 0}, {}, {0}},
    };
    for (const Case &k : cases) {
        for (bool fail : {false, true}) {
            pool_hdl pool = kvg_newpool(nullptr, nullptr);
            auto *t = static_cast<tab_state *>(kvg_malloc(pool, sizeof(tab_state)));
            ASSERT_NE(t, nullptr);
            t->pool = pool;
            int h = tab_newhdl(t);
            ASSERT_GT(h, 0);
            uint64_t before = kvg_poolsize(pool);
            rq_slot row[DRV_NSLOT];
            for (rq_slot &s : row)
                s = fail ? fail_in_table : rq_noop;
            drv_reg(3, row);
            bytes d = {3, k.code};
            d.insert(d.end(), k.before.begin(), k.before.end());
            d.insert(d.end(), sizes.begin(), sizes.end());
            d.insert(d.end(), k.after.begin(), k.after.end());
            send_obj();
            drv_dispatch(CH, h, d.data(), int(d.size()));
            EXPECT_EQ(pc.replies(), fail ? bytes{256 - E_NOMEM} : k.ok) << k.id;
            uint8_t left;
            EXPECT_LT(read(pc.req[0], &left, 1), 1) << k.id;
            if (fail) {
                EXPECT_EQ(tab_get(h), nullptr) << k.id;
                EXPECT_EQ(kvg_index(pool), 0) << k.id;
            } else {
                EXPECT_EQ(kvg_poolsize(pool), before) << k.id;
                tab_freehdl(t);
                kvg_free(pool);
            }
        }
    }
    kvg_free(o->pool);
}

} // namespace
