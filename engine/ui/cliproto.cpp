// The client protocol's elements and events (see cliproto.h).
#include "engine/ui/cliproto.h"

#include <cstdlib>
#include <cstring>

#include "comm/chan.h"
#include "lang/cst.h"
#include "runtime/be.h"
#include "runtime/err.h"
#include "runtime/wstr.h"

// Builds client requests element by element in a cli_req and takes apart the events that come
// back. req_begin empties the request and writes its two leading bytes; the other req_ functions
// append behind len once room has checked the space. An element that room refuses sets bad, and
// from then on nothing more is appended until the next req_begin. cli_rdevent reads an event
// strictly in channel order, with the protocol level deciding the field widths and the layout of
// the reference.
fld_ref fld_window(int n)
{
    fld_ref r{};
    r.key[0] = static_cast<uint8_t>(n);
    return r;
}

namespace {

bool room(cli_req *q, int n)
{
    // Subtracting from the limit instead of adding n to len keeps the test free of overflow for a
    // large n.
    if (q->bad || CLI_REQMAX - q->len < n) {
        q->bad = true;
        return false;
    }
    return true;
}

} // namespace

void req_begin(cli_req *q, int cls, int code)
{
    q->len = 0;
    q->bad = false;
    req_b(q, cls);
    req_b(q, code);
}

void req_b(cli_req *q, int v)
{
    if (room(q, 1))
        q->data[q->len++] = static_cast<uint8_t>(v);
}

void req_w(cli_req *q, int v)
{
    if (!room(q, 2))
        return;
    // The mask keeps the low 16 bits, so -1 goes out as the bytes 255 255.
    be_put16(q->data + q->len, static_cast<unsigned>(v) & 0xFFFF);
    q->len += 2;
}

void req_l(cli_req *q, int32_t v)
{
    if (!room(q, 4))
        return;
    be_put32(q->data + q->len, static_cast<uint32_t>(v));
    q->len += 4;
}

void req_s(cli_req *q, const char *utf8)
{
    if (!room(q, 4))
        return;
    // 8-bit text goes out as UTF-8 of its characters; text that is already
    // UTF-8 is passed through as its characters.
    char16_t w[CLI_REQMAX + 1];
    int n = 0;
    const char *p = utf8 ? utf8 : "";
    while (*p && n < CLI_REQMAX) {
        char16_t ch;
        int used = utf8dec(&ch, p);
        if (used <= 0) {
            // A byte that utf8dec cannot decode stands for the character of the same number, 0xE9
            // for U+00E9. Stepping on by one byte makes the loop end for every input.
            ch = static_cast<unsigned char>(*p);
            used = 1;
        }
        w[n++] = ch;
        p += used;
    }
    w[n] = 0;
    req_ws(q, w);
}

void req_ws(cli_req *q, const char16_t *text)
{
    if (!room(q, 4))
        return;
    int r = com_u16str(q->data + q->len, CLI_REQMAX - q->len, text);
    if (r < 0) {
        // The bad mark replaces the runtime error, so a caller can go on adding elements without
        // checking each one.
        clrerr();
        q->bad = true;
        return;
    }
    q->len += r;
}

void req_k(cli_req *q, const void *bytes, int n)
{
    // Count and bytes are checked together, so a count never goes out without its bytes: n = 3
    // needs 5 free bytes.
    if (n < 0 || n > 0xFFFF || !room(q, 2 + n))
        return;
    req_w(q, n);
    if (n)
        std::memcpy(q->data + q->len, bytes, static_cast<size_t>(n));
    q->len += n;
}

void req_raw(cli_req *q, const void *bytes, int n)
{
    if (n < 0 || !room(q, n))
        return;
    if (n)
        std::memcpy(q->data + q->len, bytes, static_cast<size_t>(n));
    q->len += n;
}

void req_ref(cli_req *q, int level, const fld_ref &r)
{
    if (level >= 2) {
        if (!room(q, 6))
            return;
        std::memcpy(q->data + q->len, r.key, 4);
        q->len += 4;
        req_w(q, r.first);
        return;
    }
    char name[sizeof r.key + 1];
    // The key may fill all its bytes without a zero; the copy adds one so that the loop below
    // ends.
    std::memcpy(name, r.key, sizeof r.key);
    name[sizeof r.key] = 0;
    // The key bytes are 8-bit characters.
    char16_t w[sizeof r.key + 1];
    int n = 0;
    for (; name[n]; n++)
        w[n] = static_cast<unsigned char>(name[n]);
    w[n] = 0;
    req_ws(q, w);
    if (r.first || r.second) {
        req_w(q, r.first);
        req_w(q, r.second);
    }
}

int cli_levelof(const char *line)
{
    size_t n = line ? std::strlen(line) : 0;
    int level;
    // "15000B" gives 66, the code of B. "150004" gives the number 4, lowered to 3, while "150007"
    // stays 7.
    if (n >= 6 && static_cast<unsigned char>(line[5]) > '9')
        level = static_cast<unsigned char>(line[5]);
    else
        level = n > 3 ? std::atoi(line + 3) : 0;
    if (level > CLI_LEVELMAX)
        return CLI_LEVELMAX;
    if (level <= 6)
        return level > 0 ? level - 1 : 0;
    return level;
}

int cli_reqsize(const char *sizreq)
{
    if (!sizreq)
        return CLI_REQBUF;
    char *end = nullptr;
    long v = std::strtol(sizreq, &end, 10);
    // A value without digits also gives 0. Text after the number is ignored, so "2048 x" gives
    // 2048.
    if (end == sizreq || v < 0 || v > COM_BUFMAX)
        return 0;
    return static_cast<int>(v);
}

namespace {

// Reads and drops one further value of an event (from level 65).
int skip_value(int ch)
{
    val_rec v{};
    int r = com_rcvvar(ch, &v);
    cst_freetmp(&v);
    return r < 0 ? r : 0;
}

} // namespace

int cli_rdevent(int ch, int level, cli_evt *e)
{
    // The old value is released first, so e must be zeroed or hold an earlier event when the call
    // is made.
    cst_freetmp(&e->val);
    e->val = val_rec{};
    e->code = 0;
    e->ref = fld_ref{};
    e->ndata = 0;
    int r = com_rcvvar(ch, &e->val);
    if (r < 0)
        return r;
    if (r == 0)
        e->val.kind = 0;
    if (level >= 65) {
        uint8_t n;
        if ((r = com_rcv(ch, &n, 1)) < 0)
            return r;
        for (int i = 0; i < n; i++)
            if ((r = skip_value(ch)) < 0)
                return r;
    }
    int len;
    uint8_t lb[2];
    if (level >= 2) {
        if ((r = com_rcv(ch, lb, 2)) < 0)
            return r;
        len = be_get16(lb);
    } else {
        if ((r = com_rcv(ch, lb, 1)) < 0)
            return r;
        len = lb[0];
    }
    // Holds the longest length a 16-bit count can give, 65535, so len needs no check before the
    // read.
    uint8_t body[0x10000];
    if ((r = com_rcv(ch, body, len)) < 0)
        return r;
    if (len < 2)
        return seterr(E_VALUE, "cli_event");
    int code = static_cast<int16_t>(be_get16(body));
    // answer_event in clibatch.cpp sends code 75 as 1099, which becomes 75 again here.
    e->code = code >= 1024 ? code - 1024 : code;
    int at = 2;
    if (level >= 2) {
        // A shorter event names no reference: ref stays zero, and any bytes after the code count
        // as event data.
        if (len >= 8) {
            std::memcpy(e->ref.key, body + 2, 4);
            e->ref.first = static_cast<int16_t>(be_get16(body + 6));
            at = 8;
        }
    } else {
        // The name as 16-bit characters ended by a zero character; its
        // first 13 characters make the reference.
        int k = 0;
        while (at + 1 < len) {
            char16_t c = static_cast<char16_t>(be_get16(body + at));
            at += 2;
            if (!c)
                break;
            // Further characters are read but not kept, and the last key byte stays zero to end
            // the name.
            if (k < 13)
                e->ref.key[k++] = static_cast<uint8_t>(c);
        }
        // Exactly four bytes left are the two indexes; any other number is left for the event
        // data.
        if (len - at == 4) {
            e->ref.first = static_cast<int16_t>(be_get16(body + at));
            e->ref.second = static_cast<int16_t>(be_get16(body + at + 2));
            at += 4;
        }
    }
    // The whole body has already been received, so cutting the data here does not disturb the next
    // read from the channel.
    int n = len - at < CLI_EVTDATA ? len - at : CLI_EVTDATA;
    if (n > 0)
        std::memcpy(e->data, body + at, static_cast<size_t>(n));
    e->ndata = n > 0 ? n : 0;
    return 0;
}

// Leaves val empty, so e can be handed to cli_rdevent again, which releases val before it reads.
void cli_evtfree(cli_evt *e)
{
    cst_freetmp(&e->val);
    e->val = val_rec{};
}
