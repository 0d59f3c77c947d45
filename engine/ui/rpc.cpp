// The remote table: what this engine answers when a remote engine drives
// it as its client, and the trap list of the errors it reports.
//
// Operations of the remote table (every other leaf answers nothing):
//   18/11, 18/6-10       the blocks that follow are read until an empty one,
//                        then an empty block is answered
//   18/12                the same, keeping the identification lines: the
//                        "Protocol=" line sets the served channel's level
//   14/60                status 1
//   17/5, 14/2, 17/16    status 0 (nothing pending)
//   17/17                two 16-bit zeros
//   17/19                no group returned (status 0)
//   18/1, 18/5           pieces read until one whose first byte is 0; 0 as
//                        a 16-bit number
//   message boxes        the button a user taking the default would choose
//   14/1/13              the integer 0, code 1
//   14/1/87              the long block that follows is read and dropped
//   17/24                the empty value, code 7
//   19/1                 a call status: a non-zero error goes to the trap
//                        list (program, message)
//   17/10                the listener is started in its port-announcing
//                        mode and the port it announces is answered
// Each answer is written once: the engine's own senders read one answer.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/chan.h"
#include "comm/xport.h"
#include "engine/ui/rmt.h"
#include "lang/cst.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/fdio.h"
#include "runtime/iof.h"
#include "runtime/tra.h"
#include "runtime/val.h"
#include "runtime/wstr.h"

namespace {

constexpr int END_EXCHANGE = -40; // fallback of the end state: the exchange is over
constexpr int IDENT_KEEP = 1500;  // bytes of identification lines kept
constexpr int NDISPATCH = 6;      // states that read a code: 0, 14, 17, 18, 19, 22

struct trap_ent {
    std::string name, value;
};

struct rpc_state {
    rq_state states[RPC_NSTATES];
    rq_trans trans[NDISPATCH * 256];
    rq_table table;
    rq_slot remote[RPC_NSTATES];
    bool filled = false;
    int fail = 0; // first answer that could not be written during a frame
    std::vector<trap_ent> traps;
    std::vector<uint8_t> frame; // the frame being served
};
rpc_state R;

// The requests by state: class, code and, for 14/1, the sub-code.
struct leaf {
    int16_t state;
    uint8_t cls, code;
    int16_t sub; // -1: none
};
const leaf LEAVES[] = {
    {1, 18, 11, -1},  {2, 18, 12, -1},  {20, 14, 20, -1}, {21, 14, 21, -1},  {23, 17, 17, -1},
    {25, 14, 52, -1}, {26, 17, 67, -1}, {27, 14, 50, -1}, {28, 14, 60, -1},  {32, 18, 1, -1},
    {33, 18, 2, -1},  {38, 17, 5, -1},  {43, 17, 10, -1}, {45, 17, 21, -1},  {49, 14, 1, 81},
    {56, 14, 1, 1},   {57, 14, 1, 2},   {58, 14, 1, 3},   {59, 14, 1, 4},    {60, 14, 1, 5},
    {61, 14, 1, 10},  {62, 14, 1, 11},  {63, 14, 1, 12},  {64, 14, 1, 13},   {65, 14, 1, 8},
    {65, 14, 1, 14},  {66, 14, 1, 20},  {67, 14, 1, 97},  {68, 14, 1, 95},   {69, 14, 1, 99},
    {70, 14, 1, 98},  {73, 14, 1, 71},  {80, 14, 1, 30},  {84, 14, 1, 6},    {85, 14, 1, 7},
    {87, 14, 1, 87},  {91, 14, 2, -1},  {94, 14, 3, -1},  {95, 14, 1, 29},   {96, 14, 1, 23},
    {97, 14, 1, 24},  {98, 14, 1, 21},  {99, 14, 1, 22},  {100, 14, 1, 25},  {101, 14, 1, 26},
    {105, 14, 1, 27}, {106, 14, 1, 28}, {107, 14, 4, -1}, {108, 14, 1, 31},  {109, 14, 1, 32},
    {110, 14, 63, -1}, {111, 14, 72, -1}, {112, 14, 73, -1}, {113, 17, 71, -1}, {114, 17, 70, -1},
    {115, 14, 30, -1}, {116, 14, 32, -1}, {118, 14, 10, -1}, {119, 14, 11, -1}, {120, 14, 12, -1},
    {121, 14, 1, 33}, {122, 14, 1, 34}, {123, 14, 1, 35}, {125, 14, 64, -1}, {126, 14, 1, 36},
    {127, 14, 66, -1}, {128, 14, 67, -1}, {132, 14, 1, 96}, {133, 14, 40, -1}, {134, 14, 1, 37},
    {136, 14, 22, -1}, {137, 14, 34, -1}, {138, 14, 36, -1}, {139, 14, 37, -1}, {140, 17, 16, -1},
    {141, 14, 1, 94}, {142, 14, 38, -1}, {143, 14, 31, -1}, {144, 14, 39, -1}, {147, 17, 18, -1},
    {149, 14, 1, 41}, {150, 14, 1, 42}, {151, 14, 1, 43}, {152, 14, 26, -1}, {153, 14, 46, -1},
    {154, 14, 45, -1}, {155, 14, 47, -1}, {156, 14, 48, -1}, {157, 14, 25, -1}, {158, 18, 5, -1},
    {159, 17, 19, -1}, {160, 14, 41, -1}, {161, 14, 49, -1}, {162, 17, 23, -1}, {163, 17, 24, -1},
    {164, 18, 6, -1}, {165, 18, 7, -1}, {166, 14, 74, -1}, {167, 14, 75, -1}, {168, 14, 51, -1},
    {169, 18, 8, -1}, {170, 14, 1, 39}, {171, 14, 1, 40}, {172, 14, 68, -1}, {173, 18, 9, -1},
    {175, 18, 10, -1}, {176, 19, 1, -1},
};

// The dispatching states and the row of the transitions each owns.
struct dispatch {
    int16_t state;
    int row;
};
const dispatch DISPATCH[NDISPATCH] = {{0, 0}, {14, 1}, {17, 2}, {18, 3}, {19, 4}, {22, 5}};

int note(int r)
{
    if (r < 0 && R.fail == 0)
        R.fail = r;
    return r;
}

void link(int from, int code, int to)
{
    for (const dispatch &d : DISPATCH)
        if (d.state == from) {
            rq_trans &t = R.trans[d.row * 256 + code];
            t.next = int16_t(to);
            t.check = int16_t(from);
        }
}

// ---- argument decoders

// The served channel's level: the level announced when none was recorded.
int peer_level(int ch)
{
    int l = com_level(ch);
    return l > 0 ? l : 66;
}

void skip_ref(int ch)
{
    if (peer_level(ch) >= 2) {
        uint8_t b[6];
        rq_bytes(b, 6);
    } else {
        char text[256];
        rq_string(text);
    }
}

int d_skip(rq_call *c, rq_slot op)
{
    rq_skip();
    return op(c);
}

// The operation's result as one status byte.
int d_status(rq_call *c, rq_slot op)
{
    rq_skip();
    int r = op(c);
    return note(com_sndst(c->channel, r < 0 ? 256 + r : r));
}

int d_word(rq_call *c, rq_slot op)
{
    rq_skip();
    int r = op(c);
    uint8_t b[2];
    be_put16(b, unsigned(r) & 0xFFFF);
    return note(com_snd(c->channel, b, 2));
}

int d_twowords(rq_call *c, rq_slot op)
{
    rq_skip();
    op(c);
    uint8_t b[4];
    be_put16(b, unsigned(c->l[0]) & 0xFFFF);
    be_put16(b + 2, unsigned(c->l[1]) & 0xFFFF);
    return note(com_snd(c->channel, b, 4));
}

// 17/19: the group count n as a status byte, then 4 x n 16-bit values
// (the operation leaves none).
int d_groups(rq_call *c, rq_slot op)
{
    rq_skip();
    int n = op(c);
    (void)n;
    return note(com_sndst(c->channel, 0));
}

// Message boxes: b kind + 8, b default button, s text, s title.
int d_box(rq_call *c, rq_slot op)
{
    char text[256], title[256];
    c->b[0] = rq_byte();
    c->b[1] = rq_byte();
    rq_string(text);
    rq_string(title);
    c->s[0] = text;
    c->s[1] = title;
    rq_skip();
    return op(c);
}

// 19/1: r, w error, w line, s program, b flag, s message.
int d_callst(rq_call *c, rq_slot op)
{
    char prog[256], msg[256];
    skip_ref(c->channel);
    c->l[0] = uint16_t(rq_short());
    c->l[1] = uint16_t(rq_short());
    rq_string(prog);
    c->b[0] = rq_byte();
    rq_string(msg);
    c->s[0] = prog;
    c->s[1] = msg;
    rq_skip();
    return op(c);
}

// 17/10: the listener started in its port-announcing mode on a pipe; the
// port of the file server it starts is answered as it came (a length byte
// and the bytes).  A start that fails answers the length 0, which the
// asking engine reports as an error instead of waiting.
int d_port(rq_call *c, rq_slot)
{
    rq_skip();
    uint8_t answer[256] = {0};
    int n = 0;
    int p[2];
    if (pipe(p) == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            // Only the pipe goes to the listener: a channel of this
            // engine kept open by the file server would never end.
            for (int fd = 3; fd < 1024; fd++)
                if (fd != p[0] && fd != p[1])
                    close(fd);
            char arg[32];
            std::snprintf(arg, sizeof arg, "%d:%d", p[0], p[1]);
            execlp("kvld", "kvld", "-o", arg, static_cast<char *>(nullptr));
            int e = errno;
            char msg[64];
            std::snprintf(msg, sizeof msg, "Erreur Systeme %d\n", e);
            fdputs(2, msg);
            // Which program was searched for, and where.
            const char *path = std::getenv("PATH");
            char why[1024];
            std::snprintf(why, sizeof why, "kvld: %s (the listener, searched for on PATH=%.900s)\n",
                          std::strerror(e), path ? path : "");
            fdputs(2, why);
            close(p[0]);
            close(p[1]);
            _exit(255);
        }
        close(p[1]);
        uint8_t len = 0;
        if (pid > 0 && fd_readn(p[0], &len, 1) > 0 && len > 0 && fd_readn(p[0], answer + 1, len) > 0)
            n = len;
        close(p[0]);
        if (pid > 0)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    answer[0] = uint8_t(n);
    return note(com_snd(c->channel, answer, n + 1));
}

// ---- operations

int op_zero(rq_call *) { return 0; }
int op_one(rq_call *) { return 1; }

// Reads the blocks that follow the frame until an empty one (or an error
// status); keeps up to keep bytes of them in kept.
int read_blocks(int ch, std::string *kept, size_t keep)
{
    for (;;) {
        uint8_t h[5];
        int r = com_get(ch, h, 5);
        if (r < 0)
            return r;
        uint32_t n = be_get32(h + 1);
        if (h[0] != 0 || n == 0)
            return 0;
        while (n > 0) {
            char part[1024];
            int k = n > sizeof part ? int(sizeof part) : int(n);
            if ((r = com_get(ch, part, k)) < 0)
                return r;
            if (kept && kept->size() < keep)
                kept->append(part, std::min(size_t(k), keep - kept->size()));
            n -= uint32_t(k);
        }
    }
}

int op_blocks(rq_call *c)
{
    int r = read_blocks(c->channel, nullptr, 0);
    return note(r < 0 ? r : com_sndblk(c->channel, nullptr, 0));
}

// The identification lines: "Protocol=" 0x01 "150" and three digits give
// the served channel's level (the sixth character's code when it is not a
// digit).
int op_ident(rq_call *c)
{
    std::string text;
    int r = read_blocks(c->channel, &text, IDENT_KEEP);
    if (r < 0)
        return note(r);
    static const char action[] = "UIAction=\x01SetTechnoVers";
    size_t at = text.find("Protocol=");
    if (text.compare(0, sizeof action - 1, action) == 0 && at != std::string::npos && text.size() - at > 5 + 9) {
        size_t v = text.find('\x01', at);
        if (v != std::string::npos && text.size() - v > 6) {
            const char *l = text.c_str() + v + 1;
            int level = l[5] >= '0' && l[5] <= '9' ? std::atoi(std::string(l + 3, 3).c_str()) : uint8_t(l[5]);
            com_setlevel(c->channel, level);
        }
    }
    return note(com_sndblk(c->channel, nullptr, 0));
}

int op_pieces(rq_call *c)
{
    for (;;) {
        uint8_t n;
        int r = com_get(c->channel, &n, 1);
        if (r < 0)
            return note(r);
        uint8_t piece[256];
        int len = n ? n : 4;
        if ((r = com_get(c->channel, piece, len)) < 0)
            return note(r);
        if (piece[0] == 0)
            return 0;
    }
}

int op_long(rq_call *c)
{
    uint8_t h[4];
    int r = com_get(c->channel, h, 4);
    if (r >= 0)
        r = com_get(c->channel, nullptr, int(be_get32(h) & 0x7FFFFFFF));
    return note(r);
}

int int_event(int ch, int value, int code)
{
    val_rec v{};
    cst_setint(&v, value);
    return note(rpc_event(ch, &v, code));
}

// The button of a box answered as its default: 5 for error, information
// and end boxes, for a warning 1 with the default 2 else 5, for a question
// 3 with the default 2 else 4.
int op_box(rq_call *c)
{
    int kind = c->b[0] - 8, deflt = c->b[1];
    int answer = kind == 3 ? (deflt == 2 ? 1 : 5) : kind == 4 ? (deflt == 2 ? 3 : 4) : 5;
    return int_event(c->channel, answer, 1);
}

int op_zero_event(rq_call *c) { return int_event(c->channel, 0, 1); }

int op_empty7(rq_call *c) { return note(rpc_event(c->channel, nullptr, 7)); }

int op_callst(rq_call *c)
{
    if (c->l[0] == 0)
        return 0;
    char name[300];
    trap_name(name, sizeof name, c->s[0], int(c->l[0]));
    return note(trap_add(name, c->s[1] ? c->s[1] : ""));
}

rq_stub stub_of(int state)
{
    switch (state) {
    case 28:
    case 38:
    case 91:
    case 140: return d_status;
    case 32:
    case 158: return d_word;
    case 23: return d_twowords;
    case 159: return d_groups;
    case 43: return d_port;
    case 61:
    case 62:
    case 63:
    case 65: return d_box;
    case 176: return d_callst;
    default: return d_skip;
    }
}

void fill_table()
{
    for (int s = 0; s < RPC_NSTATES; s++)
        R.states[s] = rq_state{nullptr, stub_of(s), 0, -1};
    for (rq_trans &t : R.trans)
        t = rq_trans{-1, -1};
    for (const dispatch &d : DISPATCH) {
        R.states[d.state].stub = nullptr;
        R.states[d.state].base = int16_t(d.row * 256);
        // A code no state takes ends the frame: nothing is answered.
        R.states[d.state].fallback = -1;
    }
    link(0, 14, 14);
    link(0, 17, 17);
    link(0, 18, 18);
    link(0, 19, 22);
    link(14, 1, 19);
    for (const leaf &l : LEAVES) {
        if (l.sub >= 0)
            link(19, l.sub, l.state);
        else
            link(l.cls == 19 ? 22 : l.cls, l.code, l.state);
    }
    // The end of session and the final message end the frame.
    R.states[RPC_ENDSESS].fallback = -1;
    R.states[157].fallback = -1;
    R.table = rq_table{R.states, RPC_NSTATES, R.trans, NDISPATCH * 256};
    R.filled = true;
}

} // namespace

// ---------------------------------------------------------------- table

void rpc_initab()
{
    if (!R.filled) {
        fill_table();
        rq_init();
    }
    for (int s = 0; s < RPC_NSTATES; s++)
        R.remote[s] = op_zero;
    for (const dispatch &d : DISPATCH)
        R.remote[d.state] = nullptr;
    for (int s : {1, 164, 165, 169, 173, 175})
        R.remote[s] = op_blocks;
    R.remote[2] = op_ident;
    R.remote[28] = op_one;
    R.remote[32] = R.remote[158] = op_pieces;
    for (int s : {61, 62, 63, 65})
        R.remote[s] = op_box;
    R.remote[64] = op_zero_event;
    R.remote[87] = op_long;
    R.remote[163] = op_empty7;
    R.remote[176] = op_callst;
}

const rq_slot *rpc_table() { return R.remote; }

rq_slot rpc_setop(int state, rq_slot op)
{
    if (state < 0 || state >= RPC_NSTATES)
        return nullptr;
    rq_slot old = R.remote[state];
    R.remote[state] = op ? op : op_zero;
    return old;
}

int rpc_event(int ch, val_rec *v, int code)
{
    val_rec none{};
    int r = com_sndval(ch, v ? v : &none);
    uint8_t tail[5] = {0, 0, 2};
    be_put16(tail + 3, unsigned(1024 + code));
    return r < 0 ? r : com_snd(ch, tail, sizeof tail);
}

int rpc_frame(int ch, int handle, const uint8_t *data, int len, int end_state, const rq_slot *table)
{
    if (!R.filled)
        rpc_initab();
    if (end_state < 0 || end_state >= RPC_NSTATES)
        return seterr(E_BADARG, "rpc_frame");
    int16_t saved = R.states[end_state].fallback;
    R.states[end_state].fallback = END_EXCHANGE;
    R.fail = 0;
    int r = rq_exec(&R.table, table, ch, handle, 0, data, len);
    R.states[end_state].fallback = saved;
    if (R.fail < 0)
        return R.fail;
    // Otherwise the frame is done (-1 after an end of session or a request
    // no state takes).
    return r == END_EXCHANGE ? 1 : 0;
}

int rpc_loop(int ch, int end_state, const rq_slot *table)
{
    bool remote = table == R.remote;
    // One frame buffer serves every loop (a loop's operations never run
    // another loop); it is made once, not per call.
    std::vector<uint8_t> &frame = R.frame;
    if (frame.size() < size_t(COM_FRAMEMAX + 1))
        frame.resize(COM_FRAMEMAX + 1);
    for (;;) {
        int handle = 0, len = 0;
        int r = com_rcvmsg(ch, &handle, &len, frame.data(), int(frame.size()));
        if (r < 0) {
            if (remote) {
                seterr(E_RMTREAD, "");
                tra_err(0, 2);
            }
            clrerr();
            return seterr(E_RMTREAD, "");
        }
        if (remote) {
            tra_puts("Segment read : \n", 2);
            tra_hexdump(frame.data(), len, 2);
            tra_puts("\n", 2);
        }
        if ((r = rpc_frame(ch, handle, frame.data(), len, end_state, table)) != 0)
            return r < 0 ? r : 0;
    }
}

// ---------------------------------------------------------------- trap list

void trap_begin()
{
    R.traps.clear();
    R.traps.reserve(10);
}

void trap_end() { std::vector<trap_ent>().swap(R.traps); }

int trap_count() { return int(R.traps.size()); }

int trap_add(const char *name, const char *value)
{
    try {
        if (R.traps.size() == R.traps.capacity())
            R.traps.reserve(R.traps.size() + 10);
        R.traps.push_back(trap_ent{name ? name : "", value ? value : ""});
    } catch (...) {
        return seterr(E_NOMEM, "opkvld_trap_errors");
    }
    return 0;
}

int lst_totext(char16_t *text, int capacity)
{
    int used = 0;
    text[0] = 0;
    for (const trap_ent &t : R.traps) {
        std::string pair = t.name + ":\n" + t.value + "\n";
        std::vector<char16_t> w(pair.size() + 1);
        if (utf8tows(w.data(), pair.c_str(), int(w.size())) < 0) {
            clrerr();
            continue;
        }
        int n = 0;
        while (w[size_t(n)])
            n++;
        if (used + n + 1 > capacity)
            continue;
        std::memcpy(text + used, w.data(), sizeof(char16_t) * size_t(n + 1));
        used += n;
    }
    return int(R.traps.size());
}

void trap_name(char *out, int size, const char *prog, int err)
{
    std::snprintf(out, size_t(size), "%s%s(%d)", prog ? prog : "", prog && prog[0] ? " " : "", err);
}

int trap_error()
{
    char16_t text[256];
    lst_totext(text, 256);
    return seterrw(E_RMTERR, text);
}
