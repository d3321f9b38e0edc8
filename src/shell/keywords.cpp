// Keywords and web destinations: opening the service's pages in the
// default browser and the keyword dispatcher behind the keyword box.
#include "shell/shell.h"
#include <shellapi.h>

// Turns keywords and fixed destinations into URLs and hands them to the shell. RunKeyword and
// OpenDestination format into a local buffer and go through OpenUrl, which calls whatever
// OpenUrlHandler points to, so replacing that pointer redirects both.
static INT_PTR ShellOpenUrl(const char *url)
{
    return (INT_PTR)ShellExecuteA(MainWindow, "open", url, NULL, NULL, SW_SHOWNORMAL);
}

OpenUrlFn OpenUrlHandler = ShellOpenUrl;

INT_PTR OpenUrl(const char *url)
{
    if (!url)
        return 0;
    // A null handler means the default one, so clearing the pointer restores ShellOpenUrl.
    OpenUrlFn handler = OpenUrlHandler ? OpenUrlHandler : ShellOpenUrl;
    return handler(url);
}

void OpenDestination(WebDestination dest)
{
    char url[URL_SIZE];
    FormatUrl(dest, "", url);
    OpenUrl(url);
}

void RunKeyword(const char *keyword)
{
    if (!keyword || !keyword[0])
        return;
    if (lstrcmpiA(keyword, "wittycompass") == 0) {
        SetImTarget("WittyCompass");
        LogAppend("--- Switched IM target to WittyCompass (try typing: weather NYC) ---");
        return;
    }
    if (lstrcmpiA(keyword, "mail") == 0) {
        OpenDestination(URL_READ_MAIL);
        return;
    }
    if (lstrcmpiA(keyword, "people") == 0 || lstrcmpiA(keyword, "lobby") == 0 ||
        lstrcmpiA(keyword, "chat") == 0) {
        OpenDestination(URL_PEOPLE);
        return;
    }
    if (lstrcmpiA(keyword, "hometown") == 0) {
        OpenDestination(URL_KEYWORD_HOMETOWN);
        return;
    }
    // Text that matches no built-in word, compared without regard to case, becomes the argument of
    // the general keyword URL.
    char url[URL_SIZE];
    FormatUrl(URL_KEYWORD, keyword, url);
    OpenUrl(url);
}
