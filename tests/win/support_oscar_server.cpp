// Scripted OSCAR server and event sink for the session tests (see the header).
#include "support_oscar_server.h"

#include <string.h>

// --- Building frames ----------------------------------------------------------------

Bytes BytesOf(const char *text) { return Bytes(text, text + strlen(text)); }
Bytes BytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Appends to a copy of a, so neither argument changes and calls can be nested to build a packet
// from the inside out. An empty a or b simply adds nothing.
Bytes Cat(const Bytes &a, const Bytes &b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Keeps the low 16 bits, high byte first: 0x0501 gives 05 01, while 0x12345 loses its top digit
// and gives 23 45.
Bytes U16(unsigned value) { return Bytes{(uint8_t)(value >> 8), (uint8_t)value}; }

Bytes U32(uint32_t value)
{
    return Bytes{(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
}

// The length field is taken from the value itself and does not count the four header bytes:
// Tlv(0x0501, {01}) gives 05 01 00 01 01.
Bytes Tlv(unsigned type, const Bytes &value)
{
    return Cat(Cat(U16(type), U16((unsigned)value.size())), value);
}

// The header is ten bytes: family, subtype, a flags word fixed at zero and the request id. No
// length is stored, because the enclosing frame's length field bounds the data.
Bytes Snac(unsigned family, unsigned subtype, const Bytes &data, uint32_t request_id)
{
    return Cat(Cat(Cat(Cat(U16(family), U16(subtype)), U16(0)), U32(request_id)), data);
}

// The declared length is one byte and is not compared with the bytes that follow, so a caller can
// announce a name longer or shorter than the one it supplies.
Bytes BuddySnac(unsigned subtype, unsigned declared_len, const Bytes &name_and_rest)
{
    return Snac(0x0003, subtype, Cat(Bytes{(uint8_t)declared_len}, name_and_rest));
}

Bytes ImSnacWithTextValue(const std::string &sender, const Bytes &text_tlv_value)
{
    Bytes data(8, 0x11);                               // cookie
    data = Cat(data, U16(1));                          // ICBM channel
    // The sender's length is a single byte, so a name must stay within 255 characters for the
    // packet to parse as intended.
    data.push_back((uint8_t)sender.size());
    data = Cat(data, BytesOf(sender));
    data = Cat(data, U16(0));                          // warning level
    // The count covers only the user-information TLV that follows. The message TLV 0x0002 comes
    // after the counted ones and must not be included.
    data = Cat(data, U16(1));                          // TLV count
    data = Cat(data, Tlv(0x0006, U32(0)));             // a user-information TLV
    // The message nests TLVs. For the text "hi" ImSnac passes a 6-byte value, TLV 0x0101 then
    // takes 10 bytes, TLV 0x0501 takes 5, and the outer TLV 0x0002 declares 15.
    Bytes message = Cat(Tlv(0x0501, Bytes{0x01}), Tlv(0x0101, text_tlv_value));
    data = Cat(data, Tlv(0x0002, message));
    return Snac(0x0004, 0x0007, data);
}

Bytes ImSnac(const std::string &sender, const std::string &text)
{
    return ImSnacWithTextValue(sender, Cat(U32(0), BytesOf(text)));
}

// XORs each character with the table, starting the table again every 16 characters and ignoring
// everything past the 60th. 'A' in first place gives 0x41 ^ 0xF3 = 0xB2. XOR undoes itself, so
// applying the same table again restores the text.
Bytes Roast(const std::string &password)
{
    static const uint8_t table[16] = {0xF3, 0x26, 0x81, 0xC4, 0x39, 0x86, 0xDB, 0x92,
                                      0x71, 0xA3, 0xB9, 0xE6, 0x53, 0x7A, 0x95, 0x7C};
    Bytes r;
    for (size_t i = 0; i < password.size() && i < 60; i++)
        r.push_back((uint8_t)password[i] ^ table[i % 16]);
    return r;
}

// --- Sockets helpers -------------------------------------------------------------

static void StartSockets()
{
    static bool started = false;
    if (!started) {
        WSADATA data;
        WSAStartup(MAKEWORD(1, 1), &data);
        started = true;
    }
}

// Returns a listening socket on the loopback address, or INVALID_SOCKET with nothing left open.
// *bound_port is written only on success. StartSockets must have run first.
static SOCKET Listen(int port, int *bound_port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return INVALID_SOCKET;
    // A small receive buffer, inherited by accepted sockets, so that a server
    // that stops reading makes the client's sends block soon.
    int rcvbuf = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&rcvbuf, sizeof rcvbuf);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons((u_short)port);
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 16) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    int len = sizeof a;
    // With port 0 the system picks the port during bind, so the real number has to be read back
    // from the socket.
    getsockname(s, (struct sockaddr *)&a, &len);
    *bound_port = ntohs(a.sin_port);
    return s;
}

// Tries the port by really binding and listening on it, then releases it. The answer holds for
// that moment only, as another socket may take the port afterwards.
bool PortIsFree(int port)
{
    StartSockets();
    int bound = 0;
    SOCKET s = Listen(port, &bound);
    if (s == INVALID_SOCKET)
        return false;
    closesocket(s);
    return true;
}

int ClosedPort()
{
    StartSockets();
    int bound = 0;
    SOCKET s = Listen(0, &bound);
    closesocket(s);
    return bound;
}

// send may accept only part of the buffer, so the loop goes on from the first unsent byte. False
// means that the connection failed, possibly after some bytes had already gone out.
static bool SendBytes(SOCKET s, const uint8_t *p, int len)
{
    int done = 0;
    while (done < len) {
        int n = send(s, (const char *)p + done, len - done, 0);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Returns true only when all len bytes have arrived. A FIN (recv returns 0) and an error look the
// same to the caller, even when part of the data was read.
static bool RecvBytes(SOCKET s, uint8_t *p, int len)
{
    int done = 0;
    while (done < len) {
        int n = recv(s, (char *)p + done, len - done, 0);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// --- The server ---------------------------------------------------------------------

struct ServerConnection {
    // One accepted connection. AcceptLoop creates it and Stop deletes it after its thread has
    // ended, so handlers can use the pointer for their whole run.
    OscarServer *server;
    SOCKET sock;
    bool bos;
    int id;
    HANDLE thread;
    // Keeps writers apart: the connection's own thread and a test calling SendBos may send at the
    // same time. Where both locks are needed, this one is taken before the server's lock_.
    CRITICAL_SECTION write_lock;
    ServerScript script;
};

DWORD WINAPI ServerAcceptThread(LPVOID arg)
{
    ((OscarServer *)arg)->AcceptLoop();
    return 0;
}

DWORD WINAPI ServerConnectionThread(LPVOID arg)
{
    ServerConnection *c = (ServerConnection *)arg;
    if (c->bos)
        c->server->HandleBos(c, c->script);
    else
        c->server->HandleAuth(c, c->script);
    return 0;
}

OscarServer::OscarServer()
    : stopping_(0), auth_listener_(INVALID_SOCKET), bos_listener_(INVALID_SOCKET),
      auth_port_(0), bos_port_(0), accept_thread_(NULL),
      auth_accepted_(0), bos_accepted_(0), ended_(0), server_sequence_(0x1000)
{
    InitializeCriticalSection(&lock_);
    // Manual-reset and initially set: every connection thread passes the wait in ReadFrame until
    // SetReading(false). An auto-reset event would let through just one thread per signal.
    reading_ = CreateEventA(NULL, TRUE, TRUE, NULL);
}

OscarServer::~OscarServer()
{
    // The threads use both reading_ and lock_, so they must have ended before either is destroyed.
    Stop();
    CloseHandle(reading_);
    DeleteCriticalSection(&lock_);
}

bool OscarServer::Start(int bos_port, int auth_port)
{
    StartSockets();
    auth_listener_ = Listen(auth_port, &auth_port_);
    if (auth_listener_ == INVALID_SOCKET)
        return false;
    bos_listener_ = Listen(bos_port, &bos_port_);
    if (bos_listener_ == INVALID_SOCKET) {
        // The first listener is closed again, so a Start that fails here leaves no port occupied.
        closesocket(auth_listener_);
        auth_listener_ = INVALID_SOCKET;
        return false;
    }
    DWORD id;
    accept_thread_ = CreateThread(NULL, 0, ServerAcceptThread, this, 0, &id);
    return accept_thread_ != NULL;
}

void OscarServer::Stop()
{
    if (accept_thread_ == NULL)
        return;
    // The accept thread is ended first. After that no connection can be added, and the list copied
    // below is complete.
    InterlockedExchange(&stopping_, 1);
    // A test may have paused reading. Without this signal a connection thread would stay in
    // ReadFrame's wait and the join below would never return.
    SetEvent(reading_);
    WaitForSingleObject(accept_thread_, INFINITE);
    CloseHandle(accept_thread_);
    accept_thread_ = NULL;
    closesocket(auth_listener_);
    closesocket(bos_listener_);
    auth_listener_ = bos_listener_ = INVALID_SOCKET;

    EnterCriticalSection(&lock_);
    std::vector<ServerConnection *> all = connections_;
    // Shutting down both directions makes a blocked recv or send return, which lets each handler
    // run to its end.
    for (size_t i = 0; i < all.size(); i++)
        shutdown(all[i]->sock, 2);
    LeaveCriticalSection(&lock_);
    // The join happens outside lock_, because the ending threads still take it in Record and
    // EndSeen. Socket, lock and record are released only once the thread can no longer use them.
    for (size_t i = 0; i < all.size(); i++) {
        WaitForSingleObject(all[i]->thread, INFINITE);
        CloseHandle(all[i]->thread);
        closesocket(all[i]->sock);
        DeleteCriticalSection(&all[i]->write_lock);
        delete all[i];
    }
    EnterCriticalSection(&lock_);
    connections_.clear();
    LeaveCriticalSection(&lock_);
}

void OscarServer::AcceptLoop()
{
    while (!stopping_) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(auth_listener_, &set);
        FD_SET(bos_listener_, &set);
        // The 20 ms time-out bounds how long the loop takes to notice stopping_ when no client
        // connects.
        struct timeval tv = {0, 20000};
        int n = select(0, &set, NULL, NULL, &tv);
        if (n <= 0)
            continue;
        SOCKET listeners[2] = {auth_listener_, bos_listener_};
        for (int i = 0; i < 2; i++) {
            if (!FD_ISSET(listeners[i], &set))
                continue;
            SOCKET s = accept(listeners[i], NULL, NULL);
            if (s == INVALID_SOCKET)
                continue;
            ServerConnection *c = new ServerConnection;
            c->server = this;
            c->sock = s;
            c->bos = i == 1;
            InitializeCriticalSection(&c->write_lock);
            // The lock is held until the thread handle is stored, so whoever finds the connection
            // in connections_ sees it complete. The new thread may start earlier, but it has to
            // wait at its first use of lock_.
            EnterCriticalSection(&lock_);
            // Each connection gets its own copy, so a later change to script affects only
            // connections accepted after it.
            c->script = script;
            if (c->bos)
                bos_accepted_++;
            else
                auth_accepted_++;
            c->id = (int)connections_.size() + 1;
            connections_.push_back(c);
            DWORD id;
            c->thread = CreateThread(NULL, 0, ServerConnectionThread, c, 0, &id);
            LeaveCriticalSection(&lock_);
        }
    }
}

void OscarServer::Record(const RecordedFrame &f)
{
    EnterCriticalSection(&lock_);
    frames_.push_back(f);
    LeaveCriticalSection(&lock_);
}

// Reads one frame; 1 when read, 0 at the client's end (or a broken frame).
int OscarServer::ReadFrame(ServerConnection *c, RecordedFrame *out)
{
    // The pause works between frames only. A thread already waiting in recv when reading is
    // switched off still takes and records one more frame.
    WaitForSingleObject(reading_, INFINITE);
    uint8_t header[6];
    if (!RecvBytes(c->sock, header, 6) || header[0] != 0x2A)
        return 0;
    // The length is big-endian and excludes the 6-byte header: bytes 01 2C mean a payload of 300.
    int len = (header[4] << 8) | header[5];
    out->connection = c->id;
    out->bos = c->bos;
    out->channel = header[1];
    out->sequence = (unsigned)((header[2] << 8) | header[3]);
    out->payload.assign(len, 0);
    // An empty payload has no first element to point at, hence the length test. A frame cut off in
    // its payload returns 0 and is not recorded.
    if (len > 0 && !RecvBytes(c->sock, &out->payload[0], len))
        return 0;
    Record(*out);
    return 1;
}

bool OscarServer::WriteFrame(ServerConnection *c, int channel, const Bytes &payload)
{
    EnterCriticalSection(&c->write_lock);
    EnterCriticalSection(&lock_);
    // The number is drawn while write_lock is held, so numbers rise in the order in which frames
    // leave on a connection. The counter is shared by all connections, so a single one may see
    // gaps. The first frame sent carries 0x1001.
    unsigned seq = ++server_sequence_;
    LeaveCriticalSection(&lock_);
    uint8_t header[6] = {0x2A, (uint8_t)channel, (uint8_t)(seq >> 8), (uint8_t)seq,
                         (uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
    bool ok = SendBytes(c->sock, header, 6)
              && (payload.empty() || SendBytes(c->sock, &payload[0], (int)payload.size()));
    LeaveCriticalSection(&c->write_lock);
    return ok;
}

// Reads and records frames until the client's end of the connection.
void OscarServer::ReadUntilEnd(ServerConnection *c)
{
    RecordedFrame f;
    while (ReadFrame(c, &f))
        ;
    EndSeen(c);
}

// The client's end of the connection has been seen: answer it with the
// server's own FIN (unless told not to) and count it.
void OscarServer::EndSeen(ServerConnection *c)
{
    // Only the sending side is shut down. The handle stays open and belongs to Stop.
    if (!c->script.ignore_client_end)
        shutdown(c->sock, 1);
    EnterCriticalSection(&lock_);
    ended_++;
    LeaveCriticalSection(&lock_);
}

// Plays the authorization side of the script in order: greeting, login frame, reply. Every way out
// counts the connection as ended exactly once, through EndSeen or, after a reset, directly.
void OscarServer::HandleAuth(ServerConnection *c, const ServerScript &sc)
{
    if (sc.auth_silent) {
        ReadUntilEnd(c);
        return;
    }
    if (sc.auth_hangup_before_greeting) {
        shutdown(c->sock, 1);
        ReadUntilEnd(c);
        return;
    }
    // The limit keeps a gate that is never signalled from holding this thread, and Stop waiting
    // for it, longer than ten seconds.
    if (sc.auth_greeting_gate)
        WaitForSingleObject(sc.auth_greeting_gate, 10000);
    if (sc.auth_greeting_delay_ms)
        Sleep(sc.auth_greeting_delay_ms);
    if (!WriteFrame(c, sc.auth_greeting_channel, U32(1))) {
        ReadUntilEnd(c);
        return;
    }
    if (sc.auth_reset_after_greeting) {
        Sleep(sc.auth_reset_delay_ms);
        // Lingering switched on with zero seconds makes closesocket drop the connection with a
        // reset instead of a normal FIN.
        struct linger lg = {1, 0};
        setsockopt(c->sock, SOL_SOCKET, SO_LINGER, (const char *)&lg, sizeof lg);
        EnterCriticalSection(&c->write_lock);
        closesocket(c->sock);
        // Stop still walks over this record. The invalid value keeps it from shutting down or
        // closing a handle that the system may have given to another socket.
        c->sock = INVALID_SOCKET;
        LeaveCriticalSection(&c->write_lock);
        EnterCriticalSection(&lock_);
        // Counted here because EndSeen would call shutdown on the socket just closed.
        ended_++;
        LeaveCriticalSection(&lock_);
        return;
    }
    RecordedFrame login;
    // The login frame is recorded but its content is not checked; whatever arrives first triggers
    // the reply.
    if (!ReadFrame(c, &login)) {
        EndSeen(c);
        return;
    }
    if (sc.auth_hangup_before_reply) {
        shutdown(c->sock, 1);
        ReadUntilEnd(c);
        return;
    }
    if (sc.auth_reply_delay_ms)
        Sleep(sc.auth_reply_delay_ms);
    Bytes reply;
    if (sc.auth_reply_raw) {
        reply = sc.auth_reply_payload;
    } else {
        std::string address = sc.bos_address;
        // The default can only be built now, since an ephemeral BOS port is unknown until Start
        // has bound it.
        if (address.empty())
            address = "127.0.0.1:" + std::to_string(bos_port_);
        if (sc.reply_has_address)
            reply = Cat(reply, Tlv(0x0005, BytesOf(address)));
        if (sc.reply_has_cookie)
            reply = Cat(reply, Tlv(0x0006, sc.cookie));
    }
    // With both TLVs left out this sends a frame with an empty payload. A failed write needs no
    // handling, as the read loop that follows meets the broken connection and counts it.
    WriteFrame(c, sc.auth_reply_channel, reply);
    ReadUntilEnd(c);
}

void OscarServer::HandleBos(ServerConnection *c, const ServerScript &sc)
{
    if (sc.bos_hangup_before_greeting) {
        shutdown(c->sock, 1);
        ReadUntilEnd(c);
        return;
    }
    if (!WriteFrame(c, sc.bos_greeting_channel, U32(1))) {
        ReadUntilEnd(c);
        return;
    }
    RecordedFrame f;
    int got = 0;
    // The count is tested first, so no fourth frame is read before the scripted frames have been
    // sent. Fewer than three means that ReadFrame has already met the end, and EndSeen is called
    // directly.
    while (got < 3 && ReadFrame(c, &f))
        got++;
    if (got == 3) {
        for (size_t i = 0; i < sc.bos_after_signon.size(); i++)
            WriteFrame(c, sc.bos_after_signon[i].channel, sc.bos_after_signon[i].payload);
        if (sc.bos_hangup_after_signon)
            shutdown(c->sock, 1);
        ReadUntilEnd(c);
    } else {
        EndSeen(c);
    }
}

// Returns a copy made under the lock, so a test can walk through it while connection threads go on
// recording.
std::vector<RecordedFrame> OscarServer::Frames()
{
    EnterCriticalSection(&lock_);
    std::vector<RecordedFrame> r = frames_;
    LeaveCriticalSection(&lock_);
    return r;
}

std::vector<RecordedFrame> OscarServer::BosFrames()
{
    std::vector<RecordedFrame> all = Frames(), r;
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].bos)
            r.push_back(all[i]);
    return r;
}

std::vector<RecordedFrame> OscarServer::AuthFrames()
{
    std::vector<RecordedFrame> all = Frames(), r;
    for (size_t i = 0; i < all.size(); i++)
        if (!all[i].bos)
            r.push_back(all[i]);
    return r;
}

template <typename F>
static bool WaitUntil(F condition, DWORD timeout_ms)
{
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. The condition is tested before the time, so even a time-out of 0 checks once. No
    // messages are pumped meanwhile, and posted session events stay queued.
    DWORD start = GetTickCount();
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount() - start > timeout_ms)
            return false;
        Sleep(2);
    }
}

bool OscarServer::WaitBosFrames(size_t count, DWORD timeout_ms)
{
    return WaitUntil([&] { return BosFrames().size() >= count; }, timeout_ms);
}

bool OscarServer::WaitAuthFrames(size_t count, DWORD timeout_ms)
{
    return WaitUntil([&] { return AuthFrames().size() >= count; }, timeout_ms);
}

// The counter comes by reference so that it is read inside the lock; passed by value, it would be
// read before the lock is taken.
int OscarServer::Counted(const int &counter)
{
    EnterCriticalSection(&lock_);
    int n = counter;
    LeaveCriticalSection(&lock_);
    return n;
}

int OscarServer::AuthConnections() { return Counted(auth_accepted_); }
int OscarServer::BosConnections() { return Counted(bos_accepted_); }
int OscarServer::ConnectionsEnded() { return Counted(ended_); }
int OscarServer::ConnectionsAccepted() { return AuthConnections() + BosConnections(); }

bool OscarServer::WaitConnectionsEnded(int count, DWORD timeout_ms)
{
    return WaitUntil([&] { return ConnectionsEnded() >= count; }, timeout_ms);
}

bool OscarServer::WaitBosConnections(int count, DWORD timeout_ms)
{
    return WaitUntil([&] { return BosConnections() >= count; }, timeout_ms);
}

bool OscarServer::WaitAuthConnections(int count, DWORD timeout_ms)
{
    return WaitUntil([&] { return AuthConnections() >= count; }, timeout_ms);
}

// Connections are stored in order of acceptance, so the last match is the newest. The pointer is
// valid until Stop deletes the record.
ServerConnection *OscarServer::LatestBos()
{
    ServerConnection *latest = NULL;
    EnterCriticalSection(&lock_);
    for (size_t i = 0; i < connections_.size(); i++)
        if (connections_[i]->bos)
            latest = connections_[i];
    LeaveCriticalSection(&lock_);
    return latest;
}

bool OscarServer::SendBos(int channel, const Bytes &payload)
{
    ServerConnection *c = LatestBos();
    return c != NULL && WriteFrame(c, channel, payload);
}

// Adds no header and uses up no sequence number, so the caller can send broken or partial frames.
// The write lock keeps these bytes from landing inside a frame being sent by the connection's
// thread.
bool OscarServer::SendBosRaw(const Bytes &bytes)
{
    ServerConnection *c = LatestBos();
    if (c == NULL)
        return false;
    EnterCriticalSection(&c->write_lock);
    bool ok = SendBytes(c->sock, &bytes[0], (int)bytes.size());
    LeaveCriticalSection(&c->write_lock);
    return ok;
}

void OscarServer::HangUpBos()
{
    ServerConnection *c = LatestBos();
    if (c != NULL)
        shutdown(c->sock, 1);
}

// Acts on all connections, authorization ones included, since they share one event.
void OscarServer::SetReading(bool reading)
{
    if (reading)
        SetEvent(reading_);
    else
        ResetEvent(reading_);
}

// --- Events -------------------------------------------------------------------------

EventSink &EventSink::Get()
{
    // Created on first use and kept until the process ends. Windows delivers a window's messages
    // to the thread that created it, so the first call has to come from the thread that will pump.
    static EventSink *sink = NULL;
    if (sink == NULL)
        sink = new EventSink();
    return *sink;
}

EventSink::EventSink()
{
    StartSockets();
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "BwlTestEventSink";
    RegisterClassA(&wc);
    window_ = CreateWindowExA(0, "BwlTestEventSink", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                              wc.hInstance, NULL);
    // Comes last because the session record needs a valid window. CreateWindowExA already calls
    // WindowProc while Get is still building the sink, which works because WindowProc calls Get
    // for session events only.
    SessionInit(&Session, window_);
}

LRESULT CALLBACK EventSink::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_SESSION_EVENT) {
        SessionEvent *ev = (SessionEvent *)lp;
        if (ev != NULL) {
            ReceivedEvent r;
            r.event = *ev;
            // The session's state is sampled now, because it may have changed by the time a test
            // looks at the event. The fields of the event are copied before the posted record is
            // freed.
            r.running = Session.running;
            r.signed_on = Session.signed_on;
            r.socket = Session.socket;
            FreeSessionEvent(ev);
            Get().events_.push_back(r);
        }
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

void EventSink::Pump(DWORD ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        MSG m;
        // The queue is emptied before the time is checked, so Pump(0) still handles everything
        // already waiting.
        while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms)
            return;
        // Sleeps until a message arrives or the remaining time is over. The check above guarantees
        // that the remainder is greater than zero.
        MsgWaitForMultipleObjects(0, NULL, FALSE, ms - elapsed, QS_ALLINPUT);
    }
}

size_t EventSink::Count(int kind) const
{
    size_t n = 0;
    for (size_t i = 0; i < events_.size(); i++)
        if (events_[i].event.kind == kind)
            n++;
    return n;
}

// The pointer refers to an element of events_, so it is valid only until the next pumping or
// Clear.
const ReceivedEvent *EventSink::First(int kind) const
{
    for (size_t i = 0; i < events_.size(); i++)
        if (events_[i].event.kind == kind)
            return &events_[i];
    return NULL;
}

bool EventSink::WaitFor(int kind, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (Count(kind) > 0)
            return true;
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeout_ms)
            return false;
        DWORD slice = timeout_ms - elapsed;
        // Pumping in slices of at most 10 ms lets the wait return soon after the event: a time-out
        // of 25 ms is spent as about 10, 10 and 5.
        Pump(slice < 10 ? slice : 10);
    }
}

bool EventSink::WaitCount(size_t count, DWORD timeout_ms)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (events_.size() >= count)
            return true;
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeout_ms)
            return false;
        DWORD slice = timeout_ms - elapsed;
        Pump(slice < 10 ? slice : 10);
    }
}

bool WaitSessionIdle(DWORD timeout_ms)
{
    EventSink &sink = EventSink::Get();
    DWORD start = GetTickCount();
    for (;;) {
        // A zero time-out only asks whether the thread has ended. A thread that was never started
        // counts as ended, but the three record fields below must be idle as well.
        bool ended = Session.thread == NULL || WaitForSingleObject(Session.thread, 0) == WAIT_OBJECT_0;
        if (ended && !Session.running && !Session.signed_on && Session.socket == -1)
            return true;
        if (GetTickCount() - start > timeout_ms)
            return false;
        sink.Pump(5);
    }
}

int StartAgainst(OscarServer &server, const char *name, const char *password)
{
    // The first call creates the window and initializes the session record, which must happen
    // before SessionStart uses it.
    EventSink::Get();
    return SessionStart(&Session, "127.0.0.1", server.AuthPort(), name, password);
}
