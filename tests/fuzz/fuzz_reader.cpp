// Treats the input as the byte stream a server sends after sign-on and feeds
// it frame by frame to the reader's decision, as the reader loop would: each
// payload is copied into a heap buffer of exactly its size so that the address
// sanitizer reports any read past it. The same bytes also go through the TLV
// search and the BOS address parser used on the authorization reply.
#include "session/wire.h"

#include <stdlib.h>
#include <string.h>

namespace {

void Check(bool ok) {
    if (!ok)
        __builtin_trap();
}

void CheckEvent(const IncomingEvent &ev) {
    size_t name_len = strnlen(ev.name, sizeof ev.name);
    size_t text_len = strnlen(ev.text, sizeof ev.text);
    Check(name_len < sizeof ev.name && text_len < sizeof ev.text);
    switch (ev.kind) {
    case EVT_BUDDY_ONLINE:
    case EVT_BUDDY_OFFLINE:
    case EVT_IM_RECEIVED:
        Check(ev.value == 0);
        break;
    case EVT_MAIL_NOTICE:
        Check(ev.value >= 0 && ev.value <= 0xFFFF);
        Check(strcmp(ev.name, "BWL Mail") == 0 && strcmp(ev.text, "Postchime!") == 0);
        break;
    default:
        Check(false);
    }
}

void FeedFrames(const uint8_t *data, size_t size) {
    size_t pos = 0;
    while (size - pos >= FLAP_HEADER_SIZE) {
        uint8_t channel = 0;
        int len = FlapParseHeader(data + pos, &channel);
        if (len < 0 || len > RECV_CAPACITY)
            return;  // the reader loop ends the connection here
        pos += FLAP_HEADER_SIZE;
        if ((size_t)len > size - pos)
            return;  // connection closed in the middle of a payload

        uint8_t *payload = (uint8_t *)malloc(len);
        if (len > 0)
            memcpy(payload, data + pos, len);
        pos += len;

        IncomingEvent ev;
        ReaderAction action = ReaderClassifyFrame(channel, payload, len, &ev);
        free(payload);
        switch (action) {
        case READER_EVENT:
            Check(channel == CHANNEL_SNAC && len >= SNAC_HEADER_SIZE);
            CheckEvent(ev);
            break;
        case READER_END:
            Check(channel == CHANNEL_CLOSE);
            return;
        case READER_KEEPALIVE:
            Check(channel == CHANNEL_KEEPALIVE);
            break;
        case READER_DROP:
            break;
        }
    }
}

// The input as an authorization reply: a TLV chain holding the BOS address
// and the cookie.
void FeedAuthReply(const uint8_t *data, size_t size) {
    int chain_len = size > RECV_CAPACITY ? RECV_CAPACITY : (int)size;
    static const unsigned types[] = {0x0005, 0x0006, 0x0002, 0x0101};
    for (unsigned type : types) {
        int len = -1;
        const uint8_t *value = TlvFind(data, chain_len, type, &len);
        if (value == NULL) {
            Check(len == -1);
            continue;
        }
        Check(value >= data + 4 && len >= 0 && value + len <= data + chain_len);
        if (type == 0x0005) {
            char host[BOS_ADDRESS_MAX + 1];
            int port = 0;
            int r = ParseBosAddress(value, len, host, &port);
            Check(r == ((len >= 1 && len <= BOS_ADDRESS_MAX) ? 0 : -1));
            if (r == 0)
                Check(strlen(host) <= (size_t)len);
        }
    }
    char host[BOS_ADDRESS_MAX + 1];
    int port = 0;
    ParseBosAddress(data, size > BOS_ADDRESS_MAX ? BOS_ADDRESS_MAX : (int)size, host, &port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FeedFrames(data, size);
    FeedAuthReply(data, size);
    return 0;
}
