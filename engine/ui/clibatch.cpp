// The local responder: in a batch session the engine answers its own
// client requests.  After each request frame sent on the in-process client
// channel it reads that frame back, looks at its first request and answers
// what a client would, once:
//
//   request                                   answer
//   boxes 14/1/8, 10-14, field requests 14/30, event: the integer 0, no further
//   14/1/96, file dialog 17/18                  values, length 2, code 1 (the
//                                               file dialog: an empty value)
//   line request of a list column 14/12       an empty value, code 75 (the
//                                               column is left)
//   field request 14/30 of a list, Pick        event: an empty value, code 7
//     17/23 and 17/24                            (no line is chosen)
//   interruption query of a list fill 17/16   status 0 (the fill stops)
//   window state change 14/60                 status 1
//   poll 17/5                                 status 0 (nothing pending)
//   local file server 17/10                   count 0 (none)
//   block exchange 17/19                      count 0 (no groups)
//   print exchanges Report 18/1, Send 18/5    the status 0 (16-bit)
//   print exchanges 18/6 to 18/12             an empty block (no lines)
//   interface call 18/13                      status 0, an empty answer
//   anything else                             none
//
// The rest of the frame, and whatever else the request buffer holds, is
// dropped.  The lines and values a print exchange sends after its frame
// are dropped when the exchange closes (lp_close runs the hook again).
#include <cstring>

#include "comm/cbuf.h"
#include "comm/chan.h"
#include "engine/ui/cli.h"
#include "runtime/err.h"
#include "runtime/val.h"

namespace {

int answer_event(int ch, bool empty, int code = 1)
{
    val_rec v{};
    if (!empty) {
        v.kind = K_INT;
        v.integer = 0;
    }
    int r = com_sndval(ch, &v);
    // At level 66 the count byte of the further values comes first.
    const uint8_t tail[] = {0, 0, 2, uint8_t((code + 1024) >> 8), uint8_t(code + 1024)};
    return r < 0 ? r : com_snd(ch, tail, sizeof tail);
}

// Reads the blocks the request buffer holds (each: status byte, 32-bit
// length, bytes) until an empty one or the end of what is held.
void drop_blocks(int ch)
{
    cbuf *b = cbuf_at(static_cast<int>(com_desc(ch)->ctx[CX_REQIN]));
    while (b && b->held >= 5) {
        uint8_t h[5];
        cbuf_read(b, h, 5);
        uint32_t n = (uint32_t(h[1]) << 24) | (uint32_t(h[2]) << 16) | (uint32_t(h[3]) << 8) | h[4];
        if (n == 0 || h[0] != 0 || n > uint32_t(b->held))
            break;
        uint8_t skip[1024];
        for (uint32_t left = n; left > 0;) {
            int part = left > sizeof skip ? int(sizeof skip) : int(left);
            cbuf_read(b, skip, part);
            left -= uint32_t(part);
        }
    }
}

// Set while a print exchange is open: what its instruction sends after the
// frame is dropped at the next call.
bool print_open = false;

int answer_print(int ch, int code)
{
    print_open = true;
    switch (code) {
    case 1:
    case 5: {
        const uint8_t status[] = {0, 0};
        return com_snd(ch, status, sizeof status);
    }
    case 13: {
        const uint8_t call[] = {0, 0, 0};
        return com_snd(ch, call, sizeof call);
    }
    default: return com_sndblk(ch, nullptr, 0);
    }
}

cli_answerfn answer_first = nullptr;
// The references of the lists started (14/36) last: a field request for
// one of them is a list's wait, which no batch session can answer with a
// line.
constexpr int LISTS = 16;
uint8_t lists[LISTS][4];
int nlists = 0;

void list_started(const uint8_t *ref)
{
    for (int i = 0; i < nlists; i++)
        if (std::memcmp(lists[i], ref, 4) == 0)
            return;
    if (nlists == LISTS) {
        std::memmove(lists[0], lists[1], sizeof lists[0] * (LISTS - 1));
        nlists--;
    }
    std::memcpy(lists[nlists++], ref, 4);
}

bool is_list(const uint8_t *ref)
{
    for (int i = 0; i < nlists; i++)
        if (std::memcmp(lists[i], ref, 4) == 0)
            return true;
    return false;
}

} // namespace

cli_answerfn cli_setanswer(cli_answerfn fn)
{
    cli_answerfn old = answer_first;
    answer_first = fn;
    return old;
}

int cli_batchhook()
{
    int ch = cli_channel();
    chan_desc *d = com_desc(ch);
    if (!d || d->xport != XP_CBUF)
        return seterr(E_BADARG, "cli_batchhook");
    cbuf *in = cbuf_at(static_cast<int>(d->ctx[CX_REQIN]));
    if (print_open) {
        print_open = false;
        return f_cbuf(ch);
    }
    if (!in || in->held < 3)
        return 0;
    static uint8_t frame[COM_FRAMEMAX + 1];
    int handle = 0, len = 0;
    int r = com_rcvmsg(ch, &handle, &len, frame, sizeof frame);
    if (r < 0)
        return r;
    int cls = len > 0 ? frame[0] : 0, code = len > 1 ? frame[1] : 0, sub = len > 2 ? frame[2] : 0;
    if (cls == RC_PRINT && (code == 1 || (code >= 5 && code <= 13))) {
        drop_blocks(ch);
        f_cbuf(ch);
        return answer_print(ch, code);
    }
    f_cbuf(ch);
    if (answer_first) {
        int a = answer_first(ch, frame, len);
        if (a != 0)
            return a < 0 ? a : 0;
    }
    if (cls == RC_SCREEN && code == 12)
        return answer_event(ch, true, 75);
    if (cls == RC_SCREEN && code == 1 && (sub == 8 || (sub >= 10 && sub <= 14) || sub == 96))
        return answer_event(ch, false);
    if (cls == RC_SCREEN && code == 36 && len >= 6)
        list_started(frame + 2);
    if (cls == RC_SCREEN && code == 30)
        return len >= 6 && is_list(frame + 2) ? answer_event(ch, true, 7) : answer_event(ch, false);
    if (cls == RC_SCREEN && code == 60)
        return com_sndst(ch, 1);
    if (cls == RC_CONTROL) {
        switch (code) {
        case 5:
        case 10:
        case 19: return com_sndst(ch, 0);
        case 16: return com_sndst(ch, 0);
        case 18: return answer_event(ch, true);
        case 23:
        case 24: return answer_event(ch, true, 7);
        default: break;
        }
    }
    return 0;
}
