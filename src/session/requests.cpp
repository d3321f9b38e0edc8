// Outgoing requests: an instant message and a buddy addition, sent
// from the UI thread on the BOS connection.
#include "session/session.h"

// Sends one SNAC on the session's connection. The field and the flag are read
// under `lock`: the session thread closes the connection only under the same
// lock, and the other closer, SessionStop, runs on this thread; so the send
// never reaches a closed connection or a socket number reused since.
static int SendOnSession(OscarSession *s, unsigned family, unsigned subtype,
                         unsigned long request_id, const uint8_t *data, int len)
{
    int result = -1;
    EnterCriticalSection(&s->lock);
    LONG sock = s->socket;
    if (sock != -1 && s->signed_on)
        result = SnacSend(s, (int)sock, family, subtype, request_id, data, len);
    LeaveCriticalSection(&s->lock);
    return result;
}

int SendInstantMessage(OscarSession *s, const char *recipient, const char *text)
{
    uint8_t data[IM_SNAC_DATA_MAX];
    if (recipient == NULL || text == NULL)
        return -1;
    int len = BuildImSnacData(recipient, text, data);
    if (len < 0)
        return -1;
    return SendOnSession(s, 0x0004, 0x0006, REQID_IM, data, len);
}

int AddBuddy(OscarSession *s, const char *name)
{
    uint8_t data[1 + REQUEST_NAME_MAX];
    if (name == NULL)
        return -1;
    int len = BuildAddBuddySnacData(name, data);
    if (len < 0)
        return -1;
    return SendOnSession(s, 0x0003, 0x0004, REQID_ADD_BUDDY, data, len);
}
