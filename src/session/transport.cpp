// FLAP transport: blocking TCP, whole frames under the session lock,
// SNACs wrapped into channel-2 frames.
#include <string.h>
#include "session/session.h"

// Opens blocking TCP connections and moves whole frames over them, header first, then payload.
// Sending runs from SnacSend, which lays out the SNAC in a stack buffer, through FlapSend, which
// numbers the frame, to SendAll. Receiving runs from FlapRecv to RecvAll and takes no lock, so a
// thread waiting for data holds up no sender. A failed send or receive gives -1 and leaves the
// connection for the caller to end.
static volatile LONG ClosedCount = 0;

void CloseSocket(int sock)
{
    if (sock == -1)
        return;
    closesocket((SOCKET)sock);
    InterlockedIncrement(&ClosedCount);
}

LONG SocketsClosed(void)
{
    return ClosedCount;
}

int TcpConnect(const char *host, int port)
{
    // A port that a 16-bit field cannot hold would wrap around to another.
    if (port < 1 || port > 65535)
        return -1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);

    unsigned long numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        address.sin_addr.s_addr = numeric;
    } else {
        struct hostent *entry = gethostbyname(host);
        if (entry == NULL || entry->h_addr_list == NULL || entry->h_addr_list[0] == NULL)
            return -1;
        memcpy(&address.sin_addr, entry->h_addr_list[0], 4);   // the first address only
    }

    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET)
        return -1;
    if (connect(sock, (struct sockaddr *)&address, sizeof address) != 0) {
        CloseSocket((int)sock);
        return -1;
    }
    return (int)sock;
}

int SendAll(int sock, const void *buf, int len)
{
    const char *p = (const char *)buf;
    int done = 0;
    while (done < len) {
        // send may accept less than offered: if it takes 60 of 100 bytes, the next pass offers the
        // remaining 40 from p + 60.
        int n = send((SOCKET)sock, p + done, len - done, 0);
        if (n <= 0)
            return -1;
        done += n;
    }
    return len > 0 ? len : 0;
}

int RecvAll(int sock, void *buf, int len)
{
    char *p = (char *)buf;
    int done = 0;
    while (done < len) {
        int n = recv((SOCKET)sock, p + done, len - done, 0);
        // 0 means the peer closed its side, so data cut short there fails like a socket error.
        if (n <= 0)
            return -1;
        done += n;
    }
    return len > 0 ? len : 0;
}

int FlapSend(OscarSession *s, int sock, int channel, const void *payload, int len)
{
    uint8_t header[FLAP_HEADER_SIZE];
    int ok;

    // SessionSendFrame and others already hold the lock; a critical section lets its owner enter
    // again. The lock spans both sends, or another thread's frame could land between header and
    // payload.
    EnterCriticalSection(&s->lock);
    // Wraps from 65535 to 0; a failed send still uses up its number.
    s->sequence = (unsigned short)(s->sequence + 1);
    FlapBuildHeader(header, (unsigned)channel & 0xFF, s->sequence, (unsigned)len);
    ok = SendAll(sock, header, FLAP_HEADER_SIZE) == FLAP_HEADER_SIZE;
    if (ok && len > 0)
        ok = SendAll(sock, payload, len) == len;
    LeaveCriticalSection(&s->lock);
    return ok ? 0 : -1;
}

int FlapRecv(int sock, unsigned char *channel, void *buf, int capacity)
{
    uint8_t header[FLAP_HEADER_SIZE];
    uint8_t ch;

    if (RecvAll(sock, header, FLAP_HEADER_SIZE) != FLAP_HEADER_SIZE)
        return -1;
    int len = FlapParseHeader(header, &ch);
    if (len < 0)
        return -1;
    *channel = ch;
    // The payload is still unread here and the next read would take it for a header, so the
    // connection cannot be used after this -1.
    if (len > capacity)
        return -1;
    if (len > 0 && RecvAll(sock, buf, len) != len)
        return -1;
    // 0 is a valid frame without payload, not an error.
    return len;
}

int SnacSend(OscarSession *s, int sock, unsigned family, unsigned subtype,
             unsigned long request_id, const void *data, int len)
{
    uint8_t snac[SNAC_MAX_SIZE];
    // -1 for an oversized SNAC, before anything is sent.
    int total = BuildSnac(family, subtype, (uint32_t)request_id,
                          len > 0 ? (const uint8_t *)data : NULL, len, snac);
    if (total < 0)
        return -1;
    return FlapSend(s, sock, CHANNEL_SNAC, snac, total);
}
