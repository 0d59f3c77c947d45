// Trace files.
//
// Channel 1 is kvotra<pid>_0.tra in the installation's tmp directory,
// channel 2 the same name in a directory the caller gives.  The file is
// created afresh and owned by this process: an existing name (maybe a link
// planted in the shared tmp directory) is removed, never followed.
#include "runtime/tra.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/path.h"

namespace {

FILE *tra_tab[3]; // channels 1 and 2

FILE *chan(int channel) { return (channel == 1 || channel == 2) ? tra_tab[channel] : nullptr; }

// Creates the file exclusively, without following a link at the name.
int create_excl(const char *phys)
{
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(phys, flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (unlink(phys) < 0)
            return -1;
        fd = open(phys, flags, 0600);
    }
    return fd;
}

} // namespace

int tra_open(const char *dir, int channel)
{
    if ((channel != 1 && channel != 2) || tra_tab[channel])
        return 0;
    char name[64];
    snprintf(name, sizeof name, "kvotra%ld_0", static_cast<long>(getpid()));

    path_desc pd;
    if (channel == 1)
        path_make(&pd, "!tmp", name, "tra", "", "", "");
    else
        path_make(&pd, dir ? dir : "", name, "tra", "!", "", "");
    char phys[256];
    path_resolve(pd.text, phys);
    if (!phys[0])
        return 0;

    int fd = create_excl(phys);
    if (fd < 0)
        return 0;
    FILE *f = fdopen(fd, "w+");
    if (!f) {
        close(fd);
        return 0;
    }
    tra_tab[channel] = f;
    return 0;
}

FILE *tra_file(int channel) { return chan(channel); }

void tra_puts(const char *text, int channel)
{
    FILE *f = chan(channel);
    if (!f || !text)
        return;
    fputs(text, f);
    fflush(f);
}

void tra_wputs(const char16_t *text, int channel)
{
    if (!chan(channel) || !text)
        return;
    char buf[256];
    int i = 0;
    for (; i < 255 && text[i]; i++)
        buf[i] = static_cast<char>(text[i] & 0xFF);
    buf[i] = 0;
    tra_puts(buf, channel);
}

void tra_hexdump(const void *bytes, int count, int channel)
{
    FILE *f = chan(channel);
    if (!f || count < 0 || (count > 0 && !bytes))
        return;
    size_t size = 5 * static_cast<size_t>(count) + 2;
    auto *line = static_cast<char *>(kvg_dmalloc(size));
    if (!line)
        return;
    static const char hex[] = "0123456789abcdef";
    const auto *b = static_cast<const unsigned char *>(bytes);
    char *p = line;
    for (int i = 0; i < count; i++) {
        *p++ = '/';
        *p++ = '0';
        *p++ = 'x';
        *p++ = hex[b[i] >> 4];
        *p++ = hex[b[i] & 15];
    }
    *p++ = '\n';
    *p = 0;
    fputs(line, f);
    fflush(f);
    kvg_dfree(line);
}

void tra_node(int number, int channel)
{
    FILE *f = chan(channel);
    if (!f)
        return;
    fprintf(f, "NODE PROTOCOLE Z9 : %d\n", number);
    fflush(f);
}

void tra_err(int extra, int channel)
{
    FILE *f = chan(channel);
    if (!f)
        return;
    if (extra != 0) {
        fprintf(f, "Erreur supp : %i\n", extra);
    } else {
        const err_state &st = err_get();
        fprintf(f, "Erreur : %i,%s\n", st.first, st.name);
    }
    fflush(f);
}
