// The OSCAR wire format: FLAP frames, SNAC headers and TLVs.
//
// Everything here is pure: no windows.h, no sockets, no globals. Functions take
// a byte pointer and a length, never read or write outside [p, p + len), and
// report failure by their result (-1 or a null pointer). All multi-byte
// integers on the wire are big-endian.
#ifndef BWL_WIRE_H
#define BWL_WIRE_H

#include <stddef.h>
#include <stdint.h>

enum {
    FLAP_START = 0x2A,
    FLAP_HEADER_SIZE = 6,
    SNAC_HEADER_SIZE = 10,
    SNAC_MAX_SIZE = 2048,          // header and data of one SNAC this client sends
    RECV_CAPACITY = 8192,          // largest frame payload the client accepts
    SCREEN_NAME_SIZE = 64,         // buffer for a screen name: at most 63 bytes
    EVENT_TEXT_SIZE = 1024,        // buffer for a message text: at most 1023 bytes
    PASSWORD_ROAST_MAX = 60,       // password bytes roasted and sent
    BOS_ADDRESS_MAX = 127,
    DEFAULT_BOS_PORT = 5191,
    AUTH_PORT = 5190,
    REQUEST_NAME_MAX = 48,         // recipient or buddy name in a request
    IM_TEXT_MAX = 1000,
    LOGIN_PAYLOAD_MAX = 46 + 63 + 60,
    COOKIE_PAYLOAD_MAX = 4 + 4 + (RECV_CAPACITY - 4),
    IM_SNAC_DATA_MAX = REQUEST_NAME_MAX + IM_TEXT_MAX + 28,
};

enum {
    CHANNEL_SIGNON = 1,
    CHANNEL_SNAC = 2,
    CHANNEL_ERROR = 3,
    CHANNEL_CLOSE = 4,
    CHANNEL_KEEPALIVE = 5,
};

// Request ids are fixed per request, never a counter.
enum {
    REQID_STORED_LIST = 10,
    REQID_CLIENT_READY = 11,
    REQID_IM = 200,
    REQID_ADD_BUDDY = 201,
};

static const char CLIENT_ID_STRING[] = "Brightwaveline 5.0 for Windows"; // 30 bytes, sent unterminated

void PutU16BE(uint8_t *p, unsigned value);
void PutU32BE(uint8_t *p, uint32_t value);
unsigned GetU16BE(const uint8_t *p);

// Appends one TLV at buf + used; returns used + 4 + len. No bounds checking:
// callers size their buffers for the largest TLV they write.
int TlvPut(uint8_t *buf, int used, unsigned type, const void *value, int len);

// First TLV of `type` whose value lies wholly inside the chain; null when the
// type is absent or the chain is cut short before it. *len_out gets the value
// length when found (it may be null).
const uint8_t *TlvFind(const uint8_t *chain, int chain_len, unsigned type, int *len_out);

// Parses a 6-byte FLAP header. Returns the payload length (0..65535), or -1
// when the start marker is wrong. *channel gets the channel byte.
int FlapParseHeader(const uint8_t *header, uint8_t *channel);

// Writes the 6-byte FLAP header.
void FlapBuildHeader(uint8_t *header, unsigned channel, unsigned sequence, unsigned length);

// Roasts the first `len` bytes of `password` (len <= PASSWORD_ROAST_MAX) into out.
void RoastPassword(const char *password, int len, uint8_t *out);

// The login frame's payload for a screen name and a password (NUL-terminated,
// at most 63 bytes each). Returns its length (46 + n + p). `out` holds
// LOGIN_PAYLOAD_MAX bytes.
int BuildLoginPayload(const char *screen_name, const char *password, uint8_t *out);

// The cookie frame's payload; out holds COOKIE_PAYLOAD_MAX bytes and
// cookie_len is at most RECV_CAPACITY - 4. Returns its length.
int BuildCookiePayload(const uint8_t *cookie, int cookie_len, uint8_t *out);

// Splits a BOS address "host[:port]" of 1..127 bytes (not terminated) into
// host (128-byte buffer) and port. Returns -1 when the length is out of range.
int ParseBosAddress(const uint8_t *addr, int len, char *host, int *port);

// The SNAC data of an instant message (family 4, subtype 6) and of a buddy
// addition (family 3, subtype 4). Return the data length, or -1 when the name
// is not 1..48 bytes or the text not 1..1000 bytes. `out` holds
// IM_SNAC_DATA_MAX (respectively 1 + REQUEST_NAME_MAX) bytes.
int BuildImSnacData(const char *recipient, const char *text, uint8_t *out);
int BuildAddBuddySnacData(const char *name, uint8_t *out);

// The whole SNAC (header and data) in out (SNAC_MAX_SIZE bytes). Returns its
// length, or -1 when it would exceed SNAC_MAX_SIZE.
int BuildSnac(unsigned family, unsigned subtype, uint32_t request_id,
              const uint8_t *data, int data_len, uint8_t *out);

// What the session tells the user interface (SessionEvent.kind).
typedef enum SessionEventKind {
    EVT_SIGNED_ON = 1,
    EVT_ERROR = 2,
    EVT_BUDDY_ONLINE = 3,
    EVT_BUDDY_OFFLINE = 4,
    EVT_IM_RECEIVED = 5,
    EVT_MAIL_NOTICE = 6,
    EVT_SIGNED_OFF = 7,
} SessionEventKind;

// What the reader loop makes of one incoming SNAC (a channel-2 payload).
typedef struct IncomingEvent {
    int kind;                         // a SessionEventKind, or 0 when dropped
    int value;
    char name[SCREEN_NAME_SIZE];
    char text[EVENT_TEXT_SIZE];
} IncomingEvent;

// Parses a channel-2 payload of `len` bytes. Returns 1 and fills *ev when the
// SNAC produces an event, 0 when it is dropped.
int ParseIncomingSnac(const uint8_t *payload, int len, IncomingEvent *ev);

// What the reader loop does with one frame it has read.
typedef enum ReaderAction {
    READER_DROP,        // ignore the frame, read the next one
    READER_EVENT,       // post *ev, read the next one
    READER_KEEPALIVE,   // answer with one empty channel-5 frame
    READER_END,         // the server closes the connection (channel 4)
} ReaderAction;

// Decides on a frame of `len` payload bytes (0..RECV_CAPACITY) on `channel`;
// fills *ev for READER_EVENT.
ReaderAction ReaderClassifyFrame(unsigned channel, const uint8_t *payload, int len, IncomingEvent *ev);

// Truncating copy: at most size - 1 bytes of src (stopping at its NUL), always
// terminated. size must be at least 1.
void CopyText(char *dst, const char *src, int size);

#endif
