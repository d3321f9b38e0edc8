// Text rules of the desktop that need no window: the "screenname=" value of
// the command line, the comparison of screen names, the web destinations, the
// About text and the log's cap. Pure code: no windows.h, every output buffer
// is cut safely.
#include "shell/text.h"

#include <limits.h>
#include <stdarg.h>
#include <string.h>

#include "settings.h"

// Builds its output texts by passing a running length through AppendText, and reads its inputs by
// walking pointers, without allocating or changing them. JoinText and FormatUrl hand each returned
// length to the next append, so the cut at capacity is made in one place and appends to a full
// buffer add nothing. The buffers belong to the caller, and the only outside data read is
// ServiceHost.
void ReadLaunchImTarget(const char *command_line, char *out)
{
    static const char key[] = "screenname=";
    out[0] = '\0';
    if (command_line == NULL)
        return;
    // The match is exact in case and needs no word boundary, so "myscreenname=Pal" gives "Pal".
    const char *value = strstr(command_line, key);
    if (value == NULL)
        return;
    value += sizeof key - 1;
    int n = 0;
    // The limit is tested first: at n = 60 the copy stops and the terminator goes to out[60].
    while (n < LAUNCH_TARGET_MAX && value[n] != '\0' && value[n] != '&' && value[n] != ' ' &&
           value[n] != '"') {
        out[n] = value[n];
        n++;
    }
    out[n] = '\0';
}

// The next character of a screen name that counts in a comparison: spaces are
// skipped, ASCII letters folded to lower case. Returns 0 at the end.
static unsigned char NextNameChar(const char **p)
{
    while (**p == ' ')
        (*p)++;
    unsigned char c = (unsigned char)**p;
    // The pointer stays on the terminator, so trailing spaces do not matter and a further call
    // returns 0 again.
    if (c == '\0')
        return 0;
    (*p)++;
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

int ScreenNamesEqual(const char *a, const char *b)
{
    if (a == NULL)
        a = "";
    if (b == NULL)
        b = "";
    for (;;) {
        unsigned char ca = NextNameChar(&a);
        unsigned char cb = NextNameChar(&b);
        if (ca != cb)
            return 0;
        // Both names ended together, since ca equals cb here.
        if (ca == 0)
            return 1;
    }
}

int AppendText(char *dst, int used, int capacity, const char *src)
{
    // With no room left, not even a terminator is written.
    if (used < 0 || used >= capacity)
        return used;
    // One byte is kept for the terminator: "abcdef" into capacity 5 leaves "abcd" and returns 4.
    while (src != NULL && *src != '\0' && used < capacity - 1)
        dst[used++] = *src++;
    dst[used] = '\0';
    return used;
}

int JoinText(char *dst, int capacity, ...)
{
    va_list texts;
    va_start(texts, capacity);
    // Terminates dst even when the list starts with the null pointer.
    int used = AppendText(dst, 0, capacity, "");
    const char *text;
    while ((text = va_arg(texts, const char *)) != NULL)
        used = AppendText(dst, used, capacity, text);
    va_end(texts);
    return used;
}

const char *SkipProgramName(const char *command_line)
{
    if (command_line == NULL)
        return "";
    // Unsigned, so that bytes above 0x7F do not count as blanks.
    const unsigned char *p = (const unsigned char *)command_line;
    if (*p == '"') {
        p++;
        while (*p != '\0' && *p != '"')
            p++;
        if (*p == '"')
            p++;
    } else {
        while (*p > ' ')
            p++;
    }
    while (*p != '\0' && *p <= ' ')
        p++;
    return (const char *)p;
}

void FormatUrl(WebDestination dest, const char *keyword, char *out)
{
    // Indexed by WebDestination, so the rows must keep the enum's order.
    static const struct {
        const char *scheme;
        const char *path;
    } destinations[] = {
        /* URL_READ_MAIL        */ {"http://", "/lite/mail"},
        /* URL_WRITE_MAIL       */ {"http://", "/lite/mail/write"},
        /* URL_PEOPLE           */ {"http://", "/lite/people"},
        /* URL_HOME             */ {"https://", "/"},
        /* URL_HOMETOWN         */ {"https://", "/hometown"},
        /* URL_KEYWORD_HOMETOWN */ {"http://", "/hometown"},
        /* URL_KEYWORD          */ {"http://", "/lite/keyword?kw="},
    };
    out[0] = '\0';
    // The cast turns a negative value into a large one, so one test covers both ends.
    if ((unsigned)dest >= sizeof destinations / sizeof destinations[0])
        return;
    int used = AppendText(out, 0, URL_SIZE, destinations[dest].scheme);
    used = AppendText(out, used, URL_SIZE, ServiceHost);
    used = AppendText(out, used, URL_SIZE, destinations[dest].path);
    if (dest == URL_KEYWORD && keyword != NULL)
        AppendText(out, used, URL_SIZE, keyword);
}

void FormatAboutText(char *out, size_t size)
{
    JoinText(out, size > INT_MAX ? INT_MAX : (int)size, "Brightwaveline 5.0 Durirur (", ServiceHost,
             ")\n"
             "A pure Win32 OSCAR client for Windows 95 through Windows 11.\n"
             "Real OSCAR :5190/:5191, TOC2 :9898, IMAP4 :143",
             NULL);
}

int LogTextCap(int wanted, long long granted, int windows_9x)
{
    int cap = wanted;
    // Compared as long long; the cast happens only once the value is known to fit an int.
    if (granted > 0 && granted < cap)
        cap = (int)granted;
    if (windows_9x && cap > LOG_TEXT_CAP_9X)
        cap = LOG_TEXT_CAP_9X;
    return cap;
}
