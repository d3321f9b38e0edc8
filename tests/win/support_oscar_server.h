// Test support for the OSCAR session under Wine: a scripted authorization and
// BOS server running on threads inside the test process (127.0.0.1, ephemeral
// ports unless told otherwise), which records every frame the client sends;
// and an event sink, a message-only window of the test thread that collects
// the SessionEvents posted to it.
#ifndef BWL_SUPPORT_OSCAR_SERVER_H
#define BWL_SUPPORT_OSCAR_SERVER_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "session/session.h"

typedef std::vector<uint8_t> Bytes;

// --- Building server frames ------------------------------------------------------

Bytes BytesOf(const char *text);                     // the text's bytes, no terminator
Bytes BytesOf(const std::string &text);
Bytes Cat(const Bytes &a, const Bytes &b);
Bytes U16(unsigned value);                           // big-endian
Bytes U32(uint32_t value);
Bytes Tlv(unsigned type, const Bytes &value);
Bytes Snac(unsigned family, unsigned subtype, const Bytes &data, uint32_t request_id = 0);
// Buddy arrived (subtype 0x000B) / departed (0x000C) with a declared name length.
Bytes BuddySnac(unsigned subtype, unsigned declared_len, const Bytes &name_and_rest);
// An incoming IM (0x0004/0x0007) from `sender` whose TLV 0x0101 has the value
// (charset 0, subset 0, text) — `text_tlv_value` is the whole value.
Bytes ImSnacWithTextValue(const std::string &sender, const Bytes &text_tlv_value);
Bytes ImSnac(const std::string &sender, const std::string &text);
// The 16-byte OSCAR roasting table applied to the first bytes of a password.
Bytes Roast(const std::string &password);

// --- The server ---------------------------------------------------------------------

struct RecordedFrame {
    int connection;            // 1, 2, ... in order of acceptance, auth and BOS together
    bool bos;                  // received on a BOS connection
    unsigned char channel;
    unsigned sequence;
    Bytes payload;
};

struct OutFrame {
    int channel;
    Bytes payload;
};

// What the server does. Read (copied) when a connection is accepted.
struct ServerScript {
    // Authorization server.
    bool auth_silent = false;                   // accept, then never send anything
    bool auth_hangup_before_greeting = false;   // accept, then close
    DWORD auth_greeting_delay_ms = 0;           // wait before the greeting
    // When set, an event that the greeting waits for (at most 10 s): the test
    // signals it once it is ready for what the greeting sets off.
    HANDLE auth_greeting_gate = NULL;
    int auth_greeting_channel = 1;
    // After the greeting: wait this long, then reset the connection (abortive
    // close) without reading anything.
    bool auth_reset_after_greeting = false;
    DWORD auth_reset_delay_ms = 300;
    bool auth_hangup_before_reply = false;      // read the login frame, then close
    DWORD auth_reply_delay_ms = 0;              // wait before the reply
    int auth_reply_channel = 1;
    bool auth_reply_raw = false;                // send auth_reply_payload as it is
    Bytes auth_reply_payload;
    // Otherwise the reply is TLV 0x0005 (bos_address, or "127.0.0.1:<BOS port>"
    // when empty) and TLV 0x0006 (cookie), either of which can be left out.
    bool reply_has_address = true;
    bool reply_has_cookie = true;
    std::string bos_address;
    Bytes cookie = Bytes{0xC0, 0x0C, 0x1E, 0x00, 0x01, 0xFF};

    // BOS server.
    bool bos_hangup_before_greeting = false;
    int bos_greeting_channel = 1;
    // Sent once the three sign-on frames (cookie, two SNACs) have arrived.
    std::vector<OutFrame> bos_after_signon;
    bool bos_hangup_after_signon = false;       // then hang up (FIN), keep reading

    // Like a real server, the server answers the client's end of a connection
    // (its FIN, as sent by shutdown or closesocket) with its own FIN. With
    // this set it does not, and its side stays open until Stop.
    bool ignore_client_end = false;
};

struct ServerConnection;

class OscarServer {
public:
    OscarServer();
    ~OscarServer();

    // Listens on 127.0.0.1: BOS on bos_port, authorization on auth_port (0:
    // an ephemeral port). Returns false when a listener cannot be set up.
    bool Start(int bos_port = 0, int auth_port = 0);
    void Stop();

    int AuthPort() const { return auth_port_; }
    int BosPort() const { return bos_port_; }

    ServerScript script;       // set before the client connects

    // Every frame received so far, in order of arrival per connection.
    std::vector<RecordedFrame> Frames();
    std::vector<RecordedFrame> BosFrames();
    std::vector<RecordedFrame> AuthFrames();
    // Waits until at least `count` frames have arrived on BOS connections (or
    // on authorization connections); false on time-out.
    bool WaitBosFrames(size_t count, DWORD timeout_ms);
    bool WaitAuthFrames(size_t count, DWORD timeout_ms);

    int AuthConnections();     // accepted so far
    int BosConnections();
    int ConnectionsEnded();    // connections on which the server saw the client's end
    int ConnectionsAccepted();
    bool WaitConnectionsEnded(int count, DWORD timeout_ms);
    bool WaitBosConnections(int count, DWORD timeout_ms);
    bool WaitAuthConnections(int count, DWORD timeout_ms);

    // On the latest BOS connection: send a frame (server's own sequence
    // numbers), send raw bytes, hang up (FIN: shutdown of the sending side; the
    // server goes on reading until the client's end), stop and resume reading.
    bool SendBos(int channel, const Bytes &payload);
    bool SendBosRaw(const Bytes &bytes);
    void HangUpBos();
    void SetReading(bool reading);

private:
    friend DWORD WINAPI ServerAcceptThread(LPVOID);
    friend DWORD WINAPI ServerConnectionThread(LPVOID);
    void AcceptLoop();
    void HandleAuth(ServerConnection *c, const ServerScript &sc);
    void HandleBos(ServerConnection *c, const ServerScript &sc);
    int ReadFrame(ServerConnection *c, RecordedFrame *out);
    bool WriteFrame(ServerConnection *c, int channel, const Bytes &payload);
    void ReadUntilEnd(ServerConnection *c);
    void EndSeen(ServerConnection *c);
    void Record(const RecordedFrame &f);
    ServerConnection *LatestBos();

    CRITICAL_SECTION lock_;
    int Counted(const int &counter);   // reads a counter under lock_
    HANDLE reading_;           // manual-reset event: set while the server reads
    volatile LONG stopping_;
    SOCKET auth_listener_;
    SOCKET bos_listener_;
    int auth_port_;
    int bos_port_;
    HANDLE accept_thread_;
    std::vector<ServerConnection *> connections_;
    std::vector<RecordedFrame> frames_;
    int auth_accepted_;
    int bos_accepted_;
    int ended_;
    unsigned short server_sequence_;
};

// True when 127.0.0.1:port can be bound right now (and releases it again).
bool PortIsFree(int port);
// A port on 127.0.0.1 on which nothing listens (bound once, then released).
int ClosedPort();

// --- Events -------------------------------------------------------------------------

struct ReceivedEvent {
    SessionEvent event;        // a copy; the record itself has been freed
    // The session record as the test thread saw it on receipt.
    LONG running;
    LONG signed_on;
    LONG socket;
};

// The one event sink of the test process: a message-only window of the
// calling thread (the test thread), given to SessionInit on first use. Also
// starts Windows Sockets 1.1.
class EventSink {
public:
    static EventSink &Get();
    HWND Window() const { return window_; }
    // Pumps messages for `ms` milliseconds.
    void Pump(DWORD ms);
    // Pumps until an event of `kind` has been collected (counting those
    // already collected), or the time-out; returns whether it has.
    bool WaitFor(int kind, DWORD timeout_ms);
    // Pumps until `count` events have been collected in all.
    bool WaitCount(size_t count, DWORD timeout_ms);
    std::vector<ReceivedEvent> &Events() { return events_; }
    size_t Count(int kind) const;
    const ReceivedEvent *First(int kind) const;
    void Clear() { events_.clear(); }

private:
    EventSink();
    static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
    HWND window_;
    std::vector<ReceivedEvent> events_;
};

// Waits (pumping events) until the session thread started last has ended and
// the record is idle; false on time-out.
bool WaitSessionIdle(DWORD timeout_ms);
// Starts a session against the server's authorization port on 127.0.0.1.
int StartAgainst(OscarServer &server, const char *name = "TestUser", const char *password = "secret");

// A test of the session against a scripted server: it starts with the record
// idle, no event waiting and the server listening; it ends by stopping the
// session and checking that every event record was freed.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WaitIdleAndClear();
        ASSERT_TRUE(server.Start());
        closed_before = SocketsClosed();
    }
    void TearDown() override
    {
        SessionStop(&Session);
        EXPECT_TRUE(WaitSessionIdle(5000));
        EventSink::Get().Pump(20);
        EventSink::Get().Clear();
        server.Stop();
        EXPECT_EQ(0, SessionEventsOutstanding());
    }
    void WaitIdleAndClear()
    {
        EventSink &sink = EventSink::Get();
        ASSERT_TRUE(WaitSessionIdle(5000));
        sink.Pump(0);
        sink.Clear();
    }
    // Signs on as `name` and waits until the server has the sign-on frames.
    void SignOnAs(const char *name)
    {
        ASSERT_EQ(0, StartAgainst(server, name, "pw"));
        ASSERT_TRUE(EventSink::Get().WaitFor(EVT_SIGNED_ON, 10000));
        ASSERT_TRUE(server.WaitBosFrames(3, 5000));
    }

    OscarServer server;
    LONG closed_before = 0;
};

#endif
