// Remote file service client against byte transcripts (a channel over two
// pipes whose far ends the test holds), and the transfer forms of objects
// and archive headers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"
#include "comm/rfs.h"
#include "comm/rfssrv.h"
#include "comm/tests/obj_same.h"
#include "comm/xport.h"
#include "runtime/be.h"
#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/qtx.h"
#include "runtime/tests/qtx_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Shared by the whole process and never set back to zero. The handler that raises it is installed
// in the constructor of Wire, so the check for 0 at the end of RequestsAndReplies covers every
// channel used up to then.
int hangups;

// A channel whose requests the test reads and whose replies it writes: the
// client's request-out and reply-in ends and, on the same channel, the
// server's request-in and reply-out ends.
struct Wire {
    static constexpr int CH = 40;
    int req[2] = {-1, -1}, rep[2] = {-1, -1};

    Wire()
    {
        // A function static, because one test builds a Wire per row: inicom and the hangup handler
        // are set up once per process, in that order, and later constructors skip both.
        static bool init = (inicom("test", nullptr), com_sethup([] { hangups++; }), true);
        (void)init;
        EXPECT_EQ(pipe(req), 0);
        EXPECT_EQ(pipe(rep), 0);
        // sent() reads until the pipe is empty. The write end stays open, so there is no end of
        // file to stop it; without O_NONBLOCK its last read would wait forever.
        fcntl(req[0], F_SETFL, O_NONBLOCK);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        // The descriptors alternate write end and read end: rep[1] and rep[0] for replies, then
        // req[1] and req[0] for requests. com_new must hand back the number asked for, since the
        // tests address the channel by CH.
        EXPECT_EQ(
            com_new(CH, com_key(RFS_KIND, 9), pool, XP_PIPE, rep[1], rep[0], req[1], req[0], 0, nullptr), CH);
        clrerr();
    }
    ~Wire()
    {
        // The channel goes before its descriptors are closed, and number 40 is free again for the
        // next Wire.
        com_free(CH);
        for (int fd : {req[0], req[1], rep[0], rep[1]})
            close(fd);
    }
    // Called before the client call it answers: both ends run in one thread, so the call would
    // otherwise block reading an empty pipe. The pipe's buffer must hold the whole reply. An empty
    // reply writes 0 bytes, which passes the check.
    void reply(const bytes &b) { ASSERT_EQ(write(rep[1], b.data(), b.size()), ssize_t(b.size())); }
    // Everything the client has sent so far.
    bytes sent()
    {
        // Reading also drains the pipe, so a second call returns just what was sent since the
        // first. Tests use this to discard requests they don't want to count.
        bytes out;
        uint8_t buf[4096];
        for (ssize_t n; (n = read(req[0], buf, sizeof buf)) > 0;)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
    // Bytes still unread on the reply side (the client must leave none).
    int unread()
    {
        // Non-blocking for this one read, so an empty pipe gives -1, reported as 0. The flag
        // belongs to the pipe end the client reads too, hence the return to blocking mode
        // afterwards. At most 256 bytes are taken and counted, enough to tell none from some.
        fcntl(rep[0], F_SETFL, O_NONBLOCK);
        uint8_t b[256];
        ssize_t n = read(rep[0], b, sizeof b);
        fcntl(rep[0], F_SETFL, 0);
        return n < 0 ? 0 : int(n);
    }
};

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes str(const std::string &s) { return bytes(s.begin(), s.end()); }

std::string errname() { return err_get().name; }

} // namespace

// One row per operation: what the client sends for a call and what it makes
// of the canned reply.
TEST(RfsWire, RequestsAndReplies)
{
    // Results are compared in the order of a real exchange: return value, then request bytes, then
    // leftovers. In the initialisers the canned reply stands before the expected request.
    struct Row {
        const char *id;
        std::function<int(int)> call;
        bytes reply, request;
        int result;
    };
    // Filled through the capturing lambdas of stat, tell, resolve and read. The first three are
    // checked after the loop, once their rows have run.
    int32_t stat_out = 0;
    int64_t pos = 0;
    char text[256];
    char data[8] = {};
    // A request is a handle byte (0 when no file is involved), a two-byte length, a code and its
    // arguments, high byte first. A text carries two counts, the outer one including the inner.
    // For fopen the path of 13 characters gives 0x0F, 0x0D and takes 17 bytes, the mode takes 5,
    // and with the code that makes 23, or 0x17. Data of a write follows outside that length.
    const Row rows[] = {
        {"fopen",
         [](int ch) { return rfs_fopen(ch, "/tmp/kvt/data", "w"); },
         {3},
         cat({{0, 0, 0x17, 2, 0, 0x0F, 0, 0x0D}, str("/tmp/kvt/data"), {0, 3, 0, 1, 'w'}}),
         3},
        {"open",
         [](int ch) { return rfs_open(ch, "F.x", 0x241, 0644); },
         {4},
         cat({{0, 0, 0x10, 3, 0, 5, 0, 3}, str("F.x"), {0, 0, 2, 0x41, 0, 0, 1, 0xA4}}),
         4},
        {"popen",
         [](int ch) { return rfs_popen(ch, "ls", "r"); },
         {5},
         cat({{0, 0, 0x0C, 4, 0, 4, 0, 2}, str("ls"), {0, 3, 0, 1, 'r'}}),
         5},
        {"setdir",
         [](int ch) { return rfs_setdir(ch, "DEMO"); },
         {0},
         cat({{0, 0, 9, 1, 0, 6, 0, 4}, str("DEMO")}),
         0},
        {"access",
         [](int ch) { return rfs_access(ch, 4, "DEMO"); },
         {0},
         cat({{0, 0, 0x0A, 9, 4, 0, 6, 0, 4}, str("DEMO")}),
         0},
        {"unlink", [](int ch) { return rfs_unlink(ch, "a"); }, {0}, {0, 0, 6, 10, 0, 3, 0, 1, 'a'}, 0},
        {"kill", [](int ch) { return rfs_kill(ch, 123, 15); }, {0}, {0, 0, 6, 15, 15, 0, 0, 0, 123}, 0},
        {"qtxini",
         [](int ch) { return rfs_qtxini(ch, "archive", "A"); },
         {7},
         cat({{0, 0, 0x11, 16, 0, 9, 0, 7}, str("archive"), {0, 3, 0, 1, 'A'}}),
         7},
        {"stat",
         [&](int ch) { return rfs_stat(ch, 8, "x", &stat_out); },
         {0, 0, 0, 0x10, 0},
         {0, 0, 7, 7, 8, 0, 3, 0, 1, 'x'},
         0},
        {"resolve",
         [&](int ch) { return rfs_resolve(ch, "x", text); },
         cat({{1, 4}, str("/a/x")}),
         {0, 0, 6, 8, 0, 3, 0, 1, 'x'},
         1},
        {"close", [](int ch) { return rfs_close(ch, 3); }, {0}, {3, 0, 1, 1}, 0},
        {"flush", [](int ch) { return rfs_flush(ch, 3); }, {0}, {3, 0, 1, 2}, 0},
        {"eof", [](int ch) { return rfs_eof(ch, 3); }, {1}, {3, 0, 1, 3}, 1},
        {"tell", [&](int ch) { return rfs_tell(ch, 3, &pos); }, {0, 0x80, 0, 0, 1}, {3, 0, 1, 4}, 0},
        {"read",
         [&](int ch) { return rfs_read(ch, 3, 8, data); },
         cat({{0, 0, 0, 0, 3}, str("abc")}),
         {3, 0, 5, 5, 0, 0, 0, 8},
         3},
        {"read at end",
         [&](int ch) { return rfs_read(ch, 3, 8, data); },
         {0, 0, 0, 0, 0},
         {3, 0, 5, 5, 0, 0, 0, 8},
         0},
        {"write none", [](int ch) { return rfs_write(ch, 3, "", 0); }, {0}, {3, 0, 5, 8, 0, 0, 0, 0}, 0},
        {"write",
         [](int ch) { return rfs_write(ch, 3, "xyz", 3); },
         {0},
         cat({{3, 0, 5, 8, 0, 0, 0, 3}, str("xyz")}),
         0},
        {"seek",
         [](int ch) { return rfs_seek(ch, 3, 1, -2); },
         {0},
         {3, 0, 6, 12, 1, 0xFF, 0xFF, 0xFF, 0xFE},
         0},
        {"lock",
         [](int ch) { return rfs_lock(ch, 3, 2, 18, 36); },
         {1},
         {3, 0, 0x0A, 13, 2, 0, 0, 0, 18, 0, 0, 0, 36},
         1},
        {"qtxfind",
         [](int ch) { return rfs_qtxfind(ch, 7, "MENU"); },
         {1},
         cat({{7, 0, 9, 15, 0, 6, 0, 4}, str("MENU")}),
         1},
        {"qtxname",
         [](int ch) { return rfs_qtxname(ch, 7, "MENU"); },
         {0},
         cat({{7, 0, 9, 17, 0, 6, 0, 4}, str("MENU")}),
         0},
        {"qtxindex", [](int ch) { return rfs_qtxindex(ch, 7); }, {0}, {7, 0, 1, 18}, 0},
        {"quit", [](int ch) { return rfs_quit(ch); }, {}, {0, 0, 1, 5}, 0},
    };
    // A new channel per row, so bytes left over by one operation can't be taken for the reply of
    // the next and a failure stays with its own row.
    for (const Row &r : rows) {
        Wire w;
        w.reply(r.reply);
        EXPECT_EQ(r.call(Wire::CH), r.result) << r.id << " " << errname();
        EXPECT_EQ(w.sent(), r.request) << r.id;
        EXPECT_EQ(w.unread(), 0) << r.id;
    }
    EXPECT_EQ(stat_out, 0x1000);
    EXPECT_STREQ(text, "/a/x");
    // The reply holds 0x80000001 in four bytes; widening it as a signed number would give a
    // negative position.
    EXPECT_EQ(pos, 0x80000001LL);
    EXPECT_EQ(hangups, 0);
}

TEST(RfsWire, ErrorStatusFetchesTheServerText)
{
    Wire w;
    // A status byte above 127 is a negative result: 0xEB is 235, and 235 - 256 = -21. The client
    // then asks for the text with code 6, answered here by status 0, length 9 and the nine
    // characters, which replace the name given in the call.
    w.reply(cat({{0xEB}, {0, 9}, str("/x/y/data")}));
    EXPECT_EQ(rfs_fopen(Wire::CH, "y.data", "r"), -21);
    EXPECT_EQ(errname(), "/x/y/data");
    bytes s = w.sent();
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(bytes(s.end() - 4, s.end()), (bytes{0, 0, 1, 6}));

    // The text request failing in turn leaves the text empty.
    clrerr();
    // The first byte answers the close, the second the text request that follows it. The result
    // remains that of the close, 230 - 256 = -26.
    w.reply({0xE6, 0xE6});
    EXPECT_EQ(rfs_close(Wire::CH, 3), -26);
    EXPECT_EQ(errname(), "");

    // The stat reply is always 5 bytes; its error comes without a text.
    clrerr();
    // Discards the close and text requests, so that the size checked below is that of the stat
    // alone: 3 bytes of header, code, mode, and 8 for "gone" with its counts, 13 in all.
    w.sent();
    // A value the reply doesn't contain, to show that a failed stat leaves the caller's variable
    // alone.
    int32_t v = 7;
    w.reply({0xEC, 0, 0, 0, 0});
    EXPECT_EQ(rfs_stat(Wire::CH, 8, "gone", &v), -20);
    EXPECT_EQ(errname(), "gone");
    EXPECT_EQ(v, 7);
    EXPECT_EQ(w.sent().size(), 13u); // the stat request alone
    EXPECT_EQ(w.unread(), 0);
}

TEST(RfsWire, OverlongCountOfAReadIsDroppedAndRefused)
{
    Wire w;
    char buf[5] = {'.', '.', '.', '.', '#'};
    // The server announces 10 bytes where 4 were asked for; the last 0 is the reply to the later
    // flush. All ten must be consumed: stopping after four would make the flush take the character
    // '4' for its status.
    w.reply(cat({{0, 0, 0, 0, 10}, str("0123456789"), {0}}));
    EXPECT_EQ(rfs_read(Wire::CH, 3, 4, buf), -E_VALUE);
    EXPECT_EQ(errname(), "rfs_read");
    EXPECT_EQ(buf[4], '#');               // nothing beyond the 4 bytes asked for
    EXPECT_EQ(rfs_flush(Wire::CH, 3), 0); // the channel is still in step
    EXPECT_EQ(w.unread(), 0);
}

TEST(RfsWire, RefusedRequestsSendNothing)
{
    Wire w;
    std::string long_path(300, 'p');
    // Fills the request to the last byte: 1 for the code, 4 for the counts of the path, 5 for the
    // mode with its counts. The frame sent is 3 bytes longer, as its header isn't part of the
    // limit.
    std::string just_fits(RFS_REQMAX - 1 - 4 - 5, 'q'); // code, path, mode "r"
    std::string one_more = just_fits + "q";
    std::string wide(130, '\xE9'); // 2 bytes each in UTF-8
    // Each row breaks a limit of the wire form or of the call. A handle travels in one byte, where
    // 256 would turn into 0; offsets and lengths travel in four, so 1 << 32 doesn't fit and 1 <<
    // 31 is one past the largest signed value. A pid of 0 or -1 would signal a process group or
    // every process allowed, not one process.
    struct {
        const char *id;
        std::function<int()> call;
        int err;
        const char *name;
    } rows[] = {
        {"long path", [&] { return rfs_fopen(Wire::CH, long_path.c_str(), "r"); }, E_VALUE, "rfs_fopen"},
        {"one byte over", [&] { return rfs_fopen(Wire::CH, one_more.c_str(), "r"); }, E_VALUE, "rfs_fopen"},
        {"wide text", [&] { return rfs_unlink(Wire::CH, wide.c_str()); }, E_VALUE, "rfs_unlink"},
        {"long command", [&] { return rfs_popen(Wire::CH, long_path.c_str(), "r"); }, E_VALUE, "rfs_popen"},
        {"pid 0", [] { return rfs_kill(Wire::CH, 0, 15); }, E_BADARG, "rfs_kill"},
        {"pid -1", [] { return rfs_kill(Wire::CH, -1, 9); }, E_BADARG, "rfs_kill"},
        {"handle 0", [] { return rfs_close(Wire::CH, 0); }, E_BADARG, "rfs_close"},
        {"handle 256", [] { return rfs_eof(Wire::CH, 256); }, E_BADARG, "rfs_eof"},
        {"far seek", [] { return rfs_seek(Wire::CH, 3, 0, int64_t(1) << 32); }, E_VALUE, "rfs_seek"},
        {"long lock", [] { return rfs_lock(Wire::CH, 3, 1, 0, int64_t(1) << 31); }, E_VALUE, "rfs_lock"},
    };
    // One channel serves all rows because nothing may reach it. The error is cleared each time, so
    // the name found comes from this call and not from the row before.
    for (auto &r : rows) {
        clrerr();
        EXPECT_EQ(r.call(), -r.err) << r.id;
        EXPECT_EQ(errname(), r.name) << r.id;
        EXPECT_TRUE(w.sent().empty()) << r.id;
    }
    w.reply({2});
    EXPECT_EQ(rfs_fopen(Wire::CH, just_fits.c_str(), "r"), 2);
    EXPECT_EQ(w.sent().size(), size_t(3 + RFS_REQMAX));
}

TEST(RfsWire, LargeWritesGoInRequestsTheServerAccepts)
{
    Wire w;
    std::vector<char> big(RFS_IOMAX + 10, 'b');
    // One status per request, both queued ahead. The client splits the data into 32767 bytes
    // (0x7FFF) and the remaining 10, and reports a single result for the two.
    w.reply({0, 0});
    // The pipe holds the whole transcript: 2 frames of 8 bytes and the data.
    EXPECT_EQ(rfs_write(Wire::CH, 3, big.data(), int(big.size())), 0);
    bytes s = w.sent();
    ASSERT_EQ(s.size(), big.size() + 16);
    EXPECT_EQ(bytes(s.begin(), s.begin() + 8), (bytes{3, 0, 5, 8, 0, 0, 0x7F, 0xFF}));
    EXPECT_EQ(bytes(s.begin() + 8 + RFS_IOMAX, s.begin() + 16 + RFS_IOMAX), (bytes{3, 0, 5, 8, 0, 0, 0, 10}));
}

// ---------------------------------------------------------------- transfer forms

namespace {

// A channel that talks to itself: the server side's replies are the client
// side's input.
struct Loop {
    static constexpr int CH = 41;
    int p[2] = {-1, -1};
    Loop()
    {
        static bool init = (inicom("test", nullptr), true);
        (void)init;
        EXPECT_EQ(pipe(p), 0);
        // Sender and receiver share one thread, so a whole object must fit in the pipe before
        // anything reads it; 1 MiB is requested in place of the default size.
        fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        EXPECT_EQ(com_new(CH, com_key(RFS_KIND, 10), pool, XP_PIPE, p[1], p[0], p[1], p[0], 0, nullptr), CH);
    }
    ~Loop()
    {
        com_free(CH);
        close(p[0]);
        close(p[1]);
    }
};

class RfsObj : public qtxtest::QtxEnv {
protected:
    // A process with something in every table.
    static void rich(prg_obj &p)
    {
        // Comes first because it sets up the record, which callers pass in undeclared state; the
        // calls after it add to its tables.
        make(p, 5);
        dec_num d{};
        strdcb(&d, "-4217.5");
        stfdcb(&p, &d);
        stfutf8(&p, "texte");
        cla_ent c{3, 1};
        addcla(&p, &c);
        cid_ent r{1, 1, {}};
        addcid(&p, &r);
        addlab(&p, 9, 1);
    }
};

} // namespace

TEST_F(RfsObj, TransferredObjectEqualsTheLocalLoad)
{
    int s = open_slot();
    prg_obj p;
    rich(p);
    ASSERT_EQ(publish(s, "MENU", p), 0) << errname();
    prg_free(&p);

    prg_obj local;
    fresh(local);
    ASSERT_EQ(qtx_load(s, "MENU", &local), 0) << errname();

    // The served copy is loaded by the server's own function and crosses the channel, then is
    // compared with the direct load, so both the load and the transfer have to preserve every
    // table compared.
    Loop l;
    prg_obj served;
    fresh(served);
    ASSERT_EQ(fsq_qtxload(s, "MENU", &served), 0);
    ASSERT_EQ(com_objsend(Loop::CH, &served), 0);
    // A null pointer asks com_objrcv to provide the record itself, in the given pool. That is why
    // got is released with the pool at the end, while the caller's own record goes through
    // prg_free.
    prg_obj *got = nullptr;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    ASSERT_EQ(com_objrcv(Loop::CH, &got, pool), 0) << errname();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->pool, pool);
    rfstest::expect_same_object(local, *got);

    // Into a record the caller gives.
    ASSERT_EQ(com_objsend(Loop::CH, &served), 0);
    prg_obj mine;
    fresh(mine);
    prg_obj *into = &mine;
    ASSERT_EQ(com_objrcv(Loop::CH, &into, mine.pool), 0);
    EXPECT_EQ(into, &mine);
    rfstest::expect_same_object(local, mine);
    prg_free(&local);
    prg_free(&served);
    prg_free(&mine);
    kvg_free(pool);
}

TEST_F(RfsObj, BadSizesAreRefusedWithoutLosingStep)
{
    Loop l;
    // exp size beyond 65535 elements, int size not a multiple of 4: both
    // refused; the announced bytes of the sound tables are still consumed.
    struct {
        const char *id;
        uint32_t sizes[11];
        int err;
    } rows[] = {
        {"too many nodes", {12 * 70000u, 8}, E_VALUE},
        {"odd size", {24, 7}, E_VALUE},
        {"string table unterminated", {0, 0, 0, 4}, E_FORMAT},
    };
    for (auto &r : rows) {
        // Eleven four-byte sizes, high byte first, make up the 44 bytes. body adds up the sizes
        // below 100000: 8 for the first row, as its 840000 is sent separately, then 24 + 7 = 31
        // and 4.
        bytes form(44);
        uint32_t body = 0;
        for (int i = 0; i < 11; i++) {
            be_put32(form.data() + 4 * i, r.sizes[i]);
            if (r.sizes[i] < 100000)
                body += r.sizes[i];
        }
        form.insert(form.end(), {0, 't', 0, 1, 1, 'X'});
        // The filler has no zero byte, which leaves the string table of the third row without an
        // end. The 0x5A behind it is the marker that must be the next byte read after the refusal.
        bytes tail(body, 0x41);
        tail.push_back(0x5A);
        // A refused size's bytes are dropped too: only send what fits the pipe.
        uint32_t dropped = r.sizes[0] >= 100000 ? r.sizes[0] : 0;
        com_snd(Loop::CH, form.data(), int(form.size()));
        pid_t pid = 0;
        if (dropped) {
            // A child writes the large table while the parent is receiving, so neither depends on
            // the pipe holding it all. The sizes were sent before the fork and therefore arrive
            // first. The child leaves by _exit, which skips the parent's test teardown and exit
            // handlers.
            pid = fork();
            if (pid == 0) {
                bytes zeros(65536, 0);
                for (uint32_t left = dropped; left > 0;) {
                    uint32_t n = left > zeros.size() ? uint32_t(zeros.size()) : left;
                    if (write(l.p[1], zeros.data(), n) != ssize_t(n))
                        _exit(1);
                    left -= n;
                }
                if (write(l.p[1], tail.data(), tail.size()) != ssize_t(tail.size()))
                    _exit(1);
                _exit(0);
            }
        } else {
            com_snd(Loop::CH, tail.data(), int(tail.size()));
        }
        prg_obj *got = nullptr;
        pool_hdl pool = kvg_newpool(nullptr, nullptr);
        clrerr();
        EXPECT_EQ(com_objrcv(Loop::CH, &got, pool), -r.err) << r.id;
        EXPECT_EQ(got, nullptr) << r.id;
        uint8_t next = 0;
        // Reading 0x41 or 0 here instead would mean that some announced bytes were still in the
        // pipe.
        EXPECT_EQ(com_rcv(Loop::CH, &next, 1), 0);
        EXPECT_EQ(next, 0x5A) << r.id;
        if (pid > 0) {
            int st;
            waitpid(pid, &st, 0);
            EXPECT_EQ(st, 0);
        }
        kvg_free(pool);
    }
}

TEST_F(RfsObj, ArchiveHeaderTravelsWhole)
{
    // Zeroed at the start because the final memcmp compares unused text tails as well. The
    // receiving record is left unset, so the transfer itself has to fill them.
    qtx_hdr h{};
    h.nlines = 2;
    h.version[0] = 1;
    h.version[1] = -1;
    h.version[3] = 300;
    h.format = 11;
    h.entry = 7;
    h.kind = 't';
    h.subkind = 0xC1; // sign-extended on the way, the low byte kept
    strcpy(h.tag, "TAG1");
    strcpy(h.text, "texte d'en-tete");
    strcpy(h.name, "MENU");
    h.newer = 0x100;
    h.older = 0x0A0A0A0A;
    // A different value per slot makes a swap visible. The three named slots are set after this
    // loop, which would otherwise overwrite them.
    for (int k = 0; k < QTX_ADDRS; k++)
        h.a[k] = uint32_t(k * 0x01010101);
    h.a[QTX_OWNER] = 1000;
    h.a[QTX_SIZE] = 4096;
    h.a[QTX_TIME] = 0xF0000000u;
    Loop l;
    ASSERT_EQ(com_infosend(Loop::CH, &h), 0);
    qtx_hdr g;
    ASSERT_EQ(rfs_objinfo(Loop::CH, &g), 0);
    EXPECT_EQ(memcmp(&h, &g, sizeof h), 0);
}

TEST_F(RfsObj, ArchiveCacheKeepsEachFolderApart)
{
    mkdir((root + "/vol/OTHER").c_str(), 0755);
    std::ofstream(root + "/vol/OTHER/.users");
    // The cache is global: entries left by another test would name handles that don't belong to
    // this one. It is cleared again at the end for the same reason.
    memset(rfs_qtxcache, 0, sizeof rfs_qtxcache);
    path_desc a, b;
    path_parse(&a, "DEMO.archive");
    path_parse(&b, "OTHER.archive");
    int cha = -1, chb = -1;
    int ha = rfs_qtxopen(&a, &cha);
    int hb = rfs_qtxopen(&b, &chb);
    EXPECT_GT(ha, 0);
    EXPECT_GT(hb, 0);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(cha, 0);
    EXPECT_STREQ(qtx_tab[hb].dfold, "OTHER");
    EXPECT_EQ(rfs_qtxopen(&a, &cha), ha); // from the cache: no new slot
    EXPECT_EQ(qtx_tab[ha + 2].ind, 0);
    rfs_qtxent list[256] = {};
    EXPECT_EQ(rfs_qtxlist(list), 3);
    EXPECT_STREQ(list[1].folder, "DEMO");
    EXPECT_STREQ(list[2].folder, "OTHER");
    memset(rfs_qtxcache, 0, sizeof rfs_qtxcache);
}

TEST_F(RfsObj, ServerOperationsAnswerWhatTheStatusByteCarries)
{
    int s = open_slot();
    prg_obj p;
    make(p, 2);
    ASSERT_EQ(publish(s, "MENU", p), 0);
    prg_free(&p);
    EXPECT_EQ(fsq_qtxfind(s, "MENU"), 1);
    EXPECT_EQ(fsq_qtxfind(s, "NONE"), 0);
    // The two lookups use different sources: fsq_qtxfind sees the new object at once, fsq_qtxname
    // not until ind_tree has rebuilt the tree. Its -1 fits the status byte as 255, which a client
    // reads back as negative.
    EXPECT_EQ(fsq_qtxname(s, "MENU"), -1); // archived after the tree was built
    EXPECT_EQ(ind_tree(s), 0);
    EXPECT_EQ(fsq_qtxname(s, "MENU"), 1);
    EXPECT_EQ(fsq_qtxname(s, "NONE"), -1); // status FF
}
