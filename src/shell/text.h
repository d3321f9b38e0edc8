// Text rules of the desktop that need no window: the command line, screen
// name comparison and the web destinations. Pure code, tested natively.
#ifndef BWL_TEXT_H
#define BWL_TEXT_H

#include <stddef.h>

enum {
    LAUNCH_TARGET_MAX = 60,        // characters of "screenname=" kept
    KEYWORD_MAX = 127,
    URL_SIZE = 256,
};

// The value of the first "screenname=" in the command line, cut at "&", " ",
// '"', the end, or 60 characters. out holds 64 bytes; empty when absent.
void ReadLaunchImTarget(const char *command_line, char *out);

// Appends src to the text of dst (used bytes so far, capacity bytes in all),
// keeping at most capacity - 1 bytes and always terminating. Returns the new
// length. Lines and labels are composed with it instead of a formatter, which
// would cut them silently at its own limit.
int AppendText(char *dst, int used, int capacity, const char *src);

// Joins the texts given after capacity, up to a null pointer, into dst in the
// same way: at most capacity - 1 bytes, always terminated. Returns the length.
int JoinText(char *dst, int capacity, ...) __attribute__((sentinel));

// The arguments part of a process's command line, as WinMain is given it: the
// program's name (up to its closing quote when it starts with one, else up to
// the first blank) and the blanks after it are skipped. Null gives "".
const char *SkipProgramName(const char *command_line);

// Screen names are equal when they are equal with every space removed and
// letters folded to one case.
int ScreenNamesEqual(const char *a, const char *b);

// Web destinations: scheme, ServiceHost, path.
typedef enum WebDestination {
    URL_READ_MAIL,
    URL_WRITE_MAIL,
    URL_PEOPLE,
    URL_HOME,
    URL_HOMETOWN,
    URL_KEYWORD_HOMETOWN,
    URL_KEYWORD,
} WebDestination;

// Forms the URL of a destination in out (URL_SIZE bytes, always terminated,
// cut when too long). keyword is used by URL_KEYWORD only.
void FormatUrl(WebDestination dest, const char *keyword, char *out);

// The About box's three lines, joined by line feeds, cut to size bytes.
void FormatAboutText(char *out, size_t size);

// The conversation log's cap in characters: the cap wanted, lowered to the
// limit that the edit control granted when it reports one (granted > 0), and
// on Windows 95, 98 and Me to LOG_TEXT_CAP_9X whatever it reports: their
// multi-line edit controls keep the text in one 64 KiB segment and stop
// growing short of 64 KiB.
enum { LOG_TEXT_CAP_9X = 48 * 1024 };
int LogTextCap(int wanted, long long granted, int windows_9x);

#endif
