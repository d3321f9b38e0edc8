// The memory and string routines of the C library that the shipped program
// calls, and that the compiler calls for copies and zero-filled records, so
// that it needs no C runtime DLL. Linked only into the shipped program; the
// test programs take them from the C runtime. Built without builtins, so the
// compiler does not turn these loops back into calls to themselves.
#include <stddef.h>

#ifndef BWL_ROUTINE
#define BWL_ROUTINE(name) name   // the native tests build them under other names
#endif

extern "C" {

void *BWL_ROUTINE(memcpy)(void *dst, const void *src, size_t n)
{
    unsigned char *d = (unsigned char *)dst;
    const unsigned char *s = (const unsigned char *)src;
    while (n-- > 0)
        *d++ = *s++;
    return dst;
}

void *BWL_ROUTINE(memmove)(void *dst, const void *src, size_t n)
{
    unsigned char *d = (unsigned char *)dst;
    const unsigned char *s = (const unsigned char *)src;
    if (d < s) {
        while (n-- > 0)
            *d++ = *s++;
    } else if (d > s) {
        while (n-- > 0)
            d[n] = s[n];
    }
    return dst;
}

void *BWL_ROUTINE(memset)(void *dst, int value, size_t n)
{
    unsigned char *d = (unsigned char *)dst;
    while (n-- > 0)
        *d++ = (unsigned char)value;
    return dst;
}

int BWL_ROUTINE(memcmp)(const void *a, const void *b, size_t n)
{
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (; n > 0; n--, p++, q++) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
    }
    return 0;
}

void *BWL_ROUTINE(memchr)(const void *s, int c, size_t n)
{
    const unsigned char *p = (const unsigned char *)s;
    for (; n > 0; n--, p++) {
        if (*p == (unsigned char)c)
            return (void *)p;
    }
    return NULL;
}

size_t BWL_ROUTINE(strlen)(const char *s)
{
    const char *p = s;
    while (*p != '\0')
        p++;
    return (size_t)(p - s);
}

char *BWL_ROUTINE(strchr)(const char *s, int c)
{
    for (;; s++) {
        if (*s == (char)c)
            return (char *)s;
        if (*s == '\0')
            return NULL;
    }
}

char *BWL_ROUTINE(strstr)(const char *haystack, const char *needle)
{
    for (;; haystack++) {
        size_t i = 0;
        while (needle[i] != '\0' && haystack[i] == needle[i])
            i++;
        if (needle[i] == '\0')
            return (char *)haystack;
        if (*haystack == '\0')
            return NULL;
    }
}

}  // extern "C"
