// The OSCAR wire format: big-endian helpers, TLVs, FLAP headers, the sign-on
// payloads, the outgoing SNACs and the reading of the four incoming SNACs.
// Pure code: every read is checked against the length it was given.
#include "session/wire.h"

#include <limits.h>
#include <string.h>

namespace {

// The OSCAR password-roasting table.
const uint8_t ROAST_TABLE[16] = {
    0xF3, 0x26, 0x81, 0xC4, 0x39, 0x86, 0xDB, 0x92,
    0x71, 0xA3, 0xB9, 0xE6, 0x53, 0x7A, 0x95, 0x7C,
};

enum {
    TLV_SCREEN_NAME = 0x0001,
    TLV_ROASTED_PASSWORD = 0x0002,
    TLV_CLIENT_ID = 0x0003,
    TLV_COOKIE = 0x0006,
    TLV_MESSAGE_DATA = 0x0002,
    TLV_FEATURES = 0x0501,
    TLV_MESSAGE_TEXT = 0x0101,
    CLIENT_ID_LENGTH = sizeof(CLIENT_ID_STRING) - 1,
    FLAP_VERSION = 1,
    IM_MESSAGE_CHANNEL = 1,
    MESSAGE_TEXT_PREFIX = 4,       // character set and subset ahead of the text
};

// Length of s up to its NUL, but counting no further than max + 1, so that
// "longer than max" is seen without walking an arbitrarily long string.
int BoundedLength(const char *s, int max) {
    int n = 0;
    while (n <= max && s[n] != '\0')
        n++;
    return n;
}

int IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal integer the way C's atoi does (leading white space, one
// sign, digits up to the first non-digit, 0 without digits), clamped to the
// range of int instead of overflowing.
int ParsePort(const char *s) {
    while (IsCSpace(*s))
        s++;
    int negative = 0;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        s++;
    }
    const long long limit = negative ? -(long long)INT_MIN : INT_MAX;
    long long value = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        value = value * 10 + (*s - '0');
        if (value > limit)
            value = limit;
    }
    return (int)(negative ? -value : value);
}

// Buddy arrived (0x000B) or departed (0x000C): a length-prefixed name.
int ParseBuddySnac(unsigned subtype, const uint8_t *data, int d, IncomingEvent *ev) {
    if (subtype != 0x000B && subtype != 0x000C)
        return 0;
    if (d < 2)
        return 0;
    int name_len = data[0];
    if (name_len == 0 || name_len >= SCREEN_NAME_SIZE || name_len + 1 > d)
        return 0;
    memcpy(ev->name, data + 1, name_len);
    ev->name[name_len] = '\0';
    ev->kind = subtype == 0x000B ? EVT_BUDDY_ONLINE : EVT_BUDDY_OFFLINE;
    return 1;
}

// The offset behind the first `count` TLVs of a chain, or -1 when they do not
// all lie wholly inside it.
int SkipTlvs(const uint8_t *chain, int chain_len, unsigned count) {
    int pos = 0;
    for (unsigned i = 0; i < count; i++) {
        if (chain_len - pos < 4)
            return -1;
        int value_len = (int)GetU16BE(chain + pos + 2);
        if (value_len > chain_len - pos - 4)
            return -1;
        pos += 4 + value_len;
    }
    return pos;
}

// Incoming instant message (0x0007): cookie, channel, sender, warning level,
// the count of the sender's information TLVs, those TLVs, then the message
// TLVs. The message is searched for behind the information TLVs that the count
// announces (one of them may well be of the message's type); only when the
// count does not fit the data is the whole chain searched.
int ParseImSnac(unsigned subtype, const uint8_t *data, int d, IncomingEvent *ev) {
    if (subtype != 0x0007)
        return 0;
    if (d < 15)
        return 0;
    int name_len = data[10];
    if (name_len == 0 || name_len >= SCREEN_NAME_SIZE || name_len + 15 > d)
        return 0;

    const uint8_t *chain = data + 15 + name_len;
    int chain_len = d - 15 - name_len;
    int info_len = SkipTlvs(chain, chain_len, GetU16BE(data + 13 + name_len));
    if (info_len < 0)
        info_len = 0;
    int message_len = 0;
    const uint8_t *message = TlvFind(chain + info_len, chain_len - info_len,
                                     TLV_MESSAGE_DATA, &message_len);
    if (message == NULL || message_len <= MESSAGE_TEXT_PREFIX)
        return 0;
    int text_tlv_len = 0;
    const uint8_t *text = TlvFind(message, message_len, TLV_MESSAGE_TEXT, &text_tlv_len);
    if (text == NULL || text_tlv_len <= MESSAGE_TEXT_PREFIX)
        return 0;

    memcpy(ev->name, data + 11, name_len);
    ev->name[name_len] = '\0';
    int text_len = text_tlv_len - MESSAGE_TEXT_PREFIX;
    if (text_len > EVENT_TEXT_SIZE - 1)
        text_len = EVENT_TEXT_SIZE - 1;
    // Taken as a string: an embedded NUL ends the text.
    const uint8_t *start = text + MESSAGE_TEXT_PREFIX;
    const void *nul = memchr(start, '\0', text_len);
    if (nul != NULL)
        text_len = (int)((const uint8_t *)nul - start);
    memcpy(ev->text, start, text_len);
    ev->text[text_len] = '\0';
    ev->kind = EVT_IM_RECEIVED;
    return 1;
}

// New-mail notice (0x0007): a 16-bit count.
int ParseMailSnac(unsigned subtype, const uint8_t *data, int d, IncomingEvent *ev) {
    if (subtype != 0x0007)
        return 0;
    if (d < 2)
        return 0;
    ev->value = (int)GetU16BE(data);
    CopyText(ev->name, "BWL Mail", SCREEN_NAME_SIZE);
    CopyText(ev->text, "Postchime!", EVENT_TEXT_SIZE);
    ev->kind = EVT_MAIL_NOTICE;
    return 1;
}

}  // namespace

void PutU16BE(uint8_t *p, unsigned value) {
    p[0] = (uint8_t)(value >> 8);
    p[1] = (uint8_t)value;
}

void PutU32BE(uint8_t *p, uint32_t value) {
    p[0] = (uint8_t)(value >> 24);
    p[1] = (uint8_t)(value >> 16);
    p[2] = (uint8_t)(value >> 8);
    p[3] = (uint8_t)value;
}

unsigned GetU16BE(const uint8_t *p) {
    return ((unsigned)p[0] << 8) | p[1];
}

int TlvPut(uint8_t *buf, int used, unsigned type, const void *value, int len) {
    PutU16BE(buf + used, type);
    PutU16BE(buf + used + 2, (unsigned)len);
    if (len > 0 && value != NULL)
        memcpy(buf + used + 4, value, len);
    return used + 4 + len;
}

const uint8_t *TlvFind(const uint8_t *chain, int chain_len, unsigned type, int *len_out) {
    if (chain == NULL)
        return NULL;
    int pos = 0;
    while (chain_len - pos >= 4) {
        unsigned tlv_type = GetU16BE(chain + pos);
        int value_len = (int)GetU16BE(chain + pos + 2);
        pos += 4;
        if (value_len > chain_len - pos)
            return NULL;
        if (tlv_type == (type & 0xFFFFu)) {
            if (len_out != NULL)
                *len_out = value_len;
            return chain + pos;
        }
        pos += value_len;
    }
    return NULL;
}

int FlapParseHeader(const uint8_t *header, uint8_t *channel) {
    if (header[0] != FLAP_START)
        return -1;
    if (channel != NULL)
        *channel = header[1];
    return (int)GetU16BE(header + 4);
}

void FlapBuildHeader(uint8_t *header, unsigned channel, unsigned sequence, unsigned length) {
    header[0] = FLAP_START;
    header[1] = (uint8_t)channel;
    PutU16BE(header + 2, sequence);
    PutU16BE(header + 4, length);
}

void RoastPassword(const char *password, int len, uint8_t *out) {
    if (len > PASSWORD_ROAST_MAX)
        len = PASSWORD_ROAST_MAX;
    for (int i = 0; i < len; i++)
        out[i] = (uint8_t)password[i] ^ ROAST_TABLE[i % 16];
}

int BuildLoginPayload(const char *screen_name, const char *password, uint8_t *out) {
    int name_len = BoundedLength(screen_name, SCREEN_NAME_SIZE - 1);
    if (name_len > SCREEN_NAME_SIZE - 1)
        name_len = SCREEN_NAME_SIZE - 1;
    int password_len = BoundedLength(password, PASSWORD_ROAST_MAX);
    if (password_len > PASSWORD_ROAST_MAX)
        password_len = PASSWORD_ROAST_MAX;

    PutU32BE(out, FLAP_VERSION);
    int used = TlvPut(out, 4, TLV_SCREEN_NAME, screen_name, name_len);
    // The roasted bytes are written straight into the TLV's value.
    RoastPassword(password, password_len, out + used + 4);
    used = TlvPut(out, used, TLV_ROASTED_PASSWORD, NULL, password_len);
    return TlvPut(out, used, TLV_CLIENT_ID, CLIENT_ID_STRING, CLIENT_ID_LENGTH);
}

int BuildCookiePayload(const uint8_t *cookie, int cookie_len, uint8_t *out) {
    if (cookie_len < 0 || cookie_len > RECV_CAPACITY - 4)
        return -1;
    PutU32BE(out, FLAP_VERSION);
    return TlvPut(out, 4, TLV_COOKIE, cookie, cookie_len);
}

int ParseBosAddress(const uint8_t *addr, int len, char *host, int *port) {
    if (len < 1 || len > BOS_ADDRESS_MAX)
        return -1;
    memcpy(host, addr, len);
    host[len] = '\0';
    *port = DEFAULT_BOS_PORT;
    // A text: a colon behind an embedded NUL is not seen.
    char *colon = strchr(host, ':');
    if (colon != NULL) {
        *colon = '\0';
        *port = ParsePort(colon + 1);
    }
    return 0;
}

int BuildImSnacData(const char *recipient, const char *text, uint8_t *out) {
    int name_len = BoundedLength(recipient, REQUEST_NAME_MAX);
    int text_len = BoundedLength(text, IM_TEXT_MAX);
    if (name_len < 1 || name_len > REQUEST_NAME_MAX || text_len < 1 || text_len > IM_TEXT_MAX)
        return -1;

    memset(out, 0, 8);                                  // message cookie
    PutU16BE(out + 8, IM_MESSAGE_CHANNEL);
    out[10] = (uint8_t)name_len;
    memcpy(out + 11, recipient, name_len);
    int used = 11 + name_len;

    // TLV 0x0002 holds TLV 0x0501 (the byte 0x01) and TLV 0x0101 (character
    // set 0, subset 0, the text). Headers written with a null value leave
    // their value to be filled in place.
    static const uint8_t features[1] = {0x01};
    int end = TlvPut(out, used, TLV_MESSAGE_DATA, NULL, text_len + 13);
    int text_tlv = TlvPut(out, used + 4, TLV_FEATURES, features, 1);
    TlvPut(out, text_tlv, TLV_MESSAGE_TEXT, NULL, text_len + MESSAGE_TEXT_PREFIX);
    uint8_t *text_value = out + text_tlv + 4;
    memset(text_value, 0, MESSAGE_TEXT_PREFIX);
    memcpy(text_value + MESSAGE_TEXT_PREFIX, text, text_len);
    return end;                                         // name_len + text_len + 28
}

int BuildAddBuddySnacData(const char *name, uint8_t *out) {
    int name_len = BoundedLength(name, REQUEST_NAME_MAX);
    if (name_len < 1 || name_len > REQUEST_NAME_MAX)
        return -1;
    out[0] = (uint8_t)name_len;
    memcpy(out + 1, name, name_len);
    return name_len + 1;
}

int BuildSnac(unsigned family, unsigned subtype, uint32_t request_id,
              const uint8_t *data, int data_len, uint8_t *out) {
    if (data_len < 0 || data_len + SNAC_HEADER_SIZE > SNAC_MAX_SIZE)
        return -1;
    PutU16BE(out, family);
    PutU16BE(out + 2, subtype);
    PutU16BE(out + 4, 0);
    PutU32BE(out + 6, request_id);
    if (data_len > 0 && data != NULL)
        memcpy(out + SNAC_HEADER_SIZE, data, data_len);
    return data_len + SNAC_HEADER_SIZE;
}

int ParseIncomingSnac(const uint8_t *payload, int len, IncomingEvent *ev) {
    ev->kind = 0;
    ev->value = 0;
    ev->name[0] = '\0';
    ev->text[0] = '\0';
    if (payload == NULL || len < SNAC_HEADER_SIZE)
        return 0;
    unsigned family = GetU16BE(payload);
    unsigned subtype = GetU16BE(payload + 2);
    const uint8_t *data = payload + SNAC_HEADER_SIZE;
    int d = len - SNAC_HEADER_SIZE;

    // Each handler writes *ev only once it has accepted the SNAC.
    switch (family) {
    case 0x0003: return ParseBuddySnac(subtype, data, d, ev);
    case 0x0004: return ParseImSnac(subtype, data, d, ev);
    case 0x0018: return ParseMailSnac(subtype, data, d, ev);
    default: return 0;
    }
}

ReaderAction ReaderClassifyFrame(unsigned channel, const uint8_t *payload, int len, IncomingEvent *ev) {
    switch (channel) {
    case CHANNEL_CLOSE:
        return READER_END;
    case CHANNEL_KEEPALIVE:
        return READER_KEEPALIVE;
    case CHANNEL_SNAC:
        if (len >= SNAC_HEADER_SIZE && ParseIncomingSnac(payload, len, ev))
            return READER_EVENT;
        return READER_DROP;
    default:
        return READER_DROP;
    }
}

void CopyText(char *dst, const char *src, int size) {
    if (dst == NULL || size < 1)
        return;
    int n = 0;
    if (src != NULL)
        while (n < size - 1 && src[n] != '\0') {
            dst[n] = src[n];
            n++;
        }
    dst[n] = '\0';
}
