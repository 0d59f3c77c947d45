// The MIME writer: the message tree of mail.h as the lines of the message
// data, with base64 and quoted-printable encoders.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/err.h"
#include "tools/mailsend/mail.h"
#include "tools/mailsend/smtp.h"

namespace {

// Writes the message depth first: mail_part puts out a part's header lines, then calls itself for
// the parts of a multipart or sends a leaf's body through text_body or file_body. The lines leave
// through smtp_putline with its data flag set, so the session must already be past DATA. The
// writing functions return a negative error, which stops the walk at once. The session carries the
// Content-ID template and the counter that the parts share; the tree is only read.
const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum enc_kind { ENC_NONE, ENC_B64, ENC_QP };

int put(smtp_sess *s, const char *text) { return smtp_putline(s, text, std::strlen(text), 1); }

// Fits smtp_putline to the callback type of mail_qp, which hands the session back as an untyped
// pointer.
int putlen(void *arg, const char *text, size_t len)
{
    return smtp_putline(static_cast<smtp_sess *>(arg), text, len, 1);
}

// The text of a header value, a word or a parameter value: 8-bit.
const char *ide(int pos)
{
    prg_obj &o = mail_st().obj;
    return pos > 0 && pos <= o.t_ide.count ? prg_ide(&o, pos) : "";
}

// The time is broken down with gmtime_r, so the fixed "UT" is right whatever the local zone.
// tm_mon runs from 0 to 11 and indexes MONTHS directly; tm_year counts from 1900, so 124 prints as
// 2024.
int date_line(smtp_sess *s)
{
    std::time_t now = std::time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    char line[80];
    std::snprintf(line, sizeof line, "Date: %02d %s %04d %02d:%02d:%02d UT", t.tm_mday, MONTHS[t.tm_mon],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return put(s, line);
}

// The value of the "boundary" parameter of a content type, or null.
const char *boundary_of(int ctype, char *buf, size_t size)
{
    const prg_node *c = mail_at(ctype);
    // Node positions have 16 bits, so a proper list ends before 65536 steps; the guard stops one
    // that loops back on itself.
    for (int p = c ? c->w[5] : 0, guard = 0; p && guard < 65536; guard++) {
        const prg_node *n = mail_at(p);
        if (!n)
            break;
        // mail_text gives the spelling of the keyword table, not that of the input, so an exact
        // comparison is enough even if the description wrote the name in capitals.
        if (std::strcmp(mail_text(n->w[3]), "boundary") == 0) {
            if (n->w[1] == MV_WORD)
                std::snprintf(buf, size, "%s", ide(n->w[4]));
            else
                mail_str8(n->w[4], buf, size);
            // The result points into the caller's buffer and lives only as long as that does.
            return buf;
        }
        p = n->w[2];
    }
    return nullptr;
}

// The lines of a file: base64, quoted-printable or as they are.
int file_body(smtp_sess *s, const char *name, enc_kind enc)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return seterr_errno(name);
    int r = 0;
    if (enc == ENC_B64) {
        // Whole lines of 18 groups per read; the last line may be shorter.
        static uint8_t in[MAIL_B64LINE / 4 * 3 * 1024];
        char line[MAIL_B64LINE + 4];
        size_t have = 0;
        for (;;) {
            // Fewer than 54 bytes are ever carried over, so the count asked for is never zero and
            // a result of 0 can only mean the end of the file.
            ssize_t n = read(fd, in + have, sizeof in - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                r = seterr_errno(name);
                break;
            }
            have += static_cast<size_t>(n);
            bool end = n == 0;
            // Before the end of the file only full lines are encoded, because a shorter group
            // would put "=" padding in the middle of the data. With 100 bytes in hand, 54 go out
            // and 46 wait for the next read; at the end the remainder goes out too.
            size_t whole = end ? have : have - have % (MAIL_B64LINE / 4 * 3);
            size_t at = 0;
            while (r >= 0 && at < whole) {
                size_t take = whole - at < MAIL_B64LINE / 4 * 3 ? whole - at : MAIL_B64LINE / 4 * 3;
                size_t len = mail_b64(in + at, take, line);
                r = smtp_putline(s, line, len, 1);
                at += take;
            }
            if (r < 0 || end)
                break;
            // Moves the unsent remainder to the front, where the next read continues it. The areas
            // may overlap, hence memmove.
            std::memmove(in, in + at, have - at);
            have -= at;
        }
    } else {
        // Lines of at most 255 characters: a longer line is cut into pieces.
        FILE *f = fdopen(fd, "r");
        if (!f) {
            r = seterr_errno(name);
            close(fd);
            return r;
        }
        // The stream owns the descriptor from here on and fclose closes it; -1 keeps the close at
        // the end from closing it a second time.
        fd = -1;
        char line[MAIL_FILELINE + 1];
        while (r >= 0 && std::fgets(line, sizeof line, f)) {
            size_t len = std::strlen(line);
            if (enc == ENC_QP) {
                r = mail_qp(reinterpret_cast<const uint8_t *>(line), len, putlen, s);
            } else {
                // smtp_putline adds its own line end, so the one fgets kept is dropped. A piece of
                // a cut line has none and goes out as a line of its own.
                if (len > 0 && line[len - 1] == '\n')
                    len--;
                r = smtp_putline(s, line, len, 1);
            }
        }
        // fgets returns null both at the end of the file and on a read error; ferror tells them
        // apart.
        if (r >= 0 && std::ferror(f))
            r = seterr_errno(name);
        std::fclose(f);
    }
    if (fd >= 0)
        close(fd);
    return r;
}

// The body lines of a text part.
int text_body(smtp_sess *s, int first, enc_kind enc)
{
    char line[MAIL_TOKMAX + 1];
    int r = 0;
    for (int p = first; p && r >= 0;) {
        const prg_node *n = mail_at(p);
        if (!n)
            break;
        // An empty body line has string position 0, for which the length is 0, and it still goes
        // out as an empty line.
        size_t len = mail_str8(n->w[3], line, sizeof line);
        if (enc == ENC_QP)
            r = mail_qp(reinterpret_cast<const uint8_t *>(line), len, putlen, s);
        else
            r = smtp_putline(s, line, len, 1);
        p = n->w[2];
    }
    return r;
}

} // namespace

// ---------------------------------------------------------------- encoders

size_t mail_b64(const uint8_t *in, size_t n, char *out)
{
    size_t k = 0;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        out[k++] = B64[v >> 18];
        out[k++] = B64[(v >> 12) & 63];
        out[k++] = B64[(v >> 6) & 63];
        out[k++] = B64[v & 63];
    }
    if (i < n) {
        uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < n ? uint32_t(in[i + 1]) << 8 : 0);
        out[k++] = B64[v >> 18];
        out[k++] = B64[(v >> 12) & 63];
        out[k++] = i + 1 < n ? B64[(v >> 6) & 63] : '=';
        out[k++] = '=';
    }
    out[k] = 0;
    return k;
}

// Returns how many characters it wrote, 1 or 3, and adds no closing zero. The byte 0xE9 becomes
// "=E9", while a space (32) stays as it is.
int mail_qpbyte(uint8_t c, char *out)
{
    if (c == '\t' || c == '=' || c < 32 || c > 126) {
        static const char HEX[] = "0123456789ABCDEF";
        out[0] = '=';
        out[1] = HEX[c >> 4];
        out[2] = HEX[c & 15];
        return 3;
    }
    out[0] = static_cast<char>(c);
    return 1;
}

int mail_qp(const uint8_t *in, size_t n, mail_linefn line, void *arg)
{
    char out[MAIL_QPLINE + 4];
    size_t len = 0;
    for (size_t i = 0; i < n; i++) {
        char piece[3];
        int k = mail_qpbyte(in[i], piece);
        // A soft break before the line would pass 71 characters: with its
        // "=" the encoded line has at most 72.
        if (len + static_cast<size_t>(k) > MAIL_QPLINE - 1) {
            out[len++] = '=';
            int r = line(arg, out, len);
            if (r < 0)
                return r;
            len = 0;
        }
        std::memcpy(out + len, piece, static_cast<size_t>(k));
        len += static_cast<size_t>(k);
    }
    // Runs even when nothing is left over, so an empty input still produces its empty line.
    return line(arg, out, len);
}

// ---------------------------------------------------------------- the message

char *mail_msgid(smtp_sess *s, char *out)
{
    if (!s->msgid[0])
        std::snprintf(s->msgid, sizeof s->msgid, "<%d.%ld.%%d@%s>", static_cast<int>(getpid()),
                      static_cast<long>(std::time(nullptr)), s->local);
    // The template holds one number conversion, made above.
    char tmpl[sizeof s->msgid];
    std::memcpy(tmpl, s->msgid, sizeof tmpl);
    // The number is put in by cutting the text at "%d@", not by using the template as a format, so
    // a percent sign in the host name is never interpreted. The tail starts after the "%d" and
    // keeps the "@".
    const char *pc = std::strstr(tmpl, "%d@");
    size_t head = pc ? static_cast<size_t>(pc - tmpl) : 0;
    std::snprintf(out, 300, "%.*s%d%s", static_cast<int>(head), tmpl, s->msgno++, pc ? pc + 2 : "");
    return out;
}

int mail_hdrs(smtp_sess *s, int fields)
{
    char line[600];
    for (int p = fields, guard = 0; p && guard < 65536; guard++) {
        const prg_node *f = mail_at(p);
        const prg_node *name = f ? mail_at(f->w[3]) : nullptr;
        if (!f || f->w[0] != MN_FIELD || !name || name->w[0] != MN_HDRNAME)
            return seterr(E_BADARG, "Entete");
        // Bcc fields get no header line, so recipients do not see them; mail_rcpts still names
        // their addresses to the server.
        if (name->w[3] != MK_BCC) {
            std::snprintf(line, sizeof line, "%s: %s", mail_text(f->w[3]), ide(f->w[4]));
            int r = put(s, line);
            if (r < 0)
                return r;
        }
        p = f->w[2];
    }
    return 0;
}

int mail_ctype(smtp_sess *s, int ctype)
{
    const prg_node *c = mail_at(ctype);
    if (!c || c->w[0] != MN_CTYPE)
        return seterr(E_BADARG, "Type de Contenu");
    char line[2048];
    int len = std::snprintf(line, sizeof line, "Content-Type: %s/%s", mail_text(c->w[3]), mail_text(c->w[4]));
    for (int p = c->w[5], guard = 0; p && guard < 65536; guard++) {
        const prg_node *n = mail_at(p);
        if (!n || n->w[0] != MN_PARAM)
            break;
        char val[MAIL_TOKMAX + 1];
        if (n->w[1] == MV_WORD)
            std::snprintf(val, sizeof val, "%s", ide(n->w[4]));
        else
            mail_str8(n->w[4], val, sizeof val);
        // Room for the worst case: 15 characters of prefix, 255 bytes of 3 characters each, "?="
        // and the closing zero make 783 of the 789 bytes.
        char enc[3 * MAIL_TOKMAX + 24];
        if (n->w[1] == MV_STRING8) {
            int k = std::snprintf(enc, sizeof enc, "=?iso-8859-1?Q?");
            for (const char *v = val; *v; v++)
                k += mail_qpbyte(static_cast<uint8_t>(*v), enc + k);
            std::snprintf(enc + k, sizeof enc - static_cast<size_t>(k), "?=");
        } else {
            std::snprintf(enc, sizeof enc, "%s", val);
        }
        // snprintf returns the length it wanted, so len can pass the buffer's size. The test keeps
        // the next offset inside, and len is cut back after the loop.
        if (len < static_cast<int>(sizeof line))
            len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "; %s = \"%s\"",
                                 mail_text(n->w[3]), enc);
        p = n->w[2];
    }
    if (len >= static_cast<int>(sizeof line))
        len = static_cast<int>(sizeof line) - 1;
    return smtp_putline(s, line, static_cast<size_t>(len), 1);
}

int mail_part(smtp_sess *s, int node, int depth)
{
    const prg_node *n = mail_at(node);
    if (!n)
        return seterr(E_BADARG, "Entete");
    int kind = n->w[0];
    bool file = kind == MN_FILE || kind == MN_INLINE;
    // 1 to 4. Content-ID, header fields, Date, version.
    char id[300];
    // Taken before any nested part is written, so a part's number is lower than those of the parts
    // inside it.
    mail_msgid(s, id);
    int r;
    if (kind == MN_PART && (r = mail_hdrs(s, n->w[3])) < 0)
        return r;
    if ((r = date_line(s)) < 0)
        return r;
    if (depth == 0 && (r = put(s, "MIME-Version: 1.0")) < 0)
        return r;
    // 5, 6. Content type and Content-ID.
    const prg_node *c = mail_at(n->w[5]);
    const prg_node *type = c && c->w[0] == MN_CTYPE ? mail_at(c->w[3]) : nullptr;
    if (!type || type->w[0] != MN_KEYWORD)
        return seterr(E_BADARG, "Type de Contenu");
    if ((r = mail_ctype(s, n->w[5])) < 0)
        return r;
    char line[600];
    std::snprintf(line, sizeof line, "Content-ID: %s", id);
    if ((r = put(s, line)) < 0)
        return r;
    // 7. Disposition.
    int desc = file ? n->w[1] : 0;
    if (desc) {
        std::snprintf(line, sizeof line, "Content-Disposition: attachment; filename=\"%s\"", ide(desc));
        r = put(s, line);
    } else if (kind == MN_INLINE) {
        r = put(s, "Content-Disposition: inline");
    }
    if (r < 0)
        return r;
    int code = type->w[3];
    // 8. A multipart: its parts between boundaries.  Only a message or text
    // part has a part list.
    if (code == MK_MULTIPART) {
        if (kind != MN_PART)
            return seterr(E_BADARG, "Type de Contenu");
        char bbuf[MAIL_TOKMAX + 1];
        const char *b = boundary_of(n->w[5], bbuf, sizeof bbuf);
        if (!b)
            b = id;
        // For a boundary B, each part is preceded by an empty line and "--B", and the list is
        // closed by "--B--".
        std::snprintf(line, sizeof line, "--%s", b);
        for (int p = n->w[4], guard = 0; p && guard < 65536; guard++) {
            if ((r = put(s, "")) < 0 || (r = put(s, line)) < 0 || (r = mail_part(s, p, depth + 1)) < 0)
                return r;
            const prg_node *pn = mail_at(p);
            p = pn ? pn->w[2] : 0;
        }
        std::snprintf(line, sizeof line, "--%s--", b);
        if ((r = put(s, "")) < 0)
            return r;
        return put(s, line);
    }
    // 9. A leaf: encoding, an empty line, the body.
    if (code < MK_APPLICATION || code > MK_VIDEO)
        return 0;
    enc_kind enc = ENC_NONE;
    if (kind == MN_FILE || desc)
        enc = ENC_B64;
    else if (kind == MN_PART && mail_at(n->w[4]) && mail_at(n->w[4])->w[0] == MN_TEXT8)
        enc = ENC_QP;
    if (enc == ENC_B64)
        r = put(s, "Content-Transfer-Encoding: base64");
    else if (enc == ENC_QP)
        r = put(s, "Content-Transfer-Encoding: quoted-printable");
    if (r < 0 || (r = put(s, "")) < 0)
        return r;
    if (!file)
        return text_body(s, n->w[4], enc);
    // Holds one character more than allowed: a name of 260 or more is stored as 260 characters and
    // so fails the test against 259.
    char name[MAIL_NAMEMAX + 2];
    if (mail_str8(n->w[4], name, sizeof name) > MAIL_NAMEMAX)
        return seterr(E_NAMELEN, name);
    return file_body(s, name, enc);
}

// Tests the length of file names before a connection is opened, so such an error costs no session.
// It covers the root's own list and opens no file; mail_part tests each name again when it gets
// there.
int mail_check(int root)
{
    const prg_node *n = mail_at(root);
    for (int p = n ? n->w[4] : 0, guard = 0; p && guard < 65536; guard++) {
        const prg_node *part = mail_at(p);
        if (!part)
            break;
        if (part->w[0] == MN_FILE || part->w[0] == MN_INLINE) {
            char name[MAIL_NAMEMAX + 2];
            if (mail_str8(part->w[4], name, sizeof name) > MAIL_NAMEMAX)
                return seterr(E_NAMELEN, name);
        }
        p = part->w[2];
    }
    return 0;
}
